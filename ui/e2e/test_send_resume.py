"""A stopped send goes on after the app is started again, through the real page, the real host,
the real engine and a private Dovecot: into the account and folder it was going to, whatever the
screen shows, with the files it never reached; also after a logout has emptied the runtime folder;
and a send whose log is gone is never started again from its first message. What a message's text
says is never taken for a refused sign-in, and a saved sign-in goes only when the server refused it.
Every summary says what that run did, and the server holds exactly that."""
import os
import shutil
import time
import unittest

import mail_pane as pane  # noqa: E402  (puts the shared harness on the path)
from mail_pane import by_id

from dovecot import Dovecot  # noqa: E402
from secret_service import Keyring  # noqa: E402
from send_case import PASSWORD, USER, MailSendCase, write_mailbox

FOLDER = "Walk Close"
LARGE = 1500
# A quota plugin that refuses any message over 64 KiB, as a full or strict mailbox refuses one.
QUOTA = ("mail_plugins = $mail_plugins quota\n"
         "plugin {\n  quota = count:User quota\n  quota_vsizes = yes\n  quota_max_mail_size = 64k\n}\n")


def shown(n):
    return f"{n:,}"


def write_mailbox_with_a_large_one(path, count, large_at):
    """`count` small messages with their own Message-IDs; the one at `large_at` (from 1) is over
    the quota's size, and its number stands in its subject, as in "Report 403"."""
    ids = []
    with open(path, "w", encoding="utf-8", newline="\n") as out:
        for i in range(1, count + 1):
            message_id = f"<quota-{i}@example.org>"
            ids.append(message_id)
            subject = f"Report {i}" if i == large_at else f"Note {i}"
            body = ("y" * 76 + "\n") * 1200 if i == large_at else f"Body {i}.\n"
            out.write(f"From a@example.org Tue Mar 12 09:30:00 2024\nFrom: a@example.org\nTo: {USER}\n"
                      f"Subject: {subject}\nMessage-ID: {message_id}\n\n{body}\n")
    return ids


class SendResume(MailSendCase):
    def sign_in(self, session, dovecot):
        self.fill_imap_form(session, dovecot, PASSWORD)
        self.authenticate(session)

    def restart(self, paths):
        """The app started again on the same files, on the send pane with IMAP chosen: the sign-in
        comes back from the keyring."""
        session = self.start_host()
        pane.open_send_pane(self, session, paths)
        pane.choose_service(self, session, "imap")
        restored = pane.wait_for(session, by_id("signed-in"), timeout=30)
        self.assertIsNotNone(restored, "the IMAP sign-in was not restored")
        return session

    def stop_by_closing(self, session, dovecot, folder, at_least, files_total):
        """Ends the app while its send runs, once `folder` holds `at_least`; answers how many the
        server holds once the engine is gone too."""
        under_way = lambda: dovecot.count(USER, folder) >= at_least
        self.assertTrue(session.wait_until(under_way, timeout=90, interval=0.05), "the send never got going")
        self.end_host(session)
        self.host.kill()
        # the server may still be filing the messages that were on their way: it settles
        held, steady_since = dovecot.count(USER, folder), time.monotonic()
        deadline = steady_since + 20
        while time.monotonic() - steady_since < 2.0 and time.monotonic() < deadline:
            time.sleep(0.25)
            now = dovecot.count(USER, folder)
            if now != held:
                held, steady_since = now, time.monotonic()
        self.assertLess(time.monotonic(), deadline, "the send went on after the app ended")
        self.assertLess(held, files_total, "the send ended before the app did; make the mailbox larger")
        return held

    def wait_for_result(self, session, timeout=150):
        done = lambda: (pane.text_of(session, by_id("send-progress")) is None
                        and (pane.text_of(session, by_id("send-result")) is not None
                             or pane.text_of(session, by_id("send-error")) is not None))
        self.assertTrue(session.wait_until(done, timeout=timeout, interval=0.3), "the send never ended")
        return pane.text_of(session, by_id("send-result"))

    def assert_summary(self, session, sent, already_there, processed):
        self.assertIsNone(pane.text_of(session, by_id("send-error")))
        self.assertEqual(pane.text_of(session, by_id("send-sent")), str(sent))
        self.assertEqual(pane.text_of(session, by_id("send-already-there")), str(already_there))
        self.assertEqual(pane.text_of(session, by_id("send-total")), str(processed))
        self.assertEqual(pane.text_of(session, by_id("send-outcome")),
                         f"{shown(sent)} sent to {FOLDER}; {shown(already_there)} were already there")

    def test_a_send_stopped_by_closing_the_app_goes_on_into_its_folder_with_the_files_it_never_reached(self):
        dovecot = self.start_dovecot()
        paths = [os.path.join(self.home, name) for name in ("big.mbox", "second.mbox", "third.mbox")]
        ids = [write_mailbox(paths[0], LARGE), write_mailbox(paths[1], 20), write_mailbox(paths[2], 10)]
        everything = [i for file_ids in ids for i in file_ids]

        session = self.start_host()
        pane.open_send_pane(self, session, paths)
        self.sign_in(session, dovecot)
        self.choose_custom_folder(session, FOLDER)
        pane.pointer_click(self, session, self.home, by_id("send-messages"))
        held = self.stop_by_closing(session, dovecot, FOLDER, 300, LARGE)

        session = self.restart(paths)
        # The screen is back to the inbox; the button says where it goes on.
        self.assertEqual(session.execute_sync(
            "return document.querySelector(arguments[0]).getAttribute('aria-pressed')", by_id("destination-Inbox")), "true")
        said = pane.text_of(session, by_id("resume-last-send-info"))
        self.assertIsNotNone(said, "nothing says what Resume Last Send does")
        self.assertIn(f'big.mbox to "{FOLDER}" of {USER} (IMAP)', said)
        self.assertIn("then 2 more files", said)
        pane.pointer_click(self, session, self.home, by_id("resume-last-send"))
        self.wait_for_result(session)

        self.assert_each_once(dovecot, FOLDER, everything)
        self.assertEqual(dovecot.message_ids(USER, "INBOX"), [], "the rest went to the folder shown on the screen")
        self.assert_summary(session, sent=len(everything) - held, already_there=held, processed=len(everything))
        self.end_host(session)
        self.assert_password_kept_secret()

    def test_after_a_logout_the_send_goes_on_and_without_its_log_it_never_starts_again_at_its_first_message(self):
        dovecot = self.start_dovecot()
        first = os.path.join(self.home, "first.mbox")
        first_ids = write_mailbox(first, LARGE)

        session = self.start_host()
        pane.open_send_pane(self, session, [first])
        self.sign_in(session, dovecot)
        self.choose_custom_folder(session, FOLDER)
        pane.pointer_click(self, session, self.home, by_id("send-messages"))
        held = self.stop_by_closing(session, dovecot, FOLDER, 200, LARGE)
        self.log_out()

        session = self.restart([first])
        pane.pointer_click(self, session, self.home, by_id("resume-last-send"))
        self.wait_for_result(session)
        self.assert_each_once(dovecot, FOLDER, first_ids)
        self.assert_summary(session, sent=LARGE - held, already_there=held, processed=LARGE)

        # A second send, stopped the same way, whose log is then lost as well.
        second = os.path.join(self.home, "second.mbox")
        second_ids = write_mailbox(second, LARGE)
        self.end_host(session)
        self.host.kill()
        session = self.restart([second])
        self.choose_custom_folder(session, FOLDER)
        pane.pointer_click(self, session, self.home, by_id("send-messages"))
        held = self.stop_by_closing(session, dovecot, FOLDER, len(first_ids) + 200, len(first_ids) + LARGE)
        self.log_out()
        shutil.rmtree(os.path.join(self.env["XDG_DATA_HOME"], "Quillane", "send_logs"))

        session = self.restart([second])
        pane.pointer_click(self, session, self.home, by_id("resume-last-send"))
        refused = pane.wait_for(session, by_id("send-error"), timeout=60)
        self.assertIsNotNone(refused, pane.text_of(session, by_id("send-result")))
        self.assertIn("is gone, so where it stopped is not known. Nothing was sent.", refused)
        self.assertEqual(dovecot.count(USER, FOLDER), held, "a resume without its log sent something")
        pane.pointer_click(self, session, self.home, by_id("send-checking-server"))
        self.wait_for_result(session)
        self.assert_each_once(dovecot, FOLDER, first_ids + second_ids)
        there = held - len(first_ids)
        self.assert_summary(session, sent=LARGE - there, already_there=there, processed=LARGE)
        self.end_host(session)

    def log_out(self):
        """What a logout leaves: the runtime folder emptied, the keyring's daemon ended and started
        again at the next login; the data folder stays."""
        self.keyring.stop()
        runtime = self.env["XDG_RUNTIME_DIR"]
        for name in os.listdir(runtime):
            path = os.path.join(runtime, name)
            if os.path.isdir(path) and not os.path.islink(path):
                shutil.rmtree(path)
            else:
                os.unlink(path)
        self.keyring = Keyring(self.env).start()
        self.addCleanup(self.keyring.stop)

    def test_a_refused_message_is_no_refused_sign_in_and_only_a_refused_sign_in_removes_the_saved_one(self):
        why_not = Dovecot.why_not()
        if why_not:
            self.fail(why_not)
        dovecot = Dovecot({USER: PASSWORD}, extra_conf=QUOTA).start()
        self.addCleanup(dovecot.stop)
        mailbox = os.path.join(self.home, "reports.mbox")
        ids = write_mailbox_with_a_large_one(mailbox, 410, 403)

        session = self.start_host()
        pane.open_send_pane(self, session, [mailbox])
        self.sign_in(session, dovecot)
        self.choose_custom_folder(session, FOLDER)
        pane.pointer_click(self, session, self.home, by_id("send-messages"))
        self.wait_for_result(session)
        self.assertIsNone(pane.text_of(session, by_id("send-error")))
        self.assertEqual(pane.text_of(session, by_id("send-sent")), "409")
        self.assertEqual(pane.text_of(session, by_id("send-total")), "410")
        errors = pane.text_of(session, by_id("send-errors"))
        self.assertIn("Message 403 (Report 403)", errors)
        self.assertNotIn("sign in again", errors.lower())
        self.assertEqual(sorted(dovecot.message_ids(USER, FOLDER)), sorted(i for i in ids if i != "<quota-403@example.org>"))
        self.end_host(session)
        self.host.kill()

        # The saved sign-in stayed: the next start signs in with it. Then the password is changed
        # on the server, and the next send is refused its sign-in: that one removes it.
        session = self.restart([mailbox])
        dovecot.set_password(USER, "a new password")
        self.choose_custom_folder(session, FOLDER)
        pane.pointer_click(self, session, self.home, by_id("send-messages"))
        self.wait_for_result(session)
        errors = pane.text_of(session, by_id("send-errors"))
        self.assertIn("The service refused the sign-in", errors)
        self.assertIn("AUTHENTICATIONFAILED", errors)
        self.assertEqual(pane.text_of(session, by_id("send-sent")), "0")
        self.assertEqual(pane.text_of(session, by_id("send-total")), "0")
        self.assertEqual(dovecot.count(USER, FOLDER), 409)
        self.end_host(session)
        self.host.kill()

        session = self.start_host()
        pane.open_send_pane(self, session, [mailbox])
        pane.choose_service(self, session, "imap")
        self.assertIsNotNone(pane.wait_for(session, by_id("signin-imap"), timeout=20))
        time.sleep(1.0)
        self.assertIsNone(pane.text_of(session, by_id("signed-in")), "the refused sign-in was kept")
        self.end_host(session)


if __name__ == "__main__":
    unittest.main()
