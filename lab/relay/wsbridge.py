"""WebSocket endpoint of the lab relay: pairs operator connections with device agent connections.

The relay (relay.py) hands every request with "Upgrade: websocket" to handle(). Two paths:

    GET /connect?device=ID   an operator; "Authorization: Bearer <API token>" must name a token of
                             the seed (401 otherwise). The device must exist (404) and, when the
                             token record has a "devices" list, be in it (403).
    GET /agent?device=ID     a device agent; the bearer token must equal the seed's
                             "agentTokens": {"ID": "<token>"} entry for that device (401).

An agent keeps one idle connection waiting per device. An operator's connection first gets a
`welcome` control frame; its first message (the operator's hello) goes to a waiting agent
connection, and from then on every binary and text message is forwarded unchanged both ways until
either side closes, when the other is closed too. With no agent waiting, the operator gets an
`agent_offline` control frame. The agent opens a new idle connection when one is taken.

Request log events (besides relay.py's "request" line):
    {"event": "ws_upgrade", "conn": N, "role": "operator"|"agent", "device": ID,
     "authorization": "bearer"|"other"|"absent", "status": 101|401|403|404|400}
    {"event": "ws_frame", "conn": N, "role": ..., "from": "operator"|"agent"|"relay",
     "opcode": "binary"|"text", "len": N, "type": "0x30", "id": 0, "t": "hello"}
"type"/"id" describe a relay frame, "t" a control message's kind; `dp_offer`/`dp_answer` add their "gen", `dp_path` its "path",
"transport", "reason", "connectMs" and "punchMs". Payloads are never logged otherwise.

With `relay.py --ws-bridge LIB` the byte path after the 101 runs in that C++ module
(lab/relay/native/wsbridge.cpp, built as libdorv-lab-wsbridge.so), inside this process: the same
frames, closes and log lines, without Python on every message. The checks, the handshake and the
HTTP API stay here. TLS connections keep the Python path (their TLS state lives in Python).
"""

import base64
import ctypes
import hashlib
import json
import socket
import ssl
import struct
import threading

GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
MAX_MESSAGE = 1 << 20
HELLO_TIMEOUT = 10.0
CONTROL = 0x30

OP_CONT, OP_TEXT, OP_BINARY, OP_CLOSE, OP_PING, OP_PONG = 0x0, 0x1, 0x2, 0x8, 0x9, 0xA


class Closed(Exception):
    pass


# XOR_TABLES[k] maps every byte to itself XOR k, for bytes.translate.
XOR_TABLES = [bytes(b ^ k for b in range(256)) for k in range(256)]


def unmask(payload, mask):
    """`payload` XOR the 4-byte `mask` repeated: each of the four byte lanes (every fourth byte)
    goes through one translate with its mask byte's table, instead of a Python step per byte."""
    out = bytearray(payload)
    for lane in range(4):
        out[lane::4] = payload[lane::4].translate(XOR_TABLES[mask[lane]])
    return bytes(out)


class WsConn:
    """Server side of one RFC 6455 connection (client frames are masked, ours are not)."""

    def __init__(self, sock, rfile, wfile):
        self.sock = sock
        self.rfile = rfile
        self.wfile = wfile
        self.wlock = threading.Lock()
        self.closed = False

    def _read_exact(self, n):
        data = self.rfile.read(n)
        if data is None or len(data) != n:
            raise Closed()
        return data

    def _read_frame(self):
        b0, b1 = self._read_exact(2)
        fin, opcode = b0 & 0x80, b0 & 0x0F
        if b0 & 0x70:
            raise Closed()  # no extension was negotiated
        masked, length = b1 & 0x80, b1 & 0x7F
        if length == 126:
            length = struct.unpack("!H", self._read_exact(2))[0]
        elif length == 127:
            length = struct.unpack("!Q", self._read_exact(8))[0]
        if not masked or length > MAX_MESSAGE:
            raise Closed()
        mask = self._read_exact(4)
        return bool(fin), opcode, unmask(self._read_exact(length), mask)

    def recv(self):
        """The next (opcode, payload) data message; None once the peer closed or the link broke."""
        message, message_op = b"", None
        try:
            while True:
                fin, opcode, payload = self._read_frame()
                if opcode == OP_PING:
                    self.send(OP_PONG, payload)
                    continue
                if opcode == OP_PONG:
                    continue
                if opcode == OP_CLOSE:
                    self.close(payload[:2] if len(payload) >= 2 else b"")
                    return None
                if opcode == OP_CONT:
                    if message_op is None:
                        raise Closed()
                    message += payload
                elif opcode in (OP_TEXT, OP_BINARY):
                    if message_op is not None:
                        raise Closed()
                    message_op, message = opcode, payload
                else:
                    raise Closed()
                if len(message) > MAX_MESSAGE:
                    raise Closed()
                if fin:
                    return message_op, message
        except (Closed, OSError, ssl.SSLError, ValueError):
            self.abort()
            return None

    def send(self, opcode, payload):
        head = bytes([0x80 | opcode])
        n = len(payload)
        if n < 126:
            head += bytes([n])
        elif n < 65536:
            head += bytes([126]) + struct.pack("!H", n)
        else:
            head += bytes([127]) + struct.pack("!Q", n)
        with self.wlock:
            if self.closed:
                return False
            try:
                self.wfile.write(head + payload)
                self.wfile.flush()
                return True
            except (OSError, ssl.SSLError, ValueError):
                self.closed = True
                return False

    def close(self, code=b"\x03\xe8"):
        self.send(OP_CLOSE, code)
        self.abort()

    def abort(self):
        self.closed = True
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except (OSError, ValueError):
            pass


class AgentSlot:
    def __init__(self, ws, conn):
        self.ws = ws
        self.conn = conn
        self.operator = None  # the operator's WsConn once paired
        self.taken = False


class Bridge:
    def __init__(self):
        self.lock = threading.Lock()
        self.waiting = {}  # device id -> [AgentSlot]

    def add(self, device, slot):
        with self.lock:
            self.waiting.setdefault(device, []).append(slot)

    def remove(self, device, slot):
        with self.lock:
            slots = self.waiting.get(device, [])
            if slot in slots:
                slots.remove(slot)

    def take(self, device):
        with self.lock:
            slots = self.waiting.get(device, [])
            while slots:
                slot = slots.pop(0)
                if not slot.ws.closed:
                    slot.taken = True
                    return slot
        return None


_bridge_lock = threading.Lock()


def bridge_of(relay):
    with _bridge_lock:
        if not hasattr(relay, "_wsbridge"):
            relay._wsbridge = Bridge()
        return relay._wsbridge


class Native:
    """The C++ byte path, loaded once per relay."""

    EVENT = ctypes.CFUNCTYPE(None, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_char_p,
                             ctypes.c_char_p, ctypes.c_int, ctypes.c_void_p, ctypes.c_size_t)

    def __init__(self, relay, path):
        lib = ctypes.CDLL(path)
        vp, sz, i, cp = ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int, ctypes.c_char_p
        lib.dorv_wsb_new.argtypes, lib.dorv_wsb_new.restype = [i, self.EVENT], vp
        lib.dorv_wsb_agent_add.argtypes, lib.dorv_wsb_agent_add.restype = [vp, i, i, cp, sz], vp
        lib.dorv_wsb_agent_drop.argtypes, lib.dorv_wsb_agent_drop.restype = [vp, vp], None
        lib.dorv_wsb_agent_serve.argtypes, lib.dorv_wsb_agent_serve.restype = [vp, vp, cp, sz], None
        lib.dorv_wsb_operator_serve.argtypes = [vp, i, i, cp, sz, cp, sz]
        lib.dorv_wsb_operator_serve.restype = None
        self.lib = lib

        def event(kind, conn, other, role, origin, opcode, data, length):
            payload = ctypes.string_at(data, length) if length else b""
            if kind == 0:
                log_frame(relay, conn, role.decode(), origin.decode(), payload, opcode)
            else:
                relay.log("ws_paired", conn=conn, agent_conn=other, device=payload.decode())

        self.event = self.EVENT(event)  # kept: the module calls it for as long as it runs
        self.bridge = lib.dorv_wsb_new(relay._log.fileno() if relay.logging else -1, self.event)

    def agent_add(self, sock, conn, device):
        raw = device.encode()
        return self.lib.dorv_wsb_agent_add(self.bridge, sock.fileno(), conn, raw, len(raw))

    def agent_drop(self, slot):
        self.lib.dorv_wsb_agent_drop(self.bridge, slot)

    def serve_agent(self, slot, pre):
        self.lib.dorv_wsb_agent_serve(self.bridge, slot, pre, len(pre))

    def serve_operator(self, sock, conn, device, pre):
        raw = device.encode()
        self.lib.dorv_wsb_operator_serve(self.bridge, sock.fileno(), conn, raw, len(raw), pre,
                                         len(pre))


def use_native(relay, path):
    """Runs the byte path of every plain-TCP WebSocket connection of `relay` in the module at
    `path`; raises OSError when it cannot be loaded."""
    relay._wsbridge_native = Native(relay, path)


def buffered(sock, rfile):
    """What the relay's reader already holds past the request head (a client may send its first
    frame without waiting for the 101), taken without waiting for more."""
    timeout = sock.gettimeout()
    sock.setblocking(False)
    try:
        pre = rfile.peek(MAX_MESSAGE)
        return rfile.read(len(pre)) if pre else b""
    finally:
        sock.settimeout(timeout)


DATA_PLANE_FIELDS = {
    "dp_offer": ("gen",),
    "dp_answer": ("gen",),
    "dp_path": ("path", "transport", "reason", "connectMs", "punchMs"),
}


def describe(payload, opcode):
    fields = {"opcode": "binary" if opcode == OP_BINARY else "text", "len": len(payload)}
    if opcode == OP_BINARY and len(payload) >= 5:
        fields["type"] = "0x%02x" % payload[0]
        fields["id"] = struct.unpack("!I", payload[1:5])[0]
        if payload[0] == CONTROL:
            try:
                value = json.loads(payload[5:].decode("utf-8"))
                if isinstance(value, dict) and isinstance(value.get("t"), str):
                    fields["t"] = value["t"]
                    # What a data-plane message says about the path, never its secrets.
                    for name in DATA_PLANE_FIELDS.get(value["t"], ()):
                        if isinstance(value.get(name), (str, int)) and not isinstance(value.get(name), bool):
                            fields[name] = value[name]
            except (UnicodeDecodeError, ValueError):
                pass
    return fields


def control_frame(message):
    return bytes([CONTROL]) + b"\0\0\0\0" + json.dumps(message, separators=(",", ":")).encode()


def http_refusal(wfile, status, reason):
    body = json.dumps({"error": reason}).encode()
    head = ("HTTP/1.1 %d %s\r\nContent-Type: application/json\r\nContent-Length: %d\r\n"
            "Connection: close\r\n\r\n" % (status, reason, len(body)))
    try:
        wfile.write(head.encode() + body)
        wfile.flush()
    except (OSError, ssl.SSLError, ValueError):
        pass


def accept(req, wfile):
    key = req.headers.get("sec-websocket-key", "")
    if req.headers.get("sec-websocket-version") != "13" or not key:
        return False
    accept_key = base64.b64encode(hashlib.sha1((key + GUID).encode()).digest()).decode()
    head = ("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: %s\r\n\r\n" % accept_key)
    wfile.write(head.encode())
    wfile.flush()
    return True


def authorization_kind(headers):
    value = headers.get("authorization")
    if value is None:
        return "absent"
    return "bearer" if value.startswith("Bearer ") else "other"


def handle(relay, req, sock, rfile, wfile):
    role = {"/connect": "operator", "/agent": "agent"}.get(req.path)
    devices = req.query.get("device", [])
    device = devices[0] if len(devices) == 1 else None
    status, reason = 101, "Switching Protocols"
    if role is None:
        status, reason = 404, "Not Found"
    elif device is None:
        status, reason = 400, "Bad Request"
    elif role == "operator":
        auth, token = relay.token_record(req.headers)
        with relay.lock:
            known = any(d.get("id") == device for d in relay.state["devices"])
        if auth != "ok":
            status, reason = 401, "Unauthorized"
        elif not known:
            status, reason = 404, "Not Found"
        elif isinstance(token.get("devices"), list) and device not in token["devices"]:
            status, reason = 403, "Forbidden"
    else:
        value = req.headers.get("authorization", "")
        with relay.lock:
            expected = relay.state.get("agentTokens", {}).get(device)
            known = any(d.get("id") == device for d in relay.state["devices"])
        if expected is None or value != "Bearer " + expected:
            status, reason = 401, "Unauthorized"
        elif not known:
            status, reason = 404, "Not Found"
    native = getattr(relay, "_wsbridge_native", None)
    if isinstance(sock, ssl.SSLSocket):
        native = None
    ws = WsConn(sock, rfile, wfile)
    slot = None
    if status == 101 and role == "agent":
        # Registered before the 101 goes out, so an operator that follows the agent's handshake
        # always finds it.
        if native is not None:
            slot = native.agent_add(sock, req.conn, device)
        else:
            slot = AgentSlot(ws, req.conn)
            bridge_of(relay).add(device, slot)
    if status == 101 and not accept(req, wfile):
        status, reason = 400, "Bad Request"
    relay.log("ws_upgrade", conn=req.conn, role=role or "unknown", device=device,
              authorization=authorization_kind(req.headers), status=status)
    if status != 101:
        if slot is not None:
            if native is not None:
                native.agent_drop(slot)
            else:
                bridge_of(relay).remove(device, slot)
        http_refusal(wfile, status, reason)
        return
    if native is not None:
        pre = buffered(sock, rfile)
        if role == "operator":
            native.serve_operator(sock, req.conn, device, pre)
        else:
            native.serve_agent(slot, pre)
        return
    if role == "operator":
        serve_operator(relay, req.conn, device, ws)
    else:
        serve_agent(relay, device, slot)


def log_frame(relay, conn, role, origin, payload, opcode):
    # Without a request log the frame is not even looked at: a bulk copy pays nothing for it.
    if relay.logging:
        relay.log("ws_frame", conn=conn, role=role, **{"from": origin}, **describe(payload, opcode))


def send_logged(relay, conn, role, ws, opcode, payload, origin):
    log_frame(relay, conn, role, origin, payload, opcode)
    return ws.send(opcode, payload)


def forward(relay, conn, role, src, dst):
    """Copies messages from `src` (the `role` side) to `dst` until either ends."""
    while True:
        message = src.recv()
        if message is None:
            break
        opcode, payload = message
        log_frame(relay, conn, role, role, payload, opcode)
        if not dst.send(opcode, payload):
            break
    src.close()
    dst.close()


def serve_operator(relay, conn, device, ws):
    send_logged(relay, conn, "operator", ws, OP_BINARY,
                control_frame({"t": "welcome", "proto": 1, "relayFeatures": []}), "relay")
    try:
        ws.sock.settimeout(HELLO_TIMEOUT)
    except OSError:
        return
    first = ws.recv()
    if first is None:
        return
    ws.sock.settimeout(None)
    opcode, payload = first
    log_frame(relay, conn, "operator", "operator", payload, opcode)
    slot = bridge_of(relay).take(device)
    if slot is None:
        send_logged(relay, conn, "operator", ws, OP_BINARY, control_frame({"t": "agent_offline"}),
                    "relay")
        while ws.recv() is not None:
            pass
        return
    slot.operator = ws
    relay.log("ws_paired", conn=conn, agent_conn=slot.conn, device=device)
    if slot.ws.send(opcode, payload):
        forward(relay, conn, "operator", ws, slot.ws)
    ws.close()
    slot.ws.close()


def serve_agent(relay, device, slot):
    """The only reader of an agent's connection: idle, what it says is dropped; paired, it goes to
    the operator."""
    ws, conn = slot.ws, slot.conn
    bridge = bridge_of(relay)
    while True:
        message = ws.recv()
        if message is None:
            break
        operator = slot.operator
        if operator is None:
            continue
        opcode, payload = message
        log_frame(relay, conn, "agent", "agent", payload, opcode)
        if not operator.send(opcode, payload):
            break
    bridge.remove(device, slot)
    ws.close()
    if slot.operator is not None:
        slot.operator.close()
