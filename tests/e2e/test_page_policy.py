"""The page runs under its own Content-Security-Policy, only its main frame reaches the host, and
both windows show the app's icon and carry the id its desktop entry is found by."""
import os
import subprocess
import time
import unittest

from harness import HOST, HostTestCase
from webdriver import Session, mapped_windows

DESKTOP_ENTRY = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "packaging", "linux",
                             "tessaline.desktop")
OWN_PAGE_ONLY = "calls are accepted only from the application's own page"


class PagePolicy(HostTestCase):
    def test_injected_script_and_eval_are_refused_and_the_page_still_runs(self):
        session = Session(HOST, env=self.env)
        try:
            outcome = session.execute("""
                const done = arguments[0];
                window.__injected = false;
                let violated = null;
                document.addEventListener('securitypolicyviolation', (e) => { violated = e.violatedDirective; });
                const script = document.createElement('script');
                script.textContent = 'window.__injected = true';
                document.body.appendChild(script);
                let evaluated;
                try { evaluated = eval('1 + 1'); } catch (e) { evaluated = e.name; }
                // A face loads only once some text needs it, which on a busy machine may not have
                // happened yet: each is asked to load, and one the policy refused ends in 'error'.
                setTimeout(() => Promise.allSettled([...document.fonts].map((f) => f.load())).then(() => done({
                    injected: window.__injected, violated, evaluated, sheets: document.styleSheets.length,
                    fonts: [...document.fonts].filter((f) => f.status === 'loaded').length,
                    refused: [...document.fonts].filter((f) => f.status === 'error').length})), 300);
            """)
            self.assertEqual(outcome["injected"], False)
            self.assertEqual(outcome["violated"], "script-src")
            self.assertEqual(outcome["evaluated"], "EvalError")
            # the page's own bundle, styles and fonts load under the policy
            self.assertGreaterEqual(outcome["sheets"], 1)
            self.assertGreaterEqual(outcome["fonts"], 1)
            self.assertEqual(outcome["refused"], 0)
            self.assertTrue(session.invoke("greet", {"name": "Ada"})["ok"].startswith("Hello, Ada! "))
        finally:
            session.close()

    def test_a_frame_cannot_call_the_host(self):
        session = Session(HOST, env=self.env)
        try:
            session.execute("""
                const done = arguments[0];
                const frame = document.createElement('iframe');
                frame.id = 'probe-frame';
                frame.sandbox = 'allow-scripts';
                frame.srcdoc = '<p>a frame</p>';
                frame.onload = () => done(null);
                document.body.appendChild(frame);
            """)
            element = session.cmd("POST", "/element", {"using": "css selector", "value": "#probe-frame"})
            session.cmd("POST", "/frame", {"id": element})
            self.assertEqual(session.execute_sync("return typeof window.__TESSALINE_INTERNALS__"), "undefined")
            reply = session.execute("""
                const done = arguments[0];
                const message = JSON.stringify({cmd: 'greet', args: {name: 'frame'}});
                window.webkit.messageHandlers.ipc.postMessage(message).then((v) => done(v), (e) => done('!' + e));
            """)
            self.assertEqual(reply, "0" + OWN_PAGE_ONLY)
            self.assertEqual(session.execute_sync(
                "try { return typeof window.parent.__TESSALINE_INTERNALS__; } catch (e) { return e.name; }"),
                "SecurityError")
            session.cmd("POST", "/frame/parent", {})
            self.assertTrue(session.invoke("greet", {"name": "Ada"})["ok"].startswith("Hello, Ada! "))
        finally:
            session.close()


class WindowIcon(HostTestCase):
    def test_splash_and_main_carry_the_app_icon(self):
        host = subprocess.Popen([HOST], env=dict(os.environ, **self.env),
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            seen = {}
            deadline = time.monotonic() + 40
            while time.monotonic() < deadline and len(seen) < 2:
                for wid, _, width, height in mapped_windows(self.home):
                    seen.setdefault((width, height), (icon_sizes(wid), application_id(wid)))
                time.sleep(0.3)
            self.assertEqual(len(seen), 2, f"splash and main never both appeared: {seen}")
            for size, (icons, app_id) in seen.items():
                self.assertEqual(icons, ["16x16", "32x32", "48x48", "64x64", "128x128"], size)
                # a Wayland desktop shows no window icon of its own: it finds the entry, and its
                # icon, by the application's id
                self.assertEqual(app_id, desktop_entry("StartupWMClass"), size)
        finally:
            host.kill()
            host.wait()


def application_id(wid):
    out = subprocess.run(["xprop", "-id", wid, "_GTK_APPLICATION_ID"], capture_output=True, text=True).stdout
    return out.split("=", 1)[1].strip().strip('"') if "=" in out else None


def desktop_entry(key):
    with open(DESKTOP_ENTRY, encoding="utf-8") as entry:
        for line in entry:
            if line.startswith(key + "="):
                return line.rstrip("\n").split("=", 1)[1]
    return None


def icon_sizes(wid):
    out = subprocess.run(["xprop", "-id", wid, "_NET_WM_ICON"], capture_output=True, text=True).stdout
    return [part.split(")")[0].replace(" ", "") for part in out.split("Icon (")[1:]]


if __name__ == "__main__":
    unittest.main()
