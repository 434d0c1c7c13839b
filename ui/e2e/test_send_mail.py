"""Export to mail services in the real host with the real engine. Over IMAP to a private Dovecot:
a mailbox's messages go into a custom folder once each, also across pause, stop and "Resume Last
Send", and the sign-in comes back on the next start. Browser sign-in against a local authorisation
and token server: the code comes back by a second start with a tessaline:// link, a foreign state
or a refused code ends it with its reason, a saved sign-in about to expire is refreshed. Neither
the password nor codes, tokens or the client secret reach the host's output."""
import json
import os
import secrets
import subprocess
import time
import unittest
import urllib.parse
import urllib.request

import mail_pane as pane  # noqa: E402  (puts the shared harness on the path)
from mail_pane import by_id

from fake_oauth import FakeOAuthServer, opened_addresses, register_fake_browser, s256  # noqa: E402
from send_case import FIXTURES, FOLDER, LARGE, MESSAGES, PASSWORD, USER, MailSendCase, write_mailbox
from harness import HOST  # noqa: E402


class SendMail(MailSendCase):
    def test_imap_send_puts_each_message_once_into_a_custom_folder(self):
        dovecot = self.start_dovecot()
        mailbox = os.path.join(self.home, "outbox.mbox")
        ids = write_mailbox(mailbox, MESSAGES)

        started = time.monotonic()
        session = self.start_host()
        pane.open_send_pane(self, session, [mailbox])
        # A wrong password first: the server's refusal is shown and nothing is signed in.
        self.fill_imap_form(session, dovecot, "not the password")
        self.assertEqual(session.execute_sync(
            "const el = document.querySelector(arguments[0]); return [el.type, el.autocomplete]",
            by_id("cred-password")), ["password", "off"])
        pane.click(session, by_id("authenticate"))
        refused = pane.wait_for(session, by_id("auth-error"), timeout=30)
        self.assertIsNotNone(refused, "a wrong password was not refused")
        self.assertIn("AUTHENTICATIONFAILED", refused)
        self.assertIsNone(pane.text_of(session, by_id("signed-in")))

        pane.type_into(session, by_id("cred-password"), PASSWORD)
        self.authenticate(session)
        self.choose_custom_folder(session, FOLDER)
        pane.assert_in_view(self, session, by_id("send-messages"))
        pane.click(session, by_id("send-messages"))
        result = pane.wait_for(session, by_id("send-result"), timeout=120)
        self.assertIsNotNone(result, pane.text_of(session, by_id("send-error")))
        self.assertIsNone(pane.text_of(session, by_id("send-error")))
        self.assertEqual(pane.text_of(session, by_id("send-total")), str(MESSAGES), result)
        self.assertEqual(pane.text_of(session, by_id("send-sent")), str(MESSAGES), result)

        self.assertIn(FOLDER, dovecot.folders(USER))
        self.assert_each_once(dovecot, FOLDER, ids)
        self.assertEqual(dovecot.message_ids(USER, "INBOX"), [], "messages went to the inbox too")
        self.end_host(session)
        self.host.kill()

        # The next start finds the sign-in in the keyring when IMAP is chosen again.
        session = self.start_host()
        pane.open_send_pane(self, session, [mailbox])
        self.assertIsNone(pane.text_of(session, by_id("signed-in")), "Gmail showed the IMAP sign-in")
        pane.choose_service(self, session, "imap")
        restored = pane.wait_for(session, by_id("signed-in"), timeout=20)
        self.assertIsNotNone(restored, "the IMAP sign-in was not restored")
        self.assertIn(f"Authenticated as {USER}", restored)
        took = time.monotonic() - started

        self.end_host(session)
        self.assert_password_kept_secret()
        self.assertLess(took, 150)

    def progress(self, session):
        """The send's (current, total) as the pane shows it, or None when no send runs."""
        shown = pane.text_of(session, by_id("send-progress-count"))
        if not shown or " of " not in shown:
            return None
        current, total = shown.split(" of ")
        return int(current), int(total)

    def test_pause_stop_and_resume_last_send_lose_and_repeat_nothing(self):
        dovecot = self.start_dovecot()
        mailbox = os.path.join(self.home, "large.mbox")
        ids = write_mailbox(mailbox, LARGE)
        folder = "Resumed Mail"

        started = time.monotonic()
        session = self.start_host()
        pane.open_send_pane(self, session, [mailbox])
        self.fill_imap_form(session, dovecot, PASSWORD)
        self.authenticate(session)
        self.choose_custom_folder(session, folder)
        pane.click(session, by_id("send-messages"))
        under_way = lambda: (self.progress(session) or (0, 0))[0] >= 20
        self.assertTrue(session.wait_until(under_way, timeout=60), "the send never got going")

        # Pause holds both the pane's count and the server's folder.
        pane.click(session, by_id("send-pause"))
        self.assertIsNotNone(pane.wait_for(session, by_id("send-resume"), timeout=10), "no Resume after Pause")
        time.sleep(1.0)
        held = (self.progress(session), dovecot.count(USER, folder))
        time.sleep(2.0)
        self.assertEqual((self.progress(session), dovecot.count(USER, folder)), held, "the send went on while paused")
        self.assertLess(held[1], LARGE)

        pane.click(session, by_id("send-resume"))
        self.assertTrue(session.wait_until(lambda: dovecot.count(USER, folder) > held[1], timeout=30),
                        "Resume did not go on")
        pane.click(session, by_id("send-stop"))
        self.assertIsNotNone(pane.wait_for(session, by_id("resume-last-send"), timeout=30), "no Resume Last Send")
        self.assertIsNone(pane.text_of(session, by_id("send-progress")))
        time.sleep(1.0)
        stopped_at = dovecot.count(USER, folder)
        time.sleep(1.5)
        self.assertEqual(dovecot.count(USER, folder), stopped_at, "the send went on after Stop")
        self.assertLess(stopped_at, LARGE, "the send ended before Stop; make the mailbox larger")
        # The stopped send says so, and counts what the server holds: the engine ends after the
        # message in flight and answers with its count.
        told = lambda: pane.text_of(session, by_id("send-sent")) == str(stopped_at)
        self.assertTrue(session.wait_until(told, timeout=40), pane.text_of(session, by_id("send-result")))
        result = pane.text_of(session, by_id("send-result"))
        self.assertIn("Send Cancelled - Partial Results", result)
        self.assertIn(f"{stopped_at}/{LARGE} (stopped)", result)

        # The send log lets the rest go, without the ones already there.
        pane.click(session, by_id("resume-last-send"))
        finished = lambda: (pane.text_of(session, by_id("send-progress")) is None
                            and pane.text_of(session, by_id("send-result")) is not None
                            and dovecot.count(USER, folder) >= LARGE)
        self.assertTrue(session.wait_until(finished, timeout=120, interval=0.5),
                        pane.text_of(session, by_id("send-error")) or pane.text_of(session, by_id("send-result")))
        self.assertIsNone(pane.text_of(session, by_id("send-error")))
        self.assertEqual(pane.text_of(session, by_id("send-total")), str(LARGE))
        self.assert_each_once(dovecot, folder, ids)
        took = time.monotonic() - started

        self.end_host(session)
        self.assert_password_kept_secret()
        self.assertLess(took, 150)

    def start_sign_in_server(self):
        """The fake service, named in providers.json as Gmail's; returns it and a small mailbox."""
        server = FakeOAuthServer(client_id="e2e-client.apps.example.org",
                                 client_secret="cs-" + secrets.token_hex(12),
                                 code="4/" + secrets.token_urlsafe(18), email="signed.in@example.org",
                                 access_token="ya29." + secrets.token_urlsafe(24),
                                 refresh_token="1//" + secrets.token_urlsafe(24), expires_in=3600).start()
        self.addCleanup(server.stop)
        settings = os.path.join(self.env["XDG_CONFIG_HOME"], "tessaline")
        os.makedirs(settings, exist_ok=True)
        with open(os.path.join(settings, "providers.json"), "w", encoding="utf-8") as f:
            json.dump({"callbackHost": "callback.example.org",
                       "gmail": {"clientId": server.client_id, "clientSecret": server.client_secret,
                                 "authorizationEndpoint": server.base + "/auth",
                                 "tokenEndpoint": server.base + "/token"}}, f)
        mailbox = os.path.join(self.home, "mixed.mbox")
        with open(os.path.join(FIXTURES, "mixed.mbox"), "rb") as src, open(mailbox, "wb") as dst:
            dst.write(src.read())
        return server, mailbox

    def saved_sign_in(self, session):
        saved = session.invoke("secure_store_get", {"key": "auth:gmail"})
        self.assertIn("ok", saved, saved)
        self.assertIsInstance(saved["ok"], str, "no saved sign-in")
        return json.loads(saved["ok"])

    def test_browser_sign_in_with_the_code_from_a_second_start(self):
        server, mailbox = self.start_sign_in_server()
        code, client_secret, email = server.code, server.client_secret, server.email
        tokens = {"access": server.access_token, "refresh": server.refresh_token}
        record = register_fake_browser(self.env, self.home)

        started = time.monotonic()
        session = self.start_host(TESSALINE_SINGLE_INSTANCE="1")
        pane.open_send_pane(self, session, [mailbox])
        pane.choose_service(self, session, "gmail")
        self.assertTrue(session.wait_until(lambda: pane.is_enabled(session, by_id("browser-signin")), timeout=20),
                        pane.text_of(session, by_id("signin-not-configured")))
        self.assertIn("Sign in with Google", pane.text_of(session, by_id("browser-signin")))
        pane.click(session, by_id("browser-signin"))

        opened = session.wait_until(lambda: opened_addresses(record), timeout=20)
        self.assertTrue(opened, "the browser was never given an address")
        self.assertEqual(len(opened), 1, opened)
        address = urllib.parse.urlsplit(opened[0])
        self.assertEqual((address.scheme, address.netloc, address.path), ("http", f"127.0.0.1:{server.port}", "/auth"))
        query = urllib.parse.parse_qsl(address.query, keep_blank_values=True)
        self.assertEqual([name for name, _ in query],
                         ["client_id", "response_type", "redirect_uri", "scope", "state", "code_challenge",
                          "code_challenge_method", "access_type", "prompt"])
        params = dict(query)
        self.assertEqual(params["client_id"], server.client_id)
        self.assertEqual(params["response_type"], "code")
        self.assertEqual(params["redirect_uri"], "https://callback.example.org/auth/app/callback.php")
        self.assertEqual(params["code_challenge_method"], "S256")
        self.assertRegex(params["code_challenge"], r"^[A-Za-z0-9_-]{43}$")
        self.assertRegex(params["state"], r"^[0-9a-f]{32}:tessaline$")
        self.assertNotIn(client_secret, opened[0])
        # The user's visit in the browser: the authorisation server learns the challenge.
        with urllib.request.urlopen(opened[0], timeout=10) as visit:
            self.assertEqual(visit.status, 200)

        # The callback page sends the browser to a tessaline:// link; the system starts a second host.
        second = self.hand_back(app="tessaline", code=urllib.parse.quote(code, safe="/"),
                                state=params["state"].replace(":", "%3A"))

        signed_in = pane.wait_for(session, by_id("signed-in"), timeout=30)
        self.assertIsNotNone(signed_in, pane.text_of(session, by_id("auth-error")))
        self.assertIn(f"Authenticated as {email}", signed_in)

        self.assertEqual(len(server.token_requests), 1, server.token_requests)
        form = server.token_requests[0]["form"]
        self.assertEqual(form.get("grant_type"), "authorization_code")
        self.assertEqual(form.get("code"), code)
        self.assertEqual(s256(form.get("code_verifier", "")), params["code_challenge"])
        self.assertRegex(form["code_verifier"], r"^[A-Za-z0-9_-]{43,128}$")
        self.assertEqual(form.get("client_id"), server.client_id)
        self.assertEqual(form.get("client_secret"), client_secret)
        self.assertEqual(form.get("redirect_uri"), params["redirect_uri"])

        saved = self.saved_sign_in(session)
        self.assertEqual(saved.get("access_token"), tokens["access"])
        self.assertEqual(saved.get("refresh_token"), tokens["refresh"])
        self.assertEqual(saved.get("email"), email)
        now_ms = time.time() * 1000
        self.assertTrue(now_ms + 3500_000 < saved.get("expiry", 0) <= now_ms + 3600_000, saved.get("expiry"))
        took = time.monotonic() - started

        self.end_host(session)
        self.assertTrue(any(self.page_console), "nothing of the page's console was kept")
        output = self.written() + second.stdout.decode(errors="replace") + second.stderr.decode(errors="replace")
        for name, secret in (("code", code), ("access token", tokens["access"]), ("refresh token", tokens["refresh"]),
                             ("client secret", client_secret), ("code verifier", form["code_verifier"])):
            self.assertNotIn(secret, output, f"the {name} reached the host's output or the page's console")
        self.assertLess(took, 150)


    def hand_back(self, **query):
        """A second start of the host with the callback link, as the browser makes it."""
        link = "tessaline://callback?" + "&".join(f"{k}={v}" for k, v in query.items())
        env = dict(os.environ)
        env.pop("TESSALINE_AUTOMATION", None)
        env.update(self.env)
        second = subprocess.run([HOST, link], env=env, capture_output=True, timeout=30)
        self.assertEqual(second.returncode, 0, second.stderr)
        return second

    def test_a_foreign_state_is_dropped_and_a_refused_code_ends_the_sign_in_with_its_reason(self):
        server, mailbox = self.start_sign_in_server()
        record = register_fake_browser(self.env, self.home)
        session = self.start_host(TESSALINE_SINGLE_INSTANCE="1")
        pane.open_send_pane(self, session, [mailbox])
        signin = by_id("browser-signin")
        self.assertTrue(session.wait_until(lambda: pane.is_enabled(session, signin), timeout=20))

        pane.click(session, signin)
        first = session.wait_until(lambda: opened_addresses(record), timeout=20)
        self.assertTrue(first, "the browser was never given an address")
        urllib.request.urlopen(first[0], timeout=10).close()
        # A link made for another sign-in (an old tab, a stale link): the right code, but not this
        # sign-in's state. It is dropped and this sign-in goes on waiting for its own link.
        self.hand_back(app="tessaline", code=urllib.parse.quote(server.code, safe=""), state="0" * 32 + "%3Atessaline")
        time.sleep(3)
        self.assertIsNone(pane.text_of(session, by_id("auth-error")), "a foreign state ended the sign-in")
        self.assertEqual(server.token_requests, [], "the code was exchanged despite the foreign state")
        self.assertIsNone(pane.text_of(session, by_id("signed-in")))

        # The sign-in's own link follows, and the service refuses the code it brings.
        state = dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(first[0]).query))["state"]
        self.hand_back(app="tessaline", code="4%2Fnot-the-code", state=state.replace(":", "%3A"))
        self.assertTrue(session.wait_until(lambda: "invalid_grant" in (pane.text_of(session, by_id("auth-error")) or ""),
                                           timeout=20), pane.text_of(session, by_id("auth-error")))
        self.assertIn("The code or its verifier is wrong", pane.text_of(session, by_id("auth-error")))
        self.assertEqual([r["form"].get("code") for r in server.token_requests], ["4/not-the-code"])
        self.assertIsNone(pane.text_of(session, by_id("signed-in")))
        self.assertEqual(session.invoke("secure_store_get", {"key": "auth:gmail"}), {"ok": None})

        # A new sign-in never reuses the old state.
        self.assertTrue(session.wait_until(lambda: pane.is_enabled(session, signin), timeout=10))
        pane.click(session, signin)
        both = session.wait_until(lambda: len(opened_addresses(record)) == 2 and opened_addresses(record), timeout=20)
        self.assertTrue(both, "no second address")
        states = [dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(a).query))["state"] for a in both]
        self.assertNotEqual(states[0], states[1], "a new sign-in reused the old state")

        self.end_host(session)
        self.assertNotIn(server.client_secret, self.written())

    def test_a_saved_sign_in_about_to_expire_is_refreshed_on_the_next_start(self):
        server, mailbox = self.start_sign_in_server()
        session = self.start_host()
        self.assertTrue(session.wait_until(lambda: session.execute_sync(pane.SHOWN), timeout=60), "no page")
        # What an earlier sign-in left: a token that runs out within the minute the page allows for.
        stale = {"provider": "gmail", "email": server.email, "access_token": "old-" + secrets.token_hex(8),
                 "refresh_token": server.refresh_token, "expiry": int(time.time() * 1000) + 30_000,
                 "timestamp": int(time.time() * 1000) - 3_570_000, "client_id": server.client_id,
                 "client_secret": server.client_secret, "token_endpoint": server.base + "/token"}
        self.assertEqual(session.invoke("secure_store_set", {"key": "auth:gmail", "value": json.dumps(stale)}),
                         {"ok": None})

        pane.open_send_pane(self, session, [mailbox])
        signed_in = pane.wait_for(session, by_id("signed-in"), timeout=30)
        self.assertIsNotNone(signed_in, pane.text_of(session, by_id("auth-error")))
        self.assertIn(f"Authenticated as {server.email}", signed_in)

        self.assertEqual([r["form"].get("grant_type") for r in server.token_requests], ["refresh_token"])
        form = server.token_requests[0]["form"]
        self.assertEqual((form.get("refresh_token"), form.get("client_id"), form.get("client_secret")),
                         (server.refresh_token, server.client_id, server.client_secret))
        saved = self.saved_sign_in(session)
        self.assertEqual(saved.get("access_token"), server.refreshed_access_token)
        # the answer had no refresh token: the one it was bought with stays
        self.assertEqual(saved.get("refresh_token"), server.refresh_token)
        self.assertEqual(saved.get("email"), server.email)
        now_ms = time.time() * 1000
        self.assertTrue(now_ms + 3500_000 < saved.get("expiry", 0) <= now_ms + 3600_000, saved.get("expiry"))

        self.end_host(session)
        output = self.written()
        for name, secret in (("access token", server.refreshed_access_token), ("old access token", stale["access_token"]),
                             ("refresh token", server.refresh_token), ("client secret", server.client_secret)):
            self.assertNotIn(secret, output, f"the {name} reached the host's output or the page's console")


if __name__ == "__main__":
    unittest.main()
