# Run by cpack after it has made the packages, to finish the library's two
# packages as Debian asks, which CPack's DEB generator cannot:
# - both are "Multi-Arch: same": every file of theirs lies in the multiarch
#   folder or is the same on every architecture, so that the library of
#   several architectures installs side by side;
# - the shared library's package gets the ldconfig trigger in place of the
#   postinst and postrm scripts that call ldconfig, and the symbols file
#   (cmake/debian/libzubrix1.symbols). dpkg-gensymbols compares that file
#   with the library's exports first and stops the packaging when they
#   differ: an export added, removed or renamed must be written there, with
#   the version that brought it (docs/api.md).
# The packages' files stay as they were.
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  get_filename_component(name ${deb} NAME)
  if(NOT name MATCHES "^libzubrix([0-9]+|-dev)_.*\\.deb$")
    continue()
  endif()
  set(tree ${CPACK_TOPLEVEL_DIRECTORY}/library-package)
  file(REMOVE_RECURSE ${tree})
  execute_process(COMMAND dpkg-deb -R ${deb} ${tree} COMMAND_ERROR_IS_FATAL ANY)
  file(READ ${tree}/DEBIAN/control control)
  string(REGEX REPLACE "(\nArchitecture: [^\n]*\n)" "\\1Multi-Arch: same\n" control "\n${control}")
  string(SUBSTRING "${control}" 1 -1 control)
  file(WRITE ${tree}/DEBIAN/control "${control}")
  if(name MATCHES "^libzubrix-dev_")
    execute_process(COMMAND dpkg-deb --root-owner-group -Zxz -b ${tree} ${deb} OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
    file(REMOVE_RECURSE ${tree})
    continue()
  endif()
  file(REMOVE ${tree}/DEBIAN/postinst ${tree}/DEBIAN/postrm)
  file(WRITE ${tree}/DEBIAN/triggers "activate-noawait ldconfig\n")
  file(GLOB_RECURSE library ${tree}/usr/lib/libzubrix.so.*.*)
  string(REGEX REPLACE "^libzubrix([0-9]+)_([^_]+)_.*" "\\1;\\2" fields ${name})
  list(GET fields 0 abi)
  list(GET fields 1 version)
  execute_process(COMMAND dpkg-gensymbols -plibzubrix${abi} -v${version} -P${tree} -e${library} -c4
      -I${CMAKE_CURRENT_LIST_DIR}/libzubrix${abi}.symbols -O${tree}/DEBIAN/symbols
    RESULT_VARIABLE compared OUTPUT_VARIABLE differences ERROR_VARIABLE differences)
  if(NOT compared EQUAL 0)
    message(FATAL_ERROR "The exports of ${library} differ from cmake/debian/libzubrix${abi}.symbols:\n${differences}")
  endif()
  execute_process(COMMAND dpkg-deb --root-owner-group -Zxz -b ${tree} ${deb} OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE ${tree})
endforeach()
