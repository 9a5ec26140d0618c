# SPDX-License-Identifier: MIT
# cmake -DIN=exports.def -DOUT=import.def -P stdcall-def.cmake
# ld's --output-def under --kill-at writes "name = name@N"; dlltool -k wants the
# decorated names alone to make an import library whose symbols keep @N.
file(STRINGS ${IN} lines)
set(out "LIBRARY orbiquill.dll\nEXPORTS\n")
foreach(line IN LISTS lines)
  if(line MATCHES "^[ \t]*[A-Za-z_0-9]+[ \t]*=[ \t]*([A-Za-z_0-9]+@[0-9]+)")
    string(APPEND out "    ${CMAKE_MATCH_1}\n")
  endif()
endforeach()
file(WRITE ${OUT} "${out}")
