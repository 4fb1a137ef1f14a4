#!/usr/bin/env python3
"""The lab relay's WebSocket byte path alone, fed at the machine's speed: an operator connection
sends 16 KiB binary messages as fast as the relay takes them, a paired agent connection reads
them; prints MB/s and the relay process's CPU seconds per GB for the C++ module and for the Python
path, and their ratio.

    bench/relay_bridge.py BUILD_DIR [GB]      (default 2; the Python path gets a quarter of it)
"""
import json
import os
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MESSAGE = b"\x02\0\0\0\1" + b"x" * (16384 - 5)  # a relay Data frame of 16 KiB


def client_frame(payload):
    n = len(payload)
    head = bytes([0x82]) + (bytes([0x80 | 126]) + struct.pack("!H", n) if n < 65536
                            else bytes([0x80 | 127]) + struct.pack("!Q", n))
    return head + b"\0\0\0\0" + payload  # an all-zero mask leaves the payload as it is


def upgrade(port, path, token):
    s = socket.create_connection(("127.0.0.1", port))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    s.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
               "Authorization: Bearer %s\r\n\r\n" % (path, token)).encode())
    head = b""
    while b"\r\n\r\n" not in head:
        head += s.recv(1)
    if not head.startswith(b"HTTP/1.1 101"):
        sys.exit("upgrade refused: %r" % head)
    return s


def cpu_seconds(pid):
    fields = open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def run(bridge, gigabytes, work):
    seed = os.path.join(work, "seed.json")
    with open(seed, "w") as f:
        json.dump({"agentTokens": {"dev_alpha": "agent-secret"}}, f)
    args = ["python3", os.path.join(ROOT, "lab/relay/relay.py"), "--port", "0", "--seed", seed]
    if bridge:
        args += ["--ws-bridge", bridge]
    relay = subprocess.Popen(args, stdout=subprocess.PIPE)
    try:
        port = int(relay.stdout.readline())
        agent = upgrade(port, "/agent?device=dev_alpha", "agent-secret")
        op = upgrade(port, "/connect?device=dev_alpha", "lab-token")
        op.recv(4096)  # welcome
        op.sendall(client_frame(b"\x30\0\0\0\0{}"))
        agent.recv(4096)  # the hello
        chunk = client_frame(MESSAGE) * 256
        rounds = max(1, int(gigabytes * 1e9) // len(chunk))
        expect = rounds * 256 * (4 + len(MESSAGE))  # relay frames carry a 4-byte head, no mask

        def sink():
            got, buf = 0, bytearray(1 << 20)
            while got < expect:
                n = agent.recv_into(buf)
                if n == 0:
                    break
                got += n

        reader = threading.Thread(target=sink)
        c0, t0 = cpu_seconds(relay.pid), time.time()
        reader.start()
        for _ in range(rounds):
            op.sendall(chunk)
        reader.join()
        c1, t1 = cpu_seconds(relay.pid), time.time()
        gb = rounds * 256 * len(MESSAGE) / 1e9
        return gb * 1e3 / (t1 - t0), (c1 - c0) / gb
    finally:
        relay.terminate()
        relay.wait()


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build-bench"
    gigabytes = float(sys.argv[2]) if len(sys.argv) > 2 else 2.0
    module = os.path.join(ROOT, build, "lab/relay/libdorv-lab-wsbridge.so")
    with tempfile.TemporaryDirectory(prefix="dorv-bridge-bench.") as work:
        native = run(module, gigabytes, work)
        python = run(None, gigabytes / 4, work)
    print("lab relay byte path, 16 KiB messages at the machine's speed:")
    print("  C++ module   %7.0f MB/s   %.2f CPU s/GB" % native)
    print("  Python path  %7.0f MB/s   %.2f CPU s/GB" % python)
    print("  C++ / Python %7.2f        %.2f" % (native[0] / python[0], native[1] / python[1]))


if __name__ == "__main__":
    main()
