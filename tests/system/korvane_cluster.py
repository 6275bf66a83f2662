"""korvane daemons on the testbed's hosts: their working directories and configuration, starting
and ending them by process id, and reading their HTTP API from the machine's own namespace.

A Daemon belongs to one Host (conftest.Host). Its working directory is HOST_DIR/node, its data
directory HOST_DIR/data, its log HOST_DIR/node/korvane.log. Used by test_cluster.py and by
scripts/cluster.
"""
import json
import urllib.error
import urllib.request

from conftest import wait_until

SETTLE = 90  # s: an election, a rewind and a restart fit well within it

API_PORT = 3000
REPLICA_USER = "replicator"
REPLICA_PWD = "cluster secret"
LOG_FILTER = "info"


def config_yaml(host, installation):
    return "\n".join([
        f"ip: {host.ip}",
        f"api-port: {API_PORT}",
        "zeb:",
        f"  path: {installation.path}",
        f"  pgdata: {host.dir / 'data'}",
        f"  backup-path: {installation.backup_path}",
        f"  replica-user: {REPLICA_USER}",
        f"  replica-pwd: {REPLICA_PWD}",
        "udp:",
        "  socket:",
        "    interface: eth0",
        "",
    ])


class Daemon:
    def __init__(self, host, installation, program):
        self.host = host
        self.installation = installation
        self.program = program
        self.dir = host.dir / "node"
        self.log = self.dir / "korvane.log"
        self.pid_file = self.dir / "korvane.pid"
        self.process = None  # the `testbed/hosts exec` process that waits for the daemon
        host.run("mkdir", "-p", self.dir)
        host.run("tee", self.dir / "config.yaml", input=config_yaml(host, installation))
        host.run("chmod", "600", self.dir / "config.yaml")  # it holds the replication password

    def __repr__(self):
        return f"Daemon({self.host.name})"

    @property
    def url(self):
        return f"http://{self.host.ip}:{API_PORT}"

    @property
    def marker(self):
        return self.dir / "add_node"

    def start(self, *arguments, env=None):
        """Starts `korvane ARGUMENTS` in its working directory; its records go to its log."""
        assert self.process is None or self.process.poll() is not None, f"{self} already runs"
        # The shell writes its own id and then becomes the daemon, so the id is the daemon's.
        script = 'echo $$ > "$1"; shift; exec "$@" >>"$LOG" 2>&1'
        self.process = self.host.popen(
            "sh", "-c", script, "korvane", self.pid_file, self.program, *arguments,
            env={**self.installation.env, "KORVANE_LOG": LOG_FILTER, "LOG": str(self.log),
                 **(env or {})},
            cwd=self.dir)
        return self

    def pid(self):
        return int(self.pid_file.read_text().strip())

    def kill(self, signal="KILL"):
        """Sends `signal` to the daemon, by its process id, and waits for it to end."""
        if self.running():
            self.host.run("kill", f"-{signal}", self.pid(), user="root", check=False)
        self.wait(30)

    def running(self):
        return self.process is not None and self.process.poll() is None

    def wait(self, timeout):
        """The daemon's exit status once it has ended (None when it never started)."""
        if self.process is None:
            return None
        return self.process.wait(timeout)

    def kill_server(self):
        """Kills this host's database server (its postmaster, by the id in its pid file)."""
        pid_file = self.host.dir / "data" / "postmaster.pid"
        if pid_file.exists():
            pid = pid_file.read_text().splitlines()[0]
            self.host.run("kill", "-KILL", pid, user="root", check=False)

    def log_text(self):
        try:
            return self.log.read_text(errors="replace")
        except OSError:
            return ""

    # ---- the HTTP API --------------------------------------------------------------------------

    def request(self, method, path, body=None, timeout=10):
        """(status, body text) of one HTTP/1.1 request; (None, reason) when nothing answered."""
        data = body.encode() if isinstance(body, str) else body
        request = urllib.request.Request(self.url + path, data=data, method=method)
        if data is not None:
            request.add_header("content-type", "application/json")
        try:
            with urllib.request.urlopen(request, timeout=timeout) as response:
                return response.status, response.read().decode()
        except urllib.error.HTTPError as e:
            return e.code, e.read().decode(errors="replace")
        except (urllib.error.URLError, OSError) as e:
            return None, str(e)

    def get_json(self, path):
        status, body = self.request("GET", path)
        if status != 200:
            return None
        return json.loads(body)

    def cluster_map(self):
        return self.get_json("/map")

    def psql(self, *statements, dbname="korvane"):
        return self.host.psql(*statements, dbname=dbname)

    def query(self, statement, dbname=None):
        """The rows of `statement` on this host's server, or None while it does not answer (a
        server being re-pointed is stopped for a while)."""
        result = self.host.psql_result(statement, dbname=dbname)
        return result.stdout.strip() if result.returncode == 0 else None


def ready_zeb_nodes(cluster_map):
    """The identifiers of the map's database nodes whose database ports are known."""
    return sorted(int(key) for key, node in cluster_map["nodes"].items()
                  if node.get("role") == "zeb" and node.get("db-port") is not None)


def wait_for_map(daemons, predicate, timeout, what):
    """Waits until every daemon's GET /map satisfies predicate(map); returns the maps."""
    def maps():
        found = [d.cluster_map() for d in daemons]
        return found if all(m is not None and predicate(m) for m in found) else None
    return wait_until(maps, timeout, what, interval=0.5)


def wait_api(daemon, timeout):
    """Waits until the daemon serves its API; fails with its log when it ends first."""
    wait_until(lambda: daemon.cluster_map() is not None or not daemon.running(), timeout,
               f"the API of {daemon}", interval=0.3)
    assert daemon.running(), f"{daemon} ended with {daemon.wait(1)}:\n{daemon.log_text()}"


def explained(predicate, what, daemons):
    """wait_until(predicate), failing with the tails of the daemons' logs."""
    try:
        return wait_until(predicate, SETTLE, what, interval=0.5)
    except AssertionError as e:
        logs = "\n".join(f"----- {d}\n{d.log_text()[-4000:]}" for d in daemons)
        raise AssertionError(f"{e}\n{logs}") from None


def in_recovery(daemon):
    return daemon.query("SELECT pg_is_in_recovery()") == "t"


def streams_from(replica, primary):
    return replica.query("SELECT status, sender_host FROM pg_stat_wal_receiver") == \
        f"streaming|{primary.host.ip}"


def found_and_join(daemons, timeout=120):
    """Founds the cluster on the first daemon and joins the others one by one; returns the
    daemons once every node's map shows them all ready with the first as leader."""
    first, *others = daemons
    first.start("new")
    wait_api(first, 60)
    for daemon in others:
        daemon.start("add")
        wait_api(daemon, timeout)
    ids = len(daemons)
    wait_for_map(daemons, lambda m: len(ready_zeb_nodes(m)) == ids and m["leader"] == 1,
                 timeout, "every node to see every database ready")
    return daemons
