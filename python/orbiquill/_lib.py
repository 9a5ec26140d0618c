# SPDX-License-Identifier: MIT
"""liborbiquill's C interface through ctypes: finding the library and its signatures."""
from __future__ import annotations

import ctypes
import ctypes.util
import os
import sys
import threading
from typing import Iterator, Optional

#: Environment variable naming the library file to load (a build tree's, say).
LIBRARY_VARIABLE = "ORBIQUILL_LIBRARY"

OQ_OK = 0
OQ_ERR_BUFFER = 4
OQ_ERR_TIMEOUT = 2
OQ_ERR_CLOSED = 3
OQ_MAX_LINE = 1048575
OQ_MAX_NAME = 232


class Error(ctypes.Structure):
    _fields_ = [("code", ctypes.c_int), ("message", ctypes.c_char * 512)]


class Event(ctypes.Structure):
    _fields_ = [("kind", ctypes.c_int), ("missed", ctypes.c_ulonglong), ("name_needed", ctypes.c_size_t),
                ("line_needed", ctypes.c_size_t)]


_conn = ctypes.c_void_p
_err = ctypes.POINTER(Error)
_size_p = ctypes.POINTER(ctypes.c_size_t)
_names = ctypes.POINTER(ctypes.c_char_p)
_SIGNATURES = {
    "oq_version": (ctypes.c_char_p, []),
    "oq_strerror": (ctypes.c_char_p, [ctypes.c_int]),
    "oq_register": (ctypes.c_int, [ctypes.c_char_p, ctypes.c_int, _err]),
    "oq_get": (ctypes.c_int, [ctypes.c_char_p, ctypes.c_int, ctypes.c_char_p, ctypes.c_size_t, _size_p, _err]),
    "oq_host_open": (ctypes.c_int, [ctypes.c_char_p, ctypes.c_int, ctypes.POINTER(_conn), _err]),
    "oq_receiver_open": (ctypes.c_int, [ctypes.c_char_p, ctypes.c_int, ctypes.POINTER(_conn), _err]),
    "oq_send": (ctypes.c_int, [_conn, ctypes.c_char_p]),
    "oq_request": (ctypes.c_int, [_conn, ctypes.c_char_p, ctypes.c_size_t, _size_p]),
    "oq_finish": (ctypes.c_int, [_conn]),
    "oq_close": (None, [_conn]),
    "oq_watch_open": (ctypes.c_int, [_names, ctypes.c_size_t, ctypes.c_int, ctypes.POINTER(_conn), _err]),
    "oq_watch_add": (ctypes.c_int, [_conn, _names, ctypes.c_size_t]),
    "oq_watch_next": (ctypes.c_int, [_conn, ctypes.c_int, ctypes.POINTER(Event), ctypes.c_char_p, ctypes.c_size_t,
                                     ctypes.c_char_p, ctypes.c_size_t]),
    "oq_conn_errcode": (ctypes.c_int, [_conn]),
    "oq_conn_error": (ctypes.c_char_p, [_conn]),
}


class LibraryNotFound(ImportError):
    """liborbiquill could not be loaded; the message says where it was looked for."""


def _candidates() -> Iterator[str]:
    named = os.environ.get(LIBRARY_VARIABLE)
    if named:
        # Named on purpose: that one or none, so a wrong path is not hidden by another copy.
        yield named
        return
    if sys.platform == "win32":
        # Python does not search PATH for a DLL named alone: look in its folders (the
        # tools' folder holds orbiquill.dll), taking the 32-bit one in x86\ for a
        # 32-bit Python.
        names = [os.path.join("x86", "orbiquill.dll")] if ctypes.sizeof(ctypes.c_void_p) == 4 else []
        names.append("orbiquill.dll")
        folders = [os.path.dirname(os.path.abspath(__file__))] + os.environ.get("PATH", "").split(os.pathsep)
        for folder in filter(None, folders):
            for name in names:
                if os.path.isfile(os.path.join(folder, name)):
                    yield os.path.join(folder, name)
        yield "orbiquill.dll"
        return
    # The soname first: dlopen honours LD_LIBRARY_PATH and needs no ldconfig cache.
    yield "liborbiquill.so.0"
    found = ctypes.util.find_library("orbiquill")  # runs ldconfig or a compiler: only when needed
    if found and found != "liborbiquill.so.0":
        yield found


_lock = threading.Lock()
_loaded: Optional[ctypes.CDLL] = None


def library() -> ctypes.CDLL:
    """The loaded library with its signatures set, loaded at the first call."""
    global _loaded
    with _lock:
        if _loaded is None:
            _loaded = _load()
        return _loaded


def _load() -> ctypes.CDLL:
    loader = ctypes.WinDLL if sys.platform == "win32" else ctypes.CDLL  # stdcall on Windows
    tried = []
    for name in _candidates():
        if os.sep in name and not os.path.exists(name):
            tried.append(f"{name}: no such file")
            continue
        try:
            lib = loader(name)
        except OSError as e:
            tried.append(str(e))
            continue
        for function, (restype, argtypes) in _SIGNATURES.items():
            try:
                f = getattr(lib, function)
            except AttributeError:
                raise LibraryNotFound(f"{name} has no {function}: it is not liborbiquill, or too old a one") from None
            f.restype, f.argtypes = restype, argtypes
        return lib
    if sys.platform == "win32":
        hint = "put the tools' folder, which holds orbiquill.dll, on PATH"
    else:
        hint = "install liborbiquill0"
    raise LibraryNotFound(f"liborbiquill could not be loaded ({'; '.join(tried)}); {hint}, or set "
                          f"{LIBRARY_VARIABLE} to the library's file (build/src/liborbiquill.so.0 in a build tree)")
