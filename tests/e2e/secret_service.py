"""A Secret Service for one test: gnome-keyring's daemon on the test's session bus, with its
login keyring in the test's private data folder, unlocked by an empty password."""
import os
import subprocess
import time

from webdriver import end_process


def secret_service_running(env):
    ask = ["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
           "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets"]
    answer = subprocess.run(ask, env=env, capture_output=True, text=True)
    return "boolean true" in answer.stdout


class Keyring:
    def __init__(self, private_env):
        self.env = dict(os.environ)
        self.env.update(private_env)
        self.process = None

    def start(self, timeout=10):
        self.process = subprocess.Popen(["gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"],
                                        env=self.env, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        # An empty password line unlocks (and creates) the login keyring.
        self.process.stdin.write(b"\n")
        self.process.stdin.close()
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if secret_service_running(self.env):
                return self
            time.sleep(0.05)
        self.stop()
        raise RuntimeError("the keyring daemon never took its bus name")

    def stop(self):
        if self.process is None:
            return
        end_process(self.process)
        self.process = None
        # the next test's daemon must not find this one's name still taken
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline and secret_service_running(self.env):
            time.sleep(0.05)
