"""Shared set-up of the end-to-end tests: the host binary and a private home for each test."""
import os
import shutil
import signal
import tempfile
import time
import unittest

from webdriver import processes_of_home

HOST = os.environ.get("TESSALINE_HOST", "")


class HostTestCase(unittest.TestCase):
    """Gives each test its own home, data and runtime folders, so runs never share state."""

    def setUp(self):
        if not HOST or not os.path.exists(HOST):
            self.fail("TESSALINE_HOST must name the built host")
        self.home = tempfile.mkdtemp(prefix="tessaline-e2e-")
        # registered first, so it runs last: a test's own clean-ups (ending a host whose
        # process id sits in this folder) still find the folder
        self.addCleanup(shutil.rmtree, self.home, ignore_errors=True)
        # WebKit's helper processes outlive a killed host for a moment and write its storage
        # folder again; the home goes only once nothing of this test runs in it
        self.addCleanup(end_processes_of_home, self.home)
        runtime = os.path.join(self.home, "run")
        os.makedirs(runtime, mode=0o700)
        self.env = {
            "HOME": self.home,
            "XDG_DATA_HOME": os.path.join(self.home, "data"),
            "XDG_CONFIG_HOME": os.path.join(self.home, "config"),
            "XDG_CACHE_HOME": os.path.join(self.home, "cache"),
            "XDG_RUNTIME_DIR": runtime,
        }


def write_mailbox(path, count, body_lines=1):
    """An mbox of `count` small messages, "Message 1" to "Message <count>", in that order."""
    with open(path, "w", encoding="utf-8") as f:
        for i in range(1, count + 1):
            f.write(f"From a@example.com Mon Jan 01 09:30:00 2024\nFrom: a@example.com\n"
                    f"Subject: Message {i}\nMessage-ID: <{i}@e2e.example>\n\n" + f"Body {i}.\n" * body_lines + "\n")


def end_processes_of_home(home, timeout=10):
    """Waits for the processes whose HOME is `home` to end; kills what is left after `timeout` s."""
    deadline = time.monotonic() + timeout
    while processes_of_home(home) and time.monotonic() < deadline:
        time.sleep(0.05)
    for pid in processes_of_home(home):
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
