"""A private Dovecot on 127.0.0.1 for end-to-end tests: plain IMAP on a free port, a static list
of users, maildirs in a temporary folder, nothing of the system's own configuration."""
import base64
import imaplib
import os
import pwd
import re
import shutil
import socket
import subprocess
import tempfile
import time

from webdriver import end_process, free_port

BINARIES = ("/usr/sbin/dovecot", "/usr/local/sbin/dovecot")


def find_dovecot():
    for path in BINARIES:
        if os.access(path, os.X_OK):
            return path
    return None


def _port_open(port):
    with socket.socket() as s:
        s.settimeout(0.5)
        return s.connect_ex(("127.0.0.1", port)) == 0


def mutf7_encode(name):
    """A folder name as IMAP writes it: printable ASCII as is ("&" as "&-"), runs of anything else
    as "&" + base64 of UTF-16BE with "," for "/" and no padding + "-"."""
    out, run = [], []

    def flush():
        if run:
            packed = base64.b64encode("".join(run).encode("utf-16-be")).decode().rstrip("=")
            out.append("&" + packed.replace("/", ",") + "-")
            run.clear()

    for c in name:
        if 0x20 <= ord(c) <= 0x7E:
            flush()
            out.append("&-" if c == "&" else c)
        else:
            run.append(c)
    flush()
    return "".join(out)


def mutf7_decode(name):
    def shifted(match):
        body = match.group(1)
        if not body:
            return "&"
        body = body.replace(",", "/")
        return base64.b64decode(body + "=" * (-len(body) % 4)).decode("utf-16-be")
    return re.sub(r"&([A-Za-z0-9+,]*)-", shifted, name)


def _quoted(folder):
    folder = mutf7_encode(folder)
    return '"' + folder.replace("\\", "\\\\").replace('"', '\\"') + '"'


class Dovecot:
    """Started by start(), ended by stop(). `users` maps user names to passwords (plain text in
    a private passdb: only the test knows them)."""

    def __init__(self, users, extra_conf=""):
        self.users = dict(users)
        # more settings, such as a quota plugin that refuses large messages
        self.extra_conf = extra_conf
        self.port = 0
        self.root = None
        self.process = None

    @staticmethod
    def why_not():
        """Why no Dovecot can run here, or None."""
        if not find_dovecot():
            return "dovecot is not installed (dovecot-imapd)"
        if os.geteuid() == 0:
            try:
                pwd.getpwnam("dovecot")
                pwd.getpwnam("dovenull")
            except KeyError:
                return "the dovecot package's users are missing"
        return None

    def start(self, timeout=15):
        binary = find_dovecot()
        self.root = tempfile.mkdtemp(prefix="tessaline-dovecot-")
        base = os.path.join(self.root, "base")
        mail = os.path.join(self.root, "mail")
        os.makedirs(base)
        os.makedirs(mail)
        # As root the mail processes run as the package's own user; otherwise as ourselves.
        if os.geteuid() == 0:
            owner = pwd.getpwnam("dovecot")
            os.chown(mail, owner.pw_uid, owner.pw_gid)
            os.chmod(self.root, 0o755)
            mail_user, mail_group, login_user, internal_user = "dovecot", "dovecot", "dovenull", "dovecot"
        else:
            me = pwd.getpwuid(os.geteuid()).pw_name
            mail_user = mail_group = login_user = internal_user = me
        passwd = self.write_passwd()
        self.port = free_port()
        self.log = os.path.join(self.root, "dovecot.log")
        conf = os.path.join(self.root, "dovecot.conf")
        with open(conf, "w", encoding="utf-8") as f:
            f.write(
                f"base_dir = {base}\n"
                f"state_dir = {base}\n"
                f"instance_name = tessaline-e2e-{self.port}\n"
                "protocols = imap\n"
                "listen = 127.0.0.1\n"
                "ssl = no\n"
                "disable_plaintext_auth = no\n"
                "auth_mechanisms = plain login\n"
                "auth_failure_delay = 0\n"
                f"log_path = {self.log}\n"
                f"default_internal_user = {internal_user}\n"
                f"default_login_user = {login_user}\n"
                "first_valid_uid = 0\n"
                f"mail_location = maildir:{mail}/%u\n"
                f"passdb {{\n  driver = passwd-file\n  args = scheme=PLAIN username_format=%u {passwd}\n}}\n"
                f"userdb {{\n  driver = static\n  args = uid={mail_user} gid={mail_group} home={mail}/%u\n}}\n"
                "service imap-login {\n  inet_listener imap {\n    address = 127.0.0.1\n"
                f"    port = {self.port}\n  }}\n  inet_listener imaps {{\n    port = 0\n  }}\n  chroot =\n}}\n"
                "namespace inbox {\n  inbox = yes\n  separator = /\n}\n"
                "service anvil {\n  chroot =\n}\n"
                "service stats {\n  unix_listener stats-writer {\n    mode = 0666\n  }\n}\n"
                + self.extra_conf
            )
        self.process = subprocess.Popen([binary, "-F", "-c", conf], stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if _port_open(self.port):
                return self
            if self.process.poll() is not None:
                break
            time.sleep(0.05)
        reason = self.read_log()
        self.stop()
        raise RuntimeError("dovecot did not start listening: " + reason)

    def write_passwd(self):
        """The passdb from `users`; the server reads it again when it changes."""
        passwd = os.path.join(self.root, "passwd")
        with open(passwd + ".new", "w", encoding="utf-8") as f:
            for user, password in self.users.items():
                f.write(f"{user}:{{PLAIN}}{password}\n")
        if os.geteuid() == 0:
            # the auth process reads it as the package's user; nobody else needs it
            os.chown(passwd + ".new", 0, pwd.getpwnam("dovecot").pw_gid)
            os.chmod(passwd + ".new", 0o640)
        os.replace(passwd + ".new", passwd)
        return passwd

    def set_password(self, user, password):
        """Gives `user` a new password, as an administrator would; the old one is refused from now on."""
        self.users[user] = password
        self.write_passwd()

    def read_log(self):
        try:
            with open(self.log, encoding="utf-8", errors="replace") as f:
                return f.read()
        except (OSError, AttributeError):
            return ""

    def stop(self):
        end_process(self.process)
        self.process = None
        if self.root:
            shutil.rmtree(self.root, ignore_errors=True)
            self.root = None

    def folders(self, user):
        """The user's folder names, decoded from IMAP's quoted and modified UTF-7 forms."""
        with imaplib.IMAP4("127.0.0.1", self.port) as imap:
            imap.login(user, self.users[user])
            kind, rows = imap.list()
            names = []
            for row in rows or []:
                text = row.decode("utf-8", "replace") if isinstance(row, bytes) else str(row)
                match = re.match(r'\((?P<flags>[^)]*)\) (?P<sep>"[^"]*"|NIL) (?P<name>.+)$', text)
                if match:
                    name = match.group("name")
                    if name.startswith('"') and name.endswith('"'):
                        name = name[1:-1].replace('\\"', '"').replace("\\\\", "\\")
                    names.append(mutf7_decode(name))
            return names

    def count(self, user, folder):
        """How many messages `folder` holds; 0 when it does not exist yet."""
        with imaplib.IMAP4("127.0.0.1", self.port) as imap:
            imap.login(user, self.users[user])
            kind, data = imap.status(_quoted(folder), "(MESSAGES)")
            if kind != "OK":
                return 0
            match = re.search(rb"MESSAGES (\d+)", data[0])
            return int(match.group(1)) if match else 0

    def message_ids(self, user, folder):
        """Message-ID header of every message in `folder`, in order, or None if there is no such folder."""
        with imaplib.IMAP4("127.0.0.1", self.port) as imap:
            imap.login(user, self.users[user])
            kind, count = imap.select(_quoted(folder), readonly=True)
            if kind != "OK":
                return None
            if int(count[0]) == 0:
                return []
            kind, data = imap.fetch("1:*", "(BODY.PEEK[HEADER.FIELDS (MESSAGE-ID)])")
            ids = []
            if kind != "OK":
                return ids
            for part in data:
                if isinstance(part, tuple):
                    header = part[1].decode("utf-8", "replace")
                    match = re.search(r"^Message-ID:\s*(\S+)", header, re.I | re.M)
                    ids.append(match.group(1) if match else None)
            return ids
