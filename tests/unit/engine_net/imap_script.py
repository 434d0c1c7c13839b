#!/usr/bin/env python3
"""A scripted IMAP peer for what a private Dovecot cannot easily show: XOAUTH2 sign-in, a
connection that breaks right after a message was stored or in the middle of one, a message it
refuses (one with the header "X-Refuse: yes"), and servers that misbehave on purpose.

usage: imap_script.py state.json user token [option...]
Prints "PORT <n>". Keeps one mailbox per name in memory (messages with UIDs) and writes the
stored messages to state.json after every APPEND. Options:
  drop_after=N          the N-th APPEND is stored, then the connection closes without an answer
  cut_in=N              the N-th APPEND loses its connection halfway through the message
  no_uidplus            no APPENDUID in the answers
  literal_plus          LITERAL+ is announced
  ok_before_literal     APPEND is answered OK before the continuation; the message never comes
  logindisabled         LOGINDISABLED is announced and LOGIN refused
  endless_list          LIST never ends
  wide_list             LIST never ends, with lines of a kilobyte
  huge_literals         FETCH answers with literals of 400 MiB each (announced, then trickled)
  trickle               after the login every answer comes one byte every 20 seconds
  other_tags            a command after the login is answered only with lines of other tags
  bearer=TOKEN          the token the server accepts (default: the token argument)
  prefill=N             INBOX holds N small messages from the start
  slow_append=SECONDS   each APPEND is answered after this long
"""
import base64
import json
import re
import socketserver
import sys
import threading
import time

STATE, USER, TOKEN = sys.argv[1], sys.argv[2], sys.argv[3]
OPTIONS = {}
for arg in sys.argv[4:]:
    key, _, value = arg.partition("=")
    OPTIONS[key] = value or "1"
DROP_AFTER = int(OPTIONS.get("drop_after", "0"))
CUT_IN = int(OPTIONS.get("cut_in", "0"))
lock = threading.Lock()
mailboxes = {"INBOX": []}  # name -> [(uid, text)]
next_uid = {"INBOX": 1}
appends = [0]
UIDVALIDITY = 7
for n in range(int(OPTIONS.get("prefill", "0"))):
    mailboxes["INBOX"].append((n + 1, "Subject: there before %d\r\nMessage-ID: <before-%d@example.com>\r\n\r\nold\r\n" % (n, n)))
    next_uid["INBOX"] = n + 2


def save():
    with open(STATE, "w") as f:
        json.dump({"mailboxes": {n: [t for _, t in m] for n, m in mailboxes.items()}, "appends": appends[0]}, f)


def capabilities():
    caps = "IMAP4rev1 SASL-IR AUTH=XOAUTH2 AUTH=OAUTHBEARER"
    if "no_uidplus" not in OPTIONS:
        caps += " UIDPLUS"
    if "literal_plus" in OPTIONS:
        caps += " LITERAL+"
    if "logindisabled" in OPTIONS:
        caps += " LOGINDISABLED"
    return caps


def uid_set(text, highest):
    """The UIDs of a set such as 3:*, 5 or 1,4:6 (a star is the highest UID)."""
    out = set()
    for part in text.split(","):
        lo, _, hi = part.partition(":")
        lo = highest if lo == "*" else int(lo)
        hi = lo if not hi else (highest if hi == "*" else int(hi))
        out.update(range(min(lo, hi), max(lo, hi) + 1))
    return out


class Session(socketserver.StreamRequestHandler):
    def send(self, text):
        if getattr(self, "trickling", False):
            for b in (text + "\r\n").encode():
                self.wfile.write(bytes([b]))
                self.wfile.flush()
                time.sleep(20)
            return
        self.wfile.write(text.encode() + b"\r\n")
        self.wfile.flush()

    def handle(self):
        self.selected = None
        self.trickling = False
        self.send("* OK [CAPABILITY %s] scripted peer ready" % capabilities())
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
            if self.logged_in() and cmd not in ("CAPABILITY", "LOGOUT"):
                if "trickle" in OPTIONS:
                    self.trickling = True
                if "other_tags" in OPTIONS:
                    while True:
                        self.send("X%s OK not yours" % tag)
                        time.sleep(0.2)
            if cmd == "CAPABILITY":
                self.send("* CAPABILITY " + capabilities())
                self.send(tag + " OK done")
            elif cmd == "AUTHENTICATE":
                mech, _, initial = rest.partition(" ")
                if not initial:
                    self.send("+ ")
                    initial = self.rfile.readline().decode().strip()
                decoded = base64.b64decode(initial).decode()
                token = OPTIONS.get("bearer", TOKEN)
                good = {"XOAUTH2": "user=%s\x01auth=Bearer %s\x01\x01" % (USER, token),
                        "OAUTHBEARER": "n,a=%s,\x01auth=Bearer %s\x01\x01" % (USER, token)}
                if decoded == good.get(mech.upper()):
                    self.authenticated = True
                    self.send(tag + " OK Success")
                else:
                    err = base64.b64encode(b'{"status":"401","schemes":"bearer","scope":"mail"}').decode()
                    self.send("+ " + err)
                    self.rfile.readline()
                    self.send(tag + " NO [AUTHENTICATIONFAILED] Invalid credentials (Failure)")
            elif cmd == "LOGIN":
                if "logindisabled" in OPTIONS:
                    self.send(tag + " NO [PRIVACYREQUIRED] Plaintext authentication disallowed on non-secure connections")
                else:
                    self.send(tag + " NO [AUTHENTICATIONFAILED] Use XOAUTH2")
            elif cmd == "LIST":
                if "endless_list" in OPTIONS or "wide_list" in OPTIONS:
                    pad = b"x" * 1000 if "wide_list" in OPTIONS else b""
                    n = 0
                    while True:
                        self.wfile.write(b"".join(b'* LIST () "/" "folder %s%d"\r\n' % (pad, n + k) for k in range(1000)))
                        n += 1000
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
                    next_uid.setdefault(name, 1)
                self.send(tag + " OK done")
            elif cmd in ("EXAMINE", "SELECT"):
                self.selected = rest.strip('"')
                with lock:
                    count = len(mailboxes.get(self.selected, []))
                    uidnext = next_uid.get(self.selected, 1)
                self.send("* %d EXISTS" % count)
                self.send("* OK [UIDVALIDITY %d] UIDs valid" % UIDVALIDITY)
                self.send("* OK [UIDNEXT %d] Predicted next UID" % uidnext)
                self.send(tag + " OK [READ-WRITE] done")
            elif cmd == "UID" and rest.upper().startswith("SEARCH"):
                words = rest.split()[1:]
                msgs = mailboxes.get(self.selected, [])
                highest = msgs[-1][0] if msgs else 0
                hits = []
                for uid, text in msgs:
                    size = len(text.encode())
                    ok, i = True, 0
                    while i < len(words):
                        w = words[i].upper()
                        if w == "UID":
                            ok &= uid in uid_set(words[i + 1], highest)
                            i += 2
                        elif w == "LARGER":
                            ok &= size > int(words[i + 1])
                            i += 2
                        elif w == "SMALLER":
                            ok &= size < int(words[i + 1])
                            i += 2
                        else:
                            i += 1
                    if ok:
                        hits.append(str(uid))
                self.send("* SEARCH" + "".join(" " + h for h in hits))
                self.send(tag + " OK done")
            elif cmd in ("FETCH", "UID") and ("FETCH" in rest.upper() or cmd == "FETCH"):
                by_uid = cmd == "UID"
                spec = rest.split()[1] if by_uid else rest.split()[0]
                msgs = mailboxes.get(self.selected, [])
                highest = (msgs[-1][0] if msgs else 0) if by_uid else len(msgs)
                wanted = uid_set(spec, highest) if msgs else set()
                for seq, (uid, text) in enumerate(msgs, 1):
                    if (uid if by_uid else seq) not in wanted:
                        continue
                    data = text.encode()
                    if "huge_literals" in OPTIONS:
                        self.wfile.write(b"* %d FETCH (UID %d BODY[] {419430400}\r\n" % (seq, uid))
                        chunk = b"x" * (1 << 20)
                        for _ in range(400 * 3):
                            self.wfile.write(chunk)
                        return
                    if "BODY" in rest.upper():
                        self.wfile.write(b"* %d FETCH (UID %d BODY[] {%d}\r\n" % (seq, uid, len(data)) + data + b")\r\n")
                    else:
                        self.wfile.write(b"* %d FETCH (UID %d RFC822.SIZE %d)\r\n" % (seq, uid, len(data)))
                self.send(tag + " OK done")
            elif cmd == "APPEND":
                m = re.match(r'"(.*?)" .*\{(\d+)(\+?)\}$', rest)
                name, size, plus = m.group(1), int(m.group(2)), m.group(3)
                number = appends[0] + 1
                if "ok_before_literal" in OPTIONS:
                    self.send(tag + " OK [APPENDUID %d %d] done" % (UIDVALIDITY, 99))
                    continue
                if not plus:
                    self.send("+ go ahead")
                if CUT_IN and number == CUT_IN:
                    self.rfile.read(size // 2)
                    appends[0] += 1
                    return
                data = self.rfile.read(size)
                self.rfile.readline()
                time.sleep(float(OPTIONS.get("slow_append", "0")))
                if b"X-Refuse: yes" in data:
                    self.send(tag + " NO [LIMIT] Message too large")
                    continue
                with lock:
                    uid = next_uid.setdefault(name, 1)
                    next_uid[name] = uid + 1
                    mailboxes.setdefault(name, []).append((uid, data.decode("utf-8", "replace")))
                    appends[0] += 1
                    count = appends[0]
                    save()
                if DROP_AFTER and count == DROP_AFTER:
                    return
                if "no_uidplus" in OPTIONS:
                    self.send(tag + " OK done")
                else:
                    self.send(tag + " OK [APPENDUID %d %d] done" % (UIDVALIDITY, uid))
            elif cmd == "NOOP":
                self.send(tag + " OK done")
            elif cmd == "LOGOUT":
                self.send("* BYE")
                self.send(tag + " OK done")
                return
            else:
                self.send(tag + " BAD unknown command")

    def logged_in(self):
        return getattr(self, "authenticated", False)


class Server(socketserver.ThreadingTCPServer):
    allow_reuse_address = True
    daemon_threads = True


server = Server(("127.0.0.1", 0), Session)
save()
print("PORT %d" % server.server_address[1], flush=True)
server.serve_forever()
