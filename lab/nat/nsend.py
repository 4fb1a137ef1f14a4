#!/usr/bin/env python3
"""The two ends of a download inside the NAT lab's namespaces (run there with `ip netns exec`).

  nsend.py source BYTES SEED   serves BYTES bytes of random.Random(SEED) to every TCP client on
                               127.0.0.1 and closes; prints "port N" once it listens
  nsend.py fetch PORT          reads everything from 127.0.0.1:PORT; prints "first=T bytes=N
                               sha256=H end=eof|reset" (T: the wall clock at the first byte, or -1)
"""
import hashlib
import random
import socket
import sys
import threading
import time


def source(nbytes, seed):
    data = random.Random(seed).randbytes(nbytes)
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", 0))
    s.listen(16)
    print("port %d" % s.getsockname()[1], flush=True)

    def serve(c):
        with c:
            try:
                c.sendall(data)
                c.shutdown(socket.SHUT_WR)
                while c.recv(1 << 16):
                    pass
            except OSError:
                pass

    while True:
        c, _ = s.accept()
        threading.Thread(target=serve, args=(c,), daemon=True).start()


def fetch(port):
    h = hashlib.sha256()
    first, count, end = -1.0, 0, "eof"
    with socket.create_connection(("127.0.0.1", port), timeout=120) as c:
        try:
            while True:
                b = c.recv(1 << 16)
                if not b:
                    break
                if first < 0:
                    first = time.time()
                count += len(b)
                h.update(b)
        except OSError:
            end = "reset"
    print("first=%.6f bytes=%d sha256=%s end=%s" % (first, count, h.hexdigest(), end), flush=True)


if __name__ == "__main__":
    if sys.argv[1:2] == ["source"] and len(sys.argv) == 4:
        source(int(sys.argv[2]), int(sys.argv[3]))
    elif sys.argv[1:2] == ["fetch"] and len(sys.argv) == 3:
        fetch(int(sys.argv[2]))
    else:
        sys.exit(__doc__)
