"""Files dropped on the real host's window by a real drag (a GTK drag source driven by xdotool),
not by an event made up in the page: the drop widens the page's file-system reach as a pick does,
so the Import screen shows the size of a file that lies deep below the home folder."""
import os
import shutil
import subprocess
import sys
import time
import unittest

from harness import HOST, HostTestCase
from webdriver import Session, end_process, mapped_windows, window_origin

CALENDAR = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//t//t//EN\r\nEND:VCALENDAR\r\n"
SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "drag_source.py")


def python_with_gtk():
    """A Python that can load GTK through PyGObject: ours, else the system's."""
    for python in (sys.executable, "/usr/bin/python3"):
        probe = subprocess.run([python, "-c", "import gi; gi.require_version('Gtk', '3.0')"], capture_output=True)
        if probe.returncode == 0:
            return python
    return None


def drag(start, end, steps=20):
    """Presses at `start`, moves in steps to `end` and lets go there."""
    subprocess.run(["xdotool", "mousemove", str(start[0]), str(start[1]), "mousedown", "1"], check=True)
    for i in range(1, steps + 1):
        x = start[0] + (end[0] - start[0]) * i // steps
        y = start[1] + (end[1] - start[1]) * i // steps
        subprocess.run(["xdotool", "mousemove", str(x), str(y)], check=True)
        time.sleep(0.03)
    time.sleep(0.3)
    subprocess.run(["xdotool", "mouseup", "1"], check=True)


class Drops(HostTestCase):
    def setUp(self):
        super().setUp()
        self.python = python_with_gtk()
        if not self.python or not shutil.which("xdotool"):
            self.fail("the drop test needs xdotool and PyGObject with GTK 3 (scripts/install-deps.sh installs them)")
        self.deep_file = os.path.join(self.home, "Mail", "archive", "2019", "deep.ics")
        self.folder = os.path.join(self.home, "Projects", "calendars")
        self.in_folder = os.path.join(self.folder, "sub", "inside.ics")
        self.beside = os.path.join(self.home, "Projects", "beside.ics")
        for path in (self.deep_file, self.in_folder, self.beside):
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(CALENDAR)

    def import_screen_origin(self, session):
        """Waits for the import screen in the main window at 1200 x 700; the window's origin on the display."""
        zone = "return !!document.querySelector('[data-testid=\"empty-drop-zone\"]')"
        self.assertTrue(session.wait_until(lambda: session.execute_sync(zone), timeout=60), "no import screen")
        main = session.wait_until(
            lambda: [w for w in mapped_windows(self.home) if w[2:] == (1200, 700)], timeout=60)
        self.assertTrue(main, "the main window never showed at 1200 x 700")
        return window_origin(main[0][0])

    def test_a_real_drop_widens_the_scope_and_the_import_screen_shows_the_size(self):
        session = Session(HOST, env=self.env)
        source = None
        try:
            for path in (self.deep_file, self.in_folder):
                self.assertEqual(session.invoke("plugin:fs|stat", {"path": path}), {"err": "forbidden path: " + path})
            left, top = self.import_screen_origin(session)

            source = subprocess.Popen([self.python, SOURCE, "file://" + self.deep_file, "file://" + self.folder],
                                      stdout=subprocess.PIPE, text=True)
            self.assertEqual(source.stdout.readline().strip(), "ready")
            drag((20, 20), (left + 600, top + 350))
            self.assertEqual(source.stdout.readline().strip(), "drag-end")

            # the file shows its size, not "N/A"
            listed = "return document.body.innerText"
            # once checked: while a row is checked its Folders cell says "N/A"
            checked = "return [...document.querySelectorAll('[data-testid=\"imported-row\"]')].some(r => r.dataset.status === 'ready')"
            shown = session.wait_until(lambda: "deep.ics" in session.execute_sync(listed) and session.execute_sync(checked), timeout=60)
            self.assertTrue(shown, "the dropped file is not listed")
            text = session.execute_sync(listed)
            self.assertNotIn("N/A", text)
            self.assertIn(f"{len(CALENDAR)} Bytes", text)

            # a dropped file and everything below a dropped folder, but nothing beside them
            for path in (self.deep_file, self.in_folder):
                stat = session.invoke("plugin:fs|stat", {"path": path})
                self.assertEqual(stat.get("ok", {}).get("size"), len(CALENDAR), stat)
            self.assertEqual(session.invoke("plugin:fs|stat", {"path": self.beside}),
                             {"err": "forbidden path: " + self.beside})
        finally:
            if source:
                end_process(source)
            session.close()

    def test_a_drop_says_what_it_left_out_and_a_cut_calendar_is_an_error(self):
        """A text file, a lone message, a mailbox without an ending and a folder are told apart
        from what was taken; an empty mailbox shows 0 Bytes; a calendar that stops after its
        first line is refused as an empty one is."""
        drop = os.path.join(self.home, "Drop")
        os.makedirs(os.path.join(drop, "Old mail"))
        files = {"notes.txt": "hello\n", "message.eml": "From: a@b.example\nSubject: x\n\nx\n",
                 "Inbox": "From a@b.example Mon Jan 01 09:30:00 2024\nSubject: x\n\nx\n",
                 "empty.mbox": "", "cut.ics": "BEGIN:VCALENDAR\r\n", "blank.ics": ""}
        for name, text in files.items():
            with open(os.path.join(drop, name), "w") as f:
                f.write(text)
        session = Session(HOST, env=self.env)
        source = None
        try:
            left, top = self.import_screen_origin(session)
            dropped = ["notes.txt", "message.eml", "Inbox", "Old mail", "empty.mbox", "cut.ics", "blank.ics"]
            source = subprocess.Popen([self.python, SOURCE] + ["file://" + os.path.join(drop, n).replace(" ", "%20") for n in dropped],
                                      stdout=subprocess.PIPE, text=True)
            self.assertEqual(source.stdout.readline().strip(), "ready")
            drag((20, 20), (left + 600, top + 350))
            self.assertEqual(source.stdout.readline().strip(), "drag-end")

            rows = """return [...document.querySelectorAll('[data-testid="imported-row"]')]
                      .filter(r => r.dataset.status !== 'validating').map(r => r.innerText.replace(/\\s+/g, ' '))"""
            done = session.wait_until(lambda: len(session.execute_sync(rows)) == 3, timeout=60)
            self.assertTrue(done, session.execute_sync("return document.body.innerText"))
            listed = {row.split(" ")[0]: row for row in session.execute_sync(rows)}
            self.assertIn("Ready", listed["empty.mbox"])
            self.assertIn("0 Bytes", listed["empty.mbox"])
            self.assertIn("Error", listed["cut.ics"])
            self.assertIn("cut.ics holds no calendar", listed["cut.ics"])
            self.assertIn("Error", listed["blank.ics"])
            self.assertIn("blank.ics is empty", listed["blank.ics"])

            note = session.execute_sync(
                "return [...document.querySelectorAll('[data-testid=\"drop-refused\"] li')].map(li => li.textContent)")
            self.assertEqual([line.split(" is ")[0] for line in note], ["notes.txt", "message.eml", "Inbox", "Old mail"])
            for line in note[:3]:
                self.assertIn("not a calendar or mailbox by its name", line)
            self.assertIn('a folder: use "Add Folder"', note[3])
        finally:
            if source:
                end_process(source)
            session.close()


if __name__ == "__main__":
    unittest.main()
