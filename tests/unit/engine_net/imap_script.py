#!/usr/bin/env python3
"""A scripted IMAP peer for what a private Dovecot cannot easily show: XOAUTH2 sign-in and a
connection that breaks right after a message was stored, and a message it refuses
(one with the header "X-Refuse: yes").

usage: imap_script.py state.json user token [drop_after_append]
Prints "PORT <n>". Keeps one mailbox per name in memory and writes the stored messages to
state.json after every APPEND. With drop_after_append N the N-th APPEND is stored and then the
connection is closed without an answer, as a server that went away would.
"""
import base64
import json
import re
import socketserver
import sys
import threading

STATE, USER, TOKEN = sys.argv[1], sys.argv[2], sys.argv[3]
DROP_AFTER = int(sys.argv[4]) if len(sys.argv) > 4 else 0
lock = threading.Lock()
mailboxes = {"INBOX": []}
appends = [0]


def save():
    with open(STATE, "w") as f:
        json.dump({"mailboxes": mailboxes, "appends": appends[0]}, f)


class Session(socketserver.StreamRequestHandler):
    def send(self, text):
        self.wfile.write(text.encode() + b"\r\n")
        self.wfile.flush()

    def handle(self):
        self.selected = None
        self.send("* OK [CAPABILITY IMAP4rev1 SASL-IR AUTH=XOAUTH2] scripted peer ready")
        while True:
            line = self.rfile.readline()
            if not line:
                return
            line = line.decode("utf-8", "replace").rstrip("\r\n")
            parts = line.split(" ", 2)
            if len(parts) < 2:
                continue
            tag, cmd = parts[0], parts[1].upper()
            rest = parts[2] if len(parts) > 2 else ""
            if cmd == "CAPABILITY":
                self.send("* CAPABILITY IMAP4rev1 SASL-IR AUTH=XOAUTH2")
                self.send(tag + " OK done")
            elif cmd == "AUTHENTICATE":
                mech, _, initial = rest.partition(" ")
                if not initial:
                    self.send("+ ")
                    initial = self.rfile.readline().decode().strip()
                decoded = base64.b64decode(initial).decode()
                if decoded == "user=%s\x01auth=Bearer %s\x01\x01" % (USER, TOKEN):
                    self.send(tag + " OK Success")
                else:
                    err = base64.b64encode(b'{"status":"401","schemes":"bearer","scope":"mail"}').decode()
                    self.send("+ " + err)
                    self.rfile.readline()
                    self.send(tag + " NO [AUTHENTICATIONFAILED] Invalid credentials (Failure)")
            elif cmd == "LOGIN":
                self.send(tag + " NO [AUTHENTICATIONFAILED] Use XOAUTH2")
            elif cmd == "LIST":
                if rest.endswith('""'):
                    self.send('* LIST (\\Noselect) "/" ""')
                else:
                    for name in mailboxes:
                        self.send('* LIST () "/" "%s"' % name)
                self.send(tag + " OK done")
            elif cmd in ("CREATE", "SUBSCRIBE"):
                name = rest.strip('"')
                with lock:
                    mailboxes.setdefault(name, [])
                self.send(tag + " OK done")
            elif cmd in ("EXAMINE", "SELECT"):
                self.selected = rest.strip('"')
                self.send("* %d EXISTS" % len(mailboxes.get(self.selected, [])))
                self.send(tag + " OK done")
            elif cmd == "UID" and rest.upper().startswith("SEARCH"):
                m = re.search(r'"(.*)"', rest)
                wanted = m.group(1) if m else ""
                hits = [str(i + 1) for i, msg in enumerate(mailboxes.get(self.selected, [])) if wanted and wanted in msg]
                self.send("* SEARCH" + "".join(" " + h for h in hits))
                self.send(tag + " OK done")
            elif cmd == "FETCH":
                msgs = mailboxes.get(self.selected, [])
                for i, msg in enumerate(msgs):
                    data = msg.encode()
                    self.wfile.write(("* %d FETCH (BODY[] {%d}\r\n" % (i + 1, len(data))).encode() + data + b")\r\n")
                self.send(tag + " OK done")
            elif cmd == "APPEND":
                m = re.match(r'"(.*?)" .*\{(\d+)\}$', rest)
                name, size = m.group(1), int(m.group(2))
                self.send("+ go ahead")
                data = self.rfile.read(size)
                self.rfile.readline()
                if b"X-Refuse: yes" in data:
                    self.send(tag + " NO [LIMIT] Message too large")
                    continue
                with lock:
                    mailboxes.setdefault(name, []).append(data.decode("utf-8", "replace"))
                    appends[0] += 1
                    count = appends[0]
                    save()
                if DROP_AFTER and count == DROP_AFTER:
                    return
                self.send(tag + " OK [APPENDUID 1 %d] done" % count)
            elif cmd == "NOOP":
                self.send(tag + " OK done")
            elif cmd == "LOGOUT":
                self.send("* BYE")
                self.send(tag + " OK done")
                return
            else:
                self.send(tag + " BAD unknown command")


class Server(socketserver.ThreadingTCPServer):
    allow_reuse_address = True
    daemon_threads = True


server = Server(("127.0.0.1", 0), Session)
save()
print("PORT %d" % server.server_address[1], flush=True)
server.serve_forever()
