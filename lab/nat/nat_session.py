"""Whole `dorv connect` sessions across the NAT lab (natlab.sh), for suites that drive one session
step by step from Python: the lab and relay of the session matrix (sessions.py), the lab agent with
the suite's own arguments and the device's service in the device's namespace, dorv in the
operator's. NatLab offers what path_suite.Lab offers on loopback
(spawn, env, dorv_args, messages, close), so a suite written against one runs against the other.

Sockets of the suite itself (a device service, a local client of dorv) are made inside a namespace
with in_netns; once made they work from any thread. Root only.
"""
import ctypes
import json
import os
import socket
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(ROOT, "lab/faults"))
from matrix import natlab  # noqa: E402
from fault_suite import wait_agent  # noqa: E402
from path_suite import Lab  # noqa: E402
from sessions import OP_RELAY_PORT, LabRun  # noqa: E402

CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)
RELAY_PORT = 443  # the relay of sessions.py, on the public segment


def in_netns(name, fn):
    """fn() run on a thread that has entered the network namespace `name`; its result, or its
    exception raised here."""
    out = {}

    def run():
        try:
            fd = os.open("/run/netns/" + name, os.O_RDONLY)
            try:
                if _libc.setns(fd, CLONE_NEWNET) != 0:
                    raise OSError(ctypes.get_errno(), "entering the network namespace " + name)
            finally:
                os.close(fd)
            out["value"] = fn()
        except BaseException as e:  # handed to the caller
            out["error"] = e

    t = threading.Thread(target=run)
    t.start()
    t.join()
    if "error" in out:
        raise out["error"]
    return out["value"]


class NatLab(Lab):
    """The lab of `tag` (both hosts behind port-restricted NATs) with the relay of the session
    matrix (sessions.py: its seed offers the service "bulk"), built here and taken down by close().
    `bulk` is a function that, run in the device's namespace, starts that service on its loopback
    and gives its port."""

    def __init__(self, build, tag, bulk, agent_args=()):
        self.build, self.tag, self.agent_args = build, tag, list(agent_args)
        self.procs = []
        self.turn = False  # not the loopback lab's coturn: env() names the NAT lab's
        self.lab = None
        natlab("sweep", check=False)
        try:
            self.lab = LabRun(tag, build, 0)
            self.start(bulk)
        except BaseException:
            self.close()
            raise

    def start(self, bulk):
        self.nat = self.lab.env
        self.services = {"bulk": in_netns(self.ns("dev"), bulk)}
        self.work = os.path.join(self.lab.dir, "session")
        os.makedirs(self.work, exist_ok=True)
        self.log = self.lab.relay_log
        self.start_agent()
        self.start_forwarder()
        self.config = os.path.join(self.work, "config.json")
        with open(self.config, "w") as f:
            json.dump({"relay_url": "http://127.0.0.1:%d" % OP_RELAY_PORT, "api_token": "lab-token"}, f)

    def ns(self, side):
        return "dorvnat-%s-%s" % (self.tag, side)

    def spawn_in(self, side, args, **kw):
        return Lab.spawn(self, ["ip", "netns", "exec", self.ns(side)] + list(args), **kw)

    def spawn(self, args, **kw):
        """dorv and whatever else the suite starts runs on the operator's host."""
        return self.spawn_in("op", args, **kw)

    def wait_listening(self, side, host, port, what):
        def probe():
            try:
                socket.create_connection((host, port), timeout=0.5).close()
                return True
            except OSError:
                return False
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if in_netns(self.ns(side), probe):
                return
            time.sleep(0.05)
        raise RuntimeError(what + " did not start")

    def start_agent(self):
        out = open(os.path.join(self.work, "agent.out"), "a+")
        start = out.tell()
        args = ["env", "DORV_NAT_PROBE=" + self.nat["NATLAB_NAT_PROBE"],
                os.path.join(self.build, "lab/agent/dorv-lab-agent"),
                "--relay", "http://%s:%d" % (self.nat["NATLAB_RELAY_IP"], RELAY_PORT), "--device", "dev_alpha",
                "--token-file", os.path.join(self.lab.dir, "agent-token"), "--seed-file", self.agent_seed(),
                "--turn-tls", self.nat["NATLAB_TLS_SERVER"], "--turn-roots", self.nat["NATLAB_CA"]]
        for name, port in self.services.items():
            args += ["--service", "%s=tcp:127.0.0.1:%d" % (name, port)]
        self.agent = self.spawn_in("dev", args + self.agent_args, stdout=out, stderr=subprocess.DEVNULL)
        wait_agent(out, start, 15)

    def start_forwarder(self):
        self.spawn_in("op", ["socat", "TCP-LISTEN:%d,bind=127.0.0.1,reuseaddr,fork" % OP_RELAY_PORT,
                             "TCP:%s:%d" % (self.nat["NATLAB_RELAY_IP"], RELAY_PORT)],
                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.wait_listening("op", "127.0.0.1", OP_RELAY_PORT, "the operator's forwarder to the relay")

    def env(self, extra=None):
        e = Lab.env(self, extra)
        e.update({"DORV_TEST_TURN_TLS": self.nat["NATLAB_TLS_SERVER"], "DORV_TEST_TURN_ROOTS": self.nat["NATLAB_CA"],
                  "DORV_NAT_PROBE": self.nat["NATLAB_NAT_PROBE"]})
        return e

    def local_connection(self, port):
        """A TCP connection to `port` on the operator's loopback (where dorv listens)."""
        return in_netns(self.ns("op"), lambda: socket.create_connection(("127.0.0.1", port)))

    def drop_direct(self, ip, port):
        """Drops every datagram between the operator's host and `ip`:`port` (the device's side of
        the direct path, as the operator sees it), on the operator's router; TURN, whose server is
        another address, is left alone."""
        rules = "ip daddr %s udp dport %d drop; ip saddr %s udp sport %d drop;" % (ip, port, ip, port)
        script = ("table ip natupgrade {\n chain cut { type filter hook forward priority filter - 30; %s }\n}\n"
                  % rules)
        subprocess.run(["ip", "netns", "exec", self.ns("opr"), "nft", "-f", "-"], input=script.encode(), check=True)

    def undrop(self):
        subprocess.run(["ip", "netns", "exec", self.ns("opr"), "nft", "delete", "table", "ip", "natupgrade"],
                       stderr=subprocess.DEVNULL)

    def close(self):
        Lab.close(self)
        if self.lab:
            self.lab.close()
        else:
            natlab("down", self.tag, check=False)
