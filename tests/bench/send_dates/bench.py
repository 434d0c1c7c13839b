#!/usr/bin/env python3
"""Times `send` of one generated mbox into a local profile's Local Folders, per date filter.

The mbox's messages are ten minutes apart from November 2023 on, so a filter on February 2024
keeps about 4,200 of the 50,000. Each run starts from an empty destination; medians are printed
with the ratio to the unfiltered send measured in the same run.
"""
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
CASES = [
    ("no filter", None, None),
    ("keeps every message", "2023-01-01", "2025-12-31"),
    ("one month (2024-02)", "2024-02-01", "2024-02-29"),
    ("keeps none", "2030-01-01", "2030-12-31"),
]


def make_profile(home):
    root = os.path.join(home, ".thunderbird")
    profile = os.path.join(root, "bench.default-release")
    os.makedirs(os.path.join(profile, "Mail", "Local Folders"))
    with open(os.path.join(root, "profiles.ini"), "w") as f:
        f.write("[Profile0]\nName=default-release\nIsRelative=1\nPath=bench.default-release\nDefault=1\n\n"
                "[General]\nStartWithLastProfile=1\nVersion=2\n")
    with open(os.path.join(profile, "prefs.js"), "w") as f:
        f.write('user_pref("mail.accountmanager.localfoldersserver", "server1");\n'
                'user_pref("mail.server.server1.directory-rel", "[ProfD]Mail/Local Folders");\n'
                'user_pref("mail.server.server1.type", "none");\n')
    return profile


def request(profile, mbox, start, end):
    r = {"command": "send", "email_service": "thunderbird", "server": profile, "port": "", "use_ssl": True,
         "use_oauth": False, "username": "Profile: bench", "password": "", "oauth_token": "", "refresh_token": "",
         "client_id": "", "client_secret": "", "tenant_id": "", "destination_folder": "Imported",
         "pst_file_path": mbox, "resume_offset": 0}
    if start:
        r["start_date"] = start
    if end:
        r["end_date"] = end
    return json.dumps(r)


def main():
    engine, runs = os.path.realpath(sys.argv[1]), int(sys.argv[2])
    work = tempfile.mkdtemp(prefix="send-dates-")
    try:
        mbox = os.path.join(work, "bench.mbox")
        subprocess.run([sys.executable, os.path.join(HERE, "..", "engine", "make_mbox.py"), mbox,
                        "--messages", "50000", "--bytes", str(170 * 1024 * 1024)], check=True)
        with open(mbox, "rb") as f:
            while f.read(1 << 24):
                pass
        profile = make_profile(work)
        env = dict(os.environ, HOME=work)
        base = None
        for name, start, end in CASES:
            times, sent = [], None
            for _ in range(runs):
                shutil.rmtree(os.path.join(profile, "Mail", "Local Folders"))
                os.makedirs(os.path.join(profile, "Mail", "Local Folders"))
                began = time.monotonic()
                done = subprocess.run([engine, "--json", "-"], input=request(profile, mbox, start, end).encode(),
                                      env=env, capture_output=True, check=True)
                times.append(time.monotonic() - began)
                reply = json.loads(done.stdout.decode().strip().splitlines()[-1])
                sent = reply.get("SentCount")
            median = statistics.median(times)
            base = base or median
            print(f"{name:22s} median {median:6.2f} s   ratio {median / base:4.2f}   sent {sent}")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
