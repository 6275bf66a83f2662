"""The health check's probes against a real ZEB server: the C++ cases HealthCheckServer.* of
tarvo/healthcheck_test.cpp, run inside a testbed host as the admin user. They start and stop the
host's own server and probe it at the host's address."""
import os
import re

import pytest

pytestmark = pytest.mark.skipif(
    os.geteuid() != 0, reason="the testbed needs root (network namespaces, links, mounts, OS user)")


def test_probes_of_a_server_that_runs_stops_and_runs_again(make_testbed, installation, build):
    host = make_testbed("h")["h"]
    env = {
        **installation.env,
        "KORVANE_TESTBED_INSTALL": str(installation.path),
        "KORVANE_TESTBED_DIR": str(host.dir),
        "KORVANE_TESTBED_ADDRESS": host.ip,
    }
    result = host.run(build.test_program("tarvo/tarvo_tests"), "--gtest_filter=HealthCheckServer.*",
                      "--gtest_color=no", env=env, cwd=host.dir, check=False, timeout=180)
    report = (f"exit status {result.returncode}\n{result.stdout}\n{result.stderr}\n"
              f"server log:\n{host.server_log()}")
    assert result.returncode == 0, report
    assert "[  SKIPPED ]" not in result.stdout, report
    passed = re.search(r"^\[  PASSED  \] (\d+) tests?\.$", result.stdout, re.M)
    assert passed and int(passed[1]) > 0, report
