#!/bin/sh
# SPDX-License-Identifier: MIT
# Runs a 32-bit Windows program under Wine: wine32_run.sh WINE PROGRAM [ARGS...]
# Exits 77 (skipped) where this machine cannot run 32-bit programs at all (a kernel
# without 32-bit support), which Wine's 32-bit loader needs.
wine=$1
shift
loader=$(dirname "$(readlink -f "$(command -v "$wine")")")/../lib/wine/wine
[ -x "$loader" ] || loader=/usr/lib/wine/wine
if [ -x "$loader" ] && ! "$loader" --version >/dev/null 2>&1; then
  echo "skipped: this machine cannot run 32-bit programs ($loader --version fails)" >&2
  exit 77
fi
exec "$wine" "$@"
