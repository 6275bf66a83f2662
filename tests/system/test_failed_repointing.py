"""A node whose re-pointing at a new leader fails (the testbed's zeb_rewind fails once, as a rewind
from a vanished source does, TESTBED_REWIND_FAIL_ONCE) stays up: its server runs again as the
standby it was, it stays a voter, and it follows the leader after that.
"""
import os

import pytest

from korvane_cluster import Daemon, explained, in_recovery, ready_zeb_nodes, wait_api, wait_for_map

pytestmark = pytest.mark.skipif(
    os.geteuid() != 0, reason="the testbed needs root (network namespaces, links, mounts, OS user)")


def streams_to(leader, standby):
    return leader.query("SELECT state FROM pg_stat_replication WHERE client_addr = "
                        f"'{standby.host.ip}'") == "streaming"


def test_a_failed_repointing_keeps_the_node_which_follows_the_next_leader(make_testbed,
                                                                          installation, build):
    bed = make_testbed("db1", "db2", "db3")
    program = build.program("korvane/korvane")
    daemons = [Daemon(bed[name], installation, program) for name in ("db1", "db2", "db3")]
    first, second, third = daemons
    fail_once = third.dir / "rewind-fails-once"
    try:
        first.start("new")
        wait_api(first, 60)
        second.start("add")
        wait_api(second, 120)
        third.start("add", env={"TESTBED_REWIND_FAIL_ONCE": str(fail_once)})
        wait_api(third, 120)
        wait_for_map(daemons, lambda m: len(ready_zeb_nodes(m)) == 3 and m["leader"] == 1, 120,
                     "every database ready under the founding node")

        third.host.run("touch", fail_once)
        assert first.request("POST", "/leader?node=2") == (200, "")
        explained(lambda: "waiting for a ready leader: the re-pointing at leader@2" in
                  third.log_text(), "the third node's failed re-pointing", daemons)
        log = third.log_text()
        assert "cannot switch database to follower" in log and "zeb_rewind error status" in log
        assert "starting zeb again as the standby it was" in log, log
        assert not fail_once.exists()
        assert third.running(), third.log_text()
        # Its server runs as a standby again (the setting that names the new leader was made
        # before the stop). The retry, 10 s later, finds it streaming, or re-points it again when
        # it does not stream yet; either way it then streams from the new leader.
        explained(lambda: "following leader@2" in third.log_text()[len(log):],
                  "the retry of the re-pointing", daemons)
        explained(lambda: streams_to(second, third), "the third node to stream from the new leader",
                  daemons)
        assert in_recovery(third)

        # The next leader is followed as usual: a rewind, a start, streaming.
        wait_for_map(daemons, lambda m: len(ready_zeb_nodes(m)) == 3 and m["leader"] == 2, 120,
                     "every database ready under the second node")
        before = len(third.log_text())
        assert second.request("POST", "/leader?node=1") == (200, "")
        explained(lambda: streams_to(first, third), "the third node to stream from the founder",
                  daemons)
        assert "following leader@1" in third.log_text()[before:]
        assert third.running(), third.log_text()
    finally:
        for daemon in daemons:
            daemon.kill()
            daemon.kill_server()
