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

# WINE64 is scripts/wine64: Wine's loader with its process's address layout fixed, as
# Debian's Wine fails one start in thousands without (that script says why).
wine_tools() {
  OQ_WINE64_LOADER=/usr/lib/wine/wine64 WINESERVER=/usr/lib/wine/wineserver64
  [ -x "$OQ_WINE64_LOADER" ] || OQ_WINE64_LOADER=$(command -v wine64)
  [ -x "$WINESERVER" ] || WINESERVER=$(command -v wineserver)
  export OQ_WINE64_LOADER
  WINE64=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/wine64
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

# Fetches qemu-i386 of qemu-user from this release's backports suite (qemu 10 for
# bookworm: the release's own 7.2 is far too slow and crashes under Wine) into DIR, and
# prints its path. apt works on lists, a cache and a source list of DIR's own, whose one
# source is the backports suite of the mirror that this machine's apt sources name, so
# apt's own configuration stays as it is; the package is unpacked, not installed.
# On failure it says why on standard error and prints nothing.
fetch_qemu_i386() {
  local dir=$1 codename mirror signed
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  local qemu=$dir/unpacked/usr/bin/qemu-i386
  if [ -x "$qemu" ]; then
    echo "$qemu"
    return 0
  fi
  codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
  [ -n "$codename" ] || { echo "no release codename in /etc/os-release" >&2; return 1; }
  # The first source of this release's main suite: "URI SIGNED-BY" (deb822 or one-line).
  read -r mirror signed < <(
    { cat /etc/apt/sources.list.d/*.sources 2>/dev/null; echo; } | awk -v want="$codename" '
      /^[[:space:]]*$/ { if (deb && suite && uri) { print uri, signed; exit } deb = suite = 0; uri = signed = ""; next }
      /^Types:/ { for (i = 2; i <= NF; i++) if ($i == "deb") deb = 1 }
      /^URIs:/ { uri = $2 }
      /^Suites:/ { for (i = 2; i <= NF; i++) if ($i == want) suite = 1 }
      /^Signed-By:/ { signed = $2 }'
    cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null | awk -v want="$codename" '
      $1 == "deb" { sub(/\[[^]]*\][[:space:]]*/, ""); if ($3 == want) { print $2, ""; exit } }')
  [ -n "$mirror" ] || { echo "no apt source of $codename to take the mirror from" >&2; return 1; }
  rm -rf "$dir/apt" "$dir/unpacked"
  mkdir -p "$dir/apt/lists/partial" "$dir/apt/cache/archives/partial" "$dir/apt/sources.d"
  {
    echo "Types: deb"
    echo "URIs: $mirror"
    echo "Suites: $codename-backports"
    echo "Components: main"
    [ -z "$signed" ] || echo "Signed-By: $signed"
  } >"$dir/apt/sources.d/backports.sources"
  local apt=(-o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts="$dir/apt/sources.d"
    -o Dir::State::Lists="$dir/apt/lists" -o Dir::Cache="$dir/apt/cache" -qq)
  [ "$(id -u)" -ne 0 ] || apt+=(-o APT::Sandbox::User=root)
  if ! apt-get "${apt[@]}" update >&2 ||
    ! (cd "$dir/apt" && apt-get "${apt[@]}" download "qemu-user/$codename-backports" >&2); then
    echo "apt could not fetch qemu-user from $codename-backports ($mirror)" >&2
    return 1
  fi
  dpkg-deb -x "$dir"/apt/qemu-user_*.deb "$dir/unpacked" || return 1
  rm -rf "$dir/apt"
  [ -x "$qemu" ] || { echo "the qemu-user package has no usr/bin/qemu-i386" >&2; return 1; }
  # The other 40 emulators take 350 MB.
  find "$dir/unpacked/usr/bin" -mindepth 1 ! -name qemu-i386 -delete
  rm -rf "$dir/unpacked/usr/share"
  echo "$qemu"
}
