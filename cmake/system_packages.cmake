# Checks of what the build takes from the system. Each check names the Debian
# package that provides what it looks for, so that a missing one stops the
# configure step with the package to install, instead of failing later or
# building something that cannot work. Every configure writes the packages
# it needed to required-packages.txt in the build folder; a test holds that
# file against the lists that the setup scripts install (scripts/packages/).
#
# The top-level CMakeLists.txt makes every such check before any folder of
# the tree is added, and the folders use what it found (its targets, such as
# PkgConfig::KV_LIBUSB, and variables) instead of looking again. A find_package or pkg-config check that no helper here named shows up
# in required-packages.txt with "-" for its package, which that test refuses;
# a find_library, find_path or find_program goes through kv_require, which
# the same test looks for.

# kv_require(<variable> <Debian package> <what>): stops the configure step
# when the check before it left <variable> false or NOTFOUND, naming the
# package; otherwise records the package as needed by this configuration.
function(kv_require variable package what)
  if(NOT ${variable})
    message(FATAL_ERROR
      "${what} not found: install the Debian package ${package} "
      "(apt-get install ${package}; on a system that is not Debian-based, its "
      "equivalent). bash scripts/run-simulated.sh and bash .ci/run install "
      "everything the build needs.")
  endif()
  set_property(GLOBAL APPEND PROPERTY KV_REQUIRED_PACKAGES "${package} ${what}")
endfunction()

# kv_find_package(<Debian package> <name> [find_package arguments]...):
# find_package that stops the configure step naming the package.
macro(kv_find_package kv_package kv_name)
  find_package(${kv_name} ${ARGN} QUIET)
  set_property(GLOBAL PROPERTY KV_PACKAGE_OF_FIND_${kv_name} ${kv_package})
  kv_require(${kv_name}_FOUND ${kv_package} "${kv_name} (find_package)")
endmacro()

# kv_find_optional_package(<Debian package> <name> [find_package arguments]...):
# find_package of something the build can go without; says what is left out.
macro(kv_find_optional_package kv_package kv_name kv_left_out)
  find_package(${kv_name} ${ARGN} QUIET)
  set_property(GLOBAL PROPERTY KV_PACKAGE_OF_FIND_${kv_name} ${kv_package})
  if(${kv_name}_FOUND)
    set_property(GLOBAL APPEND PROPERTY KV_REQUIRED_PACKAGES "${kv_package} ${kv_name} (find_package)")
  else()
    message(STATUS "${kv_name} not found (Debian package ${kv_package}): ${kv_left_out}")
  endif()
endmacro()

# kv_pkg_check_modules(<Debian package> <prefix> <module> [pkg_check_modules options]...):
# one pkg-config module, stopping the configure step naming the package.
macro(kv_pkg_check_modules kv_package kv_prefix kv_module)
  pkg_check_modules(${kv_prefix} QUIET ${ARGN} ${kv_module})
  set_property(GLOBAL PROPERTY KV_PACKAGE_OF_PKGCONFIG_${kv_module} ${kv_package})
  kv_require(${kv_prefix}_FOUND ${kv_package} "pkg-config module ${kv_module}")
endmacro()

# Writes <file>: one line per package this configuration needed, "<Debian
# package> <what>", sorted; "-" stands for the package of a check made
# without the helpers above. CMake lists every find_package name it found in
# the global property PACKAGES_FOUND, and FindPkgConfig keeps the arguments of
# every pkg_check_modules call in the cache (__pkg_config_arguments_<prefix>),
# so a folder configured again keeps the checks of earlier configures too (the
# test configures afresh).
function(kv_write_required_packages file)
  get_property(records GLOBAL PROPERTY KV_REQUIRED_PACKAGES)
  get_property(found GLOBAL PROPERTY PACKAGES_FOUND)
  foreach(name IN LISTS found)
    get_property(named GLOBAL PROPERTY KV_PACKAGE_OF_FIND_${name} SET)
    if(NOT named)
      list(APPEND records "- ${name} (find_package)")
    endif()
  endforeach()
  get_cmake_property(cache_variables CACHE_VARIABLES)
  foreach(variable IN LISTS cache_variables)
    if(NOT variable MATCHES "^__pkg_config_arguments_")
      continue()
    endif()
    foreach(argument IN LISTS ${variable})
      if(argument MATCHES "^(REQUIRED|QUIET|IMPORTED_TARGET|GLOBAL|NO_CMAKE_PATH|NO_CMAKE_ENVIRONMENT_PATH)$")
        continue()
      endif()
      string(REGEX REPLACE "[<>=].*" "" module "${argument}")
      get_property(named GLOBAL PROPERTY KV_PACKAGE_OF_PKGCONFIG_${module} SET)
      if(NOT named)
        list(APPEND records "- pkg-config module ${module}")
      endif()
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES records)
  list(SORT records)
  list(JOIN records "\n" text)
  file(WRITE ${file} "${text}\n")
endfunction()
