# SPDX-License-Identifier: MIT
# Helpers shared by the scripts; sourced, not run.

# Installs the Debian packages that are not installed yet.
need_packages() {
  local missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "installing: ${missing[*]}" >&2
  local sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq "${missing[@]}" >/dev/null
}

# Configures a native Release build in directory $1 (extra cmake arguments follow).
configure_native() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
}

# Cross-builds the Windows binaries and tests into build-win.
build_windows() {
  need_packages g++-mingw-w64-x86-64-posix wine64 googletest
  wine_tools
  # libmosquitto and OpenSSL for orbiquill-bridge.exe: built once, then cached.
  local deps
  deps=$(scripts/win-deps)
  cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
    -DCMAKE_BUILD_TYPE=Release -DOQ_WINE64="$WINE64" -DOQ_WIN_DEPS="$deps" >/dev/null
  cmake --build build-win -j2
}

# Cross-builds liborbiquill and its test program for 32-bit Windows into build-win32
# (after build_windows: its tests take the x64 server). Wine's 32-bit loader comes
# from Debian's i386 architecture.
build_windows32() {
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    local sudo=()
    [ "$(id -u)" -eq 0 ] || sudo=(sudo)
    "${sudo[@]}" dpkg --add-architecture i386
    "${sudo[@]}" apt-get update -qq
  fi
  need_packages g++-mingw-w64-i686-posix wine32:i386
  cmake -S . -B build-win32 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-i686.cmake \
    -DCMAKE_BUILD_TYPE=Release -DOQ_LIBRARY_ONLY=ON \
    -DOQ_WINDOWS_SERVER="$PWD/build-win/src/orbiquill-relay.exe" >/dev/null
  cmake --build build-win32 -j2
}

wine_tools() {
  WINE64=/usr/lib/wine/wine64 WINESERVER=/usr/lib/wine/wineserver64
  [ -x "$WINE64" ] || WINE64=$(command -v wine64)
  [ -x "$WINESERVER" ] || WINESERVER=$(command -v wineserver)
}

# A fresh Wine prefix in a temporary directory for this run, with one wineserver that
# serves every program (a prefix's first start takes seconds); removed at exit.
wine_start() {
  wine_tools
  wine_tmp=$(mktemp -d)
  export WINEPREFIX="$wine_tmp/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  trap wine_stop EXIT
  mkdir -p "$WINEPREFIX"
  "$WINESERVER" -p
  "$WINE64" wineboot -i >/dev/null 2>&1
}

# Ends the run's wineserver, so that its prefix is at rest on disk (to be copied).
wine_rest() {
  "$WINESERVER" -k 2>/dev/null || true
  "$WINESERVER" -w 2>/dev/null || true
}

# Starts the run's wineserver again after wine_rest. The first program of a Wine
# session starts the session's own processes, which keep its standard streams open for
# as long as they run: that program is wineboot, with streams that nobody waits on.
wine_resume() {
  "$WINESERVER" -p
  "$WINE64" wineboot </dev/null >/dev/null 2>&1
}

wine_stop() {
  "$WINESERVER" -k 2>/dev/null || true
  "$WINESERVER" -w 2>/dev/null || true
  rm -rf "$wine_tmp"
}
