"""What the settled-state check says of a cluster that is not settled (stand-in daemons and
servers, no bed)."""
import sys
from pathlib import Path
from types import SimpleNamespace

import pytest

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parents[1] / "tests" / "system"))
sys.path.insert(0, str(HERE))

import cluster  # noqa: E402


class StandIn:
    def __init__(self, name, answer, running=True):
        self.host = SimpleNamespace(name=name, ip=f"10.0.0.{name[-1]}")
        self.answer = answer
        self.alive = running

    def running(self):
        return self.alive


def leads():
    return (200, None)


def follows(n):
    return (417, f"10.0.0.{n}")


# Each server's answers by statement: pg_is_in_recovery, pg_stat_replication, pg_stat_wal_receiver.
HEALTHY = {
    "10.0.0.1": {"recovery": (True, "f"), "replication": (True, "10.0.0.2\n10.0.0.3")},
    "10.0.0.2": {"recovery": (True, "t"), "receiver": (True, "streaming|10.0.0.1")},
    "10.0.0.3": {"recovery": (True, "t"), "receiver": (True, "streaming|10.0.0.1")},
}


def servers(**changes):
    out = {ip: dict(answers) for ip, answers in HEALTHY.items()}
    for key, value in changes.items():
        ip, what = key.split("__")
        out[f"10.0.0.{ip[-1]}"][what] = value
    return out


def fake_sql(answers):
    def sql(ip, statement, timeout=5):
        what = ("recovery" if "recovery" in statement else
                "replication" if "pg_stat_replication" in statement else "receiver")
        return answers[ip].get(what, (False, ""))
    return sql


@pytest.mark.parametrize("is_leader, running, sql, expected", [
    ((leads(), follows(1), follows(1)), (True, True, True), servers(), None),
    ((leads(), follows(1), follows(1)), (True, True, False), servers(),
     "the daemon is not running on db3"),
    (((None, "timed out"), (417, None), follows(1)), (True, True, True), servers(),
     "no node leads: db1 does not answer GET /is-leader; db2 answers 417 naming no leader; "
     "db3 answers 417 naming db1 as the leader"),
    ((leads(), leads(), follows(2)), (True, True, True), servers(),
     "2 nodes lead: db1 answers 200 (leads); db2 answers 200 (leads); db3 answers 417 naming "
     "db2 as the leader"),
    ((leads(), follows(3), (503, None)), (True, True, True), servers(),
     "db1 leads, but db2 answers 417 naming db3 as the leader; db3 answers GET /is-leader "
     "with 503"),
    ((leads(), follows(1), follows(1)), (True, True, True), servers(ip1__recovery=(True, "t")),
     "db1 leads, but its server is a standby"),
    ((leads(), follows(1), follows(1)), (True, True, True),
     servers(ip2__recovery=(True, "f"), ip3__recovery=(False, "")),
     "db1 leads, but not every other server is a standby: db2's server is a writable primary; "
     "db3's server is not answering SQL"),
    ((leads(), follows(1), follows(1)), (True, True, True),
     servers(ip1__replication=(True, "10.0.0.2"), ip3__receiver=(True, "waiting|10.0.0.5")),
     "db1 leads, but its server lists no streaming standby on db3 (its WAL receiver is waiting "
     "from 10.0.0.5)"),
    ((leads(), follows(1), follows(1)), (True, True, True),
     servers(ip1__replication=(True, ""), ip2__receiver=(True, "")),
     "db1 leads, but its server lists no streaming standby on db2 (its server runs no WAL "
     "receiver); db3 (its WAL receiver is streaming from db1)"),
])
def test_what_is_not_settled(monkeypatch, is_leader, running, sql, expected):
    daemons = [StandIn(f"db{n + 1}", answer, alive)
               for n, (answer, alive) in enumerate(zip(is_leader, running))]
    monkeypatch.setattr(cluster, "is_leader", lambda d: d.answer)
    monkeypatch.setattr(cluster, "sql", fake_sql(sql))
    bed = cluster.Cluster.__new__(cluster.Cluster)
    bed.daemons = daemons
    assert bed.settled() == expected
