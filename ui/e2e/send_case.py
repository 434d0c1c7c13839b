"""What the mail-export tests share: the account, a mailbox writer, a test case with its own keyring
and captured host, the IMAP sign-in as a user makes it, and the checks of what the server holds."""
import collections
import json
import os
import secrets

import mail_pane as pane  # noqa: E402  (puts the shared harness on the path)
from mail_pane import by_id

from captured_host import CapturedHost  # noqa: E402
from dovecot import Dovecot  # noqa: E402
from harness import HOST, HostTestCase  # noqa: E402
from secret_service import Keyring  # noqa: E402
from webdriver import Session  # noqa: E402

FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "fixtures", "engine")

# Quote, backslash and space: each must survive the page, the host, the engine and IMAP's quoting.
PASSWORD = 'Pw "7f3a" \\ z9q'
USER = "alice@example.org"
FOLDER = "Imported Mail – Köln"  # IMAP carries it in modified UTF-7
MESSAGES = 25
LARGE = 1500


def write_mailbox(path, count):
    """`count` messages with their own Message-IDs; one carries an attachment, one a body line
    that starts with "From " (quoted in the file as mbox writers do)."""
    ids = []
    with open(path, "w", encoding="utf-8", newline="\n") as out:
        for i in range(count):
            message_id = f"<send-{i:02d}.{secrets.token_hex(4)}@example.org>"
            ids.append(message_id)
            out.write(
                f"From sender{i}@example.org Tue Mar 12 09:{i:02d}:00 2024\n"
                f"From: Sender {i} <sender{i}@example.org>\nTo: {USER}\n"
                f"Subject: Send test {i}\nDate: Tue, 12 Mar 2024 10:{i:02d}:00 +0100\n"
                f"Message-ID: {message_id}\n"
            )
            if i == 3:
                out.write(
                    "MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"b\"\n\n"
                    "--b\nContent-Type: text/plain\n\nSee the file.\n"
                    "--b\nContent-Type: application/octet-stream\n"
                    "Content-Disposition: attachment; filename=\"data.bin\"\n"
                    "Content-Transfer-Encoding: base64\n\nQVRUQUNITUVOVC1CWVRFUw==\n--b--\n\n"
                )
                continue
            out.write(f"\nBody of message {i}.\n")
            if i == 7:
                out.write(">From the desk of nobody, a line that must not split the message.\n")
            out.write("\n")
    return ids


def files_containing(root, needles, skip=()):
    """Files under `root` (but not under the `skip` folders) that hold any of `needles`."""
    found = []
    for folder, dirs, names in os.walk(root):
        dirs[:] = [d for d in dirs if os.path.join(folder, d) not in skip]
        for name in names:
            path = os.path.join(folder, name)
            try:
                with open(path, "rb") as f:
                    data = f.read()
            except OSError:
                continue
            if any(n.encode() in data for n in needles):
                found.append(path)
    return found


class MailSendCase(HostTestCase):
    """A private keyring and a captured host per test; a Dovecot when asked."""

    def setUp(self):
        super().setUp()
        self.keyring = Keyring(self.env).start()
        self.addCleanup(self.keyring.stop)
        self.host = CapturedHost(HOST, self.home)
        self.addCleanup(self.host.kill)
        self.page_console = []

    def start_host(self, **extra):
        session = Session(self.host.binary, env=dict(self.env, **self.host.env, **extra))
        self.addCleanup(session.close)
        return session

    def end_host(self, session):
        """Closes the session, keeping what the page wrote to its console."""
        self.page_console.append(pane.console_text(session))
        session.close()

    def written(self):
        """All the hosts wrote and all their pages logged, for the secret checks."""
        return self.host.output() + "\n".join(self.page_console)

    def start_dovecot(self):
        why_not = Dovecot.why_not()
        if why_not:
            self.fail(why_not)
        dovecot = Dovecot({USER: PASSWORD}).start()
        self.addCleanup(dovecot.stop)
        return dovecot

    def fill_imap_form(self, session, dovecot, password):
        pane.choose_service(self, session, "imap")
        self.assertIsNotNone(pane.wait_for(session, by_id("signin-imap")), "no IMAP form")
        pane.type_into(session, by_id("cred-username"), USER)
        pane.type_into(session, by_id("cred-password"), password)
        pane.type_into(session, by_id("cred-server"), "127.0.0.1")
        pane.type_into(session, by_id("cred-port"), str(dovecot.port))
        pane.set_checked(session, by_id("cred-ssl"), False)

    def authenticate(self, session):
        pane.click(session, by_id("authenticate"))
        signed_in = pane.wait_for(session, by_id("signed-in"), timeout=30)
        self.assertIsNotNone(signed_in, pane.text_of(session, by_id("auth-error")))
        self.assertIn(f"Authenticated as {USER}", signed_in)

    def choose_custom_folder(self, session, name):
        pane.click(session, by_id("destination-Custom"))
        self.assertIsNotNone(pane.wait_for(session, by_id("custom-folder")))
        pane.type_into(session, by_id("custom-folder"), name)
        self.assertTrue(session.wait_until(lambda: pane.is_enabled(session, by_id("send-messages")), timeout=10))

    def assert_each_once(self, dovecot, folder, ids):
        arrived = dovecot.message_ids(USER, folder)
        self.assertIsNotNone(arrived, f"no folder {folder}")
        counts = collections.Counter(arrived)
        self.assertEqual({i: n for i, n in counts.items() if n != 1}, {}, "sent more than once")
        self.assertEqual(sorted(arrived), sorted(ids))

    def assert_password_kept_secret(self):
        escaped = json.dumps(PASSWORD)[1:-1]
        self.assertNotIn(PASSWORD, self.written())
        self.assertNotIn(escaped, self.written())
        # Only the keyring may hold it; no log, send log, setting or page storage.
        keyrings = os.path.join(self.env["XDG_DATA_HOME"], "keyrings")
        self.assertEqual(files_containing(self.home, [PASSWORD, escaped], skip=(keyrings,)), [])
