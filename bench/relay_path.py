#!/usr/bin/env python3
"""Loopback traffic ends for bench/relay_path.sh.

    relay_path.py serve SINK_PORT SOURCE_PORT SLOWSINK_PORT [FEED_PORT]
        sink:     counts what a connection sends until its end, answers the count, closes
        source:   sends to each connection without pause until it goes away
        slowsink: reads 16 KiB every 0.25 s (a device service that reads slowly)
        feed:     reads a byte count on a line, sends that many bytes, closes
    relay_path.py push PORT BYTES        sends BYTES, half-closes, waits for the sink's count;
                                         prints the seconds from connect to the answer
    relay_path.py pull PORT BYTES        asks a feed for BYTES and reads them to its end;
                                         prints the seconds from connect to the end
    relay_path.py slowread PORT SECONDS  reads 16 KiB every 0.25 s for SECONDS
    relay_path.py flood PORT SECONDS     sends without pause for SECONDS (to a slow sink)
"""

import socket
import sys
import threading
import time

CHUNK = 1 << 20


def serve_sink(conn):
    total = 0
    buf = bytearray(CHUNK)
    view = memoryview(buf)
    while True:
        n = conn.recv_into(view)
        if n == 0:
            break
        total += n
    conn.sendall(b"%d\n" % total)
    conn.close()


def serve_source(conn):
    block = b"\x5a" * CHUNK
    try:
        while True:
            conn.sendall(block)
    except OSError:
        pass
    conn.close()


def serve_feed(conn):
    line = b""
    while not line.endswith(b"\n") and len(line) < 32:
        part = conn.recv(32 - len(line))
        if not part:
            break
        line += part
    try:
        left = int(line.strip())
        block = b"\x3c" * CHUNK
        while left > 0:
            n = min(left, CHUNK)
            conn.sendall(block[:n] if n < CHUNK else block)
            left -= n
    except (ValueError, OSError):
        pass
    conn.close()


def serve_slowsink(conn):
    try:
        while conn.recv(16384):
            time.sleep(0.25)
    except OSError:
        pass
    conn.close()


def listen(port, handler):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", port))
    s.listen(16)

    def loop():
        while True:
            conn, _ = s.accept()
            threading.Thread(target=handler, args=(conn,), daemon=True).start()

    threading.Thread(target=loop, daemon=True).start()


def connect(port):
    s = socket.create_connection(("127.0.0.1", port))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def push(port, size):
    block = b"\xa5" * CHUNK
    start = time.monotonic()
    s = connect(port)
    left = size
    while left > 0:
        n = min(left, CHUNK)
        s.sendall(block[:n] if n < CHUNK else block)
        left -= n
    s.shutdown(socket.SHUT_WR)
    answer = b""
    while not answer.endswith(b"\n"):
        part = s.recv(64)
        if not part:
            break
        answer += part
    elapsed = time.monotonic() - start
    if answer.strip() != str(size).encode():
        sys.exit("the sink counted %r bytes, not %d" % (answer.strip(), size))
    print("%.3f" % elapsed)


def pull(port, size):
    start = time.monotonic()
    s = connect(port)
    s.sendall(b"%d\n" % size)
    buf = bytearray(CHUNK)
    view = memoryview(buf)
    total = 0
    while True:
        n = s.recv_into(view)
        if n == 0:
            break
        total += n
    elapsed = time.monotonic() - start
    if total != size:
        sys.exit("the feed sent %d bytes, not %d" % (total, size))
    print("%.3f" % elapsed)


def slowread(port, seconds):
    s = connect(port)
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if not s.recv(16384):
            sys.exit("the source ended early")
        time.sleep(0.25)
    s.close()


def flood(port, seconds):
    s = connect(port)
    s.settimeout(0.5)
    block = b"\xa5" * 65536
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            s.send(block)
        except socket.timeout:
            pass
    s.close()


def main():
    cmd, args = sys.argv[1], sys.argv[2:]
    if cmd == "serve":
        listen(int(args[0]), serve_sink)
        listen(int(args[1]), serve_source)
        listen(int(args[2]), serve_slowsink)
        if len(args) > 3:
            listen(int(args[3]), serve_feed)
        print("serving", flush=True)
        threading.Event().wait()
    elif cmd == "push":
        push(int(args[0]), int(args[1]))
    elif cmd == "pull":
        pull(int(args[0]), int(args[1]))
    elif cmd == "slowread":
        slowread(int(args[0]), float(args[1]))
    elif cmd == "flood":
        flood(int(args[0]), float(args[1]))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
