"""The real host decides the page's framework calls by its permission tables, keeps the page's
file-system reach to the user folders, and keeps saved sign-ins in the Secret Service."""
import os
import unittest

from harness import HOST, HostTestCase
from secret_service import Keyring
from webdriver import Session

NO_STORE = "The credential store is not available: no Secret Service was set up"


class PagePermissions(HostTestCase):
    def setUp(self):
        super().setUp()
        self.desktop = os.path.join(self.home, "Desktop")
        os.makedirs(os.path.join(self.desktop, "deep", "er"))
        for name in ("cal.ics", ".hidden.ics", os.path.join("deep", "er", "two.ics")):
            with open(os.path.join(self.desktop, name), "w") as f:
                f.write("BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n")

    def test_acl_and_fs_scope_through_the_bridge(self):
        session = Session(HOST, env=self.env)
        try:
            self.assertEqual(session.invoke("plugin:window|is_maximized"), {"ok": False})
            self.assertEqual(session.invoke("plugin:app|name"), {"ok": "Tessaline"})
            self.assertEqual(session.invoke("plugin:app|version"), {"ok": "1.1.0"})
            for key in ("plugin:window|toggle_maximize", "plugin:window|set_title", "plugin:deep-link|get_current",
                        "plugin:webview|create_webview_window"):
                self.assertEqual(session.invoke(key), {"err": f"Command {key} not allowed by ACL"}, key)

            on_desktop = os.path.join(self.desktop, "cal.ics")
            stat = session.invoke("plugin:fs|stat", {"path": on_desktop})
            self.assertEqual(stat.get("ok", {}).get("size"), 32, stat)
            self.assertEqual(session.invoke("plugin:fs|size", {"path": on_desktop}),
                             {"err": "Command plugin:fs|size not allowed by ACL"})
            for path in (os.path.join(self.desktop, "deep", "er", "two.ics"),
                         os.path.join(self.desktop, ".hidden.ics"),
                         os.path.join(self.desktop, "..", "..", "etc", "passwd")):
                self.assertEqual(session.invoke("plugin:fs|stat", {"path": path}), {"err": "forbidden path: " + path})

            # The page makes its default output folder on the Desktop through the same checks.
            export = os.path.join(self.desktop, "ics-export")
            self.assertTrue(session.wait_until(lambda: os.path.isdir(export), timeout=20), "no ics-export")
            self.assertEqual(session.invoke("plugin:fs|exists", {"path": export}), {"ok": True})
            self.assertEqual(session.invoke("plugin:fs|mkdir", {"path": export, "recursive": True}), {"ok": None})
            nested = os.path.join(export, "sub")
            self.assertEqual(session.invoke("plugin:fs|mkdir", {"path": nested}), {"err": "forbidden path: " + nested})
            self.assertFalse(os.path.exists(nested))

            self.assertEqual(session.invoke("plugin:opener|open_url", {"url": "file:///etc/passwd"}),
                             {"err": "Not allowed to open url file:///etc/passwd"})
            # a line break would reach the system's handler as a second line of its command
            broken = "https://example.org/\nx-scheme-handler"
            self.assertEqual(session.invoke("plugin:opener|open_url", {"url": broken}), {"err": "Not allowed to open url " + broken})
            self.assertEqual(session.invoke("open_url", {"url": broken}),
                             {"err": "Failed to open URL: the address holds a control character"})
            self.assertEqual(session.invoke("plugin:opener|open_path", {"path": on_desktop}),
                             {"err": "Not allowed to open path " + on_desktop})
        finally:
            session.close()

    def test_saved_sign_ins_live_in_the_secret_service(self):
        keyring = Keyring(self.env).start()
        try:
            session = Session(HOST, env=self.env)
            try:
                record = '{"provider":"gmail","access_token":"' + "t" * 8000 + '"}'
                first = session.invoke("secure_store_get", {"key": "auth:gmail"})
                if first == {"err": NO_STORE}:
                    self.fail("the host found no Secret Service beside the running keyring (built without libsecret-1-dev?)")
                self.assertEqual(first, {"ok": None})
                self.assertEqual(session.invoke("secure_store_set", {"key": "auth:gmail", "value": record}),
                                 {"ok": None})
                self.assertEqual(session.invoke("secure_store_get", {"key": "auth:gmail"}), {"ok": record})
                self.assertEqual(session.invoke("secure_store_delete", {"key": "auth:gmail"}), {"ok": None})
                self.assertEqual(session.invoke("secure_store_get", {"key": "auth:gmail"}), {"ok": None})
            finally:
                session.close()
        finally:
            keyring.stop()


if __name__ == "__main__":
    unittest.main()
