"""Two clusters founded apart on one segment and the same (default) multicast group: cluster A of
three nodes and cluster B of one, whose node 1 sends as node 1 too. Each node holds the datagrams
that name a member of its own cluster against that member's address, so both clusters keep
working, and A still fails over when its leader's daemon is killed.
"""
import os
import shutil

import pytest

from conftest import install_zeb
from korvane_cluster import (Daemon, explained, found_and_join, in_recovery, ready_zeb_nodes,
                             wait_api)

pytestmark = pytest.mark.skipif(
    os.geteuid() != 0, reason="the testbed needs root (network namespaces, links, mounts, OS user)")

CLUSTER_A = ("a1", "a2", "a3")


@pytest.fixture
def other_installation():
    """Cluster B's own installation, so that the two clusters do not share a WAL archive."""
    inst = install_zeb()
    yield inst
    shutil.rmtree(inst.root, ignore_errors=True)


def agreed_leader(daemons, count, leader_not=None):
    """The leader that every daemon's map names, when all name the same one (not 0 and not
    `leader_not`) among `count` ready database nodes; None otherwise."""
    maps = [d.cluster_map() for d in daemons]
    if any(m is None for m in maps):
        return None
    leaders = {m["leader"] for m in maps}
    if len(leaders) != 1 or leaders & {0, leader_not}:
        return None
    if any(len(ready_zeb_nodes(m)) != count for m in maps):
        return None
    return maps[0]["leader"]


def members(daemon):
    return {int(key): node["ip"] for key, node in daemon.cluster_map()["nodes"].items()}


def test_two_clusters_in_one_group_keep_working_and_the_first_fails_over(
        make_testbed, installation, other_installation, build):
    bed = make_testbed(*CLUSTER_A, "b1")
    program = build.program("korvane/korvane")
    a = [Daemon(bed[name], installation, program) for name in CLUSTER_A]
    b = Daemon(bed["b1"], other_installation, program)
    everyone = [*a, b]
    try:
        found_and_join(a)
        # B is founded once A is whole: a joining node takes the first cluster that answers.
        b.start("new")
        wait_api(b, 60)
        explained(lambda: agreed_leader([b], 1) == 1, "cluster B to lead itself", everyone)

        # A's nodes hear B's node 1 and leave it out, once per address and id in their logs.
        impostor = f"ignoring datagrams from {b.host.ip} that name node@1, whose ip is {a[0].host.ip}"
        explained(lambda: all(impostor in d.log_text() for d in a[1:]),
                  "A's followers to leave B's node 1 out", everyone)
        for daemon in a[1:]:
            assert daemon.log_text().count(impostor) == 1, daemon.log_text()[-4000:]
        assert agreed_leader(a, 3) == 1
        assert members(b) == {1: b.host.ip}

        # A's leader daemon dies: the others elect one of themselves, whose server is promoted.
        a[0].kill()
        survivors = a[1:]
        new_leader = explained(lambda: agreed_leader(survivors, 3, leader_not=1),
                               "A's other nodes to elect a new leader", everyone)
        by_ip = {d.host.ip: d for d in survivors}
        promoted = by_ip[survivors[0].cluster_map()["nodes"][str(new_leader)]["ip"]]
        explained(lambda: promoted.query("SELECT pg_is_in_recovery()") == "f",
                  f"{promoted}'s server to be promoted", everyone)

        # B went on as it was: its own leader, its own one node, its server the primary.
        assert agreed_leader([b], 1) == 1
        assert members(b) == {1: b.host.ip}
        assert not in_recovery(b)
    finally:
        for daemon in everyone:
            daemon.kill()
            daemon.kill_server()
    for daemon in everyone:
        for finding in ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:"):
            assert finding not in daemon.log_text(), f"{daemon}:\n{daemon.log_text()[-6000:]}"
