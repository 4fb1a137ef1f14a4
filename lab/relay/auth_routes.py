#!/usr/bin/env python3
"""Browser sign-in routes of the lab relay: /cli/auth/start and /cli/auth/poll, unauthenticated.

relay.py calls register(relay_module) once, after its own routes. Until it does, run this file in
its place (same arguments): it loads relay.py, adds these routes and starts the relay.

Seed member used here (optional; every field optional):
    "auth": {"outcome": "approve",       # "approve", "deny" (poll answers 403) or "expire" (410)
             "pendingPolls": 0,          # polls answered "authorization_pending" before the outcome
             "interval": 1,              # "interval" of the start reply, seconds
             "expiresIn": 600,           # "expires_in" of the start reply, seconds
             "userCode": "LABC-ODE1",
             "verificationUri": null,    # default: http://<Host header>/activate
             "token": "lab-token",       # the API token an approval hands out (added to "tokens"
             "role": "admin",            #   with this role when it is not there yet)
             "email": null, "org": null} # default: the seed account's email and org name;
                                         # give "" to leave the member out of the reply
Each start creates a device code; a poll with an unknown or used-up code gets 400.
"""

import os
import secrets
import sys
import urllib.parse

DEFAULT_AUTH = {"outcome": "approve", "pendingPolls": 0, "interval": 1, "expiresIn": 600,
                "userCode": "LABC-ODE1", "verificationUri": None, "token": "lab-token",
                "role": "admin", "email": None, "org": None}


def register(relay):
    if getattr(relay, "_auth_routes_registered", False):
        return
    relay._auth_routes_registered = True
    route, Reply, HttpError = relay.route, relay.Reply, relay.HttpError

    def settings(req):
        with req.relay.lock:
            merged = dict(DEFAULT_AUTH)
            merged.update(req.relay.state.get("auth") or {})
            return merged

    @route("POST", r"/cli/auth/start", auth=False)
    def auth_start(req):
        body = req.json()
        for name in ("cliVersion", "hostname"):
            if not isinstance(body.get(name), str):
                raise HttpError(400, name + " must be a string")
        conf = settings(req)
        code = secrets.token_urlsafe(24)
        with req.relay.lock:
            req.relay.state.setdefault("authSessions", {})[code] = {
                "polls": 0, "hostname": body["hostname"]}
        uri = conf["verificationUri"] or "http://%s/activate" % req.headers.get("host", "127.0.0.1")
        complete = uri + "?" + urllib.parse.urlencode({"code": conf["userCode"]})
        return Reply.json(200, {"device_code": code, "user_code": conf["userCode"],
                                "verification_uri": uri, "verification_uri_complete": complete,
                                "interval": conf["interval"], "expires_in": conf["expiresIn"]})

    @route("POST", r"/cli/auth/poll", auth=False)
    def auth_poll(req):
        body = req.json()
        code = body.get("device_code")
        conf = settings(req)
        with req.relay.lock:
            sessions = req.relay.state.setdefault("authSessions", {})
            session = sessions.get(code) if isinstance(code, str) else None
            if session is None:
                raise HttpError(400, "unknown device_code")
            session["polls"] += 1
            if session["polls"] <= conf["pendingPolls"]:
                return Reply.json(200, {"status": "authorization_pending"})
            del sessions[code]
            if conf["outcome"] == "deny":
                return Reply.json(403, {"status": "denied"})
            if conf["outcome"] == "expire":
                return Reply.json(410, {"status": "expired"})
            tokens = req.relay.state["tokens"]
            if not any(t.get("token") == conf["token"] for t in tokens):
                tokens.append({"token": conf["token"], "role": conf["role"]})
            account = req.relay.state["account"]
            email = conf["email"] if conf["email"] is not None else account.get("email")
            org = conf["org"] if conf["org"] is not None else account.get("org", {}).get("name")
        reply = {"status": "approved", "token": conf["token"]}
        if email:
            reply["email"] = email
        if org:
            reply["org"] = org
        return Reply.json(200, reply)


if __name__ == "__main__":
    here = os.path.dirname(os.path.abspath(__file__))
    if here not in sys.path:
        sys.path.insert(0, here)
    import relay as relay_module
    register(relay_module)
    relay_module.main()
