"""Runs the host for the driver through a small wrapper that keeps what the driver does not show:
the host's standard output and error, its process id and its exit code."""
import os
import signal
import stat
import time

from webdriver import running

# Appends: every start of the test adds its output and process id.
WRAPPER = """#!/bin/sh
"$TESSALINE_REAL_HOST" "$@" >>"$TESSALINE_OUT/host.out" 2>>"$TESSALINE_OUT/host.err" &
echo $! >>"$TESSALINE_OUT/host.pid"
wait $!
echo $? >"$TESSALINE_OUT/host.rc"
"""


def _read(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


class CapturedHost:
    """`binary` is the wrapper to hand to the driver, `env` the variables it needs."""

    def __init__(self, host, folder):
        self.folder = folder
        self.binary = os.path.join(folder, "host.sh")
        with open(self.binary, "w", encoding="utf-8") as f:
            f.write(WRAPPER)
        os.chmod(self.binary, stat.S_IRWXU)
        self.env = {"TESSALINE_REAL_HOST": host, "TESSALINE_OUT": folder}

    def output(self):
        """Everything the hosts wrote so far, standard output then standard error."""
        return _read(os.path.join(self.folder, "host.out")) + _read(os.path.join(self.folder, "host.err"))

    def kill(self, timeout=10):
        """Ends the hosts the driver left behind (closing a session ends only the wrapper) and waits
        until they are gone: a single-instance host still running would take the next start."""
        pids = [int(p) for p in _read(os.path.join(self.folder, "host.pid")).split() if p.isdigit()]
        for pid in pids:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline and any(running(pid) for pid in pids):
            time.sleep(0.05)

