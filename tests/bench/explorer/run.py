"""Figures, not a test: how long a user waits, in the real host with the real engine, from a click
on a large mailbox's folder in the Explorer until the page holds and shows every one of its items,
beside the engine's extract of that folder alone, measured in the same run (median of the rounds).

The mailbox is imported through the page as a user does (its path dropped on the window, the
engine checks it), the Explorer opened, and its folder clicked. A probe in the page notes when the
run was named (extract-started), when the first and the last extract-item event came, how the
hand-overs were split, the longest stall of the page's event loop, and when the count line and
the drawn list's size both say every item is there. Beside it the engine process of the load is
watched (its start and end) and the CPU time of the host, its web process and the engine taken.

    python3 run.py <path of the built host> [mailbox] [rounds] [baseline host]    (under a display and
    a session bus: see run.sh). Without a mailbox (or with "-"), 100,000 messages in 1 GiB are
    generated (../engine/make_mbox.py). A baseline host (another build, its engine beside it) is
    measured in the same rounds, right after this build. BENCH_TIMEOUT: seconds a load may take
    (default 300). BENCH_NO_LOOP=1: without the message-channel loop, which keeps the page's thread
    busy by itself and takes a core from the engine where there are two (stalls are then those of
    the 4 ms timer).
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "e2e"))

from webdriver import Session, child_commands, children  # noqa: E402

SHOWN = "return !!document.querySelector('[data-testid=\"import-screen\"]')"
TICKS = os.sysconf("SC_CLK_TCK")

# Installed before the click. Items are only counted: the probe's own share of a hand-over is one
# callback per item beside the page's own. A hand-over is told by a microtask, which runs once the
# host's call (every event of the batch) is done. The probe takes the events the page's own list
# takes (an item without its body, where the host sends such): a listener of whole items would
# have the host send those too.
# Stalls are measured with a message-channel loop, which no timer throttling touches. Halfway
# through the folder one row is clicked, and the time until its item shows is noted.
PROBE = """
const done = arguments[arguments.length - 1];
const count = arguments[0];
const itemEvent = arguments[1];
const spin = arguments[2];
const host = window.__TESSALINE_INTERNALS__;
const p = window.__explorerBench = {
  clicked: 0, started: -1, firstItem: -1, lastItem: -1, items: 0, batches: 0, biggestBatch: 0,
  longestDispatch: 0, complete: -1, longest: 0, longestAt: 0, offs: [], ticker: 0, batchTimes: [],
  rowClickAt: -1, rowClick: -1, stopped: false, stalls: [], batchLog: [],
};
let inBatch = 0, batchStart = 0;
const endBatch = () => {
  p.batches += 1;
  p.batchTimes.push(batchStart - p.clicked);
  p.batchLog.push([Math.round(batchStart - p.clicked), inBatch, Math.round(performance.now() - batchStart)]);
  p.biggestBatch = Math.max(p.biggestBatch, inBatch);
  p.longestDispatch = Math.max(p.longestDispatch, performance.now() - batchStart);
  inBatch = 0;
};
const whole = `${count} of ${count} messages`;
const check = (now) => {
  if (p.complete >= 0 || p.clicked === 0) return;
  const line = document.querySelector('[data-testid="count-line"]');
  if (!line || line.textContent !== whole || document.querySelector('[data-testid="loading-overlay"]')) return;
  const row = document.querySelector('[data-testid="item-row"]');
  if (row && row.getAttribute('aria-setsize') === String(count)) p.complete = now;
};
Promise.all([
  host.listen('extract-started', () => { if (p.started < 0) p.started = performance.now(); }),
  host.listen(itemEvent, () => {
    const now = performance.now();
    if (p.firstItem < 0) p.firstItem = now;
    p.lastItem = now;
    p.items += 1;
    if (inBatch++ === 0) { batchStart = now; queueMicrotask(endBatch); }
  }),
]).then((offs) => {
  p.offs = offs;
  let last = performance.now();
  const loop = new MessageChannel();
  loop.port1.onmessage = () => {
    const now = performance.now();
    if (p.clicked > 0 && p.complete < 0 && now - last > p.longest) { p.longest = now - last; p.longestAt = last - p.clicked; }
    if (p.clicked > 0 && p.complete < 0 && now - last > 50) p.stalls.push([Math.round(last - p.clicked), Math.round(now - last)]);
    last = now;
    if (p.rowClickAt > 0 && p.rowClick < 0 && document.querySelector('[data-testid="item-detail"]')) p.rowClick = now - p.rowClickAt;
    if (!p.stopped) loop.port2.postMessage(0);
  };
  if (spin) loop.port2.postMessage(0);
  let lastTimer = performance.now();
  p.longestTimer = 0;
  p.ticker = setInterval(() => {
    const now = performance.now();
    if (p.clicked > 0 && p.complete < 0) p.longestTimer = Math.max(p.longestTimer, now - lastTimer);
    lastTimer = now;
    check(now);
  }, 4);
  const frame = () => {
    check(performance.now());
    if (p.rowClickAt < 0 && p.items >= count / 2) {
      const row = document.querySelector('[data-testid="item-row"]');
      if (row) { p.rowClickAt = performance.now(); row.click(); }
    }
    if (p.complete < 0) requestAnimationFrame(frame);
  };
  requestAnimationFrame(frame);
  done(performance.timeOrigin);
}, (e) => done(String(e)));
"""

CLICK = """
const p = window.__explorerBench;
const row = [...document.querySelectorAll('[data-testid="folder-row"]')].find(r => /\\d/.test(r.textContent));
if (!row) return false;
p.clicked = performance.now();
row.click();
return p.clicked;
"""

COLLECT = """
const p = window.__explorerBench;
clearInterval(p.ticker);
p.stopped = true;
p.offs.forEach(off => off());
const {offs, ticker, batchTimes, ...figures} = p;
// hand-overs the page handled while its timers waited: a queue of them holds back a click too
figures.batchesInStall = batchTimes.filter(t => t >= p.longestAt && t <= p.longestAt + p.longest).length;
// the list draws only the rows in view
figures.rowsDrawn = document.querySelectorAll('[data-testid="item-row"]').length;
return figures;
"""


def stat_fields(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            text = f.read()
    except OSError:
        return None
    return text[text.index("(") + 1: text.rindex(")")], text.rsplit(")", 1)[1].split()


def cpu_seconds(pid):
    fields = stat_fields(pid)
    return (int(fields[1][11]) + int(fields[1][12])) / TICKS if fields else 0.0


def child_named(pid, prefix):
    for child in children(pid):
        fields = stat_fields(child)
        if fields and fields[0].startswith(prefix):
            return child
    return None


def extract_run(host):
    """The engine process of a folder load (not the engine service the host keeps running)."""
    return next((child for child, argv in child_commands(host) if len(argv) > 1 and argv[1] == b"extract"), None)


class EngineWatch(threading.Thread):
    """Notes the wall clock when the host's extract run starts and ends, and its CPU time."""

    def __init__(self, host, web=None):
        super().__init__(daemon=True)
        self.host, self.pid, self.start_at, self.end_at, self.cpu = host, None, None, None, 0.0
        self.stop = threading.Event()
        # the web process's main thread: (wall clock, its CPU seconds), to tell a page at work
        # from a page that waits for a core
        self.web, self.page_cpu = web, []

    def run(self):
        while not self.stop.is_set():
            if self.web:
                self.page_cpu.append((time.time(), cpu_seconds(f"{self.web}/task/{self.web}")))
            if self.pid is None:
                self.pid = extract_run(self.host)
                if self.pid is not None:
                    self.start_at = time.time()
            elif self.end_at is None:
                fields = stat_fields(self.pid)
                if fields is None or fields[1][0] == "Z":
                    self.end_at = time.time()
                else:
                    self.cpu = (int(fields[1][11]) + int(fields[1][12])) / TICKS
            time.sleep(0.002)


def engine_alone(engine, mailbox, appdata):
    started = time.monotonic()
    subprocess.run([engine, "extract", mailbox, "0"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   env={**os.environ, "APPDATA": appdata}, check=True)
    return time.monotonic() - started


def choose_file(session, name):
    session.execute_sync(
        """
        const select = document.querySelector('select[aria-label="File"]');
        const option = [...select.options].find(o => o.textContent === arguments[0]);
        Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value').set.call(select, option.value);
        select.dispatchEvent(new Event('change', { bubbles: true }));
        return null;
        """, name)
    session.wait_until(lambda: session.execute_sync(
        "return !!document.querySelector('[data-testid=\"folder-row\"]') && !document.querySelector('[data-testid=\"count-line\"]')"),
        timeout=30)


def import_files(session, folder):
    """The host's folder scan finds the names; they reach the page as a drop on the window does (the
    toolkit's picker cannot be answered without a window manager)."""
    found = session.invoke("scan_folder_for_pst_files", {"folderPath": folder})
    paths = sorted(info["path"] for info in found["ok"])
    checked = time.monotonic()
    # a drop before the screen listens for drops is not seen: it is given again until rows show
    for _ in range(30):
        session.execute_sync(
            "window.__TESSALINE_INTERNALS__.__emit('window:drop', JSON.stringify({paths: arguments[0], position: {x: 10, y: 10}}));"
            "return null;", paths)
        if session.wait_until(lambda: session.execute_sync(
                "return document.querySelectorAll('[data-testid=\"imported-row\"]').length === arguments[0]", len(paths)),
                timeout=2):
            break
    if not session.wait_until(lambda: session.execute_sync(
            "const rows = [...document.querySelectorAll('[data-testid=\"imported-row\"]')];"
            "return rows.length === arguments[0] && rows.every(r => r.dataset.status === 'ready');", len(paths)),
            timeout=900, interval=0.2):
        sys.exit("the files were not checked")
    print(f"imported and checked {len(paths)} names of the mailbox in {time.monotonic() - checked:.1f} s")
    session.execute_sync(
        "[...document.querySelectorAll('nav[aria-label=Steps] button')].find(b => b.textContent.includes('Next')).click();"
        "return null;")
    if not session.wait_until(lambda: session.execute_sync(
            "return !!document.querySelector('[data-testid=\"folder-row\"]')"), timeout=60):
        sys.exit("the explorer never showed the folders")


def item_event(session):
    """What the page's list takes from a host: an older one sends whole items only."""
    answer = session.invoke("pst_item_body", {"extractionId": "", "index": 0})
    return "extract-item" if "not found" in str(answer.get("err", "")) else "extract-item-head"


def load_once(session, host, count):
    origin = session.execute(PROBE, count, item_event(session), not os.environ.get("BENCH_NO_LOOP"))
    if not isinstance(origin, (int, float)):
        sys.exit(f"the probe did not start: {origin}")
    origin /= 1000
    web = child_named(host, "WebKitWebProces")
    watch = EngineWatch(host, web)
    cpu_before = cpu_seconds(host), cpu_seconds(web)
    watch.start()
    if session.execute_sync(CLICK) is False:
        sys.exit("no folder to click")

    def complete():
        # a page held up past the driver's own wait is asked again, not taken for a failure
        try:
            return session.execute_sync("return window.__explorerBench.complete >= 0")
        except TimeoutError:
            return False

    if not session.wait_until(complete,
                              timeout=float(os.environ.get('BENCH_TIMEOUT', 300)), interval=0.05):
        line = session.execute_sync("const l = document.querySelector('[data-testid=\"count-line\"]'); return l && l.textContent")
        state = session.execute_sync("const p = window.__explorerBench; return [p.items, p.started, p.clicked, document.querySelector('[data-testid=\"explorer-screen\"]').innerText.slice(0, 600)]")
        sys.exit(f"the list never completed: {line} {state}")
    watch.stop.set()
    watch.join()
    cpu = cpu_seconds(host) - cpu_before[0], cpu_seconds(web) - cpu_before[1]
    p = session.execute_sync(COLLECT)
    at = lambda ms: (ms - p["clicked"]) / 1000  # noqa: E731  (page time: seconds after the click)
    on_page = lambda wall: wall - origin - p["clicked"] / 1000  # noqa: E731  (wall clock to the same)
    figures = {
        "total": at(p["complete"]),
        "started": at(p["started"]),
        "engine start": on_page(watch.start_at) if watch.start_at else float("nan"),
        "engine end": on_page(watch.end_at) if watch.end_at else float("nan"),
        "first item": at(p["firstItem"]),
        "last item": at(p["lastItem"]),
        "items": p["items"],
        "batches": p["batches"],
        "biggest batch": p["biggestBatch"],
        "longest dispatch ms": p["longestDispatch"],
        "longest stall ms": p["longest"],
        "stall at": p["longestAt"] / 1000,
        "hand-overs in the stall": p["batchesInStall"],
        "rows drawn": p["rowsDrawn"],
        "row click ms": p["rowClick"],
        "longest timer gap ms": p["longestTimer"],
        "stalls over 100 ms": sum(1 for _, ms in p["stalls"] if ms > 100),
        "engine cpu": watch.cpu,
        "host cpu": cpu[0],
        "web cpu": cpu[1],
    }
    def page_cpu_in(at_ms, ms):
        inside = [c for wall, c in watch.page_cpu if at_ms <= on_page(wall) * 1000 <= at_ms + ms]
        return (inside[-1] - inside[0]) * 1000 if len(inside) > 1 else float("nan")

    figures_stall_cpu = page_cpu_in(p["longestAt"], p["longest"])
    if os.environ.get("BENCH_LOG"):
        # each stall beside the hand-overs that began in it: [ms after the click, items, ms taken]
        print(f"  the row was clicked at {p['rowClickAt'] - p['clicked']:.0f} ms")
        for at, ms in p["stalls"]:
            near = [b for b in p["batchLog"] if at - 5 <= b[0] <= at + ms]
            print(f"  stall of {ms} ms at {at} ms ({page_cpu_in(at, ms):.0f} ms of CPU): hand-overs {near}")
    figures["engine run"] = figures["engine end"] - figures["engine start"]
    figures["stall cpu ms"] = figures_stall_cpu
    return figures


def main():
    args = sys.argv[1:]
    hosts = [("this build", os.path.realpath(args[0]))]
    if len(args) > 3:
        hosts.append(("baseline", os.path.realpath(args[3])))
    engine = os.path.join(os.path.dirname(hosts[0][1]), "vantaEngine")
    rounds = int(args[2]) if len(args) > 2 else 3
    work = tempfile.mkdtemp(prefix="tessaline-bench-", dir=os.environ.get("WORK"))
    opened = []
    try:
        source = args[1] if len(args) > 1 and args[1] != "-" else None
        if not source:
            source = os.path.join(work, "source.mbox")
            subprocess.run([sys.executable, os.path.join(HERE, "..", "engine", "make_mbox.py"), source], check=True)
        appdata = os.path.join(work, "engine-alone")
        os.makedirs(appdata)
        # read once first, so every run finds the file in the page cache
        engine_alone(engine, source, appdata)
        for label, binary in hosts:
            opened.append(Host(label, binary, os.path.join(work, label.replace(" ", "-")), source))
        count = opened[0].count
        print(f"load average before: {' '.join(open('/proc/loadavg').read().split()[:3])}, {os.cpu_count()} cores;"
              f" {count} items in the folder, {os.path.getsize(source) / 2**30:.2f} GiB")
        alone, loads = [], {host.label: [] for host in opened}
        for i in range(rounds):
            alone.append(engine_alone(engine, source, appdata))
            line = f"round {i + 1}: engine alone {alone[-1]:.2f} s"
            for host in opened:
                figures = host.load(i, count)
                loads[host.label].append(figures)
                line += (f"; {host.label}: complete list {figures['total']:.2f} s ({figures['items']} item events,"
                         f" longest stall {figures['longest stall ms']:.0f} ms at {figures['stall at']:.1f} s,"
                         f" {figures['hand-overs in the stall']} hand-overs handled in it)")
            print(line)
        for host in opened:
            report(host.label, alone, loads[host.label])
    finally:
        for host in opened:
            host.session.close()
        shutil.rmtree(work, ignore_errors=True)
    print(f"load average after: {' '.join(open('/proc/loadavg').read().split()[:3])}")


class Host:
    """One host with the mailbox imported under two names, its Explorer open."""

    NAMES = ["first.mbox", "second.mbox"]

    def __init__(self, label, binary, home, source):
        self.label = label
        mail = os.path.join(home, "mail")
        os.makedirs(mail)
        # the same bytes under two names: switching files empties the list between rounds
        for name in self.NAMES:
            try:
                os.link(source, os.path.join(mail, name))
            except OSError:
                os.symlink(os.path.realpath(source), os.path.join(mail, name))
        runtime = os.path.join(home, "run")
        os.makedirs(runtime, mode=0o700)
        env = {"HOME": home, "XDG_DATA_HOME": os.path.join(home, "data"), "XDG_CONFIG_HOME": os.path.join(home, "config"),
               "XDG_CACHE_HOME": os.path.join(home, "cache"), "XDG_RUNTIME_DIR": runtime}
        self.session = session = Session(binary, env=env, timeout=120)
        if not session.wait_until(lambda: session.execute_sync(SHOWN), timeout=90):
            sys.exit("the import screen never rendered")
        # the window shows once the splash has gone: a hidden page draws no frames and its timers are slowed
        if not session.wait_until(lambda: session.execute_sync("return document.visibilityState === 'visible'"), timeout=60):
            sys.exit("the main window never showed")
        self.pid = child_named(session.driver.pid, "tessaline")
        import_files(session, mail)
        self.count = int(session.execute_sync(
            "return [...document.querySelectorAll('[data-testid=\"folder-count\"]')].map(c => c.textContent).find(t => /\\d/.test(t))"))

    def load(self, round_index, count):
        choose_file(self.session, self.NAMES[(round_index + 1) % 2])
        return load_once(self.session, self.pid, count)


def report(label, alone, loads):
    med = lambda key: statistics.median(f[key] for f in loads)  # noqa: E731
    print(f"\n{label}, median of {len(loads)}: the complete list {med('total'):.2f} s after the click;"
          f" the engine's extract alone {statistics.median(alone):.2f} s"
          f" (ratio {med('total') / statistics.median(alone):.2f})")
    print("where the time went (seconds after the click, medians):")
    print(f"  run named to the page (extract-started)    {med('started'):.3f}")
    print(f"  engine run in the host: started {med('engine start'):.3f}, ended {med('engine end'):.3f}"
          f" ({med('engine run'):.2f} s, {med('engine cpu'):.1f} s CPU)")
    print(f"  first item on the page                     {med('first item'):.3f}")
    print(f"  last item on the page                      {med('last item'):.3f}"
          f" ({med('last item') - med('engine end'):+.3f} after the engine ended)")
    print(f"  list complete and drawn                    {med('total'):.3f}"
          f" ({med('total') - med('last item'):+.3f} after the last item; {med('rows drawn'):.0f} rows drawn)")
    print(f"  CPU during the load: host {med('host cpu'):.2f} s, web process {med('web cpu'):.2f} s")
    print(f"  hand-overs: {med('batches'):.0f}, the biggest {med('biggest batch'):.0f} items, longest dispatch"
          f" {med('longest dispatch ms'):.0f} ms")
    print(f"  longest stall of the page's event loop: {med('longest stall ms'):.0f} ms"
          f" (worst round {max(f['longest stall ms'] for f in loads):.0f} ms)")
    # the first round is the host's first load: nothing of the list drawn, no font opened before
    longest = [round(f['longest stall ms']) for f in loads]
    print(f"  the longest stall of each round: {longest}, {sum(1 for ms in longest if ms > 100)} of {len(loads)}"
          " over 100 ms")
    print(f"  the web process's CPU during the longest stall: {med('stall cpu ms'):.0f} ms (the rest it waited for a core)")
    print(f"  longest gap of a 4 ms timer: {med('longest timer gap ms'):.0f} ms")
    print(f"  a row clicked halfway through the load shows its item after {med('row click ms'):.0f} ms"
          f" (worst round {max(f['row click ms'] for f in loads):.0f} ms)")


if __name__ == "__main__":
    main()
