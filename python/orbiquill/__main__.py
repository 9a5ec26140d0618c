# SPDX-License-Identifier: MIT
"""python3 -m orbiquill: register, host, get and watch from the command line.

Exit status: 0 done, 1 the call failed (no server in time, channel not registered,
...), 2 wrong usage.
"""
from __future__ import annotations

import argparse
import signal
import sys
from typing import List, Optional

import orbiquill


def _parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(prog="python3 -m orbiquill",
                                description="Orbiquill Relay Server's channels from Python's package.",
                                epilog="Exit status: 0 done, 1 the call failed, 2 wrong usage.")
    p.add_argument("--timeout", type=float, default=orbiquill.DEFAULT_TIMEOUT, metavar="SECONDS",
                   help="how long to wait for the server (default %(default)g)")
    p.add_argument("--version", action="version",
                   version=f"orbiquill {orbiquill.__version__}")
    sub = p.add_subparsers(dest="command", required=True, metavar="COMMAND")
    s = sub.add_parser("register", help="announce NAME; the server opens its channel")
    s.add_argument("name", metavar="NAME")
    s = sub.add_parser("host", help="send each LINE (or each line of standard input) to NAME")
    s.add_argument("name", metavar="NAME")
    s.add_argument("lines", metavar="LINE", nargs="*")
    s = sub.add_parser("get", help="print NAME's latest line (empty when none yet)")
    s.add_argument("name", metavar="NAME")
    s = sub.add_parser("watch", help="print each change of the NAMEs (of every channel without one) as it "
                                     "happens: NAME<TAB>LINE, or 'start NAME' / 'end NAME'; missed changes "
                                     "on stderr")
    s.add_argument("names", metavar="NAME", nargs="*")
    sub.add_parser("version", help="print the package's and the library's versions")
    return p


def _out(text: str) -> None:
    # One write per line, so that a reader of a pipe has each line whole at once.
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


def _run(args: argparse.Namespace) -> None:
    if args.command == "register":
        orbiquill.register(args.name, args.timeout)
    elif args.command == "host":
        with orbiquill.host(args.name, args.timeout) as h:
            if args.lines:
                h.send_all(args.lines)
            else:
                for line in sys.stdin:
                    h.send(line.rstrip("\r\n"))
    elif args.command == "get":
        _out(orbiquill.get(args.name, args.timeout))
    elif args.command == "watch":
        with orbiquill.watch(args.names or None, args.timeout) as w:
            for ev in w:
                if ev.missed:
                    print(f"orbiquill: {ev.name}: {ev.missed} change{'s' if ev.missed != 1 else ''} missed",
                          file=sys.stderr, flush=True)
                if ev.kind is orbiquill.EventKind.DATA:
                    _out(f"{ev.name}\t{ev.line}")
                else:
                    _out(f"{ev.kind.name.lower()} {ev.name}")
    elif args.command == "version":
        _out(f"orbiquill {orbiquill.__version__}, liborbiquill {orbiquill.library_version()}")


def main(argv: Optional[List[str]] = None) -> int:
    """Runs the command line; returns the exit status."""
    args = _parser().parse_args(argv)
    try:
        _run(args)
    except orbiquill.InvalidArgument as e:
        print(f"orbiquill: {e}\nTry 'python3 -m orbiquill --help'.", file=sys.stderr)
        return 2
    except (orbiquill.OrbiquillError, orbiquill.LibraryNotFound) as e:
        print(f"orbiquill: {e}", file=sys.stderr)
        return 1
    except BrokenPipeError:
        return 1
    return 0


if __name__ == "__main__":
    # The library's waits do not return for Ctrl-C: let it end the program at once.
    signal.signal(signal.SIGINT, signal.SIG_DFL)
    sys.exit(main())
