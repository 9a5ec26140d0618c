#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The network test bed: machines as network namespaces on a bridge of their own, a
broker, a master, followers and an attacker, with faults made by nftables (silent
cuts) and vde's wirefilter (delay, jitter, loss), and a checker that reads what every
follower held.

  tests/net/run [--long] [--followers N] [--cases a,b] [--json FILE]
  tests/net/run --bench [--followers N] [--json FILE]

Everything lives in namespaces named oqn<PID>-*: the switch (its bridge, the delay
links and the cut rules) and one per machine. Nothing is made in the caller's own
namespace, and every address used (10.77.0.0/24) exists only inside them."""

import argparse
import ctypes
import json
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PREFIX = "oqn"
NET = "10.77.0."
CHANNEL = "ACC1"
STATUS = "STATUS"
# The time of every presence the attacker makes up: no master of this bed says it.
FORGED_TIME = "2099-01-01T00:00:00.000Z"
KEEPALIVE = 5
# What the bed adds to two keepalives before it calls a detection late: the broker's
# own keepalive check (it gives a client up after one and a half keepalives, checked
# once a second) and the scheduling of a machine shared with other work, which took a
# master's will to 12.7 s once.
DETECT_SLACK = 5.0
# From a fault's end: a reconnect pause (up to 5 s), a keepalive for a retransmission
# that TCP backed off during the cut, and the connection itself.
RECOVER_BOUND = 2 * KEEPALIVE + 5.0
# The master's heartbeat (its keepalive): a follower that takes no new presence for two
# of them and its slack (at least a heartbeat, two of its keepalives and 3 s in all)
# shows the master offline; the bed adds the slack of a loaded machine.
HEARTBEAT = KEEPALIVE
SILENCE_AFTER = max(2 * HEARTBEAT + 2, HEARTBEAT + 2 * KEEPALIVE + 3)
SILENCE_BOUND = SILENCE_AFTER + DETECT_SLACK
SILENT = "the master is silent since"

libc = ctypes.CDLL(None, use_errno=True)


def now():
    return time.time()


def log(msg):
    sys.stdout.write(msg + "\n")
    sys.stdout.flush()


def die_with_parent():
    # A bed killed with SIGKILL takes its processes with it; its namespaces are cleaned
    # by the next run (their owner's PID is gone).
    libc.prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


def sh(*argv, check=True, quiet=False):
    r = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if check and r.returncode != 0:
        raise RuntimeError(f"{' '.join(argv)}: {r.stderr.strip() or 'status %d' % r.returncode}")
    return r.stdout


def ns_exists_owner_gone(name):
    m = re.match(rf"^{PREFIX}(\d+)-", name)
    if not m:
        return False
    pid = int(m.group(1))
    if pid == os.getpid():
        return False
    try:
        os.kill(pid, 0)
        return False
    except ProcessLookupError:
        return True
    except PermissionError:
        return False


def netns_list():
    out = sh("ip", "netns", "list", check=False)
    return [line.split()[0] for line in out.splitlines() if line.strip()]


def clean_leftovers():
    """Namespaces of earlier runs whose bed is gone: their processes, then themselves."""
    for name in netns_list():
        if not ns_exists_owner_gone(name):
            continue
        for pid in sh("ip", "netns", "pids", name, check=False).split():
            try:
                os.kill(int(pid), signal.SIGKILL)
            except (ProcessLookupError, ValueError):
                pass
        sh("ip", "netns", "del", name, check=False)
        log(f"net: removed {name}, left by a run that is gone")
    # And the homes and logs of such runs.
    tmp = tempfile.gettempdir()
    for d in os.listdir(tmp):
        m = re.match(r"^oq-net-(\d+)-", d)
        if m and ns_exists_owner_gone(f"{PREFIX}{m.group(1)}-"):
            shutil.rmtree(os.path.join(tmp, d), ignore_errors=True)


class Recorder:
    """Every line a process writes, with the time it was read or, for a process that
    stamps its lines (a first field of seconds since the epoch, taken when it got the
    line), that time: this process's reader threads share one interpreter lock, and
    with a hundred of them the time a line is read measures their queue, not the
    system."""

    def __init__(self, stream, name, on_line=None, stamped=False):
        self.on_line = on_line
        self.stamped = stamped
        self.lines = []
        self.read_at = []  # when this process read each line of self.lines
        self.relay_at = []  # stamped=2: when the relay server took each line (or None)
        self.cv = threading.Condition()
        self.name = name
        self.t = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self.t.start()

    def _read(self, stream):
        for raw in stream:
            t = r = now()
            relay = None
            line = raw.rstrip("\n")
            if self.stamped:
                stamp, tab, rest = line.partition("\t")
                try:
                    if tab:
                        t, line = float(stamp), rest
                except ValueError:
                    pass
            if self.stamped == 2 and "\t" in line:
                stamp, _tab, rest = line.partition("\t")
                try:
                    relay = float(stamp)
                    line = rest
                except ValueError:
                    line = rest if stamp == "-" else line
            with self.cv:
                self.lines.append((t, line))
                self.read_at.append(r)
                self.relay_at.append(relay)
                self.cv.notify_all()
            if self.on_line:
                self.on_line(t, line)
        with self.cv:
            self.cv.notify_all()

    def wait_for(self, pred, timeout, what):
        deadline = now() + timeout
        with self.cv:
            while True:
                for t, line in self.lines:
                    if pred(line):
                        return t
                left = deadline - now()
                if left <= 0:
                    raise RuntimeError(f"{self.name}: no {what} within {timeout:.0f} s")
                self.cv.wait(min(left, 1.0))


class Bed:
    def __init__(self, args):
        self.a = args
        self.tag = f"{PREFIX}{os.getpid()}-"
        self.procs = []
        self.namespaces = []
        self.bin = os.path.join(os.path.abspath(args.build), "src")
        self.bridge_bin = os.path.join(self.bin, "bridge", "orbiquill-bridge")
        self.watch_stamp = os.path.join(os.path.abspath(args.build), "tests", "net", "watch_stamp")
        for b in (os.path.join(self.bin, "orbiquill-relay"), self.bridge_bin, self.watch_stamp):
            if not os.access(b, os.X_OK):
                sys.exit(f"net: {b} is missing: build the tree first (cmake --build {args.build})")
        self.tmp = tempfile.mkdtemp(prefix=f"oq-net-{os.getpid()}-")
        self.sw = self.tag + "sw"
        self.machines = {}
        self.delayed = {}
        self.sent = {}  # seq -> (write time, line)
        self.sent_order = []
        self.sent_lock = threading.Lock()
        self.driving = False
        self.followers = []

    # ---- namespaces and links -------------------------------------------------------
    def add_machine(self, name, octet):
        ns = self.tag + name
        port = f"p{octet}"
        mac = f"02:77:00:00:00:{octet:02x}"
        sh("ip", "netns", "add", ns)
        self.namespaces.append(ns)
        sh("ip", "-n", self.sw, "link", "add", port, "type", "veth", "peer", "name", "eth0", "netns", ns)
        sh("ip", "-n", self.sw, "link", "set", port, "master", "br0", "up")
        sh("ip", "-n", ns, "link", "set", "eth0", "address", mac)
        sh("ip", "-n", ns, "addr", "add", f"{NET}{octet}/24", "dev", "eth0")
        sh("ip", "-n", ns, "link", "set", "eth0", "up")
        sh("ip", "-n", ns, "link", "set", "lo", "up")
        home = os.path.join(self.tmp, name)
        os.makedirs(os.path.join(home, ".wine", "dosdevices", "pipe"))
        m = {"name": name, "ns": ns, "ip": f"{NET}{octet}", "mac": mac, "port": port, "home": home,
             "octet": octet}
        self.machines[name] = m
        return m

    def static_arp(self, m, peers):
        for p in peers:
            sh("ip", "-n", m["ns"], "neigh", "replace", p["ip"], "lladdr", p["mac"], "dev", "eth0",
               "nud", "permanent")

    def build_network(self, followers):
        clean_leftovers()
        sh("ip", "netns", "add", self.sw)
        self.namespaces.append(self.sw)
        sh("ip", "-n", self.sw, "link", "set", "lo", "up")
        sh("ip", "-n", self.sw, "link", "add", "br0", "type", "bridge")
        sh("ip", "-n", self.sw, "link", "set", "br0", "up")
        self.nsrun(self.sw, "nft", "add table bridge oqcut")
        self.nsrun(self.sw, "nft", "add chain bridge oqcut pass { type filter hook forward priority 0 ; policy accept ; }")
        brokers = [self.add_machine("broker", 2)]
        if self.a.two_brokers:
            brokers.append(self.add_machine("broker2", 3))
        master = self.add_machine("master", 4)
        attacker = self.add_machine("attacker", 5)
        self.followers = [self.add_machine(f"f{i + 1}", 11 + i) for i in range(followers)]
        clients = [master, attacker] + self.followers
        for b in brokers:
            self.static_arp(b, clients + [x for x in brokers if x is not b])
        for c in clients:
            self.static_arp(c, brokers)

    def nsrun(self, ns, *argv, check=True):
        if len(argv) == 2 and argv[0] == "nft":
            argv = ("nft", argv[1])
        return sh("nsenter", f"--net=/run/netns/{ns}", "--", *argv, check=check)

    # ---- processes --------------------------------------------------------------------
    def spawn(self, m, argv, name, stdout_pipe=False, stdin_pipe=False, ns=None, on_line=None, stamped=False):
        env = dict(os.environ)
        if m is not None:
            env["HOME"] = m["home"]
        logdir = os.path.join(self.tmp, "logs")
        os.makedirs(logdir, exist_ok=True)
        err = open(os.path.join(logdir, name + ".err"), "a")
        p = subprocess.Popen(["nsenter", f"--net=/run/netns/{ns or m['ns']}", "--"] + argv, env=env,
                             stdin=subprocess.PIPE if stdin_pipe else subprocess.DEVNULL,
                             stdout=subprocess.PIPE if stdout_pipe else err, stderr=err,
                             text=True, bufsize=1, start_new_session=True, preexec_fn=die_with_parent)
        p.oq_name = name
        p.oq_err = err.name
        self.procs.append(p)
        p.rec = Recorder(p.stdout, name, on_line, stamped) if stdout_pipe else None
        return p

    def stop(self, p, sig=signal.SIGTERM, wait=10):
        if p.poll() is None:
            try:
                os.killpg(p.pid, signal.SIGCONT)
                os.killpg(p.pid, sig)
            except ProcessLookupError:
                pass
            try:
                p.wait(wait)
            except subprocess.TimeoutExpired:
                os.killpg(p.pid, signal.SIGKILL)
                p.wait()
        if p in self.procs:
            self.procs.remove(p)

    def errlog(self, p):
        try:
            with open(p.oq_err) as f:
                return f.read()
        except OSError:
            return ""

    def wait_err(self, p, pattern, timeout, after=0):
        deadline = now() + timeout
        rx = re.compile(pattern)
        while now() < deadline:
            text = self.errlog(p)
            if len(rx.findall(text)) > after:
                return
            if p.poll() is not None:
                raise RuntimeError(f"{p.oq_name} ended ({p.returncode}): {text[-2000:]}")
            time.sleep(0.05)
        raise RuntimeError(f"{p.oq_name}: no '{pattern}' within {timeout} s: {self.errlog(p)[-2000:]}")

    def start_relay(self, m, wait=True):
        p = self.spawn(m, [os.path.join(self.bin, "orbiquill-relay")], m["name"] + "-relay", stdout_pipe=True)
        m["relay"] = p
        if wait:
            self.wait_relay(m)
        return p

    def wait_relay(self, m):
        m["relay"].rec.wait_for(lambda l: "OrbiquillRelayServer started" in l, 60, "start line")

    def start_broker(self, m, persistence=False):
        d = os.path.join(m["home"], "mosquitto")
        os.makedirs(d, exist_ok=True)
        conf = os.path.join(d, "mosquitto.conf")
        lines = [f"listener 1883 {m['ip']}", "allow_anonymous true", "user root", "log_dest stderr",
                 "log_type error", "log_type warning", "log_type notice", "log_type information",
                 f"persistence {'true' if persistence else 'false'}", f"persistence_location {d}/",
                 # saved each second, so that a broker killed with SIGKILL has something to restore
                 "autosave_interval 1", "set_tcp_nodelay true"]
        if m.get("bridge_to"):
            b = m["bridge_to"]
            # Mosquitto's own bridge: everything under the prefix comes over from the
            # master's broker, user properties (the signature) and retained flags kept.
            lines += ["connection up", f"address {b['ip']}:1883", "topic orbiquill/# in 1",
                      "bridge_protocol_version mqttv50", f"keepalive_interval {KEEPALIVE}",
                      "restart_timeout 1 5", "try_private false", "cleansession true"]
        with open(conf, "w") as f:
            f.write("\n".join(lines) + "\n")
        before = os.path.join(self.tmp, "logs", m["name"] + "-mosquitto.err")
        seen = open(before).read().count(" running") if os.path.exists(before) else 0
        p = self.spawn(m, ["mosquitto", "-c", conf], m["name"] + "-mosquitto")
        self.wait_err(p, r" running", 30, after=seen)
        m["broker"] = p
        return p

    def key_file(self):
        path = os.path.join(self.tmp, "key")
        if not os.path.exists(path):
            fd = os.open(path, os.O_WRONLY | os.O_CREAT, 0o600)
            os.write(fd, (os.urandom(32).hex() + "\n").encode())
            os.close(fd)
        return path

    def start_master_bridge(self, broker):
        m = self.machines["master"]
        p = self.spawn(m, [self.bridge_bin, "--broker", f"mqtt://{broker['ip']}", "--publish", CHANNEL,
                           "--key-file", self.key_file(), "--client-id", "master",
                           "--keepalive", str(KEEPALIVE)], "master-bridge")
        m["bridge"] = p
        return p

    def start_follower_bridge(self, f, broker):
        p = self.spawn(f, [self.bridge_bin, "--broker", f"mqtt://{broker['ip']}", "--subscribe", CHANNEL,
                           "--status-channel", STATUS, "--key-file", self.key_file(),
                           "--client-id", f["name"], "--keepalive", str(KEEPALIVE)], f["name"] + "-bridge")
        f["bridge"] = p
        return p

    def start_watcher(self, f, names=(CHANNEL, STATUS), relay_times=False):
        f.setdefault("data", [])
        f.setdefault("status", [])
        f.setdefault("since", [])

        def on_line(t, line):
            name, tab, rest = line.partition("\t")
            if not tab:
                return
            if name == CHANNEL:
                f["data"].append((t, rest))
            elif name == STATUS:
                fields = rest.split("\t")
                if len(fields) >= 5:
                    f["status"].append((t, fields[1], fields[4]))
                if len(fields) >= 6:
                    f["since"].append((t, fields[4], fields[5]))
        # orbiquill-client watch --names, with each line stamped when it was taken.
        # With relay_times, also when the relay server took each line.
        p = self.spawn(f, [self.watch_stamp, *(["--relay-times"] if relay_times else []), *names],
                       f["name"] + "-watch", stdout_pipe=True, on_line=on_line, stamped=2 if relay_times else 1)
        f.setdefault("watchers", []).append(p)
        return p

    def start_sub(self, f, broker):
        p = self.spawn(f, ["stdbuf", "-oL", "mosquitto_sub", "-h", broker["ip"], "-t", f"orbiquill/{CHANNEL}",
                           "-q", "1", "-V", "5", "-i", f["name"] + "-sub", "-F", "%U\\t%p"],
                       f["name"] + "-sub", stdout_pipe=True, stamped=True)
        f["sub"] = p
        return p

    def start_attacker(self, broker, broker2=None):
        m = self.machines["attacker"]
        p = self.spawn(m, [sys.executable, os.path.abspath(__file__), "attacker", broker["ip"],
                           *([broker2["ip"]] if broker2 else [])], "attacker", stdout_pipe=True)
        m["proc"] = p
        return p

    # ---- the driver -------------------------------------------------------------------
    def start_driver(self, rate):
        m = self.machines["master"]
        sh("env", f"HOME={m['home']}", os.path.join(self.bin, "orbiquill-client"), "register", CHANNEL)
        p = self.spawn(m, [os.path.join(self.bin, "orbiquill-client"), "host", CHANNEL], "driver", stdin_pipe=True)
        self.driver = p
        self.driving = True
        self.rate = rate

        def drive():
            seq = 0
            period = 1.0 / rate
            nxt = now()
            while self.driving:
                seq += 1
                with self.sent_lock:
                    # The time as close to the write as this thread can take it.
                    t = now()
                    line = f"{seq}\t{int(t * 1e6)}\tEURUSD\tbuy\t1.0850"
                    self.sent[seq] = (t, line)
                    self.sent_order.append(seq)
                try:
                    p.stdin.write(line + "\n")
                    p.stdin.flush()
                except (BrokenPipeError, ValueError):
                    return
                nxt += period
                time.sleep(max(0.0, nxt - now()))

        self.driver_thread = threading.Thread(target=drive, daemon=True)
        self.driver_thread.start()

    def latest_seq_at(self, t):
        with self.sent_lock:
            best = 0
            for s in reversed(self.sent_order):
                if self.sent[s][0] <= t:
                    best = s
                    break
            return best

    # ---- faults -------------------------------------------------------------------------
    def cut(self, a, b, one_way=False):
        """Drops every frame from a to b (and from b to a unless one_way) in the switch:
        no reset, no unreachable, as when a cable or a NAT's memory goes."""
        handles = []
        pairs = [(a, b)] if one_way else [(a, b), (b, a)]
        for x, y in pairs:
            out = self.nsrun(self.sw, "nft", "-e", "-a", "add", "rule", "bridge", "oqcut", "pass", "ether", "saddr",
                             x["mac"], "ether", "daddr", y["mac"], "drop")
            handles.append(re.search(r"# handle (\d+)", out).group(1))
        return handles

    def heal(self, handles):
        for h in handles:
            self.nsrun(self.sw, "nft", "delete", "rule", "bridge", "oqcut", "pass", "handle", h)

    def delay(self, m, ms, jitter, loss):
        """Puts wirefilter into m's link: m's port moves to a bridge of its own with a tap
        that vde_switch serves, and wirefilter joins that switch to a second tap on the
        main bridge."""
        o = m["octet"]
        d = os.path.join(self.tmp, f"vde{o}")
        os.makedirs(d, exist_ok=True)
        ta, tb, br = f"ta{o}", f"tb{o}", f"d{o}"
        sw = self.sw
        sh("ip", "-n", sw, "tuntap", "add", ta, "mode", "tap")
        sh("ip", "-n", sw, "tuntap", "add", tb, "mode", "tap")
        sh("ip", "-n", sw, "link", "add", br, "type", "bridge")
        vs = self.spawn(None, ["vde_switch", "--hub", "--tap", ta, "--sock", d], f"vde{o}", stdin_pipe=True, ns=sw)
        deadline = now() + 20
        while not os.path.exists(os.path.join(d, "ctl")):
            if now() > deadline or vs.poll() is not None:
                raise RuntimeError(f"vde_switch for {m['name']}: {self.errlog(vs)}")
            time.sleep(0.05)
        argv = ["wirefilter", "-v", f"{d}:tap://{tb}", "-d", f"{ms}+{jitter}"]
        if loss:
            argv += ["-l", str(loss)]
        wf = self.spawn(None, argv, f"wirefilter{o}", stdin_pipe=True, ns=sw)
        for dev, master in ((ta, br), (tb, "br0")):
            sh("ip", "-n", sw, "link", "set", dev, "master", master, "up")
        sh("ip", "-n", sw, "link", "set", br, "up")
        # A tap has carrier once its program holds it.
        deadline = now() + 20
        while any("NO-CARRIER" in sh("ip", "-n", sw, "link", "show", t) for t in (ta, tb)):
            if now() > deadline or wf.poll() is not None or vs.poll() is not None:
                raise RuntimeError(f"wirefilter for {m['name']}: {self.errlog(wf)} {self.errlog(vs)}")
            time.sleep(0.05)
        sh("ip", "-n", sw, "link", "set", m["port"], "master", br)
        self.delayed[m["name"]] = (vs, wf)

    def undelay(self, m):
        o = m["octet"]
        sw = self.sw
        sh("ip", "-n", sw, "link", "set", m["port"], "master", "br0")
        vs, wf = self.delayed.pop(m["name"])
        self.stop(wf)
        self.stop(vs)
        for dev in (f"ta{o}", f"tb{o}", f"d{o}"):
            sh("ip", "-n", sw, "link", "del", dev, check=False)

    # ---- the checker ------------------------------------------------------------------
    def held(self, f):
        """(time, line) of each line of the channel that f's watchers saw, and (time,
        broker, master) of each status line, in the order they came."""
        return list(f.get("data", [])), list(f.get("status", []))

    def seq_of(self, line):
        try:
            return int(line.split("\t", 1)[0])
        except ValueError:
            return None

    def holds_latest(self, f, seq):
        """When f first held line seq or a later one (the lines held only grow, which the
        checker holds them to), or None."""
        data = f.get("data", [])
        first = None
        for i in range(len(data) - 1, -1, -1):
            t, line = data[i]
            s = self.seq_of(line)
            if s is None or self.sent.get(s, (0, None))[1] != line:
                continue
            if s < seq:
                break
            first = t
        return first

    def status_at(self, f, t):
        st = f.get("status", [])
        for i in range(len(st) - 1, -1, -1):
            if st[i][0] <= t:
                return st[i][1], st[i][2]
        return None, None


def attacker_main(host, host2=None):
    """Captures the master's signed messages, lines and presence, and replays them,
    altered or not, and publishes forged ones, all retained, for as long as it runs.
    What it makes up carries the time FORGED_TIME (a line's payload starts with X), by
    which the checker knows it should it ever be held or shown. It also replays the
    master's current presence (the newest it has seen) on each broker it reaches, the
    second one (host2) too: no sign of life for a master that has gone silent there."""
    import paho.mqtt.client as mqtt
    from paho.mqtt.packettypes import PacketTypes
    from paho.mqtt.properties import Properties

    captured = []
    presences = []  # (topic, payload, user properties) of the master's presence messages
    kinds = ("replayed", "forged", "unsigned", "altered",
             "presence-replayed", "presence-forged", "presence-unsigned", "presence-altered", "presence-current")
    counts = {k: 0 for k in kinds}
    data_topic = f"orbiquill/{CHANNEL}"
    master_presence = "orbiquill/$presence/master"

    def on_message(c, u, msg):
        up = getattr(msg.properties, "UserProperty", None)
        if not up:
            return
        if msg.topic == data_topic and not msg.payload.startswith(b"X"):
            captured.append((msg.payload, list(up)))
            del captured[:-200]
        elif msg.topic.startswith("orbiquill/$presence/") and FORGED_TIME.encode() not in msg.payload:
            presences.append((msg.topic, msg.payload, list(up)))
            del presences[:-50]

    def subscribe(c, *_a):
        c.subscribe([(data_topic, 1), ("orbiquill/$presence/+", 1)])

    # Per broker: the master's newest presence seen there, by its sequence number.
    current = [{}, {}]

    def keep_current(i):
        def on_msg(c, u, msg):
            up = getattr(msg.properties, "UserProperty", None)
            if msg.topic != master_presence or not up:
                return
            seq = dict(up).get("oq-seq", "")
            if seq.isdigit() and int(seq) > current[i].get("seq", -1):
                current[i].update({"seq": int(seq), "payload": msg.payload, "up": list(up)})
        return on_msg

    c = mqtt.Client(client_id="attacker", protocol=mqtt.MQTTv5)
    c.on_message = on_message
    c.on_connect = subscribe
    c.reconnect_delay_set(0.2, 2)
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *a: stop.set())
    c.connect_async(host, 1883, keepalive=5)
    c.loop_start()
    c.message_callback_add(master_presence, lambda cl, u, msg: (on_message(cl, u, msg), keep_current(0)(cl, u, msg)))
    clients = [c]
    if host2:
        c2 = mqtt.Client(client_id="attacker2", protocol=mqtt.MQTTv5)
        c2.on_message = keep_current(1)
        c2.on_connect = lambda cl, *_a: cl.subscribe([(master_presence, 1)])
        c2.reconnect_delay_set(0.2, 2)
        c2.connect_async(host2, 1883, keepalive=5)
        c2.loop_start()
        clients.append(c2)
    n = 0

    def forged_sig():
        return [("oq-seq", str(10 ** 12 + n)), ("oq-time", str(int(time.time() * 1e6))),
                ("oq-sig", os.urandom(32).hex())]
    while not stop.wait(0.15):
        n += 1
        kind = kinds[n % len(kinds)]
        props = Properties(PacketTypes.PUBLISH)
        topic = data_topic
        if kind in ("replayed", "altered"):
            if len(captured) < 2:
                continue
            payload, up = random.choice(captured[:-1])
            props.UserProperty = up
            if kind == "altered":
                payload = b"X" + payload
        elif kind == "forged":
            payload = f"X{n}\t0\tEURUSD\tsell\t9.9999".encode()
            props.UserProperty = forged_sig()
        elif kind == "unsigned":
            payload = f"X{n}\t0\tEURUSD\tsell\t9.9999".encode()
        elif kind == "presence-current":
            for i, cl in enumerate(clients):
                cur = dict(current[i])
                if not cur:
                    continue
                pr = Properties(PacketTypes.PUBLISH)
                pr.UserProperty = cur["up"]
                if cl.publish(master_presence, cur["payload"], qos=1, retain=True, properties=pr).rc == 0:
                    counts[kind] += 1
            continue
        elif kind in ("presence-replayed", "presence-altered"):
            if not presences:
                continue
            topic, payload, up = random.choice(presences)
            props.UserProperty = up
            if kind == "presence-altered":
                # Its own signature kept, its state turned and its time made up.
                f = payload.decode(errors="replace").split("\t")
                f[0] = "offline" if f[0] == "online" else "online"
                if len(f) > 1:
                    f[1] = FORGED_TIME
                payload = "\t".join(f).encode()
        else:
            # On the master's own topic, or on one of the attacker's that claims every name.
            state = random.choice(("online", "offline"))
            topic, who = random.choice(((master_presence, "master"), ("orbiquill/$presence/evil", "evil")))
            payload = f"{state}\t{FORGED_TIME}\t{who}\tall".encode()
            if kind == "presence-forged":
                props.UserProperty = forged_sig()
        if c.publish(topic, payload, qos=1, retain=True, properties=props).rc == 0:
            counts[kind] += 1
    for cl in clients:
        cl.loop_stop()
    print(json.dumps(counts), flush=True)


# ---- cases ------------------------------------------------------------------------------

def transitions(status, t_from, field, bad):
    """The first time at or after t_from that the status said `bad` in its field
    (1: the broker, 2: the master), and the first time after that it said something else."""
    t_bad = t_good = None
    for t, broker, master in status:
        if t < t_from:
            continue
        v = broker if field == 1 else master
        if t_bad is None and v == bad:
            t_bad = t
        elif t_bad is not None and v != bad:
            t_good = t
            break
    return t_bad, t_good


class Cases:
    def __init__(self, bed, long):
        self.b = bed
        self.long = long
        self.results = []
        self.failed = []

    def wait_all_latest(self, t, timeout):
        """Waits until every follower holds the line that was the latest at t and says the
        broker is up and the master online."""
        seq = self.b.latest_seq_at(t)
        deadline = now() + timeout
        while now() < deadline:
            if all(self.b.holds_latest(f, seq) and self.b.status_at(f, now()) == ("up", "online")
                   for f in self.b.followers):
                return True
            time.sleep(0.1)
        return False

    def bridge_says(self, text):
        return [self.b.errlog(f["bridge"]).count(text) for f in self.b.followers]

    def run(self, name, fault, heal, hold, affected=(), broker_down=False, master_offline=False,
            may_down=False, says=None, silent_on=None, note=""):
        """silent_on: the followers that must show the master offline because it fell
        silent (no will reaches them), within SILENCE_BOUND of the fault's start; no other
        may. Without it, only a case with master_offline may say a master is silent."""
        b = self.b
        t0 = now()
        said = {t: self.bridge_says(t) for t in (says or {})}
        silent_before = self.bridge_says(SILENT)
        log(f"net: case {name}: {note}")
        # The fault starts as it is made: a killed process's peers may hear of it before
        # the kill returns.
        tf = now()
        ctx = fault()
        time.sleep(hold)
        heal(ctx)
        th = now()
        settled = self.wait_all_latest(th, RECOVER_BOUND + 10)
        t1 = now()
        seq_heal = b.latest_seq_at(th)
        res = {"case": name, "fault_s": round(th - tf, 1), "followers": len(b.followers), "problems": []}
        P = res["problems"]
        detect, up, recover, lines, gaps, quiet = [], [], [], 0, [], []
        for f in b.followers:
            data, status = b.held(f)
            window = [(t, l) for t, l in data if t0 <= t <= t1]
            lines += len(window)
            hit = f["name"] in affected
            if hit:
                times = [t0] + [t for t, _l in window] + [t1]
                gaps.append(max(y - x for x, y in zip(times, times[1:])))
                # Whether the status channel told of the outage at all.
                quiet.append(all(st[1:] == ("up", "online") for st in status if tf <= st[0] <= th))
            if broker_down and hit:
                t_bad, t_good = transitions(status, tf, 1, "down")
                if t_bad is None or t_bad > th + 0.5:
                    P.append(f"{f['name']}: status never said down during the cut")
                else:
                    detect.append(t_bad - tf)
                    if t_bad - tf > 2 * KEEPALIVE + DETECT_SLACK:
                        P.append(f"{f['name']}: down {t_bad - tf:.1f} s after the cut (bound {2 * KEEPALIVE + DETECT_SLACK:.0f} s)")
                    if t_good is None or t_good - th > RECOVER_BOUND:
                        P.append(f"{f['name']}: status not up within {RECOVER_BOUND:.0f} s of the heal")
                    else:
                        up.append(max(0.0, t_good - th))
            if master_offline:
                t_bad, t_good = transitions(status, tf, 2, "offline")
                if t_bad is None:
                    P.append(f"{f['name']}: the master never showed offline")
                else:
                    detect.append(t_bad - tf)
                    if t_bad - tf > 2 * KEEPALIVE + DETECT_SLACK:
                        P.append(f"{f['name']}: master offline {t_bad - tf:.1f} s after the fault (bound {2 * KEEPALIVE + DETECT_SLACK:.0f} s)")
                    if t_good is None or t_good - th > RECOVER_BOUND:
                        P.append(f"{f['name']}: master not online within {RECOVER_BOUND:.0f} s of the end")
                    else:
                        up.append(max(0.0, t_good - th))
            if silent_on and f["name"] in silent_on:
                t_bad, t_good = transitions(status, tf, 2, "offline")
                if t_bad is None or t_bad > th + 0.5:
                    P.append(f"{f['name']}: the master never showed offline during the cut")
                else:
                    detect.append(t_bad - tf)
                    if t_bad - tf > SILENCE_BOUND:
                        P.append(f"{f['name']}: master offline {t_bad - tf:.1f} s after the cut (bound {SILENCE_BOUND:.0f} s)")
                    if t_good is None or t_good - th > RECOVER_BOUND:
                        P.append(f"{f['name']}: master not online within {RECOVER_BOUND:.0f} s of the heal")
                    else:
                        up.append(max(0.0, t_good - th))
            elif not master_offline:
                t_bad, _ = transitions(status, t0, 2, "offline")
                if t_bad is not None and t_bad <= t1:
                    P.append(f"{f['name']}: showed the master offline though it never left")
            if not (hit and (broker_down or may_down)):
                t_bad, _ = transitions(status, t0, 1, "down")
                if t_bad is not None and t_bad <= t1:
                    P.append(f"{f['name']}: said down though its link was whole")
            th_f = b.holds_latest(f, seq_heal)
            if th_f is None:
                P.append(f"{f['name']}: does not hold the latest line of the heal")
            else:
                recover.append(max(0.0, th_f - th))
                if th_f - th > RECOVER_BOUND:
                    P.append(f"{f['name']}: latest line {th_f - th:.1f} s after the heal (bound {RECOVER_BOUND:.0f} s)")
            P.extend(self.integrity(f, t0, t1))
        if not settled:
            P.append("not every follower up, online and at the latest line after the heal")
        for f, before, after in zip(b.followers, silent_before, self.bridge_says(SILENT)):
            want = bool(silent_on and f["name"] in silent_on)
            if want and after != before + 1:
                P.append(f"{f['name']}: its bridge said '{SILENT}' {after - before} times, not once")
            elif not want and not master_offline and after > before:
                P.append(f"{f['name']}: its bridge said '{SILENT}' though the master was heard")
        for text, want in (says or {}).items():
            for f, before, after in zip(b.followers, said[text], self.bridge_says(text)):
                if (after > before) != want:
                    P.append(f"{f['name']}: its bridge {'never said' if want else 'said'} '{text}'")
        if name.startswith("delay"):
            lat = latency_figures(b, tf + 1, th - 1, [x for x in b.followers if x["name"] in affected])
            if lat:
                res["latency"] = lat
                log(f"net: {name}: on the delayed links, host write to held p50 {lat['held_p50_ms']:.1f} ms, "
                    f"p99 {lat['held_p99_ms']:.1f} ms; mosquitto_sub there p50 {lat['sub_p50_ms']:.1f} ms, "
                    f"p99 {lat['sub_p99_ms']:.1f} ms ({lat['samples']} lines)")
        res.update({
            "detect_s": round(max(detect), 2) if detect else None,
            "up_s": round(max(up), 2) if up else None,
            "recover_s": round(max(recover), 2) if recover else None,
            "lines_held": lines,
            "longest_without_line_s": round(max(gaps), 2) if gaps else None,
            "status_silent": bool(quiet) and all(quiet),
        })
        self.report(res)

    def integrity(self, f, t0, t1):
        """Never an older line, never one the master did not send."""
        P = []
        data, _ = self.b.held(f)
        last = 0
        for t, line in data:
            s = self.b.seq_of(line)
            if s is None or self.b.sent.get(s, (0, None))[1] != line:
                P.append(f"{f['name']}: held a line the master never sent: {line[:60]!r}")
                continue
            if s < last:
                P.append(f"{f['name']}: went back from line {last} to {s}")
            last = max(last, s)
        # The master's state as the status showed it: never a presence the attacker made
        # up, and never one older than one shown before in that state (a replay; a master
        # heard again after a silence is online since its connection, before the silence).
        latest = {}
        for t, state, since in list(f.get("since", [])):
            if since == FORGED_TIME:
                P.append(f"{f['name']}: showed a forged presence as the master's state: {state} since {since}")
            elif since != "-" and since < latest.get(state, ""):
                P.append(f"{f['name']}: showed the master {state} since {since} after since {latest[state]}: a replay")
            if since != "-":
                latest[state] = max(latest.get(state, ""), since)
        return P[:5]

    def report(self, res):
        ok = not res["problems"]
        res["passed"] = ok
        self.results.append(res)
        fig = lambda k: "-" if res.get(k) is None else f"{res[k]:.1f} s"
        log(f"net: {res['case']}: {'passed' if ok else 'FAILED'}: fault {res['fault_s']:.1f} s, "
            f"detected {fig('detect_s')}, up again {fig('up_s')}, latest line {fig('recover_s')} after the end, "
            f"longest without a new line {fig('longest_without_line_s')}"
            f"{' (the status said nothing of it)' if res.get('status_silent') else ''}, "
            f"{res['lines_held']} lines held by {res['followers']} followers, nothing older, nothing forged"
            if ok else
            f"net: {res['case']}: FAILED: " + "; ".join(res["problems"][:8]))
        if not ok:
            self.failed.append(res["case"])

    # The cases themselves.
    def all(self):
        b = self.b
        f1, f2 = b.followers[0], b.followers[1]
        broker = b.machines["broker"]
        master = b.machines["master"]
        cut_hold = 2 * KEEPALIVE + DETECT_SLACK + (17 if self.long else 2)
        nothing = lambda: None
        cases = []
        cases.append(("steady", nothing, lambda c: time.sleep(3), 0, {}, "no fault, the attacker at work"))
        for way, one, note in (("both", False, "both ways"), ("to-broker", True, "follower to broker only"),
                               ("from-broker", True, "broker to follower only")):
            a, z = (f1, broker) if way != "from-broker" else (broker, f1)
            cases.append((f"cut-follower-{way}", (lambda a=a, z=z, one=one: b.cut(a, z, one)), b.heal, cut_hold,
                          {"affected": {f1["name"]}, "broker_down": True},
                          f"silent cut between {f1['name']} and the broker, {note}, {cut_hold:.0f} s"))
        cases.append(("cut-short", lambda: b.cut(f1, broker), b.heal, KEEPALIVE - 2, {"affected": {f1["name"]}, "may_down": True},
                      f"silent cut of {KEEPALIVE - 2} s (less than the keepalive), {f1['name']}"))
        cases.append(("cut-master", lambda: b.cut(master, broker), b.heal, cut_hold, {"master_offline": True},
                      f"silent cut between the master and the broker, {cut_hold:.0f} s"))
        losses = [(f1, 1), (f2, 5)]

        def delay_on():
            for f, loss in losses:
                b.delay(f, 20, 5, loss)
            return None

        def delay_off(_):
            for f, _loss in losses:
                b.undelay(f)
        cases.append(("delay-loss", delay_on, delay_off, 30 if self.long else 10,
                      {"affected": {f1["name"], f2["name"]}},
                      f"20 ms ± 5 ms with 1 % loss on {f1['name']}, with 5 % on {f2['name']}"))

        def broker_kill(keep):
            def fault():
                b.stop(broker["broker"], signal.SIGKILL)
                if not keep:
                    for fn in os.listdir(os.path.join(broker["home"], "mosquitto")):
                        if fn.endswith(".db"):
                            os.remove(os.path.join(broker["home"], "mosquitto", fn))
            return fault
        restart_broker = lambda c: b.start_broker(broker, persistence=True)
        cases.append(("broker-kill-persisted", broker_kill(True), restart_broker, 3,
                      {"affected": "all", "broker_down": True},
                      "the broker killed with SIGKILL, restarted with its persistence file"))
        cases.append(("broker-kill-fresh", broker_kill(False), restart_broker, 3,
                      {"affected": "all", "broker_down": True},
                      "the broker killed with SIGKILL, restarted without its persistence file"))

        def master_kill():
            b.stop(master["bridge"], signal.SIGKILL)

        cases.append(("master-kill", master_kill, lambda c: b.start_master_bridge(broker), 3,
                      {"master_offline": True, "says": {"the master vanished": True}},
                      "the master's bridge killed with SIGKILL (its will), restarted"))
        cases.append(("master-stop", lambda: b.stop(master["bridge"]), lambda c: b.start_master_bridge(broker), 3,
                      {"master_offline": True, "says": {"the master vanished": False, "the master is offline": True}},
                      "the master's bridge stopped with SIGTERM (its own offline), restarted"))

        def relay_kill():
            b.stop(f1["relay"], signal.SIGKILL)

        def relay_back(_):
            b.start_relay(f1)
            # A watch outlives its server and watches again once one runs; a second
            # watcher would only mix its lines into the first one's.
            if all(w.poll() is not None for w in f1.get("watchers", [])):
                b.start_watcher(f1)
        cases.append(("follower-relay-restart", relay_kill, relay_back, 1, {},
                      f"{f1['name']}'s relay server killed with SIGKILL and restarted"))
        if "broker2" in b.machines:
            far = b.followers[-1]
            # Long enough for the silence to be seen, whenever the last heartbeat came.
            hold = SILENCE_BOUND + (17 if self.long else 2)
            cases.append(("cut-between-brokers", lambda: b.cut(b.machines["broker2"], broker), b.heal, hold,
                          {"affected": {far["name"]}, "silent_on": {far["name"]}},
                          f"silent cut between the two brokers ({far['name']} on the second), {hold:.0f} s"))
        only = set(self.b.a.cases.split(",")) if self.b.a.cases else None
        for name, fault, heal, hold, kw, note in cases:
            if only and name not in only:
                continue
            kw = dict(kw)
            if kw.get("affected") == "all":
                kw["affected"] = {f["name"] for f in b.followers if "broker_m" not in f}
            self.run(name, fault, heal, hold, note=note, **kw)


def latency_figures(bed, t0, t1, followers=None):
    """Host write on the master to held on each follower, and to mosquitto_sub's receipt
    on the same follower, for each line written in [t0, t1]: by the times the watcher and
    mosquitto_sub stamped, and (read_*) by the times this process read their lines."""
    def firsts(recs, strip):
        out = {}
        for rec in recs:
            with rec.cv:
                got = list(zip(rec.lines, rec.read_at, rec.relay_at))
            for (t, line), r, k in got:
                if strip:
                    name, tab, line = line.partition("\t")
                    if name != CHANNEL or not tab:
                        continue
                s = bed.seq_of(line)
                if s is not None and s not in out and bed.sent.get(s, (0, None))[1] == line:
                    out[s] = (t, r, k)
        return out
    v = {k: [] for k in ("held", "sub", "read_held", "read_sub", "relay")}
    for f in followers or bed.followers:
        held = firsts([w.rec for w in f.get("watchers", [])], True)
        sub = firsts([f["sub"].rec], False)
        for s, (tw, _l) in list(bed.sent.items()):
            if t0 <= tw <= t1 and s in held and s in sub:
                v["held"].append((held[s][0] - tw) * 1000)
                v["sub"].append((sub[s][0] - tw) * 1000)
                v["read_held"].append((held[s][1] - tw) * 1000)
                v["read_sub"].append((sub[s][1] - tw) * 1000)
                if held[s][2] is not None:
                    v["relay"].append((held[s][2] - tw) * 1000)
    if not v["held"]:
        return None

    def pct(x, q):
        x = sorted(x)
        return x[min(len(x) - 1, int(q * len(x)))]
    r = {"samples": len(v["held"])}
    for pre in ("", "read_"):
        for q, qn in ((0.5, "p50"), (0.99, "p99")):
            h, m = pct(v[pre + "held"], q), pct(v[pre + "sub"], q)
            r[f"{pre}held_{qn}_ms"], r[f"{pre}sub_{qn}_ms"] = round(h, 3), round(m, 3)
            r[f"{pre}{qn}_over_ms"] = round(h - m, 3)
    if v["relay"]:
        # Where the watcher says when its relay server took each line: the part of the
        # delay before the follower's relay (broker, network, bridge) and after it.
        r["relay_p50_ms"], r["relay_p99_ms"] = round(pct(v["relay"], 0.5), 3), round(pct(v["relay"], 0.99), 3)
    return r


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def bench(bed, seconds):
    """All followers behind 20 ms ± 5 ms; the delay to held against mosquitto_sub, and the
    CPU of the master's bridge and of the broker meanwhile."""
    for f in bed.followers:
        bed.delay(f, 20, 5, 0)
    seq = bed.latest_seq_at(now())
    if not bed.wait_until(lambda: all(bed.holds_latest(f, seq) for f in bed.followers), 60):
        raise RuntimeError("not every follower holds the latest line after the delay was put in")
    t0 = now()
    m, k = bed.machines["master"]["bridge"].pid, bed.machines["broker"]["broker"].pid
    c0 = cpu_seconds(m), cpu_seconds(k)
    time.sleep(seconds)
    c1 = cpu_seconds(m), cpu_seconds(k)
    t1 = now()
    time.sleep(3)  # the last lines' arrival
    r = latency_figures(bed, t0 + 0.5, t1)
    if r is None:
        raise RuntimeError("no line reached both a watcher and mosquitto_sub")
    r.update({"followers": len(bed.followers), "rate_per_s": bed.rate, "seconds": seconds,
              "master_bridge_cpu_pct": round(100 * (c1[0] - c0[0]) / (t1 - t0), 2),
              "broker_cpu_pct": round(100 * (c1[1] - c0[1]) / (t1 - t0), 2),
              "p50_met": r["p50_over_ms"] <= 0.5, "p99_met": r["p99_over_ms"] <= 2.0})
    log(f"net: latency with 20 ms ± 5 ms on each of {len(bed.followers)} followers' links, {r['samples']} lines held: "
        f"p50 {r['held_p50_ms']:.2f} ms against mosquitto_sub's {r['sub_p50_ms']:.2f} ms (+{r['p50_over_ms']:.2f}, "
        f"target ≤ 0.5), p99 {r['held_p99_ms']:.2f} against {r['sub_p99_ms']:.2f} ms (+{r['p99_over_ms']:.2f}, "
        f"target ≤ 2); CPU: master bridge {r['master_bridge_cpu_pct']:.2f} %, broker {r['broker_cpu_pct']:.2f} %")
    if "relay_p50_ms" in r:
        log(f"net: host write to the follower's relay server taking the line: p50 {r['relay_p50_ms']:.2f} ms, "
            f"p99 {r['relay_p99_ms']:.2f} ms (the rest, to held, is the relay and the watcher)")
    log(f"net: the same by the times the bed read the lines: p50 {r['read_held_p50_ms']:.2f} against "
        f"{r['read_sub_p50_ms']:.2f} ms (+{r['read_p50_over_ms']:.2f}), p99 {r['read_held_p99_ms']:.2f} against "
        f"{r['read_sub_p99_ms']:.2f} ms (+{r['read_p99_over_ms']:.2f})")
    return r


def main():
    if len(sys.argv) in (3, 4) and sys.argv[1] == "attacker":
        attacker_main(*sys.argv[2:])
        return 0
    ap = argparse.ArgumentParser(prog="tests/net/run")
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--long", action="store_true", help="the full set: 50 followers, longer faults")
    ap.add_argument("--bench", action="store_true", help="latency and CPU only, every follower behind 20 ms ± 5 ms")
    ap.add_argument("--followers", type=int)
    ap.add_argument("--rate", type=float, help="lines per second that the master hosts")
    ap.add_argument("--seconds", type=float, default=20, help="--bench: how long to measure")
    ap.add_argument("--cases", help="comma-separated case names (default: all)")
    ap.add_argument("--json", help="write the figures to this file")
    ap.add_argument("--keep", action="store_true", help="keep the logs' directory")
    a = ap.parse_args()
    followers = a.followers or (50 if a.long or a.bench else 4)
    # The last follower's broker is a second one, joined to the first by Mosquitto's
    # bridge, as where users outgrow one broker.
    a.two_brokers = not a.bench
    if followers < 2 or followers > 200:
        ap.error("--followers: 2 to 200")
    rate = a.rate or 20
    bed = Bed(a)
    stopping = []

    def on_signal(sig, _frame):
        stopping.append(sig)
        raise KeyboardInterrupt
    for s in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
        signal.signal(s, on_signal)
    out = {"followers": followers, "rate_per_s": rate, "keepalive_s": KEEPALIVE,
           "detect_bound_s": 2 * KEEPALIVE + DETECT_SLACK, "recover_bound_s": RECOVER_BOUND}
    rc = 1
    try:
        t_setup = now()
        bed.build_network(followers)
        broker = bed.machines["broker"]
        bed.start_broker(broker, persistence=True)
        master = bed.machines["master"]
        bed.start_relay(master)
        bed.start_driver(rate)
        bed.start_master_bridge(broker)
        for f in bed.followers:
            bed.start_relay(f, wait=False)
        for f in bed.followers:
            bed.wait_relay(f)
        if a.two_brokers:
            broker2 = bed.machines["broker2"]
            broker2["bridge_to"] = broker
            bed.start_broker(broker2)
            bed.followers[-1]["broker_m"] = broker2
        for f in bed.followers:
            bed.start_follower_bridge(f, f.get("broker_m", broker))
            # The bench's watchers read the channel alone, as mosquitto_sub beside them
            # does: the status line changes with each line and would double their work.
            bed.start_watcher(f, (CHANNEL,) if a.bench else (CHANNEL, STATUS), relay_times=a.bench)
            bed.start_sub(f, f.get("broker_m", broker))
        bed.start_attacker(broker, bed.machines.get("broker2"))
        cases = Cases(bed, a.long)
        if a.bench:
            seq = bed.latest_seq_at(now())
            if not bed.wait_until(lambda: all(bed.holds_latest(f, seq) for f in bed.followers), 60):
                raise RuntimeError("the followers did not all hold the master's line within 60 s")
        elif not cases.wait_all_latest(now(), 60):
            raise RuntimeError("the followers did not all come up with the master's line within 60 s")
        log(f"net: {followers} followers, 1 master, 1 broker, 1 attacker up in {now() - t_setup:.1f} s; "
            f"{rate:g} lines/s; keepalive {KEEPALIVE} s; detection bound {2 * KEEPALIVE + DETECT_SLACK:.0f} s, "
            f"recovery bound {RECOVER_BOUND:.0f} s")
        if a.bench:
            out["latency"] = bench(bed, a.seconds)
            rc = 0
        else:
            cases.all()
            att = bed.machines["attacker"]["proc"]
            bed.stop(att)
            counts = json.loads(att.rec.lines[-1][1]) if att.rec.lines else {}
            out["attacker"] = counts
            out["cases"] = cases.results
            log(f"net: the attacker published {sum(counts.values())} messages: {counts}; none was held")
            failed = cases.failed
            refused = [bed.errlog(f["bridge"]).count("refused a presence message") for f in bed.followers]
            log(f"net: presence messages refused by each follower's bridge: {refused}; none was shown")
            if not a.cases and min(refused) == 0:
                log("net: FAILED: a follower's bridge never refused the attacker's presence, so nothing was shown")
                failed = failed + ["presence"]
            if not a.cases and min(counts.values() or [0]) == 0:
                log("net: FAILED: the attacker did not try every kind of message, so nothing was shown")
                failed = failed + ["attacker"]
            log(f"net: {len(cases.results) - len(failed)} passed, {len(failed)} failed")
            rc = 1 if failed else 0
    except KeyboardInterrupt:
        log(f"net: stopped by signal {stopping[0] if stopping else 'SIGINT'}")
        rc = 130
    except RuntimeError as e:
        log(f"net: {e}")
        rc = 1
    finally:
        for s in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
            signal.signal(s, signal.SIG_IGN)
        bed.close(keep=a.keep or rc not in (0, 130))
    if a.json:
        with open(a.json, "w") as f:
            json.dump(out, f, indent=1)
    return rc


def _close(self, keep):
    self.driving = False
    if keep:
        for f in self.followers:
            with open(os.path.join(self.tmp, "logs", f["name"] + "-watch.out"), "w") as out:
                for w in f.get("watchers", []):
                    for t, line in list(w.rec.lines):
                        out.write(f"{t:.6f} {line}\n")
    # All told at once, then given 10 s in all, then killed.
    for p in self.procs:
        try:
            os.killpg(p.pid, signal.SIGCONT)
            os.killpg(p.pid, signal.SIGTERM)
        except OSError:
            pass
    deadline = now() + 10
    for p in self.procs:
        try:
            p.wait(max(0.1, deadline - now()))
        except subprocess.TimeoutExpired:
            try:
                os.killpg(p.pid, signal.SIGKILL)
            except OSError:
                pass
            p.wait()
    self.procs.clear()
    for ns in reversed(self.namespaces):
        sh("ip", "netns", "del", ns, check=False)
    if keep:
        log(f"net: logs kept in {self.tmp}/logs")
    else:
        shutil.rmtree(self.tmp, ignore_errors=True)


def _wait_until(self, pred, timeout):
    deadline = now() + timeout
    while now() < deadline:
        if pred():
            return True
        time.sleep(0.1)
    return False


Bed.close = _close
Bed.wait_until = _wait_until

if __name__ == "__main__":
    sys.exit(main())
