"""The real host under Xvfb: splash first, main after the hand-over, the page bridge answers."""
import os
import subprocess
import time
import unittest

from harness import HOST, HostTestCase
from webdriver import Session, x_windows


class Foundation(HostTestCase):
    def test_splash_first_then_main_after_the_hand_over(self):
        # Started as a user starts it (a driver session may show the web view's window itself).
        started = time.monotonic()
        host = subprocess.Popen([HOST], env=dict(os.environ, **self.env),
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            splash = ("Tessaline", 460, 250)
            self.assertIsNotNone(wait_for_windows(lambda ws: splash in ws, 20), "the splash never appeared")
            time.sleep(2)
            self.assertEqual(x_windows(), [splash], "only the splash is on screen at first")
            shown = wait_for_windows(lambda ws: splash not in ws and len(ws) == 1, 25)
            self.assertIsNotNone(shown, "main never replaced the splash")
            self.assertGreaterEqual(time.monotonic() - started, 7.5)
        finally:
            host.kill()
            host.wait()

    def test_the_bridge_answers_the_page(self):
        session = Session(HOST, env=self.env)
        try:
            reply = session.invoke("greet", {"name": "Ada"})
            self.assertTrue(reply["ok"].startswith("Hello, Ada! "), reply)
            self.assertEqual(session.invoke("Greet", {"name": "Ada"}), {"err": "Command Greet not found"})
            self.assertEqual(
                session.invoke("greet", {}),
                {"err": "invalid args `name` for command `greet`: command greet missing required key name"},
            )
            self.assertEqual(session.execute_sync("return location.href"), "app://localhost/")
        finally:
            session.close()

    def test_page_cannot_leave_its_origin(self):
        session = Session(HOST, env=self.env)
        try:
            session.execute_sync("location.href = 'http://127.0.0.1:9/elsewhere'; return null")
            time.sleep(1)
            self.assertEqual(session.execute_sync("return location.href"), "app://localhost/")
        finally:
            session.close()


def wait_for_windows(predicate, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        windows = x_windows()
        if predicate(windows):
            return windows
        time.sleep(0.2)
    return None


if __name__ == "__main__":
    unittest.main()
