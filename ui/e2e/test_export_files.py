"""Export to files in the real host with the real engine: a mailbox to four formats in the output
folder, a paused and resumed conversion (a close request meanwhile names it), a stopped PDF export
taken up after a real restart into its own folder whatever the screen shows by then, and two
calendar files merged into one MBOX file."""
import glob
import json
import os
import shutil
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "e2e"))

from harness import HOST, HostTestCase  # noqa: E402
from webdriver import Session, mapped_windows  # noqa: E402
from mail_pane import (  # noqa: E402
    assert_in_view,
    click,
    click_button,
    is_enabled,
    open_convert_screen,
    pointer_click,
    text_of,
    value_of,
    wait_for,
)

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

    def choose_output_folder(self, session, folder):
        """Browse, and the folder typed into the real folder picker as a user would."""
        click(session, '[data-testid="browse"]')
        # the picker is the toolkit's own dialog, a second window of the host
        picker = session.wait_until(
            lambda: [w for w in mapped_windows(self.home) if w[2:] != (1200, 700) and w[2:] != (460, 250)], timeout=30)
        self.assertTrue(picker, "no folder picker")
        wid = picker[0][0]
        subprocess.run(["xdotool", "windowfocus", "--sync", wid], check=True)
        # it opens at its recent files, where a typed folder is not taken: home first
        for keys in (["key", "alt+Home"], ["key", "ctrl+l"], ["type", "--delay", "20", folder], ["key", "Return"]):
            subprocess.run(["xdotool", *keys], check=True)
            time.sleep(1.0)
        # the first Return may only open the folder; the next one chooses it
        if any(w[0] == wid for w in mapped_windows(self.home)):
            subprocess.run(["xdotool", "key", "Return"], check=True)
        self.assertTrue(session.wait_until(lambda: value_of(session, '[data-testid="output-path"]') == folder, timeout=30),
                        f"the output folder is {value_of(session, '[data-testid=output-path]')!r}")

    def close_app(self, session):
        """A close request (the dialog names the run), then the close the dialog confirms: the host ends."""
        session.invoke("plugin:window|close", {"label": "main"})
        self.assertIsNotNone(wait_for(session, '[data-testid="close-running-work"]', timeout=10), "the close names no run")
        # the web view writes local storage a moment after the page sets it
        time.sleep(2)
        # the dialog's Close would also open the product's page in a browser: the host's own
        # close is what it calls then; it never answers, as the host ends
        session.execute_sync(
            "setTimeout(() => window.__TESSALINE_INTERNALS__.invoke('confirm_close_app'), 200); return null")

    def test_a_stopped_pdf_export_resumes_after_a_restart_into_its_own_folder(self):
        total = 4000
        large = os.path.join(self.mail, "gen.mbox")
        big_mailbox(large, total)
        target = os.path.join(self.home, "Exports", "big")
        os.makedirs(target)
        session = self.start_with([large])
        try:
            default = value_of(session, '[data-testid="output-path"]')
            self.assertTrue(default and default != target, default)
            click(session, '[data-testid="format-pdf"] input')
            self.choose_output_folder(session, target)
            click(session, '[data-testid="start-export"]')
            counting = "return (document.querySelector('[data-testid=\"progress-count\"]') || {}).textContent || ''"
            # paused part way, with whole files on disk
            shown = lambda: session.execute_sync(counting)
            self.assertTrue(session.wait_until(lambda: " of " in shown() and int(shown().split(" ")[0]) >= 200, timeout=300),
                            f"no progress: {shown()!r}")
            click(session, '[data-testid="pause-run"]')
            held = session.wait_until(lambda: self.engine_holds_at(), timeout=60)
            self.assertIsNotNone(held, "the engine never said it holds")
            self.assertTrue(session.wait_until(lambda: session.execute_sync(counting).split(" ")[0] == held, timeout=30))
            self.assertLess(int(held), total, "the run ended before it was paused")
            self.close_app(session)
            host_ended = session.wait_until(lambda: not [w for w in mapped_windows(self.home) if w[2:] == (1200, 700)],
                                            timeout=30)
            self.assertTrue(host_ended, "the host did not end")
        finally:
            session.close()
        stopped_with = len(glob.glob(os.path.join(target, "**", "*.pdf"), recursive=True))
        self.assertGreater(stopped_with, 0)
        self.assertLess(stopped_with, total)
        elsewhere_before = set(glob.glob(os.path.join(default, "**", "*"), recursive=True))

        # started again: the screen shows its defaults, PST into the default folder
        session = self.start_with([large])
        try:
            self.assertEqual(value_of(session, '[data-testid="output-path"]'), default)
            what = wait_for(session, '[data-testid="resume-conversion-what"]', timeout=30)
            self.assertEqual(what, f"Resume PDF export of gen.mbox to {target} at {held} of {total}")
            pointer_click(self, session, self.home, '[data-testid="resume-conversion"]')
            done = "return !!document.querySelector('[data-testid=\"conversion-results\"]')"
            self.assertTrue(session.wait_until(lambda: session.execute_sync(done), timeout=600), "the resume never ended")
            self.assertIsNone(text_of(session, '[data-testid="conversion-error"]'),
                              text_of(session, '[data-testid="conversion-results"]'))
            rows = session.execute_sync(
                "return [...document.querySelectorAll('[data-testid=\"result-row\"]')].map(r => r.lastChild.textContent)")
            saved_to = text_of(session, '[data-testid="saved-to"]')
            # nothing is left to resume
            click_button(session, "Convert More Files")
            self.assertTrue(session.wait_until(
                lambda: session.execute_sync("return !document.querySelector('[data-testid=\"resume-conversion\"]')"),
                timeout=30))
        finally:
            session.close()
        # what is on disk is what the summary says: every message as a PDF in the stopped run's
        # folder, once, and nothing new in the folder the screen showed
        pdfs = glob.glob(os.path.join(target, "**", "*.pdf"), recursive=True)
        self.assertEqual(rows, [str(total)])
        self.assertEqual(saved_to, f"Files saved to: {target}")
        self.assertEqual(len(pdfs), total)
        self.assertTrue(all(os.path.getsize(p) > 0 for p in pdfs))
        self.assertEqual(set(glob.glob(os.path.join(default, "**", "*"), recursive=True)), elsewhere_before)
        self.assertEqual(glob.glob(os.path.join(self.home, "**", "*.pst"), recursive=True), [])
        data = self.env["XDG_DATA_HOME"]
        self.assertEqual(glob.glob(os.path.join(data, "**", "checkpoints", "*_checkpoint.json"), recursive=True), [])

    def test_dates_typed_with_the_keyboard_and_a_calendar_near_them(self):
        session = self.start_with([os.path.join(self.mail, "mixed.mbox")])
        try:
            pointer_click(self, session, self.home, '[data-testid="date-filter"]')
            self.assertTrue(session.wait_until(lambda: is_enabled(session, '[data-testid="date-start"]'), timeout=10))
            for which, typed in (("start", "20240502"), ("end", "2024-05-01")):
                pointer_click(self, session, self.home, f'[data-testid="date-{which}"]')
                subprocess.run(["xdotool", "type", "--delay", "30", typed], check=True)
            subprocess.run(["xdotool", "key", "Tab"], check=True)
            self.assertTrue(session.wait_until(lambda: value_of(session, '[data-testid="date-end"]') == "2024-05-01", timeout=10))
            self.assertEqual(value_of(session, '[data-testid="date-start"]'), "2024-05-02")
            self.assertEqual(wait_for(session, '[data-testid="date-order"]', timeout=10), "Start date must be before end date.")
            self.assertFalse(is_enabled(session, '[data-testid="start-export"]'))
            # the end date's calendar opens at its own month; a day picked there puts the dates in order
            pointer_click(self, session, self.home, '[data-testid="date-end-calendar"]')
            self.assertEqual(wait_for(session, '[data-testid="date-end-month-name"]', timeout=10), "May 2024")
            pointer_click(self, session, self.home, '[data-testid="date-end-month"] [data-date="2024-05-31"]')
            self.assertTrue(session.wait_until(lambda: value_of(session, '[data-testid="date-end"]') == "2024-05-31", timeout=10))
            self.assertIsNone(text_of(session, '[data-testid="date-order"]'))
            self.assertTrue(is_enabled(session, '[data-testid="start-export"]'))
        finally:
            session.close()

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
