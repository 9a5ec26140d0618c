#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# orbiquill-bridge.exe under Wine, against a real Mosquitto broker on 127.0.0.1 and the
# Windows server in the same Wine prefix: a line from the broker reaches a Windows
# receiver, and a line hosted there reaches the broker.
#   tests/bridge_wine_test.sh BUILD_WIN_DIR     (WINE64 and WINEPREFIX set, as wine_start does)
set -euo pipefail
bin=$1/src
: "${WINE64:?}" "${WINEPREFIX:?}"
export WINEDEBUG=-all
tmp=$(mktemp -d)
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  for f in "$tmp"/*.out "$tmp"/*.err; do [ -s "$f" ] && { echo "--- $f" >&2; cat "$f" >&2; }; done
  exit 1
}
# Polls `$@` until it succeeds, for at most 60 s.
eventually() {
  local i
  for i in $(seq 600); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
printf 'listener %s 127.0.0.1\nallow_anonymous true\nuser %s\n' "$port" "$(id -un)" >"$tmp/mosquitto.conf"
mosquitto -c "$tmp/mosquitto.conf" >"$tmp/mosquitto.out" 2>"$tmp/mosquitto.err" &
pids+=($!)
"$WINE64" "$bin/orbiquill-relay.exe" >"$tmp/relay.out" 2>"$tmp/relay.err" &
pids+=($!)
eventually grep -q "OrbiquillRelayServer started." "$tmp/relay.out" || fail "the server did not start"
url=mqtt://127.0.0.1:$port
"$WINE64" "$bin/bridge/orbiquill-bridge.exe" --broker "$url" --subscribe WIN1 --publish WIN2 \
  >"$tmp/bridge.out" 2>"$tmp/bridge.err" &
pids+=($!)
eventually grep -q "Connected to the broker $url" "$tmp/bridge.out" || fail "the bridge did not connect"

# Broker to the Windows receiver.
mosquitto_pub -h 127.0.0.1 -p "$port" -q 1 -r -t orbiquill/WIN1 -m $'EURUSD\tbuy\t1.0850'
got() { [ "$("$WINE64" "$bin/orbiquill-client.exe" get WIN1 --timeout 2 2>/dev/null | tr -d '\r')" = $'EURUSD\tbuy\t1.0850' ]; }
eventually got || fail "the line from the broker did not reach WIN1"
grep -q "\[WIN1\] signal relayed" "$tmp/bridge.out" || fail "no 'signal relayed' line"

# The Windows host to the broker.
"$WINE64" "$bin/orbiquill-client.exe" register WIN2
"$WINE64" "$bin/orbiquill-client.exe" host WIN2 $'EURUSD\tsell\t1.0860'
sub=$(timeout 60 mosquitto_sub -h 127.0.0.1 -p "$port" -t orbiquill/WIN2 -C 1 -W 50) || fail "nothing on orbiquill/WIN2"
[ "$sub" = $'EURUSD\tsell\t1.0860' ] || fail "orbiquill/WIN2 holds '$sub'"
eventually grep -q "\[WIN2\] signal published" "$tmp/bridge.out" || fail "no 'signal published' line"

# The Windows server ends and starts again: the bridge hears it from its watch,
# registers WIN1 again and gives it its line.
kill -9 "${pids[1]}"
wait "${pids[1]}" 2>/dev/null || true
"$WINE64" "$bin/orbiquill-relay.exe" >"$tmp/relay2.out" 2>"$tmp/relay2.err" &
pids+=($!)
eventually grep -q "OrbiquillRelayServer started." "$tmp/relay2.out" || fail "the server did not start again"
eventually got || fail "WIN1 did not get its line back after the server restarted"

# A broker that goes away is reported in words, not as an unknown error.
kill "${pids[0]}"
eventually grep -q "error: cannot connect to the broker $url: " "$tmp/bridge.err" || fail "the lost broker was not reported"
if grep -q "Unknown error" "$tmp/bridge.err"; then fail "an error without its text"; fi
echo "bridge under Wine: ok"
