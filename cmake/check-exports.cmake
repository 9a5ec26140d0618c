# SPDX-License-Identifier: MIT
# Checks what a 32-bit orbiquill.dll exports, without running it:
#   cmake -DDLL=orbiquill.dll -DDEF=orbiquill-decorated.def -DHEADER=orbiquill.h
#         -DOBJDUMP=i686-w64-mingw32-objdump -P check-exports.cmake
# Every function of the header is exported under its plain name (what GetProcAddress
# callers ask for), and the linker saw each as stdcall (NAME@BYTES).

# The sorted list of what the first group of `pattern` matches, everywhere in `text`.
function(names_in out pattern text)
  string(REGEX MATCHALL "${pattern}" hits "${text}")
  set(names "")
  foreach(h IN LISTS hits)
    string(REGEX REPLACE "${pattern}" "\\1" name "${h}")
    list(APPEND names ${name})
  endforeach()
  list(SORT names)
  set(${out} "${names}" PARENT_SCOPE)
endfunction()

file(READ ${HEADER} header)
names_in(want "OQ_CALL (oq_[A-Za-z_]+)\\(" "${header}")

execute_process(COMMAND ${OBJDUMP} -p ${DLL} OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -p ${DLL} failed (${rc})")
endif()
string(REGEX MATCH "\\[Ordinal/Name Pointer\\] Table\n([^\n]+\n)+" table "${dump}")
names_in(got "\\[ *[0-9]+\\] ([^\n]+)" "${table}")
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
