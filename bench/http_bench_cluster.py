"""bench/http_bench against a real node: brings up a 3-node cluster on the testbed (laid out as the
system tests lay it out), with the founding node db1 running under the allocation counter of
bench/alloc_count.cpp, and runs bench/http_bench on db1's GET /map beside an nginx on db1 too, so
that both are reached over the same bridge and veth link. Everything stays
on the machine: the testbed's hosts are namespaces on a bridge with no route off it. Needs root
and a build (build/korvane/korvane, or KORVANE_BUILD_DIR).

    /usr/bin/python3 bench/http_bench_cluster.py [--bed N] [--perf FILE] [--heaptrack FILE]
                                                 [http_bench options: --duration 10 ...]

--bed N brings the cluster up on bed N (default: a free bed).
--perf FILE records the node with `perf record -g` during the timed runs, into FILE.
--heaptrack FILE runs the node under heaptrack instead of the counter, which records every
allocation with its call stack into FILE.zst (read it with heaptrack_print); http_bench then counts
no allocations.
"""
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests" / "system"))

from conftest import (ADMIN_USER, BASE_ENV, HOSTS as TESTBED, INSTALL_ZEB, Installation,  # noqa: E402
                      Testbed, checked)
from korvane_cluster import Daemon, ready_zeb_nodes, wait_api, wait_for_map  # noqa: E402

HOSTS = ("db1", "db2", "db3")


def install_zeb(root):
    installation = Installation(root)
    argv = [str(INSTALL_ZEB), "--admin-user", "zeb", "--backup-path",
            str(installation.backup_path), str(installation.path)]
    checked(subprocess.run(argv, env=BASE_ENV, capture_output=True, text=True, timeout=60),
            argv, True)
    return installation


def hosts_up(bed):
    argv = [str(TESTBED), "--bed", bed, "up", "--user", ADMIN_USER, *HOSTS]
    result = checked(subprocess.run(argv, env=BASE_ENV, capture_output=True, text=True,
                                    timeout=60), argv, True)
    return Testbed(json.loads(result.stdout))


def node_pid(daemon, program):
    """The daemon's process: the started one, or under heaptrack the program it runs."""
    pending = [daemon.pid()]
    while pending:
        pid = pending.pop()
        if Path(f"/proc/{pid}/comm").read_text().strip() == Path(program).name[:15]:
            return pid
        for task in Path(f"/proc/{pid}/task").iterdir():
            pending += map(int, (task / "children").read_text().split())
    raise RuntimeError(f"no {program} process under {daemon.pid()}")


def options(arguments):
    """The options of this script, and the rest for http_bench."""
    own = {"--bed": "auto", "--perf": None, "--heaptrack": None}
    rest = []
    while arguments:
        if arguments[0] in own and len(arguments) > 1:
            own[arguments[0]], arguments = arguments[1], arguments[2:]
        else:
            rest.append(arguments.pop(0))
    return own["--bed"], own["--perf"], own["--heaptrack"], rest


def main():
    if os.geteuid() != 0:
        sys.exit("http_bench_cluster: run as root (the testbed's namespaces need it)")
    build = Path(os.environ.get("KORVANE_BUILD_DIR", REPO / "build"))
    program = build / "korvane" / "korvane"
    if not program.is_file():
        sys.exit(f"http_bench_cluster: {program} is not built")
    bed_number, perf_file, heaptrack_file, arguments = options(sys.argv[1:])
    root = tempfile.mkdtemp(prefix="kvbench-", dir="/tmp")
    os.chmod(root, 0o755)  # the zeb user runs the programs and the counting library from here
    bed = None
    daemons = []
    try:
        library = Path(root, "alloc_count.so")
        subprocess.run(["g++", "-std=c++20", "-O2", "-shared", "-fPIC", "-o", str(library),
                        str(REPO / "bench" / "alloc_count.cpp"), "-lpthread"], check=True)
        counts = Path(root, "counts")
        counts.mkdir()
        shutil.chown(counts, "zeb")
        installation = install_zeb(root)
        bed = hosts_up(bed_number)
        daemons = [Daemon(bed[name], installation, str(program)) for name in HOSTS]
        # env sets the preload for korvane alone (not for the shell that starts it); the library
        # takes both variables out of korvane's environment, so its child programs go uncounted.
        first, *others = daemons
        first.program = "/usr/bin/env"
        print("founding the cluster on db1 and joining db2 and db3 ...", flush=True)
        if heaptrack_file:
            first.start("/usr/bin/heaptrack", "-o", str(counts / "heaptrack"), str(program), "new")
        else:
            first.start(f"LD_PRELOAD={library}", f"KORVANE_ALLOC_COUNT={counts / 'allocs'}",
                        str(program), "new")
        wait_api(first, 60)
        for daemon in others:
            daemon.start("add")
            wait_api(daemon, 120)
        wait_for_map(daemons, lambda m: len(ready_zeb_nodes(m)) == 3 and m["leader"] == 1, 120,
                     "every node to see every database ready")
        perf = None
        if perf_file:
            perf = subprocess.Popen(["perf", "record", "-g", "-o", perf_file, "-p",
                                     str(node_pid(first, program))], stderr=subprocess.DEVNULL)
        counting = [] if heaptrack_file else ["--alloc-file", str(counts / "allocs")]
        bench = subprocess.run([str(REPO / "bench" / "http_bench"), "--url", first.url,
                        "--pid", str(node_pid(first, program)), *counting,
                        "--nginx-ip", first.host.ip,
                        "--nginx-exec", " ".join(first.host.argv("true", user="root")[:-1]),
                        *arguments])
        if perf is not None:
            perf.send_signal(signal.SIGINT)
            perf.wait(60)
        if heaptrack_file:
            os.kill(node_pid(first, program), signal.SIGTERM)  # heaptrack's file is complete once it ends
            first.wait(60)
            shutil.copy(next(counts.glob("heaptrack*")), heaptrack_file)
        sys.exit(bench.returncode)
    finally:
        for daemon in daemons:
            daemon.kill()
            daemon.kill_server()
        if bed is not None:
            bed.down()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
