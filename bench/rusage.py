#!/usr/bin/python3
"""Runs a command and writes "wall_s cpu_s maxrss_kib" (microsecond resolution, CPU of
the command and all its waited-for descendants) to OUT; exits with its status.

    rusage.py OUT COMMAND...
"""
import os
import sys
import time

out, argv = sys.argv[1], sys.argv[2:]
start = time.monotonic()
pid = os.fork()
if pid == 0:
    try:
        os.execvp(argv[0], argv)
    finally:
        os._exit(127)
_, status, usage = os.wait4(pid, 0)
wall = time.monotonic() - start
with open(out, "w") as f:
    f.write(f"{wall:.6f} {usage.ru_utime + usage.ru_stime:.6f} {usage.ru_maxrss}\n")
sys.exit(os.waitstatus_to_exitcode(status))
