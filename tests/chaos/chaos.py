#!/usr/bin/python3
"""chaos: faults injected into real korvane clusters on the testbed, and what the cluster
promises checked afterwards.

Each run takes a settled cluster (3 or 5 hosts, each with its daemon and database server; the
defaults, or quorum-replication on), starts the workload client (workload.py) in the bed's
client host, injects one fault at a random moment, removes it, waits for the cluster to settle
and checks:

- it settles within 3 x (node-timeout + pre-voting-timeout) + 10 s of the fault's removal: one
  node answers GET /is-leader with 200, every other one 417 naming it, its server is the only
  primary and every other server streams from it;
- no acknowledged cluster-log write is lost when quorum-replication is on (with the defaults the
  number lost is reported);
- no daemon crashed (a daemon that ends with its failure status is restarted 5 s later, as the
  README's service unit does, and the end is reported with its reason) and no nftables rule is
  left;
- and it reports the time in which two nodes, or none, answered 200, the acknowledged rows the
  final primary lacks and how long an old leader still acknowledged rows.

Faults: kill -9 of the leader's daemon, of its database server, of both; a clean stop of the
leader's server; the leader cut off from the other nodes for 5 to 60 s; 30 % packet loss on
every host for 30 s; a follower's host killed and restarted; the killed leader's host restarted
once another node leads; the double fault (5 nodes only): the leader's host killed and, during
the election, a second host (the node that has just been elected, or another when none is yet),
both restarted 20 s after the second kill; the leader's daemon frozen with SIGSTOP for 5 to 30 s
while its server runs on, then continued with SIGCONT. Network faults act as a network would,
on what arrives: a cut-off host and the others each drop what comes from the other side, and under loss every host drops a
random share of what it receives; no rule refuses a sender's own sends. Several beds run side by side; a cluster is kept from run to run while
its runs pass, and founded anew after a failure. A failed run's logs and trace are kept under
--out, with the report (report.txt). Everything else (hosts, processes, rules, data
directories, the ZEB installation) is removed at the end, also after a failure or Ctrl-C.

Run as root:  tests/chaos/chaos.py [--runs-per-cell 3] [--sizes 3,5] [--settings default,quorum]
              [--faults all] [--beds 5,6] [--seed N] [--minutes M] [--out chaos-out]
       tests/chaos/chaos.py --report-from DIR... --out DIR   (one report over earlier runs)
"""
import argparse
import itertools
import json
import os
import queue
import random
import re
import shutil
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
REPO = HERE.parents[1]
sys.dont_write_bytecode = True  # nothing left behind in the source tree
sys.path.insert(0, str(REPO / "tests" / "system"))
sys.path.insert(0, str(HERE))

from checks import (leader_times, lost_config_writes, lost_rows, none_answered,  # noqa: E402
                    spread, writable_after_loss)
from cluster import Cluster, RunFailed, cut_rules, loss_rules, sql  # noqa: E402
from conftest import PSQL, install_zeb  # noqa: E402
from korvane_cluster import API_PORT  # noqa: E402

SETTINGS = {"default": {}, "quorum": {"quorum-replication": True}}
NODE_TIMEOUT, PRE_VOTING_TIMEOUT = 3.0, 4.0  # the defaults, which no run changes
SETTLE_LIMIT = 3 * (NODE_TIMEOUT + PRE_VOTING_TIMEOUT) + 10
SETTLE_WATCH = 45.0  # how long an unsettled cluster is still watched, for the figure
PRE_SETTLE = 90.0
# A follower that missed entries while cut off gets them again only when the leader resends
# them (replication-retry-interval): a follower still catching up is not a lost write. A minute
# bounds the wait; one that has not caught up by then has lost the write for the checks.
CONFIG_AGREE = 60.0
FAULTS = ("kill-daemon", "kill-server", "kill-host", "stop-server", "partition", "loss",
          "kill-follower", "restart-after-failover", "double-fault", "freeze-daemon")
MIN_SIZE = {"double-fault": 5}  # two hosts down leave a 3-node cluster without a majority
DOUBLE_FAULT_RESTART = 20.0
VALUES_PER_RUN = 1000    # autoremove-minimum values of one run's settings changes
ROWS_PER_RUN = 10 ** 6   # row ids of one run
REPORT_LOCK = threading.Lock()  # the report so far is rewritten after every run


def log(text):
    print(time.strftime("%H:%M:%S "), text, sep="", flush=True)


class Stop(BaseException):
    """Ctrl-C or SIGTERM: the runs end."""


# ---- one run ----------------------------------------------------------------------------------

class Run:
    """One fault on one cluster; its figures and failures go into self.result."""

    def __init__(self, cluster, fault, seed, number, stop):
        self.cluster, self.fault, self.seed, self.number = cluster, fault, seed, number
        self.rng = random.Random(seed)
        self.stop = stop
        self.trace = cluster.client_host.dir / f"trace-{number}.jsonl"
        self.failures = []
        self.result = {"fault": fault, "size": cluster.size, "seed": seed}

    def sleep(self, seconds):
        """Waits, restarting failed daemons meanwhile as their service manager would."""
        deadline = time.monotonic() + seconds
        while True:
            self.cluster.supervise()
            left = deadline - time.monotonic()
            if left <= 0:
                return
            if self.stop.wait(min(left, 0.5)):
                raise Stop()

    def wait_for(self, predicate, limit, interval=0.3):
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            value = predicate()
            if value:
                return value
            self.sleep(interval)
        return None

    def start_client(self):
        c = self.cluster
        settings = dict(c.settings)
        argv = ["/usr/bin/python3", str(HERE / "workload.py"), "--nodes", ",".join(c.ips()),
                "--port", str(API_PORT), "--trace", str(self.trace),
                "--settings", json.dumps(settings),
                "--first-value", str(10 + self.number * VALUES_PER_RUN),
                "--row-base", str(self.number * ROWS_PER_RUN), "--psql", PSQL]
        return c.client_host.popen(*argv, user="root", stdout=subprocess.DEVNULL,
                                   stderr=subprocess.PIPE, text=True)

    def read_trace(self):
        records = {"poll": [], "row": [], "cfg": [], "log": []}
        with open(self.trace) as f:
            for line in f:
                try:
                    record = json.loads(line)
                except ValueError:
                    continue  # a line cut by the end
                records[record["k"]].append(record)
        return records

    def inject(self):
        """Injects the fault; returns the time it was removed (the last part of it)."""
        c, rng = self.cluster, self.rng
        leader = self.wait_for(c.leader, 30)
        if leader is None:
            raise RunFailed("no leader to inject the fault into")
        self.result["target"] = leader.host.name
        if self.fault == "kill-daemon":
            pids = c.kill_daemon(leader)
            self.sleep(rng.uniform(2, 15))
            c.restart(leader, pids)
        elif self.fault == "kill-server":
            c.kill_server(leader)
            self.sleep(rng.uniform(5, 15))
        elif self.fault == "kill-host":
            pids = c.kill_host(leader)
            self.sleep(rng.uniform(5, 30))
            c.restart(leader, pids)
        elif self.fault == "stop-server":
            c.stop_server(leader)
            self.sleep(rng.uniform(5, 15))
        elif self.fault == "partition":
            others = [d for d in c.daemons if d is not leader]
            c.nft(leader, cut_rules([d.host.ip for d in others]))
            for d in others:
                c.nft(d, cut_rules([leader.host.ip]))
            self.sleep(rng.uniform(5, 60))
            for d in c.daemons:
                c.nft_clear(d)
        elif self.fault == "loss":
            for d in c.daemons:
                c.nft(d, loss_rules(30))
            self.sleep(30)
            for d in c.daemons:
                c.nft_clear(d)
        elif self.fault == "kill-follower":
            follower = rng.choice([d for d in c.daemons if d is not leader])
            self.result["target"] = follower.host.name
            pids = c.kill_host(follower)
            self.sleep(rng.uniform(3, 20))
            c.restart(follower, pids)
        elif self.fault == "restart-after-failover":
            pids = c.kill_host(leader)
            survivors = [d for d in c.daemons if d is not leader]
            if not self.wait_for(lambda: any(c.leader() is d for d in survivors), 60):
                self.failures.append("no other node led within 60 s of the leader's kill")
            c.restart(leader, pids)
        elif self.fault == "double-fault":
            first = c.kill_host(leader)
            survivors = [d for d in c.daemons if d is not leader]
            def elected_other():
                current = c.leader()
                return current if current in survivors else None
            elected = self.wait_for(elected_other, rng.uniform(2, 10), interval=0.1)
            second = elected or rng.choice(survivors)
            self.result["target"] = f"{leader.host.name}+{second.host.name}"
            if elected is not None:
                self.sleep(rng.uniform(0, 1.5))
            pids = c.kill_host(second)
            self.sleep(DOUBLE_FAULT_RESTART)
            c.restart(leader, first)
            c.restart(second, pids)
        elif self.fault == "freeze-daemon":
            pid = leader.pid()
            os.kill(pid, signal.SIGSTOP)
            try:
                self.sleep(rng.uniform(5, 30))
            finally:
                os.kill(pid, signal.SIGCONT)
        return time.monotonic()

    def settle(self, removed):
        """Seconds from the fault's removal until the cluster had settled, or None."""
        c = self.cluster
        last = None
        while time.monotonic() - removed < SETTLE_WATCH:
            c.supervise()
            last = c.settled()
            if last is None:
                return time.monotonic() - removed
            self.sleep(0.5)
        self.result["unsettled"] = last
        return None

    def final_configs(self):
        """Each node's autoremove-minimum once all nodes agree (or after CONFIG_AGREE s)."""
        def read():
            values = {n: (cfg or {}).get("autoremove-minimum")
                      for n, cfg in self.cluster.configs().items()}
            return values if len(set(values.values())) == 1 else None
        began = time.monotonic()
        agreed = self.wait_for(read, CONFIG_AGREE, interval=0.5)
        self.result["cfg_agreed"] = time.monotonic() - began if agreed else None
        if agreed:
            return agreed
        return {n: (cfg or {}).get("autoremove-minimum")
                for n, cfg in self.cluster.configs().items()}

    def execute(self):
        c = self.cluster
        pre = self.wait_for(lambda: c.settled() is None, PRE_SETTLE, interval=0.5)
        if not pre:
            raise RunFailed(f"the cluster was not settled before the fault: {c.settled()}")
        client = self.start_client()
        try:
            began = time.monotonic()
            self.sleep(self.rng.uniform(3, 8))
            injected = time.monotonic()
            removed = self.inject()
            # The wall-clock time too, to be found in the servers' and daemons' logs.
            self.result["removed_at"] = time.time() - (time.monotonic() - removed)
            settle = self.settle(removed)
            self.result["settle"] = settle
            if settle is None:
                self.failures.append(f"not settled {SETTLE_WATCH:.0f} s after the fault was "
                                     f"removed: {self.result['unsettled']}")
            elif settle > SETTLE_LIMIT:
                self.failures.append(f"settled only {settle:.1f} s after the fault was removed "
                                     f"(limit {SETTLE_LIMIT:.0f} s)")
            self.sleep(2)
        finally:
            client.send_signal(signal.SIGTERM)
            try:
                _, errors = client.communicate(timeout=30)
            except subprocess.TimeoutExpired:
                client.kill()
                _, errors = client.communicate()
        ended = time.monotonic()
        if client.returncode != 0:
            self.failures.append(f"the workload client ended with {client.returncode}: "
                                 f"{errors.strip()[-2000:]}")
        trace = self.read_trace()
        self.measure(trace, began, injected, ended)

    def measure(self, trace, began, injected, ended):
        c, r = self.cluster, self.result
        r["double"], r["none"] = leader_times(trace["poll"], c.size, injected, ended)
        r["none_answered"] = none_answered(trace["poll"], c.size, injected, ended)
        r["writable"] = writable_after_loss(trace["poll"], trace["row"], c.size)
        finals = self.final_configs()
        lost = lost_config_writes(trace["cfg"], trace["log"], finals)
        r["cfg_acked"] = sum(1 for x in trace["cfg"] if x["s"] == 200)
        r["cfg_lost"] = len(lost)
        if lost and c.settings.get("quorum-replication"):
            self.failures.append(f"acknowledged cluster-log writes lost: {lost[:5]}")
        r["rows_acked"] = len(trace["row"])
        leader = c.leader()
        if leader is None:
            r["rows_lost"] = None
            self.failures.append("no leader to read the rows from")
        else:
            ok, rows = sql(leader.host.ip, "SELECT id FROM chaos_rows WHERE id > "
                           f"{self.number * ROWS_PER_RUN} AND id <= "
                           f"{(self.number + 1) * ROWS_PER_RUN}", timeout=30)
            if not ok:
                self.failures.append(f"could not read the rows from {leader.host.name}")
                r["rows_lost"] = None
            else:
                present = {int(x) for x in rows.split()}
                r["rows_lost"] = len(lost_rows(trace["row"], present))
        r["ends"] = [str(e) for e in c.ends]
        for end in c.ends:
            if end.crash:
                self.failures.append(f"{end}; its last log lines:\n{end.tail}")
        c.ends.clear()


# ---- beds -------------------------------------------------------------------------------------

class Worker(threading.Thread):
    """Runs the planned runs of one bed, one after another."""

    def __init__(self, bed, plan, results, installation, program, out, stop, deadline,
                 keep_logs=False):
        super().__init__(daemon=True)
        self.deadline, self.keep_logs = deadline, keep_logs
        self.bed, self.plan, self.results = bed, plan, results
        self.installation, self.program, self.out, self.stop = installation, program, out, stop
        self.cluster = None
        self.shape = None

    def drop_cluster(self):
        if self.cluster is not None:
            try:
                self.cluster.down()
            except subprocess.CalledProcessError as e:
                log(f"bed {self.bed}: taking the hosts down failed: {e.stderr}")
            self.cluster, self.shape = None, None

    def cluster_for(self, size, settings):
        if self.shape == (size, settings):
            return self.cluster
        self.drop_cluster()
        log(f"bed {self.bed}: founding a {size}-node cluster ({settings})")
        self.cluster = Cluster(self.bed, size, SETTINGS[settings], self.installation,
                               self.program)
        self.shape = (size, settings)
        self.cluster.form()
        return self.cluster

    def run(self):
        try:
            while not self.stop.is_set() and time.monotonic() < self.deadline:
                try:
                    number, size, settings, fault, seed = self.plan.get_nowait()
                except queue.Empty:
                    return
                self.one(number, size, settings, fault, seed)
        except Stop:
            pass
        finally:
            self.drop_cluster()

    def one(self, number, size, settings, fault, seed):
        name = f"run{number}-{size}-{settings}-{fault}-seed{seed}"
        result = {"fault": fault, "size": size, "settings": settings, "seed": seed,
                  "name": name}
        run = None
        try:
            cluster = self.cluster_for(size, settings)
            run = Run(cluster, fault, seed, number, self.stop)
            run.execute()
            result.update(run.result)
            failures = run.failures
        except Exception as e:  # noqa: BLE001 (a fault of the harness fails the run, not all)
            if run is not None:
                result.update(run.result)
            failures = (run.failures if run else []) + [f"{type(e).__name__}: {e}"]
        result["failures"] = failures
        if failures:
            kept = self.out / name
            if self.cluster is not None:
                extra = [run.trace] if run is not None else []
                self.cluster.keep_logs(kept, extra)
            result["logs"] = str(kept)
            log(f"bed {self.bed} {name} FAILED (logs in {kept}): " + " | ".join(
                f.splitlines()[0] for f in failures))
            self.drop_cluster()  # the next run starts from a fresh cluster
        else:
            if self.keep_logs and self.cluster is not None:
                result["logs"] = str(self.cluster.keep_logs(self.out / name))
            log(f"bed {self.bed} {name} passed: settled {result['settle']:.1f} s, "
                f"double {result['double']:.1f} s, none {result['none']:.1f} s, "
                f"rows lost {result['rows_lost']}/{result['rows_acked']}, "
                f"config lost {result['cfg_lost']}/{result['cfg_acked']}, "
                f"writable after {result['writable']:.1f} s, daemon ends "
                f"{len(result.get('ends', []))}")
        if run is not None and Path(run.trace).exists():
            os.unlink(run.trace)
        with REPORT_LOCK:
            self.results.append(result)
            report(self.results, self.out, show=False)


# ---- the report -------------------------------------------------------------------------------

def seconds(value):
    return "-" if value is None else f"{value:.1f}"


def report(results, out, show=True):
    lines = ["chaos runs: per fault kind and cluster size (times in seconds; double = two or "
             "more nodes answered /is-leader 200, none = no node did, answered = no node did "
             "while every node's latest poll had an answer)",
             f"settle limit {SETTLE_LIMIT:.0f} s after the fault's removal", ""]
    header = (f"{'fault':24} {'size':>4} {'settings':8} {'runs':>4} {'settled':>7} "
              f"{'passed':>6} {'settle max':>10} {'double max/med':>14} {'none max/med':>13} "
              f"{'answered max/med':>16} "
              f"{'cfg lost':>9} {'rows lost':>11} {'writable max':>12} {'ends':>4}")
    lines.append(header)
    cells = {}
    forming = [r for r in results if "double" not in r]  # no fault was injected
    results = [r for r in results if "double" in r]
    for r in results:
        cells.setdefault((r["fault"], r["size"], r["settings"]), []).append(r)
    for key in sorted(cells, key=lambda k: (FAULTS.index(k[0]), k[1], k[2])):
        runs = cells[key]
        settled = [r for r in runs if r.get("settle") is not None]
        passed = [r for r in runs if not r["failures"]]
        double = spread([r["double"] for r in runs if "double" in r])
        none = spread([r["none"] for r in runs if "none" in r])
        answered = spread([r["none_answered"] for r in runs if "none_answered" in r])
        cfg = f"{sum(r.get('cfg_lost', 0) for r in runs)}/{sum(r.get('cfg_acked', 0) for r in runs)}"
        rows = (f"{sum(r.get('rows_lost') or 0 for r in runs)}/"
                f"{sum(r.get('rows_acked', 0) for r in runs)}")
        writable = spread([r["writable"] for r in runs if "writable" in r])[0]
        lines.append(
            f"{key[0]:24} {key[1]:>4} {key[2]:8} {len(runs):>4} {len(settled):>7} "
            f"{len(passed):>6} {seconds(spread([r['settle'] for r in settled])[0]):>10} "
            f"{seconds(double[0]) + '/' + seconds(double[1]):>14} "
            f"{seconds(none[0]) + '/' + seconds(none[1]):>13} "
            f"{seconds(answered[0]) + '/' + seconds(answered[1]):>16} {cfg:>9} {rows:>11} "
            f"{seconds(writable):>12} {sum(len(r.get('ends', [])) for r in runs):>4}")
    passed = sum(1 for r in results if not r["failures"])
    quiet = sum(1 for r in results if not r["failures"] and not r.get("ends"))
    lines += ["", f"{passed} of {len(results)} runs passed ({quiet} of them without any daemon "
              "ending by itself)", "",
              "ends: daemons that ended by themselves during the run and were restarted 5 s "
              "later, as the README's unit does; by reason:"]
    reasons = {}
    for r in results:
        for end in r.get("ends", []):
            reasons.setdefault(re.sub(r"\d+", "N", end), []).append(r["name"])
    for reason, names in sorted(reasons.items(), key=lambda x: -len(x[1])):
        lines.append(f"  {len(names):3} x {reason}  (e.g. {names[0]})")
    lines.append("")
    for r in results:
        if r["failures"]:
            lines.append(f"FAILED {r['name']} (logs: {r.get('logs')}):")
            lines += ["    " + line for f in r["failures"] for line in f.splitlines()]
    for r in forming:
        lines.append(f"NOT RUN {r['name']}: the cluster did not form or settle before the fault "
                     f"(logs: {r.get('logs')}): {r['failures'][-1].splitlines()[0]}")
    text = "\n".join(lines) + "\n"
    if show:
        print("\n" + text, flush=True)
    (out / "report.txt").write_text(text)
    (out / "results.json").write_text(json.dumps(results, indent=1) + "\n")


# ---- set-up and the end -----------------------------------------------------------------------

def plan_runs(args):
    """(number, size, settings, fault, seed) of every run, in blocks that keep one cluster
    shape for all the faults, the blocks of the shapes taking turns."""
    rng = random.Random(args.seed)
    faults = FAULTS if args.faults == "all" else tuple(args.faults.split(","))
    shapes = [(size, s) for size in map(int, args.sizes.split(","))
              for s in args.settings.split(",")]
    plan, number = queue.Queue(), itertools.count(1)
    for _ in range(args.runs_per_cell):
        for size, settings in shapes:
            for fault in rng.sample(faults, len(faults)):
                if size < MIN_SIZE.get(fault, 0):
                    continue
                seed = args.run_seed if args.run_seed is not None else rng.randrange(10 ** 6)
                plan.put((next(number), size, settings, fault, seed))
    return plan


def leftovers(beds):
    """What the beds left on the machine: namespaces, links, host directories."""
    names = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout
    links = subprocess.run(["ip", "-o", "link", "show"], capture_output=True, text=True).stdout
    found = []
    for bed in beds:
        prefix = f"kvtb{bed}"
        found += [n.split()[0] for n in names.splitlines() if n.startswith(prefix + "-")]
        found += [line.split(":")[1].strip() for line in links.splitlines()
                  if line.split(":")[1].strip().split("@")[0].startswith(prefix)]
        if Path(f"/run/korvane-testbed/{prefix}").exists():
            found.append(f"/run/korvane-testbed/{prefix}")
    return found


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--runs-per-cell", type=int, default=3,
                        help="runs of each fault for each cluster size and settings")
    parser.add_argument("--sizes", default="3,5")
    parser.add_argument("--settings", default="default,quorum")
    parser.add_argument("--faults", default="all", help=f"comma-separated: {', '.join(FAULTS)}")
    parser.add_argument("--beds", default="5,6", help="testbed bed numbers to run on, side by "
                        "side")
    parser.add_argument("--seed", type=int, help="seed of the plan (the runs' seeds)")
    parser.add_argument("--run-seed", type=int, help="one seed for every run (to replay one)")
    parser.add_argument("--minutes", type=float, help="start no run after this many minutes")
    parser.add_argument("--out", default="chaos-out", help="report and failed runs' logs")
    parser.add_argument("--build", default=str(REPO / "build"))
    parser.add_argument("--keep-logs", action="store_true",
                        help="keep the logs of passed runs as well (the cluster's logs so far)")
    parser.add_argument("--report-from", nargs="+", metavar="DIR",
                        help="only write the report over the results of earlier runs' --out "
                        "directories, into --out")
    args = parser.parse_args()
    if args.report_from:
        results = [r for d in args.report_from
                   for r in json.loads((Path(d) / "results.json").read_text())]
        out = Path(args.out).resolve()
        out.mkdir(parents=True, exist_ok=True)
        report(results, out)
        return
    if os.geteuid() != 0:
        sys.exit("chaos: run as root (network namespaces, nftables, the zeb OS user)")
    faults = FAULTS if args.faults == "all" else args.faults.split(",")
    if any(f not in FAULTS for f in faults) or any(
            s not in SETTINGS for s in args.settings.split(",")):
        sys.exit(f"chaos: --faults takes {', '.join(FAULTS)}; --settings {', '.join(SETTINGS)}")
    program = Path(args.build).resolve() / "korvane" / "korvane"
    if not program.is_file():
        sys.exit(f"chaos: {program} is not built")
    if args.seed is None:
        args.seed = random.randrange(10 ** 6)
    beds = [int(b) for b in args.beds.split(",")]
    out = Path(args.out).resolve()
    out.mkdir(parents=True, exist_ok=True)
    log(f"plan seed {args.seed}; beds {beds}; report in {out / 'report.txt'}")
    stop, interrupted = threading.Event(), []

    def interrupt(*_):
        interrupted.append(True)
        stop.set()
    signal.signal(signal.SIGINT, interrupt)
    signal.signal(signal.SIGTERM, interrupt)
    plan, results, workers = plan_runs(args), [], []
    installation = install_zeb()
    try:
        deadline = time.monotonic() + (args.minutes * 60 if args.minutes else float("inf"))
        workers = [Worker(bed, plan, results, installation, str(program), out, stop, deadline,
                          args.keep_logs)
                   for bed in beds]
        for w in workers:
            w.start()
        while any(w.is_alive() for w in workers):
            for w in workers:
                w.join(0.5)
    finally:
        stop.set()
        for w in workers:
            w.join()
        shutil.rmtree(installation.root, ignore_errors=True)
    report(results, out)
    left = leftovers(beds)
    if left:
        print(f"left on the machine: {left}")
    failed = any(r["failures"] for r in results) or left
    sys.exit(130 if interrupted else (1 if failed else 0))


if __name__ == "__main__":
    main()
