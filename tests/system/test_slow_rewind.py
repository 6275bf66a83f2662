"""The HTTP API of a node whose server is being re-pointed by a slow rewind: after a switchover,
the old leader's rewind is held for a while by the testbed's zeb_rewind (TESTBED_REWIND_DELAY),
and its GET /map must keep answering quickly throughout, since the control programs run off
the thread that serves the API.
"""
import os
import statistics
import time

import pytest

from korvane_cluster import (Daemon, explained, ready_zeb_nodes, streams_from, wait_api,
                             wait_for_map)

pytestmark = pytest.mark.skipif(
    os.geteuid() != 0, reason="the testbed needs root (network namespaces, links, mounts, OS user)")

DELAY = 15  # s that the old leader's rewind is held
ANSWER_LIMIT = 0.1  # s


def test_the_api_answers_while_a_rewind_is_held(make_testbed, installation, build):
    bed = make_testbed("db1", "db2")
    program = build.program("korvane/korvane")
    old, new = (Daemon(bed[name], installation, program) for name in ("db1", "db2"))
    try:
        old.start("new", env={"TESTBED_REWIND_DELAY": str(DELAY)})
        wait_api(old, 60)
        new.start("add")
        wait_api(new, 120)
        wait_for_map([old, new], lambda m: len(ready_zeb_nodes(m)) == 2 and m["leader"] == 1,
                     120, "both databases ready under the founding node")

        assert old.request("POST", "/leader?node=2") == (200, "")
        held_since = explained(lambda: f"waiting {DELAY} s before the rewind" in old.log_text()
                               and time.monotonic(), "the old leader's rewind to be held",
                               [old, new])
        # Answers from the start of the hold until just before it ends: the rewind is not done.
        times = []
        while time.monotonic() < held_since + DELAY - 1:
            began = time.monotonic()
            status, body = old.request("GET", "/map", timeout=5)
            times.append(time.monotonic() - began)
            assert status == 200, body
        assert "executing rewind" in old.log_text()
        print(f"GET /map during a held rewind: {len(times)} answers, median "
              f"{statistics.median(times) * 1000:.1f} ms, max {max(times) * 1000:.1f} ms")
        assert max(times) < ANSWER_LIMIT, sorted(times)[-5:]

        # The re-pointing then finishes: the old leader's server streams from the new one.
        explained(lambda: streams_from(old, new), "the old leader to stream from the new one",
                  [old, new])
    finally:
        for daemon in (old, new):
            daemon.kill()
            daemon.kill_server()
