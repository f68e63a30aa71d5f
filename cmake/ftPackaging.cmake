# Installation and packaging: the programs with their manual pages, and the
# library with its headers and CMake package configuration. The rules for the
# targets themselves live beside them in lib/ and app/.
#
# Two components, two Debian packages from `cpack -G DEB`:
#   programs     -> ostrevan      (download, serve, manual pages, and serve's
#                                  systemd unit with /etc/default/ostrevan-serve)
#   development  -> ostrevan-dev  (libft.a, include/ft, lib/cmake/ft)
# and each has its copyright and changelog.gz in share/doc/<package>.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(FT_PACKAGE_MAINTAINER "Ostrevan maintainers <maintainers@ostrevan.invalid>"
    CACHE STRING "Maintainer field of the Debian packages")

# Manual pages, compressed as Debian installs them.
find_program(FT_GZIP gzip)
foreach(page download serve)
  set(source "${PROJECT_SOURCE_DIR}/man/${page}.1")
  if(FT_GZIP)
    set(page_out "${PROJECT_BINARY_DIR}/man/${page}.1.gz")
    add_custom_command(
      OUTPUT "${page_out}"
      COMMAND "${CMAKE_COMMAND}" -E copy "${source}" "${PROJECT_BINARY_DIR}/man/${page}.1"
      COMMAND "${FT_GZIP}" -9nf "${PROJECT_BINARY_DIR}/man/${page}.1"
      DEPENDS "${source}"
      COMMENT "Compressing the manual page ${page}.1"
      VERBATIM)
    list(APPEND ft_man_pages "${page_out}")
  else()
    list(APPEND ft_man_pages "${source}")
  endif()
endforeach()
add_custom_target(man_pages ALL DEPENDS ${ft_man_pages})
install(FILES ${ft_man_pages} DESTINATION "${CMAKE_INSTALL_MANDIR}/man1" COMPONENT programs)

# serve as a system service: the unit, and its settings as a conffile. The
# settings go to /etc for the prefix /usr (cpack installs there, under
# DESTDIR, which file(INSTALL) adds itself), and to <prefix>/etc for any
# other prefix, as GNUInstallDirs places SYSCONFDIR. The unit names the
# program and the settings where this install puts them: it is written at
# install time, so that `cmake --install --prefix` and cpack, which choose
# the prefix then, get a unit that runs what they installed.
install(CODE "
  set(ft_unit_source \"${PROJECT_SOURCE_DIR}/packaging/ostrevan-serve.service\")
  set(ft_unit_built \"${PROJECT_BINARY_DIR}/packaging/ostrevan-serve.service\")
  set(ft_default_file \"${PROJECT_SOURCE_DIR}/packaging/ostrevan-serve.default\")
  set(ft_bindir \"${CMAKE_INSTALL_BINDIR}\")" COMPONENT programs)
install(CODE [[
  string(REGEX REPLACE "/usr/?$" "" ft_root "${CMAKE_INSTALL_PREFIX}")
  set(FT_SYSCONFDIR "${ft_root}/etc")
  if(IS_ABSOLUTE "${ft_bindir}")
    set(FT_BINDIR "${ft_bindir}")
  else()
    set(FT_BINDIR "${CMAKE_INSTALL_PREFIX}/${ft_bindir}")
  endif()
  configure_file("${ft_unit_source}" "${ft_unit_built}" @ONLY)
  file(INSTALL "${ft_unit_built}" DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
  file(INSTALL "${ft_default_file}" DESTINATION "${FT_SYSCONFDIR}/default" RENAME ostrevan-serve)
]] COMPONENT programs)
file(WRITE "${PROJECT_BINARY_DIR}/debian/conffiles" "/etc/default/ostrevan-serve\n")
# The package's maintainer scripts: the service is enabled and started on
# installation, restarted on upgrade, stopped on removal, and forgotten on
# purge, as Debian's helpers write it; postinst also creates /srv/ostrevan,
# the directory the settings serve.
foreach(script postinst prerm postrm)
  configure_file("${PROJECT_SOURCE_DIR}/packaging/debian/${script}" "${PROJECT_BINARY_DIR}/debian/${script}"
                 COPYONLY FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                 WORLD_READ WORLD_EXECUTE)
  list(APPEND ft_control_extra "${PROJECT_BINARY_DIR}/debian/${script}")
endforeach()

# The license and the changelog, in both packages, in the forms Debian looks
# for: /usr/share/doc/<package>/copyright in its machine-readable format,
# built from LICENSE, and changelog.gz, built from CHANGELOG.md.
file(STRINGS "${PROJECT_SOURCE_DIR}/LICENSE" ft_license_lines ENCODING UTF-8)
set(FT_COPYRIGHT "")
set(FT_LICENSE_TEXT "")
foreach(line IN LISTS ft_license_lines)
  if(line MATCHES "^Copyright \\(c\\) (.+)$")
    set(FT_COPYRIGHT "${CMAKE_MATCH_1}")
  elseif(FT_COPYRIGHT AND line STREQUAL "")
    string(APPEND FT_LICENSE_TEXT " .\n")
  elseif(FT_COPYRIGHT)
    string(APPEND FT_LICENSE_TEXT " ${line}\n")
  endif()
endforeach()
if(NOT FT_COPYRIGHT)
  message(FATAL_ERROR "LICENSE has no \"Copyright (c) <year> <holder>\" line")
endif()
string(REGEX REPLACE "^ \\.\n|\n$" "" FT_LICENSE_TEXT "${FT_LICENSE_TEXT}")
configure_file("${PROJECT_SOURCE_DIR}/cmake/copyright.in" "${PROJECT_BINARY_DIR}/doc/copyright" @ONLY)

set(ft_changelog "${PROJECT_BINARY_DIR}/doc/changelog")
set(ft_changelog_commands
  COMMAND "${CMAKE_COMMAND}" "-DCHANGELOG=${PROJECT_SOURCE_DIR}/CHANGELOG.md" "-DOUTPUT=${ft_changelog}"
          -DSOURCE=ostrevan "-DVERSION=${PROJECT_VERSION}" "-DMAINTAINER=${FT_PACKAGE_MAINTAINER}"
          -P "${PROJECT_SOURCE_DIR}/cmake/ftDebianChangelog.cmake")
if(FT_GZIP)
  list(APPEND ft_changelog_commands COMMAND "${FT_GZIP}" -9nf "${ft_changelog}")
  string(APPEND ft_changelog .gz)
endif()
add_custom_command(
  OUTPUT "${ft_changelog}"
  ${ft_changelog_commands}
  DEPENDS "${PROJECT_SOURCE_DIR}/CHANGELOG.md" "${PROJECT_SOURCE_DIR}/cmake/ftDebianChangelog.cmake"
  COMMENT "Writing CHANGELOG.md as a Debian changelog"
  VERBATIM)
add_custom_target(debian_changelog ALL DEPENDS "${ft_changelog}")
foreach(component_package programs:ostrevan development:ostrevan-dev)
  string(REPLACE ":" ";" component_package "${component_package}")
  list(GET component_package 0 component)
  list(GET component_package 1 package)
  install(FILES "${PROJECT_BINARY_DIR}/doc/copyright" "${ft_changelog}"
          DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/doc/${package}" COMPONENT ${component})
endforeach()

# An install with stripping (cpack, cmake --install --strip) also drops what
# Debian keeps out of packages: the compiler's .comment and the .note section,
# and the debug information of the static library, which CMake leaves alone.
if(CMAKE_STRIP)
  set(ft_strip_sections --remove-section=.comment --remove-section=.note)
  install(CODE "
    if(CMAKE_INSTALL_DO_STRIP)
      foreach(program download serve)
        execute_process(COMMAND \"${CMAKE_STRIP}\" ${ft_strip_sections}
          \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/\${program}\"
          COMMAND_ERROR_IS_FATAL ANY)
      endforeach()
    endif()" COMPONENT programs)
  install(CODE "
    if(CMAKE_INSTALL_DO_STRIP)
      execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-debug --enable-deterministic-archives ${ft_strip_sections}
        \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/$<TARGET_FILE_NAME:ft>\"
        COMMAND_ERROR_IS_FATAL ANY)
    endif()" COMPONENT development)
endif()

# find_package(ft CONFIG) + target_link_libraries(x PRIVATE ft::ft)
set(ft_config_dir "${CMAKE_INSTALL_LIBDIR}/cmake/ft")
install(EXPORT ftTargets NAMESPACE ft:: DESTINATION "${ft_config_dir}" COMPONENT development)
configure_package_config_file(
  "${PROJECT_SOURCE_DIR}/cmake/ftConfig.cmake.in" "${PROJECT_BINARY_DIR}/ftConfig.cmake"
  INSTALL_DESTINATION "${ft_config_dir}")
# Before 1.0 a minor version may change the interface.
write_basic_package_version_file(
  "${PROJECT_BINARY_DIR}/ftConfigVersion.cmake" COMPATIBILITY SameMinorVersion)
install(FILES "${PROJECT_BINARY_DIR}/ftConfig.cmake" "${PROJECT_BINARY_DIR}/ftConfigVersion.cmake"
        DESTINATION "${ft_config_dir}" COMPONENT development)

# Debian packages.
set(CPACK_PACKAGE_NAME ostrevan)
set(CPACK_PACKAGE_VENDOR Ostrevan)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_PACKAGE_CONTACT "${FT_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL programs development)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${FT_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SOURCE ostrevan)

# The first line of each description is the package's one-line summary.
set(CPACK_DEBIAN_PROGRAMS_PACKAGE_NAME ostrevan)
set(CPACK_DEBIAN_PROGRAMS_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PROGRAMS_PACKAGE_CONTROL_EXTRA "${PROJECT_BINARY_DIR}/debian/conffiles" ${ft_control_extra})
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PROGRAMS_DESCRIPTION
  "reliable file transfer over UDP
download fetches one named file from a file server over UDP, on IPv4 or
IPv6, and stores it in a local directory; serve is that server, also as a
confined systemd service (ostrevan-serve, serving /srv/ostrevan on
127.0.0.1 once installed). They move
the file with stop-and-wait or with selective repeat (a window of 16
datagrams with any peer; between download and serve it grows up to 4096
under congestion control, paced), over a datagram format of their own with
an Internet checksum, and check it whole against its XXH3-128 (or its
SHA-256, when the user gives one to compare with). Manual pages
in Spanish.")
find_program(FT_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(FT_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PROGRAMS_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PROGRAMS_PACKAGE_DEPENDS "libc6, libfmt9, libgcc-s1, libspdlog1.10, libssl3, libstdc++6, libxxhash0")
endif()

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME ostrevan-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "libfmt-dev, libspdlog-dev, libssl-dev, libutfcpp-dev, libxxhash-dev, pkg-config")
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION
  "reliable file transfer over UDP - C++ library
ft is the static C++20 library under download and serve: the datagram
format, and the senders and receivers of stop-and-wait and selective repeat.
find_package(ft CONFIG) gives the target ft::ft.")

include(CPack)
