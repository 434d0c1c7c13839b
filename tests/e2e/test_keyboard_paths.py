"""The page from the keyboard alone, in the real host with the real engine: Next into the explorer,
the folder tree and the message list moved with the arrow keys and opened with Enter, dialogs that
hold Tab inside and give the focus back on Escape. The active element is checked after each key."""
import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "ui", "e2e"))

from harness import HOST, HostTestCase  # noqa: E402
from webdriver import Session  # noqa: E402

MESSAGES = 300
SHOWN = "return !!document.querySelector('[data-testid=\"import-screen\"]')"

# WebDriver's codes of the keys a keyboard user presses
KEYS = {
    "Tab": "\ue004", "Enter": "\ue007", "Shift": "\ue008", "Escape": "\ue00c", "Space": " ",
    "PageUp": "\ue00e", "PageDown": "\ue00f", "End": "\ue010", "Home": "\ue011",
    "ArrowLeft": "\ue012", "ArrowUp": "\ue013", "ArrowRight": "\ue014", "ArrowDown": "\ue015",
}

# what the focused element is, in the words the checks use
ACTIVE = """
const el = document.activeElement;
if (!el || el === document.body) return {tag: 'body'};
const dialog = el.closest('[aria-modal="true"]');
return {
  tag: el.tagName.toLowerCase(),
  role: el.getAttribute('role'),
  testid: el.dataset.testid || null,
  folder: el.dataset.folderId || null,
  position: el.getAttribute('aria-posinset'),
  expanded: el.getAttribute('aria-expanded'),
  selected: el.getAttribute('aria-selected'),
  label: el.getAttribute('aria-label'),
  dialog: dialog ? dialog.getAttribute('aria-labelledby') : null,
  text: (el.textContent || '').trim().slice(0, 80),
};
"""


class KeyboardPaths(HostTestCase):
    def setUp(self):
        super().setUp()
        self.mail = os.path.join(self.home, "mail")
        os.makedirs(self.mail)
        # enough messages that the list is windowed and a page is less than the whole
        with open(os.path.join(self.mail, "many.mbox"), "w") as out:
            for n in range(1, MESSAGES + 1):
                out.write(f"From a@example.org Mon Jan 15 09:{n % 60:02d}:00 2024\n"
                          f"From: Sender {n} <s{n}@example.org>\nTo: you@example.org\n"
                          f"Subject: Message {n:03d}\nDate: Mon, 15 Jan 2024 09:{n % 60:02d}:00 +0000\n"
                          f"Message-ID: <m{n}@example.org>\n\nBody {n}\n\n")
        self.session = Session(HOST, env=self.env)
        self.addCleanup(self.session.close)
        if not self.session.wait_until(lambda: self.session.execute_sync(SHOWN), timeout=90):
            self.fail("the import screen never rendered")
        # the page sizes its window shortly after start; a page's worth of rows depends on it
        sized = self.session.wait_until(
            lambda: self.session.execute_sync("return window.innerHeight >= 600 ? window.innerHeight : 0"), timeout=30)
        self.assertTrue(sized, "the window was never given its working size")

    def press(self, *keys):
        """Presses the keys together (Shift+Tab), as a user does, and returns what has the focus then."""
        down = [{"type": "keyDown", "value": KEYS[k]} for k in keys]
        up = [{"type": "keyUp", "value": KEYS[k]} for k in reversed(keys)]
        self.session.cmd("POST", "/actions", {"actions": [{"type": "key", "id": "keyboard", "actions": down + up}]})
        return self.active()

    def active(self):
        return self.session.execute_sync(ACTIVE)

    def focus(self, selector):
        self.session.execute_sync("document.querySelector(arguments[0]).focus(); return null;", selector)
        return self.active()

    def wait_for(self, script, timeout=30):
        return self.session.wait_until(lambda: self.session.execute_sync(script), timeout=timeout)

    def import_mailbox(self):
        found = self.session.invoke("scan_folder_for_pst_files", {"folderPath": self.mail})
        self.assertIn("ok", found, found)
        paths = [info["path"] for info in found["ok"]]
        self.session.execute_sync(
            "window.__TESSALINE_INTERNALS__.__emit('window:drop', JSON.stringify({paths: arguments[0], position: {x: 10, y: 10}}));"
            "return null;",
            paths,
        )
        ready = self.wait_for(
            "const rows = [...document.querySelectorAll('[data-testid=\"imported-row\"]')];"
            "return rows.length === 1 && rows[0].dataset.status === 'ready';",
            timeout=90,
        )
        self.assertTrue(ready, "the mailbox was never ready")

    def test_explorer_by_keyboard(self):
        self.import_mailbox()
        # Next, pressed with Enter: the explorer's folder tree has the focus, not the page's body
        self.focus("nav[aria-label=Steps] button:last-of-type")
        self.press("Enter")
        self.assertTrue(self.wait_for("return !!document.querySelector('[data-testid=\"explorer-screen\"]')"))
        now = self.session.wait_until(lambda: (lambda a: a if a.get("role") == "treeitem" else None)(self.active()), timeout=10)
        self.assertIsNotNone(now, self.active())
        first = now["folder"]
        self.assertEqual(self.session.execute_sync(
            "return document.querySelectorAll('[role=tree] [tabindex=\"0\"]').length"), 1)

        rows = self.session.execute_sync(
            "return [...document.querySelectorAll('[role=treeitem]')].map(r => r.dataset.folderId)")
        if len(rows) > 1:
            now = self.press("ArrowDown")
            self.assertEqual((now["role"], now["folder"]), ("treeitem", rows[1]))
            now = self.press("Home")
            self.assertEqual(now["folder"], first)
        now = self.press("End")
        self.assertEqual(now["folder"], rows[-1])
        now = self.press("Home")
        self.assertEqual(now["folder"], first)

        # Enter opens the folder: the engine reads it, and the focus comes back to the row
        self.press("Enter")
        loaded = self.wait_for(
            "return !document.querySelector('[data-testid=\"loading-overlay\"]') &&"
            " document.querySelectorAll('[data-testid=\"item-row\"]').length", timeout=90)
        self.assertTrue(loaded, self.active())
        count = self.session.execute_sync("return document.querySelectorAll('[data-testid=\"item-row\"]').length")
        now = self.session.wait_until(lambda: (lambda a: a if a.get("folder") == first else None)(self.active()), timeout=10)
        self.assertIsNotNone(now, self.active())

        # Tab: the list's one stop is its first row; the arrows, End and Home walk it
        now = self.press("Tab")
        self.assertEqual((now["role"], now["position"]), ("option", "1"), now)
        now = self.press("ArrowDown")
        self.assertEqual(now["position"], "2")
        now = self.press("ArrowUp")
        self.assertEqual(now["position"], "1")
        self.assertGreater(count, 0)
        self.assertLess(count, MESSAGES, "the list draws only the rows in view")
        now = self.press("End")
        self.assertEqual(now["position"], str(MESSAGES))
        self.assertIn(f"Message {MESSAGES:03d}", now["text"])
        page = self.rows_in_view()
        self.assertGreater(page, 5, "the list is as tall as the window lets it be")
        now = self.press("PageUp")
        self.assertEqual(now["position"], str(MESSAGES - max(1, page - 1)), (now, page))
        now = self.press("PageDown")
        self.assertEqual(now["position"], str(MESSAGES), now)
        now = self.press("Home")
        self.assertEqual(now["position"], "1")
        subject = now["text"]
        # Enter opens the message; the focus stays on its row, now the selected one
        now = self.press("Enter")
        self.assertTrue(self.wait_for("return !!document.querySelector('[data-testid=\"item-detail\"]')", timeout=20))
        self.assertEqual((now["role"], now["selected"]), ("option", "true"))
        heading = self.session.execute_sync("return document.querySelector('[data-testid=\"item-detail\"] h2').textContent")
        self.assertIn(heading, subject)
        # Shift+Tab goes back to the tree, at the row it left
        now = self.press("Shift", "Tab")
        self.assertEqual((now["role"], now["folder"]), ("treeitem", first))

    def rows_in_view(self):
        return self.session.execute_sync(
            "const l = document.querySelector('[role=listbox][aria-label=Messages]'); return Math.floor(l.clientHeight / 28);")

    def test_dialogs_hold_and_give_back_the_focus(self):
        for opener, title in (('[aria-label="Help"]', "help-support-title"), ('[data-testid="title-bar"] [aria-label="Close"]', "close-confirmation-title")):
            with self.subTest(dialog=title):
                before = self.focus(opener)
                self.assertEqual(before["label"], self.session.execute_sync(
                    "return document.querySelector(arguments[0]).getAttribute('aria-label')", opener))
                now = self.press("Enter")
                now = self.session.wait_until(lambda: (lambda a: a if a.get("dialog") == title else None)(self.active()), timeout=10)
                self.assertIsNotNone(now, f"{title}: the focus stayed behind the dialog: {self.active()}")
                seen = set()
                for i in range(14):
                    now = self.press("Shift", "Tab") if i % 4 == 3 else self.press("Tab")
                    self.assertEqual(now["dialog"], title, f"Tab {i + 1} left the dialog: {now}")
                    seen.add((now["tag"], now["text"], now["label"]))
                self.assertGreater(len(seen), 1, "Tab never moved inside the dialog")
                self.press("Escape")
                self.assertTrue(self.wait_for(
                    "return !document.querySelector('[aria-modal=\"true\"]')", timeout=10), "Escape did not close it")
                now = self.active()
                self.assertEqual((now["label"], now["dialog"]), (before["label"], None), now)


if __name__ == "__main__":
    unittest.main()
