#!/bin/sh
# SPDX-License-Identifier: MIT
# Runs a 32-bit Windows program under Wine: wine32_run.sh WINE ANSWER.exe PROGRAM [ARGS...]
# First ANSWER.exe, a 32-bit program of ours that only prints a line, must start in
# this prefix and answer; where it cannot (no 32-bit support in the kernel, no emulator,
# a prefix without its 32-bit half), the test exits 77 (skipped) and says why. With
# OQ_WIN32_REQUIRED=1 (the 32-bit stage, which has made sure it can) that is a failure.
wine=$1 answer=$2
shift 2
want="answer from a 32-bit program"
err=$(mktemp)
got=$(timeout 180 "$wine" "$answer" 2>"$err" </dev/null)
status=$?
got=$(printf '%s' "$got" | tr -d '\r')  # the console's line ends
if [ "$got" != "$want" ]; then
  why="a 32-bit program of ours does not answer in this Wine prefix ($answer: exit status $status"
  first=$(grep -v '^[[:space:]]*$' "$err" | head -n 1)
  [ -n "$first" ] && why="$why, $first"
  rm -f "$err"
  if [ "${OQ_WIN32_REQUIRED:-0}" = 1 ]; then
    echo "FAIL: $why)" >&2
    exit 1
  fi
  echo "skipped: $why)" >&2
  exit 77
fi
rm -f "$err"
exec "$wine" "$@"
