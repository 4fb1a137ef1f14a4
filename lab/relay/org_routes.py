"""Org and TURN-credential routes of the lab relay: the org lock and its retirement, lock queries,
custodians, the operator queue, and short-lived TURN credentials for a TURN server named in the seed.

relay.py calls register(relay_module) once, after its own routes.

Seed members used here (all optional):
    "orgLocked": false, "orgKey": null,
    "retirements": [{"orgKey": ..., "unlockSig": ...}],
    "adoptions": {"dev_x": "sig"},                     # devices the current lock adopted
    "custodians": [{"operatorKey": ..., "label": ..., "envelope": ...}],
    "operators": [{"operatorKey": ..., "label": ..., "grantLabel": ..., "grantSig": ...}],
    "lockReports": {"dev_x": {"seed": ...,        # base64url 32-byte seed of the device key
                              "orgKey": ...,      # the key it reports; "current" for the key in
                                                  # force, null or absent for no lock
                              "nonce": ...}},     # optional: echo this instead of the nonce asked
                                                  # (a device of the seed answers the lock query
                                                  # with a report signed by that seed)
    "turn": {"urls": ["turn:127.0.0.1:3478?transport=udp", ...],
             "stunUrls": ["stun:127.0.0.1:3478"],        # offered as an entry without credentials
             "username": ..., "credential": ...}        # fixed credentials, or
             "secret": ...}                             # time-limited ones for a TURN server that
                                                        # shares this secret (user "expiry:org")
Roles: turning the lock on or off needs a token whose role is "owner"; custodians and grants need
"owner" or "admin"; reading and announcing need any known token.
"""

import base64
import hashlib
import hmac
import time

MAX_QUERIES = 1000
MAX_TTL = 7 * 24 * 3600

# --- Ed25519 signing (RFC 8032), enough for the stand-in devices' signed reports ---------------

_P = 2 ** 255 - 19
_Q = 2 ** 252 + 27742317777372353535851937790883648493
_D = -121665 * pow(121666, _P - 2, _P) % _P
_GY = 4 * pow(5, _P - 2, _P) % _P
_GX = 15112221349535400772501151409588531511454012693041857206046113283949847762202
_G = (_GX, _GY, 1, _GX * _GY % _P)


def _add(a, b):
    x = (a[1] - a[0]) * (b[1] - b[0]) % _P
    y = (a[1] + a[0]) * (b[1] + b[0]) % _P
    c = 2 * a[3] * b[3] * _D % _P
    d = 2 * a[2] * b[2] % _P
    e, f, g, h = y - x, d - c, d + c, y + x
    return (e * f, g * h, f * g, e * h)


def _mul(s, pt):
    acc = (0, 1, 1, 0)
    while s > 0:
        if s & 1:
            acc = _add(acc, pt)
        pt = _add(pt, pt)
        s >>= 1
    return acc


def _compress(pt):
    zinv = pow(pt[2], _P - 2, _P)
    x, y = pt[0] * zinv % _P, pt[1] * zinv % _P
    return int.to_bytes(y | ((x & 1) << 255), 32, "little")


def _h(data):
    return int.from_bytes(hashlib.sha512(data).digest(), "little")


def ed25519_public(seed):
    h = hashlib.sha512(seed).digest()
    a = (int.from_bytes(h[:32], "little") & ((1 << 254) - 8)) | (1 << 254)
    return _compress(_mul(a, _G))


def ed25519_sign(seed, msg):
    h = hashlib.sha512(seed).digest()
    a = (int.from_bytes(h[:32], "little") & ((1 << 254) - 8)) | (1 << 254)
    pub = _compress(_mul(a, _G))
    r = _h(h[32:] + msg) % _Q
    big_r = _compress(_mul(r, _G))
    s = (r + (_h(big_r + pub + msg) % _Q) * a) % _Q
    return big_r + int.to_bytes(s, 32, "little")


def b64url(data):
    return base64.urlsafe_b64encode(data).decode().rstrip("=")


def unb64url(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def register(relay):
    route, Reply, HttpError = relay.route, relay.Reply, relay.HttpError

    def need_role(req, *roles):
        if req.token.get("role") not in roles:
            raise HttpError(403, "forbidden")

    def text_member(body, name):
        value = body.get(name)
        if not isinstance(value, str) or not value:
            raise HttpError(400, name + " must be a non-empty string")
        return value

    def online(state, device_id):
        return state["live"].get(device_id, {}).get("status") == "online"

    def org_state(state):
        state.setdefault("orgLocked", False)
        state.setdefault("orgKey", None)
        for key, empty in (("retirements", []), ("adoptions", {}), ("custodians", []),
                           ("operators", [])):
            state.setdefault(key, empty)
        return state

    def remove_keyed(req, member, key, missing):
        """Takes the entry of operator key `key` out of the org's list `member`; 404 `missing` when
        it holds none. Owners and admins only."""
        need_role(req, "owner", "admin")
        with req.relay.lock:
            st = org_state(req.relay.state)
            kept = [e for e in st[member] if e.get("operatorKey") != key]
            if len(kept) == len(st[member]):
                raise HttpError(404, missing)
            st[member] = kept
        return Reply.json(200, {})

    # --- org lock ------------------------------------------------------------------------------

    @route("GET", r"/api/org/lock")
    def get_org_lock(req):
        with req.relay.lock:
            st = org_state(req.relay.state)
            reply = {"retirements": st["retirements"]}
            if st["orgLocked"] and st["orgKey"]:
                reply["orgKey"] = st["orgKey"]
            return Reply.json(200, reply)

    @route("POST", r"/api/org/lock")
    def post_org_lock(req):
        need_role(req, "owner")
        body = req.json()
        org_key = text_member(body, "orgKey")
        adoptions = body.get("adoptions")
        if not isinstance(adoptions, list):
            raise HttpError(400, "adoptions must be a list")
        adopted = {}
        for entry in adoptions:
            if not isinstance(entry, dict):
                raise HttpError(400, "an adoption is an object")
            adopted[text_member(entry, "deviceId")] = text_member(entry, "sig")
        with req.relay.lock:
            st = org_state(req.relay.state)
            if st["orgLocked"] and st["orgKey"] != org_key:
                raise HttpError(409, "locked to a different key")
            known = {d.get("id") for d in st["devices"]}
            unknown = [d for d in adopted if d not in known]
            if unknown:
                raise HttpError(400, "no such device: " + unknown[0])
            st["orgLocked"], st["orgKey"] = True, org_key
            st["adoptions"].update(adopted)
            for dev in st["devices"]:
                if dev.get("id") in adopted:
                    dev["orgVouch"] = adopted[dev["id"]]
            pushed = sum(1 for d in adopted if online(st, d))
            return Reply.json(200, {"devices": len(adopted), "pushed": pushed})

    @route("POST", r"/api/org/lock/off")
    def post_org_unlock(req):
        need_role(req, "owner")
        sig = text_member(req.json(), "sig")
        with req.relay.lock:
            st = org_state(req.relay.state)
            if not st["orgLocked"]:
                raise HttpError(409, "org has no lock")
            st["retirements"].append({"orgKey": st["orgKey"], "unlockSig": sig})
            st["orgLocked"], st["orgKey"], st["adoptions"] = False, None, {}
            reached = sum(1 for d in st["devices"] if online(st, d.get("id")))
            return Reply.json(200, {"devices": reached})

    @route("POST", r"/api/org/lock/query")
    def post_org_lock_query(req):
        queries = req.json().get("queries")
        if not isinstance(queries, list) or len(queries) > MAX_QUERIES:
            raise HttpError(400, "queries must be a list of at most %d entries" % MAX_QUERIES)
        results = []
        with req.relay.lock:
            st = org_state(req.relay.state)
            known = {d.get("id"): d for d in st["devices"]}
            for q in queries:
                if not isinstance(q, dict):
                    raise HttpError(400, "a query is an object")
                device_id = text_member(q, "deviceId")
                text_member(q, "nonce")
                if device_id not in known:
                    results.append({"deviceId": device_id, "state": "not_found"})
                    continue
                # A device with a seeded report answers; any other connected one stays silent.
                result = {"deviceId": device_id,
                          "state": "no_reply" if online(st, device_id) else "offline"}
                answer = st.get("lockReports", {}).get(device_id)
                if answer is not None:
                    org_key = answer.get("orgKey")
                    if org_key == "current":
                        org_key = st["orgKey"] if st["orgLocked"] else None
                    nonce = answer.get("nonce", q["nonce"])
                    text = "dorv-org-status-v1:%s|%s" % (nonce, org_key or "")
                    sig = ed25519_sign(unb64url(answer["seed"]), text.encode())
                    report = {"nonce": nonce, "sig": b64url(sig)}
                    if org_key:
                        report["orgKey"] = org_key
                    result["state"], result["report"] = "report", report
                if known[device_id].get("publicKey"):
                    result["deviceKey"] = known[device_id]["publicKey"]
                adopted_sig = st["adoptions"].get(device_id) or known[device_id].get("orgVouch")
                if adopted_sig:
                    result["vouch"] = {"adopted": {"sig": adopted_sig}}
                results.append(result)
        return Reply.json(200, {"results": results})

    # --- custodians ----------------------------------------------------------------------------

    @route("GET", r"/api/org/custodians")
    def list_custodians(req):
        with req.relay.lock:
            return Reply.json(200, {"custodians": org_state(req.relay.state)["custodians"]})

    @route("POST", r"/api/org/custodians")
    def add_custodian(req):
        need_role(req, "owner", "admin")
        body = req.json()
        entry = {name: text_member(body, name) for name in ("operatorKey", "label", "envelope")}
        with req.relay.lock:
            st = org_state(req.relay.state)
            if not st["orgLocked"]:
                raise HttpError(409, "org has no lock")
            st["custodians"] = [c for c in st["custodians"]
                                if c.get("operatorKey") != entry["operatorKey"]] + [entry]
        return Reply.json(200, {})

    @route("POST", r"/api/org/custodians/(?P<key>[^/]+)/remove")
    def remove_custodian(req, key):
        return remove_keyed(req, "custodians", key, "no such custodian")

    # --- operator queue ------------------------------------------------------------------------

    @route("GET", r"/api/org/operators")
    def list_operators(req):
        with req.relay.lock:
            return Reply.json(200, {"operators": org_state(req.relay.state)["operators"]})

    @route("POST", r"/api/org/operators")
    def announce_operator(req):
        body = req.json()
        key, label = text_member(body, "operatorKey"), text_member(body, "label")
        with req.relay.lock:
            st = org_state(req.relay.state)
            for op in st["operators"]:
                if op.get("operatorKey") == key:
                    op["label"] = label
                    break
            else:
                st["operators"].append({"operatorKey": key, "label": label})
        return Reply.json(200, {})

    @route("POST", r"/api/org/operators/(?P<key>[^/]+)/grant")
    def grant_operator(req, key):
        need_role(req, "owner", "admin")
        body = req.json()
        label, sig = text_member(body, "label"), text_member(body, "sig")
        with req.relay.lock:
            for op in org_state(req.relay.state)["operators"]:
                if op.get("operatorKey") == key:
                    op["grantLabel"], op["grantSig"] = label, sig
                    return Reply.json(200, {})
        raise HttpError(404, "no such machine in the queue")

    @route("POST", r"/api/org/operators/(?P<key>[^/]+)/remove")
    def remove_operator(req, key):
        return remove_keyed(req, "operators", key, "no such machine in the queue")

    # --- TURN credentials ----------------------------------------------------------------------

    @route("GET", r"/api/turn-credentials")
    def turn_credentials(req):
        ttl = req.query.get("ttl", ["86400"])
        if len(ttl) != 1 or not ttl[0].isdigit() or not 0 < int(ttl[0]) <= MAX_TTL:
            raise HttpError(400, "ttl must be a number of seconds up to %d" % MAX_TTL)
        with req.relay.lock:
            turn = dict(req.relay.state.get("turn") or {})
            org = req.relay.state["account"].get("org", {}).get("id", "org")
        servers = []
        if turn.get("stunUrls"):
            servers.append({"urls": list(turn["stunUrls"])})
        if turn.get("urls"):
            entry = {"urls": list(turn["urls"])}
            if "secret" in turn:
                user = "%d:%s" % (int(time.time()) + int(ttl[0]), org)
                mac = hmac.new(turn["secret"].encode(), user.encode(), hashlib.sha1).digest()
                entry["username"], entry["credential"] = user, base64.b64encode(mac).decode()
            else:
                entry["username"] = turn.get("username", "lab")
                entry["credential"] = turn.get("credential", "lab")
            servers.append(entry)
        return Reply.json(200, {"iceServers": servers})
