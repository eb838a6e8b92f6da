# What `cmake --install` puts where, and the Debian package `cpack -G DEB`
# makes of it: the program, its man page, the static library with its one
# public header, a CMake package (find_package(zubrix) gives zubrix::zubrix)
# and a pkg-config file.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

install(TARGETS zubrix RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS zubrix_codec EXPORT zubrixTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES include/zubrix/zubrix.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/zubrix)
install(FILES README.md docs/api.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

# Manual pages go out compressed, as the distributions keep them.
find_program(ZUBRIX_GZIP gzip)
if(ZUBRIX_GZIP)
  set(zubrix_man ${CMAKE_CURRENT_BINARY_DIR}/zubrix.1.gz)
  add_custom_command(OUTPUT ${zubrix_man}
    COMMAND ${ZUBRIX_GZIP} -9 -n -c ${CMAKE_CURRENT_SOURCE_DIR}/docs/zubrix.1 > ${zubrix_man}
    DEPENDS docs/zubrix.1 VERBATIM)
  add_custom_target(zubrix_man ALL DEPENDS ${zubrix_man})
else()
  set(zubrix_man docs/zubrix.1)
endif()
install(FILES ${zubrix_man} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

set(zubrix_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/zubrix)
install(EXPORT zubrixTargets NAMESPACE zubrix:: DESTINATION ${zubrix_cmake_dir})
configure_package_config_file(cmake/zubrixConfig.cmake.in ${CMAKE_CURRENT_BINARY_DIR}/zubrixConfig.cmake
  INSTALL_DESTINATION ${zubrix_cmake_dir})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/zubrixConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/zubrixConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/zubrixConfigVersion.cmake
  DESTINATION ${zubrix_cmake_dir})

# The .pc file finds its prefix from where it lies, so that an install
# under another prefix (cmake --install --prefix) or a package still fits.
file(RELATIVE_PATH zubrix_pc_to_prefix /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
configure_file(cmake/zubrix.pc.in ${CMAKE_CURRENT_BINARY_DIR}/zubrix.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/zubrix.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

set(ZUBRIX_MAINTAINER "zubrix maintainers <maintainers@users.noreply.c-seed-e4f98e55.example>"
  CACHE STRING "Maintainer named in the Debian package")
set(CPACK_PACKAGE_NAME zubrix)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${ZUBRIX_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "lossless file compressor using context mixing")
set(CPACK_PACKAGE_DESCRIPTION
  "zubrix compresses single files by bitwise context mixing: seven context
predictions are mixed and refined for every bit, and the bits are coded
with an asymmetric numeral system coder. One digit chooses the model
memory, from 7 MB to 1540 MB; decompression needs the same memory and
about the same time. The package also holds the static library and its
header for calling the compressor from C++ programs.")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_GENERATOR DEB)
include(CPack)
