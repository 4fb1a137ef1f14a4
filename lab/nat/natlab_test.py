#!/usr/bin/env python3
"""The NAT lab itself, without dorv: each NAT kind maps and filters as it claims, seen with plain
UDP sockets on both sides of the operator's router; and the lab builds over an existing one,
rebuilds a side, and leaves no namespace or folder behind when taken down (twice). Needs root;
exits 77 (skipped) without it."""
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from matrix import SKIP, lab_missing, natlab  # noqa: E402

# The public side: waits for "a" on 203.0.113.1:5001 and notes its source X; answers X at once
# from another port of the same address ("p") and from another address ("i"); then waits for "b"
# on 5002 and says whether it came from the same public address and port as "a".
PUBLIC = r"""
import socket, sys
def sock(ip, port):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind((ip, port)); s.settimeout(2); return s
a, b, other = sock("203.0.113.1", 5001), sock("203.0.113.1", 5002), sock("203.0.113.10", 5003)
try:
    _, x = a.recvfrom(100)
except socket.timeout:
    print("nothing"); sys.exit(0)
b.sendto(b"p", x); other.sendto(b"i", x)
try:
    _, y = b.recvfrom(100)
    print("same" if x == y else "moved")
except socket.timeout:
    print("no-second")
"""

# The host: one socket sends "a" to 5001, listens 0.5 s, then sends "b" to 5002 and prints what
# came in.
HOST = r"""
import socket, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("0.0.0.0", 40000)); s.settimeout(0.1)
got = set()
def listen(t):
    end = time.time() + t
    while time.time() < end:
        try: got.add(s.recv(100).decode())
        except socket.timeout: pass
time.sleep(0.2)
s.sendto(b"a", ("203.0.113.1", 5001)); listen(0.5)
s.sendto(b"b", ("203.0.113.1", 5002)); listen(0.3)
print("".join(sorted(got)) or "-")
"""

# kind: (mapping seen by a second destination, what got in from elsewhere: "i" another address,
# "p" another port of the same address)
KINDS = {
    "none": ("same", "ip"),
    "full": ("same", "ip"),
    "addr": ("same", "p"),
    "port": ("same", "-"),
    "sym": ("moved", "-"),
    "blocked": ("nothing", "-"),
}


def namespaces(tag):
    out = subprocess.run(["ip", "netns", "list"], stdout=subprocess.PIPE, text=True).stdout
    return sorted(line.split()[0] for line in out.splitlines() if line.startswith(f"dorvnat-{tag}-"))


def main():
    why = lab_missing()
    if why:
        print(why)
        return SKIP
    tag = f"k{os.getpid() % 1000000}"
    failures = []
    natlab("sweep", check=False)
    try:
        natlab("up", tag)
        natlab("up", tag, "full", "sym")  # over the existing lab
        want_ns = sorted(f"dorvnat-{tag}-{n}" for n in ("pub", "opr", "op", "devr", "dev"))
        if namespaces(tag) != want_ns:
            failures.append(f"namespaces after two ups: {namespaces(tag)}")
        for kind, want in KINDS.items():
            natlab("side", tag, "op", kind)
            pub = subprocess.Popen(["ip", "netns", "exec", f"dorvnat-{tag}-pub", sys.executable, "-c", PUBLIC],
                                   stdout=subprocess.PIPE, text=True)
            host = subprocess.run(["ip", "netns", "exec", f"dorvnat-{tag}-op", sys.executable, "-c", HOST],
                                  stdout=subprocess.PIPE, text=True, timeout=20)
            pub_out, _ = pub.communicate(timeout=20)
            got = (pub_out.strip(), host.stdout.strip())
            status = "ok" if got == want else "FAIL"
            print(f"{status} {kind}: mapping {got[0]}, let in {got[1]} (want {want[0]}, {want[1]})")
            if got != want:
                failures.append(f"{kind}: got {got}, want {want}")
        if namespaces(tag) != want_ns:
            failures.append(f"namespaces after rebuilding a side: {namespaces(tag)}")
    finally:
        natlab("down", tag, check=False)
    second = natlab("down", tag, check=False)
    if second.returncode != 0:
        failures.append("a second down failed: " + second.stdout)
    if namespaces(tag) or os.path.exists(f"/tmp/dorvnat-{tag}"):
        failures.append(f"left behind: {namespaces(tag)} /tmp/dorvnat-{tag}")
    for f in failures:
        print("FAIL " + f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
