"""A node whose first copy of the leader's data fails, as a copy refused by a busy leader's server
does (the testbed's stashel fails once and removes the data directory, TESTBED_STASHEL_FAIL_ONCE):
the daemon ends naming the copy, and started again, now a member of the cluster, it copies the
leader's data and joins.
"""
import os

import pytest

from korvane_cluster import Daemon, explained, in_recovery, ready_zeb_nodes, wait_api, wait_for_map

pytestmark = pytest.mark.skipif(
    os.geteuid() != 0, reason="the testbed needs root (network namespaces, links, mounts, OS user)")


def test_a_node_whose_first_copy_failed_joins_on_its_next_start(make_testbed, installation,
                                                                 build):
    bed = make_testbed("db1", "db2")
    program = build.program("korvane/korvane")
    leader, joiner = (Daemon(bed[name], installation, program) for name in ("db1", "db2"))
    fail_once = joiner.dir / "stashel-fails-once"
    joiner.host.run("touch", fail_once)
    env = {"TESTBED_STASHEL_FAIL_ONCE": str(fail_once)}
    try:
        leader.start("new")
        wait_api(leader, 60)

        joiner.start("add", env=env)
        assert joiner.wait(120) == 255, joiner.log_text()
        first = joiner.log_text()
        assert "left no database; the next start copies again" in first, first
        assert "cannot start database" in first and "error starting stashel" in first, first
        assert "rewinding" not in first and "zeb_controldata did not succeed" not in first, first
        assert not fail_once.exists()

        # As the service manager restarts it: the same command, the node now in the map.
        joiner.start("add", env=env)
        wait_api(joiner, 120)
        wait_for_map([leader, joiner], lambda m: len(ready_zeb_nodes(m)) == 2 and m["leader"] == 1,
                     120, "both databases ready under the founding node")
        second = joiner.log_text()[len(first):]
        assert "the data directory holds no database: copying the leader's data" in second, second
        assert "executing rewind" not in second, second
        assert in_recovery(joiner)
        explained(lambda: leader.query("SELECT client_addr, state FROM pg_stat_replication")
                  == f"{joiner.host.ip}|streaming", "the new node to stream from the leader",
                  [leader, joiner])
    finally:
        for daemon in (leader, joiner):
            daemon.kill()
            daemon.kill_server()
