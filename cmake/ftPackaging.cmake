# Installation and packaging: the programs with their manual pages, and the
# library with its headers and CMake package configuration. The rules for the
# targets themselves live beside them in lib/ and app/.
#
# Two components, two Debian packages from `cpack -G DEB`:
#   programs     -> ostrevan      (download, serve, manual pages)
#   development  -> ostrevan-dev  (libft.a, include/ft, lib/cmake/ft)
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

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
set(FT_PACKAGE_MAINTAINER "Ostrevan maintainers <maintainers@ostrevan.invalid>"
    CACHE STRING "Maintainer field of the Debian packages")
set(CPACK_PACKAGE_NAME ostrevan)
set(CPACK_PACKAGE_VENDOR Ostrevan)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_CONTACT "${FT_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL programs development)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${FT_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

# The first line of each description is the package's one-line summary.
set(CPACK_DEBIAN_PROGRAMS_PACKAGE_NAME ostrevan)
set(CPACK_DEBIAN_PROGRAMS_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PROGRAMS_DESCRIPTION
  "reliable file transfer over UDP/IPv4
download fetches one named file from a file server over UDP/IPv4 and stores
it in a local directory; serve is that server. They move the file with
stop-and-wait or with selective repeat (a window of 16 datagrams), over a
datagram format of their own with an Internet checksum. Manual pages in
Spanish.")
find_program(FT_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(FT_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PROGRAMS_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PROGRAMS_PACKAGE_DEPENDS "libc6, libfmt9, libgcc-s1, libspdlog1.10, libstdc++6")
endif()

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME ostrevan-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "libfmt-dev, libspdlog-dev, libutfcpp-dev")
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION
  "reliable file transfer over UDP/IPv4 - C++ library
ft is the static C++20 library under download and serve: the datagram
format, and the senders and receivers of stop-and-wait and selective repeat.
find_package(ft CONFIG) gives the target ft::ft.")

include(CPack)
