"""bench/http_bench against a real node: brings up a 3-node cluster on the testbed (laid out as the
system tests lay it out), with the founding node db1 running under the allocation counter of
bench/alloc_count.cpp, and runs bench/http_bench on db1's GET /map beside an nginx on db1 too, so
that both are reached over the same bridge and veth link. Everything stays
on the machine: the testbed's hosts are namespaces on a bridge with no route off it. Needs root
and a build (build/korvane/korvane, or KORVANE_BUILD_DIR).

    /usr/bin/python3 bench/http_bench_cluster.py [--perf FILE] [http_bench options: --duration 10 ...]

--perf FILE records the node with `perf record -g` during the timed runs, into FILE.
"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests" / "system"))

from conftest import BASE_ENV, INSTALL_ZEB, Installation, checked, hosts_up  # noqa: E402
from korvane_cluster import Daemon, ready_zeb_nodes, wait_api, wait_for_map  # noqa: E402

HOSTS = ("db1", "db2", "db3")


def install_zeb(root):
    installation = Installation(root)
    argv = [str(INSTALL_ZEB), "--admin-user", "zeb", "--backup-path",
            str(installation.backup_path), str(installation.path)]
    checked(subprocess.run(argv, env=BASE_ENV, capture_output=True, text=True, timeout=60),
            argv, True)
    return installation


def main():
    if os.geteuid() != 0:
        sys.exit("http_bench_cluster: run as root (the testbed's namespaces need it)")
    build = Path(os.environ.get("KORVANE_BUILD_DIR", REPO / "build"))
    program = build / "korvane" / "korvane"
    if not program.is_file():
        sys.exit(f"http_bench_cluster: {program} is not built")
    arguments = sys.argv[1:]
    perf_file = None
    if arguments[:1] == ["--perf"]:
        perf_file, arguments = arguments[1], arguments[2:]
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
        bed = hosts_up(*HOSTS)
        daemons = [Daemon(bed[name], installation, str(program)) for name in HOSTS]
        # env sets the preload for korvane alone (not for the shell that starts it); the library
        # takes both variables out of korvane's environment, so its child programs go uncounted.
        first, *others = daemons
        first.program = "/usr/bin/env"
        print("founding the cluster on db1 and joining db2 and db3 ...", flush=True)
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
                                     str(first.pid())], stderr=subprocess.DEVNULL)
        bench = subprocess.run([str(REPO / "bench" / "http_bench"), "--url", first.url,
                        "--pid", str(first.pid()), "--alloc-file", str(counts / "allocs"),
                        "--nginx-ip", first.host.ip,
                        "--nginx-exec", " ".join(first.host.argv("true", user="root")[:-1]),
                        *arguments])
        if perf is not None:
            perf.send_signal(signal.SIGINT)
            perf.wait(60)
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
