"""The real host with a service engine beside it (the fake one, or any engine named by
TESSALINE_FAKE_SERVICE_ENGINE): the service starts at set-up, its banner
is echoed, the page's get_service_health reports it healthy, and restart_backend replaces it."""
import os
import shutil
import stat
import time
import unittest

from harness import HOST, HostTestCase
from webdriver import Session

FAKE_ENGINE = os.environ.get("TESSALINE_FAKE_SERVICE_ENGINE", "")

# Keeps the host's stderr, which the driver does not show.
WRAPPER = """#!/bin/sh
exec "$TESSALINE_COPY" "$@" 2>"$TESSALINE_OUT/host.err"
"""


def read(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


class ServiceEndToEnd(HostTestCase):
    def test_service_starts_at_setup_and_reports_healthy(self):
        # The host looks for the engine beside its own executable, so it runs from a copy.
        folder = os.path.join(self.home, "app")
        os.makedirs(folder)
        host = os.path.join(folder, "tessaline")
        shutil.copy2(HOST, host)
        shutil.copy2(FAKE_ENGINE, os.path.join(folder, "vantaEngine"))
        wrapper = os.path.join(self.home, "host.sh")
        with open(wrapper, "w") as f:
            f.write(WRAPPER)
        os.chmod(wrapper, stat.S_IRWXU)
        err_path = os.path.join(self.home, "host.err")
        env = dict(self.env, TESSALINE_COPY=host, TESSALINE_OUT=self.home)

        session = Session(wrapper, env=env)
        try:
            started = session.wait_until(
                lambda: "Backend service started: " in read(err_path), timeout=20)
            self.assertTrue(started, read(err_path))
            self.assertIn("Enhanced backend service initialized successfully\n", read(err_path))

            health = session.invoke("get_service_health")
            self.assertIn("ok", health, health)
            self.assertIs(health["ok"]["healthy"], True)
            self.assertLess(health["ok"]["last_heartbeat_secs"], 10)
            self.assertEqual(health["ok"]["stats"], {"avg_response_time_ms": 0, "failed_requests": 0, "restarts": 0,
                                                     "successful_requests": 0, "total_requests": 0})
            # The first ping went out at once and was answered.
            self.assertTrue(session.wait_until(
                lambda: any(line.startswith("Backend response: ") and '"id":"ping_' in line
                            for line in read(err_path).splitlines()), 10))

            restarted = session.invoke("restart_backend")
            self.assertEqual(restarted, {"ok": "Backend service restarted successfully"})
            self.assertTrue(session.wait_until(lambda: read(err_path).count("Backend service started: ") == 2, 10))
            lines = read(err_path).splitlines()
            asked = lines.index("Manual restart requested...")
            stopped = lines.index("Backend service stopped gracefully")
            self.assertLess(asked, stopped)
            self.assertTrue(any(line.startswith("Backend response: ") and '"id":"exit"' in line
                                for line in lines[asked:stopped]), lines)
            self.assertEqual(lines[stopped:].count("Enhanced backend service initialized successfully"), 1)
            # The fake engine records what it was sent; the real one does not.
            sent = read(os.path.join(folder, "vantaEngine.stdin")).splitlines()
            if sent:
                self.assertIn('{"id":"exit","command":"exit","params":{},"priority":255}', sent)
            health = session.invoke("get_service_health")
            self.assertEqual(health["ok"]["stats"]["restarts"], 1)
        finally:
            session.close()


if __name__ == "__main__":
    unittest.main()
