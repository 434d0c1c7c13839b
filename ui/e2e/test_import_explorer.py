"""The import and explorer screens in the real host with the real engine: a folder scan finds a real
mailbox, the engine checks it, its folder streams in, an attachment is previewed; a hostile mail
body runs nothing, restyles nothing, fetches nothing and navigates nowhere."""
import http.server
import os
import shutil
import sys
import threading
import time
import unittest

# The host's end-to-end harness (driver client, private home per test).
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))

from harness import HOST, HostTestCase  # noqa: E402
from webdriver import Session  # noqa: E402
from mail_pane import assert_in_view, choose_file  # noqa: E402

FIXTURES = os.path.join(HERE, "..", "..", "tests", "fixtures", "engine")
SHOWN = "return !!document.querySelector('[data-testid=\"import-screen\"]')"

HOSTILE = """From mallory@example.com Mon Jan 15 09:30:00 2024
From: Mallory <mallory@example.com>
To: you@example.com
Subject: Hostile body
Date: Mon, 15 Jan 2024 09:30:00 +0000
MIME-Version: 1.0
Content-Type: text/html; charset=utf-8

<html><head><style>body {{ background: rgb(255, 0, 0) !important; }} [data-testid] {{ display: none !important; }}</style></head>
<body><p id="greeting">Hello from the mail</p>
<script>parent.pwned = 1; top.pwned = 1;</script>
<img src="x" onerror="parent.pwned = 2; top.pwned = 2">
<a id="js" href="javascript:top.pwned=3">run</a>
<a id="away" href="ftp://example.invalid/away" target="_top">away</a>
<form action="ftp://example.invalid/"><input name="q" value="1"><button id="send">send</button></form>
<img id="remote" src="http://127.0.0.1:{port}/pixel.gif">
</body></html>
"""


def click(session, selector, text=None):
    """Clicks after the script has returned, so a click that opens a modal picker never holds the reply."""
    session.execute_sync(
        """
        const [sel, text] = arguments;
        const el = [...document.querySelectorAll(sel)].find(e => text === null || e.textContent.includes(text));
        if (!el) throw new Error('nothing matches ' + sel + ' ' + text);
        setTimeout(() => el.click(), 0);
        return null;
        """,
        selector,
        text,
    )


def text_of(session, selector):
    return session.execute_sync(
        "const el = document.querySelector(arguments[0]); return el ? el.textContent : null;", selector
    )


class Requests(http.server.BaseHTTPRequestHandler):
    seen = []

    def do_GET(self):  # noqa: N802
        Requests.seen.append(self.path)
        self.send_response(404)
        self.end_headers()

    def log_message(self, *args):
        pass


class ImportExplorer(HostTestCase):
    def setUp(self):
        super().setUp()
        self.mail = os.path.join(self.home, "mail")
        os.makedirs(self.mail)
        shutil.copy(os.path.join(FIXTURES, "mixed.mbox"), self.mail)

    def start(self):
        session = Session(HOST, env=self.env)
        if not session.wait_until(lambda: session.execute_sync(SHOWN), timeout=90):
            session.close()
            self.fail("the import screen never rendered")
        return session

    def import_folder(self, session, count):
        # The host's folder scan finds the mailbox; its paths reach the page the way a drop on the
        # window does (the GTK picker cannot be answered under Xvfb without a window manager).
        found = session.invoke("scan_folder_for_pst_files", {"folderPath": self.mail})
        self.assertIn("ok", found, found)
        paths = sorted(info["path"] for info in found["ok"])
        self.assertEqual(len(paths), count, found)
        session.execute_sync(
            "window.__TESSALINE_INTERNALS__.__emit('window:drop', JSON.stringify({paths: arguments[0], position: {x: 10, y: 10}}));"
            "return null;",
            paths,
        )
        ready = session.wait_until(
            lambda: session.execute_sync(
                "const rows = [...document.querySelectorAll('[data-testid=\"imported-row\"]')];"
                "return rows.length === arguments[0] && rows.every(r => r.dataset.status === 'ready');",
                count,
            ),
            timeout=90,
        )
        self.assertTrue(ready, text_of(session, '[data-testid="import-screen"]'))

    def open_explorer_on(self, session, name):
        click(session, "nav[aria-label=Steps] button", "Next")
        self.assertTrue(session.wait_until(lambda: session.execute_sync(
            "return !!document.querySelector('[data-testid=\"explorer-screen\"]')"), timeout=30))
        choose_file(session, name)

    def load_first_folder(self, session):
        # count the items the host streams while the engine reads
        session.execute(
            """
            const done = arguments[arguments.length - 1];
            window.__streamed = [];
            window.__TESSALINE_INTERNALS__.listen('extract-item',
              e => window.__streamed.push(e.payload.extractionId))
              .then(() => done(null));
            """
        )
        click(session, '[data-testid="folder-row"]')
        rows = session.wait_until(
            lambda: session.execute_sync(
                "return document.querySelector('[data-testid=\"loading-overlay\"]') ? 0 :"
                " document.querySelectorAll('[data-testid=\"item-row\"]').length"
            ),
            timeout=90,
        )
        self.assertTrue(rows, text_of(session, '[data-testid="explorer-screen"]'))
        return rows

    def test_scan_check_explore_and_preview(self):
        session = self.start()
        try:
            self.import_folder(session, 1)
            row = text_of(session, '[data-testid="imported-row"]')
            self.assertIn("mixed.mbox", row)
            self.assertIn("Ready", row)

            self.open_explorer_on(session, "mixed.mbox")
            assert_in_view(self, session, "nav[aria-label=Steps] button:last-of-type")
            rows = self.load_first_folder(session)
            streamed = session.execute_sync("return window.__streamed")
            self.assertEqual(len(streamed), rows, "every item came by event while the engine read")
            self.assertEqual(len(set(streamed)), 1)
            self.assertTrue(streamed[0].startswith("extract_"))
            count_line = text_of(session, '[data-testid="count-line"]')
            self.assertEqual(count_line, f"{rows} of {rows} messages")

            click(session, '[data-testid="item-row"]', "Rates")
            self.assertTrue(session.wait_until(lambda: session.execute_sync(
                "return document.querySelectorAll('[data-testid=\"attachment-tile\"]').length"), timeout=20))
            tiles = session.execute_sync(
                "return [...document.querySelectorAll('[data-testid=\"attachment-tile\"]')].map(t => t.textContent)")
            self.assertEqual(len(tiles), 2, tiles)

            # the picture: read by the engine, decoded and drawn by the web view
            click(session, '[data-testid="attachment-tile"]', ".png")
            drawn = session.wait_until(lambda: session.execute_sync(
                """
                const img = document.querySelector('[data-testid="preview-box"][data-kind="image"] img');
                return img && img.complete && img.naturalWidth > 0 ? img.naturalWidth : 0;
                """), timeout=60)
            self.assertEqual(drawn, 1)
            preview = text_of(session, '[data-testid="attachment-preview"]')
            self.assertIn("Image Preview", preview)
            self.assertIn("Type: image/png", preview)
            click(session, '[data-testid="attachment-preview"] button[aria-label="Close"]')
            self.assertTrue(session.wait_until(lambda: not session.execute_sync(
                "return !!document.querySelector('[data-testid=\"attachment-preview\"]')"), timeout=10))

            click(session, '[data-testid="attachment-tile"]', ".pdf")
            self.assertTrue(session.wait_until(lambda: "PDF Document" in (
                text_of(session, '[data-testid="attachment-preview"]') or ""), timeout=60))
        finally:
            session.close()

    def test_a_hostile_body_runs_fetches_and_navigates_nothing(self):
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Requests)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        Requests.seen = []
        os.remove(os.path.join(self.mail, "mixed.mbox"))
        with open(os.path.join(self.mail, "hostile.mbox"), "w") as f:
            f.write(HOSTILE.format(port=server.server_address[1]))
        session = self.start()
        try:
            self.import_folder(session, 1)
            look = "return getComputedStyle(document.body).backgroundColor + '|' + getComputedStyle(document.querySelector('[data-testid=\"explorer-screen\"]')).display"
            self.open_explorer_on(session, "hostile.mbox")
            before = session.execute_sync(look)
            url = session.execute_sync("return location.href")
            self.load_first_folder(session)
            click(session, '[data-testid="item-row"]', "Hostile body")
            frame = session.wait_until(lambda: session.execute_sync(
                "const f = document.querySelector('iframe[title=\"Message body\"]');"
                "return f ? f.getAttribute('sandbox') + '#' : null;"), timeout=20)
            self.assertEqual(frame, "#", "the frame withholds every permission")
            time.sleep(2)
            self.assertIsNone(session.execute_sync("return window.pwned === undefined ? null : window.pwned"))
            self.assertEqual(session.execute_sync(look), before, "the mail restyled the app")
            self.assertEqual(Requests.seen, [], "a remote image was fetched without asking")
            self.assertIn("Remote images in this message were not loaded", text_of(session, '[data-testid="remote-images-bar"]'))

            # inside the frame: the mail's own text is there, its links go nowhere in the app
            element = session.cmd("POST", "/element", {"using": "css selector", "value": 'iframe[title="Message body"]'})
            session.cmd("POST", "/frame", {"id": element})
            greeting = session.cmd("POST", "/element", {"using": "css selector", "value": "#greeting"})
            self.assertEqual(session.cmd("GET", f"/element/{list(greeting.values())[0]}/text"), "Hello from the mail")
            self.assertEqual(session.execute_sync("return document.querySelectorAll('script, form, input').length"), 0)
            # the hidden test window takes no pointer clicks; the links are followed by script instead
            session.execute_sync("for (const a of document.querySelectorAll('a')) a.click(); return null;")
            session.cmd("POST", "/frame/parent", {})
            time.sleep(1)
            self.assertEqual(session.execute_sync("return location.href"), url)
            self.assertIsNone(session.execute_sync("return window.pwned === undefined ? null : window.pwned"))
            self.assertTrue(session.execute_sync("return !!document.querySelector('[data-testid=\"item-detail\"]')"))
        finally:
            session.close()
            server.shutdown()


if __name__ == "__main__":
    unittest.main()
