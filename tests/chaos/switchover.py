#!/usr/bin/python3
"""switchover: planned leader changes (POST /leader) under the chaos runs' workload, measured.

Each bed founds one cluster (3 or 5 hosts; the defaults, or quorum-replication on) and then, one
after another, hands the leadership from the node that leads to another one chosen at random
while workload.py writes rows through whichever node answers GET /is-leader with 200. For every
switchover it reports the acknowledged rows that the new primary lacks, and for how long both
servers acknowledged rows: from the first row acknowledged through the new leader to the last
one acknowledged through the old one (0 when the old one stopped first). The hosts, processes
and data directories are removed at the end, also after a failure or Ctrl-C.

Run as root:  tests/chaos/switchover.py [--switchovers 20] [--size 3] [--settings default,quorum]
              [--beds 120,121] [--seed N] [--out switchover-out]
"""
import argparse
import json
import random
import shutil
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
REPO = HERE.parents[1]
sys.dont_write_bytecode = True
sys.path.insert(0, str(REPO / "tests" / "system"))
sys.path.insert(0, str(HERE))

from chaos import ROWS_PER_RUN, SETTINGS, VALUES_PER_RUN, log  # noqa: E402
from checks import lost_rows  # noqa: E402
from cluster import Cluster, RunFailed, sql  # noqa: E402
from conftest import PSQL, install_zeb  # noqa: E402
from korvane_cluster import API_PORT  # noqa: E402

SETTLE_LIMIT = 60.0
BEFORE, AFTER = 3.0, 3.0  # seconds of writes before the request and after the settling


def both_writable(rows, old, new):
    """Seconds from the first row acknowledged through `new` to the last one acknowledged
    through `old`; 0 when every row of the old came first."""
    last_old = max((r["t"] for r in rows if r["n"] == old), default=None)
    first_new = min((r["t"] for r in rows if r["n"] == new), default=None)
    if last_old is None or first_new is None:
        return 0.0
    return max(0.0, last_old - first_new)


class Bed(threading.Thread):
    def __init__(self, bed, size, settings, count, seed, installation, program, stop):
        super().__init__(daemon=True)
        self.bed, self.size, self.settings, self.count = bed, size, settings, count
        self.rng = random.Random(seed)
        self.installation, self.program, self.stop = installation, program, stop
        self.results, self.failures = [], []

    def wait_for(self, predicate, limit, interval=0.3):
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline and not self.stop.is_set():
            self.cluster.supervise()
            value = predicate()
            if value:
                return value
            time.sleep(interval)
        return None

    def run(self):
        self.cluster = None
        try:
            log(f"bed {self.bed}: founding a {self.size}-node cluster ({self.settings})")
            self.cluster = Cluster(self.bed, self.size, SETTINGS[self.settings],
                                   self.installation, self.program)
            self.cluster.form()
            for number in range(self.count):
                if self.stop.is_set():
                    break
                self.one(number)
        except Exception as e:  # noqa: BLE001 (reported with the figures so far)
            self.failures.append(f"{type(e).__name__}: {e}")
            log(f"bed {self.bed}: {self.failures[-1]}")
        finally:
            if self.cluster is not None:
                self.cluster.down()

    def one(self, number):
        c = self.cluster
        if not self.wait_for(lambda: c.settled() is None, SETTLE_LIMIT, interval=0.5):
            raise RunFailed(f"not settled before switchover {number}: {c.settled()}")
        old = c.leader()
        new = self.rng.choice([d for d in c.daemons if d is not old])
        target = next(int(i) for i, node in old.cluster_map()["nodes"].items()
                      if node["ip"] == new.host.ip)
        trace = c.client_host.dir / f"switchover-{number}.jsonl"
        argv = ["/usr/bin/python3", str(HERE / "workload.py"), "--nodes", ",".join(c.ips()),
                "--port", str(API_PORT), "--trace", str(trace),
                "--settings", json.dumps(dict(c.settings)),
                "--first-value", str(10 + number * VALUES_PER_RUN),
                "--row-base", str(number * ROWS_PER_RUN), "--psql", PSQL]
        client = c.client_host.popen(*argv, user="root", stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE, text=True)
        try:
            time.sleep(BEFORE)
            asked = time.monotonic()
            status, body = old.request("POST", f"/leader?node={target}")
            if status != 200:
                raise RunFailed(f"POST /leader?node={target} answered {status}: {body}")
            moved = self.wait_for(lambda: c.settled() is None and c.leader() is new,
                                  SETTLE_LIMIT, interval=0.2)
            settle = time.monotonic() - asked
            time.sleep(AFTER)
        finally:
            client.send_signal(signal.SIGTERM)
            client.communicate(timeout=30)
        if not moved:
            raise RunFailed(f"switchover {number} to {new.host.name} not settled: {c.settled()}")
        rows = [json.loads(line) for line in trace.read_text().splitlines()
                if '"k":"row"' in line]
        ok, present = sql(new.host.ip, f"SELECT id FROM chaos_rows WHERE id > "
                          f"{number * ROWS_PER_RUN} AND id <= {(number + 1) * ROWS_PER_RUN}",
                          timeout=30)
        if not ok:
            raise RunFailed(f"could not read the rows from {new.host.name}")
        lost = lost_rows(rows, {int(x) for x in present.split()})
        o, n = c.daemons.index(old), c.daemons.index(new)
        result = {"settings": self.settings, "size": self.size, "rows": len(rows),
                  "lost": len(lost), "both": both_writable(rows, o, n), "settle": settle,
                  "lost_ids": [r["id"] for r in lost]}
        self.results.append(result)
        log(f"bed {self.bed} switchover {number} {old.host.name} -> {new.host.name}: "
            f"rows lost {result['lost']}/{result['rows']}, both writable "
            f"{result['both']:.2f} s, settled {settle:.1f} s")
        trace.unlink()


def report(beds, out):
    lines = ["settings  size  switchovers  rows acked  rows lost  with loss  "
             "both writable s (median / worst)  settled s (median / worst)"]
    for b in beds:
        r = b.results
        if not r:
            lines.append(f"{b.settings:<9} {b.size:>4}  none: {b.failures}")
            continue
        both = sorted(x["both"] for x in r)
        settle = sorted(x["settle"] for x in r)
        lines.append(
            f"{b.settings:<9} {b.size:>4}  {len(r):>11}  {sum(x['rows'] for x in r):>10}  "
            f"{sum(x['lost'] for x in r):>9}  {sum(1 for x in r if x['lost']):>9}  "
            f"{both[len(both) // 2]:>14.2f} / {both[-1]:.2f}  "
            f"{settle[len(settle) // 2]:>18.1f} / {settle[-1]:.1f}")
        lines.extend(f"  failure: {f}" for f in b.failures)
    text = "\n".join(lines) + "\n"
    out.mkdir(parents=True, exist_ok=True)
    (out / "report.txt").write_text(text)
    (out / "results.json").write_text(json.dumps([x for b in beds for x in b.results], indent=1))
    print(text, end="")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--switchovers", type=int, default=20, help="per bed")
    parser.add_argument("--size", type=int, default=3)
    parser.add_argument("--settings", default="default,quorum",
                        help="one bed for each, in the order of --beds")
    parser.add_argument("--beds", default="120,121")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--out", default="switchover-out")
    parser.add_argument("--build", default=str(REPO / "build"))
    args = parser.parse_args()
    settings = args.settings.split(",")
    beds = [int(b) for b in args.beds.split(",")]
    if len(beds) < len(settings) or any(s not in SETTINGS for s in settings):
        sys.exit(f"switchover: one bed for each of --settings ({', '.join(SETTINGS)})")
    program = Path(args.build).resolve() / "korvane" / "korvane"
    if not program.is_file():
        sys.exit(f"switchover: {program} is not built")
    stop = threading.Event()
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    installation = install_zeb()
    try:
        workers = [Bed(bed, args.size, s, args.switchovers, args.seed + k, installation,
                       str(program), stop) for k, (bed, s) in enumerate(zip(beds, settings))]
        for w in workers:
            w.start()
        for w in workers:
            while w.is_alive():
                w.join(1)
        report(workers, Path(args.out).resolve())
    finally:
        shutil.rmtree(installation.root, ignore_errors=True)


if __name__ == "__main__":
    main()
