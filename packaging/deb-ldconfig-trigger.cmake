# SPDX-License-Identifier: MIT
# Run by cpack after it made the .deb packages (CPACK_POST_BUILD_SCRIPTS). cpack gives
# a package with a shared library maintainer scripts that call ldconfig; Debian (and
# lintian) want the ldconfig trigger instead. This swaps the one for the other in each
# package that has such scripts, and leaves every other file of it as it was.
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  if(NOT deb MATCHES "\\.deb$")
    continue()
  endif()
  set(work ${deb}.fixup)
  file(REMOVE_RECURSE ${work})
  execute_process(COMMAND dpkg-deb -R ${deb} ${work} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "dpkg-deb -R ${deb} failed")
  endif()
  set(changed FALSE)
  foreach(script postinst postrm)
    set(path ${work}/DEBIAN/${script})
    if(EXISTS ${path})
      file(READ ${path} text)
      # Only cpack's own script, which does nothing but call ldconfig.
      string(REGEX REPLACE "[ \t\n]+" " " flat "${text}")
      if(flat MATCHES "^#!/bin/sh set -e if \\[ \"\\$1\" = \"(configure|remove)\" \\]; then ldconfig fi ?$")
        file(REMOVE ${path})
        set(changed TRUE)
      endif()
    endif()
  endforeach()
  if(changed)
    file(WRITE ${work}/DEBIAN/triggers "activate-noawait ldconfig\n")
    execute_process(COMMAND dpkg-deb --root-owner-group -Zgzip -b ${work} ${deb}
      OUTPUT_QUIET RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "dpkg-deb -b ${deb} failed")
    endif()
  endif()
  file(REMOVE_RECURSE ${work})
endforeach()
