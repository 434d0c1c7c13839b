"""The real host under Xvfb: splash first, main after the hand-over, the page bridge answers."""
import os
import re
import subprocess
import time
import unittest

from harness import HOST, HostTestCase
from webdriver import Session, x_windows


class Foundation(HostTestCase):
    def test_splash_first_then_main_after_the_hand_over(self):
        # Started as a user starts it (a driver session may show the web view's window itself).
        err_path = os.path.join(self.home, "host.err")
        with open(err_path, "wb") as err:
            host = subprocess.Popen([HOST], env=dict(os.environ, **self.env), stdout=subprocess.DEVNULL, stderr=err)
        try:
            splash = ("Tessaline", 460, 250)
            # Every look at the screen with when it began and ended; watched until main has
            # replaced the splash, however long the machine takes.
            looks = []
            deadline = time.monotonic() + 120
            while time.monotonic() < deadline:
                began = time.monotonic()
                windows = x_windows(self.home)
                looks.append((began, time.monotonic(), windows))
                if windows and splash not in windows:
                    break
                time.sleep(0.05)
            moments = hand_over_moments(err_path)
            self.assertIn("Splash hand-over", moments, "the host never handed over:\n" + read(err_path))
            set_up, handed = moments["Splash hand-over in 8000 ms"], moments["Splash hand-over"]
            # The host's own clock: eight seconds from set-up to the hand-over.
            self.assertGreaterEqual(handed - set_up, 7.999)  # printed to the millisecond
            before = [windows for began, ended, windows in looks if ended < handed]
            self.assertIn([splash], before, "the splash was not on screen before the hand-over")
            for windows in before:
                self.assertIn(windows, ([], [splash]), "only the splash is on screen until the hand-over")
            last = looks[-1][2]
            self.assertEqual(len(last), 1, "main never replaced the splash")
            self.assertNotIn(splash, last)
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


def read(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()


def hand_over_moments(err_path):
    """The hand-over's moments as the host logged them: {what: seconds on the monotonic clock},
    the clock that time.monotonic() reads too."""
    return {m.group(1): float(m.group(2)) for m in MOMENT.finditer(read(err_path))}


MOMENT = re.compile(r"^(Splash hand-over[^(\n]*?) \(monotonic ([0-9.]+) s\)$", re.M)


if __name__ == "__main__":
    unittest.main()
