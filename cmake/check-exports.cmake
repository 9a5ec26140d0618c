# SPDX-License-Identifier: MIT
# Checks what a 32-bit orbiquill.dll exports, without running it:
#   cmake -DDLL=orbiquill.dll -DDEF=orbiquill-decorated.def -DHEADER=orbiquill.h
#         -DOBJDUMP=i686-w64-mingw32-objdump -P check-exports.cmake
# Every function of the header is exported under its plain name (what GetProcAddress
# callers ask for), and the linker saw each as stdcall (NAME@BYTES).
file(READ ${HEADER} header)
string(REGEX MATCHALL "OQ_CALL (oq_[A-Za-z_]+)\\(" decls "${header}")
set(want "")
foreach(d IN LISTS decls)
  string(REGEX REPLACE "OQ_CALL (oq_[A-Za-z_]+)\\(" "\\1" name "${d}")
  list(APPEND want ${name})
endforeach()
list(SORT want)

execute_process(COMMAND ${OBJDUMP} -p ${DLL} OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -p ${DLL} failed (${rc})")
endif()
string(REGEX MATCH "\\[Ordinal/Name Pointer\\] Table\n([^\n]+\n)+" table "${dump}")
string(REGEX MATCHALL "\\[ *[0-9]+\\] [^\n]+" rows "${table}")
set(got "")
foreach(r IN LISTS rows)
  string(REGEX REPLACE "^\\[ *[0-9]+\\] " "" name "${r}")
  list(APPEND got ${name})
endforeach()
list(SORT got)
if(NOT got STREQUAL want)
  message(FATAL_ERROR "exports differ from the header's functions:\n  exported: ${got}\n  declared: ${want}")
endif()

file(READ ${DEF} def)
foreach(name IN LISTS want)
  if(NOT def MATCHES "[ \t]${name} = ${name}@[0-9]+ ")
    message(FATAL_ERROR "${name} is not exported as a stdcall function (no ${name}@BYTES in ${DEF})")
  endif()
endforeach()
list(LENGTH want n)
message(STATUS "${n} functions exported under their plain names, each stdcall")
