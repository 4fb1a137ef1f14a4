"""A fault-injecting TCP proxy between dorv and the lab relay, for the fault suite.

Every client connection is forwarded to the relay. The first request head of a connection decides
how: ordinary HTTP (the relay API) is copied both ways unchanged; a WebSocket upgrade to /connect
(an operator's relay connection) gets the proxy's current WebSocket mode:

    "pass"     copied unchanged, the relay's frames parsed so one record can be tampered with
    "silent"   the request is read and never answered (a relay that accepts TCP and says nothing)
    "mute"     the upgrade is answered with 101 by the proxy itself, then nothing more

Faults on a passing connection (all in the relay → operator direction, where the device's records
travel):
    tamper(kind, nth)  "drop", "alter" or "replay" the nth data frame (type 0x10) of a stream
    blackhole(secs)    forward nothing either way for `secs`, then carry on with what was held
    delay(secs)        wait this long before forwarding each chunk read, for the rest of the run

It knows nothing of the relay's internals: only TCP, HTTP heads and RFC 6455 frame headers.
"""

import base64
import hashlib
import socket
import struct
import threading
import time

GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
DATA = 0x10


def _half_close(src, dst):
    """One direction is over: dst gets its end, and src is read no more."""
    for s, how in ((dst, socket.SHUT_WR), (src, socket.SHUT_RD)):
        try:
            s.shutdown(how)
        except OSError:
            pass


class FaultProxy:
    def __init__(self, upstream_port):
        self.upstream_port = upstream_port
        self.ws_mode = "pass"
        self.tamper_kind = None
        self.tamper_nth = 0
        self.tampered = threading.Event()
        self.delay = 0.0
        self.hole_until = 0.0
        self.lock = threading.Lock()
        self.socks = []
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(64)
        self.port = self.listener.getsockname()[1]
        self.closed = False
        threading.Thread(target=self._accept, daemon=True).start()

    # -- faults ------------------------------------------------------------------------------
    def tamper(self, kind, nth):
        self.tamper_kind, self.tamper_nth = kind, nth

    def blackhole(self, secs):
        self.hole_until = time.monotonic() + secs

    def _hold(self):
        while True:
            left = self.hole_until - time.monotonic()
            if left <= 0:
                break
            time.sleep(min(left, 0.05))
        if self.delay:
            time.sleep(self.delay)

    # -- plumbing ----------------------------------------------------------------------------
    def close(self):
        self.closed = True
        for s in [self.listener] + self.socks:
            try:
                s.close()
            except OSError:
                pass

    def _track(self, s):
        with self.lock:
            self.socks.append(s)

    def _accept(self):
        while not self.closed:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            self._track(client)
            threading.Thread(target=self._serve, args=(client,), daemon=True).start()

    def _serve(self, client):
        head = b""
        while b"\r\n\r\n" not in head:
            try:
                chunk = client.recv(65536)
            except OSError:
                chunk = b""
            if not chunk:
                client.close()
                return
            head += chunk
        first = head.split(b"\r\n", 1)[0]
        upgrade = b"upgrade: websocket" in head.lower() and first.split(b" ")[1].startswith(b"/connect")
        if upgrade and self.ws_mode == "silent":
            return self._hold_open(client)
        if upgrade and self.ws_mode == "mute":
            key = b""
            for line in head.split(b"\r\n"):
                if line.lower().startswith(b"sec-websocket-key:"):
                    key = line.split(b":", 1)[1].strip()
            accept = base64.b64encode(hashlib.sha1(key + GUID).digest())
            client.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                           b"Sec-WebSocket-Accept: " + accept + b"\r\n\r\n")
            return self._hold_open(client)
        try:
            up = socket.create_connection(("127.0.0.1", self.upstream_port))
        except OSError:
            client.close()
            return
        self._track(up)
        up.sendall(head)
        threading.Thread(target=self._copy, args=(client, up), daemon=True).start()
        if upgrade:
            self._frames(up, client)
        else:
            self._copy(up, client)

    def _hold_open(self, client):
        # Reads and drops whatever comes, answers nothing, until the client goes.
        try:
            while client.recv(65536):
                pass
        except OSError:
            pass
        client.close()

    def _copy(self, src, dst):
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                self._hold()
                dst.sendall(data)
        except OSError:
            pass
        _half_close(src, dst)

    def _frames(self, src, dst):
        """Relay → operator: the 101 head, then one unmasked frame at a time."""
        buf = b""
        counts = {}

        def need(n):
            nonlocal buf
            while len(buf) < n:
                data = src.recv(65536)
                if not data:
                    raise EOFError()
                self._hold()
                buf += data

        try:
            need(4)
            while b"\r\n\r\n" not in buf:
                need(len(buf) + 1)
            end = buf.index(b"\r\n\r\n") + 4
            dst.sendall(buf[:end])
            buf = buf[end:]
            while True:
                need(2)
                length = buf[1] & 0x7F
                at = 2
                if length == 126:
                    need(4)
                    length = struct.unpack("!H", buf[2:4])[0]
                    at = 4
                elif length == 127:
                    need(10)
                    length = struct.unpack("!Q", buf[2:10])[0]
                    at = 10
                need(at + length)
                frame, payload = buf[:at + length], buf[at:at + length]
                buf = buf[at + length:]
                out = [frame]
                opcode = frame[0] & 0x0F
                if opcode == 0x2 and len(payload) > 5 and payload[0] == DATA and self.tamper_kind \
                        and not self.tampered.is_set():
                    stream = struct.unpack("!I", payload[1:5])[0]
                    counts[stream] = counts.get(stream, 0) + 1
                    if counts[stream] == self.tamper_nth:
                        self.tampered.set()
                        if self.tamper_kind == "drop":
                            out = []
                        elif self.tamper_kind == "replay":
                            out = [frame, frame]
                        elif self.tamper_kind == "alter":
                            spot = at + 5 + 12  # inside the sealed bytes, past the counter
                            out = [frame[:spot] + bytes([frame[spot] ^ 0x01]) + frame[spot + 1:]]
                for f in out:
                    dst.sendall(f)
        except (EOFError, OSError):
            pass
        _half_close(src, dst)
