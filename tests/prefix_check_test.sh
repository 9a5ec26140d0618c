#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The pipe directory decision, case by case, each in a home of its own:
#   prefix_check_test.sh PATH_OF_PREFIX_CHECK
set -euo pipefail
check=$1

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0
fail() {
  echo "FAIL [$case]: $*" >&2
  failures=$((failures + 1))
}

# A Wine prefix as far as the check can tell: what wineboot leaves at its top.
make_prefix() {
  mkdir -p "$1/dosdevices" "$1/drive_c"
  echo 'WINE REGISTRY Version 2' >"$1/system.reg"
}
# Everything under a directory, links and file contents included, to show it untouched.
snapshot() { (cd "$1" && find . -printf '%y %p -> %l\n' | sort && find . -type f -exec md5sum {} + | sort); }

# case | set-up (run in the home) | mode | expected status | what must hold afterwards
cases=(
  'no .wine|:|native|0|test -d .wine/dosdevices/pipe'
  '.wine without system.reg|mkdir -p .wine/dosdevices|native|0|test -d .wine/dosdevices/pipe'
  'prefix without the directory|make_prefix .wine|native|78|test ! -e .wine/dosdevices/pipe'
  'prefix with the directory|make_prefix .wine; mkdir .wine/dosdevices/pipe|native|0|test -d .wine/dosdevices/pipe'
  'not a prefix, with the directory|mkdir -p .wine/dosdevices/pipe|native|0|test -d .wine/dosdevices/pipe'
  'a new prefix, before its wineserver saves system.reg|mkdir -p .wine/dosdevices; touch .wine/.update-timestamp|native|78|test ! -e .wine/dosdevices/pipe'
  'a prefix in the making: drive c: only|mkdir -p .wine/dosdevices .wine/drive_c; ln -s ../drive_c .wine/dosdevices/c:|native|78|test ! -e .wine/dosdevices/pipe'
  '.wine links to a prefix|make_prefix elsewhere; ln -s elsewhere .wine|native|78|test -L .wine -a ! -e elsewhere/dosdevices/pipe'
  '.wine links to a prefix with the directory|make_prefix elsewhere; mkdir elsewhere/dosdevices/pipe; ln -s elsewhere .wine|native|0|test -L .wine'
  '.wine links to a plain directory|mkdir elsewhere; ln -s elsewhere .wine|native|0|test -L .wine -a -d elsewhere/dosdevices/pipe'
  '.wine links to nothing|ln -s missing .wine|native|78|test -L .wine -a ! -e missing'
  '.wine is a file|echo keep >.wine|native|78|test "$(cat .wine)" = keep'
  'the pipe directory is a file|make_prefix .wine; echo keep >.wine/dosdevices/pipe|native|78|test "$(cat .wine/dosdevices/pipe)" = keep'
  'wine: a prefix without the directory|make_prefix .wine|wine|0|test ! -e .wine/dosdevices/pipe'
  'wine: no prefix yet|:|wine|0|test ! -e .wine'
  'wine: the prefix has the directory|make_prefix .wine; mkdir .wine/dosdevices/pipe|wine|78|test -d .wine/dosdevices/pipe'
  'wine: WINEPREFIX has the directory|make_prefix other; mkdir other/dosdevices/pipe; make_prefix .wine|wine other|78|true'
  'wine: WINEPREFIX without the directory|make_prefix other; make_prefix .wine; mkdir .wine/dosdevices/pipe|wine other|0|true'
  'wine: no Wine installed|make_prefix .wine|wine nowine|78|true'
)

# A stand-in for Wine that shows what it was started with.
mkdir -p "$tmp/fakewine" "$tmp/nowine"
printf '#!/bin/sh\necho "WINEPREFIX=$WINEPREFIX args=$*"\n' >"$tmp/fakewine/wine64"
chmod +x "$tmp/fakewine/wine64"

n=0
for entry in "${cases[@]}"; do
  IFS='|' read -r case setup mode want after <<<"$entry"
  n=$((n + 1))
  home=$tmp/home$n
  mkdir -p "$home"
  (cd "$home" && eval "$setup")
  env=(HOME="$home" OQ_WINE_SEARCH="$tmp/fakewine")
  args=(native)
  case $mode in
    wine) args=(wine) ;;
    "wine other") args=(wine) env+=(WINEPREFIX="$home/other") ;;
    "wine nowine") args=(wine) env=(HOME="$home" OQ_WINE_SEARCH="$tmp/nowine") ;;
  esac
  # A refusal must change nothing at all.
  before=$(snapshot "$home")
  status=0
  env -u WINEPREFIX "${env[@]}" "$check" "${args[@]}" >"$tmp/out" 2>"$tmp/err" || status=$?
  [ "$status" = "$want" ] || fail "exit status $status, not $want: $(cat "$tmp/err")"
  (cd "$home" && eval "$after") || fail "afterwards: $after does not hold"
  if [ "$want" = 78 ]; then
    [ "$before" = "$(snapshot "$home")" ] || fail "a refusal changed the home"
    [ "$(wc -l <"$tmp/err")" = 1 ] || fail "not one line of message: $(cat "$tmp/err")"
    grep -q '^prefix-check: ' "$tmp/err" || fail "message: $(cat "$tmp/err")"
  else
    [ ! -s "$tmp/err" ] || fail "said on going on: $(cat "$tmp/err")"
  fi
done

# What the refusals say: the facts, and the ways on.
expect_message() {
  local what=$1 setup=$2 mode=$3
  shift 3
  local home=$tmp/msg$RANDOM
  mkdir -p "$home"
  (cd "$home" && eval "$setup")
  env -u WINEPREFIX HOME="$home" OQ_WINE_SEARCH="$tmp/fakewine" "$check" "$mode" 2>"$tmp/err" || true
  for want in "$@"; do
    grep -qF -- "$want" "$tmp/err" || { case=$what; fail "no '$want' in: $(cat "$tmp/err")"; }
  done
}
expect_message 'message, native' 'make_prefix .wine' native \
  'is a Wine prefix' '\\.\pipe\NAME' 'named pipes stop working' \
  'systemctl --user start orbiquill-relay-wine' "mkdir $tmp/msg" 'become the relay'"'"'s FIFOs'
expect_message 'message, wine' 'make_prefix .wine; mkdir .wine/dosdevices/pipe' wine \
  'no Windows client could reach' 'systemctl --user start orbiquill-relay)' \
  'systemctl --user stop orbiquill-relay)' 'rm -r '

# The Windows server goes to Wine in the prefix, with its arguments.
case='wine runs the program'
home=$tmp/run
mkdir -p "$home"
out=$(env -u WINEPREFIX HOME="$home" OQ_WINE_SEARCH="$tmp/nowine:$tmp/fakewine" "$check" wine 'C:\x.exe' a 'b c') ||
  fail "exit status $?"
[ "$out" = "WINEPREFIX=$home/.wine args=C:\\x.exe a b c" ] || fail "ran: $out"
out=$(HOME="$home" WINEPREFIX="$tmp/p2" OQ_WINE_SEARCH="$tmp/fakewine" "$check" wine x.exe) || fail "exit status $?"
[ "$out" = "WINEPREFIX=$tmp/p2 args=x.exe" ] || fail "ran: $out"

case=usage
for bad in '' 'native extra' 'other'; do
  status=0
  # shellcheck disable=SC2086
  HOME=$tmp "$check" $bad 2>/dev/null || status=$?
  [ "$status" = 2 ] || fail "'$bad' gave status $status"
done

[ "$failures" = 0 ] || { echo "$failures failures" >&2; exit 1; }
echo "prefix-check: $n cases and the messages: ok"
