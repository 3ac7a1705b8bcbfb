#!/usr/bin/env python3
"""Tunnel throughput between two network namespaces, beside what users would pick instead.

One invocation builds a client and a server namespace joined by a veth pair and measures, with
iperf3, plain veth, userspace WireGuard (wireguard-go), a TLS-in-TLS stream relay (stunnel4: two
TLS layers over one TCP connection, the bound of this tunnel's shape) and this tunnel (the real host side through
its TUN device, the testbed's gateway forwarding into a TUN device of its own) over one and three
lanes, and the multipath session over four WebSocket lanes and with slot 3 on the QUIC pool: one
and four TCP streams each way, Mbit/s, the CPU seconds per GB of each side's process,
and the ping round trip's median, idle and under a saturating one-stream upload. Every figure of one table comes from the same run on the same namespaces,
so ratios between rows are what to read. For this tunnel's rows also the heap allocations per packet of
each side (every malloc-family call of its process, over the packets the client's device carried in
that run), which the steady state should keep at zero.

  throughput.py PEER [--before PEER] [--seconds N] [--json FILE] [--only ROWS] [--brief]

--brief (what CTest runs, so that every row keeps building and running): one stream each way and
no loaded ping.

PEER is the tunnel_peer program. --before names another build's tunnel_peer (the tree before a
change): each of this tunnel's rows is then measured with it too, right before, on the same
namespaces, so that a change's rows before and after come from one run. Exits 77 (skipped) when
not root or a tool is missing.
"""

import argparse
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time

TICKS = os.sysconf("SC_CLK_TCK")


def sh(*args, check=True, capture=False, env=None):
    r = subprocess.run(args, check=check, text=True, capture_output=capture, env=env)
    return r.stdout if capture else r


def ns(name, *args, **kw):
    return sh("ip", "netns", "exec", name, *args, **kw)


def cpu_seconds(pid):
    """User and system time of a process and its threads."""
    if pid is None:
        return 0.0
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def wait_for(path, seconds):
    end = time.time() + seconds
    while time.time() < end:
        if os.path.exists(path):
            return True
        time.sleep(0.1)
    return False


class Namespaces:
    def __init__(self):
        tag = os.getpid()
        self.client, self.server = f"kvbc{tag}", f"kvbs{tag}"
        self.veth_c, self.veth_s = f"kvbc{tag}", f"kvbs{tag}"

    def __enter__(self):
        sh("ip", "netns", "add", self.client)
        sh("ip", "netns", "add", self.server)
        sh("ip", "link", "add", self.veth_c, "netns", self.client, "type", "veth", "peer", "name", self.veth_s,
           "netns", self.server)
        ns(self.client, "ip", "addr", "add", "10.202.0.1/30", "dev", self.veth_c)
        ns(self.server, "ip", "addr", "add", "10.202.0.2/30", "dev", self.veth_s)
        for n, dev in ((self.client, self.veth_c), (self.server, self.veth_s)):
            ns(n, "ip", "link", "set", "lo", "up")
            ns(n, "ip", "link", "set", dev, "up")
        return self

    def __exit__(self, *exc):
        sh("ip", "netns", "del", self.client, check=False)
        sh("ip", "netns", "del", self.server, check=False)


class Veth:
    name = "veth"
    server_address = "10.202.0.2"
    sides = (None, None)

    def __init__(self, nss, work):
        self.nss = nss

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        pass


class WireGuard:
    name = "wireguard-go"
    server_address = "10.78.0.2"

    def __init__(self, nss, work):
        self.nss, self.work = nss, work
        self.procs = []

    def __enter__(self):
        env = dict(os.environ, WG_PROCESS_FOREGROUND="1", WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD="1")
        keys = {}
        for side in ("c", "s"):
            private = sh("wg", "genkey", capture=True).strip()
            public = subprocess.run(["wg", "pubkey"], input=private, text=True, capture_output=True,
                                    check=True).stdout.strip()
            path = os.path.join(self.work, f"wg-{side}.key")
            with open(path, "w") as f:
                f.write(private + "\n")
            keys[side] = (path, public)
        ends = ((self.nss.client, "wgc", "c", "s", "10.78.0.1", "10.202.0.2"),
                (self.nss.server, "wgs", "s", "c", "10.78.0.2", "10.202.0.1"))
        for n, dev, me, other, address, endpoint in ends:
            self.procs.append(subprocess.Popen(["ip", "netns", "exec", n, "wireguard-go", dev], env=env,
                                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        for n, dev, me, other, address, endpoint in ends:
            for _ in range(100):
                if subprocess.run(["ip", "netns", "exec", n, "ip", "link", "show", dev],
                                  capture_output=True).returncode == 0:
                    break
                time.sleep(0.05)
            peer_address = "10.78.0.2" if me == "c" else "10.78.0.1"
            ns(n, "wg", "set", dev, "private-key", keys[me][0], "listen-port", "51820", "peer", keys[other][1],
               "allowed-ips", peer_address + "/32", "endpoint", endpoint + ":51820")
            ns(n, "ip", "addr", "add", address + "/24", "dev", dev)
            ns(n, "ip", "link", "set", dev, "up")
        return self

    @property
    def sides(self):
        # ip netns exec execs the program: the pid is wireguard-go's own.
        return tuple(p.pid for p in self.procs)

    def __exit__(self, *exc):
        for p in self.procs:
            p.terminate()
        for p in self.procs:
            p.wait(10)


class Relay:
    """stunnel4 twice on each side: the client's inner TLS goes through its outer TLS over one TCP
    connection per stream between the namespaces, where the gateway side takes both off again.
    Each side is one process (a thread per connection). A stream relay carries no packets: no ping."""
    name = "TLS-in-TLS relay"
    server_address = "127.0.0.1"
    pings = False

    def __init__(self, nss, work):
        self.nss, self.dir = nss, os.path.join(work, "relay")
        self.procs = []

    def __enter__(self):
        os.makedirs(self.dir)
        key, cert = os.path.join(self.dir, "key.pem"), os.path.join(self.dir, "cert.pem")
        sh("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "2",
           "-subj", "/CN=relay", "-keyout", key, "-out", cert, capture=True)
        common = "foreground = yes\npid =\ndebug = 3\noutput = /dev/null\n"
        sides = {
            "client": (self.nss.client, common +
                       "[inner]\nclient = yes\naccept = 127.0.0.1:5201\nconnect = 127.0.0.1:5301\n"
                       "[outer]\nclient = yes\naccept = 127.0.0.1:5301\nconnect = 10.202.0.2:5401\n"),
            "server": (self.nss.server, common +
                       f"[outer]\naccept = 10.202.0.2:5401\nconnect = 127.0.0.1:5501\ncert = {cert}\nkey = {key}\n"
                       f"[inner]\naccept = 127.0.0.1:5501\nconnect = 127.0.0.1:5201\ncert = {cert}\nkey = {key}\n"),
        }
        for side in ("server", "client"):
            n, conf = sides[side]
            path = os.path.join(self.dir, f"{side}.conf")
            with open(path, "w") as f:
                f.write(conf)
            self.procs.append(subprocess.Popen(["ip", "netns", "exec", n, "stunnel4", path],
                                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        for n, port in ((self.nss.server, "5401"), (self.nss.client, "5201")):
            for _ in range(100):
                if port in ns(n, "ss", "-Hltn", capture=True):
                    break
                time.sleep(0.05)
        return self

    @property
    def sides(self):
        return (self.procs[1].pid, self.procs[0].pid)

    def __exit__(self, *exc):
        for p in self.procs:
            p.terminate()
        for p in self.procs:
            p.wait(10)


class Tunnel:
    server_address = "10.77.0.1"

    def __init__(self, nss, work, peer, lanes, multipath=False, quic=False, before=False):
        self.nss, self.peer, self.lanes, self.multipath, self.quic = nss, peer, lanes, multipath, quic
        self.dir = os.path.join(work, ("before-" if before else "") +
                                ("quic" if quic else "multipath" if multipath else f"tunnel{lanes}"))
        self.name = ("multipath, QUIC pool" if quic else "multipath, 4 lanes" if multipath
                     else f"tunnel, {lanes} lane" + ("s" if lanes > 1 else "")) + (" (before)" if before else "")
        self.procs = []

    def __enter__(self):
        os.makedirs(self.dir)
        self.procs.append(subprocess.Popen(["ip", "netns", "exec", self.nss.server, self.peer, "gateway", "--listen",
                                            "10.202.0.2", "--tun", "kvgw0", "--lanes", str(self.lanes), "--dir",
                                            self.dir, "--quic", "1" if self.quic else "0",
                                            # A thread for each lane's connection: the gateway
                                            # keeps up with the client instead of setting the pace.
                                            "--threads", "4"]))
        if not wait_for(os.path.join(self.dir, "gateway.json"), 30):
            raise RuntimeError("the gateway did not start")
        ns(self.nss.server, "ip", "addr", "add", "10.77.0.1/24", "dev", "kvgw0")
        ns(self.nss.server, "ip", "link", "set", "kvgw0", "mtu", "1280", "up")
        self.procs.append(subprocess.Popen(["ip", "netns", "exec", self.nss.client, self.peer, "client", "--dir",
                                            self.dir, "--tun", "kvc0", "--multipath",
                                            "1" if self.multipath else "0", "--quic", "1" if self.quic else "0"]))
        if not wait_for(os.path.join(self.dir, "client.ready"), 30):
            raise RuntimeError("the tunnel did not start forwarding")
        # A flow is bound to a lane that is up when it starts: the multipath rows start theirs once
        # all four lanes are.
        if self.multipath and not wait_for(os.path.join(self.dir, "client.lanes"), 30):
            raise RuntimeError("the multipath session did not build its lanes")
        # Slot 3 moves onto the pool after a qualification of about 4 s.
        if self.quic and not wait_for(os.path.join(self.dir, "client.pool"), 45):
            raise RuntimeError("slot 3 did not move onto the QUIC pool")
        ns(self.nss.client, "ip", "addr", "add", "10.77.0.2/24", "dev", "kvc0")
        ns(self.nss.client, "ip", "link", "set", "kvc0", "mtu", "1280", "up")
        return self

    @property
    def sides(self):
        return (self.procs[1].pid, self.procs[0].pid)

    def counts(self):
        """The client's allocations and device packets, and the gateway's allocations, so far: each
        process keeps them in a file it maps (tunnel_peer)."""
        def read(side):
            with open(os.path.join(self.dir, f"{side}.count"), "rb") as f:
                return struct.unpack("<QQ", f.read(16))
        (client, packets), (gateway, _) = read("client"), read("gateway")
        return client, packets, gateway

    def __exit__(self, *exc):
        for p in reversed(self.procs):
            p.terminate()
        for p in self.procs:
            p.wait(10)


def wait_listening(name, port, seconds):
    """Whether something in namespace `name` listens on TCP `port` within `seconds`."""
    end = time.time() + seconds
    while time.time() < end:
        if ns(name, "ss", "-Hltn", f"sport = :{port}", capture=True, check=False).strip():
            return True
        time.sleep(0.05)
    return False


def iperf(nss, path, streams, reverse, seconds):
    server = subprocess.Popen(["ip", "netns", "exec", nss.server, "iperf3", "-s", "-1", "-B", path.server_address],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if not wait_listening(nss.server, 5201, 30):
        server.kill()
        raise RuntimeError("iperf3 server did not listen")
    client_pid, server_pid = path.sides
    counts = getattr(path, "counts", None)
    counted = counts() if counts else None
    before = (cpu_seconds(client_pid), cpu_seconds(server_pid))
    args = ["iperf3", "-c", path.server_address, "-t", str(seconds), "-P", str(streams), "-J"]
    if reverse:
        args.append("-R")
    out = ns(nss.client, *args, capture=True, check=False)
    after = (cpu_seconds(client_pid), cpu_seconds(server_pid))
    allocs = [None, None]
    if counted:
        client, packets, gateway = (b - a for a, b in zip(counted, counts()))
        if packets:
            allocs = [client / packets, gateway / packets]
    server.wait(10)
    end = json.loads(out)["end"]
    received = end["sum_received"]["bytes"]
    gb = received / 1e9
    per_gb = [None if pid is None else (a - b) / gb for pid, a, b in zip(path.sides, after, before)]
    return {"mbits": end["sum_received"]["bits_per_second"] / 1e6, "bytes": received, "cpuPerGB": per_gb,
            "allocsPerPacket": allocs}


def ping_median(nss, path, count):
    out = ns(nss.client, "ping", "-c", str(count), "-i", "0.02", path.server_address, capture=True, check=False)
    times = sorted(float(line.split("time=")[1].split()[0]) for line in out.splitlines() if "time=" in line)
    return times[len(times) // 2] if times else None


def ping(nss, path, seconds, loaded=True):
    """The median round trip idle, then (unless `loaded` is false) under a saturating one-stream upload."""
    if not getattr(path, "pings", True):
        return None, None
    idle = ping_median(nss, path, 20)
    if not loaded:
        return idle, None
    server = subprocess.Popen(["ip", "netns", "exec", nss.server, "iperf3", "-s", "-1", "-B", path.server_address],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if not wait_listening(nss.server, 5201, 30):
        server.kill()
        raise RuntimeError("iperf3 server did not listen")
    load = subprocess.Popen(["ip", "netns", "exec", nss.client, "iperf3", "-c", path.server_address, "-t",
                             str(seconds + 1)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(1)  # past the slow start
    loaded = ping_median(nss, path, max(10, int(seconds * 40)))
    load.wait(seconds + 30)
    server.wait(10)
    return idle, loaded


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("peer")
    parser.add_argument("--before", help="another build's tunnel_peer, measured beside PEER in each tunnel row")
    parser.add_argument("--seconds", type=int, default=10)
    parser.add_argument("--json")
    parser.add_argument("--only", help="comma-separated: veth,wireguard,relay,tunnel1,tunnel3,multipath,quic")
    parser.add_argument("--brief", action="store_true", help="one stream each way, no loaded ping")
    a = parser.parse_args()
    if os.geteuid() != 0:
        print("skipped: the benchmark needs root (network namespaces and TUN devices)")
        return 77
    for tool in ("ip", "ss", "iperf3", "ping", "wireguard-go", "wg", "stunnel4", "openssl"):
        if not shutil.which(tool):
            print(f"skipped: {tool} is missing (scripts/setup-deps installs it)")
            return 77
    only = (set(a.only.split(",")) if a.only
            else {"veth", "wireguard", "relay", "tunnel1", "tunnel3", "multipath", "quic"})
    rows = []
    with tempfile.TemporaryDirectory() as work, Namespaces() as nss:
        makers = []
        if "veth" in only:
            makers.append(lambda: Veth(nss, work))
        if "wireguard" in only:
            makers.append(lambda: WireGuard(nss, work))
        if "relay" in only:
            makers.append(lambda: Relay(nss, work))
        peers = [(a.before, True)] if a.before else []
        peers.append((a.peer, False))
        for lanes in (1, 3):
            if f"tunnel{lanes}" in only:
                for peer, before in peers:
                    makers.append(lambda lanes=lanes, peer=peer, before=before:
                                  Tunnel(nss, work, peer, lanes, before=before))
        if "multipath" in only:
            for peer, before in peers:
                makers.append(lambda peer=peer, before=before: Tunnel(nss, work, peer, 3, multipath=True, before=before))
        if "quic" in only:
            for peer, before in peers:
                makers.append(lambda peer=peer, before=before:
                              Tunnel(nss, work, peer, 3, multipath=True, quic=True, before=before))
        for make in makers:
            with make() as path:
                for reverse in (False, True):
                    for streams in ((1,) if a.brief else (1, 4)):
                        r = iperf(nss, path, streams, reverse, a.seconds)
                        r.update(path=path.name, streams=streams, direction="down" if reverse else "up")
                        rows.append(r)
                idle, loaded = ping(nss, path, min(a.seconds, 5), loaded=not a.brief)
                for r in rows:
                    if r["path"] == path.name:
                        r["pingMs"], r["pingLoadedMs"] = idle, loaded
    load = open("/proc/loadavg").read().split()[:3]
    print(f"load average {' '.join(load)}, {os.cpu_count()} CPUs, {a.seconds} s per run")
    print(f"{'path':<31}{'dir':<6}{'streams':>8}{'Mbit/s':>10}{'client s/GB':>13}{'server s/GB':>13}{'ping ms':>9}"
          f"{'loaded':>8}{'allocs/pkt':>12}{'gw allocs/pkt':>15}")
    fmt = lambda v: "-" if v is None else f"{v:.2f}"
    fmt3 = lambda v: "-" if v is None else f"{v:.3f}"
    for r in rows:
        print(f"{r['path']:<31}{r['direction']:<6}{r['streams']:>8}{r['mbits']:>10.0f}{fmt(r['cpuPerGB'][0]):>13}"
              f"{fmt(r['cpuPerGB'][1]):>13}{fmt(r.get('pingMs')):>9}{fmt(r.get('pingLoadedMs')):>8}"
              f"{fmt3(r['allocsPerPacket'][0]):>12}{fmt3(r['allocsPerPacket'][1]):>15}")
    if a.json:
        with open(a.json, "w") as f:
            json.dump({"load": load, "seconds": a.seconds, "rows": rows}, f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
