"""Engine runs in the real host with the real engine: a folder's items reach the page through the
real bridge as one extract-item event each, in the engine's order, handed over in batches."""
import os
import unittest

from harness import HOST, HostTestCase, write_mailbox
from webdriver import Session

COUNT = 3000

LISTEN = """
const done = arguments[arguments.length - 1];
const host = window.__TESSALINE_INTERNALS__;
window.__seen = {started: [], items: [], progress: [], batched: 0};
Promise.all([
  host.listen('extract-started', e => window.__seen.started.push(e.payload)),
  host.listen('extract-item', e => window.__seen.items.push([e.payload.extractionId, e.payload.item.Subject])),
  host.listen('extract-progress', e => window.__seen.progress.push(e.payload)),
  host.listen('extract-items', () => { window.__seen.batched += 1; }),
]).then(() => done(true), e => done(String(e)));
"""


class ExtractItems(HostTestCase):
    def test_every_item_is_its_own_event_in_order_and_the_reply_holds_none(self):
        mailbox = os.path.join(self.home, "large.mbox")
        write_mailbox(mailbox, COUNT)
        session = Session(HOST, env=self.env)
        try:
            self.assertIs(session.execute(LISTEN), True)
            reply = session.invoke("pst_extract_folder", {"pstFilePath": mailbox, "folderId": "0"}, timeout=120)
            self.assertIn("ok", reply, reply)
            self.assertEqual(reply["ok"]["Messages"], [])
            self.assertTrue(reply["ok"]["Success"])

            seen = lambda: session.execute_sync("return window.__seen")
            got = session.wait_until(lambda: len(seen()["items"]) >= COUNT and seen(), timeout=30) or seen()
            self.assertEqual(len(got["started"]), 1)
            run = got["started"][0]["extractionId"]
            self.assertEqual(got["items"], [[run, f"Message {i}"] for i in range(1, COUNT + 1)])
            self.assertEqual(got["batched"], 0)
            self.assertEqual(got["progress"][-1]["current"], COUNT)
            self.assertEqual(got["progress"][-1]["extractionId"], run)
        finally:
            session.close()


if __name__ == "__main__":
    unittest.main()
