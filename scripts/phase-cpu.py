#!/usr/bin/env python3
"""Runs a command and writes the CPU seconds (user + system) of every process
it started to a file, its exit status being this script's.

  scripts/phase-cpu.py OUT_FILE COMMAND [ARGS ...]

The shell's own count misses the processes whose parent ended before them (a
browser's renderers and helpers, daemons of a test): the system hands those
to the nearest reaper, and their time goes with them. This script makes
itself that reaper, so that it waits for them and counts their time too. An
orphan still running when the command ends is left running, uncounted.
"""
import ctypes
import os
import signal
import sys

PR_SET_CHILD_SUBREAPER = 36


def cpu_seconds(usage):
    return usage.ru_utime + usage.ru_stime


def main():
    if len(sys.argv) < 3:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    out, command = sys.argv[1], sys.argv[2:]
    libc = ctypes.CDLL(None, use_errno=True)
    reaper = libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0
    child = os.fork()
    if child == 0:
        try:
            os.execvp(command[0], command)
        except OSError as error:
            print(f"phase-cpu: {command[0]}: {error.strerror}", file=sys.stderr)
            os._exit(127)
    # An interrupt reaches the command, which ends and is waited for here.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGTERM, lambda *_: os.kill(child, signal.SIGTERM))
    total = 0.0
    code = 1
    while True:
        try:
            pid, status, usage = os.wait4(-1, 0)
        except ChildProcessError:
            break
        except InterruptedError:
            continue
        total += cpu_seconds(usage)
        if pid == child:
            code = os.waitstatus_to_exitcode(status)
            break
    # The orphans that ended meanwhile.
    while True:
        try:
            pid, _, usage = os.wait4(-1, os.WNOHANG)
        except ChildProcessError:
            break
        if pid == 0:
            break
        total += cpu_seconds(usage)
    with open(out, "w") as f:
        f.write(f"{total:.1f}\n" if reaper else "")
    return code if code >= 0 else 128 - code


if __name__ == "__main__":
    sys.exit(main())
