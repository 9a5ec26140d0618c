#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Windows clients under Wine next to the Linux server, through Wine's pipe directory:
#   wine_fifo_test.sh NATIVE_BUILD WINDOWS_BUILD [WINDOWS32_BUILD]
# The prefix of the run ($WINEPREFIX, which must not have a pipe directory: the
# Windows server's tests use it) is copied into a home of this test's own, whose
# ~/.wine gets dosdevices/pipe; the Linux server serves that directory.
# WINE64 and WINESERVER name Wine's programs (scripts/lib.sh wine_tools); WINE32 the
# 32-bit one, whose part runs where a 32-bit program of ours answers (a failure with
# OQ_WIN32_REQUIRED=1). OQ_FIFO_X86_ONLY=1 runs that part alone (tests/wine32_stage.sh).
set -euo pipefail
source "$(dirname "$0")/../scripts/lib.sh"
native=$(cd "$1" && pwd) win=$(cd "$2" && pwd)
win32=${3:+$(cd "$3" && pwd)}
: "${WINE64:?}" "${WINESERVER:?}"
version=$(sed -n 's/^project([^ ]* VERSION \([0-9.]*\).*/\1/p' "$(dirname "$0")/../CMakeLists.txt")

tmp=$(mktemp -d)
server_pid=
cleanup() {
  set +e
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  WINEPREFIX=$tmp/home/.wine wine_rest
  rm -rf "$tmp"
}
trap cleanup EXIT

mkdir -p "$tmp/home"
if [ -n "${WINEPREFIX:-}" ] && [ -d "$WINEPREFIX" ]; then
  # The run's wineserver is persistent (-p) and writes the registry only now and then:
  # it is ended for a copy of a prefix at rest, and started again for the other tests.
  wine_rest
  cp -a "$WINEPREFIX" "$tmp/home/.wine"
  rm -rf "$tmp/home/.wine/dosdevices/pipe"
  wine_resume
fi
export HOME=$tmp/home WINEPREFIX=$tmp/home/.wine WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p "$WINEPREFIX"
if [ -f "$WINEPREFIX/system.reg" ]; then
  wine_resume
else
  "$WINESERVER" -p >/dev/null 2>&1 </dev/null
  "$WINE64" wineboot -i >/dev/null 2>&1 </dev/null
fi
mkdir -p "$WINEPREFIX/dosdevices/pipe"

failures=0
# Waits up to 60 s for FILE to hold TEXT; what did not come shows in the checks after.
wait_for_text() {
  for _ in $(seq 600); do grep -q "$2" "$1" && return 0; sleep 0.1; done
  return 0
}
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
# expect WHAT WANT COMMAND...: runs COMMAND, checks exit status 0 and its output.
expect() {
  local what=$1 want=$2 got
  shift 2
  if ! got=$(timeout 120 "$@" 2>"$tmp/err"); then
    fail "$what: exit status $? ($(cat "$tmp/err"))"
  elif [ "$got" != "$want" ]; then
    fail "$what: printed '$got', wanted '$want'"
  fi
}

"$native/src/orbiquill-relay" >"$tmp/server.out" 2>"$tmp/server.err" &
server_pid=$!
# A client finds out at once that no server runs; this one is started to be used.
wait_for_text "$tmp/server.out" "OrbiquillRelayServer started."
client=("$WINE64" "$win/src/orbiquill-client.exe")
native_client=("$native/src/orbiquill-client")
only_x86=${OQ_FIFO_X86_ONLY:-0}

if [ "$only_x86" != 1 ]; then
  echo "== the client tool under Wine against the Linux server"
  expect "register" "" "${client[@]}" register --timeout 60 WIN1
  expect "host" "" "${client[@]}" host WIN1 $'EURUSD\tbuy'
  expect "get from Windows" $'EURUSD\tbuy' "${client[@]}" get WIN1
  expect "get natively" $'EURUSD\tbuy' "${native_client[@]}" get WIN1
  expect "connect" $'EURUSD\tbuy\r' "${client[@]}" connect oq_td_pipe-WIN1-R --raw --wait 1 < <(printf 'get\r\n')
  # Watchers of the watch pipe stay connected together: two Windows ones and a native one.
  timeout 60 "${client[@]}" watch WIN1 >"$tmp/watch.out" 2>&1 &
  watcher=$!
  timeout 60 "${client[@]}" watch --all >"$tmp/watch-all.out" 2>"$tmp/watch-all.err" &
  all_watcher=$!
  timeout 60 "${native_client[@]}" watch --all >"$tmp/watch-native.out" 2>"$tmp/watch-native.err" &
  native_watcher=$!
  for f in watch watch-all watch-native; do wait_for_text "$tmp/$f.out" buy; done
  expect "native host while watched" "" "${native_client[@]}" host WIN1 second
  wait_for_text "$tmp/watch.out" second
  expect "Windows host while watched" "" "${client[@]}" host WIN1 third
  for f in watch watch-all watch-native; do wait_for_text "$tmp/$f.out" third; done
  kill "$watcher" "$all_watcher" "$native_watcher" 2>/dev/null || true
  wait "$watcher" "$all_watcher" "$native_watcher" 2>/dev/null || true
  [ "$(cat "$tmp/watch.out")" = $'EURUSD\tbuy\nsecond\nthird' ] || fail "watch printed: $(cat "$tmp/watch.out")"
  for f in watch-all watch-native; do
    [ "$(cat "$tmp/$f.out")" = $'WIN1\tEURUSD\tbuy\nWIN1\tsecond\nWIN1\tthird' ] ||
      fail "$f printed: $(cat "$tmp/$f.out") $(cat "$tmp/$f.err")"
  done
  expect "list" $'WIN1\thost receiver' "${client[@]}" list
  # The status snapshot of the Windows tool: the line, and an age from the server's times.
  if got=$(timeout 120 "${client[@]}" status --once 2>"$tmp/err"); then
    [[ $(sed -n 3p <<<"$got") =~ ^WIN1\ +[0-9.]+[smhd0-9]*\ +-\ +0\ +third$ ]] &&
      [[ $(head -1 <<<"$got") == "server up since "* ]] || fail "status --once printed: $got"
  else
    fail "status --once: exit status $? ($(cat "$tmp/err"))"
  fi
  if got=$(timeout 120 "${client[@]}" status --json WIN1 2>"$tmp/err"); then
    python3 -c 'import json, sys; d = json.loads(sys.argv[1]); c = d["channels"][0]
assert d["server"]["up"] and d["server"]["times"] and c["name"] == "WIN1" and c["line"] == "third", d
assert c["age"] is not None and c["age"] >= 0, c' "$got" || fail "status --json printed: $got"
  else
    fail "status --json: exit status $? ($(cat "$tmp/err"))"
  fi
  # A channel that nobody registered is named as such, without waiting for the time-out.
  started=$SECONDS
  if "${client[@]}" get --timeout 60 NOPE >/dev/null 2>"$tmp/err"; then
    fail "get NOPE succeeded"
  elif ! grep -q "channel NOPE is not registered" "$tmp/err" || [ $((SECONDS - started)) -ge 30 ]; then
    fail "get NOPE after $((SECONDS - started)) s: $(cat "$tmp/err")"
  fi

  # The server makes a pipe's nodes one after another, NAME.lock last. A name whose lock
  # file is not there is no named pipe to open: its request FIFO would read back the
  # client's own request as the answer. The client waits for the pipe as for a missing
  # one, and with no such channel says so.
  mkfifo "$WINEPREFIX/dosdevices/pipe/oq_td_pipe-HALF-R"
  if got=$("${client[@]}" get --timeout 60 HALF 2>"$tmp/err"); then
    fail "get from a pipe without its lock file answered '$got'"
  elif ! grep -q "channel HALF is not registered" "$tmp/err"; then
    fail "get from a pipe without its lock file: $(cat "$tmp/err")"
  fi
  rm -f "$WINEPREFIX/dosdevices/pipe/oq_td_pipe-HALF-R"

  echo "== native and Windows clients on one pipe take turns"
  expect "register" "" "${native_client[@]}" register MIX
  pids=()
  for side in native windows native windows; do
    (
      if [ "$side" = native ]; then c=("${native_client[@]}"); else c=("${client[@]}"); fi
      for i in $(seq 8); do
        "${c[@]}" host --timeout 120 MIX "$side $BASHPID $i" || exit 1
        out=$("${c[@]}" get --timeout 120 MIX) || exit 1
        # Every answer is one whole line that some host sent.
        [[ $out =~ ^(native|windows)\ [0-9]+\ [1-8]$ ]] || { echo "torn answer: '$out'" >&2; exit 1; }
      done
    ) &
    pids+=($!)
  done
  for p in "${pids[@]}"; do wait "$p" || fail "a client of the mixed run failed"; done
  last=$("${native_client[@]}" get MIX)
  [[ $last =~ ^(native|windows)\ [0-9]+\ 8$ ]] || fail "last line after the mixed run: '$last'"

  echo "== orbiquill.dll through LoadLibrary against the Linux server"
  expect "lib_test_win x64" "" "$WINE64" "$win/tests/lib_test_win.exe" "$win/src/orbiquill.dll" "$version"
  grep -q "Start relay for WIN1" "$tmp/server.out" || fail "the server did not announce WIN1"
fi

if [ -n "$win32" ] && [ -n "${WINE32:-}" ]; then
  echo "== the 32-bit orbiquill.dll through LoadLibrary against the Linux server"
  # wine32_run.sh skips (77) where no 32-bit program of ours answers in this prefix.
  status=0
  got=$(timeout 300 sh "$(dirname "$0")/wine32_run.sh" "$WINE32" "$win32/tests/answer_win.exe" \
    "$win32/tests/lib_test_win.exe" "$win32/src/orbiquill.dll" "$version" 2>"$tmp/err") || status=$?
  if [ "$status" -eq 77 ]; then
    echo "skipped the 32-bit DLL: $(cat "$tmp/err")"
  elif [ "$status" -ne 0 ] || [ -n "$got" ]; then
    fail "lib_test_win x86: exit status $status ($got $(cat "$tmp/err"))"
  fi
fi

kill -0 "$server_pid" 2>/dev/null || fail "the server has ended"
if [ "$failures" -ne 0 ]; then
  echo "server's standard error:" >&2
  cat "$tmp/server.err" >&2
  exit 1
fi
echo "all passed"
