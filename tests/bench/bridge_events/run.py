"""Figures, not a test: what the page of the real host spends on a relay's batch of a folder's
items, delivered as one extract-item event each (one hand-over that the bridge script parses once
and dispatches event by event) beside the same items as one event holding a list.

    python3 run.py <path of the built host>    (under a display and a session bus: see ../run.sh)
"""
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "e2e"))

from webdriver import Session  # noqa: E402

LISTEN = """
const done = arguments[arguments.length - 1];
const host = window.__TESSALINE_INTERNALS__;
window.__got = [];
Promise.all([
  host.listen('bench-item', e => { window.__got.push(e.payload.item); }),
  host.listen('bench-items', e => { for (const item of e.payload.items) window.__got.push(item); }),
]).then(() => done(true));
"""

# Rounds of one batch each way, alternating; an item as the engine lists a message.
MEASURE = """
const [count, rounds] = arguments;
const host = window.__TESSALINE_INTERNALS__;
const item = i => JSON.stringify({Attachments: [], Body: '<div style="white-space: pre-wrap">A line of text.</div>',
  FolderId: '0', From: 'Sender <sender@example.com>', HasAttachments: false, Id: '0:' + i,
  MessageId: i + '@bench.example', Preview: 'A line of text for the body of this message', Size: 480,
  Subject: 'Message number ' + i, To: 'you@example.com', Type: 'Message'});
const perItem = [], asList = [];
for (let r = 0; r < rounds; r++) {
  const items = [];
  for (let i = 0; i < count; i++) items.push(item(r * count + i));
  const batch = '[' + items.map(t => '["bench-item",{"extractionId":"extract_1","item":' + t + '}]').join(',') + ']';
  const list = '{"extractionId":"extract_1","items":[' + items.join(',') + ']}';
  window.__got = [];
  let t = performance.now();
  host.__emitAll(batch);
  perItem.push(performance.now() - t);
  if (window.__got.length !== count) return 'lost items';
  window.__got = [];
  t = performance.now();
  host.__emit('bench-items', list);
  asList.push(performance.now() - t);
}
const median = a => a.slice().sort((x, y) => x - y)[a.length >> 1];
return [median(perItem), median(asList)];
"""


def main():
    host = sys.argv[1]
    home = tempfile.mkdtemp(prefix="tessaline-bench-")
    os.makedirs(os.path.join(home, "run"), mode=0o700)
    env = {"HOME": home, "XDG_DATA_HOME": os.path.join(home, "data"), "XDG_CONFIG_HOME": os.path.join(home, "config"),
           "XDG_CACHE_HOME": os.path.join(home, "cache"), "XDG_RUNTIME_DIR": os.path.join(home, "run")}
    session = Session(host, env=env)
    try:
        session.execute(LISTEN)
        for count in (200, 2000, 10000):
            got = session.execute_sync(MEASURE, count, 31)
            if not isinstance(got, list):
                print(f"{count} items: {got}")
                continue
            per_item, as_list = got
            print(f"a batch of {count} items: one event each median {per_item:.1f} ms, one list event median"
                  f" {as_list:.1f} ms (ratio {per_item / max(as_list, 0.1):.2f}), {per_item * 1000 / count:.2f} us an item")
    finally:
        session.close()
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
