# Configures the source tree afresh and checks the packages it needs against
# the setup scripts' lists (scripts/packages/).
#
#   cmake -DSOURCE_DIR=<tree> -DWORK_DIR=<scratch folder> -DGENERATOR=<generator>
#         -DC_COMPILER=<cc> -DCXX_COMPILER=<c++> -DMODE=lists|missing ...
#         -P check_system_packages.cmake
#
# MODE=lists: every package that configuring with the tests and benchmarks
#   needs is in one of the lists, every package the run script's
#   configuration (tests and benchmarks off) needs is in build.txt, the list
#   the run script installs, and no plain find of the tree goes unchecked.
# MODE=missing -DKIND=find_package|pkg-config -DNAME=<name> -DPACKAGE=<package>:
#   with <name> hidden (find_package disabled; the module's .pc file left out
#   of pkg-config's search path), the configure step fails naming <package>.

cmake_minimum_required(VERSION 3.25)

# Package names of a list file: one a line, "#" starts a comment.
function(read_package_list file out)
  file(STRINGS ${file} lines)
  set(packages)
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "#.*" "" line "${line}")
    string(STRIP "${line}" line)
    if(line)
      list(APPEND packages ${line})
    endif()
  endforeach()
  set(${out} ${packages} PARENT_SCOPE)
endfunction()

# Configures SOURCE_DIR in <dir> (emptied first) with the given arguments;
# the output and result go to <out>_OUTPUT and <out>_RESULT.
function(configure_tree dir out)
  file(REMOVE_RECURSE ${dir})
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env ${CONFIGURE_ENV}
            ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${dir} -G ${GENERATOR}
            -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_CXX_COMPILER=${CXX_COMPILER} ${ARGN}
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  set(${out}_RESULT ${result} PARENT_SCOPE)
  set(${out}_OUTPUT "${output}" PARENT_SCOPE)
endfunction()

# Fails for every line of a required-packages.txt whose package is "-" or not
# in <allowed>; <where> names the list(s) for the message.
function(check_required file allowed where)
  file(STRINGS ${file} records)
  set(faults)
  foreach(record IN LISTS records)
    string(REGEX MATCH "^([^ ]+) (.*)$" record "${record}")
    set(package "${CMAKE_MATCH_1}")
    set(what "${CMAKE_MATCH_2}")
    if(package STREQUAL "-")
      list(APPEND faults "  ${what}: no package named (check it with the helpers of cmake/system_packages.cmake)")
    elseif(NOT package IN_LIST allowed)
      list(APPEND faults "  ${what}: package ${package} is not in ${where}")
    endif()
  endforeach()
  if(faults)
    list(JOIN faults "\n" text)
    message(FATAL_ERROR "${file}:\n${text}")
  endif()
endfunction()

# Fails for every find_library, find_path, find_program or find_file in the
# tree's CMakeLists.txt files whose result no kv_require of the same file
# checks: such a find names no package, and what it does not find goes
# unnoticed (CMake keeps no list of these finds, unlike find_package's).
function(check_plain_finds)
  # The tree's folders, leaving out build folders (they hold a CMakeCache.txt)
  # and hidden ones, whose files come and go while tests run.
  set(files)
  set(pending ${SOURCE_DIR})
  while(pending)
    list(POP_FRONT pending dir)
    if(EXISTS ${dir}/CMakeLists.txt)
      list(APPEND files ${dir}/CMakeLists.txt)
    endif()
    file(GLOB entries LIST_DIRECTORIES true ${dir}/*)
    foreach(entry IN LISTS entries)
      get_filename_component(name ${entry} NAME)
      if(IS_DIRECTORY ${entry} AND NOT IS_SYMLINK ${entry} AND NOT name MATCHES "^\\."
         AND NOT EXISTS ${entry}/CMakeCache.txt)
        list(APPEND pending ${entry})
      endif()
    endforeach()
  endwhile()
  set(faults)
  foreach(file IN LISTS files)
    file(READ ${file} text)
    string(REGEX MATCHALL "find_(library|path|program|file)\\([ \t\n]*[A-Za-z0-9_]+" finds "${text}")
    foreach(find IN LISTS finds)
      string(REGEX REPLACE ".*\\([ \t\n]*" "" variable "${find}")
      string(REGEX MATCH "kv_require\\([ \t\n]*${variable}[ \t\n]" checked "${text}")
      if(NOT checked)
        file(RELATIVE_PATH name ${SOURCE_DIR} ${file})
        list(APPEND faults "  ${name}: ${find}...) names no package (check ${variable} with kv_require)")
      endif()
    endforeach()
  endforeach()
  if(faults)
    list(JOIN faults "\n" text)
    message(FATAL_ERROR "finds without a package:\n${text}")
  endif()
endfunction()

set(lists_dir ${SOURCE_DIR}/scripts/packages)
if(MODE STREQUAL "lists")
  read_package_list(${lists_dir}/build.txt build)
  read_package_list(${lists_dir}/virtual-display.txt display)
  read_package_list(${lists_dir}/test.txt test)
  check_plain_finds()
  # Everything .ci/run configures for its normal build, against all lists.
  configure_tree(${WORK_DIR}/all all -DKV_BUILD_TESTS=ON -DKV_BUILD_BENCH=ON)
  if(NOT all_RESULT EQUAL 0)
    message(FATAL_ERROR "configuring with the tests and benchmarks failed:\n${all_OUTPUT}")
  endif()
  check_required(${WORK_DIR}/all/required-packages.txt "${build};${display};${test}" "scripts/packages/")
  # The run script's configuration (scripts/run-simulated.sh), against the
  # list it installs.
  configure_tree(${WORK_DIR}/run run -DCMAKE_BUILD_TYPE=Release -DKV_BUILD_TESTS=OFF -DKV_BUILD_BENCH=OFF)
  if(NOT run_RESULT EQUAL 0)
    message(FATAL_ERROR "configuring as the run script does failed:\n${run_OUTPUT}")
  endif()
  check_required(${WORK_DIR}/run/required-packages.txt "${build}"
                 "scripts/packages/build.txt, which the run script installs")
elseif(MODE STREQUAL "missing")
  set(hide)
  if(KIND STREQUAL "find_package")
    set(hide -DCMAKE_DISABLE_FIND_PACKAGE_${NAME}=ON)
  else()
    # pkg-config's own search path, rebuilt from links to every .pc file but
    # the module's.
    execute_process(COMMAND pkg-config --variable pc_path pkg-config
                    OUTPUT_VARIABLE pc_path OUTPUT_STRIP_TRAILING_WHITESPACE)
    string(REPLACE ":" ";" pc_dirs "${pc_path}")
    set(pc_dir ${WORK_DIR}/pkgconfig)
    file(REMOVE_RECURSE ${pc_dir})
    file(MAKE_DIRECTORY ${pc_dir})
    foreach(dir IN LISTS pc_dirs)
      file(GLOB pc_files ${dir}/*.pc)
      foreach(pc IN LISTS pc_files)
        get_filename_component(pc_name ${pc} NAME)
        if(NOT pc_name STREQUAL "${NAME}.pc" AND NOT EXISTS ${pc_dir}/${pc_name})
          file(CREATE_LINK ${pc} ${pc_dir}/${pc_name} SYMBOLIC)
        endif()
      endforeach()
    endforeach()
    set(CONFIGURE_ENV --unset=PKG_CONFIG_PATH PKG_CONFIG_LIBDIR=${pc_dir})
  endif()
  configure_tree(${WORK_DIR}/build missing ${hide} -DKV_BUILD_TESTS=ON -DKV_BUILD_BENCH=OFF)
  if(missing_RESULT EQUAL 0)
    message(FATAL_ERROR "with ${NAME} hidden the configure step went on")
  endif()
  # CMake wraps the lines of an error message.
  string(REGEX REPLACE "[ \t\r\n]+" " " message_text "${missing_OUTPUT}")
  string(FIND "${message_text}" "install the Debian package ${PACKAGE} " at)
  if(at EQUAL -1)
    message(FATAL_ERROR "with ${NAME} hidden the configure step failed without naming ${PACKAGE}:\n${missing_OUTPUT}")
  endif()
else()
  message(FATAL_ERROR "MODE must be lists or missing")
endif()
