#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The Windows installer as a user runs it, silently, under wine64 in a prefix of its own:
# made from the Windows build's install by packaging/make-installer, installed per user
# and for all users, its files, PATH, shortcuts and server checked, then uninstalled and
# every trace checked gone.
#   installer_test.sh BUILD_WIN_DIR     (WINE64 and WINESERVER from the environment)
set -euo pipefail
build=$(cd "$1" && pwd)
source_dir=$(cd "$(dirname "$0")/.." && pwd)
: "${WINE64:=$(cd "$(dirname "$0")/../scripts" && pwd)/wine64}" "${WINESERVER:=/usr/lib/wine/wineserver64}"

tmp=$(mktemp -d)
export WINEPREFIX=$tmp/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
cleanup() {
  # Only this test's prefix: its wineserver, and the programs it serves.
  "$WINESERVER" -k 2>/dev/null || true
  "$WINESERVER" -w 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
# Polls a condition (a shell command), so a slow machine only makes the test slower.
wait_until() {
  local what=$1
  shift
  for _ in $(seq 600); do
    "$@" && return 0
    sleep 0.1
  done
  fail "not within 60 s: $what"
}
command -v makensis >/dev/null || fail "makensis is missing (scripts/test installs nsis)"

version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
[ -n "$version" ] || fail "no CPACK_PACKAGE_VERSION in $build/CPackConfig.cmake"
cmake --install "$build" --strip --prefix "$tmp/stage" >/dev/null
setup=$tmp/orbiquill-relay-$version-setup.exe
"$source_dir/packaging/make-installer" "$tmp/stage" "$version" "$setup" >/dev/null
file "$setup" | grep -q 'PE32+ executable (GUI) x86-64' || fail "the installer is $(file "$setup")"
# What the installer must put in place: the build's whole install, and its uninstaller.
expected=$( (cd "$tmp/stage" && find . -type f | sed 's|^\./||'; echo uninstall.exe) | sort)
for f in orbiquill-relay.exe orbiquill-client.exe orbiquill.dll orbiquill.lib orbiquill.h README.txt LICENSE.txt; do
  grep -qx "$f" <<<"$expected" || fail "the Windows install has no $f"
done
if [ -f "$build/src/bridge/orbiquill-bridge.exe" ]; then
  grep -qx orbiquill-bridge.exe <<<"$expected" || fail "the Windows install has no orbiquill-bridge.exe"
fi
# The README of the zip and the installer names every file in them.
while read -r f; do
  grep -qF "  ${f//\//\\} " "$tmp/stage/README.txt" || fail "README.txt does not name $f"
done <<<"$expected"

mkdir -p "$WINEPREFIX"
"$WINESERVER" -p
timeout 300 "$WINE64" wineboot -i >"$tmp/wineboot.log" 2>&1 || fail "wineboot: $(cat "$tmp/wineboot.log")"
c=$WINEPREFIX/drive_c
user=$(id -un)
reg_value() { # KEY VALUE: the value's data, or nothing
  "$WINE64" reg query "$1" /v "$2" 2>/dev/null | tr -d '\r' | sed -n "s/^ *$2 *REG_[A-Z_]* *//p"
}
uninstall_key='Software\Microsoft\Windows\CurrentVersion\Uninstall\OrbiquillRelay'
machine_env='HKLM\SYSTEM\CurrentControlSet\Control\Session Manager\Environment'
# The stage's own client (the installed one is gone after the uninstall).
stage_client() { "$WINE64" "$tmp/stage/orbiquill-client.exe" "$@"; }
no_server() { ! stage_client --timeout 1 get ACC1 >/dev/null 2>&1; }

# One install and uninstall. MODE: CurrentUser or AllUsers; the rest: setup's options.
run_case() {
  local mode=$1 root env_key
  shift
  if [ "$mode" = CurrentUser ]; then
    root=HKCU env_key='HKCU\Environment'
    local dir=$c/users/$user/AppData/Local/Programs/Orbiquill\ Relay
    local menu=$c/users/$user/AppData/Roaming/Microsoft/Windows/Start\ Menu/Programs
    local windir="C:\\users\\$user\\AppData\\Local\\Programs\\Orbiquill Relay"
  else
    root=HKLM env_key=$machine_env
    local dir=$c/Program\ Files/Orbiquill\ Relay
    local menu=$c/ProgramData/Microsoft/Windows/Start\ Menu/Programs
    local windir='C:\Program Files\Orbiquill Relay'
  fi
  local autostart=1
  [[ " $* " = *" /NOAUTOSTART "* ]] && autostart=0
  local path_before
  path_before=$(reg_value "$env_key" Path)

  timeout 120 "$WINE64" "$setup" /S "/$mode" "$@" || fail "$mode: the installer failed with status $?"
  [ "$(reg_value "$root\\$uninstall_key" InstallLocation)" = "$windir" ] ||
    fail "$mode: InstallLocation is '$(reg_value "$root\\$uninstall_key" InstallLocation)', not $windir"
  [ "$(reg_value "$root\\$uninstall_key" DisplayVersion)" = "$version" ] || fail "$mode: DisplayVersion"
  local got
  got=$(cd "$dir" && find . -type f | sed 's|^\./||' | sort)
  [ "$got" = "$expected" ] || fail "$mode: installed files differ: $(diff <(echo "$expected") <(echo "$got"))"
  cmp -s "$dir/orbiquill-relay.exe" "$tmp/stage/orbiquill-relay.exe" || fail "$mode: orbiquill-relay.exe differs"
  for l in "Orbiquill Relay Server" "Orbiquill command prompt" README "Uninstall Orbiquill Relay Server"; do
    [ -f "$menu/Orbiquill Relay Server/$l.lnk" ] || fail "$mode: no Start-menu entry '$l'"
  done
  # The folder added at the end of the PATH, the rest as it was.
  local want=$windir
  [ -z "$path_before" ] || want="$path_before;$windir"
  [ "$(reg_value "$env_key" Path)" = "$want" ] || fail "$mode: PATH is '$(reg_value "$env_key" Path)', not '$want'"
  # A new process finds the tools by name.
  "$WINE64" cmd /c "orbiquill-client.exe --help" </dev/null 2>&1 | grep -q '^usage: orbiquill-client' ||
    fail "$mode: orbiquill-client.exe is not found on the PATH"

  local client=("$WINE64" "$dir/orbiquill-client.exe" --timeout 60)
  if [ $autostart = 1 ]; then
    [ -f "$menu/Startup/Orbiquill Relay Server.lnk" ] || [ -f "$menu/StartUp/Orbiquill Relay Server.lnk" ] ||
      fail "$mode: no Startup shortcut"
    # Started by the installer: it serves the installed client tool.
    # The server the installer started makes its pipes a moment later; until then a
    # client is told at once that none runs.
    local err deadline=$((SECONDS + 120))
    until err=$("${client[@]}" register ACC1 2>&1 >/dev/null); do
      [[ $err == *"no server is running"* ]] && [ $SECONDS -lt $deadline ] ||
        fail "$mode: register against the installed server: $err"
      sleep 0.2
    done
    "${client[@]}" host ACC1 $'EURUSD\tbuy\t1.0850' || fail "$mode: host: status $?"
    got=$("${client[@]}" get ACC1) || fail "$mode: get: status $?"
    [ "$got" = $'EURUSD\tbuy\t1.0850' ] || fail "$mode: get gave '$got'"
  else
    [ ! -e "$menu/Startup/Orbiquill Relay Server.lnk" ] && [ ! -e "$menu/StartUp/Orbiquill Relay Server.lnk" ] ||
      fail "$mode: a Startup shortcut despite /NOAUTOSTART"
    no_server || fail "$mode: a server runs despite /NOAUTOSTART"
  fi
  # A file of the user's own in the folder stays, and the folder with it.
  echo "mine" >"$dir/notes.txt"

  # The uninstaller copies itself away and returns at once: what it does is waited for.
  "$WINE64" "$windir\\uninstall.exe" /S || fail "$mode: the uninstaller failed with status $?"
  gone() { [ ! -e "$dir/uninstall.exe" ] && [ -z "$(reg_value "$root\\$uninstall_key" InstallLocation)" ]; }
  wait_until "$mode: the uninstaller ends" gone
  got=$(cd "$dir" && find . | sort)
  [ "$got" = $'.\n./notes.txt' ] || fail "$mode: left after the uninstall: $got"
  rm "$dir/notes.txt" && rmdir "$dir"
  [ ! -e "$menu/Orbiquill Relay Server" ] || fail "$mode: the Start-menu folder is left"
  [ ! -e "$menu/Startup/Orbiquill Relay Server.lnk" ] && [ ! -e "$menu/StartUp/Orbiquill Relay Server.lnk" ] ||
    fail "$mode: the Startup shortcut is left"
  [ "$(reg_value "$env_key" Path)" = "$path_before" ] ||
    fail "$mode: PATH is '$(reg_value "$env_key" Path)' after the uninstall, not '$path_before'"
  no_server || fail "$mode: the server still runs after the uninstall"
  local what="served by the server it started"
  [ $autostart = 1 ] || what="no server started"
  echo "installer, $mode${*:+ $*}: installed ($what), uninstalled"
}

# A user PATH of one's own, which must come back as it was.
"$WINE64" reg add 'HKCU\Environment' /v Path /t REG_EXPAND_SZ /d 'C:\tools;%USERPROFILE%\bin' /f >/dev/null
run_case CurrentUser
run_case AllUsers /NOAUTOSTART

# A PATH longer than the installer's strings would come back cut short: it is left
# exactly as it was, by the install and by the uninstall.
long='C:\tools'
while [ ${#long} -lt 1100 ]; do long+=';C:\some\long\folder\name'; done
"$WINE64" reg add 'HKCU\Environment' /v Path /t REG_EXPAND_SZ /d "$long" /f >/dev/null
timeout 120 "$WINE64" "$setup" /S /CurrentUser /NOAUTOSTART || fail "long PATH: the installer failed with status $?"
[ "$(reg_value 'HKCU\Environment' Path)" = "$long" ] || fail "a long PATH was changed by the installer"
dir="$c/users/$user/AppData/Local/Programs/Orbiquill Relay"
[ -f "$dir/orbiquill-relay.exe" ] || fail "long PATH: nothing installed"
"$WINE64" "C:\\users\\$user\\AppData\\Local\\Programs\\Orbiquill Relay\\uninstall.exe" /S || fail "long PATH: the uninstaller failed"
wait_until "long PATH: the uninstaller ends" test ! -e "$dir"
[ "$(reg_value 'HKCU\Environment' Path)" = "$long" ] || fail "a long PATH was changed by the uninstaller"
echo "installer: a PATH too long to rewrite safely is left as it was"
