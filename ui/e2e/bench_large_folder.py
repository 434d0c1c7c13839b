"""Figures, not a test: a generated 100,000-message mailbox listed in the real host with the real
engine. While the folder streams in, the page is asked to answer a click every 200 ms; it reports
how long the first rows took, how long each click waited, how soon Cancel ended the engine run,
and how much the host process grew.

    cd ui/e2e
    TESSALINE_HOST=../../build/bin/tessaline WEBKIT_DISABLE_COMPOSITING_MODE=1 NO_AT_BRIDGE=1 \\
      xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- python3 bench_large_folder.py [messages]
"""
import os
import shutil
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))

from webdriver import Session, child_commands, children as process_children  # noqa: E402
from mail_pane import choose_file as pick_file  # noqa: E402

HOST = os.environ.get("TESSALINE_HOST", "")
SHOWN = "return !!document.querySelector('[data-testid=\"import-screen\"]')"

# A click as the user gives it: the driver has the host's window synthesise it, so it waits for
# the host's main loop and then for the page's. The page notes how long the click waited in its
# own queue before its handler ran.
LISTEN_FOR_CLICKS = """
window.__clickWaits = [];
document.addEventListener('click', (e) => window.__clickWaits.push(performance.now() - e.timeStamp), true);
return null;
"""
CLICK_TARGET = '[data-testid="loading-overlay"] h2'


def write_mailbox(path, count):
    body = "A line of text for the body of this message, long enough to look like mail.\n" * 4
    with open(path, "w", encoding="utf-8") as f:
        for i in range(1, count + 1):
            day = 1 + i % 28
            f.write(
                f"From sender{i % 500}@example.com Mon Jan {day:02d} 09:30:00 2024\n"
                f"From: Sender {i % 500} <sender{i % 500}@example.com>\n"
                "To: you@example.com\n"
                f"Subject: Message number {i}\n"
                f"Date: Mon, {day:02d} Jan 2024 09:30:00 +0000\n"
                f"Message-ID: <{i}@bench.example>\n\n"
                f"{body}\n"
            )


def rss_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        return 0
    return 0


def children(pid):
    """(pid, command name) of each child of `pid` now."""
    found = []
    for child in process_children(pid):
        try:
            with open(f"/proc/{child}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        found.append((child, stat[stat.index("(") + 1 : stat.rindex(")")]))
    return found


def host_pid(driver_pid):
    for pid, name in children(driver_pid):
        if name.startswith("tessaline"):
            return pid
    return None


def engine_runs(host):
    """The folder runs of the engine now (not the engine service the host keeps running)."""
    return [pid for pid, argv in child_commands(host)
            if len(argv) > 1 and os.path.basename(argv[0]).startswith(b"vantaEngine") and argv[1] == b"extract"]


def ended(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except OSError:
        return True


def summary(values):
    if not values:
        return "none"
    ordered = sorted(values)
    p95 = ordered[min(len(ordered) - 1, int(len(ordered) * 0.95))]
    return f"median {statistics.median(ordered):.1f} ms, p95 {p95:.1f} ms, max {ordered[-1]:.1f} ms (n={len(ordered)})"


def main():
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
    if not HOST or not os.path.exists(HOST):
        sys.exit("TESSALINE_HOST must name the built host")
    home = tempfile.mkdtemp(prefix="tessaline-bench-")
    try:
        run(home, count)
    finally:
        shutil.rmtree(home, ignore_errors=True)


def run(home, count):
    runtime = os.path.join(home, "run")
    os.makedirs(runtime, mode=0o700)
    mail = os.path.join(home, "mail")
    os.makedirs(mail)
    made = time.monotonic()
    write_mailbox(os.path.join(mail, "large.mbox"), count)
    # the same bytes under a second name: one full load, then one load to cancel
    os.link(os.path.join(mail, "large.mbox"), os.path.join(mail, "again.mbox"))
    print(f"mailbox: {count} messages, {os.path.getsize(os.path.join(mail, 'large.mbox')) >> 20} MiB, "
          f"written in {time.monotonic() - made:.1f} s")
    print(f"load average before: {' '.join(open('/proc/loadavg').read().split()[:3])}, {os.cpu_count()} cores")
    env = {
        "HOME": home,
        "XDG_DATA_HOME": os.path.join(home, "data"),
        "XDG_CONFIG_HOME": os.path.join(home, "config"),
        "XDG_CACHE_HOME": os.path.join(home, "cache"),
        "XDG_RUNTIME_DIR": runtime,
    }
    session = Session(HOST, env=env, timeout=120)
    try:
        if not session.wait_until(lambda: session.execute_sync(SHOWN), timeout=90):
            sys.exit("the import screen never rendered")
        host = host_pid(session.driver.pid)
        found = session.invoke("scan_folder_for_pst_files", {"folderPath": mail})
        paths = sorted(info["path"] for info in found["ok"])
        session.execute_sync(
            "window.__TESSALINE_INTERNALS__.__emit('window:drop', JSON.stringify({paths: arguments[0], position: {x: 10, y: 10}}));"
            "return null;",
            paths,
        )
        checked = time.monotonic()
        if not session.wait_until(lambda: session.execute_sync(
                "const rows = [...document.querySelectorAll('[data-testid=\"imported-row\"]')];"
                "return rows.length === 2 && rows.every(r => r.dataset.status === 'ready');"), timeout=600, interval=0.5):
            sys.exit("the files were not checked")
        print(f"both files checked in {time.monotonic() - checked:.1f} s")
        session.execute_sync(
            "[...document.querySelectorAll('nav[aria-label=Steps] button')].find(b => b.textContent.includes('Next')).click();"
            "return null;")
        session.wait_until(lambda: session.execute_sync(
            "return !!document.querySelector('[data-testid=\"folder-row\"]')"), timeout=60)
        choose_file(session, "again.mbox")

        full_load(session, host, count)
        cancel_load(session, host)
    finally:
        session.close()
    print(f"load average after: {' '.join(open('/proc/loadavg').read().split()[:3])}")


def choose_file(session, name):
    pick_file(session, name)
    session.wait_until(lambda: session.execute_sync(
        "return !!document.querySelector('[data-testid=\"folder-row\"]')"), timeout=30)


def start_load(session):
    """Clicks the folder and starts a probe in the page: the longest stall of its event loop and
    the moment the first row was drawn."""
    session.execute_sync(
        """
        window.__bench = { firstRow: -1, longest: 0, longestAt: 0 };
        const bench = window.__bench;
        let last = performance.now();
        bench.ticker = setInterval(() => {
          const now = performance.now();
          if (now - last > bench.longest) {
            bench.longest = now - last;
            bench.longestAt = last - bench.clicked;
          }
          last = now;
          if (bench.firstRow < 0 && document.querySelector('[data-testid="item-row"]')) bench.firstRow = now - bench.clicked;
        }, 5);
        const row = [...document.querySelectorAll('[data-testid="folder-row"]')].find(r => /\\d/.test(r.textContent));
        bench.clicked = performance.now();
        row.click();
        return null;
        """
    )
    return time.monotonic()


def click_once(session, target):
    """The driver's round trip of one click on `target`, or None when it is not there."""
    try:
        found = session.cmd("POST", "/element", {"using": "css selector", "value": target})
        element = next(iter(found.values()))
        sent = time.monotonic()
        session.cmd("POST", f"/element/{element}/click", {})
        return (time.monotonic() - sent) * 1000
    except Exception:
        return None  # the load ended between the check and the click


def probe_clicks(session, host, until, peak):
    """Clicks every 200 ms until `until()` holds; returns the driver's round trip of each click
    and the host's peak RSS."""
    trips = []
    while not until():
        trip = click_once(session, CLICK_TARGET)
        if trip is not None:
            trips.append(trip)
        peak = max(peak, rss_kib(host))
        time.sleep(0.2)
    return trips, peak


def full_load(session, host, count):
    before = rss_kib(host)
    session.execute_sync(LISTEN_FOR_CLICKS)
    started = start_load(session)
    trips, peak = probe_clicks(
        session, host,
        lambda: session.execute_sync(
            "return !document.querySelector('[data-testid=\"loading-overlay\"]') &&"
            " !!document.querySelector('[data-testid=\"count-line\"]')"),
        before)
    loaded = time.monotonic() - started
    bench = session.execute_sync("clearInterval(window.__bench.ticker); return window.__bench")
    waits = session.execute_sync("return window.__clickWaits")
    line = session.execute_sync("return document.querySelector('[data-testid=\"count-line\"]').textContent")
    rows = session.execute_sync("return document.querySelectorAll('[data-testid=\"item-row\"]').length")
    # a click on a row once all is listed
    picked = session.execute_sync(
        """
        const started = performance.now();
        const row = document.querySelectorAll('[data-testid="item-row"]')[3];
        row.click();
        return new Promise(done => setTimeout(() => done(row.getAttribute('aria-selected') === 'true' &&
          document.querySelector('[data-testid="item-pane"] iframe') ? performance.now() - started : -1), 0));
        """)
    after = rss_kib(host)
    # the same clicks with nothing loading: what the driver's own part of a click costs here
    idle_trips = []
    for _ in range(10):
        trip = click_once(session, '[data-testid="count-line"]')
        if trip is not None:
            idle_trips.append(trip)
        time.sleep(0.2)
    print(f"full load: {line} in {loaded:.1f} s; {rows} rows drawn")
    print(f"  first row drawn {bench['firstRow']:.0f} ms after the click")
    print(f"  a click during the load, from the driver until the host answered it: {summary(trips)}")
    print(f"  the same clicks waiting in the page for their handler: {summary(waits)}")
    print(f"  a click after the load, from the driver until the host answered it: {summary(idle_trips)}")
    print(f"  longest stall of the page's event loop: {bench['longest']:.0f} ms,"
          f" {bench['longestAt'] / 1000:.1f} s after the click")
    print(f"  a row clicked after the load: selected and its body framed in {picked:.0f} ms" if picked >= 0
          else "  a row clicked after the load: NOT shown at once")
    print(f"  host RSS: {before >> 10} MiB before, peak {peak >> 10} MiB (+{(peak - before) >> 10} MiB),"
          f" {after >> 10} MiB after")
    if line != f"{count} of {count} messages":
        print("  NOTE: not every message was listed")


def cancel_load(session, host):
    choose_file(session, "large.mbox")
    before = rss_kib(host)
    start_load(session)
    session.wait_until(lambda: engine_runs(host), timeout=30, interval=0.02)
    engine = engine_runs(host)
    time.sleep(3)
    shown = session.execute_sync("return document.querySelectorAll('[data-testid=\"item-row\"]').length")
    listed = session.execute_sync(
        "const l = document.querySelector('[data-testid=\"overlay-counter\"]'); return l ? l.textContent : ''")
    pressed = time.monotonic()
    hit = session.execute_sync(
        "const b = [...document.querySelectorAll('[data-testid=\"loading-overlay\"] button')].find(b => b.textContent === 'Cancel');"
        "if (b) b.click(); return !!b;")
    if not hit:
        print("cancel: the load had ended within 3 s; nothing to cancel")
        return
    closed = session.wait_until(lambda: not session.execute_sync(
        "return !!document.querySelector('[data-testid=\"loading-overlay\"]')"), timeout=30, interval=0.01)
    overlay_gone = time.monotonic() - pressed
    gone = session.wait_until(lambda: all(ended(pid) for pid in engine), timeout=30, interval=0.01)
    engine_gone = time.monotonic() - pressed
    time.sleep(1)
    kept = session.execute_sync(
        "const l = document.querySelector('[data-testid=\"count-line\"]'); return l ? l.textContent : ''")
    print(f"cancel after 3 s ({listed} listed, {shown} rows drawn): screen free in {overlay_gone * 1000:.0f} ms,"
          f" engine run ended in {engine_gone * 1000:.0f} ms{'' if gone else ' (NOT ENDED)'}; kept: {kept}")
    print(f"  host RSS {before >> 10} MiB before, {rss_kib(host) >> 10} MiB after; closed={bool(closed)}")


if __name__ == "__main__":
    main()
