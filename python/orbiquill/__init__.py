# SPDX-License-Identifier: MIT
"""Orbiquill Relay Server from Python: channels, their lines and their changes.

A thin layer over liborbiquill (loaded with ctypes; no compiler needed)::

    import orbiquill

    orbiquill.register("ACC1")
    with orbiquill.host("ACC1") as host:
        host.send("EURUSD\\tbuy\\t1.0850")
    print(orbiquill.get("ACC1"))
    with orbiquill.watch(["ACC1"]) as changes:
        for event in changes:
            print(event.kind.name, event.name, event.line, event.missed)

Names and lines are ``str`` (sent as UTF-8); time-outs are in seconds. Every failure
raises an :class:`OrbiquillError` of the kind that went wrong (:class:`NotRegistered`,
:class:`NoServer`, :class:`Timeout`, ...) with the library's message. The library is
found as ``liborbiquill.so.0`` (``orbiquill.dll`` on Windows), or where the environment
variable ``ORBIQUILL_LIBRARY`` says.

A connection object (host, receiver, watch) is for one thread at a time; the calls
release the GIL while they wait, so other threads run meanwhile.
"""
from __future__ import annotations

import ctypes
import enum
import queue
import signal
import threading
from dataclasses import dataclass
from typing import Dict, Iterable, Iterator, List, Optional, Type, Union

from . import _lib
from ._lib import LIBRARY_VARIABLE, LibraryNotFound, OQ_MAX_LINE, OQ_MAX_NAME

__version__ = "0.1.0"

__all__ = [
    "DEFAULT_TIMEOUT", "LIBRARY_VARIABLE", "MAX_LINE", "MAX_NAME",
    "OrbiquillError", "InvalidArgument", "Timeout", "Closed", "BufferTooSmall", "PipeError", "OutOfMemory",
    "InternalError", "NotRegistered", "NoServer", "Refused", "LibraryNotFound",
    "EventKind", "Event", "Host", "Receiver", "Watch",
    "register", "host", "receiver", "get", "watch", "library_version",
]

#: How long a call waits for the server unless told otherwise, in seconds.
DEFAULT_TIMEOUT = 5.0
#: The longest line, in bytes of UTF-8 without its line end, that the server takes.
MAX_LINE = OQ_MAX_LINE
#: The longest channel name, in bytes of UTF-8.
MAX_NAME = OQ_MAX_NAME

Seconds = Optional[float]


# ---- errors ----

class OrbiquillError(Exception):
    """A failed call. ``code`` is the library's result code, ``str(e)`` its message."""

    code: int = 0

    @property
    def message(self) -> str:
        return str(self.args[0]) if self.args else ""


class InvalidArgument(OrbiquillError, ValueError):
    """A bad name, line or time-out: the call was refused before anything was sent."""
    code = 1


class Timeout(OrbiquillError, TimeoutError):
    """No server took the connection, other clients kept the pipe busy, or no answer came, in time."""
    code = 2


class Closed(OrbiquillError, ConnectionError):
    """The server ended the connection (it stopped, say): open a new one."""
    code = 3


class BufferTooSmall(OrbiquillError):
    """Not raised by this package, which grows its buffers; here for completeness."""
    code = 4


class PipeError(OrbiquillError, OSError):
    """The pipe could not be opened or used; the message says why."""
    code = 5


class OutOfMemory(OrbiquillError, MemoryError):
    """The library ran out of memory."""
    code = 6


class InternalError(OrbiquillError):
    """Anything else; the message says what."""
    code = 7


class NotRegistered(OrbiquillError, LookupError):
    """The server runs, but the channel's pipe does not exist: the channel is not registered
    (or, for a watch, the server serves none)."""
    code = 8


class NoServer(OrbiquillError, ConnectionError):
    """No server runs (a library that tells this apart from a time-out says so)."""
    code = 9


class Refused(OrbiquillError):
    """The server refused to start the channel or to take the watch; the message says why
    (a limit of the server, a name it cannot serve)."""
    code = 10


_ERRORS: Dict[int, Type[OrbiquillError]] = {
    c.code: c for c in (InvalidArgument, Timeout, Closed, BufferTooSmall, PipeError, OutOfMemory, InternalError,
                        NotRegistered, NoServer, Refused)
}


def _error(code: int, message: Union[bytes, str, None]) -> OrbiquillError:
    if isinstance(message, bytes):
        message = message.decode("utf-8", "replace")
    if not message:
        text = _lib.library().oq_strerror(code)
        message = text.decode("utf-8", "replace") if text else f"error {code}"
    cls = _ERRORS.get(code, OrbiquillError)
    e = cls(message)
    e.code = code  # a code this package does not know keeps its number
    return e


def _check(rc: int, err: _lib.Error) -> None:
    if rc != _lib.OQ_OK:
        raise _error(err.code or rc, err.message)


def _encode(what: str, text: Union[str, bytes]) -> bytes:
    if isinstance(text, bytes):
        return text
    if not isinstance(text, str):
        raise InvalidArgument(f"a {what} must be a str, not {type(text).__name__}")
    try:
        return text.encode("utf-8")
    except UnicodeEncodeError as e:
        raise InvalidArgument(f"the {what} {text!r} cannot be written as UTF-8: {e.reason}") from None


def _decode(raw: bytes) -> str:
    # The server passes bytes on as it got them: a line that is not UTF-8 still arrives.
    return raw.decode("utf-8", "replace")


def _ms(timeout: Optional[float], what: str = "timeout") -> int:
    if timeout is None:
        return 2**31 - 1
    if isinstance(timeout, bool) or not isinstance(timeout, (int, float)) or timeout != timeout or timeout < 0:
        raise InvalidArgument(f"{what} must be a number of seconds, 0 or more, not {timeout!r}")
    return min(int(round(timeout * 1000)), 2**31 - 1)


class _Connection:
    """An oq_conn that is closed once, by close() or by the garbage collector."""

    def __init__(self) -> None:
        self._conn = ctypes.c_void_p()

    @property
    def closed(self) -> bool:
        """Whether close() has been called (or the open failed)."""
        return not self._conn

    def _live(self) -> ctypes.c_void_p:
        if not self._conn:
            raise Closed(f"this {type(self).__name__.lower()} connection is closed")
        return self._conn

    def _raise(self, rc: int) -> None:
        lib = _lib.library()
        code = lib.oq_conn_errcode(self._conn) or rc
        raise _error(code, lib.oq_conn_error(self._conn))

    def close(self) -> None:
        """Leaves and frees the connection; calling it again does nothing."""
        if self._conn:
            conn, self._conn = self._conn, ctypes.c_void_p()
            _lib.library().oq_close(conn)

    def __del__(self) -> None:
        try:
            self.close()
        except Exception:
            pass


# ---- one-call operations ----

def library_version() -> str:
    """The loaded liborbiquill's version, "MAJOR.MINOR.PATCH"."""
    return _lib.library().oq_version().decode()


def register(name: str, timeout: Seconds = DEFAULT_TIMEOUT) -> None:
    """Announces channel ``name`` and waits until the server has taken it.

    The name may not hold ``/``, NUL, CR, LF or TAB (nor ``\\`` on Windows) and is at most
    :data:`MAX_NAME` bytes of UTF-8. Registering a channel that runs already is harmless.
    Raises :class:`Refused`, with the server's reason, when the server does not start it
    (at its limits, or a name its pipes cannot carry).
    """
    err = _lib.Error()
    _check(_lib.library().oq_register(_encode("name", name), _ms(timeout), ctypes.byref(err)), err)


def get(name: str, timeout: Seconds = DEFAULT_TIMEOUT) -> str:
    """Channel ``name``'s latest line ("" while it has none yet), through a connection of its own.

    ``timeout`` bounds the wait for the connection and, again, for the answer.
    Raises :class:`NotRegistered` when the server runs but has no such channel.
    """
    lib = _lib.library()
    raw_name, ms = _encode("name", name), _ms(timeout)
    size = 4096
    while True:
        buf, needed, err = ctypes.create_string_buffer(size), ctypes.c_size_t(0), _lib.Error()
        rc = lib.oq_get(raw_name, ms, buf, size, ctypes.byref(needed), ctypes.byref(err))
        if rc == _lib.OQ_OK:
            return _decode(buf.raw[:needed.value - 1])
        if rc != _lib.OQ_ERR_BUFFER:
            _check(rc, err)
        # Ask again: the line may have grown meanwhile, but never beyond the longest.
        size = max(needed.value, min(size * 2, _lib.OQ_MAX_LINE + 1))


# ---- connections that stay open ----

class Host(_Connection):
    """A host connection to one channel: each line sent becomes its latest data.

    A channel serves one host connection at a time; others wait until this one is closed.
    As a context manager it waits, on leaving without an exception, until the server has
    taken every line sent (:meth:`finish`), and closes the connection however it is left.
    """

    def __init__(self, name: str, timeout: Seconds = DEFAULT_TIMEOUT) -> None:
        super().__init__()
        self.name = name
        err = _lib.Error()
        _check(_lib.library().oq_host_open(_encode("name", name), _ms(timeout), ctypes.byref(self._conn),
                                           ctypes.byref(err)), err)

    def send(self, line: str) -> None:
        """Sends one line (no CR or LF in it; fields separated by TAB); the library adds the line end."""
        rc = _lib.library().oq_send(self._live(), _encode("line", line))
        if rc != _lib.OQ_OK:
            self._raise(rc)

    def send_all(self, lines: Iterable[str]) -> None:
        """Sends each line in turn."""
        for line in lines:
            self.send(line)

    def finish(self) -> None:
        """Waits, up to the connection's time-out, until the server has taken all that was sent."""
        rc = _lib.library().oq_finish(self._live())
        if rc != _lib.OQ_OK:
            self._raise(rc)

    def __enter__(self) -> "Host":
        return self

    def __exit__(self, kind: object, value: object, traceback: object) -> None:
        try:
            if kind is None and not self.closed:
                self.finish()
        finally:
            self.close()


class Receiver(_Connection):
    """A receiver connection to one channel, for repeated :meth:`request`.

    While it is open it holds the channel's receiver pipe for itself: other receivers
    (:func:`get` too) wait. Closed on leaving a ``with`` block.
    """

    def __init__(self, name: str, timeout: Seconds = DEFAULT_TIMEOUT) -> None:
        super().__init__()
        self.name = name
        err = _lib.Error()
        _check(_lib.library().oq_receiver_open(_encode("name", name), _ms(timeout), ctypes.byref(self._conn),
                                               ctypes.byref(err)), err)
        self._size = 4096

    def request(self) -> str:
        """Asks for the channel's latest line ("" while it has none) and waits for the answer."""
        lib = _lib.library()
        conn = self._live()
        while True:
            buf, needed = ctypes.create_string_buffer(self._size), ctypes.c_size_t(0)
            rc = lib.oq_request(conn, buf, self._size, ctypes.byref(needed))
            if rc == _lib.OQ_OK:
                return _decode(buf.raw[:needed.value - 1])
            if rc != _lib.OQ_ERR_BUFFER:
                self._raise(rc)
            # That answer is dropped: ask again with room for it.
            self._size = max(needed.value, min(self._size * 2, _lib.OQ_MAX_LINE + 1))

    def __enter__(self) -> "Receiver":
        return self

    def __exit__(self, kind: object, value: object, traceback: object) -> None:
        self.close()


# ---- watching ----

class EventKind(enum.IntEnum):
    """What a watch event says of its channel."""
    START = 1  #: the channel runs and holds no data yet
    DATA = 2   #: the channel's latest line, in Event.line
    END = 3    #: the channel does not run (it ended, or was never registered)


@dataclass(frozen=True)
class Event:
    """One change of a watched channel."""
    kind: EventKind
    name: str
    #: The channel's latest line for DATA; "" for START and END.
    line: str
    #: Changes of this channel that were replaced by this one before this watcher read them.
    missed: int = 0


def _name_array(names: Iterable[str]) -> "ctypes.Array[ctypes.c_char_p]":
    if isinstance(names, (str, bytes)):
        names = [names]  # one name, not its characters
    raw: List[bytes] = [_encode("name", n) for n in names]
    return (ctypes.c_char_p * len(raw))(*raw)


class _Buffers:
    def __init__(self) -> None:
        self.name = ctypes.create_string_buffer(256)
        self.line = ctypes.create_string_buffer(4096)


def _next_event(conn: ctypes.c_void_p, ms: Optional[int], buffers: _Buffers) -> Optional[Event]:
    lib = _lib.library()
    ev = _lib.Event()
    while True:
        rc = lib.oq_watch_next(conn, 3600 * 1000 if ms is None else ms, ctypes.byref(ev), buffers.name,
                               len(buffers.name), buffers.line, len(buffers.line))
        if rc == _lib.OQ_OK:
            break
        if rc == _lib.OQ_ERR_TIMEOUT:
            if ms is None:
                continue
            return None
        if rc == _lib.OQ_ERR_BUFFER:
            # The same event comes again, into buffers that hold it.
            if ev.name_needed > len(buffers.name):
                buffers.name = ctypes.create_string_buffer(ev.name_needed)
            if ev.line_needed > len(buffers.line):
                buffers.line = ctypes.create_string_buffer(ev.line_needed)
            continue
        raise _error(lib.oq_conn_errcode(conn) or rc, lib.oq_conn_error(conn))
    try:
        kind = EventKind(ev.kind)
    except ValueError:
        raise InternalError(f"the library gave an unknown kind of watch event ({ev.kind})") from None
    line = buffers.line.raw[:ev.line_needed - 1] if kind is EventKind.DATA else b""
    return Event(kind, _decode(buffers.name.raw[:ev.name_needed - 1]), _decode(line), int(ev.missed))


_STOP, _CLOSE = object(), object()


class _Waiter:
    """A thread that waits in the library for a watch's next event, while the main thread
    waits for it in a way that a signal interrupts. It holds no reference to the Watch,
    which the garbage collector may then take."""

    def __init__(self, conn: ctypes.c_void_p, buffers: _Buffers) -> None:
        self.interrupted = False
        self._requests: "queue.SimpleQueue[object]" = queue.SimpleQueue()
        self._results: "queue.SimpleQueue[tuple]" = queue.SimpleQueue()
        threading.Thread(target=self._serve, args=(conn, buffers, self._requests, self._results), daemon=True,
                         name="orbiquill watch").start()

    @staticmethod
    def _serve(conn: ctypes.c_void_p, buffers: _Buffers, requests: "queue.SimpleQueue[object]",
               results: "queue.SimpleQueue[tuple]") -> None:
        if hasattr(signal, "pthread_sigmask"):
            # Signals go to the main thread, whose wait they interrupt; here one would
            # only restart the library's wait. SIGALRM stays: the library cuts its own
            # waits with it, sent to this thread.
            keep = {signal.SIGALRM, signal.SIGSEGV, signal.SIGBUS, signal.SIGFPE, signal.SIGILL}
            signal.pthread_sigmask(signal.SIG_BLOCK, set(signal.valid_signals()) - keep)
        while True:
            request = requests.get()
            if request is _STOP:
                return
            if request is _CLOSE:
                # Left by an interrupted wait: nobody else will use the connection.
                _lib.library().oq_close(conn)
                return
            try:
                results.put((True, _next_event(conn, request, buffers)))  # type: ignore[arg-type]
            except BaseException as e:
                results.put((False, e))

    def wait(self, ms: Optional[int]) -> Optional[Event]:
        self._requests.put(ms)
        try:
            ok, value = self._results.get()
        except BaseException:
            # The thread may still wait in the library: the connection is now its to close.
            self.interrupted = True
            self._requests.put(_CLOSE)
            raise
        if ok:
            return value
        raise value

    def stop(self) -> None:
        self._requests.put(_STOP)


class Watch(_Connection):
    """Every change of some channels (or of all), the moment it happens.

    Iterating gives :class:`Event` objects, first the current state of each watched
    channel, then each change; it waits as long as it takes. :meth:`next` waits at most
    a given time. When the server ends the watch (it stopped, say), :class:`Closed` is
    raised: open a new one. In the main thread the library waits in a thread of the
    watch's own, so that Ctrl-C interrupts the wait (KeyboardInterrupt); that ends the
    watch.
    """

    def __init__(self, names: Optional[Iterable[str]] = None, timeout: Seconds = DEFAULT_TIMEOUT) -> None:
        super().__init__()
        self._buffers = _Buffers()
        self._waiter: Optional[_Waiter] = None
        err = _lib.Error()
        lib = _lib.library()
        if names is None:
            rc = lib.oq_watch_open(None, 0, _ms(timeout), ctypes.byref(self._conn), ctypes.byref(err))
        else:
            array = _name_array(names)
            if not len(array):
                raise InvalidArgument("a watch needs at least one channel name, or names=None for every channel")
            rc = lib.oq_watch_open(array, len(array), _ms(timeout), ctypes.byref(self._conn), ctypes.byref(err))
        _check(rc, err)

    def add(self, names: Iterable[str]) -> None:
        """Watches more channels; their current state comes as their next events."""
        array = _name_array(names)
        if len(array):
            rc = _lib.library().oq_watch_add(self._live(), array, len(array))
            if rc != _lib.OQ_OK:
                self._raise(rc)

    def next(self, timeout: Seconds = None) -> Optional[Event]:
        """The next event, or None when none came within ``timeout`` seconds (None: wait as long as it takes)."""
        conn = self._live()
        ms = None if timeout is None else _ms(timeout)
        if threading.current_thread() is threading.main_thread() and \
                signal.getsignal(signal.SIGINT) is signal.default_int_handler:
            # The library's wait does not return for a signal: wait in a thread of the
            # watch's own, so that Ctrl-C reaches this one as KeyboardInterrupt.
            if self._waiter is None:
                self._waiter = _Waiter(conn, self._buffers)
            try:
                return self._waiter.wait(ms)
            except BaseException:
                if self._waiter.interrupted:
                    # The waiter closes the connection once the library returns.
                    self._waiter, self._conn = None, ctypes.c_void_p()
                raise
        return _next_event(conn, ms, self._buffers)

    def close(self) -> None:
        """Leaves and frees the watch; calling it again does nothing."""
        waiter, self._waiter = self._waiter, None
        if waiter is not None:
            waiter.stop()
        super().close()

    def __iter__(self) -> Iterator[Event]:
        return self

    def __next__(self) -> Event:
        event = self.next(None)
        assert event is not None
        return event

    def __enter__(self) -> "Watch":
        return self

    def __exit__(self, kind: object, value: object, traceback: object) -> None:
        self.close()


def host(name: str, timeout: Seconds = DEFAULT_TIMEOUT) -> Host:
    """Opens a host connection to channel ``name`` (a context manager): ``with host("ACC1") as h: h.send(line)``.

    Raises :class:`NotRegistered` when the server runs but has no such channel.
    """
    return Host(name, timeout)


def receiver(name: str, timeout: Seconds = DEFAULT_TIMEOUT) -> Receiver:
    """Opens a receiver connection to channel ``name`` for repeated :meth:`Receiver.request`."""
    return Receiver(name, timeout)


def watch(names: Optional[Iterable[str]] = None, timeout: Seconds = DEFAULT_TIMEOUT) -> Watch:
    """Opens a watch on ``names`` (registered or not) or, with None, on every channel, those
    registered later too. ``timeout`` bounds the wait until the server has taken it.

    The result is an iterator of :class:`Event` and a context manager. Raises
    :class:`NotRegistered` when the server serves no watches (it is older than the library),
    :class:`Refused`, with the server's reason, when it takes no more watchers now.
    """
    return Watch(names, timeout)
