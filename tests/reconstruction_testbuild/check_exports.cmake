# Checks the dynamic symbols of the test build of the reconstruction library:
# the interface's names are exported with a 24-entry table, the
# implementation's are not.
# Usage: cmake -DLIB=<path to libkvreconstructiontest.so> -P check_exports.cmake
execute_process(COMMAND nm -DC --defined-only -S "${LIB}"
  OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIB}")
endif()
foreach(required
    "kvapi::Reconstruction::CreateInstance\\(\\)"
    "kvapi::Reconstruction::m_instance"
    "vtable for kvapi::Reconstruction\n"
    "kvapi::Reconstruction::Reconstruction\\(\\)"
    "kvapi::Reconstruction::operator=\\(kvapi::Reconstruction const&\\)")
  if(NOT symbols MATCHES "${required}")
    message(FATAL_ERROR "missing export: ${required}")
  endif()
endforeach()
if(symbols MATCHES "ReconstructionImpl")
  string(REGEX MATCHALL "[^\n]*ReconstructionImpl[^\n]*" leaked "${symbols}")
  message(FATAL_ERROR "implementation symbols exported: ${leaked}")
endif()
# Offset to top, type information and 24 operations: 26 words.
if(NOT symbols MATCHES "[0-9a-f]+ 00000000000000d0 [VDdRr] vtable for kvapi::Reconstruction\n")
  message(FATAL_ERROR "the table of operations is not 24 entries long")
endif()
message(STATUS "exports of ${LIB} are as expected")
