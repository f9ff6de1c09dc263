# Checks with nm -DC that LIB exports the SDK's nine free functions in the
# namespace vt3 (with their parameter types) and no other vt3::vt3_ function.
find_program(NM nm REQUIRED)
execute_process(COMMAND ${NM} -DC --defined-only ${LIB} OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIB}")
endif()
set(expected
  "vt3::vt3_get_version(vt3::vt3_error&)"
  "vt3::vt3_error_to_string(vt3::vt3_error)"
  "vt3::vt3_stream_to_string(vt3::vt3_stream)"
  "vt3::vt3_fov(float*, vt3::vt3_intrinsics const*, vt3::vt3_error&)"
  "vt3::vt3_get_colormap_table(unsigned char**, int&, vt3::vt3_error&)"
  "vt3::vt3_create_context(vt3::vt3_error&)"
  "vt3::vt3_get_device_info(vt3::device const*, vt3::vt3_camera_info, vt3::vt3_error&)"
  "vt3::vt3_create_config(vt3::context const*, vt3::vt3_error&)"
  "vt3::vt3_create_pipeline(vt3::context const*, vt3::vt3_error&)")
string(REGEX MATCHALL " T vt3::vt3_[^\n]*" found "${symbols}")
list(TRANSFORM found REPLACE "^ T " "")
list(REMOVE_DUPLICATES found)
foreach(f ${expected})
  list(FIND found "${f}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "not exported: ${f}")
  endif()
endforeach()
list(LENGTH found n)
if(NOT n EQUAL 9)
  message(FATAL_ERROR "expected 9 exported vt3::vt3_ functions, found ${n}: ${found}")
endif()
# Internals stay hidden.
if(symbols MATCHES "frame_pool::")
  message(FATAL_ERROR "internal frame_pool symbols are exported")
endif()
