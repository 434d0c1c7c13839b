"""Shared set-up of the end-to-end tests: the host binary and a private home for each test."""
import os
import shutil
import tempfile
import unittest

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
        runtime = os.path.join(self.home, "run")
        os.makedirs(runtime, mode=0o700)
        self.env = {
            "HOME": self.home,
            "XDG_DATA_HOME": os.path.join(self.home, "data"),
            "XDG_CONFIG_HOME": os.path.join(self.home, "config"),
            "XDG_CACHE_HOME": os.path.join(self.home, "cache"),
            "XDG_RUNTIME_DIR": runtime,
        }
