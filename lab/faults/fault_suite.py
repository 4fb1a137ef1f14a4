#!/usr/bin/env python3
"""Fault injection against the lab, every part its own process: the lab relay, the lab device
agent, the real `dorv`, and a fault-injecting proxy (fault_proxy.py) between dorv and the relay.

Each trial starts a fresh lab, carries one 100 MB stream from a device service to the local reader
through `dorv connect` (a TCP reader) or `dorv stdio` (a pipe reader), checks it by sha256 against
what the service sent, and injects one fault part-way:

  must fail    the relay killed, the agent killed, the relay paused past the silence bound, one
               record dropped / altered / replayed, an idle tunnel whose relay restarts, a relay
               that accepts TCP and never answers, one that answers the upgrade and then nothing.
               Intended: the TCP reader sees a reset (never a clean end with short data), the
               command exits non-zero within its bound, naming the cause on standard error.
  must carry   a delayed path, a relay paused for less than the bound, a blackhole that heals,
               and (as root, with nft) a lossy path: the trial runs in a network namespace of its
               own whose loopback drops a share of the TCP packets at random.
               Intended: every byte arrives (sha256 equal) and the command ends cleanly.

The relay bounds are shortened through dorv's test-only DORV_TEST_RELAY_BOUNDS so that a trial
takes seconds, not minutes. Prints one line per trial and "faults tried: N, ended as intended: M";
exits 1 unless every trial ended as intended.

    fault_suite.py --build BUILD_DIR [--only NAME] [--size MB]

The relay runs with its C++ WebSocket byte path when that is built; DORV_FAULTS_PYTHON_BRIDGE=1
keeps it on the Python one.
"""
# --loss PCT is the suite's own switch for the lossy trials, set when it runs itself inside the
# network namespace.

import argparse
import hashlib
import json
import os
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
from fault_proxy import FaultProxy  # noqa: E402

BOUNDS = {"upgrade": 3000, "answer": 3000, "keepalive": 1000, "silence": 3000}
# A command has this long after its fault to end; far above every bound, it only catches hangs.
END_LIMIT = 25.0
TRIGGER = 16 << 20  # the fault goes in once this much has reached the reader


_held_ports = []


def free_port():
    """A loopback TCP port of this process's own: the probe stays bound (never listening, with
    SO_REUSEADDR) until the process ends. Closed at once, the port was free for anyone, and another
    call, another suite's server or a connection's own port could take it before the server meant
    for it bound it. Automatic port choice skips a bound port; the relay, sshd and coturn set
    SO_REUSEADDR too, so they can still bind it and listen."""
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", 0))
    _held_ports.append(s)
    return s.getsockname()[1]


def wait_port(port, limit=10.0):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


def wait_agent(out, start=0, limit=10.0):
    """Returns once the lab agent writing to `out` (its output file, open for reading) has said
    "waiting" past `start` (where the file ended when it started): it has reached the relay."""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        out.seek(start)
        if "waiting" in out.read():
            return
        time.sleep(0.05)
    raise RuntimeError("the lab agent did not reach the relay")


def reap(procs, limit=5.0):
    """Waits for each of `procs`, already told to end, up to `limit` seconds each."""
    for p in procs:
        try:
            p.wait(timeout=limit)
        except subprocess.TimeoutExpired:
            pass


def start_relay(spawn, build, port, seed, log=None, script=None):
    """The lab relay on `port` with `seed` (and its fixed replies in `script`), started through
    `spawn`; waits until it listens."""
    args = [sys.executable, os.path.join(ROOT, "lab/relay/relay.py"), "--host", "127.0.0.1",
            "--port", str(port), "--seed", seed] + (["--log", log] if log else []) + (["--script", script] if script else [])
    # The relay's C++ byte path when it is built (as the lab runs it), else its Python one.
    bridge = os.path.join(build, "lab/relay/libdorv-lab-wsbridge.so")
    if os.path.exists(bridge) and not os.environ.get("DORV_FAULTS_PYTHON_BRIDGE"):
        args += ["--ws-bridge", bridge]
    relay = spawn(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if not wait_port(port):
        raise RuntimeError("the lab relay did not start")
    return relay


class Source:
    """The device's service: sends the payload to every connection, then ends it in order."""

    def __init__(self, payload):
        self.payload = payload
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._send, args=(conn,), daemon=True).start()

    def _send(self, conn):
        view = memoryview(self.payload)
        try:
            for at in range(0, len(view), 1 << 20):
                conn.sendall(view[at:at + (1 << 20)])
            conn.shutdown(socket.SHUT_WR)
            while conn.recv(65536):
                pass
        except OSError:
            pass
        conn.close()

    def close(self):
        self.listener.close()


class Lab:
    """One relay, one agent, one proxy and a dorv configuration that goes through the proxy."""

    def __init__(self, build, source_port, work):
        self.build, self.work = build, work
        self.procs = []
        self.source_port = source_port
        self.relay_port = free_port()
        seed = {"tokens": [{"token": "lab-token", "role": "admin"}],
                "agentTokens": {"dev_alpha": "agent-secret"},
                "devices": [{"id": "dev_alpha", "name": "alpha", "status": "active",
                             "connectedAt": 1700000000000,
                             "services": [{"name": "bulk", "type": "tcp", "port": 9, "enabled": True}]}],
                "policy": {}}
        with open(os.path.join(work, "seed.json"), "w") as f:
            json.dump(seed, f)
        with open(os.path.join(work, "agent-token"), "w") as f:
            f.write("agent-secret\n")
        self.start_relay()
        self.proxy = FaultProxy(self.relay_port)
        self.agent = None
        self.start_agent()
        self.config = os.path.join(work, "config.json")
        with open(self.config, "w") as f:
            json.dump({"relay_url": "http://127.0.0.1:%d" % self.proxy.port, "api_token": "lab-token"}, f)

    def spawn(self, args, **kw):
        p = subprocess.Popen(args, start_new_session=True, **kw)
        self.procs.append(p)
        return p

    def start_relay(self):
        self.relay = start_relay(self.spawn, self.build, self.relay_port, os.path.join(self.work, "seed.json"))

    def start_agent(self):
        out = open(os.path.join(self.work, "agent.out"), "w+")
        self.agent = self.spawn([os.path.join(self.build, "lab/agent/dorv-lab-agent"),
                                 "--relay", "http://127.0.0.1:%d" % self.relay_port, "--device", "dev_alpha",
                                 "--token-file", os.path.join(self.work, "agent-token"),
                                 "--service", "bulk=tcp:127.0.0.1:%d" % self.source_port],
                                stdout=out, stderr=subprocess.DEVNULL)
        wait_agent(out)

    def env(self):
        e = dict(os.environ)
        e.update({"HOME": self.work, "XDG_CONFIG_HOME": self.work, "NO_COLOR": "1",
                  "DORV_TEST_RELAY_BOUNDS": ",".join("%s=%d" % kv for kv in BOUNDS.items())})
        e.pop("DORV_LOG", None)
        return e

    def dorv(self, args, **kw):
        return self.spawn([os.path.join(self.build, "cli/dorv"), "--config", self.config] + args,
                          env=self.env(), **kw)

    def close(self):
        self.proxy.close()
        for p in self.procs:
            if p.poll() is None:
                try:
                    os.kill(p.pid, signal.SIGCONT)
                    p.kill()
                except OSError:
                    pass
        reap(self.procs)


class Reader:
    """Reads a stream to its end, hashing; calls `at_trigger` once when TRIGGER bytes are in."""

    def __init__(self, at_trigger):
        self.at_trigger = at_trigger
        self.hash = hashlib.sha256()
        self.count = 0
        self.end = None  # "eof", "reset", "error: ...", "hang"
        self.triggered_at = None

    def feed(self, data):
        self.hash.update(data)
        self.count += len(data)
        if self.triggered_at is None and self.count >= TRIGGER:
            self.triggered_at = time.monotonic()
            if self.at_trigger:
                self.at_trigger()

    def read_socket(self, sock):
        sock.settimeout(60)
        try:
            while True:
                data = sock.recv(1 << 20)
                if not data:
                    self.end = "eof"
                    return
                self.feed(data)
        except ConnectionResetError:
            self.end = "reset"
        except socket.timeout:
            self.end = "hang"
        except OSError as e:
            self.end = "error: %s" % e

    def read_pipe(self, f):
        while True:
            data = f.read1(1 << 20)
            if not data:
                self.end = "pipe closed"  # a pipe has no reset: the exit status tells
                return
            self.feed(data)


def wait_exit(p, limit):
    try:
        return p.wait(timeout=limit)
    except subprocess.TimeoutExpired:
        return None


def connect_listening(p):
    line = p.stdout.readline().decode(errors="replace")
    while line and not line.startswith("listening on "):
        line = p.stdout.readline().decode(errors="replace")
    if not line:
        return None
    return int(line.split("127.0.0.1:")[1].split()[0])


class Trial:
    def __init__(self, name, mode, fault, intended, cause=None, inject_early=None):
        self.name, self.mode, self.fault, self.intended, self.cause = name, mode, fault, intended, cause
        self.inject_early = inject_early  # set up before the command starts (proxy modes)


def run_trial(t, build, payload, digest, source):
    work = tempfile.mkdtemp(prefix="dorv-faults-")
    lab = None
    try:
        lab = Lab(build, source.port, work)
        if t.inject_early:
            t.inject_early(lab)
        errf = open(os.path.join(work, "dorv.err"), "w+b")
        fault_time = [None]

        def inject():
            fault_time[0] = time.monotonic()
            if t.fault:
                t.fault(lab)

        reader = Reader(inject)
        t0 = time.monotonic()
        if t.mode == "connect":
            p = lab.dorv(["connect", "alpha", "--service", "bulk", "--port", "0"],
                         stdout=subprocess.PIPE, stderr=errf, stdin=subprocess.DEVNULL)
            port = connect_listening(p)
            if port is None:
                pass  # ended before it listened: the relay never let the session start
            elif t.name == "idle tunnel, relay restarts":
                time.sleep(0.5)
                inject()
            else:
                s = socket.create_connection(("127.0.0.1", port))
                reader.read_socket(s)
                s.close()
                if t.intended == "carry":
                    p.send_signal(signal.SIGINT)
        else:
            p = lab.dorv(["stdio", "alpha", "--service", "bulk"], stdout=subprocess.PIPE, stderr=errf,
                         stdin=subprocess.PIPE)
            p.stdin.close()
            reader.read_pipe(p.stdout)
        started = fault_time[0] or t0
        code = wait_exit(p, END_LIMIT)
        elapsed = time.monotonic() - started
        errf.seek(0)
        err = errf.read().decode(errors="replace")
        whole = reader.count == len(payload) and reader.hash.hexdigest() == digest
        problems = []
        if code is None:
            problems.append("the command did not end within %.0f s" % END_LIMIT)
        if t.intended == "carry":
            if not whole:
                problems.append("%d of %d bytes arrived (%s)" % (reader.count, len(payload), reader.end))
            if code not in (0, None):
                problems.append("exit status %s" % code)
        else:
            if t.mode == "connect" and reader.end is not None and reader.end != "reset":
                problems.append("the reader saw %s after %d bytes, not a reset" % (reader.end, reader.count))
            if whole:
                problems.append("the whole stream arrived: the fault came too late to matter")
            if code == 0:
                problems.append("exit status 0")
            causes = (t.cause,) if isinstance(t.cause, str) else t.cause
            if causes and not any(c in err for c in causes):
                problems.append("standard error does not name the cause (%r): %r" % (t.cause, err.strip()[-300:]))
        if t.fault is None and t.inject_early and t.cause == "failed its end-to-end check":
            # One warning for the stream, not one per frame the relay still sent for it.
            if err.count("dropping stream, record failed") != 1 or "DATA without an E2E channel" in err:
                problems.append("the failed record was not logged exactly once: %r" % err.strip()[-300:])
        ok = not problems
        detail = "%s, exit %s after %.1f s" % (reader.end or "no stream", code, elapsed)
        print("%-4s %-8s %-38s %s%s" % ("ok" if ok else "FAIL", t.mode, t.name, detail,
                                        "" if ok else "\n       " + "; ".join(problems)), flush=True)
        # A failure always shows the end of dorv's standard error: a fault seen once in a long run
        # must be readable from that run's log alone.
        verbose = os.environ.get("DORV_FAULTS_VERBOSE", "")
        if verbose == "all" or (verbose and not ok):
            print("       stderr: " + err.strip().replace("\n", "\n               "), flush=True)
        elif not ok:
            tail = err.strip().splitlines()[-20:]
            print("       stderr (last lines): " + "\n               ".join(tail), flush=True)
        return ok
    finally:
        if lab:
            lab.close()
        shutil.rmtree(work, ignore_errors=True)


def kill_relay(lab):
    lab.relay.kill()


def kill_agent(lab):
    lab.agent.kill()


def pause_relay(secs):
    def fault(lab):
        os.kill(lab.relay.pid, signal.SIGSTOP)

        def resume():
            try:
                os.kill(lab.relay.pid, signal.SIGCONT)
            except OSError:
                pass  # the trial is over and the relay gone
        threading.Timer(secs, resume).start()
    return fault


def restart_relay(lab):
    lab.relay.kill()
    lab.relay.wait()
    lab.start_relay()


def tamper(kind):
    def early(lab):
        lab.proxy.tamper(kind, 400)  # a record well past the start, once the stream runs at speed
    return early


def ws_mode(mode):
    def early(lab):
        lab.proxy.ws_mode = mode
    return early


def blackhole(secs):
    def fault(lab):
        lab.proxy.blackhole(secs)
    return fault


def delay(lab):
    lab.proxy.delay = 0.001


def trials():
    silence = BOUNDS["silence"] / 1000.0
    out = []
    for mode in ("connect", "stdio"):
        out += [
            Trial("relay killed", mode, kill_relay, "fail", "the relay connection was lost"),
            # The relay closes the operator's connection when the agent goes; its Close frame may
            # be overtaken by the reset of its own socket, which then reads as a lost connection.
            Trial("agent killed", mode, kill_agent, "fail",
                  ("the relay closed the connection", "the relay connection was lost")),
            Trial("relay paused past the silence bound", mode, pause_relay(silence + 4), "fail",
                  "the relay stopped answering"),
            Trial("one record dropped", mode, None, "fail", "failed its end-to-end check", tamper("drop")),
            Trial("one record altered", mode, None, "fail", "failed its end-to-end check", tamper("alter")),
            Trial("one record replayed", mode, None, "fail", "failed its end-to-end check", tamper("replay")),
            Trial("relay accepts TCP, never answers", mode, None, "fail", "the relay did not answer within",
                  ws_mode("silent")),
            Trial("relay answers the upgrade, then nothing", mode, None, "fail", "gave no answer within",
                  ws_mode("mute")),
            Trial("delayed path", mode, None, "carry", None, delay),
            Trial("relay paused within the bound", mode, pause_relay(silence / 3), "carry"),
            Trial("blackhole that heals", mode, blackhole(silence / 2), "carry"),
        ]
    out.append(Trial("idle tunnel, relay restarts", "connect", restart_relay, "fail",
                     "the relay connection was lost"))
    return out


def lossy_trials():
    return [Trial("lossy path", mode, None, "carry") for mode in ("connect", "stdio")]


def make_lossy(pct):
    """Inside a fresh network namespace: loopback up, and pct% of its TCP packets dropped."""
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    for rule in (["add", "table", "inet", "dorvfaults"],
                 ["add", "chain", "inet", "dorvfaults", "out", "{ type filter hook output priority 0; }"],
                 ["add", "rule", "inet", "dorvfaults", "out", "meta", "l4proto", "tcp", "numgen", "random", "mod",
                  "100", "<", str(pct), "drop"]):
        subprocess.run(["nft"] + rule, check=True)


def run_lossy_outside(args):
    """Runs the lossy trials in a network namespace of their own; (tried, intended)."""
    if os.geteuid() != 0 or not shutil.which("unshare") or not shutil.which("nft"):
        print("skip lossy path: needs root, unshare and nft for a network namespace with loss", flush=True)
        return 0, 0
    cmd = ["unshare", "-n", sys.executable, os.path.abspath(__file__), "--build", os.path.abspath(args.build),
           "--size", str(args.size), "--loss", "1"]
    if args.only:
        cmd += ["--only", args.only]
    run = subprocess.run(cmd, stdout=subprocess.PIPE, text=True)
    tried = intended = 0
    for line in run.stdout.splitlines():
        if line.startswith("faults tried: "):
            parts = line.replace(",", "").split()
            tried, intended = int(parts[2]), int(parts[6])
        else:
            print(line, flush=True)
    return tried, intended


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--only", help="run only trials whose name contains this")
    ap.add_argument("--size", type=int, default=100, help="stream size in MB")
    ap.add_argument("--loss", type=int, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.loss:
        make_lossy(args.loss)
    for exe in ("cli/dorv", "lab/agent/dorv-lab-agent"):
        if not os.access(os.path.join(args.build, exe), os.X_OK):
            print("fault suite: %s is not built in %s" % (exe, args.build))
            return 1
    payload = random.Random(18).randbytes(args.size << 20)
    digest = hashlib.sha256(payload).hexdigest()
    source = Source(payload)
    tried = intended = 0
    try:
        for t in (lossy_trials() if args.loss else trials()):
            if args.only and args.only not in t.name:
                continue
            tried += 1
            intended += 1 if run_trial(t, args.build, payload, digest, source) else 0
    finally:
        source.close()
    if not args.loss:
        extra = run_lossy_outside(args)
        tried, intended = tried + extra[0], intended + extra[1]
    print("faults tried: %d, ended as intended: %d" % (tried, intended), flush=True)
    return 0 if tried and tried == intended else 1


if __name__ == "__main__":
    sys.exit(main())
