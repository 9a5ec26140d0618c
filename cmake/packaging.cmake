# SPDX-License-Identifier: MIT
# Install rules and packages: .deb packages (with systemd user services) on Linux, a
# .zip from the Windows cross build.
include(GNUInstallDirs)

set(OQ_PACKAGE_NAME orbiquill-relay)
set(OQ_PACKAGE_CONTACT "Orbiquill Relay Server maintainers <maintainers@orbiquill.invalid>"
    CACHE STRING "Maintainer named in the packages")

if(WIN32)
  # The zip unpacks to one folder: the two programs and a README beside them.
  install(TARGETS orbiquill-relay orbiquill-client RUNTIME DESTINATION .)
  install(FILES packaging/README-windows.txt DESTINATION . RENAME README.txt)
  install(FILES LICENSE DESTINATION . RENAME LICENSE.txt)
  # orbiquill.dll, orbiquill.lib and orbiquill.h come from src/; the 32-bit DLL and its
  # import library from a second build (build-win32/src), when it is given.
  set(OQ_WIN32_LIBRARY_DIR "" CACHE PATH "build folder (src/) of the 32-bit orbiquill.dll, for the zip's x86/")
  if(OQ_WIN32_LIBRARY_DIR)
    install(FILES ${OQ_WIN32_LIBRARY_DIR}/orbiquill.dll ${OQ_WIN32_LIBRARY_DIR}/orbiquill.lib DESTINATION x86)
  endif()
else()
  set(OQ_DOCDIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/${OQ_PACKAGE_NAME})
  # Helpers of the package's own, not for the PATH, and the Windows build.
  set(OQ_PKGLIBDIR lib/${OQ_PACKAGE_NAME})
  install(TARGETS orbiquill-relay orbiquill-client RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(PROGRAMS packaging/prefix-check DESTINATION ${OQ_PKGLIBDIR})
  install(FILES README.md DESTINATION ${OQ_DOCDIR})
  # docs/ keeps its name, so that the README's links hold where it is installed.
  install(DIRECTORY docs DESTINATION ${OQ_DOCDIR} PATTERN man EXCLUDE)

  # Every page in docs/man, compressed as Debian wants it (-n: no name, no time, so
  # the same page gives the same bytes).
  file(GLOB OQ_MAN_PAGES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/man/*.[1-8])
  set(OQ_MAN_GZ)
  foreach(page ${OQ_MAN_PAGES})
    get_filename_component(name ${page} NAME)
    string(REGEX REPLACE ".*\\.([1-8])$" "\\1" section ${name})
    set(gz ${PROJECT_BINARY_DIR}/man/${name}.gz)
    add_custom_command(OUTPUT ${gz}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
      COMMAND gzip -9nc ${page} > ${gz}
      DEPENDS ${page} VERBATIM)
    list(APPEND OQ_MAN_GZ ${gz})
    install(FILES ${gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
  endforeach()
  set(OQ_CHANGELOG_GZ ${PROJECT_BINARY_DIR}/changelog.gz)
  add_custom_command(OUTPUT ${OQ_CHANGELOG_GZ}
    COMMAND gzip -9nc ${PROJECT_SOURCE_DIR}/packaging/changelog > ${OQ_CHANGELOG_GZ}
    DEPENDS ${PROJECT_SOURCE_DIR}/packaging/changelog VERBATIM)
  add_custom_target(oq_package_docs ALL DEPENDS ${OQ_MAN_GZ} ${OQ_CHANGELOG_GZ})

  # Each package carries the licence (machine-readable) and the changelog in its own
  # doc directory. A version without a Debian revision is a native package, whose
  # changelog is changelog.gz.
  function(oq_package_docs component package)
    install(FILES packaging/copyright ${OQ_CHANGELOG_GZ}
      DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
  endfunction()

  # The units and the helper name installed paths, and the prefix is known only at
  # install time (cpack installs under /usr, `cmake --install --prefix` anywhere).
  set(OQ_UNIT ${PROJECT_BINARY_DIR}/orbiquill-relay.service)
  set(OQ_WINE_UNIT ${PROJECT_BINARY_DIR}/orbiquill-relay-wine.service)
  set(OQ_CLIENT_WINE ${PROJECT_BINARY_DIR}/orbiquill-client-wine)
  set(OQ_CONFIGURE_INSTALLED "
    set(OQ_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
    set(OQ_PKGLIBDIR \"\${CMAKE_INSTALL_PREFIX}/${OQ_PKGLIBDIR}\")
    set(OQ_DOCDIR \"\${CMAKE_INSTALL_PREFIX}/${OQ_DOCDIR}\")")
  install(CODE "${OQ_CONFIGURE_INSTALLED}
    configure_file(\"${PROJECT_SOURCE_DIR}/packaging/orbiquill-relay.service.in\" \"${OQ_UNIT}\" @ONLY)
  ")
  install(FILES ${OQ_UNIT} DESTINATION lib/systemd/user)  # never multiarch: systemd looks here

  # The Windows build, run under Wine by a unit of its own and by orbiquill-client-wine.
  set(OQ_WINDOWS_BINARIES "" CACHE PATH
      "Folder with orbiquill-relay.exe and orbiquill-client.exe for the package (empty: none)")
  if(OQ_WINDOWS_BINARIES)
    # Not executable by themselves: Wine runs them, and lintian wants no executable
    # that is neither ELF nor a script.
    install(FILES ${OQ_WINDOWS_BINARIES}/orbiquill-relay.exe ${OQ_WINDOWS_BINARIES}/orbiquill-client.exe
      DESTINATION ${OQ_PKGLIBDIR})
    install(CODE "${OQ_CONFIGURE_INSTALLED}
      configure_file(\"${PROJECT_SOURCE_DIR}/packaging/orbiquill-relay-wine.service.in\" \"${OQ_WINE_UNIT}\" @ONLY)
      configure_file(\"${PROJECT_SOURCE_DIR}/packaging/orbiquill-client-wine.in\" \"${OQ_CLIENT_WINE}\" @ONLY)
    ")
    install(FILES ${OQ_WINE_UNIT} DESTINATION lib/systemd/user)
    install(PROGRAMS ${OQ_CLIENT_WINE} DESTINATION ${CMAKE_INSTALL_BINDIR})

    # orbiquill-bridge.exe, for the Windows server under Wine, with a unit of its own:
    # in a Windows build's install it lies beside the others, in its build folder in bridge/.
    unset(OQ_WINDOWS_BRIDGE)
    foreach(candidate ${OQ_WINDOWS_BINARIES}/orbiquill-bridge.exe ${OQ_WINDOWS_BINARIES}/bridge/orbiquill-bridge.exe)
      if(NOT OQ_WINDOWS_BRIDGE AND EXISTS ${candidate})
        set(OQ_WINDOWS_BRIDGE ${candidate})
      endif()
    endforeach()
    if(OQ_WINDOWS_BRIDGE)
      set(OQ_BRIDGE_WINE_UNIT ${PROJECT_BINARY_DIR}/orbiquill-bridge-wine.service)
      install(FILES ${OQ_WINDOWS_BRIDGE} DESTINATION ${OQ_PKGLIBDIR})
      install(CODE "${OQ_CONFIGURE_INSTALLED}
        configure_file(\"${PROJECT_SOURCE_DIR}/packaging/orbiquill-bridge-wine.service.in\" \"${OQ_BRIDGE_WINE_UNIT}\" @ONLY)
      ")
      install(FILES ${OQ_BRIDGE_WINE_UNIT} DESTINATION lib/systemd/user)
    else()
      message(STATUS "orbiquill-bridge.exe is not in ${OQ_WINDOWS_BINARIES}: the package has no bridge for the Windows server")
    endif()
  endif()

  oq_package_docs(${CMAKE_INSTALL_DEFAULT_COMPONENT_NAME} ${OQ_PACKAGE_NAME})
  if(TARGET orbiquill)
    oq_package_docs(lib liborbiquill0)
    oq_package_docs(dev liborbiquill-dev)
  endif()

  # The Python package over the library (python/), for Debian's python3 in component
  # python; nothing compiled, so the .deb is the same on every architecture.
  if(TARGET orbiquill)
    install(DIRECTORY python/orbiquill DESTINATION lib/python3/dist-packages COMPONENT python
      FILES_MATCHING PATTERN "*.py" PATTERN "py.typed" PATTERN "__pycache__" EXCLUDE)
    oq_package_docs(python python3-orbiquill)
  endif()
endif()

set(CPACK_PACKAGE_NAME ${OQ_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Orbiquill")
set(CPACK_PACKAGE_CONTACT ${OQ_PACKAGE_CONTACT})
# No CPACK_PACKAGE_DESCRIPTION_SUMMARY: cpack would put it in front of every
# component's description, the library's too. The first line of each is its own.
set(OQ_SUMMARY "relay server for trading signals between programs, over named pipes")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
  "Orbiquill Relay Server passes trading signals between programs on one machine\n"
  "through named pipes: a host program writes lines of trading data, a receiver\n"
  "program asks for the latest line. On Linux the pipes are FIFOs in the pipe\n"
  "directory of the user's Wine prefix, so native programs and Windows programs\n"
  "under Wine can take part. The package has the server, the client tool\n"
  "orbiquill-client and a systemd user service.")
if(TARGET orbiquill-bridge)
  string(APPEND CPACK_PACKAGE_DESCRIPTION "\n"
    "orbiquill-bridge carries channels between machines through an MQTT broker,\n"
    "with a user service of its own.")
endif()
if(OQ_WINDOWS_BINARIES)
  string(APPEND CPACK_PACKAGE_DESCRIPTION "\n"
    "It also has the Windows build of both, with a second user service that runs\n"
    "the Windows server under Wine in the terminals' own prefix, and\n"
    "orbiquill-client-wine, which runs the Windows client tool there.")
  if(OQ_WINDOWS_BRIDGE)
    string(APPEND CPACK_PACKAGE_DESCRIPTION "\n"
      "With them comes the Windows bridge, with a user service that runs it under\n"
      "Wine beside the Windows server.")
  endif()
endif()
set(CPACK_STRIP_FILES ON)

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME ${OQ_PACKAGE_NAME}-${PROJECT_VERSION}-windows-x64)
else()
  set(CPACK_GENERATOR DEB)
  # One .deb per component that has install rules: the server's (the default
  # component), and the client library's runtime and development files once built.
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  # With one component cpack makes one plain package, from these.
  set(CPACK_DEBIAN_PACKAGE_SECTION net)
  # The dependencies are those of the binaries, as dpkg-shlibdeps finds them.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  string(TOUPPER ${CMAKE_INSTALL_DEFAULT_COMPONENT_NAME} OQ_MAIN)
  set(CPACK_DEBIAN_${OQ_MAIN}_PACKAGE_NAME ${OQ_PACKAGE_NAME})
  set(CPACK_DEBIAN_${OQ_MAIN}_PACKAGE_SECTION net)
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "${OQ_SUMMARY}\n${CPACK_PACKAGE_DESCRIPTION}")
  set(CPACK_DEBIAN_${OQ_MAIN}_DESCRIPTION "${CPACK_DEBIAN_PACKAGE_DESCRIPTION}")
  if(OQ_WINDOWS_BINARIES)
    # The Windows server and client need Wine only for their own unit and helper.
    set(CPACK_DEBIAN_${OQ_MAIN}_PACKAGE_RECOMMENDS "wine, wine64")
    # The plain package of a single component; with more, this would reach them all.
    if(NOT TARGET orbiquill)
      set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "wine, wine64")
    endif()
  endif()

  set(CPACK_DEBIAN_LIB_PACKAGE_NAME liborbiquill0)
  set(CPACK_DEBIAN_LIB_PACKAGE_SECTION libs)
  string(CONCAT CPACK_DEBIAN_LIB_DESCRIPTION "client library for Orbiquill Relay Server\n"
    "liborbiquill lets a program be a host or a receiver of Orbiquill Relay\n"
    "Server: it registers channels, sends lines of trading data and asks for the\n"
    "latest line, over the server's pipes. This package has the shared library.")
  # shlibs, so that programs linked with the library depend on this package, and the
  # ldconfig trigger in place of cpack's maintainer scripts.
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
  set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/packaging/deb-ldconfig-trigger.cmake)
  set(CPACK_DEBIAN_DEV_PACKAGE_NAME liborbiquill-dev)
  set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
  set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "liborbiquill0 (= ${PROJECT_VERSION})")
  string(CONCAT CPACK_DEBIAN_DEV_DESCRIPTION "client library for Orbiquill Relay Server (development files)\n"
    "liborbiquill lets a program be a host or a receiver of Orbiquill Relay\n"
    "Server: it registers channels, sends lines of trading data and asks for the\n"
    "latest line, over the server's pipes. This package has the header, the\n"
    "static library and the pkg-config file.")

  # python3-orbiquill: byte-compiled where it is installed, as Debian's Python packages
  # are, and those files removed with it.
  set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-orbiquill)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_SHLIBDEPS OFF)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "python3:any, liborbiquill0 (>= ${PROJECT_VERSION})")
  set(CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/python3-orbiquill/postinst ${PROJECT_SOURCE_DIR}/packaging/python3-orbiquill/prerm)
  string(CONCAT CPACK_DEBIAN_PYTHON_DESCRIPTION "client library for Orbiquill Relay Server (Python 3)\n"
    "liborbiquill lets a program be a host or a receiver of Orbiquill Relay\n"
    "Server: it registers channels, sends lines of trading data, asks for the\n"
    "latest line and watches channels change, over the server's pipes. This\n"
    "package has the Python module orbiquill, which calls the library through\n"
    "ctypes, and its command line, python3 -m orbiquill.")
endif()

include(CPack)
