"""The page in the real host: it renders in main, follows the language, keeps its choices, asks before closing."""
import os
import sys
import time
import unittest

# The host's end-to-end harness (driver client, private home per test).
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "e2e"))

from harness import HOST, HostTestCase  # noqa: E402
from webdriver import Session  # noqa: E402
from mail_pane import SHOWN, click  # noqa: E402

SUBTITLE = "return document.querySelector('header p').textContent"


def click_text(session, role_selector, text):
    # the element may come with the next render of what was clicked before
    session.wait_until(lambda: session.execute_sync(
        "return [...document.querySelectorAll(arguments[0])].some(e => e.textContent.trim() === arguments[1])",
        role_selector, text), timeout=10)
    session.execute_sync(
        """
        const [sel, text] = arguments;
        const el = [...document.querySelectorAll(sel)].find(e => e.textContent.trim() === text);
        if (!el) throw new Error('no ' + sel + ' with ' + text);
        el.click();
        return null;
        """,
        role_selector,
        text,
    )


class PageShell(HostTestCase):
    def start(self):
        session = Session(HOST, env=self.env)
        self.assertTrue(session.wait_until(lambda: session.execute_sync(SHOWN), timeout=60), "the page never rendered")
        return session

    def test_language_and_theme_survive_a_restart(self):
        session = self.start()
        try:
            self.assertEqual(session.execute_sync(SUBTITLE), "Professional ICS Conversion Tool")
            # no platform plugin here: the user agent rule gives Linux the right-hand buttons
            buttons = session.execute_sync(
                "return [...document.querySelectorAll('[data-testid=\"title-bar\"] button')]"
                ".map(b => b.getAttribute('aria-label'))"
            )
            self.assertEqual(buttons, ["Minimize", "Maximize", "Close"])
            click(session, '[aria-label="Change language"]')
            click_text(session, '[role="menuitemradio"]', "Deutsch")
            # clicks land after the script returns: wait for the render they cause
            session.wait_until(lambda: session.execute_sync(SUBTITLE) == "Professionelles MBOX-Umwandlungs-Tool", timeout=10)
            self.assertEqual(session.execute_sync(SUBTITLE), "Professionelles MBOX-Umwandlungs-Tool")
            click(session, '[aria-label="Switch to dark mode"]')
            dark = "return document.documentElement.classList.contains('dark')"
            session.wait_until(lambda: session.execute_sync(dark), timeout=10)
            self.assertTrue(session.execute_sync(dark))
            # The web view's storage process writes local storage to disk a moment after the page
            # sets it, and this session ends by killing the host: give the write its moment, which
            # a loaded machine stretches.
            time.sleep(2)
        finally:
            session.close()

        session = self.start()
        try:
            self.assertTrue(session.execute_sync("return document.documentElement.classList.contains('dark')"))
            self.assertEqual(session.execute_sync("return document.documentElement.lang"), "de")
            self.assertEqual(session.execute_sync(SUBTITLE), "Professionelles MBOX-Umwandlungs-Tool")
        finally:
            session.close()

    def test_close_asks_and_cancel_keeps_the_app(self):
        session = self.start()
        dialog = "return document.body.innerText.includes('Close Application?')"
        try:
            for _ in range(2):
                click(session, '[data-testid="title-bar"] [aria-label="Close"]')
                self.assertTrue(session.wait_until(lambda: session.execute_sync(dialog), timeout=10), "no confirmation")
                click_text(session, '[role="dialog"] button', "Cancel")
                self.assertTrue(session.wait_until(lambda: not session.execute_sync(dialog), timeout=10))
            # still running and answering
            self.assertTrue(session.invoke("greet", {"name": "Ada"})["ok"].startswith("Hello, Ada! "))
        finally:
            session.close()


if __name__ == "__main__":
    unittest.main()
