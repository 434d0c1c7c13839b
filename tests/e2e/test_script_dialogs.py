"""The page's alert, confirm and prompt boxes open as the host's own dialogs: a window titled with
the app's name over the main window (not the web view's box titled with the page's address), and
the page gets the user's answer."""
import re
import subprocess
import time
import unittest

from harness import HOST, HostTestCase
from webdriver import Session, mapped_windows

MAIN_SIZE = (1200, 700)
SPLASH_SIZE = (460, 250)


def transient_for(wid):
    out = subprocess.run(["xprop", "-id", wid, "WM_TRANSIENT_FOR"], capture_output=True, text=True).stdout
    found = re.search(r"window id # (0x[0-9a-f]+)", out)
    return int(found.group(1), 16) if found else None


class ScriptDialogs(HostTestCase):
    def dialogs(self):
        return [w for w in mapped_windows(self.home) if tuple(w[2:]) not in (MAIN_SIZE, SPLASH_SIZE)]

    def answer(self, session, main_id, call, key):
        """Runs `call` in the page, answers its dialog with `key`, and gives what the call returned."""
        # the call runs after this script returns, so the driver is not waiting on the page meanwhile
        session.execute_sync(
            "window.__answer = undefined; window.__answered = false;"
            f"setTimeout(() => {{ window.__answer = {call}; window.__answered = true; }}, 0); return null;")
        deadline = time.monotonic() + 20
        dialogs = []
        while not dialogs and time.monotonic() < deadline:
            dialogs = self.dialogs()
            time.sleep(0.1)
        self.assertEqual(len(dialogs), 1, f"{call}: no dialog window of the host ({mapped_windows(self.home)})")
        wid, title, _, _ = dialogs[0]
        self.assertEqual(title, "Tessaline", call)
        self.assertEqual(transient_for(wid), main_id, f"{call}: the dialog does not belong to the main window")
        subprocess.run(["xdotool", "windowfocus", "--sync", wid], check=True)
        subprocess.run(["xdotool", "key", key], check=True)
        gone = session.wait_until(lambda: not self.dialogs(), timeout=20)
        self.assertTrue(gone, f"{call}: the dialog stayed after {key}")
        answered = session.wait_until(lambda: session.execute_sync("return window.__answered"), timeout=20)
        self.assertTrue(answered, f"{call}: the page never got its answer")
        return session.execute_sync("return window.__answer === undefined ? 'undefined' : window.__answer")

    def test_alert_confirm_and_prompt_are_the_hosts_dialogs(self):
        session = Session(HOST, env=self.env)
        try:
            main = session.wait_until(lambda: [w for w in mapped_windows(self.home) if tuple(w[2:]) == MAIN_SIZE], timeout=60)
            self.assertTrue(main, "the main window never showed")
            main_id = int(main[0][0], 16)
            cases = [
                ("alert('Saved to Downloads: report.pdf')", "Return", "undefined"),
                ("confirm('Remove all files?')", "Return", True),
                ("confirm('Remove all files?')", "Escape", False),
                ("prompt('Folder name', 'Inbox')", "Return", "Inbox"),
                ("prompt('Folder name', 'Inbox')", "Escape", None),
            ]
            for call, key, want in cases:
                with self.subTest(call=call, key=key):
                    self.assertEqual(self.answer(session, main_id, call, key), want)
        finally:
            session.close()


if __name__ == "__main__":
    unittest.main()
