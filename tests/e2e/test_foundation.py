"""The real host under Xvfb: splash first, main after the hand-over, the page bridge answers."""
import time
import unittest

from harness import HOST, HostTestCase
from webdriver import Session, x_windows


class Foundation(HostTestCase):
    def test_splash_then_main_and_the_bridge(self):
        session = Session(HOST, env=self.env)
        try:
            # Right after start only the splash is on screen.
            self.assertEqual(x_windows(), [("Tessaline", 460, 250)])

            reply = session.invoke("greet", {"name": "Ada"})
            self.assertTrue(reply["ok"].startswith("Hello, Ada! "), reply)
            self.assertEqual(session.invoke("Greet", {"name": "Ada"}), {"err": "Command Greet not found"})
            self.assertEqual(
                session.invoke("greet", {}),
                {"err": "invalid args `name` for command `greet`: command greet missing required key name"},
            )

            # Eight seconds in, the splash is gone and main is shown.
            shown = session.wait_until(lambda: [w for w in x_windows() if w[1:] != (460, 250)] or None, timeout=20)
            self.assertIsNotNone(shown, "main never became visible")
            self.assertGreaterEqual(time.monotonic() - session.started, 6.5)
            self.assertNotIn(("Tessaline", 460, 250), x_windows())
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


if __name__ == "__main__":
    unittest.main()
