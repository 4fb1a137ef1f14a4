#!/usr/bin/env python3
"""The NAT matrix: for every pairing of an operator NAT kind and a device NAT kind, one data plane
between dorv-natlab-peer's two sides in the NAT lab (lab/nat/natlab.sh), and a table of the path
that punch_or_relay took, its transport and reason, the punch time, the time to the first byte
back over a QUIC stream and whether every byte came back exactly.

  matrix.py --peer BUILD/lab/nat/dorv-natlab-peer [--check] [--jobs N] [--bytes N]
            [--pairs OP:DEV,...] [--loss PERCENT] [--delay MS] [--grid]

--check compares path, transport, reason and bytes (never times) with what each pairing must give
and exits 1 on any difference. --loss drops that share of the packets between the two hosts, each
way (a pairing whose direct handshake missed its bound there is run once more); --delay holds every packet on the operator's link to the public segment that long, each way. Needs root; exits 77 (skipped) without it.
"""
import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
NATLAB = os.path.join(HERE, "natlab.sh")
KINDS = ["none", "full", "addr", "port", "sym", "blocked"]
SKIP = 77


def expected(op, dev):
    """(path, transport, reason) that the pairing must give."""
    if op == "blocked" or dev == "blocked":
        # No UDP between the hosts: the punch runs out; the operator's relay is TURN over TLS when
        # its own UDP is blocked. A symmetric NAT on either side names the reason.
        transport = "tls4" if op == "blocked" else "udp4"
        reason = "symmetric_nat" if "sym" in (op, dev) else "punch_timeout"
        return ("relay", transport, reason)
    # A symmetric NAT gives each destination its own port, so the other side learns it only from
    # a probe that gets in: through a filter that admits the symmetric side's address (none, full
    # cone, address-restricted), never through a port-restricted or another symmetric one.
    admits_any_port = {"none", "full", "addr"}
    if (op == "sym" and dev not in admits_any_port) or (dev == "sym" and op not in admits_any_port):
        return ("relay", "udp4", "symmetric_nat")
    return ("direct", "udp4", "-")


def lab_missing(tools=()):
    """Why the NAT lab cannot run here (the line to print before skipping), or None: it needs root
    and its own tools, and `tools` besides."""
    if os.geteuid() != 0:
        return "skipped: the NAT lab needs root (network namespaces and nftables)"
    missing = [t for t in ("nft", "turnserver", "openssl", "ip") + tuple(tools) if not shutil.which(t)]
    return "skipped: missing " + ", ".join(missing) if missing else None


def pairings(text):
    """The pairings that --pairs names ("OP:DEV,..."); ValueError for one that names no NAT kind."""
    pairs = [tuple(p.split(":")) for p in text.split(",")]
    for p in pairs:
        if len(p) != 2 or p[0] not in KINDS or p[1] not in KINDS:
            raise ValueError("unknown NAT kind in " + ":".join(p))
    return pairs


def natlab(*args, check=True):
    return subprocess.run(["bash", NATLAB, *args], check=check, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True)


def lab_env(tag):
    out = natlab("env", tag).stdout
    env = {}
    for line in out.splitlines():
        k, _, v = line.partition("=")
        env[k] = v.strip("'")
    return env


def run_pool(labs, pairs, run, failed):
    """Runs every pairing, each lab on a thread of its own taking the next one left: run(lab, i,
    op, dev) gives pairing i's row, failed(i, op, dev, error) the row of one whose lab step raised.
    The rows in the pairings' order."""
    rows = [None] * len(pairs)
    lock = threading.Lock()
    todo = list(range(len(pairs)))

    def worker(lab):
        while True:
            with lock:
                if not todo:
                    return
                i = todo.pop(0)
            try:
                rows[i] = run(lab, i, *pairs[i])
            except Exception as e:  # a lab step that failed is a failed pairing
                rows[i] = failed(i, *pairs[i], e)

    threads = [threading.Thread(target=worker, args=(lab,)) for lab in labs]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    return rows


def run_pair(peer, tag, n, op, dev, nbytes, loss, delay):
    natlab("side", tag, "op", op)
    natlab("side", tag, "dev", dev)
    if loss:
        natlab("loss", tag, str(loss))
    if delay:
        natlab("delay", tag, str(delay))
    env = lab_env(tag)
    d = f"/tmp/dorvnat-{tag}/run{n}"
    shutil.rmtree(d, ignore_errors=True)
    os.makedirs(d)
    common = ["--dir", d, "--turn", env["NATLAB_TURN_URL"], "--user", env["NATLAB_TURN_USER"],
              "--password", env["NATLAB_TURN_PASSWORD"], "--tls-server", env["NATLAB_TLS_SERVER"],
              "--ca", env["NATLAB_CA"], "--bytes", str(nbytes), "--wait-s", "300"]
    penv = dict(os.environ, DORV_NAT_PROBE=env["NATLAB_NAT_PROBE"])
    with open(f"{d}/device.log", "w") as dlog:
        device = subprocess.Popen(["ip", "netns", "exec", env["NATLAB_DEV_NS"], peer, "device", *common],
                                  stdout=dlog, stderr=subprocess.STDOUT, env=penv)
        try:
            opr = subprocess.run(["ip", "netns", "exec", env["NATLAB_OP_NS"], peer, "operator", *common],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=penv,
                                 timeout=240)
            out, err, rc = opr.stdout, opr.stderr, opr.returncode
        except subprocess.TimeoutExpired:
            out, err, rc = "", "the operator did not finish within 240 s", -1
        finally:
            try:
                device.wait(timeout=5)
            except subprocess.TimeoutExpired:
                device.kill()
                device.wait()
    dropped = None
    if loss:
        listing = natlab("exec", tag, "opr", "nft", "list", "table", "ip", "natloss", check=False).stdout
        m = re.search(r"counter packets (\d+)", listing)
        dropped = int(m.group(1)) if m else None
    fields = dict(re.findall(r"(\w+)=(\S+)", out.strip().splitlines()[-1] if out.strip() else ""))
    with open(f"{d}/device.log") as f:
        dev_log = f.read()
    return {"op": op, "dev": dev, "rc": rc, "fields": fields, "dropped": dropped, "stderr": err.strip(), "device": dev_log.strip()}


def table(rows):
    lines = ["| operator NAT | device NAT | classes seen | path | transport | reason | punch ms | first byte ms | bytes "
             "| exact | last byte ms |",
             "|---|---|---|---|---|---|---|---|---|---|---|"]
    for r in rows:
        f = r["fields"]
        if not f:
            lines.append(f"| {r['op']} | {r['dev']} | | failed: {r['stderr'][:80]} | | | | | | | |")
            continue
        lines.append(f"| {r['op']} | {r['dev']} | {f.get('nat')} / {f.get('agent_nat')} | {f.get('path')} | {f.get('transport')} | {f.get('reason')} | "
                     f"{f.get('punch_ms')} | {f.get('ttfb_ms')} | {f.get('bytes')} | {f.get('exact')} | "
                     f"{f.get('total_ms')} |")
    return "\n".join(lines)


def grid(rows):
    """Operator kinds down, device kinds across; each cell the path and the time to the first byte."""
    ops = [k for k in KINDS if any(r["op"] == k for r in rows)]
    devs = [k for k in KINDS if any(r["dev"] == k for r in rows)]
    cells = {}
    for r in rows:
        f = r["fields"]
        if not f:
            cells[(r["op"], r["dev"])] = "failed"
            continue
        path = "direct" if f.get("path") == "direct" else "TURN " + ("TLS" if f.get("transport", "").startswith("tls")
                                                                    else "UDP")
        ok = "" if f.get("exact") == "yes" else " (bytes differ)"
        cells[(r["op"], r["dev"])] = f"{path}, {int(f.get('ttfb_ms', '-1')) / 1000:.2f} s{ok}"
    lines = ["| operator \\ device | " + " | ".join(devs) + " |", "|---" * (len(devs) + 1) + "|"]
    for o in ops:
        lines.append(f"| **{o}** | " + " | ".join(cells.get((o, d), "") for d in devs) + " |")
    return "\n".join(lines)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--peer", required=True)
    ap.add_argument("--check", action="store_true")
    ap.add_argument("--jobs", type=int, default=4)
    ap.add_argument("--bytes", type=int, default=1 << 20)
    ap.add_argument("--pairs", default="")
    ap.add_argument("--loss", type=int, default=0)
    ap.add_argument("--delay", type=int, default=0, help="milliseconds each way on the operator's link")
    ap.add_argument("--grid", action="store_true", help="also print the pairings as a grid")
    a = ap.parse_args()
    why = lab_missing(("vde_switch", "wirefilter") if a.delay else ())
    if why:
        print(why)
        return SKIP
    try:
        if a.pairs:
            pairs = pairings(a.pairs)
        elif a.loss:
            pairs = [("port", "port")]
        else:
            pairs = [(o, d) for o in KINDS for d in KINDS]
    except ValueError as e:
        print(e, file=sys.stderr)
        return 2
    jobs = max(1, min(a.jobs, len(pairs)))
    base = f"m{os.getpid() % 1000000}"
    tags = [f"{base}j{i}" for i in range(jobs)]

    def down_all(*_):
        for t in tags:
            natlab("down", t, check=False)
    signal.signal(signal.SIGTERM, lambda *_: (down_all(), sys.exit(1)))

    errors = []
    started = time.time()
    natlab("sweep", check=False)
    try:
        for t in tags:
            r = natlab("up", t, check=False)
            if r.returncode != 0:
                print(r.stdout, file=sys.stderr)
                return 1
        def run(tag, i, op, dev):
            row = run_pair(a.peer, tag, i, op, dev, a.bytes, a.loss, a.delay)
            # Under loss the direct handshake can miss its 3 s: QUIC starts from a 333 ms round trip,
            # so two lost first flights take it past the bound and the session rightly goes to TURN,
            # a few times in a hundred at 10%; a second try shows whether the direct path really fails.
            if a.loss and row["fields"].get("reason") == "quic_timeout":
                print(f"note: {op} x {dev}: the direct handshake missed its 3 s under loss and the session "
                      f"took TURN; once more", flush=True)
                row = run_pair(a.peer, tag, i + len(pairs), op, dev, a.bytes, a.loss, a.delay)
            return row
        rows = run_pool(tags, pairs, run,
                        lambda i, op, dev, e: {"op": op, "dev": dev, "rc": -1, "fields": {}, "stderr": str(e),
                                               "device": ""})
    finally:
        down_all()
    print(table(rows))
    if a.grid:
        print()
        print(grid(rows))
    if a.loss:
        print("packets dropped between the hosts: " + ", ".join(str(r.get("dropped")) for r in rows))
    print(f"({len(pairs)} pairings, {a.bytes} bytes each{f', {a.loss}% loss each way' if a.loss else ''}"
          f"{f', {a.delay} ms delay each way' if a.delay else ''}, "
          f"{time.time() - started:.0f} s)")
    if not a.check:
        return 0
    for r in rows:
        f = r["fields"]
        want = expected(r["op"], r["dev"])
        got = (f.get("path"), f.get("transport"), f.get("reason"))
        if got != want or f.get("exact") != "yes" or f.get("bytes") != str(a.bytes) or r["rc"] != 0:
            errors.append(f"{r['op']} x {r['dev']}: want {want} and {a.bytes} bytes exact, got {got} "
                          f"bytes={f.get('bytes')} exact={f.get('exact')} rc={r['rc']}\n"
                          f"  operator: {r['stderr'][-2000:]}\n  device: {r['device'][-2000:]}")
    for e in errors:
        print("FAIL " + e)
    print(f"{len(rows) - len(errors)} passed, {len(errors)} failed")
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
