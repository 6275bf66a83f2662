"""The start-up paths' preparation of real ZEB servers: the C++ cases of korvane/zeb/leader_test.cpp
and korvane/zeb/follower_test.cpp, run inside the testbed's hosts as the admin user."""
import os
import re

import pytest

from test_zeb import gtest

pytestmark = pytest.mark.skipif(
    os.geteuid() != 0, reason="the testbed needs root (network namespaces, links, mounts, OS user)")


@pytest.fixture(scope="module")
def bed(make_module_testbed):
    # a: a founding node's primary; b: the node that joins it; c: founding alone.
    return make_module_testbed("a", "b", "c")


def test_founding_prepares_the_primary(bed, installation, build):
    # Five foundings, each bootstrapping or starting a server: minutes on a busy machine.
    gtest(bed["c"], build.test_program("korvane/korvane_tests"), "ZebFounding.*", installation,
          timeout=600)


def test_joining_copies_rewinds_and_waits(bed, installation, build):
    a, b = bed["a"], bed["b"]
    tests = build.test_program("korvane/korvane_tests")
    gtest(a, tests, "ZebJoining.FoundTheLeader", installation)
    for step in ("JoinAsAddedNode", "RejoinAsMemberKeepsItsData", "RejoinAfterACrashIsRewound",
                 "RejoinAfterACleanStopIsRewound", "RejoinWhileItsStandbyRuns",
                 "RejoinWhileItsServerRuns", "FollowingItsOwnLeaderKeepsTheServer"):
        gtest(b, tests, f"ZebJoining.{step}", installation, peer=a)
    gtest(b, tests, "ZebJoining.RejoinPointedElsewhereIsPointedAtTheLeader", installation, peer=a)
    # Two servers promoted onto one timeline number with different histories.
    forked = gtest(b, tests, "ZebJoining.DivergeOnANewTimeline", installation, peer=a)
    promoted = gtest(a, tests, "ZebJoining.PromoteTheLeaderOntoTheSameTimeline", installation)
    timelines = [re.search(r"^timeline (\d+)$", run.stdout, re.M)[1] for run in (forked, promoted)]
    assert timelines[0] == timelines[1], timelines
    gtest(b, tests, "ZebJoining.RejoinAfterAForkOnTheSameTimelineCopiesAgain", installation, peer=a)
    assert a.psql("SELECT client_addr, state FROM pg_stat_replication") == f"{b.ip}|streaming"
