# What `cmake --install` puts where, in three components, and the three
# Debian packages `cpack -G DEB` makes of them:
#   program (zubrix):         bin/zubrix, unzubrix and zubrixcat, the man
#                             page and the bash completion
#   library (libzubrix1):     the shared library libzubrix.so.1, with its
#                             symbols file and the ldconfig trigger
#   dev     (libzubrix-dev):  the headers zubrix/zubrix.h and zubrix/zubrix_c.h,
#                             libzubrix.a, the libzubrix.so link, a CMake package
#                             (find_package(zubrix): zubrix::zubrix, shared, and
#                             zubrix::zubrix_static) and a pkg-config file.
# and a fourth when the build has the Python module (python/):
#   python  (python3-zubrix): the package zubrix in Debian's dist-packages,
#                             its extension holding the library.
# Each package carries the licence as a machine-readable copyright file and
# the changelog in its documentation folder.

# Libraries go to Debian's multiarch folder (lib/x86_64-linux-gnu) under any
# prefix, as Debian's own builds put them; GNUInstallDirs alone picks it for
# the prefix /usr only, which the packages use but the build tree does not.
if(NOT DEFINED CMAKE_INSTALL_LIBDIR AND CMAKE_LIBRARY_ARCHITECTURE AND EXISTS /etc/debian_version)
  set(CMAKE_INSTALL_LIBDIR lib/${CMAKE_LIBRARY_ARCHITECTURE} CACHE PATH "Object code libraries (LIBDIR)")
endif()
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(ZUBRIX_PROGRAM_PACKAGE zubrix)
set(ZUBRIX_LIBRARY_PACKAGE libzubrix${ZUBRIX_SOVERSION})
set(ZUBRIX_DEV_PACKAGE libzubrix-dev)
set(ZUBRIX_PYTHON_PACKAGE python3-zubrix)
set(zubrix_components program library dev)
if(TARGET zubrix_python)
  list(APPEND zubrix_components python)
endif()

install(TARGETS zubrix RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT program)
install(TARGETS zubrix_shared EXPORT zubrixTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT library NAMELINK_COMPONENT dev
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS zubrix_codec EXPORT zubrixTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
# A stripped install (cpack; cmake --install --strip) also drops what
# Debian's packaging drops: the compiler's .comment and .note sections, and
# the debugging sections of the static library.
function(zubrix_strip_further component path)
  install(CODE "if(CMAKE_INSTALL_DO_STRIP)
  execute_process(COMMAND \"${CMAKE_STRIP}\" ${ARGN} --remove-section=.comment --remove-section=.note
    \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${path}\" COMMAND_ERROR_IS_FATAL ANY)
endif()" COMPONENT ${component})
endfunction()
zubrix_strip_further(program ${CMAKE_INSTALL_BINDIR}/zubrix)
zubrix_strip_further(library ${CMAKE_INSTALL_LIBDIR}/libzubrix.so.${PROJECT_VERSION})
zubrix_strip_further(dev ${CMAKE_INSTALL_LIBDIR}/libzubrix.a --strip-debug --enable-deterministic-archives)
if(TARGET zubrix_python)
  zubrix_strip_further(python ${ZUBRIX_PYTHON_INSTALL_DIR}/zubrix/$<TARGET_FILE_NAME:zubrix_python>)
endif()

install(FILES include/zubrix/zubrix.h include/zubrix/zubrix_c.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/zubrix COMPONENT dev)
install(FILES README.md DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${ZUBRIX_PROGRAM_PACKAGE} COMPONENT program)
install(FILES docs/api.md DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${ZUBRIX_DEV_PACKAGE} COMPONENT dev)
install(FILES examples/CMakeLists.txt examples/round_trip.cpp examples/round_trip.c examples/stream_bytes.c
  examples/round_trip.py
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${ZUBRIX_DEV_PACKAGE}/examples COMPONENT dev)

# Manual pages and changelogs go out compressed, as the distributions keep them.
find_program(ZUBRIX_GZIP gzip)
set(zubrix_man docs/zubrix.1)
set(zubrix_changelog cmake/debian/changelog)
if(ZUBRIX_GZIP)
  set(zubrix_man ${CMAKE_CURRENT_BINARY_DIR}/zubrix.1.gz)
  set(zubrix_changelog ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz)
  add_custom_command(OUTPUT ${zubrix_man}
    COMMAND ${ZUBRIX_GZIP} -9 -n -c ${CMAKE_CURRENT_SOURCE_DIR}/docs/zubrix.1 > ${zubrix_man}
    DEPENDS docs/zubrix.1 VERBATIM)
  add_custom_command(OUTPUT ${zubrix_changelog}
    COMMAND ${ZUBRIX_GZIP} -9 -n -c ${CMAKE_CURRENT_SOURCE_DIR}/cmake/debian/changelog > ${zubrix_changelog}
    DEPENDS cmake/debian/changelog VERBATIM)
  add_custom_target(zubrix_man ALL DEPENDS ${zubrix_man} ${zubrix_changelog})
endif()
install(FILES ${zubrix_man} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT program)

# unzubrix (zubrix -d) and zubrixcat (zubrix -dc): the program under the names
# it reads, each with the manual page and the completion as links.
get_filename_component(zubrix_man_name ${zubrix_man} NAME)
install(FILES src/cli/zubrix.bash RENAME zubrix
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions COMPONENT program)
foreach(name unzubrix zubrixcat)
  string(REPLACE zubrix.1 ${name}.1 link ${zubrix_man_name})
  install(CODE "set(root \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
file(CREATE_LINK zubrix \"\${root}/${CMAKE_INSTALL_BINDIR}/${name}\" SYMBOLIC)
file(CREATE_LINK ${zubrix_man_name} \"\${root}/${CMAKE_INSTALL_MANDIR}/man1/${link}\" SYMBOLIC)
file(CREATE_LINK zubrix \"\${root}/${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions/${name}\" SYMBOLIC)"
    COMPONENT program)
endforeach()
foreach(component program library dev)
  string(TOUPPER ${component} name)
  install(FILES cmake/debian/copyright ${zubrix_changelog}
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${ZUBRIX_${name}_PACKAGE} COMPONENT ${component})
endforeach()
if(TARGET zubrix_python)
  install(FILES cmake/debian/copyright ${zubrix_changelog}
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${ZUBRIX_PYTHON_PACKAGE} COMPONENT python)
endif()

set(zubrix_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/zubrix)
install(EXPORT zubrixTargets NAMESPACE zubrix:: DESTINATION ${zubrix_cmake_dir} COMPONENT dev)
configure_package_config_file(cmake/zubrixConfig.cmake.in ${CMAKE_CURRENT_BINARY_DIR}/zubrixConfig.cmake
  INSTALL_DESTINATION ${zubrix_cmake_dir})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/zubrixConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/zubrixConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/zubrixConfigVersion.cmake
  DESTINATION ${zubrix_cmake_dir} COMPONENT dev)

# The .pc file names the prefix of the install itself, known only when it
# runs (cmake --install --prefix, the packages' /usr), as a plain path:
# pkg-config leaves out system folders such as /usr/include only when they
# are written so.
install(CODE "set(ZUBRIX_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
set(CMAKE_INSTALL_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
set(CMAKE_INSTALL_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
set(PROJECT_DESCRIPTION \"${PROJECT_DESCRIPTION}\")
set(PROJECT_VERSION \"${PROJECT_VERSION}\")
configure_file(\"${CMAKE_CURRENT_SOURCE_DIR}/cmake/zubrix.pc.in\" \"${CMAKE_CURRENT_BINARY_DIR}/zubrix.pc\" @ONLY)"
  COMPONENT dev)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/zubrix.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)

# The packages. Their dependencies on the C and C++ runtimes come from
# dpkg-shlibdeps, run on what was built; the dev package needs the library
# of its own version.
set(ZUBRIX_MAINTAINER "zubrix developers <maintainers@zubrix.org>"
  CACHE STRING "Maintainer named in the Debian packages")
set(CPACK_PACKAGE_NAME zubrix)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${ZUBRIX_MAINTAINER})
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${zubrix_components})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE https://zubrix.org)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_SOURCE_DIR}/cmake/debian/finish-library-package.cmake)
# Each package's summary is the first line of its description below.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")
set(CPACK_DEBIAN_PROGRAM_PACKAGE_NAME ${ZUBRIX_PROGRAM_PACKAGE})
set(CPACK_DEBIAN_PROGRAM_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PROGRAM_DESCRIPTION "lossless file compressor using context mixing
zubrix compresses single files by bitwise context mixing: seven context
predictions are mixed and refined for every bit, and the bits are coded
with an asymmetric numeral system coder. One digit chooses the model
memory, from 7 MB to 1540 MB; decompression needs the same memory, and
as it runs on one core it takes two to three times as long.")
set(CPACK_DEBIAN_LIBRARY_PACKAGE_NAME ${ZUBRIX_LIBRARY_PACKAGE})
set(CPACK_DEBIAN_LIBRARY_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_LIBRARY_DESCRIPTION "context-mixing compression library
The library of the zubrix compressor: compression and decompression of
memory buffers, streams and files by bitwise context mixing, with a C++
and a C interface. The archives are those of the zubrix program.")
set(CPACK_DEBIAN_DEV_PACKAGE_NAME ${ZUBRIX_DEV_PACKAGE})
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
# The static library needs libxxhash.a or .so at link time.
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${ZUBRIX_LIBRARY_PACKAGE} (= ${PROJECT_VERSION}), libxxhash-dev")
set(CPACK_DEBIAN_DEV_DESCRIPTION "context-mixing compression library (development files)
The headers, the static library, the CMake package and the pkg-config
file for building C and C++ programs on the zubrix compression library,
with examples in C, C++ and Python.")
if(TARGET zubrix_python)
  # The extension is built for one Python version: its package fits that one.
  set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME ${ZUBRIX_PYTHON_PACKAGE})
  set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
  math(EXPR zubrix_python_next "${ZUBRIX_PYTHON_VERSION_MINOR} + 1")
  set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "python3 (>= ${ZUBRIX_PYTHON_VERSION_MAJOR}.${ZUBRIX_PYTHON_VERSION_MINOR}), \
python3 (<< ${ZUBRIX_PYTHON_VERSION_MAJOR}.${zubrix_python_next})")
  # zubrix.distributed runs on Dask's cluster; fsspec reads .zbx files.
  set(CPACK_DEBIAN_PYTHON_PACKAGE_SUGGESTS "python3-distributed, python3-fsspec")
  set(CPACK_DEBIAN_PYTHON_DESCRIPTION "context-mixing compression for Python 3
The Python module zubrix, shaped like the standard lzma module: compress()
and decompress(), incremental compressor and decompressor objects, and
open() for file objects in binary and text mode that tarfile and shutil
can use. The archives are those of the zubrix program.")
endif()
include(CPack)
