#!/usr/bin/env python3
"""A TCP proxy in front of an IMAP server that cuts the first connection once, on purpose.

usage: cut_proxy.py server_port mode n [plain]
Prints "PORT <n>". mode "mid": the n-th APPEND is cut halfway through its message; mode
"after": the n-th APPEND reaches the server whole and is stored, and the connection is cut
before its answer comes back. With "plain" the server's UIDPLUS and LITERAL+ are hidden
(capabilities and APPENDUID codes), as a server without them would answer.
"""
import re
import socket
import sys
import threading

SERVER_PORT, MODE, NTH = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
PLAIN = len(sys.argv) > 4 and sys.argv[4] == "plain"
state = {"appends": 0, "cut": False}
lock = threading.Lock()
APPEND = re.compile(rb"^(\S+) APPEND .*\{(\d+)(\+?)\}\r\n$", re.I)


def hide(line):
    if not PLAIN:
        return line
    line = re.sub(rb" (UIDPLUS|LITERAL\+)(?=[ \]\r])", b"", line)
    return re.sub(rb"\[APPENDUID \d+ \d+\] ", b"", line)


def close(*socks):
    for s in socks:
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        s.close()


def serve(client):
    server = socket.create_connection(("127.0.0.1", SERVER_PORT))
    client_in = client.makefile("rb")
    server_in = server.makefile("rb")
    watch = {"tag": None, "done": threading.Event()}

    def downstream():
        # Server to client, line by line (literals in answers pass through as lines too).
        try:
            while True:
                line = server_in.readline()
                if not line:
                    break
                if watch["tag"] is not None and line.startswith(watch["tag"] + b" "):
                    close(client, server)  # stored, and the answer never arrives
                    return
                client.sendall(hide(line))
        except OSError:
            pass
        close(client, server)

    threading.Thread(target=downstream, daemon=True).start()
    try:
        while True:
            line = client_in.readline()
            if not line:
                break
            m = APPEND.match(line)
            if not m:
                server.sendall(line)
                continue
            tag, size = m.group(1), int(m.group(2))
            with lock:
                state["appends"] += 1
                target = not state["cut"] and state["appends"] == NTH
                if target:
                    state["cut"] = True
            server.sendall(line)
            if target and MODE == "mid":
                if not m.group(3):
                    pass  # the server's continuation goes down; the client then sends the literal
                half = client_in.read(size // 2)
                server.sendall(half)
                close(client, server)
                return
            if target and MODE == "after":
                watch["tag"] = tag
            # The literal (and its line end) follows as bytes, whatever they hold.
            left = size
            while left > 0:
                chunk = client_in.read(min(left, 65536))
                if not chunk:
                    break
                server.sendall(chunk)
                left -= len(chunk)
    except OSError:
        pass
    close(client, server)


listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", 0))
listener.listen(16)
print("PORT %d" % listener.getsockname()[1], flush=True)
while True:
    conn, _ = listener.accept()
    threading.Thread(target=serve, args=(conn,), daemon=True).start()
