# SPDX-License-Identifier: MIT
# Cross build for 32-bit Windows (x86) with MinGW-w64 (Debian: g++-mingw-w64-i686-posix).
#   cmake -S . -B build-win32 -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-i686.cmake
# The posix flavour of the compiler is the one whose libstdc++ has std::thread.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)

set(OQ_MINGW_TRIPLE i686-w64-mingw32)
set(CMAKE_C_COMPILER ${OQ_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${OQ_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${OQ_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${OQ_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Only the library and its tests are built here (OQ_LIBRARY_ONLY).
# Each .exe carries its runtime (libstdc++, libgcc, winpthread), so it runs alone.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# CTest runs the 32-bit test programs under Wine's 32-bit loader (Debian: wine32).
find_program(OQ_WINE32 NAMES wine)
if(OQ_WINE32)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${OQ_WINE32})
endif()
