"""A korvane cluster on one testbed bed for the chaos runs: hosts db1..dbN and a client host,
founded and joined as the system tests do it, with the faults the runs inject (kills, a clean
stop, nftables rules inside a host's namespace) and the settled-state check."""
import json
import os
import shutil
import signal
import subprocess
import threading
import time
from pathlib import Path

from conftest import BASE_ENV, HOSTS, PSQL, Testbed, checked
from korvane_cluster import API_PORT, Daemon, config_yaml, found_and_join

CLIENT = "client"
NFT_TABLE = "chaos"
FORM_LIMIT = 180.0
LOG_LINES = 30
RESTART_AFTER = 5.0


class End:
    """A daemon that ended by itself: its exit status (negative: the signal that ended it), the
    reason it logged and its last log lines."""

    def __init__(self, host, status, log):
        self.host, self.status = host, status
        lines = log.splitlines()
        self.tail = "\n".join(lines[-LOG_LINES:])
        self.reason = last_error(lines)

    @property
    def crash(self):
        """Ended by a signal, or by an error without its orderly failure status."""
        return self.status is None or self.status not in (0, 255)

    def __str__(self):
        how = f"signal {-self.status}" if self.status is not None and self.status < 0 else \
            f"status {self.status}"
        return f"daemon on {self.host} ended with {how}: {self.reason}"


def last_error(lines):
    """The daemon's last error record other than a refused API request, with its causes."""
    for k in range(len(lines) - 1, -1, -1):
        line = lines[k]
        if line.startswith(" ERROR") and "korvane::rest::service" not in line:
            causes = []
            for follow in lines[k + 1:k + 8]:
                if follow.startswith("  -> "):
                    causes.append(follow[5:].strip())
                elif follow.startswith("Caused by"):
                    continue
                else:
                    break
            return " <- ".join([line.split(">", 1)[-1].strip(), *causes])
    return "(no error record)"


class RunFailed(Exception):
    pass


def sql(ip, statement, timeout=5):
    """(succeeded, rows) of one statement over a new connection to the server at ip."""
    argv = [PSQL, "-X", "-At", "-v", "ON_ERROR_STOP=1",
            f"host={ip} port=5432 user=zeb dbname=korvane connect_timeout=2", "-c", statement]
    try:
        result = subprocess.run(argv, env=BASE_ENV, capture_output=True, text=True,
                                timeout=timeout)
    except subprocess.TimeoutExpired:
        return False, ""
    return result.returncode == 0, result.stdout.strip()


def is_leader(daemon):
    """(status, address the answer names) of the daemon's GET /is-leader."""
    status, body = daemon.request("GET", "/is-leader", timeout=2)
    named = None
    if status == 417:
        try:
            named = json.loads(body).get("ip")
        except (ValueError, AttributeError):
            pass
    return status, named


def leader_answer_text(status, named, names):
    """What a node's GET /is-leader answer says; `names` maps the servers' addresses to hosts."""
    if status is None:
        return "does not answer GET /is-leader"
    if status == 200:
        return "answers 200 (leads)"
    if status == 417:
        if named is None:
            return "answers 417 naming no leader"
        return f"answers 417 naming {names.get(named, named)} as the leader"
    return f"answers GET /is-leader with {status}"


def server_role_text(ok, answer):
    """What a server's pg_is_in_recovery() answer says of it."""
    if not ok:
        return "not answering SQL"
    return {"t": "a standby", "f": "a writable primary"}.get(answer, f"answering {answer!r}")


def receiver_text(ok, rows, names):
    """What a standby's pg_stat_wal_receiver row says of its WAL receiver."""
    if not ok:
        return "its server does not answer SQL"
    if not rows:
        return "its server runs no WAL receiver"
    status, _, host = rows.partition("|")
    return f"its WAL receiver is {status} from {names.get(host, host or 'no host')}"


def bed_up(bed, names):
    argv = [str(HOSTS), "--bed", str(bed), "up", "--user", "zeb", *names]
    result = checked(subprocess.run(argv, env=BASE_ENV, capture_output=True, text=True,
                                    timeout=60), argv, True)
    return Testbed(json.loads(result.stdout))


def loss_rules(percent):
    """A random share of what arrives on the host's eth0 is dropped. Only arrivals: a network
    loses datagrams on the way, it never refuses a sender's own send (a rule on output would fail
    the daemon's sendmmsg with EPERM)."""
    return (f"table inet {NFT_TABLE} {{\n"
            f" chain in {{ type filter hook input priority 0; iifname \"eth0\" "
            f"numgen random mod 100 < {percent} drop; }}\n}}\n")


def cut_rules(peers):
    """Whatever arrives from the peers is dropped, their multicast datagrams included (those
    carry the sender's address too). Put into both sides of a cut, this parts them as a broken
    network would: every sender's own sends succeed, nothing reaches the other side, and the
    client, not among the peers, still reaches both."""
    addresses = ", ".join(peers)
    return (f"table inet {NFT_TABLE} {{\n"
            f" chain in {{ type filter hook input priority 0; ip saddr {{ {addresses} }} drop; }}"
            f"\n}}\n")


class Cluster:
    def __init__(self, bed, size, settings, installation, program):
        self.size = size
        self.settings = settings
        self.installation = installation
        self.names = [f"db{k}" for k in range(1, size + 1)]
        self.bed = bed_up(bed, [*self.names, CLIENT])
        self.client_host = self.bed[CLIENT]
        self.daemons = [Daemon(self.bed[name], installation, program) for name in self.names]
        self.killed = set()  # daemons ended by a fault, not by themselves
        self.ends = []       # Ends of the daemons that ended by themselves
        self.restart_at = {}  # failed daemon -> when the service manager restarts it
        founder = self.daemons[0]
        if settings:
            section = "cluster:\n" + "".join(f"  {k}: {json.dumps(v)}\n"
                                             for k, v in settings.items())
            founder.host.run("tee", founder.dir / "config.yaml",
                             input=config_yaml(founder.host, installation) + section)

    def form(self):
        found_and_join(self.daemons, timeout=FORM_LIMIT)
        ok, _ = sql(self.daemons[0].host.ip, "CREATE TABLE chaos_rows "
                    "(id bigint PRIMARY KEY, node int, at timestamptz DEFAULT now())")
        if not ok:
            raise RunFailed("could not create the rows table on the founding node")

    def ips(self):
        return [d.host.ip for d in self.daemons]

    def netns(self, daemon):
        return f"kvtb{self.bed.bed}-{daemon.host.name}"

    # ---- daemons that ended -------------------------------------------------------------------

    def supervise(self):
        """Does what the service manager of the README's unit does (Restart=on-failure,
        RestartSec=5s) for daemons that ended without a fault ending them: notes each end
        once, with its status and reason, and restarts a failed daemon 5 s after its end."""
        now = time.monotonic()
        for d in self.daemons:
            if d.process is None or d.running() or d in self.killed:
                continue
            if d not in self.restart_at:
                status = d.wait(1)
                self.ends.append(End(d.host.name, status, d.log_text()))
                if status == 0:
                    self.killed.add(d)  # a stopped or removed node stays down
                    continue
                self.restart_at[d] = now + RESTART_AFTER
            elif now >= self.restart_at[d]:
                del self.restart_at[d]
                d.start()

    # ---- faults -------------------------------------------------------------------------------

    def host_pids(self, daemon):
        result = subprocess.run(["ip", "netns", "pids", self.netns(daemon)], capture_output=True,
                                text=True)
        return [int(p) for p in result.stdout.split()]

    def kill_host(self, daemon):
        """kill -9 of every process in the host's namespace; returns the processes killed."""
        self.killed.add(daemon)
        killed = set()
        for _ in range(3):  # again for a child forked while the list was being killed
            for pid in self.host_pids(daemon):
                try:
                    os.kill(pid, signal.SIGKILL)
                    killed.add(pid)
                except ProcessLookupError:
                    pass
        daemon.wait(10)
        return killed

    def kill_daemon(self, daemon):
        self.killed.add(daemon)
        pid = daemon.pid()
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        daemon.wait(10)
        return {pid}

    def postmaster(self, daemon):
        try:
            return int((daemon.host.dir / "data" / "postmaster.pid").read_text().split()[0])
        except (OSError, ValueError, IndexError):
            return None

    def kill_server(self, daemon):
        pid = self.postmaster(daemon)
        if pid is not None:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass

    def stop_server(self, daemon):
        daemon.host.run(self.installation.program("zeb_ctl"), "-D", daemon.host.dir / "data",
                        "stop", env=self.installation.env, check=False, timeout=90)

    @staticmethod
    def wait_reaped(pids, limit=30.0):
        """Until a killed postmaster is reaped its pid in postmaster.pid still names a process
        and the server refuses to start on that data directory."""
        deadline = time.monotonic() + limit
        while any(Path(f"/proc/{pid}").exists() for pid in pids):
            if time.monotonic() > deadline:
                return False
            time.sleep(0.05)
        return True

    def restart(self, daemon, pids):
        self.wait_reaped(pids)
        self.killed.discard(daemon)
        self.restart_at.pop(daemon, None)
        if not daemon.running():
            daemon.start()

    def nft(self, daemon, rules):
        daemon.host.run("nft", "-f", "-", input=rules, user="root")

    def nft_clear(self, daemon):
        daemon.host.run("nft", "delete", "table", "inet", NFT_TABLE, user="root", check=False)
        left = daemon.host.run("nft", "list", "ruleset", user="root").stdout.strip()
        if left:
            raise RunFailed(f"nftables rules left on {daemon.host.name}: {left}")

    # ---- state --------------------------------------------------------------------------------

    def settled(self):
        """None once exactly one node answers is-leader with 200 and the others 417 naming it,
        its server is the only primary and every other server streams from it; else what is
        still wrong, in words that name each node concerned and what it answered."""
        down = [d.host.name for d in self.daemons if not d.running()]
        if down:
            return f"the daemon is not running on {', '.join(down)}"
        answers = {}
        threads = [threading.Thread(target=lambda d=d: answers.__setitem__(d, is_leader(d)))
                   for d in self.daemons]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        names = {d.host.ip: d.host.name for d in self.daemons}
        said = {d: leader_answer_text(*answers[d], names) for d in self.daemons}
        leaders = [d for d, (status, _) in answers.items() if status == 200]
        if len(leaders) != 1:
            count = "no node leads" if not leaders else f"{len(leaders)} nodes lead"
            return f"{count}: " + "; ".join(f"{d.host.name} {said[d]}" for d in self.daemons)
        leader = leaders[0]
        wrong = [d for d, (status, named) in answers.items()
                 if d is not leader and (status != 417 or named != leader.host.ip)]
        if wrong:
            return (f"{leader.host.name} leads, but " +
                    "; ".join(f"{d.host.name} {said[d]}" for d in wrong))
        recovery = {d: sql(d.host.ip, "SELECT pg_is_in_recovery()", timeout=3) for d in
                    self.daemons}
        if recovery[leader] != (True, "f"):
            return (f"{leader.host.name} leads, but its server is "
                    f"{server_role_text(*recovery[leader])}")
        replicas = [d for d in self.daemons if d is not leader]
        not_replica = [d for d in replicas if recovery[d] != (True, "t")]
        if not_replica:
            return (f"{leader.host.name} leads, but not every other server is a standby: " +
                    "; ".join(f"{d.host.name}'s server is {server_role_text(*recovery[d])}"
                              for d in not_replica))
        ok, rows = sql(leader.host.ip, "SELECT client_addr FROM pg_stat_replication "
                       "WHERE state = 'streaming'", timeout=3)
        streaming = set(rows.split()) if ok else set()
        missing = [d for d in replicas if d.host.ip not in streaming]
        if missing:
            receivers = {d: sql(d.host.ip, "SELECT status, sender_host FROM pg_stat_wal_receiver",
                                timeout=3) for d in missing}
            return (f"{leader.host.name} leads, but its server lists no streaming standby on " +
                    "; ".join(f"{d.host.name} ({receiver_text(*receivers[d], names)})"
                              for d in missing))
        return None

    def leader(self):
        for d in self.daemons:
            if d.running() and is_leader(d)[0] == 200:
                return d
        return None

    def configs(self):
        """Each node's settings (GET /config), None where it does not answer."""
        return {n: d.get_json("/config") for n, d in enumerate(self.daemons)}

    # ---- logs and the end ---------------------------------------------------------------------

    def keep_logs(self, directory, extra=()):
        directory.mkdir(parents=True, exist_ok=True)
        for d in self.daemons:
            for source, name in ((d.log, "korvane.log"),
                                 (d.host.dir / "run" / "zeb-5432.log", "zeb-5432.log")):
                if source.exists():
                    shutil.copy(source, directory / f"{d.host.name}-{name}")
        for path in extra:
            if Path(path).exists():
                shutil.copy(path, directory / Path(path).name)
        return directory

    def down(self):
        """Ends every process of the bed and removes its hosts (data directories, rules and
        namespaces go with them)."""
        self.bed.down()
