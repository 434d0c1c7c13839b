#!/usr/bin/env python3
"""Sending to IMAP: the engine against mbsync pushing the same messages into a local Dovecot.

usage: bench.py vantaEngine [runs] [messages] [other vantaEngine]
Each run sends the generated mailbox into an empty INBOX of a fresh user, once with the engine
(a --json send request, as the host starts it) and once with mbsync (a Maildir of the same
messages pushed to the server), in turn, so both meet the same machine. A second engine binary
(a build of another commit) is timed in the same rounds. Prints the medians and messages a
second; every run is checked to have left every message on the server once.
"""
import imaplib
import json
import mailbox
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

here = os.path.dirname(os.path.abspath(__file__))
root = os.path.abspath(os.path.join(here, "..", "..", ".."))
sys.path.insert(0, os.path.join(root, "tests", "e2e"))
from dovecot import Dovecot  # noqa: E402

PASSWORD = "bench-password"


def ensure_mbsync():
    if shutil.which("mbsync"):
        return shutil.which("mbsync")
    if os.geteuid() == 0:
        subprocess.run(["apt-get", "install", "-y", "-q", "isync"], check=True, stdout=subprocess.DEVNULL)
    if not shutil.which("mbsync"):
        sys.exit("mbsync is missing: install Debian's isync package")
    return shutil.which("mbsync")


def held(port, user):
    imap = imaplib.IMAP4("127.0.0.1", port)
    imap.login(user, PASSWORD)
    typ, data = imap.select("INBOX", readonly=True)
    count = int(data[0])
    imap.logout()
    return count


def run_engine(engine, mbox, port, user, work):
    request = {"command": "send", "email_service": "imap", "server": "127.0.0.1", "port": str(port),
               "use_ssl": False, "use_oauth": False, "username": user, "password": PASSWORD,
               "oauth_token": "", "refresh_token": "", "tenant_id": "", "client_id": "", "client_secret": "",
               "destination_folder": "INBOX", "pst_file_path": mbox, "pause_file": os.path.join(work, "pause"),
               "resume_offset": 0, "remove_duplicates": False, "preserve_structure": False,
               "send_without_attachments": False}
    env = dict(os.environ, APPDATA=os.path.join(work, "appdata"))
    began = time.monotonic()
    done = subprocess.run([engine, "--json", "-"], input=json.dumps(request).encode(), capture_output=True, env=env)
    took = time.monotonic() - began
    reply = json.loads(done.stdout.decode().strip().splitlines()[-1])
    if done.returncode != 0 or not reply.get("Success"):
        sys.exit("the engine's send failed: %s" % done.stdout.decode())
    return took, reply["SentCount"]


def run_mbsync(mbsync, maildir, port, user, work):
    state = os.path.join(work, "mbsync-state-" + user)
    os.makedirs(state, exist_ok=True)
    config = os.path.join(work, "mbsyncrc-" + user)
    with open(config, "w") as f:
        f.write(f"""IMAPAccount bench
Host 127.0.0.1
Port {port}
User {user}
Pass {PASSWORD}
SSLType None
AuthMechs LOGIN

IMAPStore remote
Account bench

MaildirStore local
Path {maildir}/
Inbox {maildir}/INBOX

Channel push
Far :remote:
Near :local:
Patterns INBOX
Sync Push New
Create Far
SyncState {state}/
""")
    began = time.monotonic()
    done = subprocess.run([mbsync, "-q", "-c", config, "push"], capture_output=True)
    took = time.monotonic() - began
    if done.returncode != 0:
        sys.exit("mbsync failed: %s" % done.stderr.decode())
    return took


def main():
    engine = os.path.abspath(sys.argv[1])
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    count = int(sys.argv[3]) if len(sys.argv) > 3 else 5000
    other = os.path.abspath(sys.argv[4]) if len(sys.argv) > 4 else None
    mbsync = ensure_mbsync()
    why = Dovecot.why_not()
    if why:
        sys.exit(why)
    work = tempfile.mkdtemp(prefix="tessaline-send-bench-")
    os.chmod(work, 0o755)
    mbox = os.path.join(work, "send.mbox")
    # About 10 KB a message: text, HTML and small attachments, as real mail is.
    subprocess.run([sys.executable, os.path.join(root, "tests", "bench", "engine", "make_mbox.py"), mbox,
                    "--messages", str(count), "--bytes", str(count * 10000)], check=True, stdout=subprocess.DEVNULL)
    maildir = os.path.join(work, "maildir")
    os.makedirs(maildir)
    box = mailbox.Maildir(os.path.join(maildir, "INBOX"), create=True)
    for message in mailbox.mbox(mbox, create=False):
        box.add(mailbox.MaildirMessage(message))
    box.close()

    tools = [("engine", engine)] + ([("engine (other build)", other)] if other else []) + [("mbsync", mbsync)]
    users = {f"bench{i}": PASSWORD for i in range(runs * len(tools))}
    server = Dovecot(users)
    server.start()
    times = {name: [] for name, _ in tools}
    try:
        user_numbers = iter(range(len(users)))
        for round_number in range(runs):
            for name, binary in tools:
                user = f"bench{next(user_numbers)}"
                if name == "mbsync":
                    took = run_mbsync(binary, maildir, server.port, user, work)
                else:
                    took, sent = run_engine(binary, mbox, server.port, user, work)
                    if sent != count:
                        sys.exit(f"{name} sent {sent} of {count}")
                on_server = held(server.port, user)
                if on_server != count:
                    sys.exit(f"{name}: the server holds {on_server} of {count} messages")
                times[name].append(took)
                print(f"round {round_number + 1}: {name} {took:.2f} s ({count / took:.0f} messages/s)", flush=True)
    finally:
        server.stop()
        shutil.rmtree(work, ignore_errors=True)
    print(f"\n{count} messages, about 10 KB each, into a local Dovecot; median of {runs}:")
    medians = {name: statistics.median(t) for name, t in times.items()}
    for name, median in medians.items():
        print(f"  {name:22s} {median:6.2f} s  {count / median:6.0f} messages/s  ({', '.join(f'{t:.2f}' for t in times[name])})")
    print(f"  engine / mbsync time: {medians['engine'] / medians['mbsync']:.2f}")


if __name__ == "__main__":
    main()
