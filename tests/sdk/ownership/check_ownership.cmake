# Compiles caller_deletes.cpp once per case with the compiler and the include
# folders the SDK's callers use (CXX, INCLUDES joined by "|", SOURCE). Case 0,
# what the caller owns, must compile; cases 1 to LAST, each a delete of an
# object the SDK owns, must be refused for the protected destructor.
string(REPLACE "|" ";" include_list "${INCLUDES}")
set(flags -std=c++17 -fsyntax-only)
foreach(dir ${include_list})
  list(APPEND flags "-I${dir}")
endforeach()

set(problems "")
foreach(case RANGE 0 ${LAST})
  execute_process(COMMAND ${CXX} ${flags} -DOWNERSHIP_CASE=${case} ${SOURCE}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(case EQUAL 0)
    if(NOT rc EQUAL 0)
      string(APPEND problems "case 0 (what the caller owns) does not compile:\n${err}\n")
    endif()
  elseif(rc EQUAL 0)
    string(APPEND problems "case ${case} compiles: the caller could delete an object the SDK owns\n")
  elseif(NOT err MATCHES "protected")
    string(APPEND problems "case ${case} fails for another reason than the protected destructor:\n${err}\n")
  endif()
endforeach()
if(problems)
  message(FATAL_ERROR "${problems}")
endif()
