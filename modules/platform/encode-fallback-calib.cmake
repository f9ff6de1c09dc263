# Encodes the built-in fallback calibration records from their text files and
# writes them as byte arrays into a C++ header, so that the text files
# (src/windows/fallback/*.txtpb) are the records' one source. Run at build time:
#
#   cmake -DPROTOC=<protoc> -DPROTO=<paraments_calib.proto> -DTEXT_DIR=<folder>
#         -DNAMES=<name,name,...> -DOUTPUT=<header> -P encode-fallback-calib.cmake
#
# Each <name>.txtpb becomes `k_<name>`, the bytes that
#   protoc --encode=ParamentsCalib paraments_calib.proto < <name>.txtpb
# writes.
string(REPLACE "," ";" names "${NAMES}")
get_filename_component(proto_dir "${PROTO}" DIRECTORY)
get_filename_component(proto_name "${PROTO}" NAME)

set(text "// Generated at build time by encode-fallback-calib.cmake from the text files\n")
string(APPEND text "// fallback/*.txtpb: edit those, not this file.\n")
string(APPEND text "#pragma once\n\n#include <cstdint>\n\nnamespace vt3 {\nnamespace platform {\nnamespace fallback_records {\n")
foreach(name IN LISTS names)
  set(encoded "${OUTPUT}.${name}.bin")
  execute_process(
    COMMAND "${PROTOC}" --encode=ParamentsCalib "-I${proto_dir}" "${proto_name}"
    INPUT_FILE "${TEXT_DIR}/${name}.txtpb"
    OUTPUT_FILE "${encoded}"
    ERROR_VARIABLE errors
    RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${TEXT_DIR}/${name}.txtpb does not encode as ParamentsCalib: ${errors}")
  endif()
  file(READ "${encoded}" hex HEX)
  file(REMOVE "${encoded}")
  string(LENGTH "${hex}" digits)
  math(EXPR size "${digits} / 2")
  if(size EQUAL 0)
    message(FATAL_ERROR "${TEXT_DIR}/${name}.txtpb encodes to no bytes")
  endif()
  string(APPEND text "\n// ${size} bytes, from ${name}.txtpb\ninline constexpr uint8_t k_${name}[] = {\n")
  # Sixteen bytes a line.
  foreach(at RANGE 0 ${digits} 32)
    if(at LESS digits)
      string(SUBSTRING "${hex}" ${at} 32 line)
      string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1, " line "${line}")
      string(REGEX REPLACE " $" "" line "${line}")
      string(APPEND text "    ${line}\n")
    endif()
  endforeach()
  string(APPEND text "};\n")
endforeach()
string(APPEND text "\n}  // namespace fallback_records\n}  // namespace platform\n}  // namespace vt3\n")

file(WRITE "${OUTPUT}" "${text}")
