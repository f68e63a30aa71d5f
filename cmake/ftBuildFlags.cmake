# Release and RelWithDebInfo builds, and so the packages, get the hardening
# that Debian builds every network daemon with (fortified functions, stack
# protector, format checks, read-only relocations bound at start-up), in the
# form the installed dpkg-buildflags gives it, so that they follow the
# distribution instead of a list copied here. Debug builds, and builds that
# bring their own instrumentation (scripts/sanitize.sh, scripts/fuzz.sh), are
# left alone: _FORTIFY_SOURCE and the sanitizers' interceptors get in each
# other's way.
option(FT_DPKG_BUILDFLAGS
  "Release and RelWithDebInfo builds take CPPFLAGS, CXXFLAGS and LDFLAGS from dpkg-buildflags" ON)
# bindnow is not in dpkg's default set; a network daemon wants it.
set(FT_DEB_BUILD_MAINT_OPTIONS "hardening=+all"
    CACHE STRING "DEB_BUILD_MAINT_OPTIONS given to dpkg-buildflags")
find_program(FT_DPKG_BUILDFLAGS_PROGRAM dpkg-buildflags)

if(FT_DPKG_BUILDFLAGS AND FT_DPKG_BUILDFLAGS_PROGRAM)
  foreach(kind CPPFLAGS CXXFLAGS LDFLAGS)
    # From the source directory: -ffile-prefix-map names the directory it is
    # run in, and it keeps build paths out of the binaries.
    execute_process(
      COMMAND "${CMAKE_COMMAND}" -E env "DEB_BUILD_MAINT_OPTIONS=${FT_DEB_BUILD_MAINT_OPTIONS}"
              "${FT_DPKG_BUILDFLAGS_PROGRAM}" --get ${kind}
      WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}"
      OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE
      COMMAND_ERROR_IS_FATAL ANY)
    separate_arguments(flags UNIX_COMMAND "${flags}")
    # The build type keeps choosing the optimisation level and the debug
    # information (Release: -O3 without -g).
    list(FILTER flags EXCLUDE REGEX "^-(O.*|g.*)$")
    set(ft_${kind} ${flags})
  endforeach()
  set(ft_release "$<CONFIG:Release,RelWithDebInfo>")
  add_compile_options("$<${ft_release}:${ft_CPPFLAGS};${ft_CXXFLAGS}>")
  add_link_options("$<${ft_release}:${ft_LDFLAGS}>")
  message(STATUS "Release flags from dpkg-buildflags: ${ft_CPPFLAGS};${ft_CXXFLAGS} | ${ft_LDFLAGS}")
endif()
