#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Runs the relay benchmarks side by side and writes bench/results/ (a --quick run
bench/results/quick/).

Every figure that matters is a ratio of cases measured in the same run, interleaved
(A B C A B C ...) and repeated. Latency cases run twice: with every process pinned to
one CPU, and unpinned. All servers run with HOME set to a temporary directory, so
their pipes never meet those of a server that runs for the user; every process that
this driver starts is killed when it ends, and the directory is removed.
"""

import argparse
import array
import atexit
import fcntl
import json
import os
import pwd
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DATA = "seq=0\tEURUSD\tbuy\t1.08500\t0.10\t"
DATA = (DATA + "x" * 58)[:58]  # 60 bytes on the wire with CR LF
PIN_CPU = "1"
THREADS_MACHINE = 32768  # pid_max: every thread of every process counts
THREAD_MARGIN = 1500  # left to the other work on the machine
FILES_PER_PROCESS = 20000
# Wine's loader as the tests start it (scripts/wine64 says why).
WINE64 = os.path.join(ROOT, "scripts", "wine64")
WINESERVER = shutil.which("wineserver") or "/usr/lib/wine/wineserver"
# No Mono or Gecko: a fresh prefix would otherwise try to fetch them.
WINE_ENV = {"WINEDEBUG": "-all", "WINEDLLOVERRIDES": "mscoree,mshtml="}

# What the ratios of p50s are held to. A relay can come close to the machine's raw
# FIFO ping-pong but not beat it; Redis is what a user would pick instead.
RATIO_TARGETS = {
    "relay/raw_fifo": ("get round trip p50, relay / raw FIFO ping-pong", "≤ 1.05", lambda r: r <= 1.05),
    "relay/redis": ("get round trip p50, relay / Redis GET (Unix socket)", "< 1", lambda r: r < 1),
    "relay_exe/raw_named_pipe": ("get round trip p50 under Wine, orbiquill-relay.exe / raw named-pipe ping-pong",
                                 "≤ 1.2", lambda r: r <= 1.2),
}

def verdict(what, target, met, achieved):
    """met: True, False, or None when a limit of the machine stopped the run short."""
    return {"what": what, "target": target, "achieved": achieved, "met": met}


def ratio_verdict(out, key):
    """The pinned figure is judged, the unpinned one is shown beside it."""
    what, target, ok = RATIO_TARGETS[key]
    r = {m: out[m]["ratios"][key]["ratio"] for m in ("pinned", "unpinned")}
    return verdict(what, target, ok(round(r["pinned"], 2)), f"{r['pinned']:.2f} pinned, {r['unpinned']:.2f} unpinned")


PLOT_TITLES = {"relay": "relay, get (FIFO)", "raw_fifo": "raw FIFO echo", "redis": "Redis GET (Unix socket)",
               "signal": "relay, signal latency", "relay_exe": "relay.exe, get (Wine)",
               "raw_named_pipe": "raw named pipe (Wine)"}
procs = []
tmp = tempfile.mkdtemp(prefix="oq-bench.")


wine_prefixes = []


def cleanup():
    for prefix in wine_prefixes:
        try:
            subprocess.run([WINESERVER, "-k"], env=dict(os.environ, WINEPREFIX=prefix),
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=30)
        except (OSError, subprocess.TimeoutExpired):
            pass
    for p in procs:
        if p.poll() is None:
            try:
                os.killpg(p.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
    for p in procs:
        try:
            p.wait(timeout=10)
        except subprocess.TimeoutExpired:
            pass
    shutil.rmtree(tmp, ignore_errors=True)


atexit.register(cleanup)
for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
    signal.signal(s, lambda *_: sys.exit(1))


def log(*a):
    print(*a, file=sys.stderr, flush=True)


class Env:
    """A HOME of its own, with the Wine pipe directory the FIFO transport uses."""

    def __init__(self, name):
        self.home = os.path.join(tmp, name)
        self.pipes = os.path.join(self.home, ".wine", "dosdevices", "pipe")
        os.makedirs(self.pipes)
        self.env = dict(os.environ, HOME=self.home)


def cmd(pinned, *argv):
    return (["taskset", "-c", PIN_CPU] if pinned else []) + list(argv)


def start(env, argv, stdout=subprocess.DEVNULL, stdin=subprocess.DEVNULL, stderr=None):
    if stderr is None and stdout == subprocess.PIPE:
        stderr = subprocess.PIPE
    p = subprocess.Popen(argv, env=env.env, stdout=stdout, stdin=stdin, stderr=stderr, start_new_session=True)
    procs.append(p)
    return p


def stop(p):
    if p.poll() is None:
        os.killpg(p.pid, signal.SIGKILL)
    p.wait()


def text_of(f):
    f.seek(0)
    t = f.read().decode(errors="replace").strip()
    return t or "(nothing on standard error)"


def run(env, argv, timeout=120, check=True):
    """Runs argv to its end and gives its standard output.

    The output goes to files, not pipes: the first Windows program of a Wine session
    hands its standard streams on to the session's own processes (services.exe,
    winedevice.exe, rpcss.exe, ...) and to the wineserver, which outlive it, so the end
    of a pipe's data would come only with the session's end. What counts is the exit.
    """
    with tempfile.TemporaryFile(dir=tmp) as out, tempfile.TemporaryFile(dir=tmp) as err:
        p = subprocess.Popen(argv, env=env.env, stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                             start_new_session=True)
        procs.append(p)
        try:
            rc = p.wait(timeout)
        except subprocess.TimeoutExpired:
            stop(p)
            raise RuntimeError(f"{' '.join(argv)}: still running after {timeout} s: {text_of(err)}")
        finally:
            procs.remove(p)
        if rc != 0 and check:
            raise RuntimeError(f"{' '.join(argv)}: exit {rc}: {text_of(err)}")
        out.seek(0)
        return out.read().decode(errors="replace")


def run_json(env, argv, timeout=120):
    out = run(env, argv, timeout)
    lines = [l for l in out.splitlines() if l.startswith("{")]
    if not lines:
        raise RuntimeError(f"{' '.join(argv)}: no result on standard output: {out.strip()!r}")
    return json.loads(lines[-1])


def wait_for(cond, timeout, what, watch=()):
    """Polls cond; fails at once when a process in `watch` ((name, Popen, log path)) ends."""
    end = time.time() + timeout
    while time.time() < end:
        if cond():
            return
        for name, p, path in watch:
            if p.poll() is not None:
                raise RuntimeError(f"{name} exited with {p.returncode} while waiting for {what}: "
                                   f"{tail(path)}")
        time.sleep(0.02)
    raise RuntimeError(f"timed out after {timeout} s waiting for {what}" +
                       "".join(f"; {name} said: {tail(path)}" for name, _, path in watch))


def tail(path, n=2000):
    try:
        with open(path, "rb") as f:
            t = f.read().decode(errors="replace").strip()
    except OSError as e:
        return f"(no log: {e})"
    return (t[-n:] if t else "(nothing)").replace("\r", "")


def wineserver_cpus(prefix):
    """The CPUs that the wineserver of this prefix may run on (it holds the prefix open)."""
    cpus = set()
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            with open(f"/proc/{d}/comm") as f:
                if not f.read().startswith("wineserver"):
                    continue
            if not any(os.readlink(f"/proc/{d}/fd/{fd}") == prefix for fd in os.listdir(f"/proc/{d}/fd")):
                continue
            with open(f"/proc/{d}/status") as f:
                for line in f:
                    if line.startswith("Cpus_allowed_list:"):
                        cpus.add(line.split(":", 1)[1].strip())
        except OSError:
            pass
    return ", ".join(sorted(cpus)) or "not found"


def has_line(path, line):
    try:
        with open(path, "rb") as f:
            return any(l.rstrip("\r").endswith(line) for l in f.read().decode(errors="replace").split("\n"))
    except OSError:
        return False


def load_samples(path):
    a = array.array("q")
    with open(path, "rb") as f:
        a.frombytes(f.read())
    return a


def pct(sorted_s, p):
    if not sorted_s:
        return 0
    return sorted_s[min(len(sorted_s) - 1, int(p * len(sorted_s)))]


def middle(values, key=None):
    """The median of an odd count, the upper of the two middle ones of an even count."""
    return sorted(values, key=key)[len(values) // 2]


def summary(samples):
    s = sorted(samples)
    mean = sum(s) / len(s) if s else 0
    return {"n": len(s), "p50_us": pct(s, 0.5) / 1e3, "p99_us": pct(s, 0.99) / 1e3,
            "mean_us": mean / 1e3, "round_trips_per_s": 1e9 / mean if mean else 0}


# ---- /proc figures of a server -------------------------------------------------

def proc_status(pid):
    st = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            k, _, v = line.partition(":")
            st[k] = v.strip()
    return {"rss_kib": int(st["VmRSS"].split()[0]), "threads": int(st["Threads"]),
            "fds": len(os.listdir(f"/proc/{pid}/fd"))}


def cpu_ns(pid):
    """On-CPU time of all threads of the process, in ns (schedstat is not tick-bound)."""
    total = 0
    for t in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{t}/schedstat") as f:
                total += int(f.read().split()[0])
        except OSError:
            pass
    return total


def settled(pid, quiet=1.0, timeout=30):
    """proc_status once the descriptor count has not changed for `quiet` seconds."""
    last, since, end = None, time.time(), time.time() + timeout
    while time.time() < end:
        st = proc_status(pid)
        if last is None or st["fds"] != last["fds"]:
            since = time.time()
        elif time.time() - since >= quiet:
            return st
        last = st
        time.sleep(0.1)
    return last


def open_file_limit(pid):
    with open(f"/proc/{pid}/limits") as f:
        for line in f:
            if line.startswith("Max open files"):
                return int(line.split()[3])
    return FILES_PER_PROCESS


def machine_threads():
    n = 0
    for d in os.listdir("/proc"):
        if d.isdigit():
            try:
                n += len(os.listdir(f"/proc/{d}/task"))
            except OSError:
                pass
    return n


# ---- the pieces --------------------------------------------------------------

class Bench:
    def __init__(self, build, quick, win_build=None):
        self.b = build
        self.win_build = win_build
        self.quick = quick
        self.relay = os.path.join(build, "src", "orbiquill-relay")
        self.client = os.path.join(build, "src", "orbiquill-client")
        self.tool = os.path.join(build, "bench", "oq-bench")
        self.results = {"quick": quick, "started": time.strftime("%Y-%m-%d %H:%M:%S"),
                        "machine": {"cpus": os.cpu_count(), "kernel": os.uname().release}}
        self.samples = {}  # (mode, case) -> samples in ns, for the plot

    def start_relay(self, env, pinned, console=subprocess.DEVNULL):
        p = start(env, cmd(pinned, self.relay), stdout=console)
        wait_for(lambda: os.path.exists(os.path.join(env.pipes, "oq_init_pipe.lock")), 10, "the relay")
        return p

    def register(self, env, pinned, prefix, a, b):
        return run_json(env, cmd(pinned, self.tool, "register", "--prefix", prefix, "--from", str(a),
                                 "--to", str(b)), timeout=600)

    def channel(self, env, pinned, name):
        """Registers a channel, sets its data and takes its unasked first line."""
        self.register(env, pinned, name, 0, 1)
        run(env, cmd(pinned, self.client, "host", name + "0", DATA))
        got = run(env, cmd(pinned, self.client, "get", name + "0"))
        assert got.rstrip("\n") == DATA, got
        return "oq_td_pipe-" + name + "0-R"

    # -- get round trip and signal latency --

    def latency(self):
        rounds = 3 if self.quick else 12
        count = 5000 if self.quick else 30000
        out = {}
        for mode in ("pinned", "unpinned"):
            pinned = mode == "pinned"
            env = Env("lat-" + mode)
            relay = self.start_relay(env, pinned)
            echo = start(env, cmd(pinned, self.tool, "serve", "--pipe", "echo_pipe", "--mode", "echo"))
            sock = os.path.join(env.home, "redis.sock")
            redis = start(env, cmd(pinned, "redis-server", "--port", "0", "--unixsocket", sock,
                                   "--save", "", "--appendonly", "no", "--dir", env.home))
            wait_for(lambda: os.path.exists(sock) and os.path.exists(
                os.path.join(env.pipes, "echo_pipe.lock")), 10, "echo and redis")
            rpipe = self.channel(env, pinned, "ACC")
            run(env, ["redis-cli", "-s", sock, "set", "ACC0", DATA + "\r\n"])
            cases = {
                "relay": ["--pipe", rpipe],
                "raw_fifo": ["--pipe", "echo_pipe"],
                "redis": ["--redis", sock, "--key", "ACC0"],
            }
            per = {c: [] for c in cases}
            rounds_p50 = {c: [] for c in cases}
            for r in range(rounds):
                for c, extra in cases.items():
                    f = os.path.join(tmp, f"{mode}-{c}-{r}.bin")
                    run_json(env, cmd(pinned, self.tool, "rtt", "--case", c, "--count", str(count),
                                      "--warmup", "1000", "--seconds", "5", "--out", f, *extra))
                    s = load_samples(f)
                    per[c].extend(s)
                    rounds_p50[c].append(pct(sorted(s), 0.5) / 1e3)
                log(f"latency {mode} round {r + 1}/{rounds}: " +
                    ", ".join(f"{c} {rounds_p50[c][-1]:.1f}" for c in cases) + " us")
            res = {c: dict(summary(per[c]), rounds_p50_us=rounds_p50[c]) for c in cases}
            for c in cases:
                self.samples[(mode, c)] = per[c]
            # Signal latency: only the relay carries signals from a host to a receiver.
            sig = []
            missed = 0
            for r in range(2 if self.quick else 4):
                f = os.path.join(tmp, f"{mode}-signal-{r}.bin")
                j = run_json(env, cmd(pinned, self.tool, "signal", "--name", "ACC0", "--count",
                                      "300" if self.quick else "1000", "--gap-us", "500", "--out", f))
                sig.extend(load_samples(f))
                missed += j["missed"]
            res["signal"] = dict(summary(sig), missed=missed)
            self.samples[(mode, "signal")] = sig
            for p in (relay, echo, redis):
                stop(p)
            res["ratios"] = self.ratios(rounds_p50, res)
            out[mode] = res
        return out, [ratio_verdict(out, "relay/raw_fifo"), ratio_verdict(out, "relay/redis")]

    def wine(self):
        """relay.exe against a raw named-pipe ping-pong under Wine, same client."""
        if not self.win_build:
            return {"skipped": "no Windows build (pass --win-build)"}, []
        relay = os.path.join(self.win_build, "src", "orbiquill-relay.exe")
        tool = os.path.join(self.win_build, "bench", "oq-bench-win.exe")
        for f in (relay, tool, WINE64):
            if not os.path.exists(f):
                raise RuntimeError(f"{f} does not exist")
        rounds, count = (2, 300) if self.quick else (8, 2000)
        env = Env("wine")
        prefix = os.path.join(env.home, "prefix")
        env.env.update(WINEPREFIX=prefix, **WINE_ENV)
        wine_prefixes.append(prefix)
        t0 = time.time()
        run(env, [WINE64, "wineboot", "-i"], timeout=600)
        run(env, [WINESERVER, "-w"], timeout=300)
        out = {"prefix_setup_s": round(time.time() - t0, 1)}
        for mode in ("pinned", "unpinned"):
            pinned = mode == "pinned"
            wine = lambda *a: cmd(pinned, WINE64, *a)
            # The relay is the session's first program, alone: it starts the wineserver
            # (which inherits its CPU) and the session's own processes (which inherit its
            # output, a file). That takes seconds on a fresh machine, so every step waits
            # for the line that says it is done, never for a set time.
            t1 = time.time()
            relay_log = os.path.join(env.home, f"relay-{mode}.log")
            with open(relay_log, "wb") as f:
                relay_p = start(env, wine(relay), stdout=f, stderr=subprocess.STDOUT)
            watch = [("orbiquill-relay.exe", relay_p, relay_log)]
            wait_for(lambda: has_line(relay_log, "OrbiquillRelayServer started."), 300,
                     "orbiquill-relay.exe to start", watch)
            session_s = time.time() - t1
            echo_log = os.path.join(env.home, f"echo-{mode}.log")
            with open(echo_log, "wb") as f:
                echo_p = start(env, wine(tool, "serve", "--pipe", "echo_pipe"), stdout=f, stderr=subprocess.STDOUT)
            watch.append(("oq-bench-win.exe serve", echo_p, echo_log))
            wait_for(lambda: has_line(echo_log, "ready \\\\.\\pipe\\echo_pipe"), 120,
                     "the named-pipe echo server", watch)
            run(env, wine(tool, "send", "--pipe", "oq_init_pipe", "--line", "ACC0", "--timeout", "60"))
            wait_for(lambda: has_line(relay_log, "Start relay for ACC0"), 60, "the registration of ACC0", watch)
            run(env, wine(tool, "send", "--pipe", "oq_td_pipe-ACC0-H", "--line", DATA, "--timeout", "60"))
            wait_for(lambda: has_line(relay_log, "[ACC0] signal received"), 60, "the host data of ACC0", watch)
            # Like the channel's first client natively: it takes the line sent unasked.
            run(env, wine(tool, "take", "--pipe", "oq_td_pipe-ACC0-R", "--timeout", "60"))
            server_cpus = wineserver_cpus(prefix)
            cases = {"relay_exe": "oq_td_pipe-ACC0-R", "raw_named_pipe": "echo_pipe"}
            per = {c: [] for c in cases}
            rounds_p50 = {c: [] for c in cases}
            for r in range(rounds):
                for c, pipe in cases.items():
                    f = os.path.join(tmp, f"wine-{mode}-{c}-{r}.bin")
                    run_json(env, wine(tool, "rtt", "--case", c, "--pipe", pipe, "--count", str(count),
                                       "--warmup", "100", "--seconds", "20", "--timeout", "60", "--out", f),
                             timeout=180)
                    smp = load_samples(f)
                    per[c].extend(smp)
                    rounds_p50[c].append(pct(sorted(smp), 0.5) / 1e3)
                log(f"wine {mode} round {r + 1}/{rounds}: " +
                    ", ".join(f"{c} {rounds_p50[c][-1]:.1f}" for c in cases) + " us")
            for name, p, path in watch:
                if p.poll() is not None:
                    raise RuntimeError(f"{name} exited with {p.returncode} during the rounds: {tail(path)}")
            res = {c: dict(summary(per[c]), rounds_p50_us=rounds_p50[c]) for c in cases}
            for c in cases:
                self.samples[(mode, c)] = per[c]
            res["ratios"] = self.ratios(rounds_p50, res)
            res["session_start_s"] = round(session_s, 1)
            res["wineserver_cpus"] = server_cpus
            out[mode] = res
            # The end of the session ends its programs; the next one starts afresh.
            run(env, [WINESERVER, "-k"], timeout=60, check=False)
            run(env, [WINESERVER, "-w"], timeout=120)
            for _, p, _ in watch:
                stop(p)
        return out, [ratio_verdict(out, "relay_exe/raw_named_pipe")]

    @staticmethod
    def ratios(rounds_p50, res):
        def one(a, b):
            # Neighbouring runs share the machine's state of the moment (it drifts
            # between two levels here), so the per-round ratio is the figure that counts.
            per_round = sorted(x / y for x, y in zip(rounds_p50[a], rounds_p50[b]))
            return {"ratio": middle(per_round),
                    "pooled_p50_ratio": res[a]["p50_us"] / res[b]["p50_us"],
                    "per_round_min": per_round[0], "per_round_max": per_round[-1]}
        r = {}
        for a, b in (("relay", "raw_fifo"), ("relay", "redis"), ("relay_exe", "raw_named_pipe")):
            if a in rounds_p50 and b in rounds_p50:
                r[f"{a}/{b}"] = one(a, b)
        return r

    # -- host ingest --

    def ingest(self):
        rounds = 2 if self.quick else 9
        lines = 50000 if self.quick else 200000
        out = {}
        for mode in ("pinned", "unpinned"):
            pinned = mode == "pinned"
            env = Env("ingest-" + mode)
            relay_log = open(os.path.join(env.home, "relay.log"), "wb")
            base_log = open(os.path.join(env.home, "baseline.log"), "wb")
            relay = self.start_relay(env, pinned, console=relay_log)
            base = start(env, cmd(pinned, self.tool, "serve", "--pipe", "log_pipe", "--mode", "log"),
                         stdout=base_log)
            wait_for(lambda: os.path.exists(os.path.join(env.pipes, "log_pipe.lock")), 10, "baseline")
            self.register(env, pinned, "ING", 0, 1)
            wait_for(lambda: os.path.exists(os.path.join(env.pipes, "oq_td_pipe-ING0-H.lock")), 10,
                     "the channel")
            per = {"relay": [], "baseline": []}
            for r in range(rounds):
                for c, pipe in (("relay", "oq_td_pipe-ING0-H"), ("baseline", "log_pipe")):
                    j = run_json(env, cmd(pinned, self.tool, "ingest", "--case", c, "--pipe", pipe,
                                          "--lines", str(lines)))
                    per[c].append(j["per_s"])
                log(f"ingest {mode} round {r + 1}/{rounds}: relay {per['relay'][-1]:.0f}/s, "
                    f"baseline {per['baseline'][-1]:.0f}/s")
            stop(relay)
            stop(base)
            relay_log.close()
            base_log.close()
            med = {c: middle(v) for c, v in per.items()}
            out[mode] = {"lines_per_round": lines, "relay_lines_per_s": per["relay"],
                         "baseline_lines_per_s": per["baseline"],
                         "relay_median": med["relay"], "baseline_median": med["baseline"],
                         "ratio": med["relay"] / med["baseline"],
                         "per_round_ratios": [a / b for a, b in zip(per["relay"], per["baseline"])]}
        return out, [verdict("host ingest, relay / baseline process (console to a file)", "≥ 0.8",
                             round(out["pinned"]["ratio"], 2) >= 0.8,
                             f"{out['pinned']['ratio']:.2f} pinned, {out['unpinned']['ratio']:.2f} unpinned")]

    # -- scale --

    def rtt_pair(self, env_a, pipe_a, env_b, pipe_b, rounds, count):
        """Interleaved get round trips on two servers; the median of per-round p50s."""
        a, b = [], []
        for r in range(rounds):
            for env, pipe, into in ((env_a, pipe_a, a), (env_b, pipe_b, b)):
                argv = cmd(True, self.tool, "rtt", "--pipe", pipe, "--count", str(count),
                           "--warmup", "500", "--seconds", "5")
                try:
                    j = run_json(env, argv)
                except RuntimeError as e:
                    # Kept in the results; one more try, so that one lost client does not
                    # end the run.
                    log(f"retrying: {e}")
                    self.results.setdefault("retried", []).append(str(e))
                    j = run_json(env, argv)
                into.append(j["p50_ns"] / 1e3)
        # Neighbouring runs share the machine's state of the moment: compare them pairwise.
        return {"p50_us": middle(a), "single_channel_p50_us": middle(b), "ratio": middle([x / y for x, y in zip(a, b)]),
                "rounds_p50_us": a, "single_rounds_p50_us": b}

    def scale(self):
        steps = [1, 100, 1000] if self.quick else [1, 100, 1000, 10000]
        connect_target = 200 if self.quick else 4000
        idle_seconds = 3 if self.quick else 10
        rtt_rounds, rtt_count = (3, 3000) if self.quick else (7, 10000)
        # Pinned: the round-trip comparison is steadier on one CPU. A single-channel
        # server runs throughout as the reference.
        single_env = Env("scale-single")
        single = self.start_relay(single_env, True)
        single_pipe = self.channel(single_env, True, "CH")
        out = {"steps": [], "limits": []}

        # Registered and idle: 1, 100, 1,000, 10,000 channels on one server.
        big_env = Env("scale-big")
        big = self.start_relay(big_env, True)
        base = proc_status(big.pid)
        out["server_at_start"] = base
        files = open_file_limit(big.pid)
        big_pipe = None
        have = 0
        for n in steps:
            want, why = self.channel_budget(big.pid, base, files, n, 0)
            if why:
                out["limits"].append(why)
            if want <= have:
                break
            t0 = time.time()
            if have == 0:
                big_pipe = self.channel(big_env, True, "CH")
                have = 1
            if want > have:
                self.register(big_env, True, "CH", have, want)
            wait_for(lambda: proc_status(big.pid)["threads"] >= base["threads"] + 2 * want, 300,
                     f"{want} channels")
            secs = time.time() - t0
            prev = have if out["steps"] else None
            have = want
            time.sleep(0.5)
            st = proc_status(big.pid)
            step = {"channels": have, "connected_channels": 0, **st,
                    "registrations_per_s": (have - prev) / secs if prev else None,
                    "rss_per_channel_kib": (st["rss_kib"] - base["rss_kib"]) / have,
                    "threads_per_channel": (st["threads"] - base["threads"]) / have,
                    "fds_per_channel": (st["fds"] - base["fds"]) / have}
            step["get_round_trip"] = self.rtt_pair(big_env, big_pipe, single_env, single_pipe,
                                                   rtt_rounds, rtt_count)
            if have == 1000 or (have < 1000 and n == steps[-1]):
                c0 = cpu_ns(big.pid)
                time.sleep(idle_seconds)
                step["idle_cpu_s"] = (cpu_ns(big.pid) - c0) / 1e9
                step["idle_seconds"] = idle_seconds
            self.log_step(step)
            out["steps"].append(step)
            if why:
                break
        stop(big)
        n_all, c_all = steps[-1], connect_target
        out["full_target"] = {"channels": n_all, "connected": c_all, "limit": files,
                              "slots": 2 * n_all + 2 * c_all + base["fds"] + 1}

        # Connected: a fresh server with one channel more than it connects (channel 0
        # is the one timed), as many as the limits let connect at once.
        conn_env = Env("scale-connected")
        srv = self.start_relay(conn_env, True)
        base = proc_status(srv.pid)
        want, why = self.channel_budget(srv.pid, base, open_file_limit(srv.pid), connect_target + 1,
                                        connect_target)
        if why:
            out["limits"].append(why)
        conn = want - 1
        pipe0 = self.channel(conn_env, True, "CH")
        t0 = time.time()
        self.register(conn_env, True, "CH", 1, want)
        wait_for(lambda: proc_status(srv.pid)["threads"] >= base["threads"] + 2 * want, 300,
                 f"{want} channels")
        reg_secs = time.time() - t0
        time.sleep(0.5)
        idle = proc_status(srv.pid)
        # 1,000 channels (6,000 open files) per holding process.
        holders = []
        t0 = time.time()
        for a in range(1, conn + 1, 1000):
            b = min(conn + 1, a + 1000)
            holders.append(start(conn_env, cmd(True, self.tool, "hold", "--prefix", "CH", "--from", str(a),
                                               "--to", str(b), "--seconds", "300"),
                                 stdout=subprocess.PIPE, stdin=subprocess.PIPE))
        held = 0
        for h in holders:
            for line in h.stdout:
                line = line.decode().strip()
                if line.startswith("{"):
                    out.setdefault("hold_errors", []).append(json.loads(line))
                if line.startswith("ready"):
                    held += int(line.split()[1])
                    break
        connect_secs = time.time() - t0
        # A client's open returns once the server has opened the node; its reply FIFO
        # follows a moment later. Measure once the server's descriptors have settled.
        st = settled(srv.pid)
        step = {"channels": want, "connected_channels": conn, "client_ends": held,
                "registrations_per_s": (want - 1) / reg_secs, "connections_per_s": held / connect_secs,
                **st, "idle_before": idle,
                "rss_per_channel_kib": (st["rss_kib"] - base["rss_kib"]) / want,
                "rss_per_connected_end_kib": (st["rss_kib"] - idle["rss_kib"]) / max(held, 1),
                "fds_per_connected_end": (st["fds"] - idle["fds"]) / max(held, 1),
                "threads_per_channel": (st["threads"] - base["threads"]) / want}
        step["get_round_trip"] = self.rtt_pair(conn_env, pipe0, single_env, single_pipe, rtt_rounds, rtt_count)
        self.log_step(step)
        out["connected"] = step
        for h in holders:
            stop(h)
        stop(srv)
        stop(single)
        return out, self.scale_verdicts(out, steps[-1], connect_target)

    @staticmethod
    def scale_verdicts(S, registered_target, connect_target):
        idle, conn = S["steps"][-1], S["connected"]
        limited = "; ".join(S["limits"])
        V = []
        reached = idle["channels"] >= registered_target
        V.append(verdict("channels registered at once", f"{registered_target:,}", True if reached else None,
                         f"{idle['channels']:,}" + ("" if reached else f" (stopped by {limited})")))
        reached = conn["connected_channels"] >= connect_target
        V.append(verdict("channels connected at once (host and receiver)", f"{connect_target:,}",
                         True if reached else (None if limited else False),
                         f"{conn['connected_channels']:,}" + ("" if reached else f" (stopped by {limited})")))
        V.append(verdict("resident memory per channel", "≤ 32 KiB",
                         max(idle["rss_per_channel_kib"], conn["rss_per_channel_kib"]) <= 32,
                         f"{idle['rss_per_channel_kib']:.1f} KiB idle ({idle['channels']:,} channels), "
                         f"{conn['rss_per_channel_kib']:.1f} KiB connected ({conn['connected_channels']:,})"))
        V.append(verdict("server descriptors per connected end", "≤ 2",
                         round(conn["fds_per_connected_end"], 2) <= 2, f"{conn['fds_per_connected_end']:.2f}"))
        gi, gc = idle["get_round_trip"]["ratio"], conn["get_round_trip"]["ratio"]
        V.append(verdict("idle get round trip with all channels around / with one channel", "≤ 1.5",
                         max(round(gi, 2), round(gc, 2)) <= 1.5,
                         f"{gi:.2f} at {idle['channels']:,} idle, {gc:.2f} with {conn['connected_channels']:,} "
                         "connected"))
        cpu = next((st for st in S["steps"] if "idle_cpu_s" in st), None)
        if cpu:
            V.append(verdict(f"CPU time of an idle server with {cpu['channels']:,} channels, over "
                             f"{cpu['idle_seconds']} s", "< 0.01 s", cpu["idle_cpu_s"] < 0.01,
                             f"{cpu['idle_cpu_s']:.4f} s"))
        return V

    @staticmethod
    def log_step(s):
        g = s["get_round_trip"]
        log(f"scale {s['channels']} channels, {s['connected_channels']} connected: rss {s['rss_kib']} KiB, "
            f"{s['threads']} threads, {s['fds']} fds, get p50 {g['p50_us']:.1f} us vs "
            f"{g['single_channel_p50_us']:.1f} us")

    @staticmethod
    def channel_budget(pid, base, files, n, connected):
        """How many of n channels (`connected` of them with both ends connected) fit.

        A channel end that waits for a client blocks in open(2), and the kernel holds a
        descriptor slot for it all that time (it counts against the open-file limit,
        though /proc/PID/fd does not list it); a connected end holds two descriptors.
        Every end is a thread, and threads count against the machine's pid limit.
        """
        slots_free = files - base["fds"] - 1 - 16  # the listener's own open, and a margin
        by_files = (slots_free - 2 * connected) // 2
        by_threads = (THREADS_MACHINE - machine_threads() - THREAD_MARGIN) // 2 + \
            (proc_status(pid)["threads"] - base["threads"]) // 2
        want = min(n, by_files, by_threads)
        why = None
        if want < n:
            if by_files <= by_threads:
                why = (f"the server's open-file limit ({files}): {n} channels"
                       f"{f' with {connected} connected' if connected else ''} need "
                       f"{2 * n + 2 * connected + base['fds'] + 1} descriptor slots; stopped at {want}")
            else:
                why = (f"the machine's thread limit ({THREADS_MACHINE}, {THREAD_MARGIN} left for other "
                       f"work): stopped at {want} of {n} channels")
        return want, why

    # -- output --

    def write(self, outdir):
        os.makedirs(outdir, exist_ok=True)
        self.results["finished"] = time.strftime("%Y-%m-%d %H:%M:%S")
        with open(os.path.join(outdir, "latest.json"), "w") as f:
            json.dump(self.results, f, indent=2)
            f.write("\n")
        md = self.table()
        with open(os.path.join(outdir, "latest.md"), "w") as f:
            f.write(md)
        self.plot(outdir)
        print(md)

    def table(self):
        """The tables of whatever parts ran, the verdicts first."""
        R = self.results
        L = [f"Run of {R['started']}{' (--quick)' if R['quick'] else ''}, {R['machine']['cpus']} CPUs"
             f"{', load average ' + R['machine']['load_before'] + ' before' if 'load_before' in R['machine'] else ''}"
             f"{', ' + R['machine']['load_after'] + ' after' if 'load_after' in R['machine'] else ''}.\n"]
        w = L.append
        for part, e in R.get("earlier_parts", {}).items():
            w(f"Part {part}: from the run of {e['started']} (load average {e['load_before']} before it).")
        if R.get("earlier_parts"):
            w("")
        V = R.get("verdicts", [])
        if V:
            w("| what | target | achieved | verdict |")
            w("|---|---|---|---|")
            for v in V:
                mark = {True: "met", False: "**not met**", None: "limit"}[v["met"]]
                w(f"| {v['what']} | {v['target']} | {v['achieved']} | {mark} |")
            w("")
            w("Where a figure was measured pinned and unpinned, the pinned one is judged.\n")
        for part, (key, tabulate) in PARTS.items():
            if key not in R:
                continue
            try:
                getattr(self, tabulate)(w, R[key])
            except (KeyError, TypeError) as e:
                # Kept from an earlier run whose results had another form.
                w(f"Part {part}: its results in latest.json are of an earlier form ({e!r} missing); "
                  "a run of the part renews them.\n")
        return "\n".join(L) + "\n"

    @staticmethod
    def table_rtt(w, res, title):
        w(f"| {title} | mode | p50 µs | p99 µs | mean µs | round trips/s |")
        w("|---|---|---:|---:|---:|---:|")
        for mode in ("pinned", "unpinned"):
            for c, v in res[mode].items():
                if isinstance(v, dict) and "p50_us" in v and c != "signal":
                    w(f"| {c} | {mode} | {v['p50_us']:.1f} | {v['p99_us']:.1f} | {v['mean_us']:.1f} | "
                      f"{v['round_trips_per_s']:.0f} |")
        w("")
        w("| ratio of p50s (same run, interleaved) | mode | median of rounds | rounds (min–max) | "
          "pooled samples | target |")
        w("|---|---|---:|---:|---:|---|")
        for mode in ("pinned", "unpinned"):
            for k, v in res[mode]["ratios"].items():
                w(f"| {k} | {mode} | {v['ratio']:.2f} | {v['per_round_min']:.2f}–"
                  f"{v['per_round_max']:.2f} | {v['pooled_p50_ratio']:.2f} | {RATIO_TARGETS[k][1]} |")
        w("")

    def table_latency(self, w, res):
        self.table_rtt(w, res, "get round trip (60-byte line)")
        w("| signal latency (host write to first answer carrying it) | mode | p50 µs | p99 µs | signals | overtaken |")
        w("|---|---|---:|---:|---:|---:|")
        for mode in ("pinned", "unpinned"):
            s = res[mode]["signal"]
            w(f"| relay | {mode} | {s['p50_us']:.1f} | {s['p99_us']:.1f} | {s['n']} | {s['missed']} |")
        w("")

    @staticmethod
    def table_ingest(w, res):
        w("| host ingest (console to a file) | mode | relay lines/s | baseline lines/s | ratio | target |")
        w("|---|---|---:|---:|---:|---|")
        for mode, v in res.items():
            w(f"| median of {len(v['relay_lines_per_s'])} rounds | {mode} | {v['relay_median']:.0f} | "
              f"{v['baseline_median']:.0f} | {v['ratio']:.2f} | ≥ 0.8 |")
        w("")

    def table_wine(self, w, res):
        if res.get("skipped"):
            w(f"Wine cases skipped: {res['skipped']}.\n")
            return
        self.table_rtt(w, res, "get round trip under Wine (60-byte line)")
        w(f"Wine: the prefix took {res['prefix_setup_s']} s to set up; each session's first program "
          f"started in {res['pinned']['session_start_s']} s pinned, {res['unpinned']['session_start_s']} s "
          f"unpinned; the wineserver ran on CPU {res['pinned']['wineserver_cpus']} pinned and "
          f"{res['unpinned']['wineserver_cpus']} unpinned.\n")

    @staticmethod
    def table_scale(w, S):
        w("| channels | connected | registrations/s | RSS KiB | RSS/channel KiB | threads/channel | "
          "fds | get p50 µs | 1-channel p50 µs | ratio | idle CPU |")
        w("|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
        for s in S["steps"] + [S["connected"]]:
            g = s["get_round_trip"]
            reg = f"{s['registrations_per_s']:.0f}" if s.get("registrations_per_s") else "–"
            cpu = f"{s['idle_cpu_s']:.4f} s in {s['idle_seconds']} s" if "idle_cpu_s" in s else ""
            w(f"| {s['channels']} | {s['connected_channels']} | {reg} | {s['rss_kib']} | "
              f"{s['rss_per_channel_kib']:.1f} | {s['threads_per_channel']:.2f} | {s['fds']} | "
              f"{g['p50_us']:.1f} | {g['single_channel_p50_us']:.1f} | {g['ratio']:.2f} | {cpu} |")
        c = S["connected"]
        w("")
        w(f"Connected: {c['client_ends']} client ends on {c['connected_channels']} channels, "
          f"{c['fds_per_connected_end']:.2f} server descriptors and "
          f"{c['rss_per_connected_end_kib']:.1f} KiB RSS per connected end.")
        for why in S["limits"]:
            w(f"Stopped by {why}.")
        full = S.get("full_target")
        if full and full["slots"] > full["limit"]:
            w(f"{full['channels']} channels with {full['connected']} connected at once would need "
              f"{full['slots']} descriptor slots in one server; its limit is {full['limit']}.")
        w("")

    def plot(self, outdir):
        if not self.samples or not shutil.which("gnuplot"):
            return
        ps = [i / 100 for i in range(1, 100)] + [0.99 + i / 1000 for i in range(1, 10)] + [0.9995, 0.9999]
        files = {}
        for (mode, case), s in self.samples.items():
            s = sorted(s)
            if not s:
                continue
            f = os.path.join(tmp, f"plot-{mode}-{case}.dat")
            with open(f, "w") as out:
                for p in ps:
                    out.write(f"{1 / (1 - p):.6g} {pct(s, p) / 1e3:.3f}\n")
            files.setdefault(mode, []).append((case, f))
        g = os.path.join(tmp, "plot.gp")
        with open(g, "w") as out:
            out.write(f'set terminal pngcairo noenhanced size 1200,560 font "sans,10"\n'
                      f'set output "{os.path.join(outdir, "latency.png")}"\n'
                      'set multiplot layout 1,2\nset logscale xy\nset grid\n'
                      'set xrange [1:10000]\nset xtics ("0%%" 1, "50%%" 2, "90%%" 10, "99%%" 100, "99.9%%" 1000, "99.99%%" 10000)\n'
                      'set xlabel "percentile"\nset ylabel "latency (µs)"\nset key top left\n')
            for mode in ("pinned", "unpinned"):
                if mode not in files:
                    continue
                out.write(f'set title "{mode}: round trip of one get, and signal latency"\n')
                out.write("plot " + ", ".join(f'"{f}" using 1:2 with lines lw 2 title "{PLOT_TITLES.get(c, c)}"'
                                               for c, f in files[mode]) + "\n")
            out.write("unset multiplot\n")
        subprocess.run(["gnuplot", g], check=True)


# ---- fanout (followers of one channel: watchers against pollers) -------------------

FANOUT_SIZES = (1, 8, 32)


def bench_fanout(self):
    """For 1, 8 and 32 followers of a channel whose host sends a line every millisecond:
    the delay from the host's write to each follower holding the line, and the CPU of
    the server and the followers, watchers (oq_watch_next) against pollers (oq_get in a
    loop), interleaved with the oq_get round trip that the watchers are held to. Then 8
    watchers at 100 lines a second, the same against the physical limit of fan-out (one
    writer, 8 FIFOs, 8 readers blocked in read) in alternating rounds, and 1,000 channels changing 10 times a second under
    one watcher of them all."""
    tool = os.path.join(self.b, "bench", "oq-fanout-bench")
    if not os.path.exists(tool):
        return {"skipped": f"no {tool}"}, []
    q = self.quick
    rounds, secs = (2, 1) if q else (5, 3)
    env = Env("fanout")
    relay = self.start_relay(env, False)
    run(env, [self.client, "register", "FAN"])
    wait_for(lambda: os.path.exists(os.path.join(env.pipes, "oq_td_pipe-FAN-H.lock")), 10, "the channel FAN")
    cases = [("rtt", 1)] + [(k, n) for n in FANOUT_SIZES for k in ("watch", "poll")]
    key = lambda k, n: "get_round_trip" if k == "rtt" else f"{k}_{n}"
    per = {key(k, n): [] for k, n in cases}
    pooled = {key(k, n): [] for k, n in cases}
    for r in range(rounds):
        for k, n in cases:
            f = os.path.join(tmp, f"fanout-{k}-{n}-{r}.bin")
            j = run_json(env, [tool, "follow", "--name", "FAN", "--kind", k, "--followers", str(n), "--gap-us", "1000",
                               "--seconds", str(secs), "--server-pid", str(relay.pid), "--out", f], timeout=180)
            per[key(k, n)].append(j)
            pooled[key(k, n)].extend(load_samples(f))
        log(f"fanout round {r + 1}/{rounds}: " + ", ".join(
            f"{c} p50 {v[-1]['p50_ns'] / 1e3:.0f} p99 {v[-1]['p99_ns'] / 1e3:.0f} us" for c, v in per.items()))
    out = {"rounds": rounds, "seconds_per_case": secs, "gap_us": 1000, "cases": {}}
    for c, js in per.items():
        s = sorted(pooled[c])
        out["cases"][c] = {
            "followers": js[0]["followers"], "n": len(s),
            "p50_us": pct(s, 0.5) / 1e3, "p99_us": pct(s, 0.99) / 1e3, "max_us": (s[-1] if s else 0) / 1e3,
            "rounds_p50_us": [j["p50_ns"] / 1e3 for j in js], "rounds_p99_us": [j["p99_ns"] / 1e3 for j in js],
            "server_cpu_pct": middle([j["server_cpu_pct"] for j in js]),
            "followers_cpu_pct": middle([j["followers_cpu_pct"] for j in js]),
            "held_share": middle([j["held_share"] for j in js]),
            "errors": sum(j["errors"] for j in js), "host_late": sum(j["host_late"] for j in js)}
    rtt = per["get_round_trip"]
    w8 = per["watch_8"]
    ratio = lambda p: middle([a[p] / b[p] for a, b in zip(w8, rtt)])
    out["watch_8_over_get"] = {"p50": ratio("p50_ns"), "p99": ratio("p99_ns")}

    # 100 lines a second: what 8 watchers and the server cost.
    slow = []
    for _ in range(1 if q else 3):
        slow.append(run_json(env, [tool, "follow", "--name", "FAN", "--kind", "watch", "--followers", "8",
                                   "--gap-us", "10000", "--seconds", "3" if q else "10",
                                   "--server-pid", str(relay.pid)], timeout=180))
    j = middle(slow, key=lambda j: j["server_cpu_pct"] + j["followers_cpu_pct"])
    # The same host with nobody following: what the server spends on the lines alone.
    alone = [run_json(env, [tool, "follow", "--name", "FAN", "--kind", "watch", "--followers", "0",
                            "--gap-us", "10000", "--seconds", "3" if q else "10",
                            "--server-pid", str(relay.pid)], timeout=180)["server_cpu_pct"]
             for _ in range(1 if q else 3)]
    out["watch_8_at_100_per_s"] = {"server_cpu_pct": j["server_cpu_pct"], "followers_cpu_pct": j["followers_cpu_pct"],
                                   "total_cpu_pct": j["server_cpu_pct"] + j["followers_cpu_pct"],
                                   "p50_us": j["p50_ns"] / 1e3, "p99_us": j["p99_ns"] / 1e3,
                                   "seconds": j["seconds"], "runs": len(slow),
                                   "server_cpu_pct_no_follower": middle(alone)}
    # Against the physical limit, in the same run: one writer writing each line into 8
    # FIFOs, 8 readers blocked in read, a line every 10 ms. Each goes first in half of
    # the rounds: the one that runs second costs more CPU here, so an odd count, or the
    # ratios of single rounds, would lean towards one of them. CPU: server, watchers and
    # host against the writer and the readers.
    pairs = []
    lsecs = "2" if q else "5"
    for r in range(4 if q else 8):
        relay_case = lambda: run_json(env, [tool, "follow", "--name", "FAN", "--kind", "watch", "--followers", "8",
                                            "--gap-us", "10000", "--seconds", lsecs,
                                            "--server-pid", str(relay.pid)], timeout=180)
        limit_case = lambda: run_json(env, [tool, "limit", "--followers", "8", "--gap-us", "10000",
                                            "--seconds", lsecs], timeout=180)
        if r % 2:
            lj = limit_case()
            rj = relay_case()
        else:
            rj = relay_case()
            lj = limit_case()
        pairs.append((rj, lj))
    total = lambda j: j["server_cpu_pct"] + j["followers_cpu_pct"] + j["host_cpu_pct"]
    out["against_limit"] = {
        "followers": 8, "gap_us": 10000, "rounds": len(pairs), "seconds_per_case": float(lsecs),
        "cpu_ratio": middle([total(a) for a, _ in pairs]) / middle([total(b) for _, b in pairs]),
        "p50_ratio": middle([a["p50_ns"] for a, _ in pairs]) / middle([b["p50_ns"] for _, b in pairs]),
        "rounds_cpu_ratio": [total(a) / total(b) for a, b in pairs],
        "rounds_p50_ratio": [a["p50_ns"] / b["p50_ns"] for a, b in pairs],
        "relay_cpu_pct": middle([total(a) for a, _ in pairs]),
        "limit_cpu_pct": middle([total(b) for _, b in pairs]),
        "relay_p50_us": middle([a["p50_ns"] / 1e3 for a, _ in pairs]),
        "limit_p50_us": middle([b["p50_ns"] / 1e3 for _, b in pairs])}
    lim = out["against_limit"]
    log(f"fanout against the limit, 8 followers at 100 lines/s: CPU {lim['cpu_ratio']:.2f}x "
        f"({lim['relay_cpu_pct']:.2f} % / {lim['limit_cpu_pct']:.2f} %), delay p50 {lim['p50_ratio']:.2f}x "
        f"({lim['relay_p50_us']:.0f} / {lim['limit_p50_us']:.0f} us)")
    stop(relay)
    log(f"fanout at 100 lines/s, 8 watchers: server {j['server_cpu_pct']:.3f} % + watchers "
        f"{j['followers_cpu_pct']:.3f} % of a core; the server with no follower "
        f"{out['watch_8_at_100_per_s']['server_cpu_pct_no_follower']:.3f} %")

    # 1,000 channels, 10 changes a second each, one watcher of every channel.
    menv = Env("fanout-many")
    mrelay = self.start_relay(menv, False)
    m = run_json(menv, [tool, "many", "--channels", "1000", "--hz", "10", "--seconds", "3" if q else "10",
                        "--server-pid", str(mrelay.pid)], timeout=600)
    stop(mrelay)
    out["many"] = m
    log(f"fanout 1,000 channels at 10/s: {m['final_delivered']} of {m['channels']} final lines delivered, "
        f"server {m['server_cpu_pct']:.2f} %, watcher {m['watcher_cpu_pct']:.2f} % of a core")

    c, g = out["cases"], out["cases"]["get_round_trip"]
    r = out["watch_8_over_get"]
    slow = out["watch_8_at_100_per_s"]
    verdicts = [
        verdict("delay p50 with 8 watchers / oq_get round trip p50", "≤ 2", round(r["p50"], 2) <= 2,
                f"{r['p50']:.2f} ({c['watch_8']['p50_us']:.0f} / {g['p50_us']:.0f} µs)"),
        verdict("delay p99 with 8 watchers / oq_get round trip p99", "≤ 4", round(r["p99"], 2) <= 4,
                f"{r['p99']:.2f} ({c['watch_8']['p99_us']:.0f} / {g['p99_us']:.0f} µs)"),
        verdict("CPU of server + 8 watchers at 100 lines a second", "< 2 % of a core", slow["total_cpu_pct"] < 2,
                f"{slow['total_cpu_pct']:.2f} % (server {slow['server_cpu_pct']:.2f} %, watchers "
                f"{slow['followers_cpu_pct']:.2f} %)"),
        verdict("CPU of 8 watchers (server, watchers, host) / the limit (one writer, 8 FIFOs, 8 blocked "
                "readers), a line every 10 ms", "≤ 1.2", round(lim["cpu_ratio"], 2) <= 1.2,
                f"{lim['cpu_ratio']:.2f} ({lim['relay_cpu_pct']:.2f} / {lim['limit_cpu_pct']:.2f} % of a core)"),
        verdict("delay p50 of 8 watchers / the limit, a line every 10 ms", "≤ 1.25",
                round(lim["p50_ratio"], 2) <= 1.25,
                f"{lim['p50_ratio']:.2f} ({lim['relay_p50_us']:.0f} / {lim['limit_p50_us']:.0f} µs)"),
        verdict("1,000 channels at 10 changes/s, one watcher: final lines delivered", "1,000",
                m["final_delivered"] == m["channels"],
                f"{m['final_delivered']:,} (server {m['server_cpu_pct']:.1f} % of a core, watcher "
                f"{m['watcher_cpu_pct']:.1f} %)"),
    ]
    return out, verdicts


def table_fanout(w, res):
    if res.get("skipped"):
        w(f"Fanout cases skipped: {res['skipped']}.\n")
        return
    w(f"| followers of one channel, a line every {res['gap_us']} µs | p50 µs | p99 µs | max µs | "
      f"lines held | server CPU % | followers CPU % |")
    w("|---|---:|---:|---:|---:|---:|---:|")
    for name, v in res["cases"].items():
        what = "oq_get round trip (1 thread)" if name == "get_round_trip" else \
            f"{v['followers']} {'watcher' if name.startswith('watch') else 'poller'}{'s' * (v['followers'] != 1)}" + \
            ("" if name.startswith("watch") else " (oq_get loop)")
        w(f"| {what} | {v['p50_us']:.0f} | {v['p99_us']:.0f} | {v['max_us']:.0f} | {v['held_share'] * 100:.0f} % | "
          f"{v['server_cpu_pct']:.1f} | {v['followers_cpu_pct']:.1f} |")
    w("")
    r = res["watch_8_over_get"]
    w(f"8 watchers against the oq_get round trip, median of {res['rounds']} interleaved rounds: p50 {r['p50']:.2f}×, "
      f"p99 {r['p99']:.2f}× (unpinned; lines held: the share of all lines sent that each follower held).")
    s = res["watch_8_at_100_per_s"]
    w(f"At 100 lines a second, 8 watchers: server {s['server_cpu_pct']:.3f} % + watchers {s['followers_cpu_pct']:.3f} % "
      f"of a core; delay p50 {s['p50_us']:.0f} µs, p99 {s['p99_us']:.0f} µs"
      + (f"; the server with the host alone: {s['server_cpu_pct_no_follower']:.3f} %."
         if "server_cpu_pct_no_follower" in s else "."))
    if "against_limit" in res:
        lim = res["against_limit"]
        w(f"Against the physical limit (one writer writing each line into {lim['followers']} FIFOs, "
          f"{lim['followers']} readers blocked in read), {lim['followers']} watchers at a line every "
          f"{lim['gap_us'] // 1000} ms, {lim['rounds']} rounds, each first in half of them, medians: CPU {lim['cpu_ratio']:.2f}× "
          f"({lim['relay_cpu_pct']:.2f} % against {lim['limit_cpu_pct']:.2f} % of a core: server, watchers and host "
          f"against writer and readers), delay p50 {lim['p50_ratio']:.2f}× ({lim['relay_p50_us']:.0f} against "
          f"{lim['limit_p50_us']:.0f} µs).")
    m = res["many"]
    w(f"{m['channels']:,} channels at {m['hz']:.0f} changes a second each ({m['sends_per_s']:,.0f} lines/s), one watcher "
      f"of all: {m['final_delivered']:,} final lines delivered, {m['events']:,} events, {m['missed']:,} conflated away; "
      f"delay p50 {m['p50_ns'] / 1e3:.0f} µs, p99 {m['p99_ns'] / 1e3:.0f} µs; server {m['server_cpu_pct']:.1f} %, "
      f"watcher {m['watcher_cpu_pct']:.1f} % of a core.\n")


Bench.fanout = bench_fanout
Bench.table_fanout = staticmethod(table_fanout)


# ---- watchflood (one watcher's huge requests against another watcher) -------------

FLOOD_NAMES = 65000


def fifo_connect(pipes, name, timeout=10):
    """A raw client of the FIFO protocol (docs/protocol.md) that leaves the pipe's queue
    once connected, as a watcher may: (request fd, reply fd)."""
    path = os.path.join(pipes, name)
    deadline = time.time() + timeout
    lock = os.open(path + ".lock", os.O_RDWR)
    fcntl.lockf(lock, fcntl.LOCK_EX)
    try:
        while True:
            rep = os.open(path + ".reply", os.O_RDONLY | os.O_NONBLOCK)
            req = os.open(path, os.O_WRONLY)
            mine = (os.fstat(req).st_ino, os.fstat(rep).st_ino)
            # Nothing is sent before the server has renewed both nodes for this connection.
            while os.stat(path).st_ino == mine[0] or os.stat(path + ".reply").st_ino == mine[1]:
                if time.time() > deadline:
                    raise RuntimeError(f"no server took the connection on {name}")
                time.sleep(0.0002)
            try:
                first = os.read(rep, 1)
            except BlockingIOError:
                first = None
            if first == b"":  # a connection without replies: take a fresh one
                os.close(req)
                os.close(rep)
                continue
            os.set_blocking(rep, True)
            return req, rep
    finally:
        os.close(lock)


def bench_watchflood(self):
    """One raw watcher sends 65,000-name watch requests over and over (the same names,
    so the server's work per request is the lookup of every name) while another watcher
    follows a channel that changes every 10 ms: that watcher's delay with the flood
    against the same without it, in alternating rounds, and a plain host's write
    latency meanwhile. The worst delay over the baseline bounds how long one request
    held what the hosts and the other watchers need."""
    tool = os.path.join(self.b, "bench", "oq-fanout-bench")
    if not os.path.exists(tool):
        return {"skipped": f"no {tool}"}, []
    q = self.quick
    rounds, secs = (2, 2) if q else (5, 5)
    env = Env("watchflood")
    relay = self.start_relay(env, False)
    for name in ("FLOOD", "FLOODH"):
        run(env, [self.client, "register", name])
        wait_for(lambda: os.path.exists(os.path.join(env.pipes, f"oq_td_pipe-{name}-H.lock")), 10, f"the channel {name}")
    request = ("watch\t" + "\t".join(f"F{i}" for i in range(FLOOD_NAMES)) + "\r\n").encode()

    def flooded(flood):
        stop_flag = threading.Event()
        sent = [0]
        flooder = None
        if flood:
            flooder = fifo_connect(env.pipes, "oq_watch_pipe")

            def feed():
                try:
                    while not stop_flag.is_set():
                        view = memoryview(request)
                        while view:
                            view = view[os.write(flooder[0], view):]
                        sent[0] += 1
                except OSError:
                    pass

            def drain():
                try:
                    while os.read(flooder[1], 1 << 16):
                        pass
                except OSError:
                    pass
            threading.Thread(target=feed, daemon=True).start()
            threading.Thread(target=drain, daemon=True).start()
        # A plain host on another channel: how long each of its writes takes.
        writes = []
        def host():
            fd = os.open(os.path.join(env.pipes, "oq_td_pipe-FLOODH-H"), os.O_WRONLY)
            try:
                i = 0
                while not stop_flag.is_set():
                    t0 = time.perf_counter_ns()
                    os.write(fd, f"h{i}\n".encode())
                    writes.append(time.perf_counter_ns() - t0)
                    i += 1
                    time.sleep(0.01)
            except OSError:
                pass
            finally:
                os.close(fd)
        h = threading.Thread(target=host, daemon=True)
        h.start()
        f = os.path.join(tmp, f"watchflood-{int(flood)}-{len(per[flood])}.bin")
        j = run_json(env, [tool, "follow", "--name", "FLOOD", "--kind", "watch", "--followers", "1",
                           "--gap-us", "10000", "--seconds", str(secs), "--server-pid", str(relay.pid),
                           "--out", f], timeout=180)
        stop_flag.set()
        h.join(timeout=10)
        if flooder:
            os.close(flooder[0])  # the server ends the watch; the drain sees the end
            time.sleep(0.2)
            os.close(flooder[1])
        j["requests"] = sent[0]
        j["host_writes_ns"] = sorted(writes)
        samples[flood].extend(load_samples(f))
        return j

    per = {False: [], True: []}
    samples = {False: [], True: []}
    for r in range(rounds):
        order = (True, False) if r % 2 else (False, True)
        for flood in order:
            per[flood].append(flooded(flood))
        log(f"watchflood round {r + 1}/{rounds}: without p50 {per[False][-1]['p50_ns'] / 1e3:.0f} max "
            f"{per[False][-1]['max_ns'] / 1e3:.0f} us; with ({per[True][-1]['requests']} requests) p50 "
            f"{per[True][-1]['p50_ns'] / 1e3:.0f} max {per[True][-1]['max_ns'] / 1e3:.0f} us")
    stop(relay)
    out = {"names_per_request": FLOOD_NAMES, "rounds": rounds, "seconds_per_case": secs, "gap_us": 10000}
    for flood, key in ((False, "without_flood"), (True, "with_flood")):
        s = sorted(samples[flood])
        hw = sorted(x for j in per[flood] for x in j["host_writes_ns"])
        out[key] = {"n": len(s), "p50_us": pct(s, 0.5) / 1e3, "p99_us": pct(s, 0.99) / 1e3,
                    "max_us": (s[-1] if s else 0) / 1e3,
                    "requests_per_s": sum(j["requests"] for j in per[flood]) / (rounds * secs),
                    "server_cpu_pct": middle([j["server_cpu_pct"] for j in per[flood]]),
                    "host_write_p50_us": pct(hw, 0.5) / 1e3, "host_write_p99_us": pct(hw, 0.99) / 1e3,
                    "host_write_max_us": (hw[-1] if hw else 0) / 1e3}
    a, b = out["with_flood"], out["without_flood"]
    out["p50_ratio"] = a["p50_us"] / b["p50_us"] if b["p50_us"] else None
    out["longest_hold_bound_us"] = max(0.0, a["max_us"] - b["p50_us"])
    log(f"watchflood: delay p50 {b['p50_us']:.0f} -> {a['p50_us']:.0f} us, p99 {b['p99_us']:.0f} -> "
        f"{a['p99_us']:.0f} us, max {b['max_us']:.0f} -> {a['max_us']:.0f} us at {a['requests_per_s']:.1f} "
        f"requests/s; host write p99 {b['host_write_p99_us']:.0f} -> {a['host_write_p99_us']:.0f} us")
    # A figure to watch, not held to a target: the flood no longer holds the hub's lock
    # (p99 and max fell), but its reading and parsing take a core, and on a shared
    # machine the p50 ratio moves with the load (1.5-2.1x), so no bound is met reliably.
    return out, []


def table_watchflood(w, res):
    if res.get("skipped"):
        w(f"Watch flood skipped: {res['skipped']}.\n")
        return
    w(f"| one watcher of a channel changing every {res['gap_us'] // 1000} ms | delay p50 µs | p99 µs | max µs | "
      f"{res['names_per_request']:,}-name requests/s | server CPU % | host write p50 µs | p99 µs | max µs |")
    w("|---|---:|---:|---:|---:|---:|---:|---:|---:|")
    for key, what in (("without_flood", "alone"), ("with_flood", "while another watcher floods")):
        v = res[key]
        w(f"| {what} | {v['p50_us']:.0f} | {v['p99_us']:.0f} | {v['max_us']:.0f} | {v['requests_per_s']:.1f} | "
          f"{v['server_cpu_pct']:.1f} | {v['host_write_p50_us']:.1f} | {v['host_write_p99_us']:.1f} | "
          f"{v['host_write_max_us']:.0f} |")
    w("")
    ratio = f"{res['p50_ratio']:.2f}×" if res.get("p50_ratio") else "n/a"
    w(f"{res['rounds']} alternating rounds of {res['seconds_per_case']} s each; delay p50 with the flood {ratio} of "
      f"the p50 without. The worst delay with the flood, "
      f"less the p50 without it, bounds the longest that one request held the lock that hosts and other "
      f"watchers need: {res['longest_hold_bound_us']:.0f} µs.\n")


Bench.watchflood = bench_watchflood
Bench.table_watchflood = staticmethod(table_watchflood)


# ---- the bridge (orbiquill-bridge through a Mosquitto broker) ---------------------

def bench_bridge(self):
    """Signal latency across two bridges and a broker (a host write on A to a watcher on
    B holding it) against the broker's own publish-to-delivery latency, pinned and
    unpinned; the CPU of a bridge with 100 idle published channels; published channels
    per bridge before the latency doubles; a local receiver's get round trip with and
    without the bridge watching the channel."""
    bridge = os.path.join(self.b, "src", "bridge", "orbiquill-bridge")
    tool = os.path.join(self.b, "bench", "oq-bridge-bench")
    mosquitto = shutil.which("mosquitto") or "/usr/sbin/mosquitto"
    if not (os.path.exists(bridge) and os.path.exists(tool) and os.path.exists(mosquitto)):
        return {"skipped": "no orbiquill-bridge, oq-bridge-bench or mosquitto"}, []
    q = self.quick
    gap_ms = 10  # between host lines, plus up to as much again
    out = {"gap_ms": gap_ms}

    def free_port():
        with socket.socket() as sk:
            sk.bind(("127.0.0.1", 0))
            return sk.getsockname()[1]

    def world(tag, pinned, published, signed=False):
        """A broker, machine A (relay, a publishing bridge) and machine B (relay, a
        subscribing bridge for BENCH); the channels are hosted with data on A."""
        port = free_port()
        benv = Env(f"bridge-{tag}-broker")
        conf = os.path.join(benv.home, "mosquitto.conf")
        with open(conf, "w") as f:
            # Started by root, Mosquitto would become the user "mosquitto" otherwise.
            user = pwd.getpwuid(os.getuid()).pw_name
            f.write(f"listener {port} 127.0.0.1\nallow_anonymous true\nuser {user}\nlog_dest none\n")
        w = {"port": port, "procs": []}
        w["procs"].append(start(benv, cmd(pinned, mosquitto, "-c", conf)))
        def broker_up():
            try:
                socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
                return True
            except OSError:
                return False
        wait_for(broker_up, 10, "mosquitto")
        a, b = Env(f"bridge-{tag}-a"), Env(f"bridge-{tag}-b")
        w["a"], w["b"] = a, b
        w["relay_a"] = self.start_relay(a, pinned)
        w["relay_b"] = self.start_relay(b, pinned)
        w["procs"] += [w["relay_a"], w["relay_b"]]
        for name in published:
            run(a, cmd(pinned, self.client, "register", name))
        for name in published:
            wait_for(lambda: os.path.exists(os.path.join(a.pipes, f"oq_td_pipe-{name}-H.lock")), 10, name)
            run(a, cmd(pinned, self.client, "host", name, "seq=-1\tstart"))
        url = f"mqtt://127.0.0.1:{port}"
        args = [x for n in published for x in ("--publish", n)]
        keys = []
        if signed:
            # Both machines' bridges with one key: the master signs, the follower checks.
            keyfile = os.path.join(a.home, "key")
            fd = os.open(keyfile, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
            os.write(fd, (os.urandom(32).hex() + "\n").encode())
            os.close(fd)
            keys = ["--key-file", keyfile]
        w["pub"] = start(a, cmd(pinned, bridge, "--broker", url, *args, *keys))
        w["sub"] = start(b, cmd(pinned, bridge, "--broker", url, "--subscribe", "BENCH", *keys))
        w["procs"] += [w["pub"], w["sub"]]
        wait_for(lambda: subprocess.run([self.client, "get", "--timeout", "1", "BENCH"], env=b.env,
                                        capture_output=True, text=True).stdout.startswith("seq=-1"),
                 30, "the first line across the bridge")
        return w

    def end(w):
        for p in reversed(w["procs"]):
            stop(p)

    def summ(j):
        return {"n": j["n"], "p50_ms": j["p50_ns"] / 1e6, "p99_ms": j["p99_ns"] / 1e6, "mean_ms": j["mean_ns"] / 1e6}

    # Latency: the broker alone and across the bridges, in the same world, interleaved.
    sig_count, brk_count, rounds = (40, 100, 1) if q else (200, 300, 3)
    out["latency"] = {}
    for pinned in (True, False):
        mode = "pinned" if pinned else "unpinned"
        w = world(mode, pinned, ["BENCH"])
        sig, brk = [], []
        for _ in range(rounds):
            brk.append(run_json(w["a"], cmd(pinned, tool, "broker", "--port", str(w["port"]),
                                            "--count", str(brk_count), "--gap-ms", "5")))
            sig.append(run_json(w["a"], cmd(pinned, tool, "signal", "--home-a", w["a"].home, "--home-b", w["b"].home,
                                            "--name", "BENCH", "--count", str(sig_count), "--gap-ms", str(gap_ms)),
                                timeout=300))
        end(w)
        pick = lambda js: middle(js, key=lambda j: j["p50_ns"])
        s, k = summ(pick(sig)), summ(pick(brk))
        target = k["p50_ms"] + 0.5
        out["latency"][mode] = {"bridge": s, "broker": k, "p50_target_ms": target,
                                "p50_within_target": s["p50_ms"] <= target}
        log(f"bridge latency {mode}: across the bridge p50 {s['p50_ms']:.2f} ms p99 {s['p99_ms']:.2f} ms; "
            f"broker alone p50 {k['p50_ms']:.3f} ms p99 {k['p99_ms']:.3f} ms; target p50 <= {target:.2f} ms")

    # Signed signals: what signing and checking cost, and the latency across signing
    # bridges against plain ones, in one world each, taking turns.
    sj = [json.loads(l) for l in subprocess.run([tool, "sign", "--count", "20000" if q else "200000"],
                                                capture_output=True, text=True, check=True).stdout.splitlines()]
    cost = {j["case"]: {"p50_us": j["p50_ns"] / 1e3, "mean_us": j["mean_ns"] / 1e3} for j in sj}
    plain, signed = world("plain", True, ["BENCH"]), world("signed", True, ["BENCH"], signed=True)
    lat = {"plain": [], "signed": []}
    for _ in range(rounds):
        for kind, w in (("plain", plain), ("signed", signed)):
            lat[kind].append(run_json(w["a"], cmd(True, tool, "signal", "--home-a", w["a"].home, "--home-b",
                                                  w["b"].home, "--name", "BENCH", "--count", str(sig_count),
                                                  "--gap-ms", str(gap_ms)), timeout=300))
    end(plain)
    end(signed)
    pick = lambda js: middle(js, key=lambda j: j["p50_ns"])
    out["signing"] = {"cost": cost, "plain": summ(pick(lat["plain"])), "signed": summ(pick(lat["signed"]))}
    log(f"signing: {cost['sign']['mean_us']:.2f} µs to sign, {cost['verify']['mean_us']:.2f} µs to check a signal; "
        f"latency p50 {out['signing']['plain']['p50_ms']:.2f} ms plain, {out['signing']['signed']['p50_ms']:.2f} ms signed")

    # CPU of a publishing bridge with 100 idle published channels, and of A's server
    # (schedstat: on-CPU time, not ticks), once the first lines have gone across.
    seconds = 4 if q else 10
    n = 100
    w = world("idle", False, ["BENCH"] + [f"IDLE{i}" for i in range(1, n)])
    time.sleep(1)
    t0, b0, r0 = time.time(), cpu_ns(w["pub"].pid), cpu_ns(w["relay_a"].pid)
    time.sleep(seconds)
    dt = time.time() - t0
    bridge_pct = (cpu_ns(w["pub"].pid) - b0) / dt / 1e7
    relay_pct = (cpu_ns(w["relay_a"].pid) - r0) / dt / 1e7
    end(w)
    out["idle_cpu"] = {"channels": n, "seconds": round(dt, 1), "bridge_pct": bridge_pct, "server_pct": relay_pct}
    log(f"bridge CPU, {n} idle published channels: bridge {bridge_pct:.4f} %, server {relay_pct:.4f} % of a core "
        f"(target for the bridge < 0.1 %)")

    # Published channels per bridge before the signal latency doubles.
    steps = [1, 100, 200] if q else [1, 50, 100, 200, 400]
    count = 20 if q else 100
    out["scaling"] = []
    base = None
    for n in steps:
        names = ["BENCH"] + [f"SC{i}" for i in range(1, n)]
        w = None
        try:
            w = world(f"scale{n}", False, names)
            j = run_json(w["a"], cmd(False, tool, "signal", "--home-a", w["a"].home, "--home-b", w["b"].home,
                                     "--name", "BENCH", "--count", str(count), "--gap-ms", str(gap_ms)), timeout=300)
        except (RuntimeError, subprocess.TimeoutExpired) as e:
            # No signal came through at all: far past doubling.
            log(f"bridge with {n} published channels: no signal measured ({e})")
            out["scaling"].append({"channels": n, "failed": True})
            break
        finally:
            if w:
                end(w)
        s = summ(j)
        base = base or s["p50_ms"]
        out["scaling"].append({"channels": n, **s})
        log(f"bridge with {n} published channels: p50 {s['p50_ms']:.2f} ms p99 {s['p99_ms']:.2f} ms")
        if s["p50_ms"] > 2 * base:
            break
    ok = [x["channels"] for x in out["scaling"] if not x.get("failed") and x["p50_ms"] <= 2 * base]
    out["channels_before_latency_doubles"] = (f">= {max(ok)}" if len(ok) == len(out["scaling"]) else max(ok))

    # A local receiver's get (connect, get, leave) on a published channel, without and
    # with the bridge watching it, interleaved.
    gets = 1000 if q else 3000
    w = world("receiver", False, ["BENCH"])
    rr = {"without_bridge": [], "with_bridge": []}
    for _ in range(1 if q else 2):
        os.kill(w["pub"].pid, signal.SIGSTOP)
        rr["without_bridge"].append(run_json(w["a"], cmd(False, tool, "get", "--name", "BENCH", "--count", str(gets))))
        os.kill(w["pub"].pid, signal.SIGCONT)
        time.sleep(0.3)
        rr["with_bridge"].append(run_json(w["a"], cmd(False, tool, "get", "--name", "BENCH", "--count", str(gets))))
    end(w)
    rec = {}
    for k, js in rr.items():
        j = middle(js, key=lambda j: j["p99_ns"])
        rec[k] = {"n": j["n"], "p50_us": j["p50_ns"] / 1e3, "p99_us": j["p99_ns"] / 1e3}
    rec["p99_ratio"] = rec["with_bridge"]["p99_us"] / rec["without_bridge"]["p99_us"]
    out["receiver_get"] = rec
    log(f"local receiver get: p99 {rec['without_bridge']['p99_us']:.0f} us without the bridge, "
        f"{rec['with_bridge']['p99_us']:.0f} us with it watching ({rec['p99_ratio']:.2f}x; target <= 2x)")
    lat, idle = out["latency"]["pinned"], out["idle_cpu"]
    verdicts = [
        verdict("bridge signal p50 (host write on A to a watcher on B) ≤ broker p50 + 0.5 ms",
                f"≤ {lat['p50_target_ms']:.2f} ms", lat["p50_within_target"],
                f"{lat['bridge']['p50_ms']:.2f} ms pinned (broker {lat['broker']['p50_ms']:.2f} ms), "
                f"{out['latency']['unpinned']['bridge']['p50_ms']:.2f} ms unpinned "
                f"(broker {out['latency']['unpinned']['broker']['p50_ms']:.2f} ms)"),
        verdict(f"CPU of a bridge with {idle['channels']} idle published channels", "< 0.1 % of a core",
                idle["bridge_pct"] < 0.1, f"{idle['bridge_pct']:.3f} % (server {idle['server_pct']:.3f} %)"),
        verdict("a local receiver's get p99, with / without the bridge watching", "≤ 2",
                rec["p99_ratio"] <= 2, f"{rec['p99_ratio']:.2f}"),
    ]
    return out, verdicts


def table_bridge(w, res):
    if res.get("skipped"):
        w(f"Bridge cases skipped: {res['skipped']}.\n")
        return
    w(f"| across the bridge (host lines {res['gap_ms']}–{2 * res['gap_ms']} ms apart) | mode | p50 ms | p99 ms | "
      f"broker alone p50 ms | broker alone p99 ms |")
    w("|---|---|---:|---:|---:|---:|")
    for mode, v in res["latency"].items():
        w(f"| signal: host write on A to a watcher on B | {mode} | {v['bridge']['p50_ms']:.2f} | {v['bridge']['p99_ms']:.2f} | "
          f"{v['broker']['p50_ms']:.3f} | {v['broker']['p99_ms']:.3f} |")
    w("")
    if "signing" in res:
        sg = res["signing"]
        w(f"Signed signals (`--key-file`): signing one costs {sg['cost']['sign']['mean_us']:.2f} µs, checking it "
          f"{sg['cost']['verify']['mean_us']:.2f} µs (mean; p50 {sg['cost']['sign']['p50_us']:.2f} and "
          f"{sg['cost']['verify']['p50_us']:.2f} µs); across the bridges, pinned, p50 "
          f"{sg['plain']['p50_ms']:.2f} ms plain and {sg['signed']['p50_ms']:.2f} ms signed "
          f"(p99 {sg['plain']['p99_ms']:.2f} and {sg['signed']['p99_ms']:.2f} ms).")
        w("")
    c = res["idle_cpu"]
    w(f"CPU with {c['channels']} idle published channels, over {c['seconds']} s: bridge {c['bridge_pct']:.3f} %, "
      f"server {c['server_pct']:.3f} % of a core.")
    w(f"Published channels per bridge before the latency doubles: {res['channels_before_latency_doubles']}.")
    r = res["receiver_get"]
    w(f"A local receiver's get: p99 {r['without_bridge']['p99_us']:.0f} µs without the bridge, "
      f"{r['with_bridge']['p99_us']:.0f} µs with it watching ({r['p99_ratio']:.2f}×).\n")


Bench.bridge = bench_bridge
Bench.table_bridge = staticmethod(table_bridge)


def bench_net(self):
    """Across namespaces (tests/net, as root): every follower's link behind 20 ms ± 5 ms,
    the delay from a host write on the master to held on each follower against
    mosquitto_sub on the same follower, and the master bridge's and the broker's CPU."""
    if os.geteuid() != 0:
        return {"skipped": "needs root, to make network namespaces"}, []
    followers, seconds = (5, 8) if self.quick else (50, 30)
    with tempfile.TemporaryDirectory() as d:
        out = os.path.join(d, "net.json")
        r = subprocess.run([os.path.join(ROOT, "tests", "net", "run"), "--bench", "--build", self.b,
                            "--followers", str(followers), "--seconds", str(seconds), "--json", out],
                           stdin=subprocess.DEVNULL, timeout=900)
        if r.returncode == 77:
            return {"skipped": "the network test bed cannot run here (its message above says why)"}, []
        if r.returncode != 0:
            raise RuntimeError(f"tests/net/run --bench: status {r.returncode}")
        with open(out) as f:
            lat = json.load(f)["latency"]
    verdicts = [
        verdict(f"net: host write on the master to held on {followers} followers behind 20 ± 5 ms, p50 over "
                "mosquitto_sub's on the same machines", "≤ 0.5 ms", lat["p50_met"],
                f"+{lat['p50_over_ms']:.2f} ms ({lat['held_p50_ms']:.2f} against {lat['sub_p50_ms']:.2f} ms)"),
        verdict("net: the same, p99 over mosquitto_sub's", "≤ 2 ms", lat["p99_met"],
                f"+{lat['p99_over_ms']:.2f} ms ({lat['held_p99_ms']:.2f} against {lat['sub_p99_ms']:.2f} ms)"),
    ]
    return lat, verdicts


def table_net(w, res):
    if res.get("skipped"):
        w(f"Net cases skipped: {res['skipped']}.\n")
        return
    w(f"| across namespaces, {res['followers']} followers behind 20 ± 5 ms, {res['rate_per_s']:g} lines/s "
      f"for {res['seconds']:g} s | p50 ms | p99 ms |")
    w("|---|---:|---:|")
    w(f"| host write on the master to held on a follower | {res['held_p50_ms']:.2f} | {res['held_p99_ms']:.2f} |")
    w(f"| host write to mosquitto_sub's receipt on the same follower | {res['sub_p50_ms']:.2f} | {res['sub_p99_ms']:.2f} |")
    if "relay_p50_ms" in res:
        w(f"| host write to the follower's relay server taking the line | {res['relay_p50_ms']:.2f} | "
          f"{res['relay_p99_ms']:.2f} |")
    w("")
    w("Each time is stamped by the process that holds the line (the watcher, mosquitto_sub, the relay "
      "server), not by the bed that reads their output.")
    w(f"{res['samples']} lines held. CPU meanwhile: master bridge {res['master_bridge_cpu_pct']:.2f} %, "
      f"broker {res['broker_cpu_pct']:.2f} % of a core.\n")


Bench.net = bench_net
Bench.table_net = staticmethod(table_net)


# Each part is a method of Bench that returns (its results, its verdicts); the results
# go under the key given here, and the table of the run has, in this order, the
# section (a method of Bench) of each part that ran.
PARTS = {
    "latency": ("get_round_trip", "table_latency"),
    "wine": ("wine", "table_wine"),
    "ingest": ("host_ingest", "table_ingest"),
    "scale": ("scale", "table_scale"),
    "fanout": ("fanout", "table_fanout"),
    "watchflood": ("watch_flood", "table_watchflood"),
    "bridge": ("bridge", "table_bridge"),
    "net": ("net", "table_net"),
}


def load_average():
    with open("/proc/loadavg") as f:
        return ", ".join(f.read().split()[:3])


def keep_earlier_parts(results, parts, path):
    """A full run of some parts keeps the parts that it did not run from the full run
    before it (with that run's time and load), so that latest.* stays whole."""
    try:
        with open(path) as f:
            earlier = json.load(f)
    except (OSError, ValueError):
        return
    if earlier.get("quick"):
        return
    kept = {}
    for part, (key, _) in PARTS.items():
        if part in parts or key not in earlier:
            continue
        results[key] = earlier[key]
        results.setdefault("verdicts", []).extend(v for v in earlier.get("verdicts", []) if v.get("part") == part)
        kept[part] = earlier.get("earlier_parts", {}).get(part) or {
            "started": earlier.get("started"), "load_before": earlier.get("machine", {}).get("load_before")}
    if kept:
        results["earlier_parts"] = kept


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--out", help="where to write latest.* (default bench/results, bench/results/quick for --quick)")
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--win-build", help="Windows build with orbiquill-relay.exe and oq-bench-win.exe")
    ap.add_argument("--only", default=",".join(PARTS), help=f"comma-separated parts of {', '.join(PARTS)}")
    a = ap.parse_args()
    parts = [p for p in a.only.split(",") if p]
    unknown = [p for p in parts if p not in PARTS]
    if unknown or not parts:
        ap.error(f"--only: unknown part {', '.join(unknown) or '(none)'}; the parts are {', '.join(PARTS)}")
    # A quick run judges nothing, so it must not replace the figures of the last full run.
    a.out = a.out or os.path.join(ROOT, "bench", "results", *(["quick"] if a.quick else []))
    b = Bench(a.build, a.quick, a.win_build)
    b.results["machine"]["load_before"] = load_average()
    t0 = time.time()
    for part in parts:
        try:
            results, verdicts = getattr(b, part)()
        except (RuntimeError, OSError, subprocess.SubprocessError) as e:
            log(f"bench: {part}: {e}")
            return 1
        b.results[PARTS[part][0]] = results
        b.results.setdefault("verdicts", []).extend(dict(v, part=part) for v in verdicts)
    b.results["seconds"] = round(time.time() - t0, 1)
    b.results["machine"]["load_after"] = load_average()
    if not a.quick:
        keep_earlier_parts(b.results, parts, os.path.join(a.out, "latest.json"))
    b.write(a.out)
    missed = [v for v in b.results.get("verdicts", []) if v["met"] is False]
    for v in missed:
        log(f"bench: target not met: {v['what']}: {v['achieved']} (target {v['target']})")
    if missed and a.quick:
        # A quick run checks that every part works; its few rounds judge nothing.
        log("bench: --quick: too few rounds to hold the figures to their targets; a full run judges them")
        return 0
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
