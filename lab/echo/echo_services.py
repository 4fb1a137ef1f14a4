#!/usr/bin/env python3
"""Local services for the lab agent to forward to, on 127.0.0.1 with ports picked by the system.

  echo   TCP: sends back every byte as it arrives; closes after the client's end of input.
  late   TCP: reads until the client's end of input, then sends everything back and closes
         (the whole reply comes after the request was half-closed).
  discard TCP: reads and drops everything.
  udp    UDP: sends every datagram back to its sender.

Prints one line "ports ECHO LATE DISCARD UDP" and serves until killed.
"""
import socket
import sys
import threading


def serve_tcp(listener, handler):
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=handler, args=(conn,), daemon=True).start()


def echo(conn):
    with conn:
        while True:
            data = conn.recv(1 << 16)
            if not data:
                break
            conn.sendall(data)
        conn.shutdown(socket.SHUT_WR)


def late(conn):
    with conn:
        chunks = []
        while True:
            data = conn.recv(1 << 16)
            if not data:
                break
            chunks.append(data)
        conn.sendall(b"".join(chunks))
        conn.shutdown(socket.SHUT_WR)


def discard(conn):
    with conn:
        while conn.recv(1 << 16):
            pass


def listen_tcp():
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", 0))
    s.listen(64)
    return s


def serve_udp(s):
    while True:
        data, peer = s.recvfrom(65535)
        s.sendto(data, peer)


def main():
    tcp = [(listen_tcp(), h) for h in (echo, late, discard)]
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    u.bind(("127.0.0.1", 0))
    for s, h in tcp:
        threading.Thread(target=serve_tcp, args=(s, h), daemon=True).start()
    threading.Thread(target=serve_udp, args=(u,), daemon=True).start()
    ports = [s.getsockname()[1] for s, _ in tcp] + [u.getsockname()[1]]
    print("ports " + " ".join(str(p) for p in ports), flush=True)
    threading.Event().wait()


if __name__ == "__main__":
    sys.exit(main())
