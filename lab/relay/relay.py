#!/usr/bin/env python3
"""Lab stand-in for the relay service: its HTTP JSON API, stateful, for tests and the lab.

Run:
    relay.py [--host 127.0.0.1] [--port 0] [--seed SEED.json] [--script SCRIPT.json]
             [--log LOG.jsonl] [--tls-cert CERT.pem --tls-key KEY.pem]
             [--ws-bridge libdorv-lab-wsbridge.so]

The first line on standard output is the listening port (so callers can pass --port 0). With
--tls-cert/--tls-key the relay speaks HTTPS, otherwise plain HTTP. SIGTERM or SIGINT stops it.

Seed file (every member optional; see DEFAULT_SEED for the shape):
    {"account": {"email": ..., "role": ..., "org": {"id": ..., "name": ..., "plan": ...}},
     "tokens": [{"token": "lab-token", "role": "admin"}, ...],
     "devices": [DeviceSummary objects as the API returns them],
     "live": {"dev_x": LiveStatus object, ...},
     "policy": {"dev_x": [ServicePolicyEntry objects], ...},
     "enrollmentTokens": [EnrollTokenSummary objects],
     "orgLocked": false}

Script file: fixed replies that take precedence over the stateful routes.
    {"routes": [{"method": "GET", "path": "/api/me",        # or "pathRegex": "^/api/devices/.*"
                 "skip": 0,          # let this many matching requests through first
                 "times": null,      # apply at most this many times (null: always)
                 "status": 401, "body": "text" | "json": {...}, "headers": {"name": "value"},
                 "delay": 0.0,       # seconds to wait before answering
                 "stall": false,     # never answer (hold the connection until the peer closes)
                 "stallBody": false, # send the head and half of the body, then hold
                 "close": false}]}   # close the connection without answering

Request log (--log): one JSON object per line, flushed at once:
    {"event": "accept", "conn": N}                      a TCP connection was accepted
    {"event": "tls_error", "conn": N, "error": "..."}   a TLS handshake failed
    {"event": "request", "conn": N, "method": ..., "path": ..., "query": ..., "headers": {...},
     "auth": "ok" | "missing" | "invalid", "body": "...", "scripted": bool}
The Authorization header is never written to the log; "auth" says whether it named a known token.

Extending: add a handler with the route decorator, in this file or in a module that imports it.
    @route("GET", r"/api/things/(?P<id>[^/]+)")      # auth=False for unauthenticated paths,
    def get_thing(req, id):                           # admin=True for admin-only ones
        return Reply.json(200, {...})
Path groups arrive percent-decoded. `req` is a Request: method, path, query (dict of lists),
headers (lower-case names), body (bytes), json() (the decoded body or a 400), conn (connection
number), token (the token record of the seed or None), relay (the Relay: `relay.state`, guarded by
`relay.lock`; `relay.log(event, **fields)`). A handler returns a Reply or raises HttpError.

WebSocket hook: when a request carries "Upgrade: websocket" and a module wsbridge.py sits beside this
file, the relay calls
    wsbridge.handle(relay, req, sock, rfile, wfile)
with `relay` and `req` as above (body empty), `sock` the connected socket (TLS-wrapped under HTTPS),
and `rfile`/`wfile` its buffered reader and writer — read through `rfile`, which may already hold
bytes sent after the request head. The call owns the connection until it returns; the relay then
closes it. Without wsbridge.py the request gets 501. --ws-bridge names the C++ module that carries
the WebSocket byte path (built in BUILD/lab/relay/); without it the Python path in wsbridge.py does.
"""

import argparse
import base64
import copy
import http.server
import importlib
import json
import os
import re
import secrets
import signal
import socket
import socketserver
import ssl
import sys
import threading
import time
import urllib.parse

MAX_BODY = 1 << 20
ENROLL_PREFIX = "enr_"
BUILTIN_SERVICE_TYPES = ("ssh", "rdp", "vnc", "http")

DEFAULT_SEED = {
    "account": {"email": "operator@lab.test", "role": "admin",
                "org": {"id": "org_lab", "name": "Lab", "plan": "team"}},
    "tokens": [{"token": "lab-token", "role": "admin"}],
    "devices": [
        {"id": "dev_alpha", "name": "alpha", "tags": ["lab"], "status": "active",
         "lastSeenAt": 1700000000000, "connectedAt": 1700000000000, "agentVersion": "0.2.56",
         "platform": "linux",
         "services": [{"name": "ssh", "type": "ssh", "port": 22, "enabled": True}]},
        {"id": "dev_beta", "name": "beta", "tags": [], "status": "active",
         "connectedAt": 1700000000000, "disconnectedAt": 1700000005000, "services": []},
    ],
    "live": {"dev_alpha": {"status": "online", "lastSeenAt": 1700000000000, "connected": True}},
    "policy": {},
    "enrollmentTokens": [],
    "orgLocked": False,
}

ROUTES = []


def route(method, pattern, auth=True, admin=False):
    """Registers a handler for METHOD and a full-match path regex (matched on the raw path)."""
    def deco(fn):
        ROUTES.append((method, re.compile(pattern), auth, admin, fn))
        return fn
    return deco


class HttpError(Exception):
    def __init__(self, status, message=""):
        super().__init__(message)
        self.status = status
        self.message = message


class Reply:
    def __init__(self, status, body=b"", headers=None):
        self.status = status
        self.body = body if isinstance(body, bytes) else body.encode()
        self.headers = dict(headers or {})

    @staticmethod
    def json(status, value):
        return Reply(status, json.dumps(value, separators=(",", ":")),
                     {"Content-Type": "application/json"})


class Request:
    def __init__(self, relay, conn, method, raw_path, headers, body):
        self.relay = relay
        self.conn = conn
        self.method = method
        split = urllib.parse.urlsplit(raw_path)
        self.path = split.path
        self.query = urllib.parse.parse_qs(split.query)
        self.headers = headers
        self.body = body
        self.token = None

    def json(self):
        try:
            value = json.loads(self.body.decode("utf-8"))
        except (UnicodeDecodeError, ValueError):
            raise HttpError(400, "body is not JSON")
        if not isinstance(value, dict):
            raise HttpError(400, "body is not a JSON object")
        return value


class Relay:
    def __init__(self, seed, script, log_path):
        self.lock = threading.RLock()
        self.state = copy.deepcopy(seed)
        for key, value in DEFAULT_SEED.items():
            self.state.setdefault(key, copy.deepcopy(value))
        self.script = [dict(rule, _seen=0, _used=0) for rule in script.get("routes", [])]
        for rule in self.script:
            if "pathRegex" in rule:
                rule["_re"] = re.compile(rule["pathRegex"])
        self._log_lock = threading.Lock()
        self._log = open(log_path, "a", encoding="utf-8") if log_path else None
        self.connections = 0
        # Bumped after every request that may change the state (any method but GET and HEAD), so
        # that a reply prepared from the state is reused only while the state is what it was.
        self.generation = 0
        self._prepared = {}

    def prepared(self, key, make):
        """The reply make() gives, kept until the next request that may change the state.
        Call with the lock held."""
        kept = self._prepared.get(key)
        if kept is None or kept[0] != self.generation:
            kept = (self.generation, make())
            self._prepared[key] = kept
        return kept[1]

    def changed(self):
        with self.lock:
            self.generation += 1

    @property
    def logging(self):
        return self._log is not None

    def log(self, event, **fields):
        if self._log is None:
            return
        line = json.dumps(dict(event=event, **fields), separators=(",", ":"))
        with self._log_lock:
            self._log.write(line + "\n")
            self._log.flush()

    def token_record(self, headers):
        value = headers.get("authorization")
        if value is None:
            return "missing", None
        if not value.startswith("Bearer "):
            return "invalid", None
        token = value[len("Bearer "):]
        with self.lock:
            for record in self.state["tokens"]:
                if record.get("token") == token:
                    return "ok", record
        return "invalid", None

    def scripted(self, method, path):
        with self.lock:
            for rule in self.script:
                if rule.get("method", method) != method:
                    continue
                if "_re" in rule:
                    if not rule["_re"].search(path):
                        continue
                elif rule.get("path") != path:
                    continue
                rule["_seen"] += 1
                if rule["_seen"] <= rule.get("skip", 0):
                    continue
                times = rule.get("times")
                if times is not None and rule["_used"] >= times:
                    continue
                rule["_used"] += 1
                return rule
        return None

    def device(self, device_id):
        for dev in self.state["devices"]:
            if dev.get("id") == device_id:
                return dev
        raise HttpError(404, "no such device")


# --- account -----------------------------------------------------------------------------------

@route("GET", r"/api/me")
def get_me(req):
    with req.relay.lock:
        me = copy.deepcopy(req.relay.state["account"])
    me["role"] = req.token.get("role", me.get("role"))
    return Reply.json(200, me)


@route("POST", r"/api/me/logout")
def post_logout(req):
    with req.relay.lock:
        req.relay.state["tokens"] = [t for t in req.relay.state["tokens"] if t is not req.token]
    return Reply.json(200, {})


# --- enrollment tokens -------------------------------------------------------------------------

@route("POST", r"/api/enrollment-tokens", admin=True)
def create_enrollment_token(req):
    body = req.json()
    record = {"id": "etk_" + secrets.token_hex(6), "maxUses": body.get("maxUses", 1),
              "usedCount": 0}
    if body.get("kind") == "bulk":
        record["label"] = "bulk"
    if "defaultTags" in body:
        record["defaultTags"] = body["defaultTags"]
    reply = {"id": record["id"]}
    if "enrollPub" in body or "enrollSig" in body:
        if not isinstance(body.get("enrollPub"), str) or not isinstance(body.get("enrollSig"), str):
            raise HttpError(400, "enrollPub and enrollSig go together")
        record["enrollPub"] = body["enrollPub"]
        record["enrollSig"] = body["enrollSig"]
    else:
        record["secret"] = ENROLL_PREFIX + secrets.token_urlsafe(32)
        reply["token"] = record["secret"]
    with req.relay.lock:
        req.relay.state["enrollmentTokens"].append(record)
    return Reply.json(200, reply)


@route("GET", r"/api/enrollment-tokens")
def list_enrollment_tokens(req):
    with req.relay.lock:
        tokens = [{k: v for k, v in t.items() if k not in ("secret", "enrollSig", "defaultTags")}
                  for t in req.relay.state["enrollmentTokens"]]
    return Reply.json(200, {"tokens": tokens})


@route("POST", r"/api/enrollment-tokens/(?P<token_id>[^/]+)/revoke", admin=True)
def revoke_enrollment_token(req, token_id):
    with req.relay.lock:
        for t in req.relay.state["enrollmentTokens"]:
            if t.get("id") == token_id:
                t.setdefault("revokedAt", int(time.time() * 1000))
                return Reply.json(200, {})
    raise HttpError(404, "no such token")


# --- devices -----------------------------------------------------------------------------------

@route("GET", r"/api/devices")
def list_devices(req):
    # Encoding a large org's list takes the stand-in about 100 ms; it is encoded once per state.
    with req.relay.lock:
        body = req.relay.prepared("devices", lambda: json.dumps(
            {"devices": req.relay.state["devices"], "live": req.relay.state["live"]},
            separators=(",", ":")).encode())
    return Reply(200, body, {"Content-Type": "application/json"})


@route("POST", r"/api/devices/update", admin=True)
def request_update(req):
    ids = req.json().get("deviceIds")
    if not isinstance(ids, list) or not all(isinstance(i, str) for i in ids) or len(ids) > 100:
        raise HttpError(400, "deviceIds must be a list of at most 100 ids")
    results = []
    with req.relay.lock:
        known = {d.get("id"): d for d in req.relay.state["devices"]}
        for device_id in ids:
            if device_id not in known:
                results.append({"deviceId": device_id, "state": "not_found"})
            elif req.relay.state["live"].get(device_id, {}).get("status") == "online":
                results.append({"deviceId": device_id, "state": "sent"})
            else:
                results.append({"deviceId": device_id, "state": "offline"})
    return Reply.json(200, {"results": results})


@route("GET", r"/api/devices/(?P<device_id>[^/]+)")
def get_device(req, device_id):
    with req.relay.lock:
        detail = {"device": req.relay.device(device_id)}
        live = req.relay.state["live"].get(device_id)
        if live is not None:
            detail["live"] = live
        return Reply.json(200, detail)


@route("GET", r"/api/devices/(?P<device_id>[^/]+)/services")
def get_device_services(req, device_id):
    with req.relay.lock:
        dev = req.relay.device(device_id)
        return Reply.json(200, {"services": dev.get("services", []),
                                "policy": req.relay.state["policy"].get(device_id, [])})


@route("POST", r"/api/devices/(?P<device_id>[^/]+)/services/(?P<name>[^/]+)/enabled", admin=True)
def set_service_enabled(req, device_id, name):
    body = req.json()
    enabled, service_type = body.get("enabled"), body.get("type")
    if not isinstance(enabled, bool) or not isinstance(service_type, str):
        raise HttpError(400, "enabled and type are required")
    with req.relay.lock:
        dev = req.relay.device(device_id)
        declared = [s for s in dev.get("services", []) if s.get("name") == name]
        if declared and not declared[0].get("enabled", True) and enabled:
            raise HttpError(409, "disabled in the agent config")
        if not declared and service_type not in BUILTIN_SERVICE_TYPES:
            raise HttpError(400, "not a built-in service type")
        policy = req.relay.state["policy"].setdefault(device_id, [])
        for entry in policy:
            if entry.get("name") == name:
                entry.update(type=service_type, enabled=enabled)
                break
        else:
            policy.append({"name": name, "type": service_type, "enabled": enabled})
    return Reply.json(200, {})


@route("POST", r"/api/devices/(?P<device_id>[^/]+)/vouch", admin=True)
def vouch_device(req, device_id):
    sig = req.json().get("sig")
    if not isinstance(sig, str):
        raise HttpError(400, "sig is required")
    with req.relay.lock:
        if not req.relay.state["orgLocked"]:
            raise HttpError(409, "org has no lock")
        req.relay.device(device_id)["orgVouch"] = sig
    return Reply.json(200, {})


@route("POST", r"/api/devices/(?P<device_id>[^/]+)/revoke", admin=True)
def revoke_device(req, device_id):
    with req.relay.lock:
        req.relay.device(device_id)["status"] = "revoked"
    return Reply.json(200, {})


# Further routes live in modules beside this file.
importlib.import_module("org_routes").register(sys.modules[__name__])
importlib.import_module("auth_routes").register(sys.modules[__name__])


# --- the HTTP server ---------------------------------------------------------------------------

def load_wsbridge():
    here = os.path.dirname(os.path.abspath(__file__))
    if not os.path.exists(os.path.join(here, "wsbridge.py")):
        return None
    if here not in sys.path:
        sys.path.insert(0, here)
    return importlib.import_module("wsbridge")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def version_string(self):
        return "lab-relay"

    def setup(self):
        super().setup()
        self.conn_id = self.server.conn_ids[id(self.request)]

    def log_message(self, format, *args):  # the request log replaces the default stderr lines
        pass

    def handle_one_request(self):
        try:
            super().handle_one_request()
        except (ConnectionError, ssl.SSLError, TimeoutError):
            self.close_connection = True

    def _dispatch(self):
        relay = self.server.relay
        headers = {k.lower(): v for k, v in self.headers.items()}
        length = headers.get("content-length", "0")
        if not length.isdigit() or int(length) > MAX_BODY:
            self._send(Reply(413 if length.isdigit() else 400))
            self.close_connection = True
            return
        body = self.rfile.read(int(length)) if int(length) else b""
        req = Request(relay, self.conn_id, self.command, self.path, headers, body)
        auth, req.token = relay.token_record(headers)
        rule = relay.scripted(req.method, req.path)
        try:
            text = body.decode("utf-8")
        except UnicodeDecodeError:
            text = base64.b64encode(body).decode()
        relay.log("request", conn=self.conn_id, method=req.method, path=req.path,
                  query=req.query,
                  headers={k: v for k, v in headers.items() if k != "authorization"},
                  auth=auth, body=text, scripted=rule is not None)
        if rule is not None:
            self._scripted(rule)
            return
        if headers.get("upgrade", "").lower() == "websocket":
            bridge = load_wsbridge()
            if bridge is None:
                self._send(Reply.json(501, {"error": "no WebSocket endpoint in this relay"}))
                return
            self.close_connection = True
            bridge.handle(relay, req, self.connection, self.rfile, self.wfile)
            return
        try:
            reply = self._route(req, auth)
        finally:
            if req.method not in ("GET", "HEAD"):
                relay.changed()
        self._send(reply)

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = _dispatch

    def _route(self, req, auth):
        path_allowed = False
        for method, pattern, needs_auth, admin, fn in ROUTES:
            match = pattern.fullmatch(req.path)
            if not match:
                continue
            path_allowed = True
            if method != req.method:
                continue
            if needs_auth and auth != "ok":
                return Reply.json(401, {"error": "unauthorized"})
            if admin and req.token.get("role") != "admin":
                return Reply.json(403, {"error": "forbidden"})
            args = {k: urllib.parse.unquote(v) for k, v in match.groupdict().items()}
            try:
                return fn(req, **args)
            except HttpError as e:
                return Reply.json(e.status, {"error": e.message})
        return Reply.json(405 if path_allowed else 404, {"error": "no such route"})

    def _scripted(self, rule):
        if rule.get("delay"):
            time.sleep(float(rule["delay"]))
        if rule.get("close"):
            self.close_connection = True
            return
        if rule.get("stall"):
            self._hold()
            return
        if "json" in rule:
            reply = Reply.json(rule.get("status", 200), rule["json"])
        else:
            reply = Reply(rule.get("status", 200), rule.get("body", ""))
        reply.headers.update(rule.get("headers", {}))
        if rule.get("stallBody"):
            self._send_head(reply, reply.body[: len(reply.body) // 2])
            self._hold()
            return
        self._send(reply)

    def _hold(self):
        # Holds the connection without answering until the peer gives up.
        self.close_connection = True
        try:
            while self.rfile.read(1):
                pass
        except (ConnectionError, ssl.SSLError, OSError):
            pass

    def _send_head(self, reply, body=b""):
        # Head and body leave in one write: split writes meet the peer's delayed ACK and cost
        # tens of milliseconds per reply.
        self.send_response(reply.status)
        for name, value in reply.headers.items():
            self.send_header(name, value)
        if "content-length" not in {k.lower() for k in reply.headers}:
            self.send_header("Content-Length", str(len(reply.body)))
        self._headers_buffer.append(b"\r\n")
        self.wfile.write(b"".join(self._headers_buffer) + body)
        self._headers_buffer = []
        self.wfile.flush()

    def _send(self, reply):
        self._send_head(reply, reply.body)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 64

    def __init__(self, address, relay, tls_context):
        self.relay = relay
        self.tls_context = tls_context
        self.conn_ids = {}
        super().__init__(address, Handler)

    def get_request(self):
        sock, addr = self.socket.accept()
        # Relay frames are small and interactive; Nagle's wait for an ACK would stall each reply.
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        with self.relay.lock:
            self.relay.connections += 1
            conn = self.relay.connections
        self.relay.log("accept", conn=conn)
        if self.tls_context is not None:
            sock = self.tls_context.wrap_socket(sock, server_side=True,
                                                do_handshake_on_connect=False)
        self.conn_ids[id(sock)] = conn
        return sock, addr

    def finish_request(self, request, client_address):
        if self.tls_context is not None:
            try:
                request.settimeout(10)
                request.do_handshake()
                request.settimeout(None)
            except (ssl.SSLError, OSError) as e:
                self.relay.log("tls_error", conn=self.conn_ids.get(id(request)), error=str(e))
                return
        super().finish_request(request, client_address)

    def shutdown_request(self, request):
        self.conn_ids.pop(id(request), None)
        super().shutdown_request(request)

    def handle_error(self, request, client_address):
        pass  # a peer that went away mid-request is routine here


def main():
    p = argparse.ArgumentParser(description="lab stand-in for the relay HTTP API")
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--seed")
    p.add_argument("--script")
    p.add_argument("--log")
    p.add_argument("--tls-cert")
    p.add_argument("--tls-key")
    p.add_argument("--ws-bridge", help="the C++ WebSocket byte path (libdorv-lab-wsbridge.so)")
    args = p.parse_args()

    seed = {}
    if args.seed:
        with open(args.seed, encoding="utf-8") as f:
            seed = json.load(f)
    script = {}
    if args.script:
        with open(args.script, encoding="utf-8") as f:
            script = json.load(f)
    tls = None
    if args.tls_cert:
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(args.tls_cert, args.tls_key)

    relay = Relay(seed, script, args.log)
    if args.ws_bridge:
        bridge = load_wsbridge()
        try:
            bridge.use_native(relay, args.ws_bridge)
        except (OSError, AttributeError) as e:
            sys.exit("cannot load the WebSocket bridge %s: %s" % (args.ws_bridge, e))
    server = Server((args.host, args.port), relay, tls)
    signal.signal(signal.SIGTERM, lambda *_: threading.Thread(target=server.shutdown).start())
    # One write for the whole line, so a reader that stops at the line break never misses part
    # of it; a reader that has gone away does not stop the relay.
    try:
        os.write(sys.stdout.fileno(), b"%d\n" % server.server_address[1])
    except OSError:
        pass
    try:
        server.serve_forever(poll_interval=0.1)
    except KeyboardInterrupt:
        pass
    server.server_close()


if __name__ == "__main__":
    main()
