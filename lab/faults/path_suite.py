#!/usr/bin/env python3
"""Whole sessions on every data-plane path, every part its own process: coturn on loopback (UDP and
TLS), the lab relay handing out its credentials, the lab device agent, a throwaway sshd, and the
real `dorv` and OpenSSH.

For each path (direct QUIC, QUIC over TURN over UDP, QUIC over TURN over TLS, the relay without
credentials) it runs `dorv connect` (a download checked by sha256), `dorv stdio` (an upload through
an echo service, checked both ways), `dorv ssh` (a remote command and its exit status) and `dorv
scp` (a file up and down, byte exact), and reads the `dp_path` the session sent to the relay. Then
the offer exchange against an agent whose relay runs over TLS (a second offer, `gen` 1) and one
that never answers (three offers, the relay path with "no_answer", the cached TURN credentials
forgotten), and faults part-way through a download on a QUIC path: the relay restarted and coturn
killed under a direct path, also beside a TLS relay (the download carries on to its last byte), coturn killed under a TURN
path and the agent restarted (the download carries on, or ends in a reset with dorv failing and
saying why); never a clean end with short data.

Prints one line per check and "path checks: N, passed: M"; exits 1 unless all passed.

    path_suite.py --build BUILD_DIR [--only NAME]

PATH_SUITE_LOG sets dorv's log filter for every command it runs; PATH_SUITE_KEEP=1 keeps the
throwaway folders (relay log, agent output, dorv's standard error) for a look afterwards.
"""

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
sys.path.insert(0, os.path.join(ROOT, "lab/echo"))
import echo_services  # noqa: E402
import fault_suite  # noqa: E402
from fault_suite import Reader, Source, free_port, wait_port  # noqa: E402

DOWNLOAD = 24 << 20
UPLOAD = 8 << 20
FILE = 16 << 20
END_LIMIT = 60.0  # a command's end after a fault, far above QUIC's idle timeout
fault_suite.TRIGGER = 8 << 20  # where a fault goes in, part-way through the download


class Echo:
    """The lab's echo service (lab/echo/echo_services.py) in this process."""

    def __init__(self):
        self.listener = echo_services.listen_tcp()
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=echo_services.serve_tcp, args=(self.listener, echo_services.echo), daemon=True).start()

    def close(self):
        self.listener.close()


def bindable(family, kind, port):
    """Whether `port` can be bound for `kind` on the loopback address of `family` right now."""
    try:
        with socket.socket(family, kind) as s:
            s.bind(("127.0.0.1" if family == socket.AF_INET else "::1", port))
        return True
    except OSError:
        return False


def udp_taken(port, limit=5.0):
    """Whether something comes to hold UDP `port` on both loopback addresses within `limit` seconds
    (coturn, once it listens)."""
    deadline = time.monotonic() + limit
    while any(bindable(f, socket.SOCK_DGRAM, port) for f in (socket.AF_INET, socket.AF_INET6)):
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


def coturn_ports(folder, proc, limit=10.0):
    """The ports the coturn.sh started on `folder` took ({"port": P, "tls-port": T, ...}), once it
    has written them down; None if it ends or takes longer than `limit` seconds."""
    deadline = time.monotonic() + limit
    path = os.path.join(folder, "ports")
    while time.monotonic() < deadline and proc.poll() is None:
        try:
            with open(path) as f:
                return {k: v for k, v in (line.split() for line in f if line.strip())}
        except OSError:
            time.sleep(0.05)
    return None


class Sshd:
    """A throwaway sshd on loopback that lets this user in with a fresh key."""

    def __init__(self, work):
        self.key = os.path.join(work, "user_key")
        self.port = free_port()
        for name in ("host_key", "user_key"):
            subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", os.path.join(work, name)], check=True)
        auth = os.path.join(work, "authorized_keys")
        shutil.copy(self.key + ".pub", auth)
        os.chmod(auth, 0o600)
        os.makedirs("/run/sshd", exist_ok=True) if os.geteuid() == 0 else None
        conf = os.path.join(work, "sshd_config")
        with open(conf, "w") as f:
            f.write("ListenAddress 127.0.0.1\nPort %d\nHostKey %s\nAuthorizedKeysFile %s\n"
                    "PasswordAuthentication no\nKbdInteractiveAuthentication no\nPermitRootLogin prohibit-password\n"
                    "StrictModes no\nUsePAM no\nPidFile none\nSubsystem sftp internal-sftp\n"
                    % (self.port, os.path.join(work, "host_key"), auth))
        self.proc = subprocess.Popen(["/usr/sbin/sshd", "-D", "-e", "-f", conf], stderr=subprocess.DEVNULL,
                                     start_new_session=True)
        if not wait_port(self.port):
            raise RuntimeError("sshd did not start")

    def args(self):
        return ["-i", self.key, "-o", "IdentitiesOnly=yes", "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no",
                "-o", "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR"]

    def close(self):
        self.proc.kill()
        self.proc.wait()


class Lab:
    """coturn (optional), the relay and the agent, and a dorv configuration for them."""

    def __init__(self, build, work, services, turn=True, agent_args=(), relay_script=None):
        self.build, self.work, self.services, self.agent_args = build, work, services, list(agent_args)
        self.relay_script = None
        if relay_script:
            self.relay_script = os.path.join(work, "relay-script.json")
            with open(self.relay_script, "w") as f:
                json.dump(relay_script, f)
        self.procs = []
        self.turn = turn
        self.relay_port = free_port()
        self.log = os.path.join(work, "relay.log")
        seed = {"tokens": [{"token": "lab-token", "role": "admin"}],
                "agentTokens": {"dev_alpha": "agent-secret"},
                "devices": [{"id": "dev_alpha", "name": "alpha", "status": "active", "connectedAt": 1700000000000,
                             "services": [{"name": n, "type": "tcp", "port": 9, "enabled": True} for n in services]}],
                "policy": {}}
        # What was started goes again when a later step fails, not left running.
        try:
            if turn:
                self.start_coturn()
                seed["turn"] = {"urls": ["turn:127.0.0.1:%d?transport=udp" % self.turn_port],
                                "username": "dorv-test", "credential": "dorv-test-secret"}
            with open(os.path.join(work, "seed.json"), "w") as f:
                json.dump(seed, f)
            with open(os.path.join(work, "agent-token"), "w") as f:
                f.write("agent-secret\n")
            self.start_relay()
            self.start_agent()
            self.config = os.path.join(work, "config.json")
            with open(self.config, "w") as f:
                json.dump({"relay_url": "http://127.0.0.1:%d" % self.relay_port, "api_token": "lab-token"}, f)
        except BaseException:
            self.close()
            raise

    def spawn(self, args, **kw):
        p = subprocess.Popen(args, start_new_session=True, **kw)
        self.procs.append(p)
        return p

    def start_coturn(self):
        self.cert, key = os.path.join(self.work, "turn-cert.pem"), os.path.join(self.work, "turn-key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                        "-nodes", "-days", "2", "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost",
                        "-keyout", key, "-out", self.cert], check=True, stderr=subprocess.DEVNULL)
        # coturn.sh takes a block of ports no other lab coturn holds. A port of it can still be taken
        # by something else before coturn binds it (then coturn retries that port for ever), so it is
        # started again in another block. A busy machine can also take several seconds to bring up
        # coturn's threads.
        for attempt in range(3):
            folder = os.path.join(self.work, "coturn%d" % attempt)
            self.coturn = self.spawn(["bash", os.path.join(ROOT, "lab/coturn/coturn.sh"), "--dir", folder,
                                      "--port", "auto", "--tls", self.cert, key, "auto"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            ports = coturn_ports(folder, self.coturn)
            if ports:
                self.turn_port, self.turn_tls_port = int(ports["port"]), int(ports["tls-port"])
            # Its TLS port answering is not enough: a UDP port taken before coturn bound it leaves
            # TURN over UDP unreachable, and the case would run over TLS instead of what it tests.
            if ports and wait_port(self.turn_tls_port, 20) and wait_port(self.turn_port, 5) and \
                    udp_taken(self.turn_port):
                return
            try:
                with open(os.path.join(folder, "turnserver.log"), errors="replace") as f:
                    tail = f.read()[-600:]
            except OSError:
                tail = "(no log)"
            os.killpg(self.coturn.pid, signal.SIGKILL)
            self.coturn.wait()
        raise RuntimeError("coturn did not start: " + tail)

    def start_relay(self):
        self.relay = fault_suite.start_relay(self.spawn, self.build, self.relay_port,
                                             os.path.join(self.work, "seed.json"), self.log, self.relay_script)

    def start_agent(self):
        out = open(os.path.join(self.work, "agent.out"), "a+")
        start = out.tell()
        args = [os.path.join(self.build, "lab/agent/dorv-lab-agent"), "--relay", "http://127.0.0.1:%d" % self.relay_port,
                "--device", "dev_alpha", "--token-file", os.path.join(self.work, "agent-token"),
                "--seed-file", self.agent_seed()]
        for name, port in self.services.items():
            args += ["--service", "%s=tcp:127.0.0.1:%d" % (name, port)]
        if self.turn:
            args += ["--turn-tls", "localhost:%d" % self.turn_tls_port, "--turn-roots", self.cert]
        err = open(os.path.join(self.work, "agent.err"), "ab")
        self.agent = self.spawn(args + self.agent_args, stdout=out, stderr=err)
        fault_suite.wait_agent(out, start)

    def agent_seed(self):
        # One device key across agent restarts, so the pin holds.
        path = os.path.join(self.work, "agent-seed")
        if not os.path.exists(path):
            import base64
            with open(path, "w") as f:
                f.write(base64.urlsafe_b64encode(os.urandom(32)).decode().rstrip("="))
        return path

    def env(self, extra=None):
        e = dict(os.environ)
        e.update({"HOME": self.work, "XDG_CONFIG_HOME": self.work, "NO_COLOR": "1"})
        for name in ("DORV_LOG", "DORV_FORCE_TLS", "DORV_LAB_START_ON_TURN", "DORV_NO_UPGRADE"):
            e.pop(name, None)
        if self.turn:
            e.update({"DORV_TEST_TURN_TLS": "localhost:%d" % self.turn_tls_port, "DORV_TEST_TURN_ROOTS": self.cert})
        e.update(extra or {})
        if os.environ.get("PATH_SUITE_LOG"):
            e["DORV_LOG"] = os.environ["PATH_SUITE_LOG"]
        return e

    def dorv_args(self, args):
        return [os.path.join(self.build, "cli/dorv"), "--config", self.config] + args

    def messages(self, kind):
        out = []
        try:
            with open(self.log) as f:
                for line in f:
                    ev = json.loads(line)
                    if ev.get("event") == "ws_frame" and ev.get("t") == kind:
                        out.append(ev)
        except OSError:
            pass
        return out

    def restart_relay(self):
        self.relay.kill()
        self.relay.wait()
        self.start_relay()

    def restart_agent(self):
        self.agent.kill()
        self.agent.wait()
        self.start_agent()

    def udp_blocked_earlier(self):
        """The verdict of a UDP probe five minutes ago: blocked. Old enough that the session does
        not probe again before it starts, recent enough that it goes to TURN over TLS at once."""
        with open(os.path.join(self.work, "udp-state.json"), "w") as f:
            json.dump({"blocked": True, "checked_at": int(time.time()) - 300}, f)

    def kill_coturn(self):
        os.killpg(self.coturn.pid, signal.SIGKILL)

    def close(self):
        for p in self.procs:
            if p.poll() is None:
                try:
                    os.killpg(p.pid, signal.SIGKILL)
                except OSError:
                    pass
        fault_suite.reap(self.procs)


PATHS = [
    # name, lab with TURN, dorv environment, the dp_path it must report
    ("direct", True, {}, {"path": "direct", "transport": "udp4"}),
    ("turn-udp", True, {"DORV_LAB_START_ON_TURN": "1"}, {"path": "turn", "transport": "udp4", "reason": "lab"}),
    ("turn-tls", True, {"DORV_FORCE_TLS": "1"}, {"path": "turn", "transport": "tls4", "reason": "forced_tls"}),
    ("relay", False, {}, {"path": "relay", "transport": "ws", "reason": "no_creds"}),
]


class Suite:
    def __init__(self, build, only):
        self.build, self.only = build, only
        self.tried = self.passed = 0
        self.payload = random.Random(26).randbytes(DOWNLOAD)
        self.digest = hashlib.sha256(self.payload).hexdigest()
        self.source = Source(self.payload)
        self.echo = Echo()
        self.base = tempfile.mkdtemp(prefix="dorv-paths-")
        self.sshd = Sshd(self.base)
        self.services = {"bulk": self.source.port, "echo": self.echo.port, "ssh": self.sshd.port}

    def check(self, name, ok, detail=""):
        self.tried += 1
        self.passed += 1 if ok else 0
        print("%-52s %s%s" % (name, "ok" if ok else "FAILED", "" if ok else "  " + detail), flush=True)

    def lab(self, turn=True, agent_args=(), relay_script=None):
        work = tempfile.mkdtemp(prefix="lab-", dir=self.base)
        return Lab(self.build, work, self.services, turn, agent_args, relay_script)

    def wanted(self, name):
        return not self.only or self.only in name

    # --- one path: connect, stdio, ssh, scp

    def connect_download(self, lab, env, fault=None):
        """A download through `dorv connect`; (reader, exit code, stderr)."""
        err = open(os.path.join(lab.work, "connect.err"), "w+b")
        p = lab.spawn(lab.dorv_args(["connect", "alpha", "--service", "bulk", "--port", "0"]), env=lab.env(env),
                      stdout=subprocess.PIPE, stderr=err, stdin=subprocess.DEVNULL)
        line = p.stdout.readline().decode(errors="replace")
        while line and not line.startswith("listening on "):
            line = p.stdout.readline().decode(errors="replace")
        port = int(line.split("127.0.0.1:")[1].split()[0]) if line else None
        reader = Reader(None)
        if port:
            s = socket.create_connection(("127.0.0.1", port))
            if fault:
                reader.at_trigger = lambda: fault(lab)
            reader.read_socket(s)
            s.close()
        if reader.end == "eof":
            p.send_signal(signal.SIGINT)
        try:
            code = p.wait(timeout=END_LIMIT)
        except subprocess.TimeoutExpired:
            code = None
        err.seek(0)
        return reader, code, err.read().decode(errors="replace")

    def run_path(self, name, turn, env, want):
        lab = self.lab(turn)
        try:
            reader, code, err = self.connect_download(lab, env)
            self.check(name + ": connect download byte exact",
                       reader.end == "eof" and reader.hash.hexdigest() == self.digest,
                       "end %s, %d bytes, exit %s: %s" % (reader.end, reader.count, code, err[-300:]))
            paths = lab.messages("dp_path")
            got = paths[-1] if paths else {}
            ok = bool(paths) and all(got.get(k) == v for k, v in want.items()) and "connectMs" in got
            if want["path"] == "direct":
                ok = ok and "punchMs" in got and "reason" not in got
            self.check(name + ": dp_path " + json.dumps(want, sort_keys=True), ok, json.dumps(got))

            up = random.Random(7).randbytes(UPLOAD)
            r = subprocess.run(lab.dorv_args(["stdio", "alpha", "--service", "echo"]), input=up,
                               capture_output=True, env=lab.env(env), timeout=60)
            self.check(name + ": stdio through an echo byte exact", r.returncode == 0 and r.stdout == up,
                       "exit %s, %d bytes: %s" % (r.returncode, len(r.stdout), r.stderr[-300:]))

            user = os.environ.get("USER") or subprocess.run(["id", "-un"], capture_output=True, text=True).stdout.strip()
            r = subprocess.run(lab.dorv_args(["ssh", user + "@alpha"] + self.sshd.args() + ["echo via-dorv; exit 7"]),
                               capture_output=True, env=lab.env(env), timeout=60)
            self.check(name + ": ssh runs a command, ends with its status",
                       r.returncode == 7 and r.stdout == b"via-dorv\n", "exit %s: %s" % (r.returncode, r.stderr[-300:]))

            data = random.Random(9).randbytes(FILE)
            src, remote, back = (os.path.join(lab.work, n) for n in ("up.bin", "remote.bin", "down.bin"))
            with open(src, "wb") as f:
                f.write(data)
            r1 = subprocess.run(lab.dorv_args(["scp"] + self.sshd.args() + [src, user + "@alpha:" + remote]),
                                capture_output=True, env=lab.env(env), timeout=90)
            r2 = subprocess.run(lab.dorv_args(["scp"] + self.sshd.args() + [user + "@alpha:" + remote, back]),
                                capture_output=True, env=lab.env(env), timeout=90)
            same = all(os.path.exists(x) and open(x, "rb").read() == data for x in (remote, back))
            self.check(name + ": scp up and down byte exact", r1.returncode == 0 and r2.returncode == 0 and same,
                       "exit %s/%s: %s" % (r1.returncode, r2.returncode, (r1.stderr + r2.stderr)[-300:]))
        finally:
            lab.close()

    # --- the offer exchange against particular agents

    def agent_on_tls(self):
        lab = self.lab(True, ["--dp-relay-tls"])
        try:
            reader, code, err = self.connect_download(lab, {"DORV_LAB_START_ON_TURN": "1"})
            offers = [m.get("gen") for m in lab.messages("dp_offer")]
            paths = lab.messages("dp_path")
            self.check("agent on TLS: second offer with gen 1, path on tls4",
                       offers == [0, 1] and reader.hash.hexdigest() == self.digest and bool(paths)
                       and paths[-1].get("transport") == "tls4",
                       "offers %s, path %s, end %s: %s" % (offers, paths[-1:] if paths else None, reader.end, err[-200:]))
        finally:
            lab.close()

    def agent_silent(self):
        lab = self.lab(True, ["--dp", "silent"])
        try:
            reader, code, err = self.connect_download(lab, {})
            offers = lab.messages("dp_offer")
            paths = lab.messages("dp_path")
            creds = {}
            try:
                with open(os.path.join(lab.work, "turn-creds.json")) as f:
                    creds = json.load(f).get("relays", {})
            except (OSError, ValueError):
                pass
            self.check("silent agent: 3 identical offers, relay no_answer, creds forgotten",
                       len(offers) == 3 and len({(m["len"], m.get("gen")) for m in offers}) == 1
                       and bool(paths) and paths[-1].get("path") == "relay" and paths[-1].get("reason") == "no_answer"
                       and not creds and reader.hash.hexdigest() == self.digest,
                       "offers %d, path %s, creds %s, end %s" % (len(offers), paths[-1:] if paths else None,
                                                                 list(creds), reader.end))
        finally:
            lab.close()

    def credentials_stalled(self):
        # The relay never answers the credentials request: the session waits for it no longer than
        # the relay API client's limit for one request, then goes on without TURN.
        stall = {"routes": [{"method": "GET", "path": "/api/turn-credentials", "stall": True}]}
        lab = self.lab(True, relay_script=stall)
        try:
            reader, code, err = self.connect_download(lab, {})
            paths = lab.messages("dp_path")
            self.check("stalled credentials: the relay path (no_creds), download byte exact",
                       reader.end == "eof" and reader.hash.hexdigest() == self.digest and bool(paths)
                       and paths[-1].get("path") == "relay" and paths[-1].get("reason") == "no_creds",
                       "path %s, end %s, %d bytes: %s" % (paths[-1:] if paths else None, reader.end, reader.count,
                                                          err[-200:]))
        finally:
            lab.close()

    # --- faults part-way through a download

    def fault(self, name, env, fault, must_carry, prepare=None):
        lab = self.lab(True)
        try:
            if prepare:
                prepare(lab)
            reader, code, err = self.connect_download(lab, env, fault)
            whole = reader.end == "eof" and reader.hash.hexdigest() == self.digest
            clean_fail = reader.end == "reset" and code not in (0, None) and "Error" in err
            paths = lab.messages("dp_path")
            self.check(name, whole if must_carry else (whole or clean_fail),
                       "path %s, end %s, %d bytes, exit %s: %s" % (paths[-1] if paths else None, reader.end,
                                                                  reader.count, code, err[-300:]))
            if not whole and clean_fail:
                print("    ended: %s" % err.strip().splitlines()[-1][:150], flush=True)
        finally:
            lab.close()

    def run(self):
        for name, turn, env, want in PATHS:
            if self.wanted(name):
                self.run_path(name, turn, env, want)
        if self.wanted("agent on TLS"):
            self.agent_on_tls()
        if self.wanted("silent agent"):
            self.agent_silent()
        if self.wanted("stalled credentials"):
            self.credentials_stalled()
        faults = [
            ("fault: relay restarted on a direct path carries on", {}, Lab.restart_relay, True),
            ("fault: relay restarted on a TURN path carries on", {"DORV_LAB_START_ON_TURN": "1"}, Lab.restart_relay, True),
            ("fault: coturn killed on a direct path carries on", {}, Lab.kill_coturn, True),
            # A session that took the TLS relay (UDP to TURN found blocked a while ago) beside its
            # direct path: the killed server resets the TLS stream, which must end the TURN client
            # and leave the direct path alone.
            ("fault: coturn killed on a direct path beside a TLS relay carries on", {}, Lab.kill_coturn, True,
             Lab.udp_blocked_earlier),
            ("fault: coturn killed on a TURN path ends clearly", {"DORV_LAB_START_ON_TURN": "1"}, Lab.kill_coturn, False),
            ("fault: agent restarted on a direct path ends clearly", {}, Lab.restart_agent, False),
        ]
        for name, env, fault, carry, *prepare in faults:
            if self.wanted(name):
                self.fault(name, env, fault, carry, *prepare)

    def close(self):
        self.sshd.close()
        self.source.close()
        self.echo.close()
        if not os.environ.get("PATH_SUITE_KEEP"):
            shutil.rmtree(self.base, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--only")
    args = ap.parse_args()
    for exe in ("cli/dorv", "lab/agent/dorv-lab-agent"):
        if not os.access(os.path.join(args.build, exe), os.X_OK):
            print("path suite: %s is not built in %s" % (exe, args.build))
            return 1
    if not shutil.which("turnserver") or not os.path.exists("/usr/sbin/sshd"):
        print("path suite: needs coturn (turnserver) and sshd")
        return 1
    suite = Suite(args.build, args.only)
    try:
        suite.run()
    finally:
        suite.close()
    print("path checks: %d, passed: %d" % (suite.tried, suite.passed), flush=True)
    return 0 if suite.tried and suite.tried == suite.passed else 1


if __name__ == "__main__":
    sys.exit(main())
