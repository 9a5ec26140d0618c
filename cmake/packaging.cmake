# Install rules and packages: a .deb (with a systemd user service) on Linux, a .zip
# from the Windows cross build.
include(GNUInstallDirs)

set(OQ_PACKAGE_NAME orbiquill-relay)
set(OQ_PACKAGE_CONTACT "Orbiquill Relay Server maintainers <maintainers@orbiquill.invalid>"
    CACHE STRING "Maintainer named in the packages")

if(WIN32)
  # The zip unpacks to one folder: the two programs and a README beside them.
  install(TARGETS orbiquill-relay orbiquill-client RUNTIME DESTINATION .)
  install(FILES packaging/README-windows.txt DESTINATION . RENAME README.txt)
  # orbiquill.dll, orbiquill.lib and orbiquill.h come from src/; the 32-bit DLL and its
  # import library from a second build (build-win32/src), when it is given.
  set(OQ_WIN32_LIBRARY_DIR "" CACHE PATH "build folder (src/) of the 32-bit orbiquill.dll, for the zip's x86/")
  if(OQ_WIN32_LIBRARY_DIR)
    install(FILES ${OQ_WIN32_LIBRARY_DIR}/orbiquill.dll ${OQ_WIN32_LIBRARY_DIR}/orbiquill.lib DESTINATION x86)
  endif()
else()
  set(OQ_DOCDIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/${OQ_PACKAGE_NAME})
  install(TARGETS orbiquill-relay orbiquill-client RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES README.md DESTINATION ${OQ_DOCDIR})
  # docs/ keeps its name, so that the README's links hold where it is installed.
  if(EXISTS ${PROJECT_SOURCE_DIR}/docs)
    install(DIRECTORY docs DESTINATION ${OQ_DOCDIR})
  endif()
  # The unit names the server by its installed path, and the prefix is known only at
  # install time (cpack installs under /usr, `cmake --install --prefix` anywhere).
  set(OQ_UNIT ${PROJECT_BINARY_DIR}/orbiquill-relay.service)
  install(CODE "
    set(OQ_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
    set(OQ_DOCDIR \"\${CMAKE_INSTALL_PREFIX}/${OQ_DOCDIR}\")
    configure_file(\"${PROJECT_SOURCE_DIR}/packaging/orbiquill-relay.service.in\" \"${OQ_UNIT}\" @ONLY)
  ")
  install(FILES ${OQ_UNIT} DESTINATION lib/systemd/user)  # never multiarch: systemd looks here
endif()

set(CPACK_PACKAGE_NAME ${OQ_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Orbiquill")
set(CPACK_PACKAGE_CONTACT ${OQ_PACKAGE_CONTACT})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "relay server for trading signals between programs, over named pipes")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
  "Orbiquill Relay Server passes trading signals between programs on one machine\n"
  "through named pipes: a host program writes lines of trading data, a receiver\n"
  "program asks for the latest line. On Linux the pipes are FIFOs in the pipe\n"
  "directory of the user's Wine prefix, so native programs and Windows programs\n"
  "under Wine can take part. The package has the server, the client tool\n"
  "orbiquill-client and a systemd user service.")
set(CPACK_STRIP_FILES ON)

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME ${OQ_PACKAGE_NAME}-${PROJECT_VERSION}-windows-x64)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION net)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  # The dependencies are those of the binaries, as dpkg-shlibdeps finds them.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()

include(CPack)
