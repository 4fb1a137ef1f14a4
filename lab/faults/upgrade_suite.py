#!/usr/bin/env python3
"""The path upgrade in a whole session, every part its own process (coturn, the lab relay, the lab
agent offering "path_upgrade", the real `dorv`): a session that starts on TURN
(`DORV_LAB_START_ON_TURN`) moves to the direct path during a 100 MiB download; then an nftables
rule drops the direct path's packets, the session leaves it ("direct_stalled") and carries on over
TURN; the bytes arrive exact, `dp_path` reports each move and `dp_stats` books the bytes to the
path they took.

On loopback by default; with --nat across the NAT lab (lab/nat/natlab.sh: each host behind its own
port-restricted NAT, coturn and the relay on the public segment), where the drop rule sits on the
operator's router.

Root only (nftables, namespaces); prints one line per check and "upgrade checks: N, passed: M";
exits 1 unless all passed, 77 when not root.

    upgrade_suite.py --build BUILD_DIR [--nat]
"""

import argparse
import hashlib
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import fault_suite  # noqa: E402
from fault_suite import Source  # noqa: E402
from path_suite import Lab  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(HERE)), "lab/nat"))
from nat_session import NatLab  # noqa: E402

PAYLOAD = 100 << 20
SLOW = 3 << 20  # bytes a second read while the moves happen, so the download outlasts them
DWELL = 3  # seconds on the direct path before the drop rule goes in
DIRECT_AT_LEAST = 1 << 20  # what the direct path must have carried in that time
# One table per run: two runs at once (or a leftover from a killed one) never share rules.
TABLE = "dorv_upgrade_%d" % os.getpid()
UPGRADED = "operator: upgraded TURN → direct"
STALLED = "upgrade: leaving the direct path (direct_stalled)"


def nft(script):
    subprocess.run(["nft", "-f", "-"], input=script.encode(), check=True)


def working_address(log):
    """The device's side of the direct path, as the operator's upgrade line names it."""
    m = re.search(r"upgraded TURN → direct.*?working[=:]\s*\"?([0-9.]+):(\d+)", log)
    return (m.group(1), int(m.group(2))) if m else None


class LoopbackLab(Lab):
    def local_connection(self, port):
        return socket.create_connection(("127.0.0.1", port))

    def drop_direct(self, log):
        """Drops the direct path's datagrams both ways, and nothing else: the device's side of it
        (the working address) is the socket that also carries the agent's TURN allocation, so its
        datagrams to and from coturn's port stay. False when the log names no working address."""
        working = working_address(log)
        if not working:
            return False
        theirs = working[1]
        rules = "udp sport %d udp dport != %d drop; udp dport %d udp sport != %d drop;" % (
            theirs, self.turn_port, theirs, self.turn_port)
        nft("table inet %s {\n chain out { type filter hook output priority 0; %s }\n"
            " chain in { type filter hook input priority 0; %s }\n}\n" % (TABLE, rules, rules))
        return True

    def undrop(self):
        subprocess.run(["nft", "delete", "table", "inet", TABLE], stderr=subprocess.DEVNULL)


class NatUpgradeLab(NatLab):
    def drop_direct(self, log):
        working = working_address(log)
        if not working:
            return False
        NatLab.drop_direct(self, *working)
        return True


class Run:
    def __init__(self, build, nat):
        self.build, self.nat = build, nat
        self.tried = self.passed = 0
        self.payload = random.Random(27).randbytes(PAYLOAD)
        self.digest = hashlib.sha256(self.payload).hexdigest()
        self.base = tempfile.mkdtemp(prefix="dorv-upgrade-")

    def check(self, name, ok, detail=""):
        self.tried += 1
        self.passed += 1 if ok else 0
        print("%-60s %s%s" % (name, "ok" if ok else "FAILED", "" if ok else "  " + detail), flush=True)

    def lab(self):
        agent_args = ["--feature", "path_upgrade"]
        if self.nat:
            # The device's service lives in the device's namespace.
            def bulk():
                self.source = Source(self.payload)
                return self.source.port
            return NatUpgradeLab(self.build, "upg%d" % (os.getpid() % 100000000), bulk, agent_args=agent_args)
        self.source = Source(self.payload)
        return LoopbackLab(self.build, tempfile.mkdtemp(prefix="lab-", dir=self.base), {"bulk": self.source.port},
                           turn=True, agent_args=agent_args)

    def run(self):
        lab = self.lab()
        try:
            errpath = os.path.join(lab.work, "connect.err")
            err = open(errpath, "w+b")
            env = lab.env({"DORV_LAB_START_ON_TURN": "1", "DORV_LOG": "debug"})
            p = lab.spawn(lab.dorv_args(["connect", "alpha", "--service", "bulk", "--port", "0"]), env=env,
                          stdout=subprocess.PIPE, stderr=err, stdin=subprocess.DEVNULL)
            line = p.stdout.readline().decode(errors="replace")
            while line and not line.startswith("listening on "):
                line = p.stdout.readline().decode(errors="replace")
            if not line:
                self.check("connect listens", False, open(errpath, errors="replace").read()[-500:])
                return
            port = int(line.split("127.0.0.1:")[1].split()[0])

            def log():
                with open(errpath, errors="replace") as f:
                    return f.read()

            def moves():
                """The log's lines about the data plane and its moves, for a failed check."""
                keep = re.compile(r"data plane|upgrade|punch|QUIC|TURN|dp_")
                return "\n".join(l for l in log().splitlines() if keep.search(l))[-1500:]

            marks = {}
            count = [0]
            digest = hashlib.sha256()
            end = [None]

            def read():
                s = lab.local_connection(port)
                s.settimeout(90)
                started = time.monotonic()
                try:
                    while True:
                        data = s.recv(1 << 16)
                        if not data:
                            end[0] = "eof"
                            break
                        digest.update(data)
                        count[0] += len(data)
                        if "stalled" not in marks:
                            lag = count[0] / SLOW - (time.monotonic() - started)
                            if lag > 0:
                                time.sleep(min(lag, 0.2))
                except OSError as e:
                    end[0] = "error: %s" % e
                s.close()

            reader = threading.Thread(target=read, daemon=True)
            reader.start()

            def wait_for(text, limit):
                deadline = time.monotonic() + limit
                while time.monotonic() < deadline and text not in log():
                    if not reader.is_alive():
                        return False
                    time.sleep(0.1)
                return text in log()

            # The first attempt comes 5 s after the session is on TURN; a machine busy with other
            # suites can take much longer to get it there.
            up = wait_for(UPGRADED, 60)
            marks["upgraded"] = count[0]
            self.check("the session moves to the direct path during the download", up,
                       "%d bytes read; %s" % (count[0], moves()))
            if up:
                time.sleep(DWELL)
            if up and lab.drop_direct(log()):
                marks["dropped"] = count[0]
                stalled = wait_for(STALLED, 30)
                marks["stalled"] = count[0]
                self.check("a drop rule on the direct path brings the stall line", stalled, moves())
            else:
                self.check("the working address is logged", False, moves())
            reader.join(120)
            lab.undrop()
            self.check("100 MiB arrive byte exact", end[0] == "eof" and digest.hexdigest() == self.digest,
                       "end %s, %d bytes" % (end[0], count[0]))
            p.send_signal(2)
            try:
                p.wait(timeout=30)
            except subprocess.TimeoutExpired:
                pass

            paths = [(m.get("path"), m.get("reason"), m.get("attempts")) for m in lab.messages("dp_path")]
            want = [("turn", "lab"), ("direct", None), ("turn", "direct_stalled")]
            got = [(a, b) for a, b, _ in paths]
            self.check("dp_path: turn (lab), direct, turn (direct_stalled)", got[:3] == want, repr(paths))
            self.check("the direct report carries the attempt count",
                       len(paths) > 1 and isinstance(paths[1][2], int) and paths[1][2] >= 1, repr(paths))

            stats = [m for m in lab.messages("dp_stats") if m.get("final")]
            by = {m.get("path"): m for m in stats}
            turn_rx = by.get("turn", {}).get("rx", 0)
            direct_rx = by.get("direct", {}).get("rx", 0)
            on_direct = marks.get("stalled", 0) - marks.get("upgraded", 0)
            # What the reader took while QUIC ran direct, give or take the windows in flight.
            slack = 24 << 20
            self.check("the direct path carries part of the download", direct_rx >= DIRECT_AT_LEAST,
                       "direct rx %d, stats %r" % (direct_rx, stats))
            self.check("dp_stats books the direct window to the direct path", abs(direct_rx - on_direct) < slack,
                       "direct rx %d, read while direct %d, stats %r" % (direct_rx, on_direct, stats))
            print("booked: turn rx %d, direct rx %d; read while direct %d; direct peer %s"
                  % (turn_rx, direct_rx, on_direct, working_address(log())), flush=True)
            self.check("dp_stats books the rest to TURN",
                       turn_rx > 0 and turn_rx + direct_rx >= PAYLOAD,
                       "turn rx %d, direct rx %d" % (turn_rx, direct_rx))
        finally:
            lab.undrop()
            lab.close()

    def close(self):
        # Kept only on request (DORV_LAB_KEEP=1) after a failure; otherwise always removed.
        if self.tried != self.passed and os.environ.get("DORV_LAB_KEEP"):
            print("kept for a look: %s" % self.base)
        else:
            shutil.rmtree(self.base, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--nat", action="store_true", help="across the NAT lab instead of loopback")
    args = ap.parse_args()
    if os.geteuid() != 0:
        print("upgrade suite: needs root (nftables%s); skipped" % (", network namespaces" if args.nat else ""))
        return 77
    # A timeout's SIGTERM unwinds like an error, so the rules, processes and folders still go.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    run = Run(os.path.abspath(args.build), args.nat)
    try:
        run.run()
    finally:
        run.close()
    print("upgrade checks: %d, passed: %d" % (run.tried, run.passed))
    return 0 if run.tried and run.tried == run.passed else 1


if __name__ == "__main__":
    sys.exit(main())
