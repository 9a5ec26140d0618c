#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The 32-bit orbiquill.dll for real, as a 32-bit terminal loads it:
#   wine32_stage.sh NATIVE_BUILD WINDOWS_BUILD WINDOWS32_BUILD
# This kernel runs no 32-bit programs, so Wine's 32-bit loader runs under qemu-i386
# (qemu-user 10, fetched and unpacked into WINDOWS32_BUILD/qemu by fetch_qemu_i386).
# The binfmt_misc entry that hands it i386 programs lives in a user and mount namespace
# of this stage's own: the machine's binfmt entries, apt and the other stages' Wine
# prefix stay as they are. Inside, in a fresh prefix: the build's ctest (lib_win32
# against the x64 Windows server, the export table), then the x86 DLL against the Linux
# server through Wine's pipe directory (wine_fifo_test.sh's x86 part). A 32-bit program
# that does not answer there is a failure, not a skip. Only where user namespaces (with
# a binfmt_misc of their own) or the qemu package cannot be had, the stage says so and
# runs what needs no 32-bit program (lib_win32 then skips, saying why).
# WINE64 and WINESERVER name Wine's 64-bit programs (scripts/lib.sh wine_tools).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../scripts/lib.sh"
: "${WINE64:?}" "${WINESERVER:?}"

inside() {
  local native=$1 win=$2 win32=$3 qemu=$4
  # A binfmt_misc of this namespace's own (Linux 6.7 and later).
  mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc 2>/dev/null || exit 77
  # i386 ELF executables (e_machine 3); F: the kernel opens qemu-i386 now, so it is found
  # from any mount namespace and needs no loader of its own.
  printf '%s' ':oq-i386:M::\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00:\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff:'"$qemu"':F' \
    >/proc/sys/fs/binfmt_misc/register
  tmp=$(mktemp -d)
  cleanup() {
    set +e
    "$WINESERVER" -k 2>/dev/null
    "$WINESERVER" -w 2>/dev/null
    rm -rf "$tmp"
  }
  trap cleanup EXIT
  export HOME=$tmp/home WINEPREFIX=$tmp/home/.wine WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  export OQ_WIN32_REQUIRED=1
  mkdir -p "$WINEPREFIX"
  "$WINESERVER" -p
  # With 32-bit programs running, this also fills syswow64, the prefix's 32-bit half.
  "$WINE64" wineboot -i >/dev/null 2>&1 </dev/null
  echo "== 32-bit: the build's tests (lib_win32 against the x64 Windows server)"
  ctest --test-dir "$win32" --output-on-failure --timeout 600 || exit 1
  echo "== 32-bit: orbiquill.dll against the Linux server"
  OQ_FIFO_X86_ONLY=1 WINE32=$(command -v wine) bash "$here/wine_fifo_test.sh" "$native" "$win" "$win32" || exit 1
}

if [ "${1:-}" = --inside ]; then
  shift
  inside "$@"
  exit 0
fi

native=$(cd "$1" && pwd) win=$(cd "$2" && pwd) win32=$(cd "$3" && pwd)
skip() {
  echo "skipped the 32-bit programs: $*"
  ctest --test-dir "$win32" --output-on-failure --timeout 600
  exit 0
}
flags=(--user --map-root-user --mount --propagation private)
if ! why=$(unshare "${flags[@]}" true 2>&1); then
  skip "no user namespace can be had here (unshare: $why)"
fi
if ! qemu=$(fetch_qemu_i386 "$win32/qemu"); then
  skip "the qemu-user package could not be had (see above)"
fi
status=0
unshare "${flags[@]}" bash "$here/wine32_stage.sh" --inside "$native" "$win" "$win32" "$qemu" || status=$?
[ "$status" -ne 77 ] || skip "this kernel gives a user namespace no binfmt_misc of its own"
exit "$status"
