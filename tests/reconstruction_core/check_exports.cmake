# Checks the dynamic symbols of a build of the reconstruction library: the
# interface's names are exported with a table of SLOTS operations, the
# implementation's are not.
# Usage: cmake -DLIB=<path to the .so> -DSLOTS=<21 or 24> -P check_exports.cmake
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
# Offset to top, type information and the operations, 8 bytes each.
math(EXPR table_bytes "(${SLOTS} + 2) * 8" OUTPUT_FORMAT HEXADECIMAL)
string(REGEX REPLACE "^0x" "" table_bytes "${table_bytes}")
string(LENGTH "${table_bytes}" digits)
math(EXPR pad "16 - ${digits}")
string(REPEAT "0" ${pad} zeros)
if(NOT symbols MATCHES "[0-9a-f]+ ${zeros}${table_bytes} [VDdRr] vtable for kvapi::Reconstruction\n")
  message(FATAL_ERROR "the table of operations is not ${SLOTS} entries long")
endif()
message(STATUS "exports of ${LIB} are as expected")
