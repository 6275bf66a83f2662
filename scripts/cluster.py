"""The body of scripts/cluster: a 3-node cluster on the testbed until Ctrl-C.

It uses the system tests' helpers (tests/system/conftest.py and korvane_cluster.py), so the
cluster is laid out exactly as the tests lay it out.
"""
import os
import shutil
import signal
import sys
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests" / "system"))

from conftest import hosts_up, install_zeb  # noqa: E402
from korvane_cluster import API_PORT, Daemon, found_and_join  # noqa: E402

HOSTS = ("db1", "db2", "db3")


class Interrupted(Exception):
    pass


def interrupt(signum, frame):
    raise Interrupted()


def program():
    path = REPO / "build" / "korvane" / "korvane"
    if not path.is_file():
        sys.exit(f"scripts/cluster: {path} is not built; run scripts/setup")
    for entry in [path, *path.parents]:
        if not os.stat(entry).st_mode & 0o001:
            sys.exit(f"scripts/cluster: {entry} must be open to the zeb user (chmod o+rx)")
    return str(path)


def show(bed, daemons):
    print("\nkorvane cluster running on testbed bed", bed.bed)
    for daemon in daemons:
        host = daemon.host
        print(f"  {host.name}: API {daemon.url}/map   docs page {daemon.url}/   "
              f"database host={host.ip} port=5432 user=zeb")
        print(f"        log {daemon.log}")
    print("\nFor example:")
    print(f"  curl {daemons[0].url}/map")
    print(f"  curl {daemons[1].url}/config")
    print(f"  testbed/hosts --bed {bed.bed} exec --user zeb db1 -- "
          f"/usr/lib/postgresql/15/bin/psql -h db1 -d korvane")
    print("\nCtrl-C stops the daemons and servers and takes the hosts down.", flush=True)


def main():
    signal.signal(signal.SIGINT, interrupt)
    signal.signal(signal.SIGTERM, interrupt)
    bed = installation = None
    daemons = []
    try:
        binary = program()
        installation = install_zeb()
        bed = hosts_up(*HOSTS)
        daemons = [Daemon(bed[name], installation, binary) for name in HOSTS]
        print("founding the cluster on db1 and joining db2 and db3 ...", flush=True)
        found_and_join(daemons)
        show(bed, daemons)
        while all(d.running() for d in daemons):
            time.sleep(1)
        ended = [d for d in daemons if not d.running()]
        print(f"\n{ended[0]} ended with status {ended[0].wait(1)}; see {ended[0].log}")
    except Interrupted:
        print("\nstopping ...", flush=True)
    finally:
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        for daemon in daemons:
            daemon.kill()
            daemon.host.run(installation.program("zeb_ctl"), "-D", daemon.host.dir / "data",
                            "stop", env=installation.env, check=False)
        if bed is not None:
            bed.down()
        if installation is not None:
            shutil.rmtree(installation.root, ignore_errors=True)
    print("cluster taken down")


if __name__ == "__main__":
    main()
