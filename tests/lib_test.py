#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""liborbiquill from Python through ctypes, against the real server.

lib_test.py LIBRARY SERVER VERSION
"""
import ctypes
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

LIBRARY, SERVER, VERSION = sys.argv[1:4]
PATIENCE_MS = 60000

OQ_OK, OQ_ERR_INVALID, OQ_ERR_TIMEOUT, OQ_ERR_CLOSED, OQ_ERR_BUFFER = 0, 1, 2, 3, 4
OQ_EVENT_START, OQ_EVENT_DATA, OQ_EVENT_END = 1, 2, 3
OQ_ERR_NOTFOUND, OQ_ERR_NOSERVER = 8, 9


class Error(ctypes.Structure):
    _fields_ = [("code", ctypes.c_int), ("message", ctypes.c_char * 512)]


class Event(ctypes.Structure):
    _fields_ = [("kind", ctypes.c_int), ("missed", ctypes.c_ulonglong), ("name_needed", ctypes.c_size_t),
                ("line_needed", ctypes.c_size_t)]


def load(path):
    lib = ctypes.CDLL(path)
    conn_p = ctypes.c_void_p
    err_p = ctypes.POINTER(Error)
    sigs = {
        "oq_version": (ctypes.c_char_p, []),
        "oq_strerror": (ctypes.c_char_p, [ctypes.c_int]),
        "oq_register": (ctypes.c_int, [ctypes.c_char_p, ctypes.c_int, err_p]),
        "oq_get": (ctypes.c_int, [ctypes.c_char_p, ctypes.c_int, ctypes.c_char_p, ctypes.c_size_t,
                                  ctypes.POINTER(ctypes.c_size_t), err_p]),
        "oq_host_open": (ctypes.c_int, [ctypes.c_char_p, ctypes.c_int, ctypes.POINTER(conn_p), err_p]),
        "oq_receiver_open": (ctypes.c_int, [ctypes.c_char_p, ctypes.c_int, ctypes.POINTER(conn_p), err_p]),
        "oq_send": (ctypes.c_int, [conn_p, ctypes.c_char_p]),
        "oq_request": (ctypes.c_int, [conn_p, ctypes.c_char_p, ctypes.c_size_t,
                                      ctypes.POINTER(ctypes.c_size_t)]),
        "oq_finish": (ctypes.c_int, [conn_p]),
        "oq_close": (None, [conn_p]),
        "oq_conn_error": (ctypes.c_char_p, [conn_p]),
        "oq_watch_open": (ctypes.c_int, [ctypes.POINTER(ctypes.c_char_p), ctypes.c_size_t, ctypes.c_int,
                                         ctypes.POINTER(conn_p), err_p]),
        "oq_watch_add": (ctypes.c_int, [conn_p, ctypes.POINTER(ctypes.c_char_p), ctypes.c_size_t]),
        "oq_watch_next": (ctypes.c_int, [conn_p, ctypes.c_int, ctypes.POINTER(Event), ctypes.c_char_p,
                                         ctypes.c_size_t, ctypes.c_char_p, ctypes.c_size_t]),
    }
    for name, (res, args) in sigs.items():
        f = getattr(lib, name)
        f.restype, f.argtypes = res, args
    return lib


lib = load(LIBRARY)


def get(name, size=4096):
    buf = ctypes.create_string_buffer(size)
    needed = ctypes.c_size_t(0)
    err = Error()
    rc = lib.oq_get(name.encode(), PATIENCE_MS, buf, size, ctypes.byref(needed), ctypes.byref(err))
    return rc, buf.value.decode() if rc == OQ_OK else None, needed.value, err


def host(name, *lines):
    conn = ctypes.c_void_p()
    err = Error()
    rc = lib.oq_host_open(name.encode(), PATIENCE_MS, ctypes.byref(conn), ctypes.byref(err))
    assert rc == OQ_OK, err.message
    try:
        for line in lines:
            rc = lib.oq_send(conn, line.encode())
            if rc != OQ_OK:
                return rc, lib.oq_conn_error(conn).decode()
        assert lib.oq_finish(conn) == OQ_OK, lib.oq_conn_error(conn)
        return OQ_OK, ""
    finally:
        lib.oq_close(conn)


class Library(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.home = tempfile.mkdtemp(prefix="oq-py-test-")
        os.makedirs(os.path.join(cls.home, ".wine", "dosdevices", "pipe"))
        # The library finds the pipe directory from $HOME once, at its first call.
        os.environ["HOME"] = cls.home
        # Before the server starts: told at once that none runs.
        began = time.monotonic()
        cls.before_server = get("PNOSERVER")
        cls.before_server_took = time.monotonic() - began
        cls.server = subprocess.Popen([SERVER], stdout=subprocess.DEVNULL, env=dict(os.environ))
        # The server holds the pipe directory once its registration pipe's nodes exist.
        lock = os.path.join(cls.home, ".wine", "dosdevices", "pipe", "oq_init_pipe.lock")
        deadline = time.monotonic() + PATIENCE_MS / 1000
        while not os.path.exists(lock) and time.monotonic() < deadline:
            time.sleep(0.01)

    @classmethod
    def tearDownClass(cls):
        cls.server.terminate()
        cls.server.wait(timeout=60)
        shutil.rmtree(cls.home, ignore_errors=True)

    def register(self, name):
        err = Error()
        self.assertEqual(lib.oq_register(name.encode(), PATIENCE_MS, ctypes.byref(err)), OQ_OK, err.message)

    def test_no_server_is_told_at_once(self):
        rc, _, _, err = self.before_server
        self.assertEqual(rc, OQ_ERR_NOSERVER, err.message)
        self.assertLess(self.before_server_took, 2)
        self.assertIn(b"no server is running", err.message)
        self.assertIn(b"systemctl --user start orbiquill-relay", err.message)
        self.assertEqual(lib.oq_strerror(OQ_ERR_NOSERVER), b"no server is running")

    def test_version(self):
        self.assertEqual(lib.oq_version().decode(), VERSION)
        self.assertEqual(lib.oq_strerror(OQ_ERR_BUFFER), b"buffer too small")

    def test_host_then_get(self):
        self.register("PY1")
        self.assertEqual(get("PY1")[:2], (OQ_OK, ""))
        self.assertEqual(host("PY1", "EURUSD\tbuy\t1.0850"), (OQ_OK, ""))
        self.assertEqual(get("PY1")[:2], (OQ_OK, "EURUSD\tbuy\t1.0850"))
        # Text outside ASCII, as Python holds it.
        self.register("PY\u00e9")
        self.assertEqual(host("PY\u00e9", "\u20ac\t\u00fc"), (OQ_OK, ""))
        self.assertEqual(get("PY\u00e9")[:2], (OQ_OK, "\u20ac\t\u00fc"))

    def test_buffer_too_small_says_what_it_needs(self):
        self.register("PYSMALL")
        host("PYSMALL", "x" * 100)
        rc, _, needed, err = get("PYSMALL", size=10)
        self.assertEqual((rc, needed, err.code), (OQ_ERR_BUFFER, 101, OQ_ERR_BUFFER))
        self.assertIn(b"101", err.message)
        self.assertEqual(get("PYSMALL", size=needed)[:2], (OQ_OK, "x" * 100))

    def test_receiver_connection_answers_each_request(self):
        self.register("PYRECV")
        conn = ctypes.c_void_p()
        err = Error()
        self.assertEqual(lib.oq_receiver_open(b"PYRECV", PATIENCE_MS, ctypes.byref(conn), ctypes.byref(err)),
                         OQ_OK, err.message)
        try:
            buf = ctypes.create_string_buffer(64)
            for i in range(4):
                host("PYRECV", f"n{i}")
                self.assertEqual(lib.oq_request(conn, buf, 64, None), OQ_OK, lib.oq_conn_error(conn))
                self.assertEqual(buf.value, f"n{i}".encode())
        finally:
            lib.oq_close(conn)

    def test_bad_input_is_refused_with_a_message(self):
        self.register("PYBAD")
        host("PYBAD", "good")
        for name in [None, b"a/b", b"\xff", b"n" * 300]:
            err = Error()
            buf = ctypes.create_string_buffer(16)
            self.assertEqual(lib.oq_get(name, 1000, buf, 16, None, ctypes.byref(err)), OQ_ERR_INVALID, name)
            self.assertEqual(err.code, OQ_ERR_INVALID)
            self.assertTrue(err.message, name)
        for line in ["a\nb", "a\r\nb", "cr\r"]:
            rc, message = host("PYBAD", line)
            self.assertEqual(rc, OQ_ERR_INVALID, line)
            self.assertIn("CR or LF", message)
        self.assertEqual(get("PYBAD")[:2], (OQ_OK, "good"))

    def test_watch_tells_each_change(self):
        def next_event(conn):
            ev, name, line = Event(), ctypes.create_string_buffer(64), ctypes.create_string_buffer(64)
            rc = lib.oq_watch_next(conn, PATIENCE_MS, ctypes.byref(ev), name, 64, line, 64)
            self.assertEqual(rc, OQ_OK, lib.oq_conn_error(conn))
            return ev.kind, name.value.decode(), line.value.decode(), ev.missed

        names = (ctypes.c_char_p * 2)(b"PYW1", "PYW\u00e9".encode())
        conn, err = ctypes.c_void_p(), Error()
        self.assertEqual(lib.oq_watch_open(names, 2, PATIENCE_MS, ctypes.byref(conn), ctypes.byref(err)), OQ_OK,
                         err.message)
        try:
            self.assertEqual(next_event(conn), (OQ_EVENT_END, "PYW1", "", 0))
            self.assertEqual(next_event(conn), (OQ_EVENT_END, "PYW\u00e9", "", 0))
            self.register("PYW\u00e9")
            self.assertEqual(next_event(conn), (OQ_EVENT_START, "PYW\u00e9", "", 0))
            host("PYW\u00e9", "\u20ac\t1")
            self.assertEqual(next_event(conn), (OQ_EVENT_DATA, "PYW\u00e9", "\u20ac\t1", 0))
            self.register("PYW2")
            host("PYW2", "two")
            more = (ctypes.c_char_p * 1)(b"PYW2")
            self.assertEqual(lib.oq_watch_add(conn, more, 1), OQ_OK, lib.oq_conn_error(conn))
            self.assertEqual(next_event(conn), (OQ_EVENT_DATA, "PYW2", "two", 0))
        finally:
            lib.oq_close(conn)

    def test_unregistered_channel(self):
        buf = ctypes.create_string_buffer(16)
        err = Error()
        rc = lib.oq_get(b"PYNOBODY", 200, buf, 16, None, ctypes.byref(err))
        self.assertEqual(rc, OQ_ERR_NOTFOUND)
        self.assertIn(b"oq_td_pipe-PYNOBODY-R", err.message)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
