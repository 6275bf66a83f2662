"""Whole clusters of korvane daemons on the testbed: three hosts founded and joined, the writes
that only the leader takes, a member that rejoins, a switchover, the failure of the leader's host,
the removal of a node, and the program's own ends (wrong user, bad configuration, version,
unknown subcommand).

The tests of ClusterLifecycle share one cluster and run in order; each starts by waiting until
the cluster has settled (every running node sees the same leader and every database ready).
"""
import json
import os
import time

import pytest

from conftest import wait_until
from korvane_cluster import (API_PORT, Daemon, explained, found_and_join, in_recovery,
                             ready_zeb_nodes, streams_from)

pytestmark = pytest.mark.skipif(
    os.geteuid() != 0, reason="the testbed needs root (network namespaces, links, mounts, OS user)")

HOSTS = ("db1", "db2", "db3")


@pytest.fixture(scope="module")
def cluster(make_module_testbed, installation, build):
    bed = make_module_testbed(*HOSTS)
    program = build.program("korvane/korvane")
    daemons = {name: Daemon(bed[name], installation, program) for name in HOSTS}
    try:
        found_and_join([daemons[name] for name in HOSTS])
        yield daemons
    finally:
        for daemon in daemons.values():
            daemon.kill()
            daemon.kill_server()
    # A sanitizer build's findings end up in the daemons' logs.
    for daemon in daemons.values():
        for finding in ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:"):
            assert finding not in daemon.log_text(), f"{daemon}:\n{daemon.log_text()[-6000:]}"


def settled(daemons, count, leader_not=None):
    """Waits until the map of every daemon that runs holds `count` ready database nodes and names
    the same leader (other than `leader_not`); returns (leader id, {id: daemon})."""
    running = [d for d in daemons.values() if d.running()]

    def agreed():
        maps = [d.cluster_map() for d in running]
        if any(m is None for m in maps):
            return None
        leaders = {m["leader"] for m in maps}
        if len(leaders) != 1 or leaders & {0, leader_not} or any(len(ready_zeb_nodes(m)) != count
                                                                for m in maps):
            return None
        return maps[0]

    found = explained(agreed, f"{running} to agree on a leader of {count} ready nodes", running)
    by_ip = {d.host.ip: d for d in daemons.values()}
    ids = {int(key): by_ip[node["ip"]] for key, node in found["nodes"].items()}
    return found["leader"], ids


def expect_primary_with_replicas(primary, replicas):
    everyone = [primary, *replicas]
    explained(lambda: primary.query("SELECT pg_is_in_recovery()") == "f",
              f"{primary} to run as primary", everyone)
    note = f"written on {primary.host.name} at {time.monotonic_ns()}"
    primary.psql("CREATE TABLE IF NOT EXISTS notes (note text)",
                 f"INSERT INTO notes VALUES ('{note}')")
    for replica in replicas:
        explained(lambda: in_recovery(replica) and streams_from(replica, primary),
                  f"{replica} to stream from {primary} as its standby", everyone)
        explained(lambda: replica.query(f"SELECT count(*) FROM notes WHERE note = '{note}'",
                                        "korvane") == "1",
                  f"the write on {primary} to reach {replica}", everyone)


class TestClusterLifecycle:
    def test_every_node_sees_three_ready_nodes_and_the_same_leader(self, cluster):
        leader, ids = settled(cluster, 3)
        assert leader == 1 and ids[1] is cluster["db1"]
        for daemon in cluster.values():
            wait_until(daemon.marker.exists, 30, f"the marker file of {daemon}")
        expect_primary_with_replicas(cluster["db1"], [cluster["db2"], cluster["db3"]])

    def test_only_the_leader_takes_new_settings(self, cluster):
        leader, ids = settled(cluster, 3)
        follower = next(d for i, d in ids.items() if i != leader)
        settings = json.dumps({"set-leader-timeout": "31s"})

        status, body = follower.request("POST", "/config", settings)
        assert status == 417, body
        named = json.loads(body)
        assert (named["id"], named["ip"], named["api-port"]) == \
            (leader, ids[leader].host.ip, API_PORT)

        status, body = ids[leader].request("POST", "/config", settings)
        assert (status, body) == (200, "")
        for daemon in cluster.values():
            wait_until(lambda: (daemon.get_json("/config") or {}).get("set-leader-timeout")
                       == "31s", 30, f"{daemon} to apply the settings")

    def test_a_restarted_member_rejoins_without_a_new_base_backup(self, cluster):
        leader, ids = settled(cluster, 3)
        member_id, member = next((i, d) for i, d in ids.items() if i != leader)
        # The host goes down: the daemon dies, the server is shut down with it.
        member.kill()
        member.host.run(member.installation.program("zeb_ctl"), "-D", member.host.dir / "data",
                        "stop", env=member.installation.env)
        log_before = len(member.log_text())

        member.start()  # no subcommand: the marker file makes it join
        settled(cluster, 3)
        rejoin_log = member.log_text()[log_before:]
        assert "joining existing cluster" in rejoin_log
        assert "taking a base backup" not in rejoin_log
        assert "executing rewind" not in rejoin_log
        assert settled(cluster, 3)[1][member_id] is member, "it keeps its identifier"
        expect_primary_with_replicas(ids[leader], [d for i, d in ids.items() if i != leader])

    def test_the_leader_host_fails_and_comes_back(self, cluster):
        leader, ids = settled(cluster, 3)
        old = ids[leader]
        old.kill()
        old.kill_server()

        new_leader, _ = settled(cluster, 3, leader_not=leader)
        survivors = [d for i, d in ids.items() if i not in (leader, new_leader)]
        expect_primary_with_replicas(ids[new_leader], survivors)

        # The old leader's host restarts: its crashed primary is rewound and follows.
        old.start()
        assert settled(cluster, 3)[0] == new_leader
        expect_primary_with_replicas(ids[new_leader], [d for i, d in ids.items()
                                                       if i != new_leader])
        assert "executing rewind" in old.log_text()

    def test_switchover_to_a_named_node(self, cluster):
        leader, ids = settled(cluster, 3)
        target = max(i for i in ids if i != leader)
        status, body = ids[leader].request("POST", f"/leader?node={target}")
        assert (status, body) == (200, "")
        assert settled(cluster, 3, leader_not=leader)[0] == target
        expect_primary_with_replicas(ids[target], [d for i, d in ids.items() if i != target])

    def test_a_removed_node_ends_with_status_0(self, cluster):
        leader, ids = settled(cluster, 3)
        removed_id, removed = next((i, d) for i, d in ids.items() if i != leader)
        status, body = ids[leader].request("DELETE", f"/node/{removed_id}")
        assert (status, body) == (200, "")
        assert removed.wait(60) == 0, removed.log_text()[-3000:]
        _, now = settled(cluster, 2)
        assert removed_id not in now


@pytest.fixture(scope="module")
def lone_host(make_module_testbed, installation, build):
    bed = make_module_testbed("solo")
    return Daemon(bed["solo"], installation, build.program("korvane/korvane"))


@pytest.mark.parametrize("arguments,user,config,status,record", [
    (["new"], "root", None, 255, "please run this program as user 'zeb'"),
    (["add"], "root", None, 255, "please run this program as user 'zeb'"),
    (["new"], "zeb", "api-port: 70000\n", 0, "ERROR"),
    (["--version"], "zeb", None, 0, "korvane 1.5.3"),
    (["remove"], "zeb", None, 2, "remove"),
    (["new", "extra"], "zeb", None, 2, "extra"),
])
def test_the_program_ends_with_its_status_and_record(lone_host, arguments, user, config, status,
                                                     record):
    daemon = lone_host
    if config is not None:
        # A working directory of its own whose configuration names no `ip` either.
        directory = daemon.host.dir / "bad-config"
        daemon.host.run("mkdir", "-p", directory)
        daemon.host.run("tee", directory / "config.yaml", input=config)
    else:
        directory = daemon.dir
    result = daemon.host.run(daemon.program, *arguments, user=user, cwd=directory, check=False,
                             env=daemon.installation.env, timeout=20)
    output = result.stdout + result.stderr
    assert result.returncode == status, output
    assert record in output
    assert not (daemon.host.dir / "data").exists(), "nothing is prepared"
