"""The real host's lifecycle: a second start hands its link to the first and ends with 0, a close
request of main asks the page first, and confirm_close_app ends the host with exit code 0; no
engine outlives its host, whether the host is closed or killed, and what a killed host's runs
left behind goes at the next start while their checkpoints stay."""
import os
import re
import signal
import stat
import subprocess
import time
import unittest

from harness import HOST, HostTestCase, write_mailbox
from webdriver import Session, child_commands, running, x_windows

LINK = "tessaline://callback?app=tessaline&code=abc&state=s1"

# Runs the host for the driver and keeps what the driver does not show: its exit code and stderr.
WRAPPER = """#!/bin/sh
"$TESSALINE_REAL_HOST" "$@" 2>"$TESSALINE_OUT/host.err" &
echo $! >"$TESSALINE_OUT/host.pid"
wait $!
echo $? >"$TESSALINE_OUT/host.rc"
"""


def wait_for(predicate, timeout=20, interval=0.1):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(interval)
    return None


def splashes(home):
    return sum(1 for window in x_windows(home) if window[1:] == (460, 250))


def read(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return None


# Starts a PDF conversion of `path` and pauses it at its first progress line; the page keeps
# what it heard in window.__run.
CONVERT_AND_PAUSE = """
const [path, out, done] = arguments;
const host = window.__TESSALINE_INTERNALS__;
window.__run = {started: null, messages: [], reply: null};
Promise.all([
  host.listen('convert-started', e => { window.__run.started = e.payload; }),
  host.listen('convert-progress', e => {
    if (window.__run.messages.length === 0) host.invoke('pst_pause', {conversionId: e.payload.conversionId});
    window.__run.messages.push(e.payload.message);
  }),
]).then(() => {
  host.invoke('pst_convert', {pstFilePath: path, format: 'PDF', outputDirectory: out, messageId: 'all', options: null})
    .then(r => { window.__run.reply = r; }, e => { window.__run.reply = {hostError: String(e)}; });
  done(true);
}, e => done(String(e)));
"""


def bus_clients():
    """The process ids of the session bus's connections."""
    def ask(method, *args):
        return subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                               f"org.freedesktop.DBus.{method}", *args], capture_output=True, text=True).stdout
    pids = set()
    for name in re.findall(r'string "(:[0-9.]+)"', ask("ListNames")):
        found = re.search(r"uint32 (\d+)", ask("GetConnectionUnixProcessID", f"string:{name}"))
        if found:
            pids.add(int(found.group(1)))
    return pids


def engines_of(pid):
    """The engine processes whose parent is `pid`."""
    return [child for child, argv in child_commands(pid) if argv and os.path.basename(argv[0]) == b"vantaEngine"]


class Lifecycle(HostTestCase):
    def second_start(self, *args):
        """A second start as the browser makes it: not driven, same user and session bus."""
        env = dict(os.environ)
        env.pop("TESSALINE_AUTOMATION", None)
        env.update(self.env)
        started = time.monotonic()
        done = subprocess.run([HOST, *args], env=env, capture_output=True, timeout=20)
        return done.returncode, time.monotonic() - started

    def kill_left_over(self, pid_file):
        pid = read(pid_file)
        if pid and pid.strip():
            try:
                os.kill(int(pid), signal.SIGKILL)
            except ProcessLookupError:
                pass

    def test_second_start_link_close_confirmation_and_confirm(self):
        out = self.home
        session = self.wrapped_session(TESSALINE_SINGLE_INSTANCE="1")
        try:
            registered = session.execute("""
                const done = arguments[arguments.length - 1];
                const host = window.__TESSALINE_INTERNALS__;
                window.__seen = {oauth: [], close: []};
                Promise.all([
                  host.listen('oauth-callback', e => window.__seen.oauth.push(e.payload)),
                  host.listen('show-close-confirmation', e => window.__seen.close.push(e.payload)),
                ]).then(() => done(true), e => done(String(e)));
            """)
            self.assertIs(registered, True)
            seen = lambda key: session.execute_sync(f"return window.__seen.{key}")

            code, took = self.second_start(LINK)
            self.assertEqual(code, 0)
            self.assertLess(took, 10)
            got = session.wait_until(lambda: seen("oauth"), timeout=10)
            self.assertEqual(got, [{"app": "tessaline", "code": "abc", "state": "s1", "success": True}])

            # A start without a link only brings main forward; it opens no window of its own.
            self.assertEqual(self.second_start()[0], 0)
            self.assertLessEqual(splashes(self.home), 1)

            # The first close request of main is refused and announced.
            reply = session.invoke("plugin:window|close", {"label": "main"})
            self.assertEqual(reply, {"ok": None})
            self.assertEqual(session.wait_until(lambda: seen("close"), timeout=10), [{}])
            self.assertEqual(session.execute_sync("return location.href"), "app://localhost/")

            # The page cancels; the next request is refused and announced again.
            self.assertEqual(session.invoke("cancel_close_app"), {"ok": None})
            session.invoke("plugin:window|close", {"label": "main"})
            self.assertEqual(session.wait_until(lambda: len(seen("close")) == 2 and seen("close"), timeout=10),
                             [{}, {}])

            # confirm_close_app never answers: the host ends with 0.
            # Called after the script returns: the host ends before it could answer the driver.
            session.execute_sync(
                "setTimeout(() => window.__TESSALINE_INTERNALS__.invoke('confirm_close_app'), 200); return null")
            rc = wait_for(lambda: read(os.path.join(out, "host.rc")), timeout=20)
            self.assertEqual((rc or "").strip(), "0")
        finally:
            session.close()

        err = read(os.path.join(out, "host.err")) or ""
        self.assertIn("Received deep link: tessaline://callback?app=tessaline&code=&state=s1\n", err)
        self.assertIn("Deep link is for this app (tessaline)\nAuthorization code received successfully\n", err)
        self.assertNotIn("code=abc", err)

    def wrapped_session(self, **env):
        """A driven host whose pid, exit code and stderr land in the test's home."""
        out = self.home
        wrapper = os.path.join(out, "host.sh")
        with open(wrapper, "w") as f:
            f.write(WRAPPER)
        os.chmod(wrapper, stat.S_IRWXU)
        self.addCleanup(self.kill_left_over, os.path.join(out, "host.pid"))
        return Session(wrapper, env=dict(self.env, TESSALINE_REAL_HOST=HOST, TESSALINE_OUT=out, **env))

    def start_wrapped(self):
        """A wrapped host and its pid."""
        session = self.wrapped_session()
        self.addCleanup(session.close)
        host = int(wait_for(lambda: (read(os.path.join(self.home, "host.pid")) or "").strip()))
        return session, host

    def paused_conversion(self, session, host):
        """A real conversion, paused by the page; its engine pids (with the service's) and its
        convert-started payload."""
        mailbox = os.path.join(self.home, "big.mbox")
        write_mailbox(mailbox, 20000, body_lines=10)
        self.assertIs(session.execute(CONVERT_AND_PAUSE, mailbox, os.path.join(self.home, "out")), True)
        run = lambda: session.execute_sync("return window.__run")
        paused = session.wait_until(lambda: "Paused" in run()["messages"] and run(), timeout=60)
        self.assertTrue(paused, run())
        self.assertIsNone(paused["reply"])
        engines = engines_of(host)
        self.assertGreaterEqual(len(engines), 2, "the service and the conversion run")
        return engines, paused["started"]

    def test_a_killed_host_takes_its_engines_with_it_and_the_next_start_sweeps_up(self):
        session, host = self.start_wrapped()
        engines, started = self.paused_conversion(session, host)
        marker = started["pauseFile"]
        self.assertTrue(os.path.exists(marker))
        self.assertTrue(os.path.exists(started["checkpointPath"]))

        os.kill(host, signal.SIGKILL)
        self.assertTrue(wait_for(lambda: not running(host), timeout=10))
        left = wait_for(lambda: not any(running(pid) for pid in engines) or None, timeout=10)
        self.assertTrue(left, [pid for pid in engines if running(pid)])
        session.close()
        # Nothing cleaned up after the killed host; its next start does, and keeps the checkpoint.
        self.assertTrue(os.path.exists(marker))
        again = Session(HOST, env=self.env)
        self.addCleanup(again.close)
        self.assertTrue(wait_for(lambda: not os.path.exists(marker), timeout=20), "the stale marker stayed")
        self.assertTrue(os.path.exists(started["checkpointPath"]))
        resumable = again.invoke("pst_resume_available", {"pstFilePath": os.path.join(self.home, "big.mbox")})
        self.assertEqual(resumable, {"ok": started["checkpointPath"]})

    def test_a_confirmed_close_ends_every_engine_run_and_keeps_the_checkpoint(self):
        session, host = self.start_wrapped()
        engines, started = self.paused_conversion(session, host)
        session.execute_sync(
            "setTimeout(() => window.__TESSALINE_INTERNALS__.invoke('confirm_close_app'), 200); return null")
        rc = wait_for(lambda: read(os.path.join(self.home, "host.rc")), timeout=20)
        self.assertEqual((rc or "").strip(), "0")
        self.assertFalse([pid for pid in engines if running(pid)])
        self.assertFalse(os.path.exists(started["pauseFile"]), "the run's marker outlived it")
        self.assertTrue(os.path.exists(started["checkpointPath"]), "the checkpoint is for Resume Conversion")

    def test_second_start_without_a_driver(self):
        env = dict(os.environ)
        env.pop("TESSALINE_AUTOMATION", None)
        env.update(self.env)
        err_path = os.path.join(self.home, "first.err")
        with open(err_path, "wb") as err:
            first = subprocess.Popen([HOST, "tessaline://callback?app=tessaline&code=ignored"], env=env,
                                     stdout=subprocess.DEVNULL, stderr=err)
        try:
            self.assertTrue(wait_for(lambda: ("Tessaline", 460, 250) in x_windows(self.home)), "the splash never showed")
            code, took = self.second_start(LINK, "Tessaline://callback?app=tessaline&code=other")
            self.assertEqual(code, 0)
            self.assertLess(took, 10)
            self.assertLessEqual(splashes(self.home), 1)
            self.assertTrue(wait_for(lambda: "Authorization code received successfully" in read(err_path)))
            log = read(err_path)
            # Only the second start's exact-prefix link was acted on; the first start's own link never.
            self.assertEqual(log.count("Received deep link: "), 1, log)
            self.assertIn("Received deep link: tessaline://callback?app=tessaline&code=&state=s1\n", log)
            self.assertNotIn("code=abc", log)
            self.assertIsNone(first.poll())
        finally:
            first.kill()
            first.wait(timeout=10)


    def test_a_second_start_whose_host_dies_before_taking_it_starts_as_the_first_instance(self):
        env = dict(os.environ)
        env.pop("TESSALINE_AUTOMATION", None)
        env.update(self.env)
        first = subprocess.Popen([HOST], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        second = None
        try:
            self.assertTrue(wait_for(lambda: ("Tessaline", 460, 250) in x_windows(self.home)), "the splash never showed")
            # The first host stops answering, takes the second start's hand-over and dies with it.
            os.kill(first.pid, signal.SIGSTOP)
            err_path = os.path.join(self.home, "second.err")
            with open(err_path, "wb") as err:
                second = subprocess.Popen([HOST, LINK], env=env, stdout=subprocess.DEVNULL, stderr=err)
            # once the second start is on the bus, it asks the stopped host and waits for it
            self.assertTrue(wait_for(lambda: second.pid in bus_clients(), timeout=30), read(err_path))
            time.sleep(1)
            os.kill(first.pid, signal.SIGKILL)
            first.wait(timeout=10)
            # The second start does not end (with the link lost): it becomes the first instance.
            self.assertTrue(wait_for(lambda: ("Tessaline", 460, 250) in x_windows(self.home), timeout=30),
                            read(err_path))
            self.assertIsNone(second.poll(), read(err_path))
            self.assertIn("starting as the first instance", read(err_path))
            # and it is the one instance now: a further start hands over to it and ends with 0
            code, took = self.second_start(LINK)
            self.assertEqual(code, 0)
            self.assertIsNone(second.poll())
        finally:
            for process in (first, second):
                if process and process.poll() is None:
                    process.kill()
                    process.wait(timeout=10)

if __name__ == "__main__":
    unittest.main()
