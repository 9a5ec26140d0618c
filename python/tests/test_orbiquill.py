# SPDX-License-Identifier: MIT
"""The orbiquill package against the real server, through real pipes."""
from __future__ import annotations

import re
import shutil
import signal
import subprocess
import sys
import threading
from pathlib import Path

import pytest

import orbiquill
from conftest import PACKAGE_DIR, PATIENCE, VERSION, python_env, run_python

T = PATIENCE
REPO = PACKAGE_DIR.parent


def channel(name: str) -> str:
    """Registers the channel and waits until it runs (the server starts it after taking it)."""
    orbiquill.register(name, T)
    with orbiquill.watch([name], T) as w:
        while w.next(T).kind is orbiquill.EventKind.END:
            pass
    return name


def test_versions_agree(server):
    assert orbiquill.__version__ == VERSION
    assert orbiquill.library_version() == VERSION
    pyproject = (PACKAGE_DIR / "pyproject.toml").read_text()
    assert re.search(r'^version = "([^"]+)"$', pyproject, re.M).group(1) == VERSION


@pytest.mark.parametrize("name,line", [
    ("PYHOST", "EURUSD\tbuy\t1.0850"),
    ("PY\u00e9", "\u20ac\t\u00fc\t\U0001f4c8"),
    ("PYEMPTY", ""),
])
def test_host_then_get(server, name, line):
    channel(name)
    assert orbiquill.get(name, T) == ""  # no data yet
    with orbiquill.host(name, T) as h:
        h.send("first")
        h.send(line)
    assert h.closed
    assert orbiquill.get(name, T) == line


@pytest.mark.parametrize("length", [4095, 4096, 100000, orbiquill.MAX_LINE])
def test_long_lines_arrive_whole(server, length):
    name = channel(f"PYLONG{length}")
    line = "".join(chr(ord("a") + i % 26) for i in range(length))
    with orbiquill.watch([name], T) as w:
        assert w.next(T).kind is orbiquill.EventKind.START
        with orbiquill.host(name, T) as h:
            h.send(line)
        event = w.next(T)
    assert (event.kind, event.name, event.line) == (orbiquill.EventKind.DATA, name, line)
    assert orbiquill.get(name, T) == line
    with orbiquill.receiver(name, T) as r:
        assert r.request() == line


def test_receiver_answers_each_request(server):
    name = channel("PYRECV")
    with orbiquill.receiver(name, T) as r:
        for i in range(3):
            with orbiquill.host(name, T) as h:
                h.send(f"n{i}")
            assert r.request() == f"n{i}"
    assert r.closed
    with pytest.raises(orbiquill.Closed):
        r.request()


def test_host_left_by_an_exception_is_closed_and_the_exception_kept(server):
    name = channel("PYHOSTEXC")
    with pytest.raises(KeyError):
        with orbiquill.host(name, T) as h:
            h.send("kept")
            raise KeyError("the program's own")
    assert h.closed
    # The channel serves the next host at once: the connection was let go.
    with orbiquill.host(name, T) as h2:
        h2.send_all(["a", "b"])
    assert orbiquill.get(name, T) == "b"


def test_errors_by_kind_with_the_librarys_message(server):
    channel("PYERR")
    cases = [
        (lambda: orbiquill.get("PYNOBODY", 1), orbiquill.NotRegistered, LookupError, "oq_td_pipe-PYNOBODY-R"),
        (lambda: orbiquill.host("PYNOBODY", 1), orbiquill.NotRegistered, LookupError, "oq_td_pipe-PYNOBODY-H"),
        (lambda: orbiquill.get("a/b", T), orbiquill.InvalidArgument, ValueError, "'/'"),
        (lambda: orbiquill.register("x" * 300, T), orbiquill.InvalidArgument, ValueError, "232"),
        (lambda: orbiquill.get("PYERR", -1), orbiquill.InvalidArgument, ValueError, "seconds"),
        (lambda: orbiquill.get(17, T), orbiquill.InvalidArgument, ValueError, "str"),
        (lambda: orbiquill.get("\ud800", T), orbiquill.InvalidArgument, ValueError, "UTF-8"),
        (lambda: orbiquill.watch([], T), orbiquill.InvalidArgument, ValueError, "names=None"),
    ]
    for call, kind, builtin, text in cases:
        with pytest.raises(kind) as caught:
            call()
        assert isinstance(caught.value, builtin)
        assert caught.value.code == kind.code
        assert text in str(caught.value), str(caught.value)
    with orbiquill.host("PYERR", T) as h:
        h.send("good")
        for bad in ["a\nb", "cr\r"]:
            with pytest.raises(orbiquill.InvalidArgument, match="CR or LF"):
                h.send(bad)
    assert orbiquill.get("PYERR", T) == "good"


def test_codes_map_to_kinds_and_unknown_ones_stay_generic():
    from orbiquill import _error
    for code, kind in [(2, orbiquill.Timeout), (3, orbiquill.Closed), (5, orbiquill.PipeError),
                       (8, orbiquill.NotRegistered), (9, orbiquill.NoServer), (10, orbiquill.Refused)]:
        e = _error(code, b"what the library said")
        assert type(e) is kind and e.code == code and str(e) == "what the library said"
    e = _error(42, b"")
    assert type(e) is orbiquill.OrbiquillError and e.code == 42 and str(e)


def test_watch_follows_named_channels(server):
    with orbiquill.watch(["PYW1", "PYW\u00e9"], T) as w:
        assert w.next(T) == orbiquill.Event(orbiquill.EventKind.END, "PYW1", "", 0)
        assert w.next(T) == orbiquill.Event(orbiquill.EventKind.END, "PYW\u00e9", "", 0)
        assert w.next(0.05) is None  # nothing happened
        channel("PYW\u00e9")
        assert next(w) == orbiquill.Event(orbiquill.EventKind.START, "PYW\u00e9", "", 0)
        with orbiquill.host("PYW\u00e9", T) as h:
            h.send("\u20ac\t1")
        assert next(w) == orbiquill.Event(orbiquill.EventKind.DATA, "PYW\u00e9", "\u20ac\t1", 0)
        # The host waits for the new channel's pipes; a watch added then sees its line.
        channel("PYW2")
        with orbiquill.host("PYW2", T) as h:
            h.send("two")
        w.add("PYW2")  # one name, not its characters
        assert w.next(T) == orbiquill.Event(orbiquill.EventKind.DATA, "PYW2", "two", 0)


def test_watch_of_every_channel_sees_new_ones(server):
    with orbiquill.watch(timeout=T) as w:
        channel("PYALL")
        for event in w:
            if event.name == "PYALL":
                break
    assert event.kind is orbiquill.EventKind.START


def test_watch_counts_what_a_slow_reader_missed(server):
    # Long lines fill the watcher's pipe many times over while it does not read.
    name, changes = "PYSLOW", 24
    with orbiquill.watch([name], T) as w:
        assert w.next(T).kind is orbiquill.EventKind.END
        channel(name)
        with orbiquill.host(name, T) as h:
            for i in range(1, changes + 1):
                h.send(f"{i:08d}:" + "x" * 200000)
        counted = missed = 0
        for event in w:
            counted += 1 + event.missed
            missed += event.missed
            if event.line.startswith(f"{changes:08d}:"):
                break
    assert counted == changes + 1  # start and each change: told or counted
    assert missed > 0


def test_watch_waits_in_another_thread(server):
    name = channel("PYTHREAD")
    got = []
    with orbiquill.watch([name], T) as w:
        assert w.next(T).kind is orbiquill.EventKind.START
        t = threading.Thread(target=lambda: got.append(w.next(T)))
        t.start()
        # The waiting thread holds no lock that the host needs.
        with orbiquill.host(name, T) as h:
            h.send("late")
        t.join(T)
    assert got == [orbiquill.Event(orbiquill.EventKind.DATA, name, "late", 0)]


WATCH_ENDS = """
import orbiquill, sys
with orbiquill.watch(["PYEND"], 60) as w:
    print(w.next(60).kind.name, flush=True)
    sys.stdin.readline()  # the server is stopped meanwhile
    try:
        for event in w:
            pass
    except orbiquill.Closed as e:
        print("Closed", e.code, flush=True)
"""


def test_watch_raises_closed_when_the_server_stops(spare_home):
    from conftest import Server
    s = Server(spare_home)
    try:
        p = subprocess.Popen([sys.executable, "-c", WATCH_ENDS], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, env=python_env(spare_home))
        assert p.stdout.readline() == "END\n", p.stderr.read()
        s.stop()
        out, err = p.communicate("\n", timeout=T)
        assert out == "Closed 3\n", err
    finally:
        s.stop()


WATCH_INTERRUPTED = """
import orbiquill, signal
w = orbiquill.watch(["PYINT"], 60)
first, early = True, False
# Every line is written in the try, so the signal that it brings lands there too.
while True:
    try:
        if early:
            early = False
            print("early", flush=True)  # it came before the wait began: the test sends another
        if first:
            first = False
            print(w.next(60).kind.name, flush=True)
        for event in w:
            print("unexpected", event, flush=True)
    except KeyboardInterrupt:
        if w.closed:
            break
        early = True
signal.signal(signal.SIGINT, signal.SIG_IGN)
print("interrupted", flush=True)
try:
    w.next(0)
except orbiquill.Closed:
    print("closed", flush=True)
with orbiquill.watch(["PYINT"], 60) as again:
    print(again.next(60).kind.name, flush=True)
"""


def test_ctrl_c_interrupts_a_watch_in_the_main_thread(server):
    p = subprocess.Popen([sys.executable, "-c", WATCH_INTERRUPTED], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         text=True, env=python_env(server.home))
    try:
        assert p.stdout.readline() == "END\n", p.stderr.read()
        # One signal at a time, each answered, until one lands in the wait.
        while True:
            p.send_signal(signal.SIGINT)
            line = p.stdout.readline()
            if line != "early\n":
                break
        # Through the same reader, which may hold more than the line it gave.
        out, err = p.stdout.read(), p.stderr.read()
        assert line + out == "interrupted\nclosed\nEND\n", err
        assert p.wait(T) == 0, err
    finally:
        if p.poll() is None:
            p.kill()
            p.communicate()


AT_THE_LIMIT = """
import orbiquill
started = 0
for i in range(70):
    try:
        orbiquill.register(f"PYLIM{i}", 60)
        started += 1
    except orbiquill.Refused as e:
        print("register", started, e.code, e, flush=True)
        break
try:
    orbiquill.watch(None, 60)
except orbiquill.Refused as e:
    print("watch", e.code, e, flush=True)
"""


def test_refused_by_a_server_at_its_descriptor_limit(spare_home):
    """Beyond its descriptors the server starts no channel and takes no watcher, and
    says why: both come as Refused with that reason."""
    resource = pytest.importorskip("resource")
    from conftest import Server
    # 256 descriptors: 32 kept for the process, 4 for each channel, so 56 channels.
    s = Server(spare_home, lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (64, 256)))
    try:
        r = run_python(["-c", AT_THE_LIMIT], spare_home)
        assert r.returncode == 0, r.stderr
        lines = r.stdout.splitlines()
        assert len(lines) == 2, r.stdout
        assert lines[0].startswith("register 56 10 the server did not start channel PYLIM56: "), lines[0]
        assert lines[1].startswith("watch 10 the server refused the watch"), lines[1]
        for line in lines:
            assert "limit of 256 open descriptors" in line, line
    finally:
        s.stop()


def test_no_server(spare_home):
    (spare_home / ".wine" / "dosdevices" / "pipe").mkdir(parents=True)
    code = """
import orbiquill
try:
    orbiquill.get("ACC1", 0.3)
except (orbiquill.Timeout, orbiquill.NoServer) as e:
    print(type(e).__name__, e)
"""
    r = run_python(["-c", code], spare_home)
    assert r.returncode == 0, r.stderr
    assert re.match(r"(Timeout|NoServer) .*oq_td_pipe-ACC1-R", r.stdout), r.stdout


def test_library_not_found_says_what_to_do(spare_home):
    r = run_python(["-c", "import orbiquill; orbiquill.get('ACC1')"], spare_home,
                   ORBIQUILL_LIBRARY=str(spare_home / "nowhere.so"))
    assert r.returncode == 1
    assert "LibraryNotFound" in r.stderr and "ORBIQUILL_LIBRARY" in r.stderr and "nowhere.so" in r.stderr


def test_command_line(server):
    home = server.home
    cli = ["-m", "orbiquill", "--timeout", str(T)]
    cases = [
        (["register", "PYCLI"], None, 0, "", ""),
        (["host", "PYCLI", "a\tb", "c"], None, 0, "", ""),
        (["get", "PYCLI"], None, 0, "c\n", ""),
        (["host", "PYCLI"], "from\tstdin\r\nlast\n", 0, "", ""),
        (["get", "PYCLI"], None, 0, "last\n", ""),
        (["get", "PYCLINOBODY"], None, 1, "", "oq_td_pipe-PYCLINOBODY-R"),
        (["host", "PYCLI", "a\rb"], None, 2, "", "CR or LF"),
        (["get"], None, 2, "", "NAME"),
        (["version"], None, 0, f"orbiquill {VERSION}, liborbiquill {VERSION}\n", ""),
    ]
    for args, stdin, status, out, err in cases:
        r = run_python(cli + args, home, stdin=stdin)
        assert (r.returncode, r.stdout) == (status, out), (args, r.stderr)
        assert err in r.stderr, (args, r.stderr)


def test_command_line_watch(server):
    channel("PYCLIW")
    p = subprocess.Popen([sys.executable, "-m", "orbiquill", "watch", "PYCLIW", "PYCLIWNONE"], stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True, env=python_env(server.home))
    try:
        assert p.stdout.readline() == "start PYCLIW\n"
        assert p.stdout.readline() == "end PYCLIWNONE\n"
        with orbiquill.host("PYCLIW", T) as h:
            h.send("EURUSD\tsell")
        assert p.stdout.readline() == "PYCLIW\tEURUSD\tsell\n"
    finally:
        p.kill()
        p.communicate(timeout=T)


def readme_python_example() -> str:
    text = (REPO / "README.md").read_text()
    blocks = re.findall(r"^```python\n(.*?)^```$", text, re.M | re.S)
    assert blocks, "README.md has no Python example"
    return next(b for b in blocks if "import orbiquill" in b)


def test_readme_example_runs_as_written(server, tmp_path):
    script = tmp_path / "example.py"
    script.write_text(readme_python_example())
    r = run_python([str(script)], server.home, cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    assert "EURUSD\tbuy\t1.0850\n" in r.stdout and "EURUSD\tsell\t1.0851" in r.stdout, r.stdout


def test_pip_installs_from_the_source_tree(server, tmp_path):
    # As README says: into a virtual environment that sees Debian's setuptools, from a
    # copy, so that the build leaves nothing in the tree.
    source, venv = tmp_path / "src", tmp_path / "venv"
    shutil.copytree(PACKAGE_DIR, source, ignore=shutil.ignore_patterns("tests", "build", "*.egg-info", "__pycache__"))
    # Debian's pip installs into it from outside (a pip of its own would take seconds).
    r = subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", "--without-pip", str(venv)],
                       capture_output=True, text=True, timeout=4 * T)
    assert r.returncode == 0, r.stdout + r.stderr
    python = venv / "bin" / "python3"
    r = subprocess.run([sys.executable, "-m", "pip", "--python", str(python), "install", "--no-build-isolation",
                        "--no-index", "--disable-pip-version-check", str(source)], capture_output=True, text=True,
                       timeout=4 * T, cwd=tmp_path)
    assert r.returncode == 0, r.stdout + r.stderr
    env = python_env(server.home)
    del env["PYTHONPATH"]
    r = subprocess.run([str(python), "-c", "import orbiquill; print(orbiquill.__file__)"], capture_output=True,
                       text=True, env=env, cwd=tmp_path, timeout=4 * T)
    installed = Path(r.stdout.strip()).parent
    assert installed.is_relative_to(venv) and (installed / "py.typed").exists(), r.stdout + r.stderr
    assert not (installed.parent / "tests").exists()
    name = channel("PYPIP")
    with orbiquill.host(name, T) as h:
        h.send("from\tpip")
    r = subprocess.run([str(python), "-m", "orbiquill", "get", name], capture_output=True, text=True, env=env,
                       cwd=tmp_path, timeout=4 * T)
    assert (r.returncode, r.stdout) == (0, "from\tpip\n"), r.stderr


@pytest.mark.parametrize("pointer_size,wanted", [(8, ["a/orbiquill.dll", "b/orbiquill.dll"]),
                                                 (4, ["a/x86/orbiquill.dll", "a/orbiquill.dll", "b/orbiquill.dll"])])
def test_windows_finds_the_dll_on_path(tmp_path, monkeypatch, pointer_size, wanted):
    # Python on Windows does not search PATH for a DLL by its name; the package does.
    from orbiquill import _lib
    for f in ["a/orbiquill.dll", "a/x86/orbiquill.dll", "b/orbiquill.dll"]:
        (tmp_path / f).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / f).write_bytes(b"")
    monkeypatch.delenv(_lib.LIBRARY_VARIABLE)
    monkeypatch.setattr(_lib.sys, "platform", "win32")
    monkeypatch.setattr(_lib.ctypes, "sizeof", lambda t: pointer_size)
    monkeypatch.setenv("PATH", f"{tmp_path / 'a'}{_lib.os.pathsep}{tmp_path / 'none'}{_lib.os.pathsep}{tmp_path / 'b'}")
    assert list(_lib._candidates()) == [str(tmp_path / w) for w in wanted] + ["orbiquill.dll"]
