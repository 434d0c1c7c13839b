"""Every language's screens at the window's working size, 1200 x 700, in the real web view: no text
runs out of its box (into the next column, past a cut edge) and no field's text or placeholder is
wider than the field. Texts cut on purpose with an ellipsis (names, paths) are left alone."""
import os
import re
import shutil
import subprocess
import unittest

import mail_pane as pane  # noqa: E402  (puts the shared harness on the path)
from mail_pane import by_id

from harness import HOST, HostTestCase  # noqa: E402
from webdriver import Session, mapped_windows  # noqa: E402

FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "fixtures", "engine")
LANGUAGES = ["en", "es", "fr", "de", "it", "ru", "nl"]
SHOTS = os.environ.get("TESSALINE_SHOTS")  # a folder for a screenshot of each screen, to look at

# Each text node's boxes against the box it is laid out in, and each field's text against the field.
CLIPPED = r"""
const found = [];
const shown = (el) => {
  for (let e = el; e; e = e.parentElement) {
    const s = getComputedStyle(e);
    if (s.display === 'none' || s.visibility === 'hidden' || e.getAttribute('aria-hidden') === 'true') return false;
    if (s.position === 'absolute' && s.clip === 'rect(0px, 0px, 0px, 0px)') return false;
  }
  const r = el.getBoundingClientRect();
  return r.width > 0 && r.height > 0;
};
const where = (el) => {
  const id = el.closest('[data-testid]')?.getAttribute('data-testid');
  return el.tagName.toLowerCase() + (id ? ' in ' + id : '');
};
const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
for (let node = walker.nextNode(); node; node = walker.nextNode()) {
  const text = node.textContent.trim();
  const el = node.parentElement;
  if (!text || !el || ['SCRIPT', 'STYLE', 'OPTION'].includes(el.tagName) || !shown(el)) continue;
  let box = el;
  while (box.parentElement && getComputedStyle(box).display === 'inline') box = box.parentElement;
  if (getComputedStyle(box).textOverflow === 'ellipsis' || getComputedStyle(el).textOverflow === 'ellipsis') continue;
  const outer = box.getBoundingClientRect();
  const range = document.createRange();
  range.selectNodeContents(node);
  for (const r of range.getClientRects()) {
    if (r.width === 0) continue;
    // a glyph taller than a tight line is no cut: upwards and downwards only a clipping box counts
    const clips = getComputedStyle(box).overflowY !== 'visible';
    const past = Math.max(r.right - outer.right, outer.left - r.left, clips ? r.bottom - outer.bottom : 0, clips ? outer.top - r.top : 0);
    if (past > 1) {
      found.push(`"${text.slice(0, 40)}" runs ${Math.round(past)} px out of its ${where(box)}`);
      break;
    }
    // a box that cuts what it holds, or that would have to be scrolled sideways to show it
    let cut = null;
    for (let e = box.parentElement; e && !cut; e = e.parentElement) {
      const s = getComputedStyle(e);
      if (s.overflowX === 'visible' || (s.overflowX !== 'hidden' && s.overflowX !== 'clip' && e.scrollWidth <= e.clientWidth)) continue;
      const edge = e.getBoundingClientRect().left + e.clientLeft + e.clientWidth;
      if (r.right - edge > 1) cut = `"${text.slice(0, 40)}" is cut ${Math.round(r.right - edge)} px at the edge of its ${where(e)}`;
    }
    if (cut) {
      found.push(cut);
      break;
    }
  }
}
const ruler = document.createElement('canvas').getContext('2d');
for (const field of document.querySelectorAll('input, textarea, select')) {
  if (!shown(field) || ['checkbox', 'radio', 'hidden', 'range', 'file', 'color'].includes(field.type)) continue;
  const s = getComputedStyle(field);
  const text = field.tagName === 'SELECT' ? (field.selectedOptions[0]?.textContent ?? '') : (field.value || field.placeholder || '');
  if (!text) continue;
  ruler.font = `${s.fontStyle} ${s.fontWeight} ${s.fontSize} ${s.fontFamily}`;
  // a select keeps room for its arrow
  const room = field.clientWidth - parseFloat(s.paddingLeft) - parseFloat(s.paddingRight) - (field.tagName === 'SELECT' ? 20 : 0);
  const need = ruler.measureText(text).width;
  if (need > room + 1) found.push(`"${text.slice(0, 40)}" needs ${Math.round(need)} px in a ${where(field)} of ${Math.round(room)} px`);
}
return [...new Set(found)];
"""


# the driver's own screenshot does not answer in this web view without compositing: the display is read instead
SHOOT = """import sys, gi
gi.require_version('Gdk', '3.0')
from gi.repository import Gdk
x, y, w, h = (int(v) for v in sys.argv[2:6])
Gdk.pixbuf_get_from_window(Gdk.get_default_root_window(), x, y, w, h).savev(sys.argv[1], 'png', [], [])
"""


def shoot(path, home):
    """A picture of the test's main window as the display shows it."""
    main = [w for w in mapped_windows(home) if w[2:] == (1200, 700)]
    if not main:
        return
    info = subprocess.run(["xwininfo", "-id", main[0][0]], capture_output=True, text=True).stdout
    x = re.search(r"Absolute upper-left X:\s+(-?\d+)", info).group(1)
    y = re.search(r"Absolute upper-left Y:\s+(-?\d+)", info).group(1)
    subprocess.run(["/usr/bin/python3", "-c", SHOOT, path, x, y, "1200", "700"], check=False)


class LanguagesFit(HostTestCase):
    maxDiff = None

    def setUp(self):
        super().setUp()
        self.mail = os.path.join(self.home, "mail")
        os.makedirs(self.mail)
        shutil.copy(os.path.join(FIXTURES, "mixed.mbox"), self.mail)
        documents = os.path.join(self.home, "Documents")
        os.makedirs(documents)
        # enough found files that the list scrolls, and its scroll bar takes its width from the columns
        for i in range(15):
            with open(os.path.join(documents, f"Appointments of the whole department {i}.ics"), "w") as f:
                f.write("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//t//t//EN\r\nEND:VCALENDAR\r\n")

    def language(self, session, code):
        pane.click(session, '[aria-label="Change language"]')
        session.wait_until(lambda: session.execute_sync("return document.querySelectorAll('[role=menuitemradio]').length") == 7,
                           timeout=10)
        session.execute_sync("document.querySelectorAll('[role=menuitemradio]')[arguments[0]].click(); return null;",
                             LANGUAGES.index(code))
        self.assertTrue(session.wait_until(lambda: session.execute_sync("return document.documentElement.lang") == code,
                                           timeout=10), code)

    def measure(self, session, code, screen):
        # the render of the last step and the web view's layout settle first
        session.execute("const done = arguments[0]; requestAnimationFrame(() => setTimeout(() => done(null), 150));")
        if SHOTS:
            shoot(os.path.join(SHOTS, f"{code}-{screen}.png"), self.home)
        return [f"{code}, {screen}: {line}" for line in session.execute_sync(CLIPPED)]

    def test_no_text_is_clipped_in_any_language(self):
        session = Session(HOST, env=self.env)
        try:
            pane.open_convert_screen(self, session, [os.path.join(self.mail, "mixed.mbox")])
            pane.assert_in_view(self, session, by_id("start-export"))
            found = []
            for code in LANGUAGES:
                self.language(session, code)
                pane.click(session, "nav[aria-label=Steps] button")  # Previous: the explorer
                self.assertIsNotNone(pane.wait_for(session, by_id("explorer-screen")))
                pane.click(session, by_id("folder-row"))
                pane.wait_for(session, by_id("item-row"), timeout=60)
                pane.click(session, by_id("item-row"))
                pane.wait_for(session, by_id("item-detail"))
                found += self.measure(session, code, "explorer")
                pane.click(session, "nav[aria-label=Steps] button")  # Previous: the import screen
                self.assertIsNotNone(pane.wait_for(session, by_id("import-screen")))
                found += self.measure(session, code, "import")
                pane.click(session, "#detectConfigured")
                session.wait_until(lambda: pane.text_of(session, by_id("detected-list")), timeout=60)
                found += self.measure(session, code, "detection")
                pane.click(session, "#manualImport")
                pane.click(session, "nav[aria-label=Steps] button:last-of-type")
                self.assertIsNotNone(pane.wait_for(session, by_id("explorer-screen")))
                pane.click(session, "nav[aria-label=Steps] button:last-of-type")
                self.assertIsNotNone(pane.wait_for(session, by_id("convert-screen")))
                found += self.measure(session, code, "export to files")
                pane.click(session, by_id("tab-send"))
                self.assertIsNotNone(pane.wait_for(session, by_id("export-send-pane")))
                for service in ("gmail", "office365", "imap", "thunderbird"):
                    pane.choose_service(self, session, service)
                    found += self.measure(session, code, f"send, {service}")
                pane.click(session, by_id("tab-convert"))
            self.assertEqual(found, [], "\n" + "\n".join(found))
        finally:
            session.close()


if __name__ == "__main__":
    unittest.main()
