#!/usr/bin/python3
"""Sends a signal to a running installer at a chosen point of its run.

Usage: device_signal.py SIGNAL PID [--release GO_FILE] [--group] [--text FILE TEXT]
                        [--glob PATTERN [--count N]] [--delay SECONDS] [--limit SECONDS]
Creates GO_FILE (which lets a held run begin) once it is ready to watch, waits until FILE contains TEXT, or a path matching PATTERN exists (N of them with --count; both: both),
then DELAY seconds more, and sends SIGNAL (a name: TERM, KILL, ...) to PID, or
with --group to its process group. The conditions are polled every 0.2 ms, so
a short-lived temporary file is still seen. Exits 1 when the process ends or
LIMIT (default 30) seconds pass first.
"""
import argparse
import glob
import os
import signal
import sys
import time


def running(pid):
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def holds(args):
    if args.text:
        try:
            with open(args.text[0], errors="replace") as f:
                if args.text[1] not in f.read():
                    return False
        except OSError:
            return False
    return not args.glob or len(glob.glob(args.glob)) >= args.count


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("signal")
    parser.add_argument("pid", type=int)
    parser.add_argument("--release")
    parser.add_argument("--group", action="store_true")
    parser.add_argument("--text", nargs=2, metavar=("FILE", "TEXT"))
    parser.add_argument("--glob")
    parser.add_argument("--count", type=int, default=1)
    parser.add_argument("--delay", type=float, default=0.0)
    parser.add_argument("--limit", type=float, default=30.0)
    args = parser.parse_args()
    number = getattr(signal, "SIG" + args.signal)
    deadline = time.monotonic() + args.limit
    if args.release:
        open(args.release, "w").close()
    while not holds(args):
        if not running(args.pid) or time.monotonic() > deadline:
            print(f"run {args.pid} ended or timed out before the signal point", file=sys.stderr)
            return 1
        time.sleep(0.0002)
    time.sleep(args.delay)
    try:
        if args.group:
            os.killpg(args.pid, number)
        else:
            os.kill(args.pid, number)
    except ProcessLookupError:
        print(f"run {args.pid} ended before the signal", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
