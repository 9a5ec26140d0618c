#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The .deb as a user gets it: built by cpack from this build, unpacked with dpkg -x into
# a temporary root, its unit file checked, and its server and client run from there
# with a temporary home.
# When the build carries the Windows binaries, the same for the unit that runs the
# Windows server under Wine, in a temporary prefix (OQ_TEST_WINDOWS=0 leaves out the
# run under Wine).
#   package_test.sh BUILD_DIR VERSION
set -euo pipefail
build=$1
version=$2

tmp=$(mktemp -d)
server=
wine_server=
cleanup() {
  local p
  for p in $server $wine_server; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  # Only this run's prefix: its wineserver, and the programs it serves.
  if [ -n "${WINESERVER:-}" ] && [ -d "$tmp/winehome/.wine" ]; then
    HOME=$tmp/winehome "$WINESERVER" -k 2>/dev/null || true
    HOME=$tmp/winehome "$WINESERVER" -w 2>/dev/null || true
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
# Polls, so a slow machine only makes the test slower.
wait_for() {
  local what=$1 file=$2
  for _ in $(seq 600); do
    grep -qE "$what" "$file" 2>/dev/null && return 0
    sleep 0.1
  done
  fail "no '$what' in $file within 60 s: $(cat "$file")"
}

for tool in cpack dpkg-deb dpkg-shlibdeps dpkg-parsechangelog file lintian man; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/test installs it)"
done

# ---- the package ----
cpack --config "$build/CPackConfig.cmake" -G DEB -B "$tmp/cpack" >"$tmp/cpack.log" 2>&1 ||
  fail "cpack: $(cat "$tmp/cpack.log")"
deb=$tmp/cpack/orbiquill-relay_${version}_$(dpkg --print-architecture).deb
[ -f "$deb" ] || fail "no $deb: $(ls "$tmp/cpack")"
[ "$(dpkg-deb -f "$deb" Package)" = orbiquill-relay ] || fail "package name"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "version"
# The libraries the binaries link, and nothing else.
depends=$(dpkg-deb -f "$deb" Depends)
names=$(echo "$depends" | tr ',' '\n' | sed -E 's/^ *([^ (]+).*/\1/' | sort | tr '\n' ' ')
# The bridge, when built, is the one program that links libmosquitto, and OpenSSL's
# libcrypto (libssl3) for its signed and encrypted signals.
expected="libc6 libgcc-s1 libstdc++6 "
[ -x "$build/src/bridge/orbiquill-bridge" ] && expected="libc6 libgcc-s1 libmosquitto1 libssl3 libstdc++6 "
[ "$names" = "$expected" ] || fail "Depends: $depends"
echo "Depends: $depends"

root=$tmp/root
dpkg -x "$deb" "$root"
for f in usr/bin/orbiquill-relay usr/bin/orbiquill-client; do
  [ -x "$root/$f" ] || fail "$f missing or not executable"
done
docs=(usr/share/doc/orbiquill-relay/README.md)
source_dir=$(dirname "$0")/..
for d in "$source_dir"/docs/*.md; do
  [ -e "$d" ] && docs+=("usr/share/doc/orbiquill-relay/docs/$(basename "$d")")
done
for f in "${docs[@]}" usr/lib/systemd/user/orbiquill-relay.service \
  usr/share/doc/orbiquill-relay/copyright usr/share/doc/orbiquill-relay/changelog.gz; do
  [ -f "$root/$f" ] || fail "$f missing"
done

# ---- what Debian's tools expect of it ----
# Every package that cpack made, the library's too once it has install rules.
# Lintian's errors (E:) and warnings (W:) fail; what it only informs of does not.
lint=$(lintian --fail-on none "$tmp"/cpack/*.deb 2>&1) || fail "lintian could not run: $lint"
bad=$(grep -E '^[EW]: ' <<<"$lint" || true)
[ -z "$bad" ] || fail "lintian: $bad"
echo "lintian: no error, no warning ($(ls "$tmp"/cpack/*.deb | wc -l) packages)"
head -1 "$source_dir/LICENSE" | grep -q '^MIT License$' || fail "LICENSE is not the MIT licence"
grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/$' \
  "$root/usr/share/doc/orbiquill-relay/copyright" || fail "copyright is not machine-readable"
zcat "$root/usr/share/doc/orbiquill-relay/changelog.gz" >"$tmp/changelog"
[ "$(dpkg-parsechangelog -l "$tmp/changelog" -S Version)" = "$version" ] ||
  fail "the changelog's latest entry is not for $version"
# Every page in docs/man, as man shows it from the package.
pages=0
for page in "$source_dir"/docs/man/*.[1-8]; do
  [ -e "$page" ] || continue
  name=$(basename "$page")
  pages=$((pages + 1))
  found=$(MANPATH=$root/usr/share/man man -w "${name%.*}" 2>&1) || fail "man finds no ${name%.*}: $found"
  [ "$found" = "$root/usr/share/man/man${name##*.}/$name.gz" ] || fail "man found $found"
  shown=$(MANPATH=$root/usr/share/man MANWIDTH=80 man -P cat "${name%.*}" 2>&1) || fail "man ${name%.*}: $shown"
  grep -q "^NAME" <<<"$shown" && grep -q "^SYNOPSIS" <<<"$shown" || fail "man ${name%.*} shows: $shown"
done
for p in orbiquill-relay orbiquill-client; do
  [ -f "$root/usr/share/man/man1/$p.1.gz" ] || fail "no man page for $p"
done
echo "man pages: $pages shown from the package"

# ---- the unit ----
unit=$root/usr/lib/systemd/user/orbiquill-relay.service
setting() { sed -n "s/^$1=//p" "$unit"; }
[ "$(setting ExecStart)" = /usr/bin/orbiquill-relay ] || fail "ExecStart=$(setting ExecStart)"
[ "$(setting Restart)" = always ] || fail "Restart=$(setting Restart)"
[ "$(setting WantedBy)" = default.target ] || fail "WantedBy=$(setting WantedBy)"

pkglib=/usr/lib/orbiquill-relay
wine_unit=$root/usr/lib/systemd/user/orbiquill-relay-wine.service
if [ -f "$wine_unit" ]; then
  for f in $pkglib/orbiquill-relay.exe $pkglib/orbiquill-client.exe; do
    file "$root$f" | grep -q 'PE32+ executable (console) x86-64' || fail "$f: $(file "$root$f")"
  done
  [ -x "$root/usr/bin/orbiquill-client-wine" ] || fail "no orbiquill-client-wine"
  [ -f "$root/usr/share/man/man1/orbiquill-client-wine.1.gz" ] || fail "no man page for orbiquill-client-wine"
  # Wine is for this unit and the helper only.
  dpkg-deb -f "$deb" Recommends | grep -qw wine || fail "Recommends: $(dpkg-deb -f "$deb" Recommends)"
  dpkg-deb -f "$deb" Depends | grep -qw wine && fail "Wine is a hard dependency"
  wsetting() { sed -n "s/^$1=//p" "$wine_unit"; }
  [ "$(wsetting ExecStart)" = "$pkglib/prefix-check wine $pkglib/orbiquill-relay.exe" ] ||
    fail "the Wine unit's ExecStart=$(wsetting ExecStart)"
  # The same restart policy and journal output as the native unit.
  for key in Restart RestartSec StandardOutput StandardError WantedBy; do
    [ "$(wsetting $key)" = "$(setting $key)" ] || fail "the Wine unit's $key=$(wsetting $key), not $(setting $key)"
  done
  [ "$(wsetting RestartPreventExitStatus)" = 78 ] || fail "a refusal of the Wine unit would be retried"
  [ "$(wsetting KillMode)" = process ] || fail "stopping the Wine unit would end a shared wineserver"
fi

# ---- the Windows bridge and its unit, beside the Windows server ----
bridge_wine_unit=$root/usr/lib/systemd/user/orbiquill-bridge-wine.service
windows_binaries=$(sed -n 's/^OQ_WINDOWS_BINARIES:[A-Z]*=//p' "$build/CMakeCache.txt")
windows_bridge=
if [ -n "$windows_binaries" ]; then
  for f in "$windows_binaries"/orbiquill-bridge.exe "$windows_binaries"/bridge/orbiquill-bridge.exe; do
    [ -f "$f" ] && windows_bridge=$f
  done
fi
if [ -n "$windows_bridge" ]; then
  [ -f "$bridge_wine_unit" ] || fail "the build has orbiquill-bridge.exe, the package no orbiquill-bridge-wine.service"
  file "$root$pkglib/orbiquill-bridge.exe" | grep -q 'PE32+ executable (console) x86-64' ||
    fail "$pkglib/orbiquill-bridge.exe: $(file "$root$pkglib/orbiquill-bridge.exe")"
fi
if [ -f "$bridge_wine_unit" ]; then
  bwsetting() { sed -n "s/^$1=//p" "$bridge_wine_unit"; }
  [ "$(bwsetting ExecStart)" = "$pkglib/prefix-check wine $pkglib/orbiquill-bridge.exe \$ARGS" ] ||
    fail "the Windows bridge unit's ExecStart=$(bwsetting ExecStart)"
  [ "$(bwsetting EnvironmentFile)" = '%h/.config/orbiquill/bridge-wine.conf' ] ||
    fail "the Windows bridge unit's EnvironmentFile=$(bwsetting EnvironmentFile)"
  # It starts with the Windows server, and neither wrong arguments nor a refused
  # prefix are retried.
  [ "$(bwsetting After)" = orbiquill-relay-wine.service ] && [ "$(bwsetting Wants)" = orbiquill-relay-wine.service ] ||
    fail "the Windows bridge unit does not start after the Windows server"
  [ "$(bwsetting RestartPreventExitStatus)" = "2 78" ] || fail "the Windows bridge unit's RestartPreventExitStatus=$(bwsetting RestartPreventExitStatus)"
  [ "$(bwsetting KillMode)" = process ] || fail "stopping the Windows bridge unit would end a shared wineserver"
  [ "$(bwsetting WantedBy)" = default.target ] || fail "the Windows bridge unit's WantedBy=$(bwsetting WantedBy)"
  echo "Windows bridge: orbiquill-bridge.exe and its unit in the package"
fi

# ---- the bridge and its unit ----
bridge_unit=$root/usr/lib/systemd/user/orbiquill-bridge.service
if [ -x "$build/src/bridge/orbiquill-bridge" ]; then
  [ -x "$root/usr/bin/orbiquill-bridge" ] || fail "no /usr/bin/orbiquill-bridge"
  [ -f "$root/usr/share/man/man1/orbiquill-bridge.1.gz" ] || fail "no man page for orbiquill-bridge"
  "$root/usr/bin/orbiquill-bridge" --help >/dev/null || fail "orbiquill-bridge --help failed"
  rc=0
  "$root/usr/bin/orbiquill-bridge" --no-such-option >/dev/null 2>&1 || rc=$?
  [ "$rc" = 2 ] || fail "orbiquill-bridge with a wrong option: status $rc, not 2"
  [ -f "$bridge_unit" ] || fail "no orbiquill-bridge.service"
  bsetting() { sed -n "s/^$1=//p" "$bridge_unit"; }
  [ "$(bsetting ExecStart)" = '/usr/bin/orbiquill-bridge $ARGS' ] || fail "the bridge unit's ExecStart=$(bsetting ExecStart)"
  [ "$(bsetting EnvironmentFile)" = '%h/.config/orbiquill/bridge.conf' ] ||
    fail "the bridge unit's EnvironmentFile=$(bsetting EnvironmentFile)"
  [ "$(bsetting RestartPreventExitStatus)" = 2 ] || fail "a usage error of the bridge would be retried"
  [ "$(bsetting WantedBy)" = default.target ] || fail "the bridge unit's WantedBy=$(bsetting WantedBy)"
  echo "bridge: program, man page and unit in the package"
fi

if command -v systemd-analyze >/dev/null; then
  # verify wants the command in place: point it at the unpacked one.
  mkdir -p "$tmp/units" "$tmp/run" && chmod 700 "$tmp/run"
  sed -E "s|^(ExecStart(Pre)?)=/usr/|\1=$root/usr/|" "$unit" >"$tmp/units/orbiquill-relay.service"
  printf '[Service]\nExecStart=/bin/true\n' >"$tmp/units/control.service"
  verify() { XDG_RUNTIME_DIR=$tmp/run systemd-analyze --user verify --man=no "$1" 2>&1; }
  # Warnings leave the status at 0, so the output must be empty too.
  if out=$(verify "$tmp/units/control.service") && [ -z "$out" ]; then
    verified=orbiquill-relay.service
    if [ -f "$wine_unit" ]; then
      sed -E "s|^(ExecStart)=/usr/|\1=$root/usr/|" "$wine_unit" >"$tmp/units/orbiquill-relay-wine.service"
      verified+=" orbiquill-relay-wine.service"
    fi
    if [ -f "$bridge_unit" ]; then
      sed -E "s|^(ExecStart)=/usr/|\1=$root/usr/|" "$bridge_unit" >"$tmp/units/orbiquill-bridge.service"
      verified+=" orbiquill-bridge.service"
    fi
    if [ -f "$bridge_wine_unit" ]; then
      sed -E "s|^(ExecStart)=/usr/|\1=$root/usr/|" "$bridge_wine_unit" >"$tmp/units/orbiquill-bridge-wine.service"
      verified+=" orbiquill-bridge-wine.service"
    fi
    for u in $verified; do
      out=$(verify "$tmp/units/$u") || fail "systemd-analyze verify $u: $out"
      [ -z "$out" ] || fail "systemd-analyze verify $u: $out"
    done
    echo "systemd-analyze verify: ok ($verified)"
  else
    echo "SKIP systemd-analyze verify: it cannot run here: $out"
  fi
else
  echo "SKIP systemd-analyze verify: systemd-analyze is not installed"
fi

# ---- the unit's pre-start step, from the package, in its three cases ----
read -ra pre <<<"$(setting ExecStartPre)"
[ "${pre[*]}" = "/usr/lib/orbiquill-relay/prefix-check native" ] || fail "ExecStartPre=${pre[*]}"
pre[0]=$root${pre[0]}
# No prefix: the directory is made.
mkdir -p "$tmp/fresh"
HOME=$tmp/fresh "${pre[@]}" || fail "ExecStartPre failed where there is no prefix"
[ -d "$tmp/fresh/.wine/dosdevices/pipe" ] || fail "ExecStartPre made no pipe directory"
# A prefix without the directory: refused, and left as it was.
mkdir -p "$tmp/prefix/.wine/dosdevices" && touch "$tmp/prefix/.wine/system.reg"
status=0
HOME=$tmp/prefix "${pre[@]}" 2>"$tmp/pre.err" || status=$?
[ "$status" = 78 ] || fail "ExecStartPre in a prefix without the directory: status $status"
[ ! -e "$tmp/prefix/.wine/dosdevices/pipe" ] || fail "ExecStartPre made the directory in a prefix"
grep -q 'orbiquill-relay-wine' "$tmp/pre.err" || fail "the refusal names no way on: $(cat "$tmp/pre.err")"
# The directory exists: on as today.
mkdir "$tmp/prefix/.wine/dosdevices/pipe"
HOME=$tmp/prefix "${pre[@]}" || fail "ExecStartPre failed where the directory exists"
echo "ExecStartPre: ok"

# ---- the server from the package, started as the unit starts it ----
export HOME=$tmp/fresh

"$root/usr/bin/orbiquill-relay" >"$tmp/out" 2>"$tmp/err" &
server=$!
stamp='^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}(\.[0-9]{6})? '
wait_for "${stamp}OrbiquillRelayServer started\.$" "$tmp/out"

client=$root/usr/bin/orbiquill-client
"$client" --timeout 60 register ACC1
wait_for "${stamp}Start relay for ACC1$" "$tmp/out"
"$client" --timeout 60 host ACC1 $'EURUSD\tbuy\t1.0850'
wait_for "${stamp}\[ACC1\] signal received$" "$tmp/out"
got=$("$client" --timeout 60 get ACC1)
[ "$got" = $'EURUSD\tbuy\t1.0850' ] || fail "get gave '$got'"
wait_for "${stamp}\[ACC1\] signal sent$" "$tmp/out"
listed=$("$client" list)
[ "$listed" = $'ACC1\thost receiver' ] || fail "list gave '$listed'"
kill -0 "$server" || fail "the server has ended: $(cat "$tmp/err")"
echo "packaged server and client: ok"

# ---- python3-orbiquill: the module from the package, over the packaged library ----
pydeb=$tmp/cpack/python3-orbiquill_${version}_all.deb
libdeb=$tmp/cpack/liborbiquill0_${version}_$(dpkg --print-architecture).deb
if [ -f "$libdeb" ]; then
  [ -f "$pydeb" ] || fail "no $pydeb: $(ls "$tmp/cpack")"
  [ "$(dpkg-deb -f "$pydeb" Architecture)" = all ] || fail "python3-orbiquill is not Architecture: all"
  [ "$(dpkg-deb -f "$pydeb" Depends)" = "python3:any, liborbiquill0 (>= $version)" ] ||
    fail "python3-orbiquill Depends: $(dpkg-deb -f "$pydeb" Depends)"
  # Only the module's sources: Debian compiles them where the package is installed.
  listed=$(dpkg-deb -c "$pydeb" | awk '{print $6}' | grep 'dist-packages/orbiquill/.' | sort | tr '\n' ' ')
  want=$(for f in __init__.py __main__.py _lib.py py.typed; do
    echo "./usr/lib/python3/dist-packages/orbiquill/$f"
  done | sort | tr '\n' ' ')
  [ "$listed" = "$want" ] || fail "python3-orbiquill holds: $listed"
  dpkg-deb -e "$pydeb" "$tmp/pycontrol"
  for s in postinst prerm; do
    [ -x "$tmp/pycontrol/$s" ] && sh -n "$tmp/pycontrol/$s" || fail "python3-orbiquill's $s"
  done
  dpkg -x "$libdeb" "$root"
  dpkg -x "$pydeb" "$root"
  libdir=$(dirname "$(find "$root" -name liborbiquill.so.0 | head -1)")
  # As the installed package is found: by the soname, from its dist-packages.
  py=(env -u ORBIQUILL_LIBRARY PYTHONPATH="$root/usr/lib/python3/dist-packages" LD_LIBRARY_PATH="$libdir" python3)
  where=$(cd "$tmp" && "${py[@]}" -c 'import orbiquill; print(orbiquill.__file__, orbiquill.library_version())') ||
    fail "import orbiquill from the package failed"
  [ "$where" = "$root/usr/lib/python3/dist-packages/orbiquill/__init__.py $version" ] || fail "import orbiquill: $where"
  # The README's example, as written, against the packaged server.
  sed -n '/^```python$/,/^```$/p' "$source_dir/README.md" | sed '1d;$d' >"$tmp/example.py"
  grep -q '^import orbiquill$' "$tmp/example.py" || fail "README.md has no Python example"
  out=$(cd "$tmp" && "${py[@]}" example.py 2>&1) || fail "README's Python example: $out"
  grep -q $'^DATA ACC1 EURUSD\tsell\t1.0851 0$' <<<"$out" || fail "README's Python example printed: $out"
  got=$(cd "$tmp" && "${py[@]}" -m orbiquill --timeout 60 get ACC1) || fail "python3 -m orbiquill get: status $?"
  [ "$got" = $'EURUSD\tsell\t1.0851' ] || fail "python3 -m orbiquill get gave '$got'"
  echo "python3-orbiquill: imported from the package; the README's example runs"
fi

# ---- the Windows server under Wine, as its unit runs it, in a temporary prefix ----
if [ ! -f "$wine_unit" ]; then
  echo "SKIP the Wine unit: this build has no Windows binaries (cmake -DOQ_WINDOWS_BINARIES=DIR)"
  exit 0
fi
if [ "${OQ_TEST_WINDOWS:-1}" = 0 ]; then
  echo "SKIP the Wine unit's run: OQ_TEST_WINDOWS=0"
  exit 0
fi
source "$source_dir/scripts/lib.sh"
wine_tools
[ -x "$WINE64" ] && [ -x "$WINESERVER" ] || fail "Wine is missing (scripts/test installs wine64)"
# The unit's command and the helper, pointed at the unpacked package.
read -ra wine_start <<<"$(wsetting ExecStart)"
wine_start=("${wine_start[@]/#$pkglib/$root$pkglib}")
sed "s|$pkglib/|$root$pkglib/|g" "$root/usr/bin/orbiquill-client-wine" >"$tmp/orbiquill-client-wine"
chmod +x "$tmp/orbiquill-client-wine"
client_wine=("$tmp/orbiquill-client-wine" --timeout 60)
export HOME=$tmp/winehome WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# The helper finds Wine's loader as the tests start it (scripts/wine64 says why).
export OQ_WINE_SEARCH=$source_dir/scripts
unset WINEPREFIX
mkdir -p "$HOME"
# The default prefix, ~/.wine, made as a user's is, before any pipe directory; one
# wineserver serves the whole run.
mkdir -p "$HOME/.wine"
"$WINESERVER" -p
timeout 300 "$WINE64" wineboot -i >"$tmp/wineboot.log" 2>&1 || fail "wineboot: $(cat "$tmp/wineboot.log")"

# Refused while the prefix has a pipe directory, the helper too, and without Wine.
mkdir "$HOME/.wine/dosdevices/pipe"
status=0
"${wine_start[@]}" >/dev/null 2>"$tmp/refused" || status=$?
[ "$status" = 78 ] || fail "the Wine unit started in a prefix with a pipe directory (status $status)"
grep -q 'no Windows client could reach' "$tmp/refused" || fail "the refusal says: $(cat "$tmp/refused")"
status=0
"${client_wine[@]}" register ACC1 2>/dev/null || status=$?
[ "$status" = 78 ] || fail "orbiquill-client-wine ran in a prefix with a pipe directory (status $status)"
rmdir "$HOME/.wine/dosdevices/pipe"
mkdir "$tmp/nowine"
status=0
OQ_WINE_SEARCH=$tmp/nowine "${wine_start[@]}" >/dev/null 2>"$tmp/refused" || status=$?
[ "$status" = 78 ] && grep -q 'Wine is not installed' "$tmp/refused" ||
  fail "without Wine: status $status, $(cat "$tmp/refused")"

# Started as the unit starts it, it serves Windows clients through Wine's named pipes.
"${wine_start[@]}" >"$tmp/wine.out" 2>"$tmp/wine.err" &
wine_server=$!
wait_for "${stamp}OrbiquillRelayServer started\.$" "$tmp/wine.out"
"${client_wine[@]}" register ACC1 || fail "orbiquill-client-wine register: status $?"
wait_for "${stamp}Start relay for ACC1$" "$tmp/wine.out"
"${client_wine[@]}" host ACC1 $'EURUSD\tsell\t1.0851' || fail "orbiquill-client-wine host: status $?"
wait_for "${stamp}\[ACC1\] signal received$" "$tmp/wine.out"
got=$("${client_wine[@]}" get ACC1) || fail "orbiquill-client-wine get: status $?"
[ "$got" = $'EURUSD\tsell\t1.0851' ] || fail "orbiquill-client-wine get gave '$got'"
wait_for "${stamp}\[ACC1\] signal sent$" "$tmp/wine.out"
# The native unit will not take the prefix that the Windows server serves.
status=0
"${pre[@]}" 2>/dev/null || status=$?
[ "$status" = 78 ] && [ ! -e "$HOME/.wine/dosdevices/pipe" ] ||
  fail "the native unit's pre-start step took the Windows server's prefix (status $status)"
kill -0 "$wine_server" || fail "the Windows server has ended: $(cat "$tmp/wine.err")"
echo "the Wine unit and orbiquill-client-wine: ok"

# The Windows bridge, as its unit starts it: it runs under Wine from the package, and
# refuses wrong arguments with the status that its unit does not retry.
if [ -f "$bridge_wine_unit" ]; then
  read -ra bridge_start <<<"$(bwsetting ExecStart)"
  unset 'bridge_start[-1]' # $ARGS
  bridge_start=("${bridge_start[@]/#$pkglib/$root$pkglib}")
  "${bridge_start[@]}" --help </dev/null >"$tmp/bridge.help" 2>&1 || fail "orbiquill-bridge.exe --help: status $?: $(cat "$tmp/bridge.help")"
  grep -q 'usage: orbiquill-bridge' "$tmp/bridge.help" || fail "orbiquill-bridge.exe --help says: $(cat "$tmp/bridge.help")"
  status=0
  "${bridge_start[@]}" --no-such-option </dev/null >/dev/null 2>&1 || status=$?
  [ "$status" = 2 ] || fail "orbiquill-bridge.exe with a wrong option: status $status, not 2"
  echo "the Windows bridge unit's command: ok"
fi
