# SPDX-License-Identifier: MIT
# What both MinGW-w64 toolchains share; each sets OQ_MINGW_TRIPLE and the processor
# first. The posix flavour of the compiler is the one whose libstdc++ has std::thread.
set(CMAKE_SYSTEM_NAME Windows)

set(CMAKE_C_COMPILER ${OQ_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${OQ_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${OQ_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${OQ_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Each .exe carries its runtime (libstdc++, libgcc, winpthread), so it runs alone.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
