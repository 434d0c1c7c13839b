"""Export to files in the real host with the real engine: a mailbox to four formats in the output
folder, a paused and resumed conversion (a close request meanwhile names it), and two calendar
files merged into one MBOX file."""
import glob
import json
import os
import shutil
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "e2e"))

from harness import HOST, HostTestCase  # noqa: E402
from webdriver import Session  # noqa: E402
from mail_pane import assert_in_view, click, open_convert_screen, text_of  # noqa: E402

FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "fixtures", "engine")


def big_mailbox(path, messages):
    with open(path, "w", encoding="utf-8") as out:
        for i in range(messages):
            out.write(
                f"From sender{i}@example.org Mon Jan  1 00:00:00 2024\n"
                f"From: Sender {i} <sender{i}@example.org>\nTo: me@example.org\n"
                f"Subject: Message {i}\nDate: Mon, 1 Jan 2024 00:00:00 +0000\n"
                f"Message-ID: <m{i}@example.org>\n\n" + ("Body line of the message.\n" * 20) + "\n"
            )


def read_lines(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.readlines()


class ExportFiles(HostTestCase):
    def setUp(self):
        super().setUp()
        # straight in the home folder, inside the page's file-system reach
        self.mail = self.home
        for name in ("mixed.mbox", "calendar.ics", "second.ics"):
            shutil.copy(os.path.join(FIXTURES, name), self.mail)

    def start_with(self, paths):
        """Opens the page, brings `paths` in as a drop would and goes on to the convert screen."""
        session = Session(HOST, env=self.env)
        open_convert_screen(self, session, paths)
        return session

    def convert_to(self, session, format_id):
        click(session, f'[data-testid="format-{format_id}"] input')
        click(session, '[data-testid="start-export"]')
        done = "return !!document.querySelector('[data-testid=\"convert-more\"]')"
        self.assertTrue(session.wait_until(lambda: session.execute_sync(done), timeout=120), f"{format_id} never ended")
        self.assertIsNone(text_of(session, '[data-testid="conversion-error"]'))
        self.assertEqual(
            session.execute_sync(
                "return [...document.querySelectorAll('[data-testid=\"result-row\"]')].map(r => r.lastChild.textContent)"
            )[0] != "Failed",
            True,
        )
        click(session, '[data-testid="convert-more"]')

    def engine_holds_at(self):
        """The count a paused engine holds at, as text, once its run log says it holds (it saves
        its checkpoint first); None before."""
        data = self.env["XDG_DATA_HOME"]
        logs = glob.glob(os.path.join(data, "**", "logs", "vantaEngine_*.log"), recursive=True)
        if not any(line.rstrip().endswith(" paused") for log in logs for line in read_lines(log)):
            return None
        checkpoints = glob.glob(os.path.join(data, "**", "checkpoints", "*_checkpoint.json"), recursive=True)
        if len(checkpoints) != 1:
            return None
        with open(checkpoints[0], encoding="utf-8") as f:
            return str(json.load(f)["processed"])

    def test_a_mailbox_to_four_formats_in_the_output_folder(self):
        session = self.start_with([os.path.join(self.mail, "mixed.mbox")])
        try:
            out = session.execute_sync("return document.querySelector('[data-testid=\"output-path\"]').value")
            self.assertTrue(out and os.path.isdir(out), f"no output folder: {out!r}")
            # the way to start is in view at the window's default (and smallest) size
            assert_in_view(self, session, '[data-testid="start-export"]')
            for format_id in ("eml", "csv", "html", "pdf"):
                before = set(glob.glob(os.path.join(out, "**", "*"), recursive=True))
                self.convert_to(session, format_id)
                after = set(glob.glob(os.path.join(out, "**", "*"), recursive=True))
                made = [p for p in after - before if p.lower().endswith("." + format_id) and os.path.getsize(p) > 0]
                self.assertTrue(made, f"no .{format_id} file in the output folder")
        finally:
            session.close()

    def test_two_calendar_files_merge_into_one_mbox(self):
        session = self.start_with([os.path.join(self.mail, "calendar.ics"), os.path.join(self.mail, "second.ics")])
        try:
            out = session.execute_sync("return document.querySelector('[data-testid=\"output-path\"]').value")
            self.assertTrue(out, "no default output folder")
            click(session, '[data-testid="format-mbox"] input')
            click(session, '[data-testid="start-export"]')
            done = "return !!document.querySelector('[data-testid=\"conversion-results\"]')"
            self.assertTrue(session.wait_until(lambda: session.execute_sync(done), timeout=120), "no merge result")
            self.assertIn("Successfully merged MBOX files", text_of(session, '[data-testid="conversion-results"]'))
            merged = glob.glob(os.path.join(out, "merged_*.mbox"))
            self.assertEqual(len(merged), 1)
            with open(merged[0], encoding="utf-8", errors="replace") as f:
                self.assertGreaterEqual(sum(1 for line in f if line.startswith("From ")), 2)
        finally:
            session.close()

    def test_pause_holds_a_large_conversion_and_resume_finishes_it(self):
        large = os.path.join(self.mail, "large.mbox")
        big_mailbox(large, 20000)
        session = self.start_with([large])
        try:
            click(session, '[data-testid="format-eml"] input')
            click(session, '[data-testid="start-export"]')
            counting = "return (document.querySelector('[data-testid=\"progress-count\"]') || {}).textContent || ''"
            self.assertTrue(
                session.wait_until(lambda: " of " in session.execute_sync(counting), timeout=60), "no progress"
            )
            click(session, '[data-testid="pause-run"]')
            self.assertTrue(session.wait_until(lambda: text_of(session, '[data-testid="resume-run"]') is not None))
            # Judged by the engine's own word: the count it holds at, then the pane showing it.
            held = session.wait_until(lambda: self.engine_holds_at(), timeout=60)
            self.assertIsNotNone(held, "the engine never said it holds")
            shown = lambda: session.execute_sync(counting).split(" ")[0]
            self.assertTrue(session.wait_until(lambda: shown() == held, timeout=30),
                            f"the pane shows {session.execute_sync(counting)!r}, the engine holds at {held}")
            time.sleep(2.0)
            self.assertEqual((shown(), self.engine_holds_at()), (held, held), "the run went on while paused")
            self.assertIsNotNone(text_of(session, '[data-testid="conversion-progress"]'))
            # A close request now asks first and says that closing would stop the paused run.
            session.invoke("plugin:window|close", {"label": "main"})
            note = session.wait_until(lambda: text_of(session, '[data-testid="close-running-work"]'), timeout=10)
            self.assertIn('A conversion is in progress. Closing the application stops it; "Resume Conversion"', note or "")
            click(session, '[role="dialog"] .btn-secondary')
            gone = "return !document.getElementById('close-confirmation-title')"
            self.assertTrue(session.wait_until(lambda: session.execute_sync(gone), timeout=10), "the dialog stayed")
            click(session, '[data-testid="resume-run"]')
            done = "return !!document.querySelector('[data-testid=\"conversion-results\"]')"
            self.assertTrue(session.wait_until(lambda: session.execute_sync(done), timeout=300), "never finished")
            self.assertIsNone(text_of(session, '[data-testid="conversion-error"]'),
                              text_of(session, '[data-testid="conversion-results"]'))
        finally:
            session.close()


if __name__ == "__main__":
    unittest.main()
