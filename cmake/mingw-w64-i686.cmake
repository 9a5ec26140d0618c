# SPDX-License-Identifier: MIT
# Cross build for 32-bit Windows (x86) with MinGW-w64 (Debian: g++-mingw-w64-i686-posix).
#   cmake -S . -B build-win32 -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-i686.cmake
# Only the library and its tests are built here (OQ_LIBRARY_ONLY).
set(CMAKE_SYSTEM_PROCESSOR x86)
set(OQ_MINGW_TRIPLE i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)

# CTest runs the 32-bit test programs under Wine's 32-bit loader (Debian: wine32).
find_program(OQ_WINE32 NAMES wine)
if(OQ_WINE32)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${OQ_WINE32})
endif()
