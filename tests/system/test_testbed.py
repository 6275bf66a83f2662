"""The testbed itself: its hosts, and its ZEB installation driven with the daemon's own argument
lists, connection strings and statements (found a primary, copy it to a standby, promote the
standby, rewind the old primary and make it follow)."""
import ipaddress
import json
import os
import re
import subprocess
import time

import pytest

from conftest import ADMIN_USER, BASE_ENV, HOSTS, wait_until

pytestmark = pytest.mark.skipif(
    os.geteuid() != 0, reason="the testbed needs root (network namespaces, links, mounts, OS user)")

REPLICA_USER = "replicator"
REPLICA_PWD = "se cret'pw"  # a blank and a quote: must reach the server intact


def conninfo_value(value):
    if not any(c in value for c in " '\\"):
        return value
    return "'" + value.replace("\\", "\\\\").replace("'", "\\'") + "'"


def sql_literal(text):
    return "'" + text.replace("'", "''") + "'"


def pgdata(host):
    return host.dir / "data"


# ---- the daemon's commands, argument for argument ---------------------------------------------

def zeb_ctl(host, inst, *args, check=True):
    return host.run(inst.program("zeb_ctl"), "-D", pgdata(host), *args, env=inst.env, check=check)


def start(host, inst):
    zeb_ctl(host, inst, "-o", '"-p 5432"', "start")
    status = zeb_ctl(host, inst, "status", check=False)
    assert status.returncode == 0, f"{host.name} not running:\n{host.server_log()}"


def stop(host, inst):
    zeb_ctl(host, inst, "stop")


def cluster_state(host, inst, directory=None):
    """zeb_controldata DATADIR | grep "Database cluster state": (grep's status, its output)."""
    result = host.run("sh", "-c", 'zeb_controldata "$1" | grep "Database cluster state"', "sh",
                      directory or pgdata(host), env=inst.env, check=False)
    return result.returncode, result.stdout


def install_config(host, inst, template=None):
    """The daemon installs the leader's zeb.conf template and its own zeb_hba.conf template."""
    host.run("cp", template or inst.template("zeb.conf"), pgdata(host) / "zeb.conf")
    host.run("cp", inst.template("zeb_hba.conf"), pgdata(host) / "zeb_hba.conf")


def found_primary(host, inst):
    """What a founding node does to its server."""
    inst.empty_wal_archive()
    host.run(inst.program("zeb_bootstrap"), "-D", pgdata(host), env=inst.env)
    install_config(host, inst)
    start(host, inst)
    host.psql(
        "DROP DATABASE IF EXISTS korvane",
        "CREATE DATABASE korvane",
        f"DO $$ BEGIN IF NOT EXISTS (SELECT FROM pg_authid WHERE rolname = "
        f"{sql_literal(REPLICA_USER)}) THEN CREATE ROLE \"{REPLICA_USER}\" WITH LOGIN "
        f"REPLICATION PASSWORD {sql_literal(REPLICA_PWD)}; END IF; END $$")
    host.psql(*(f'GRANT EXECUTE ON FUNCTION pg_catalog.{f} TO "{REPLICA_USER}"' for f in (
        "pg_ls_dir(text, boolean, boolean)", "pg_stat_file(text, boolean)",
        "pg_read_binary_file(text)", "pg_read_binary_file(text, bigint, bigint, boolean)")),
        dbname="korvane")


def base_backup(host, leader, inst):
    return host.run("/usr/bin/env", "stashel", "replica", "-D", pgdata(host), "--host", leader.ip,
                    "--user", REPLICA_USER, "-W", REPLICA_PWD, "--db-name", "korvane",
                    "-X", "stream", "--fast-checkpoint", env=inst.env, check=False)


def rewind(host, leader, inst):
    source = (f"host={leader.ip} user={conninfo_value(REPLICA_USER)} "
              f"password={conninfo_value(REPLICA_PWD)} dbname=zeb")
    return host.run(inst.program("zeb_rewind"), "--target-pgdata", pgdata(host),
                    "--source-server", source, "--restore-target-wal", "--write-recovery-conf",
                    "--progres", "--debug", env=inst.env, check=False)


def point_at(host, leader):
    """The daemon's first step of following a new leader: primary_conninfo by ALTER SYSTEM."""
    conninfo = (f"user={conninfo_value(REPLICA_USER)} password={conninfo_value(REPLICA_PWD)} "
                f"host={leader.ip} dbname=korvane sslmode=disable sslcompression=0 "
                "gssencmode=disable krbsrvname=postgres target_session_attrs=any")
    host.psql(f"ALTER SYSTEM SET primary_conninfo = {sql_literal(conninfo)}")


def repoint(host, leader, inst, stop_args, state):
    """The daemon's re-pointing of an old primary: primary_conninfo, the stop that `stop_args`
    name, which leaves the cluster state `state`, a rewind and a start as a standby."""
    point_at(host, leader)
    zeb_ctl(host, inst, *stop_args)
    assert zeb_ctl(host, inst, "status", check=False).returncode != 0
    assert cluster_state(host, inst) == (0, f"Database cluster state:               {state}\n")
    result = rewind(host, leader, inst)
    assert result.returncode == 0, result.stderr
    start(host, inst)
    assert in_recovery(host)


def in_recovery(host):
    return host.psql("select pg_is_in_recovery()") == "t"


def replication_lag(joining, leader):
    """The joining node's lag query on the leader's server, as the admin user without password."""
    return joining.psql(
        "SELECT (pg_current_wal_lsn() - replay_lsn)::bigint FROM pg_stat_replication "
        f"WHERE client_addr = {sql_literal(joining.ip)}",
        conninfo=f"host={leader.ip} user={ADMIN_USER} port=5432")


def notes(host):
    return host.psql("SELECT note FROM events ORDER BY note", dbname="korvane").splitlines()


# ---- fixtures ---------------------------------------------------------------------------------

@pytest.fixture(scope="module")
def bed(make_module_testbed):
    return make_module_testbed("a", "b", "c")


@pytest.fixture(scope="module")
def pair(bed, installation):
    """a founded as primary, b copied from it and started as its standby."""
    a, b = bed["a"], bed["b"]
    found_primary(a, installation)
    a.psql("CREATE TABLE events (note text)", "INSERT INTO events VALUES ('1 founded')",
           dbname="korvane")
    backup = base_backup(b, a, installation)
    assert backup.returncode == 0, backup.stderr
    install_config(b, installation)
    start(b, installation)
    return a, b


# ---- the hosts --------------------------------------------------------------------------------

def test_hosts_have_names_addresses_and_socket_directories(bed):
    subnet = ipaddress.ip_network(bed.subnet)
    for host in bed:
        assert host.run("hostname").stdout.strip() == host.name
        addresses = json.loads(host.run("ip", "-j", "-4", "addr", "show", "dev", "eth0").stdout)
        assert [a["local"] for a in addresses[0]["addr_info"]] == [host.ip]
        assert ipaddress.ip_address(host.ip) in subnet
        for other in bed:
            assert host.run("getent", "hosts", other.name).stdout.split()[0] == other.ip
        # The host's /run/postgresql is its own directory, writable by the admin user.
        inside = host.run("stat", "-c", "%d:%i", "/run/postgresql").stdout.strip()
        st = os.stat(host.dir / "run")
        assert inside == f"{st.st_dev}:{st.st_ino}"
        # Nothing but the subnet and multicast is routed: no default route off the machine.
        routes = json.loads(host.run("ip", "-j", "-4", "route", "show").stdout)
        assert sorted(r["dst"] for r in routes) == sorted([bed.subnet, "224.0.0.0/4"])
    # The machine's own namespace routes the subnet to the bridge, never to its uplink.
    route = json.loads(subprocess.run(["ip", "-j", "route", "get", bed["b"].ip],
                                      capture_output=True, text=True, check=True).stdout)
    assert route[0]["dev"] == bed.bridge


RECEIVER = """
import socket, struct, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("239.255.77.1", 47001))
s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
             struct.pack("4s4s", socket.inet_aton("239.255.77.1"), socket.inet_aton(sys.argv[1])))
print("ready", flush=True)
s.settimeout(10)
data, sender = s.recvfrom(100)
print(data.decode(), sender[0], flush=True)
"""
SENDER = """
import socket, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 1)
for _ in range(30):
    s.sendto(b"hello", ("239.255.77.1", 47001))
    time.sleep(0.1)
"""


def test_multicast_reaches_the_other_hosts(bed):
    a, receivers = bed["a"], [bed["b"], bed["c"]]
    procs = [h.popen("/usr/bin/python3", "-c", RECEIVER, h.ip, stdout=subprocess.PIPE, text=True)
             for h in receivers]
    try:
        for p in procs:
            assert p.stdout.readline().strip() == "ready"
        a.run("/usr/bin/python3", "-c", SENDER)
        for p in procs:
            out, _ = p.communicate(timeout=15)
            assert out.split() == ["hello", a.ip]
    finally:
        for p in procs:
            p.kill()
            p.wait()


# ---- the installation's programs --------------------------------------------------------------

X = "/nonexistent/kvtb-data"
REWIND_TAIL = ["--restore-target-wal", "--write-recovery-conf", "--progres", "--debug"]
SOURCE = "host=10.231.0.1 user=zeb password='secret-pw x' dbname=zeb"
STASHEL = ["replica", "-D", X, "--host", "10.231.0.1", "--user", "zeb", "-W", "secret-pw",
           "--db-name", "korvane", "-X", "stream", "--fast-checkpoint"]


@pytest.mark.parametrize("program,args", [
    ("zeb_ctl", []),
    ("zeb_ctl", ["-D", X, "-o", "-p 5432", "start"]),             # option text without quotes
    ("zeb_ctl", ["-D", X, "-o", '"-p 5432 -c fsync=off"', "start"]),
    ("zeb_ctl", ["-D", X, "start"]),
    ("zeb_ctl", ["-o", '"-p 5432"', "-D", X, "start"]),
    ("zeb_ctl", ["-D", X, "-o", '"-p 5432"', "restart"]),
    ("zeb_ctl", ["-D", X, "stop", "-m", "immediate"]),
    ("zeb_ctl", ["-D", X, "-m", "fast", "stop"]),
    ("zeb_bootstrap", [X]),
    ("zeb_bootstrap", ["-D", X, "--no-sync"]),
    ("zeb_rewind", ["--target-pgdata", X, "--source-server", SOURCE,
                    "--restore-target-wal", "--write-recovery-conf", "--progress", "--debug"]),
    ("zeb_rewind", ["--target-pgdata", X, "--source-server", SOURCE] + REWIND_TAIL[:-1]),
    ("zeb_rewind", [f"--target-pgdata={X}", "--source-server", SOURCE] + REWIND_TAIL),
    ("zeb_rewind", ["--target-pgdata", X, "--source-server",
                    "host=10.231.0.1 password=secret-pw dbname=postgres"] + REWIND_TAIL),
    ("zeb_controldata", []),
    ("zeb_controldata", ["-D", X]),
    ("zeb_controldata", [X, X]),
    ("stashel", STASHEL[:-1] + ["--checkpoint=fast"]),
    ("stashel", ["backup"] + STASHEL[1:]),
    ("stashel", STASHEL[:-3] + ["--fast-checkpoint"]),
])
def test_programs_refuse_other_argument_lists(installation, program, args):
    result = subprocess.run([installation.program(program), *args], env=installation.env,
                            capture_output=True, text=True, timeout=30)
    assert result.returncode == 2
    assert f"{program}: " in result.stderr and "usage:" in result.stderr
    assert "secret-pw" not in result.stderr
    assert not os.path.exists(X)


@pytest.fixture(scope="module")
def fresh_c(bed, installation):
    """c with a data directory that zeb_bootstrap made and nobody started."""
    c = bed["c"]
    c.run(installation.program("zeb_bootstrap"), "-D", pgdata(c), env=installation.env)
    return c


def test_bootstrap_keeps_an_existing_data_directory(fresh_c, installation):
    before = {p.name: p.stat().st_mtime_ns for p in pgdata(fresh_c).iterdir()}
    again = fresh_c.run(installation.program("zeb_bootstrap"), "-D", pgdata(fresh_c),
                        env=installation.env, check=False)
    assert again.returncode != 0 and "not empty" in again.stderr
    assert {p.name: p.stat().st_mtime_ns for p in pgdata(fresh_c).iterdir()} == before


def test_base_backup_refuses_a_data_directory_in_use(fresh_c, pair, installation):
    """A node that the leader has just added but that has data rewinds when the copy fails."""
    before = sorted(p.name for p in pgdata(fresh_c).iterdir())
    assert base_backup(fresh_c, pair[0], installation).returncode != 0
    assert sorted(p.name for p in pgdata(fresh_c).iterdir()) == before


def test_controldata_tells_production_from_shut_down(fresh_c, pair, installation):
    a, b = pair
    c, empty = fresh_c, fresh_c.dir / "empty"
    fresh_c.run("mkdir", empty)
    cases = [(c, None, 0, "shut down"), (a, None, 0, "in production"),
             (b, None, 0, "in archive recovery"), (c, "/nonexistent/data", 1, None),
             (c, empty, 1, None)]
    for host, directory, status, state in cases:
        got_status, out = cluster_state(host, installation, directory)
        assert got_status == status, (host, directory, out)
        if state:
            assert out.split(":", 1)[1].strip() == state
        assert ("in production" in out) == (state == "in production")
    start(c, installation)
    assert cluster_state(c, installation)[1].split(":", 1)[1].strip() == "in production"
    stop(c, installation)
    assert cluster_state(c, installation)[1].split(":", 1)[1].strip() == "shut down"
    assert zeb_ctl(c, installation, "status", check=False).returncode != 0


# ---- primary and standby ----------------------------------------------------------------------

def test_standby_streams_from_the_primary(pair):
    a, b = pair
    assert not in_recovery(a) and in_recovery(b)
    assert a.psql("SELECT client_addr FROM pg_stat_replication") == b.ip
    a.psql("INSERT INTO events VALUES ('2 streamed')", dbname="korvane")
    wait_until(lambda: "2 streamed" in notes(b), 10, "the row on the standby")
    wait_until(lambda: int(replication_lag(b, a) or 10**9) <= 10, 10, "a lag of at most 10")


def test_connections_without_password_are_the_admin_users_only(pair, bed):
    a, c = pair[0], bed["c"]
    # The local administration session names no database: it lands in "zeb".
    assert a.psql("SELECT current_database(), inet_server_addr()") == f"zeb|{a.ip}"
    # The health check of a member node, from another host, without password.
    assert c.psql("select 1;", conninfo=f"host={a.ip} user={ADMIN_USER} port=5432 "
                                        "dbname=korvane") == "1"
    replica = f"host={a.ip} user={REPLICA_USER} port=5432 dbname=korvane"
    for password, works in [(None, False), ("wrong", False), (REPLICA_PWD, True)]:
        conninfo = replica + (f" password={conninfo_value(password)}" if password else "")
        result = c.psql_result("select 1", conninfo=conninfo, env={"PGPASSWORD": ""})
        assert (result.returncode == 0) == works, (password, result.stderr)


def test_query_stat_exists_in_new_databases(pair):
    a, b = pair
    a.psql("CREATE DATABASE stats_probe")
    a.psql("SELECT 42 AS marker", "CREATE TABLE w (x int)", "INSERT INTO w VALUES (1)",
           dbname="stats_probe")
    rows = a.psql("SELECT query, written FROM zeb_query_stat() "
                  "WHERE query LIKE '%AS marker%' OR query LIKE 'INSERT INTO w%'",
                  dbname="stats_probe")
    written = dict(line.rsplit("|", 1) for line in rows.splitlines())
    assert written["SELECT $1 AS marker"] == "0"
    assert int(written["INSERT INTO w VALUES ($1)"]) > 0
    # The daemon's statement, in its database, on the primary and on the standby.
    marker = a.psql("SELECT hash FROM zeb_query_stat() WHERE query = 'SELECT $1 AS marker'",
                    dbname="stats_probe")
    hashes = a.psql("SELECT hash FROM zeb_query_stat() WHERE written = 0",
                    dbname="korvane").splitlines()
    assert marker in hashes and all(int(h) for h in hashes)
    b.psql("SELECT hash FROM zeb_query_stat() WHERE written = 0", dbname="korvane")


def test_promote_standby_then_rewind_old_primary_to_follow_it(pair, installation):
    a, b = pair
    zeb_ctl(b, installation, "promote")
    assert not in_recovery(b)
    b.psql("SELECT pg_switch_wal()", "CHECKPOINT")
    b.psql("INSERT INTO events VALUES ('3 on the new primary')", dbname="korvane")
    # a has not noticed yet and takes a write that the new primary never sees.
    a.psql("INSERT INTO events VALUES ('9 lost on the old primary')", dbname="korvane")

    repoint(a, b, installation, ["stop"], "shut down")
    assert notes(a) == ["1 founded", "2 streamed", "3 on the new primary"]
    wait_until(lambda: b.psql("SELECT client_addr FROM pg_stat_replication") == a.ip, 10,
               "a streaming from b")
    b.psql("INSERT INTO events VALUES ('4 after the rewind')", dbname="korvane")
    wait_until(lambda: "4 after the rewind" in notes(a), 10, "the new row on a")
    stop(a, installation)
    assert "shut down in recovery" in cluster_state(a, installation)[1]


def test_an_old_primary_stopped_in_immediate_mode_is_rewound_as_well(pair, installation):
    """The daemon's bounded stop: a fast stop that does not end is followed by an immediate one,
    which leaves the data directory as a crash would; the rewind recovers it first."""
    a, b = pair  # b the primary, a its stopped standby, as the test before left them
    start(a, installation)
    zeb_ctl(a, installation, "promote")
    wait_until(lambda: not in_recovery(a), 10, "a promoted")
    a.psql("SELECT pg_switch_wal()", "CHECKPOINT")
    a.psql("INSERT INTO events VALUES ('5 on a')", dbname="korvane")
    b.psql("INSERT INTO events VALUES ('9 lost on b')", dbname="korvane")

    repoint(b, a, installation, ["-m", "immediate", "stop"], "in production")
    assert "9 lost on b" not in notes(b) and "5 on a" in notes(b)
    wait_until(lambda: a.psql("SELECT client_addr FROM pg_stat_replication") == b.ip, 10,
               "b streaming from a")


# ---- teardown ---------------------------------------------------------------------------------

def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


def test_down_ends_every_process_and_leaves_nothing(make_testbed, installation):
    bed = make_testbed("x", "y")
    x, y = bed["x"], bed["y"]
    x.run(installation.program("zeb_bootstrap"), "-D", pgdata(x), env=installation.env)
    start(x, installation)
    postmaster = int((pgdata(x) / "postmaster.pid").read_text().split()[0])
    # One process that ignores SIGTERM: down must kill it anyway.
    stubborn = y.popen("/usr/bin/python3", "-c", "import signal, time; "
                       "signal.signal(signal.SIGTERM, signal.SIG_IGN); time.sleep(600)")
    time.sleep(0.5)

    bed.down()
    stubborn.wait(timeout=5)
    wait_until(lambda: not alive(postmaster), 10, "the server to end")
    prefix = f"kvtb{bed.bed}"
    namespaces = os.listdir("/run/netns") if os.path.isdir("/run/netns") else []
    assert not [n for n in namespaces if n.startswith(prefix + "-")]
    links = json.loads(subprocess.run(["ip", "-j", "link", "show"], capture_output=True,
                                      text=True, check=True).stdout)
    own = re.compile(rf"{prefix}(br|h\d+|p\d+)")
    assert not [link["ifname"] for link in links if own.fullmatch(link["ifname"])]
    routes = json.loads(subprocess.run(["ip", "-j", "-4", "route", "show", "table", "all"],
                                       capture_output=True, text=True, check=True).stdout)
    subnet = ipaddress.ip_network(bed.subnet)
    assert not [r for r in routes if r.get("dst", "default") != "default"
                and ipaddress.ip_network(r["dst"], strict=False).overlaps(subnet)]
    assert not os.path.exists(f"/etc/netns/{prefix}-x")
    assert not os.path.exists(f"/run/korvane-testbed/{prefix}")
    with open("/proc/mounts") as f:
        assert f"/run/korvane-testbed/{prefix} " not in f.read()
    # Idempotent: a second teardown finds nothing and succeeds.
    bed.down()


def test_up_refuses_a_subnet_in_use():
    bed = next(n for n in range(254, 200, -1)
               if not os.path.exists(f"/run/korvane-testbed/kvtb{n}"))
    subnet = f"10.231.{bed}.0/24"
    subprocess.run(["ip", "route", "add", "blackhole", subnet], check=True)
    try:
        result = subprocess.run([str(HOSTS), "--bed", str(bed), "up", "p"], env=BASE_ENV,
                                capture_output=True, text=True, timeout=30)
        assert result.returncode == 1 and "in use" in result.stderr
        assert not os.path.exists(f"/etc/netns/kvtb{bed}-p")
        assert subprocess.run(["ip", "link", "show", f"kvtb{bed}br"],
                              capture_output=True).returncode != 0
    finally:
        subprocess.run(["ip", "route", "del", "blackhole", subnet], check=True)
