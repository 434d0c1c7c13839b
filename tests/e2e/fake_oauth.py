"""A stand-in for a mail service's sign-in on 127.0.0.1: an authorisation page that only records
what it was asked, a token endpoint that checks the PKCE verifier against the challenge it saw,
and a browser registered in a private XDG home that writes the address it was given to a file."""
import base64
import hashlib
import json
import os
import stat
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def s256(verifier):
    digest = hashlib.sha256(verifier.encode("ascii")).digest()
    return base64.urlsafe_b64encode(digest).rstrip(b"=").decode("ascii")


def unsigned_jwt(claims):
    """An id_token as a service sends it; the page reads its payload and checks no signature."""
    def part(value):
        return base64.urlsafe_b64encode(json.dumps(value).encode()).rstrip(b"=").decode()
    return part({"alg": "RS256", "typ": "JWT"}) + "." + part(claims) + ".c2lnbmF0dXJl"


class FakeOAuthServer:
    """`code` is the one authorisation code the token endpoint accepts, and only together with the
    client's id and secret and a verifier whose S256 is the challenge of the last authorisation
    request; `refresh_token` buys `refreshed_access_token`. Every request is kept in
    `auth_requests` / `token_requests`."""

    def __init__(self, client_id, client_secret, code, email, access_token, refresh_token, expires_in=3600,
                 refreshed_access_token=None):
        self.client_id = client_id
        self.client_secret = client_secret
        self.code = code
        self.email = email
        self.access_token = access_token
        self.refresh_token = refresh_token
        self.expires_in = expires_in
        self.refreshed_access_token = refreshed_access_token or access_token + "-refreshed"
        self.auth_requests = []
        self.token_requests = []
        self.lock = threading.Lock()
        owner = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):  # the test's output stays free of codes and tokens
                pass

            def _answer(self, status, body, content_type="application/json"):
                data = body.encode() if isinstance(body, str) else body
                self.send_response(status)
                self.send_header("Content-Type", content_type)
                self.send_header("Content-Length", str(len(data)))
                self.send_header("Cache-Control", "no-store")
                self.end_headers()
                self.wfile.write(data)

            def do_GET(self):
                url = urllib.parse.urlsplit(self.path)
                if url.path != "/auth":
                    return self._answer(404, "{}")
                with owner.lock:
                    owner.auth_requests.append(urllib.parse.parse_qs(url.query, keep_blank_values=True))
                self._answer(200, "<html><body>Signed in</body></html>", "text/html")

            def do_POST(self):
                url = urllib.parse.urlsplit(self.path)
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length).decode("utf-8", "replace")
                form = {k: v[0] for k, v in urllib.parse.parse_qs(body, keep_blank_values=True).items()}
                if url.path != "/token":
                    return self._answer(404, "{}")
                with owner.lock:
                    owner.token_requests.append({"form": form, "content_type": self.headers.get("Content-Type", "")})
                status, reply = owner.token_answer(form)
                self._answer(status, json.dumps(reply))

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self.base = f"http://127.0.0.1:{self.port}"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)

    def last_challenge(self):
        with self.lock:
            if not self.auth_requests:
                return None
            return self.auth_requests[-1].get("code_challenge", [None])[0]

    def token_answer(self, form):
        if form.get("grant_type") not in ("authorization_code", "refresh_token"):
            return 400, {"error": "unsupported_grant_type"}
        if form.get("client_id") != self.client_id or form.get("client_secret") != self.client_secret:
            return 401, {"error": "invalid_client", "error_description": "The client is not known"}
        if form["grant_type"] == "refresh_token":
            if form.get("refresh_token") != self.refresh_token:
                return 400, {"error": "invalid_grant", "error_description": "The refresh token is not known"}
            # as the services do: a new access token, and no new refresh token
            return 200, {"access_token": self.refreshed_access_token, "expires_in": self.expires_in,
                         "token_type": "Bearer"}
        challenge = self.last_challenge()
        verifier = form.get("code_verifier", "")
        if form.get("code") != self.code or not challenge or not verifier or s256(verifier) != challenge:
            return 400, {"error": "invalid_grant", "error_description": "The code or its verifier is wrong"}
        return 200, {
            "access_token": self.access_token,
            "refresh_token": self.refresh_token,
            "expires_in": self.expires_in,
            "token_type": "Bearer",
            "scope": "openid email",
            "id_token": unsigned_jwt({"iss": self.base, "aud": self.client_id, "email": self.email,
                                      "email_verified": True, "sub": "1"}),
        }

    def start(self):
        self.thread.start()
        return self

    def stop(self):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join(timeout=10)


BROWSER_SCRIPT = """#!/bin/sh
printf '%s\\n' "$1" >>"{record}"
"""

DESKTOP_ENTRY = """[Desktop Entry]
Type=Application
Name=Recording Browser
Exec={script} %u
NoDisplay=true
MimeType=x-scheme-handler/http;x-scheme-handler/https;
"""

MIMEAPPS = """[Default Applications]
x-scheme-handler/http=tessaline-e2e-browser.desktop
x-scheme-handler/https=tessaline-e2e-browser.desktop
"""


def register_fake_browser(env, folder):
    """Makes a recording browser the default for web addresses in the private XDG home of `env`
    (which must name XDG_DATA_HOME and XDG_CONFIG_HOME). Returns the file the addresses go to,
    one a line."""
    record = os.path.join(folder, "opened-addresses.txt")
    script = os.path.join(folder, "recording-browser.sh")
    with open(script, "w", encoding="utf-8") as f:
        f.write(BROWSER_SCRIPT.format(record=record))
    os.chmod(script, stat.S_IRWXU)
    applications = os.path.join(env["XDG_DATA_HOME"], "applications")
    os.makedirs(applications, exist_ok=True)
    with open(os.path.join(applications, "tessaline-e2e-browser.desktop"), "w", encoding="utf-8") as f:
        f.write(DESKTOP_ENTRY.format(script=script))
    os.makedirs(env["XDG_CONFIG_HOME"], exist_ok=True)
    with open(os.path.join(env["XDG_CONFIG_HOME"], "mimeapps.list"), "w", encoding="utf-8") as f:
        f.write(MIMEAPPS)
    return record


def opened_addresses(record):
    try:
        with open(record, encoding="utf-8") as f:
            return [line.strip() for line in f if line.strip()]
    except FileNotFoundError:
        return []
