#!/usr/bin/env python3
"""Start-up and bridge figures of the host, beside a bare WebKitGTK window in the same run.

Run under a display and a session bus:
  xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- python3 tests/bench/foundation/run.py build/bin/tessaline
With --bridge only the bridge figures are taken (the paint figures need ImageMagick's import).
"""
import os
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
from webdriver import Session  # noqa: E402

RUNS = 5
BRIDGE_ROUNDS = 15  # the bridge figures swing with the machine's load: more rounds, a steadier median
HAND_OVER_S = 8  # the host shows its splash, whose spinner repaints every frame, until then


def viewable_window(title, width, height):
    out = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True).stdout
    for line in out.splitlines():
        line = line.strip()
        if f'"{title}"' in line and f"{width}x{height}" in line:
            wid = line.split()[0]
            info = subprocess.run(["xwininfo", "-id", wid], capture_output=True, text=True).stdout
            if "IsViewable" in info:
                x = y = 0
                for row in info.splitlines():
                    row = row.strip()
                    if row.startswith("Absolute upper-left X:"):
                        x = int(row.split()[-1])
                    if row.startswith("Absolute upper-left Y:"):
                        y = int(row.split()[-1])
                return (x, y)
    return None


def painted(origin):
    # The splash's lavender (#E0E1FD) near its top means the page has painted. Read from the
    # screen: a capture of a window with an alpha channel comes back black.
    x, y = origin
    out = subprocess.run(["import", "-window", "root", "-depth", "8", "-crop", f"1x1+{x + 30}+{y + 20}", "txt:-"],
                         capture_output=True, text=True).stdout
    return "E0E1FD" in out.upper()


def time_to_paint(command, title, env):
    start = time.monotonic()
    proc = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    paint = None
    deadline = start + 30
    while time.monotonic() < deadline:
        origin = viewable_window(title, 460, 250)
        if origin and painted(origin):
            paint = time.monotonic() - start
            break
        time.sleep(0.01)
    return proc, paint


def tree_rss_kib(pid):
    """RSS of a process and every descendant, in KiB."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                parent = int(f.read().rsplit(")", 1)[1].split()[1])
            children.setdefault(parent, []).append(int(entry))
        except (OSError, ValueError, IndexError):
            pass
    total, stack = 0, [pid]
    while stack:
        p = stack.pop()
        try:
            with open(f"/proc/{p}/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        total += int(line.split()[1])
        except OSError:
            pass
        stack.extend(children.get(p, []))
    return total


def stop(proc):
    proc.terminate()
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        proc.kill()


def main():
    args = [a for a in sys.argv[1:] if a != "--bridge"]
    bridge_only = len(args) != len(sys.argv) - 1
    host = os.path.abspath(args[0] if args else os.path.join(ROOT, "build", "bin", "tessaline"))
    work = tempfile.mkdtemp(prefix="tessaline-bench-")
    bare = os.path.join(work, "bare_webview")
    flags = subprocess.run(["pkg-config", "--cflags", "--libs", "webkit2gtk-4.1"], capture_output=True,
                           text=True, check=True).stdout.split()
    subprocess.run(["cc", "-O2", os.path.join(HERE, "bare_webview.c"), "-o", bare, *flags], check=True)
    splash = "file://" + os.path.join(ROOT, "dist", "splashscreen.html")

    env = dict(os.environ, HOME=work, XDG_DATA_HOME=os.path.join(work, "data"), WEBKIT_DISABLE_COMPOSITING_MODE="1")
    if not bridge_only:
        start_up_figures(host, bare, splash, env)
    bridge_figures(host, work, flags, env)


def start_up_figures(host, bare, splash, env):
    host_paint, bare_paint, host_rss, bare_rss = [], [], [], []
    for _ in range(RUNS):
        proc, paint = time_to_paint([host], "Tessaline", env)
        time.sleep(3)  # both windows up, main's page loaded
        host_rss.append(tree_rss_kib(proc.pid))
        stop(proc)
        host_paint.append(paint)
        proc, paint = time_to_paint([bare, splash], "Baseline", env)
        time.sleep(3)
        bare_rss.append(tree_rss_kib(proc.pid))
        stop(proc)
        bare_paint.append(paint)

    def med(values):
        values = [v for v in values if v is not None]
        return statistics.median(values) if values else float("nan")

    print(f"splash first paint: host {med(host_paint) * 1000:.0f} ms, bare web view {med(bare_paint) * 1000:.0f} ms, "
          f"ratio {med(host_paint) / med(bare_paint):.2f} (medians of {RUNS})")
    print(f"memory with windows up: host {med(host_rss) / 1024:.0f} MiB (host + web processes, both windows), "
          f"bare {med(bare_rss) / 1024:.0f} MiB (one window), ratio {med(host_rss) / med(bare_rss):.2f}")



def bridge_figures(host, work, flags, env):
    # The bridge: greet from the page, the mean of 1,000 sequential calls, beside a bare WebKitGTK
    # window whose page sends as many script messages to a handler that replies at once. The bare
    # window is timed twice: driven by WebKitWebDriver with the same loop as the host (the like
    # for like, whatever the driver costs a message), and by a loop of its own page with no
    # driver. Rounds alternate; the figures are medians of the rounds.
    bridge = os.path.join(work, "bare_bridge")
    subprocess.run(["cc", "-O2", os.path.join(HERE, "bare_bridge.c"), "-o", bridge, *flags], check=True)
    loop = """
        const done = arguments[arguments.length - 1];
        (async () => {
          const call = %s;
          const start = performance.now();
          for (let i = 0; i < 1000; i++) await call();
          done((performance.now() - start) / 1000);
        })();
    """
    host_loop = loop % "() => window.__TESSALINE_INTERNALS__.invoke('greet', {name: 'Ada'})"
    bare_loop = loop % "() => window.webkit.messageHandlers.ipc.postMessage('greet')"
    host_greet, driven_greet, bare_greet = [], [], []
    session = Session(host, env={"HOME": work, "XDG_DATA_HOME": os.path.join(work, "data")})
    driven = Session(bridge, env={"HOME": work})
    try:
        # Timed past the splash, as the page is used: its spinner would compete with the calls.
        time.sleep(max(0.0, session.started + HAND_OVER_S + 2 - time.monotonic()))
        session.execute(host_loop, timeout=300)  # warm-up
        driven.execute(bare_loop, timeout=300)
        for _ in range(BRIDGE_ROUNDS):
            host_greet.append(session.execute(host_loop, timeout=300))
            driven_greet.append(driven.execute(bare_loop, timeout=300))
            out = subprocess.run([bridge, "1000"], env=env, capture_output=True, text=True, check=True).stdout
            bare_greet.append(float(out.split()[-1]))
    finally:
        driven.close()
        session.close()
    h, d, b = (statistics.median(v) for v in (host_greet, driven_greet, bare_greet))

    def listed(values):
        return ", ".join(f"{v:.3f}" for v in values)

    print(f"greet, mean of 1000 sequential calls (medians of {BRIDGE_ROUNDS} alternating rounds):")
    print(f"  host, driven:                       {h:.3f} ms  ({listed(host_greet)})")
    print(f"  bare script-message reply, driven:  {d:.3f} ms  ({listed(driven_greet)})  host ratio {h / d:.2f}")
    print(f"  bare script-message reply, undriven: {b:.3f} ms  ({listed(bare_greet)})  host ratio {h / b:.2f}")
    print(f"load average during the run: {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
