"""What a user meets on the screens, with real pointer clicks (xdotool on the virtual display) in
the real host: a link in a mail's body and the menu's privacy policy reach the browser, a mail's
inline picture shows from its own part, and the sign-in forms keep Authenticate in view once an
error is shown."""
import json
import os
import re
import shutil
import subprocess
import time
import unittest

import mail_pane as pane  # noqa: E402  (puts the shared harness on the path)
from mail_pane import by_id

from fake_oauth import opened_addresses, register_fake_browser  # noqa: E402
from harness import HOST, HostTestCase  # noqa: E402
from webdriver import Session, mapped_windows  # noqa: E402

SITE = "https://www.example.org"
# a 2 x 3 picture: drawn, it tells itself from a broken image and from the alt text
PNG = "iVBORw0KGgoAAAANSUhEUgAAAAIAAAADCAYAAAC56t6BAAAAEUlEQVR4nGP4z8DwH4QZMBgAoXkL9U3EmgcAAAAASUVORK5CYII="

MAIL = f"""From news@example.org Mon Jan 15 09:30:00 2024
From: News <news@example.org>
To: you@example.com
Subject: Monthly report
Date: Mon, 15 Jan 2024 09:30:00 +0000
MIME-Version: 1.0
Content-Type: multipart/related; boundary="rel"

--rel
Content-Type: text/html; charset=utf-8

<html><body><p><img id="logo" src="cid:logo1" alt="Company logo" width="60" height="90"></p>
<p style="font-size:40px"><a id="report" href="https://www.example.org/report">Read the report</a></p>
</body></html>
--rel
Content-Type: image/png
Content-ID: <logo1>
Content-Transfer-Encoding: base64

{PNG}
--rel--

"""


def window_origin(wid):
    info = subprocess.run(["xwininfo", "-id", wid], capture_output=True, text=True).stdout
    return (int(re.search(r"Absolute upper-left X:\s+(-?\d+)", info).group(1)),
            int(re.search(r"Absolute upper-left Y:\s+(-?\d+)", info).group(1)))


class UserClicks(HostTestCase):
    def setUp(self):
        super().setUp()
        if not shutil.which("xdotool"):
            self.fail("the click tests need xdotool (scripts/install-deps.sh installs it)")
        self.record = register_fake_browser(self.env, self.home)
        settings = os.path.join(self.env["XDG_CONFIG_HOME"], "tessaline")
        os.makedirs(settings, exist_ok=True)
        with open(os.path.join(settings, "providers.json"), "w", encoding="utf-8") as f:
            json.dump({"siteUrl": SITE}, f)

    def start(self):
        session = Session(HOST, env=self.env)
        self.addCleanup(session.close)
        self.assertTrue(session.wait_until(lambda: session.execute_sync(pane.SHOWN), timeout=90), "no page")
        main = session.wait_until(lambda: [w for w in mapped_windows(self.home) if w[2:] == (1200, 700)], timeout=60)
        self.assertTrue(main, "the main window never showed at 1200 x 700")
        self.origin = window_origin(main[0][0])
        return session

    def click_at(self, x, y):
        """A real press and release of the first button at a point of the page."""
        subprocess.run(["xdotool", "mousemove", str(int(self.origin[0] + x)), str(int(self.origin[1] + y))], check=True)
        time.sleep(0.2)
        subprocess.run(["xdotool", "click", "1"], check=True)

    def click(self, session, selector, text=None):
        """Clicks the middle of the element (the one with `text`, when given) as a user does, once it shows."""
        box = session.wait_until(lambda: session.execute_sync(
            """
            const el = [...document.querySelectorAll(arguments[0])].find(e => arguments[1] === null || e.textContent.trim() === arguments[1]);
            if (!el) return null;
            el.scrollIntoView({block: 'nearest'});
            const r = el.getBoundingClientRect();
            return r.width > 0 ? [r.left + r.width / 2, r.top + r.height / 2] : null;
            """, selector, text), timeout=30)
        self.assertTrue(box, f"no {selector} to click")
        self.click_at(*box)

    def opened(self, address, timeout=30):
        return bool(wait_for(lambda: address in opened_addresses(self.record), timeout))

    def test_a_clicked_mail_link_reaches_the_browser_and_the_inline_picture_shows(self):
        mail = os.path.join(self.home, "mail")
        os.makedirs(mail)
        with open(os.path.join(mail, "news.mbox"), "w", encoding="utf-8") as f:
            f.write(MAIL)
        session = self.start()
        pane.open_convert_screen(self, session, [os.path.join(mail, "news.mbox")])
        pane.click_button(session, "Previous")
        self.assertIsNotNone(pane.wait_for(session, by_id("explorer-screen")))
        pane.click(session, by_id("folder-row"))
        self.assertIsNotNone(pane.wait_for(session, by_id("item-row")), "the folder never loaded")
        pane.click(session, by_id("item-row"))
        self.assertIsNotNone(pane.wait_for(session, by_id("item-detail")))
        frame_rect = session.wait_until(lambda: session.execute_sync(
            """
            const f = document.querySelector('iframe[title="Message body"]');
            if (!f) return null;
            const r = f.getBoundingClientRect();
            return [r.left + f.clientLeft, r.top + f.clientTop];
            """), timeout=20)
        self.assertTrue(frame_rect)

        element = session.cmd("POST", "/element", {"using": "css selector", "value": 'iframe[title="Message body"]'})
        session.cmd("POST", "/frame", {"id": element})
        # the picture is drawn from the mail's own part: a data: address, its real size
        drawn = session.wait_until(lambda: session.execute_sync(
            """
            const img = document.getElementById('logo');
            return img && img.complete && img.naturalWidth > 0 ? [img.naturalWidth, img.naturalHeight, img.src.slice(0, 22)] : null;
            """), timeout=30)
        self.assertEqual(drawn, [2, 3, "data:image/png;base64,"])
        link = session.execute_sync(
            "const r = document.getElementById('report').getBoundingClientRect();"
            "return [r.left + r.width / 2, r.top + r.height / 2];")
        session.cmd("POST", "/frame/parent", {})
        url = session.execute_sync("return location.href")

        self.click_at(frame_rect[0] + link[0], frame_rect[1] + link[1])
        self.assertTrue(self.opened("https://www.example.org/report"), opened_addresses(self.record))
        # the app stays where it was, the mail with it
        self.assertEqual(session.execute_sync("return location.href"), url)
        self.assertIsNotNone(pane.text_of(session, by_id("item-detail")))
        self.assertEqual(opened_addresses(self.record), ["https://www.example.org/report"])

    def test_the_menus_privacy_policy_reaches_the_browser(self):
        session = self.start()
        self.click(session, '[aria-label="Menu"]')
        pane.wait_for(session, '[role="menuitem"]')
        self.click(session, '[role="menuitem"]', "Privacy Policy")
        self.assertTrue(self.opened(f"{SITE}/privacy-policy.html"), opened_addresses(self.record))
        self.assertEqual(opened_addresses(self.record), [f"{SITE}/privacy-policy.html"])
        self.assertIsNone(pane.text_of(session, '[role="menuitem"]'), "the menu closed")

    def test_authenticate_stays_in_view_once_a_sign_in_error_shows(self):
        mail = os.path.join(self.home, "mail")
        os.makedirs(mail)
        with open(os.path.join(mail, "a.mbox"), "w", encoding="utf-8") as f:
            f.write("From a@example.org Mon Jan 15 09:30:00 2024\nFrom: a@example.org\nSubject: x\n\nx\n\n")
        session = self.start()
        pane.open_convert_screen(self, session, [os.path.join(mail, "a.mbox")])
        pane.click(session, by_id("tab-send"))
        self.assertIsNotNone(pane.wait_for(session, by_id("export-send-pane")))
        for service, fields in (
            ("imap", {"cred-username": "me@example.org", "cred-password": "pw", "cred-server": "127.0.0.1", "cred-port": "9"}),
            # left empty: the form's own check answers at once, without reaching for the network
            ("office365", {}),
        ):
            with self.subTest(service=service):
                pane.choose_service(self, session, service)
                for test_id, value in fields.items():
                    pane.type_into(session, by_id(test_id), value)
                self.click(session, by_id("authenticate"))
                self.assertIsNotNone(pane.wait_for(session, by_id("auth-error"), timeout=60), f"{service}: no error shown")
                session.wait_until(lambda: pane.is_enabled(session, by_id("authenticate")), timeout=60)
                time.sleep(0.5)
                pane.assert_in_view(self, session, by_id("auth-error"))
                pane.assert_in_view(self, session, by_id("authenticate"))


def wait_for(predicate, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.2)
    return False


if __name__ == "__main__":
    unittest.main()
