#!/usr/bin/env python3
"""Runs a command and writes "user system maxrss_kb" of it (and of whatever it
waited for) to a file, with microsecond resolution; /usr/bin/time rounds to
10 ms, too coarse for CPU per message. Exits with the command's status.
Usage: rusage.py OUTFILE CMD [ARG...]"""
import os
import sys

if len(sys.argv) < 3:
    sys.exit("usage: rusage.py OUTFILE CMD [ARG...]")
pid = os.fork()
if pid == 0:
    try:
        os.execvp(sys.argv[2], sys.argv[2:])
    except OSError as e:
        print(f"rusage.py: cannot run {sys.argv[2]}: {e}", file=sys.stderr)
        os._exit(127)
_, status, ru = os.wait4(pid, 0)
with open(sys.argv[1], "w") as f:
    f.write(f"{ru.ru_utime:.6f} {ru.ru_stime:.6f} {ru.ru_maxrss}\n")
sys.exit(os.waitstatus_to_exitcode(status) & 0xFF if os.WIFEXITED(status) else 128 + os.WTERMSIG(status))
