"""The run loop of a two-node cluster and its local probe: a follower whose server stops reports
its database down to the leader and ends with status 255; the leader ignores the same judgement
about its own server and keeps running.

The tests share one cluster and run in order: the follower's end comes first, so that the
leader's stopped server has no other node to fail over to.
"""
import os

import pytest

from conftest import wait_until
from korvane_cluster import Daemon, found_and_join

pytestmark = pytest.mark.skipif(
    os.geteuid() != 0, reason="the testbed needs root (network namespaces, links, mounts, OS user)")

DOWN = "ZEB server seems to be down, exiting..."
IGNORED = "ZEB server seems to be down on the leader: ignored, no longer probed"


@pytest.fixture(scope="module")
def pair(make_module_testbed, installation, build):
    bed = make_module_testbed("probe1", "probe2")
    program = build.program("korvane/korvane")
    daemons = [Daemon(bed[name], installation, program) for name in ("probe1", "probe2")]
    try:
        found_and_join(daemons)
        yield daemons
    finally:
        for daemon in daemons:
            daemon.kill()
            daemon.kill_server()


def stop_server(daemon):
    """Stops the host's database server by hand, as an operator would."""
    daemon.host.run(daemon.installation.program("zeb_ctl"), "-D", daemon.host.dir / "data",
                    "stop", env=daemon.installation.env)


def test_a_follower_whose_server_stops_reports_it_down_and_ends_with_255(pair):
    leader, follower = pair
    stop_server(follower)
    assert follower.wait(30) == 255, follower.log_text()[-3000:]
    assert DOWN in follower.log_text()

    def reported():
        cluster_map = leader.cluster_map()
        return cluster_map is not None and cluster_map["nodes"]["2"]["db-port"] is None
    wait_until(reported, 30, "the leader to record node 2's database down")
    assert leader.running()


def test_the_leader_ignores_its_own_stopped_server(pair):
    leader, _ = pair
    stop_server(leader)
    wait_until(lambda: IGNORED in leader.log_text() or not leader.running(), 30,
               "the leader's probe to find its server down")
    assert leader.running(), leader.log_text()[-3000:]
    assert DOWN not in leader.log_text()
