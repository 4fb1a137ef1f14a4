#!/usr/bin/env python3
"""The NAT matrix with whole sessions: for every pairing of an operator NAT kind and a device NAT
kind, a real `dorv connect` in the operator's namespace to the lab device agent in the device's
namespace (lab/nat/natlab.sh), with the lab relay on the public segment handing out credentials for
the lab's coturn. One download per pairing through the forwarded port; a table of the path the
session reported (`dp_path`: path, transport, reason, punch and connect times), the time from
starting `dorv connect` to the first byte of the download, and whether every byte came exactly.

  sessions.py --build BUILD_DIR [--check] [--jobs N] [--bytes N] [--pairs OP:DEV,...]

--check compares path, transport, reason, the offers' generations and the bytes (never times) with
what each pairing must give and exits 1 on any difference. Needs root; exits 77 (skipped) without
it or without the lab's tools. SESSIONS_KEEP=DIR keeps each lab's folder there (the relay's log,
each pairing's agent output and dorv's standard error; DORV_LOG reaches both programs).
"""
import argparse
import hashlib
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
from matrix import KINDS, SKIP, expected, lab_env, lab_missing, natlab, pairings, run_pool  # noqa: E402

NSEND = os.path.join(HERE, "nsend.py")
SEED = 26
# dorv sends its token in the clear only to this machine's own loopback: in the operator's
# namespace a TCP forwarder on its loopback carries the connection to the relay, across the NAT.
OP_RELAY_PORT = 8443


def expected_session(op, dev):
    """(path, transport, reason, offer generations) that a session of the pairing must report."""
    path, transport, reason = expected(op, dev)
    if path == "relay":
        path = "turn"
    if "blocked" in (op, dev):
        # A side without UDP allocates over TLS; when only the device does, its TLS relay
        # candidate moves the operator's allocation to TLS as well, with a second offer.
        transport = "tls4"
    gens = [0, 1] if dev == "blocked" and op != "blocked" else [0]
    return path, transport, None if reason == "-" else reason, gens


def inns(env, side, args, **kw):
    return subprocess.Popen(["ip", "netns", "exec", env["NATLAB_%s_NS" % side.upper()], *args],
                            start_new_session=True, **kw)


def read_line(p, prefix, limit=20.0):
    """The first line of p's output that starts with `prefix`, or None."""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        line = p.stdout.readline()
        if not line:
            return None
        line = line.decode(errors="replace") if isinstance(line, bytes) else line
        if line.startswith(prefix):
            return line
    return None


def relay_messages(log, offset):
    out = []
    try:
        with open(log) as f:
            f.seek(offset)
            for line in f:
                try:
                    ev = json.loads(line)
                except ValueError:
                    continue
                if ev.get("event") == "ws_frame" and str(ev.get("t", "")).startswith("dp_"):
                    out.append(ev)
    except OSError:
        pass
    return out


class LabRun:
    """One lab (one TAG) with its relay; pairings run one after another on it."""

    def __init__(self, tag, build, nbytes):
        self.tag, self.build, self.nbytes = tag, build, nbytes
        self.dir = "/tmp/dorvnat-%s" % tag
        r = natlab("up", tag, check=False)
        if r.returncode != 0:
            raise RuntimeError("natlab up: " + r.stdout[-500:])
        self.env = lab_env(tag)
        self.relay_log = os.path.join(self.dir, "relay.log")
        seed = {"tokens": [{"token": "lab-token", "role": "admin"}],
                "agentTokens": {"dev_alpha": "agent-secret"},
                "devices": [{"id": "dev_alpha", "name": "alpha", "status": "active", "connectedAt": 1700000000000,
                             "services": [{"name": "bulk", "type": "tcp", "port": 9, "enabled": True}]}],
                "turn": {"urls": [self.env["NATLAB_TURN_URL"]], "username": self.env["NATLAB_TURN_USER"],
                         "credential": self.env["NATLAB_TURN_PASSWORD"]}}
        with open(os.path.join(self.dir, "seed.json"), "w") as f:
            json.dump(seed, f)
        with open(os.path.join(self.dir, "agent-token"), "w") as f:
            f.write("agent-secret\n")
        # The relay lives in the public namespace, which rebuilding a side leaves alone.
        self.relay = inns(self.env, "pub", ["python3", os.path.join(ROOT, "lab/relay/relay.py"), "--host",
                                            self.env["NATLAB_RELAY_IP"], "--port", "443", "--seed",
                                            os.path.join(self.dir, "seed.json"), "--log", self.relay_log],
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(100):
            if (self.env["NATLAB_RELAY_IP"] + ":443") in natlab("exec", tag, "pub", "ss", "-ltn").stdout:
                break
            time.sleep(0.1)
        else:
            raise RuntimeError("the lab relay did not start")

    def pairing(self, n, op, dev):
        natlab("side", self.tag, "op", op)
        natlab("side", self.tag, "dev", dev)
        work = os.path.join(self.dir, "s%d" % n)
        os.makedirs(os.path.join(work, "home"))
        env = self.env
        procs = []
        try:
            # The device's side: the download's source and the agent (both end with the namespace).
            src = inns(env, "dev", ["python3", NSEND, "source", str(self.nbytes), str(SEED)], stdout=subprocess.PIPE)
            procs.append(src)
            line = read_line(src, "port ")
            if not line:
                raise RuntimeError("the source did not start")
            agent_out = open(os.path.join(work, "agent.out"), "w+")
            agent = inns(env, "dev", ["env", "DORV_NAT_PROBE=" + env["NATLAB_NAT_PROBE"],
                                      os.path.join(self.build, "lab/agent/dorv-lab-agent"), "--relay",
                                      "http://%s:443" % env["NATLAB_RELAY_IP"], "--device", "dev_alpha",
                                      "--token-file", os.path.join(self.dir, "agent-token"),
                                      "--service", "bulk=tcp:127.0.0.1:%s" % line.split()[1],
                                      "--turn-tls", env["NATLAB_TLS_SERVER"], "--turn-roots", env["NATLAB_CA"]],
                         stdout=agent_out, stderr=subprocess.STDOUT)
            procs.append(agent)
            fwd = inns(env, "op", ["socat", "TCP-LISTEN:%d,bind=127.0.0.1,reuseaddr,fork" % OP_RELAY_PORT,
                                   "TCP:%s:443" % env["NATLAB_RELAY_IP"]],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            procs.append(fwd)
            deadline = time.monotonic() + 15
            while time.monotonic() < deadline:
                agent_out.seek(0)
                ready = "waiting" in agent_out.read()
                if ready and ("127.0.0.1:%d" % OP_RELAY_PORT) in natlab("exec", self.tag, "op", "ss", "-ltn").stdout:
                    break
                time.sleep(0.05)
            else:
                raise RuntimeError("the agent or the forwarder did not start")
            config = os.path.join(work, "config.json")
            with open(config, "w") as f:
                json.dump({"relay_url": "http://127.0.0.1:%d" % OP_RELAY_PORT, "api_token": "lab-token"}, f)
            offset = os.path.getsize(self.relay_log) if os.path.exists(self.relay_log) else 0

            # The operator's side: a whole `dorv connect`, then one download through its port.
            home = os.path.join(work, "home")
            err = open(os.path.join(work, "connect.err"), "w+")
            started = time.time()
            connect = inns(env, "op", ["env", "HOME=" + home, "XDG_CONFIG_HOME=" + home, "NO_COLOR=1",
                                       "DORV_NAT_PROBE=" + env["NATLAB_NAT_PROBE"],
                                       "DORV_TEST_TURN_TLS=" + env["NATLAB_TLS_SERVER"],
                                       "DORV_TEST_TURN_ROOTS=" + env["NATLAB_CA"],
                                       os.path.join(self.build, "cli/dorv"), "--config", config, "connect", "alpha",
                                       "--service", "bulk", "--port", "0"],
                           stdout=subprocess.PIPE, stderr=err, stdin=subprocess.DEVNULL)
            procs.append(connect)
            line = read_line(connect, "listening on ")
            fields = {}
            if line:
                port = line.split("127.0.0.1:")[1].split()[0]
                fetch = subprocess.run(["ip", "netns", "exec", env["NATLAB_OP_NS"], "python3", NSEND, "fetch", port],
                                       capture_output=True, text=True, timeout=180)
                out = fetch.stdout.strip().splitlines()
                fields = dict(kv.split("=", 1) for kv in out[-1].split()) if out else {}
            connect.send_signal(signal.SIGINT)
            try:
                code = connect.wait(timeout=20)
            except subprocess.TimeoutExpired:
                code = None
            err.seek(0)
            msgs = relay_messages(self.relay_log, offset)
            return {"op": op, "dev": dev, "fields": fields, "started": started, "code": code,
                    "paths": [m for m in msgs if m["t"] == "dp_path"],
                    "gens": [m.get("gen") for m in msgs if m["t"] == "dp_offer"], "stderr": err.read()[-1500:]}
        finally:
            for p in procs:
                if p.poll() is None:
                    try:
                        os.killpg(p.pid, signal.SIGKILL)
                    except OSError:
                        pass
                    p.wait()

    def close(self):
        if os.environ.get("SESSIONS_KEEP"):
            shutil.copytree(self.dir, os.path.join(os.environ["SESSIONS_KEEP"], self.tag), dirs_exist_ok=True,
                            ignore=shutil.ignore_patterns("*.key", "coturn", "stun"))
        if self.relay.poll() is None:
            os.killpg(self.relay.pid, signal.SIGKILL)
            self.relay.wait()
        natlab("down", self.tag, check=False)


def summary(r, digest, nbytes):
    """(path, transport, reason, gens), whether the bytes are exact, time to first byte in s."""
    p = r["paths"][-1] if r["paths"] else {}
    got = (p.get("path"), p.get("transport"), p.get("reason"), r["gens"])
    f = r["fields"]
    exact = f.get("end") == "eof" and f.get("bytes") == str(nbytes) and f.get("sha256") == digest
    first = float(f.get("first", -1))
    return got, exact, (first - r["started"]) if first > 0 else None, p


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--check", action="store_true")
    ap.add_argument("--jobs", type=int, default=3)
    ap.add_argument("--bytes", type=int, default=4 << 20)
    ap.add_argument("--pairs", default="")
    a = ap.parse_args()
    why = lab_missing(("socat",))
    if why:
        print(why)
        return SKIP
    build = os.path.abspath(a.build)
    for exe in ("cli/dorv", "lab/agent/dorv-lab-agent"):
        if not os.access(os.path.join(build, exe), os.X_OK):
            print("sessions: %s is not built in %s" % (exe, build))
            return 1
    try:
        pairs = pairings(a.pairs) if a.pairs else [(o, d) for o in KINDS for d in KINDS]
    except ValueError as e:
        print(e, file=sys.stderr)
        return 2
    digest = hashlib.sha256(random.Random(SEED).randbytes(a.bytes)).hexdigest()
    jobs = max(1, min(a.jobs, len(pairs)))
    tags = ["s%dj%d" % (os.getpid() % 1000000, i) for i in range(jobs)]
    labs = []

    def down_all(*_):
        for t in tags:
            natlab("down", t, check=False)
        sys.exit(1)
    signal.signal(signal.SIGTERM, down_all)
    started = time.time()
    natlab("sweep", check=False)
    try:
        for t in tags:
            labs.append(LabRun(t, build, a.bytes))
        rows = run_pool(labs, pairs, LabRun.pairing,
                        lambda i, op, dev, e: {"op": op, "dev": dev, "fields": {}, "started": 0, "code": None,
                                               "paths": [], "gens": [], "stderr": "lab: %s" % e})
    finally:
        for lab in labs:
            lab.close()
        for t in tags:
            natlab("down", t, check=False)

    print("| operator NAT | device NAT | path | transport | reason | offers | punch ms | connect ms "
          "| first byte s | exact |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    errors = []
    for r in rows:
        got, exact, ttfb, p = summary(r, digest, a.bytes)
        print("| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |" % (
            r["op"], r["dev"], got[0], got[1], got[2] or "-", ",".join(map(str, got[3])), p.get("punchMs", "-"),
            p.get("connectMs", "-"), "%.2f" % ttfb if ttfb is not None else "-", "yes" if exact else "no"))
        want = expected_session(r["op"], r["dev"])
        if got != want or not exact:
            errors.append("%s x %s: want %s and %d bytes exact, got %s, download %s, exit %s\n  dorv: %s" % (
                r["op"], r["dev"], want, a.bytes, got, r["fields"], r["code"], r["stderr"].strip()[-800:]))
    print("(%d pairings, %d bytes each, %.0f s)" % (len(pairs), a.bytes, time.time() - started))
    if not a.check:
        return 0
    for e in errors:
        print("FAIL " + e)
    print("%d passed, %d failed" % (len(rows) - len(errors), len(errors)))
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
