"""The chaos runs' network faults on real testbed hosts: what the rules let through and what
they drop, for multicast and unicast datagrams, and that no sender's own send is refused.
Needs root (a bed of its own, nftables)."""
import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parents[1] / "tests" / "system"))
sys.path.insert(0, str(HERE))

from cluster import NFT_TABLE, cut_rules, loss_rules  # noqa: E402
from conftest import hosts_up  # noqa: E402

GROUP, PORT = "239.255.77.2", 47002

# Counts, per sender address, the datagrams arriving for SECONDS on the group and the host's
# own address.
RECEIVER = """
import json, socket, sys, time
ip, seconds = sys.argv[1], float(sys.argv[2])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("", %d))
s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
             socket.inet_aton("%s") + socket.inet_aton(ip))
print("ready", flush=True)
counts, deadline = {}, time.monotonic() + seconds
while (left := deadline - time.monotonic()) > 0:
    s.settimeout(left)
    try:
        _, sender = s.recvfrom(100)
    except socket.timeout:
        break
    counts[sender[0]] = counts.get(sender[0], 0) + 1
print(json.dumps(counts), flush=True)
""" % (PORT, GROUP)

# Sends COUNT datagrams to each destination, 2 ms apart; prints the sends that failed.
SENDER = """
import json, socket, sys, time
count, destinations = int(sys.argv[1]), sys.argv[2:]
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 1)
failed = []
for _ in range(count):
    for d in destinations:
        try:
            s.sendto(b"x", (d, %d))
        except OSError as e:
            failed.append(f"{d}: {e}")
    time.sleep(0.002)
print(json.dumps(failed[:5]), flush=True)
""" % PORT


@pytest.fixture(scope="module")
def bed():
    if os.geteuid() != 0:
        pytest.skip("needs root (network namespaces, nftables)")
    bed = hosts_up("a", "b", "c", "client")
    yield bed
    bed.down()


def rules(host, text):
    host.run("nft", "-f", "-", input=text, user="root")


def clear(*hosts):
    for h in hosts:
        h.run("nft", "delete", "table", "inet", NFT_TABLE, user="root", check=False)


def exchange(bed, senders, count, destinations):
    """Each sender sends count datagrams to the destinations (a name or the group) while every
    host listens: ({receiver: {sender: datagrams}}, failed sends)."""
    hosts = list(bed)
    procs = [h.popen("/usr/bin/python3", "-c", RECEIVER, h.ip, "6", user="root",
                     stdout=subprocess.PIPE, text=True) for h in hosts]
    try:
        for p in procs:
            assert p.stdout.readline().strip() == "ready"
        failed = []
        for s in senders:
            addresses = [GROUP if d == "group" else bed[d].ip for d in destinations]
            out = s.run("/usr/bin/python3", "-c", SENDER, str(count), *addresses,
                        user="root").stdout
            failed += json.loads(out)
        received = {}
        for h, p in zip(hosts, procs):
            out, _ = p.communicate(timeout=15)
            counts = json.loads(out)
            received[h.name] = {x.name: counts.get(x.ip, 0) for x in senders}
        return received, failed
    finally:
        for p in procs:
            p.kill()
            p.wait()


def test_a_cut_off_host_and_the_others_hear_nothing_of_each_other(bed):
    a, b, c, client = bed["a"], bed["b"], bed["c"], bed["client"]
    rules(a, cut_rules([b.ip, c.ip]))
    for h in (b, c):
        rules(h, cut_rules([a.ip]))
    try:
        received, failed = exchange(bed, [a, b], 20, ["group", "a", "b", "c"])
        assert failed == [], "a sender's own sends are never refused"
        # Nothing crosses the cut either way, multicast included; each side still hears its own.
        assert received["b"]["a"] == received["c"]["a"] == 0
        assert received["a"]["b"] == 0
        assert received["c"]["b"] == 40  # b's multicast and unicast datagrams
        assert received["client"]["a"] == 20 and received["client"]["b"] == 20
        received, failed = exchange(bed, [client], 20, ["a", "b"])
        assert failed == [] and received["a"]["client"] == received["b"]["client"] == 20
    finally:
        clear(a, b, c)


def test_under_loss_a_share_of_what_arrives_is_dropped_and_every_send_succeeds(bed):
    hosts = [bed["a"], bed["b"], bed["c"]]
    for h in hosts:
        rules(h, loss_rules(30))
    try:
        received, failed = exchange(bed, [bed["a"]], 400, ["group", "b"])
        assert failed == []
        # 400 multicast datagrams to c, 800 (multicast and unicast) to b: 70 % of them arrive.
        assert 0.55 * 400 < received["c"]["a"] < 0.85 * 400
        assert 0.55 * 800 < received["b"]["a"] < 0.85 * 800
        assert received["client"]["a"] == 400, "the client's host loses nothing"
    finally:
        clear(*hosts)
