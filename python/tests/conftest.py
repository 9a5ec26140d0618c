# SPDX-License-Identifier: MIT
"""The package against the real server: one server for the session, with HOME in a
temporary directory (the library finds the pipe directory from HOME at its first call).

Environment: ORBIQUILL_LIBRARY (the library to load), ORBIQUILL_TEST_SERVER (the
server program), ORBIQUILL_TEST_VERSION (the project's version).
"""
from __future__ import annotations

import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from typing import Callable, Dict, Iterator, List, Optional

import pytest

PACKAGE_DIR = Path(__file__).resolve().parent.parent
# The package from this tree, whatever is installed.
sys.path.insert(0, str(PACKAGE_DIR))

PATIENCE = 60.0  # seconds; a slow machine only makes the tests slower


def _need(variable: str) -> str:
    value = os.environ.get(variable)
    if not value:
        pytest.exit(f"{variable} is not set (tests/CMakeLists.txt sets it)", returncode=2)
    return value


SERVER = _need("ORBIQUILL_TEST_SERVER")
LIBRARY = _need("ORBIQUILL_LIBRARY")
VERSION = _need("ORBIQUILL_TEST_VERSION")


class Server:
    """A server in a home of its own, with its console output kept for the tests."""

    def __init__(self, home: Path, preexec_fn: Optional[Callable[[], None]] = None) -> None:
        self.home = home
        (home / ".wine" / "dosdevices" / "pipe").mkdir(parents=True)
        self.out = open(home / "server.out", "wb")
        self.process = subprocess.Popen([SERVER], stdout=self.out, stderr=subprocess.STDOUT,
                                        env=dict(os.environ, HOME=str(home)), preexec_fn=preexec_fn)
        # Until it holds the pipe directory a client is told at once that no server runs.
        deadline = time.monotonic() + PATIENCE
        while b"OrbiquillRelayServer started." not in self.said():
            if self.process.poll() is not None or time.monotonic() > deadline:
                self.stop()
                raise RuntimeError("the server did not start: " + self.said().decode("utf-8", "replace"))
            time.sleep(0.01)

    def said(self) -> bytes:
        return (self.home / "server.out").read_bytes()

    def stop(self) -> None:
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(timeout=PATIENCE)
        self.out.close()


@pytest.fixture(scope="session")
def server() -> Iterator[Server]:
    home = Path(tempfile.mkdtemp(prefix="oq-pytest-"))
    os.environ["HOME"] = str(home)  # before the library's first call in this process
    s = Server(home)
    try:
        yield s
    finally:
        s.stop()
        shutil.rmtree(home, ignore_errors=True)


@pytest.fixture
def spare_home() -> Iterator[Path]:
    """A home of its own, for programs that must not meet the session's server."""
    home = Path(tempfile.mkdtemp(prefix="oq-pytest-spare-"))
    try:
        yield home
    finally:
        shutil.rmtree(home, ignore_errors=True)


def python_env(home: Path, **extra: str) -> Dict[str, str]:
    env = dict(os.environ, HOME=str(home), PYTHONPATH=str(PACKAGE_DIR), ORBIQUILL_LIBRARY=LIBRARY)
    env.update(extra)
    return env


def run_python(args: List[str], home: Path, stdin: Optional[str] = None, cwd: Optional[Path] = None,
               **extra: str) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable] + args, input=stdin, capture_output=True, text=True,
                          env=python_env(home, **extra), cwd=cwd, timeout=4 * PATIENCE)
