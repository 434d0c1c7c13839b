"""A small WebDriver client for driving the real host through WebKitWebDriver.

The host is started by the driver with TESSALINE_AUTOMATION=1, which lets the driver take over the
`main` web view. Everything runs on loopback.
"""
import json
import os
import re
import signal
import socket
import subprocess
import time
import urllib.error
import urllib.request


def end_process(process, timeout=10):
    """Asks a child to end, then kills it when it has not ended within `timeout` seconds."""
    if process is None or process.poll() is not None:
        return
    process.terminate()
    try:
        process.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait(timeout=timeout)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class WebDriverError(Exception):
    pass


class Session:
    """One driver process and one session with the host."""

    def __init__(self, host_binary, args=(), env=None, timeout=60):
        self.port = free_port()
        driver_env = dict(os.environ)
        driver_env["TESSALINE_AUTOMATION"] = "1"
        driver_env.setdefault("WEBKIT_DISABLE_COMPOSITING_MODE", "1")
        if env:
            driver_env.update(env)
        self.driver = subprocess.Popen(
            ["WebKitWebDriver", f"--port={self.port}", "--host=127.0.0.1"],
            env=driver_env,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
        )
        self.base = f"http://127.0.0.1:{self.port}"
        self._wait_for_driver(timeout)
        caps = {
            "capabilities": {
                "alwaysMatch": {
                    "webkitgtk:browserOptions": {"binary": host_binary, "args": list(args)},
                }
            }
        }
        reply = self._request("POST", "/session", caps, timeout=timeout)
        self.id = reply["sessionId"]
        self.started = time.monotonic()

    def _wait_for_driver(self, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                self._request("GET", "/status", timeout=2)
                return
            except (urllib.error.URLError, ConnectionError, OSError):
                time.sleep(0.1)
        raise WebDriverError("WebKitWebDriver did not start")

    def _request(self, method, path, body=None, timeout=60):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as resp:
                payload = json.loads(resp.read() or b"{}")
        except urllib.error.HTTPError as e:
            payload = json.loads(e.read() or b"{}")
            raise WebDriverError(payload.get("value", payload)) from None
        value = payload.get("value", payload)
        if isinstance(value, dict) and "sessionId" in value:
            return value
        return value if path != "/session" else payload.get("value", payload)

    def cmd(self, method, path, body=None, timeout=60):
        return self._request(method, f"/session/{self.id}{path}", body, timeout)

    def execute(self, script, *args, timeout=60):
        """Runs an async script: the last argument is the callback."""
        return self.cmd("POST", "/execute/async", {"script": script, "args": list(args)}, timeout)

    def execute_sync(self, script, *args):
        return self.cmd("POST", "/execute/sync", {"script": script, "args": list(args)})

    def invoke(self, command, args=None, timeout=60):
        """Calls a host command through the page bridge: {'ok': value} or {'err': text}."""
        script = """
            const [cmd, args, done] = arguments;
            window.__TESSALINE_INTERNALS__.invoke(cmd, args)
              .then(v => done({ok: v}), e => done({err: String(e)}));
        """
        return self.execute(script, command, args or {}, timeout=timeout)

    def wait_until(self, predicate, timeout=30, interval=0.1):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            value = predicate()
            if value:
                return value
            time.sleep(interval)
        return None

    def close(self):
        # A host the driver started does not outlive the session: one left behind (a refused
        # close, a driver ended before it was done on a loaded machine) would stay on the display
        # and hold the single-instance name for the next test.
        hosts = children(self.driver.pid)
        try:
            self.cmd("DELETE", "", timeout=60)
        except Exception:
            pass
        end_process(self.driver)
        for pid in hosts:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        deadline = time.monotonic() + 30
        while any(running(pid) for pid in hosts) and time.monotonic() < deadline:
            time.sleep(0.05)


def children(pid):
    """The process ids whose parent is `pid` now."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", encoding="utf-8", errors="replace") as f:
                if int(f.read().rsplit(")", 1)[1].split()[1]) == pid:
                    found.append(int(entry))
        except (OSError, ValueError, IndexError):
            pass
    return found


def child_commands(pid):
    """(process id, argument list as bytes) of each child of `pid` now."""
    found = []
    for child in children(pid):
        try:
            with open(f"/proc/{child}/cmdline", "rb") as f:
                found.append((child, f.read().split(b"\0")))
        except OSError:
            pass
    return found


def running(pid):
    """True while `pid` is alive; a zombie nobody reaps counts as gone."""
    try:
        with open(f"/proc/{pid}/stat", encoding="utf-8", errors="replace") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def mapped_windows(home=None):
    """Mapped top-level windows of the display: [(window id, title, width, height)]. With `home`,
    only the windows of processes whose HOME is that folder: tests running side by side share the
    display."""
    out = subprocess.run(["xwininfo", "-root", "-children"], capture_output=True, text=True).stdout
    windows = []
    for line in out.splitlines():
        line = line.strip()
        if not line.startswith("0x") or '"' not in line:
            continue
        wid = line.split()[0]
        if home is not None and window_home(wid) != home:
            continue
        info = subprocess.run(["xwininfo", "-id", wid], capture_output=True, text=True).stdout
        if "IsViewable" not in info:
            continue
        title = line.split('"')[1]
        width = height = 0
        for row in info.splitlines():
            row = row.strip()
            if row.startswith("Width:"):
                width = int(row.split()[1])
            if row.startswith("Height:"):
                height = int(row.split()[1])
        windows.append((wid, title, width, height))
    return windows


def window_origin(wid):
    """Where an X window's top-left corner lies on the screen."""
    info = subprocess.run(["xwininfo", "-id", wid], capture_output=True, text=True).stdout
    x = re.search(r"Absolute upper-left X:\s+(-?\d+)", info)
    y = re.search(r"Absolute upper-left Y:\s+(-?\d+)", info)
    return int(x.group(1)), int(y.group(1))


def x_windows(home=None):
    """Mapped top-level windows of the display (of `home`'s processes only, when given):
    [(title, width, height)]."""
    return [(title, width, height) for _, title, width, height in mapped_windows(home)]


def window_home(wid):
    """HOME of the process that owns an X window (its _NET_WM_PID), or None once it is gone."""
    out = subprocess.run(["xprop", "-id", wid, "_NET_WM_PID"], capture_output=True, text=True).stdout
    found = re.search(r"= (\d+)", out)
    return process_home(int(found.group(1))) if found else None


def process_home(pid):
    """HOME in the environment of process `pid`, or None once it is gone."""
    try:
        with open(f"/proc/{pid}/environ", "rb") as f:
            entries = f.read().split(b"\0")
    except OSError:
        return None
    for entry in entries:
        if entry.startswith(b"HOME="):
            return entry[5:].decode(errors="replace")
    return None


def processes_of_home(home):
    """The running processes whose HOME is `home`: a test's own host, driver and their helpers."""
    return [int(entry) for entry in os.listdir("/proc")
            if entry.isdigit() and int(entry) != os.getpid() and running(int(entry))
            and process_home(int(entry)) == home]
