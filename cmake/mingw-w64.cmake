# SPDX-License-Identifier: MIT
# Cross build for 64-bit Windows with MinGW-w64 (Debian: g++-mingw-w64-x86-64-posix).
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(OQ_MINGW_TRIPLE x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)

# CTest runs the Windows test programs under Wine, through scripts/wine64, which starts
# Wine in a way that cannot fail for where the kernel put the heap (it says why).
find_program(OQ_WINE64_LOADER NAMES wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
find_program(OQ_WINE64_LOADER NAMES wine64 wine)
if(OQ_WINE64_LOADER AND NOT OQ_WINE64)
  get_filename_component(OQ_WINE64 ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine64 ABSOLUTE)
endif()
if(OQ_WINE64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${OQ_WINE64})
endif()
