#!/usr/bin/env python3
"""A loopback OAuth token endpoint for the engine's tests.

Prints "PORT <n>" once it listens. Every request is appended as one JSON line to the log file
given as the first argument, so a test can see what the engine sent.
"""
import json
import sys
import urllib.parse
from http.server import BaseHTTPRequestHandler, HTTPServer

LOG = sys.argv[1]


class Handler(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def answer(self, status, body, content_type="application/json"):
        data = body.encode() if isinstance(body, str) else json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_POST(self):
        size = int(self.headers.get("Content-Length", "0"))
        raw = self.rfile.read(size).decode()
        form = {k: v[0] for k, v in urllib.parse.parse_qs(raw, keep_blank_values=True).items()}
        with open(LOG, "a") as log:
            log.write(json.dumps({"path": self.path, "form": form,
                                  "content_type": self.headers.get("Content-Type", "")}) + "\n")
        grant = form.get("grant_type")
        if self.path == "/html":
            return self.answer(502, "<html>bad gateway</html>", "text/html")
        if self.path == "/deep":
            # Valid JSON whose copy or dump would recurse 100,000 levels.
            deep = "[" * 100000 + "]" * 100000
            return self.answer(200, '{"access_token":"at-deep","error":%s}' % deep)
        if self.path == "/redirect":
            self.send_response(302)
            self.send_header("Location", "http://127.0.0.1:9/elsewhere")
            self.send_header("Content-Length", "0")
            return self.end_headers()
        if grant == "authorization_code":
            if form.get("code") == "good-code" and form.get("code_verifier") == "verifier-123":
                return self.answer(200, {"access_token": "at-1", "refresh_token": "rt-1", "expires_in": 3599,
                                         "id_token": "eyJhbGciOiJub25lIn0.eyJlbWFpbCI6ImFAZXhhbXBsZS5jb20ifQ.",
                                         "token_type": "Bearer"})
            return self.answer(400, {"error": "invalid_grant", "error_description": "Bad Request"})
        if grant == "refresh_token":
            if form.get("refresh_token") == "rt-1":
                return self.answer(200, {"access_token": "at-2", "expires_in": 3600, "token_type": "Bearer"})
            return self.answer(400, {"error": "invalid_grant", "error_description": "Token has been expired or revoked."})
        if grant == "client_credentials":
            if form.get("client_secret") == "app-secret":
                return self.answer(200, {"access_token": "app-token", "expires_in": 3599})
            return self.answer(401, {"error": "invalid_client", "error_description": "AADSTS7000215: Invalid client secret"})
        return self.answer(400, {"error": "unsupported_grant_type"})


server = HTTPServer(("127.0.0.1", 0), Handler)
print("PORT %d" % server.server_address[1], flush=True)
server.serve_forever()
