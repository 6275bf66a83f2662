"""korvane's supervision of real ZEB servers: the C++ cases of korvane/zeb/server_test.cpp,
korvane/zeb/pair_test.cpp and core/pg_test.cpp, run inside the testbed's hosts as the admin user
with the environment that tells them where they are (see korvane/zeb/testing/testbed.hpp)."""
import os
import re

import pytest

from conftest import ADMIN_USER

pytestmark = pytest.mark.skipif(
    os.geteuid() != 0, reason="the testbed needs root (network namespaces, links, mounts, OS user)")


@pytest.fixture(scope="module")
def bed(make_module_testbed):
    # a and b: a primary and its standby that trade places; c: one server alone; d: SQL client.
    return make_module_testbed("a", "b", "c", "d")


def gtest(host, program, test_filter, installation, peer=None, conninfo=None, timeout=180):
    """Runs the selected C++ tests on `host` and asserts that they ran and passed."""
    env = {
        **installation.env,  # stashel on PATH
        "KORVANE_TESTBED_INSTALL": str(installation.path),
        "KORVANE_TESTBED_BACKUP": str(installation.backup_path),
        "KORVANE_TESTBED_DIR": str(host.dir),
    }
    if peer is not None:
        env["KORVANE_TESTBED_PEER"] = peer.ip
    if conninfo is not None:
        env["KORVANE_TESTBED_CONNINFO"] = conninfo
    result = host.run(program, f"--gtest_filter={test_filter}", "--gtest_color=no", env=env,
                      cwd=host.dir, check=False, timeout=timeout)
    report = (f"{test_filter} on {host.name}: exit status {result.returncode}\n"
              f"{result.stdout}\n{result.stderr}\nserver log:\n{host.server_log()}")
    assert result.returncode == 0, report
    assert "[  SKIPPED ]" not in result.stdout, report
    passed = re.search(r"^\[  PASSED  \] (\d+) tests?\.$", result.stdout, re.M)
    assert passed and int(passed[1]) > 0, report
    return result


def test_one_server_under_control(bed, installation, build):
    gtest(bed["c"], build.test_program("korvane/korvane_tests"), "ZebServer.*", installation)


def test_readonly_statement_list_of_a_live_server(bed, installation, build):
    gtest(bed["c"], build.test_program("korvane/korvane_tests"), "ReadonlyStatementsOnTestbed.*",
          installation)


def test_sql_client_on_a_live_server(bed, installation, build):
    d = bed["d"]
    data = d.dir / "data"
    d.run(installation.program("zeb_bootstrap"), "-D", data, env=installation.env)
    d.run(installation.program("zeb_ctl"), "-D", data, "-o", '"-p 5432"', "start",
          env=installation.env)
    try:
        gtest(d, build.test_program("core/core_tests"), "PgConnect.*:PgServer.*", installation,
              conninfo=f"host={d.name} user={ADMIN_USER} port=5432")
    finally:
        d.run(installation.program("zeb_ctl"), "-D", data, "stop", env=installation.env)


def test_primary_and_standby_trade_places(bed, installation, build):
    a, b = bed["a"], bed["b"]
    tests = build.test_program("korvane/korvane_tests")
    gtest(a, tests, "ZebPair.FoundThePrimary", installation)
    gtest(b, tests, "ZebPair.CopyThePeerAndStream", installation, peer=a)
    gtest(b, tests, "ZebPair.PromoteTheStandby", installation)
    gtest(a, tests, "ZebPair.FollowTheNewLeader", installation, peer=b)
    # The old primary now streams from the new one, as seen from the new one.
    assert b.psql("SELECT client_addr, state FROM pg_stat_replication") == f"{a.ip}|streaming"
