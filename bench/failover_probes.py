"""What bench/failover and bench/scale measure with: a bed of testbed hosts, SQL probes of the
testbed's servers from the machine's own namespace (the admin user is trusted from the bed's
subnet), polling at the probes' cadence, and a reader of a daemon's GET /events stream."""
import json
import socket
import subprocess
import threading
import time

from conftest import ADMIN_USER, BASE_ENV, HOSTS, PSQL, Testbed
from korvane_cluster import API_PORT

PROBE_INTERVAL = 0.1


def hosts_up(bed, names):
    """A testbed bed (a number, or "auto" for the first free one) of the hosts `names`."""
    argv = [str(HOSTS), "--bed", str(bed), "up", "--user", ADMIN_USER, *names]
    result = subprocess.run(argv, env=BASE_ENV, capture_output=True, text=True, timeout=120)
    if result.returncode != 0:
        raise RuntimeError(f"{' '.join(argv)} failed: {result.stderr.strip()}")
    return Testbed(json.loads(result.stdout))


def sql(ip, *statements, timeout=5):
    """(succeeded, rows) of statements run over one new connection to the server at ip."""
    argv = [PSQL, "-X", "-At", "-v", "ON_ERROR_STOP=1",
            f"host={ip} port=5432 user=zeb dbname=korvane connect_timeout=1",
            *[a for s in statements for a in ("-c", s)]]
    try:
        result = subprocess.run(argv, env=BASE_ENV, capture_output=True, text=True,
                                timeout=timeout)
    except subprocess.TimeoutExpired:
        return False, ""
    return result.returncode == 0, result.stdout.strip()


def streaming_clients(ip):
    ok, rows = sql(ip, "SELECT client_addr FROM pg_stat_replication WHERE state = 'streaming'")
    return set(rows.split()) if ok else set()


def poll(predicate, start, limit):
    """Calls predicate every PROBE_INTERVAL s from `start` on (a monotonic time) until it returns
    a true value; returns (seconds since start when it did, value), or None after limit s."""
    tick = 0
    while True:
        value = predicate()
        now = time.monotonic()
        if value:
            return now - start, value
        if now - start > limit:
            return None
        tick += 1
        time.sleep(max(0.0, start + tick * PROBE_INTERVAL - time.monotonic()))


class EventStream:
    """A GET /events stream of one daemon, read by a thread that notes when each leader-elected
    frame arrived."""

    def __init__(self, daemon):
        self.daemon = daemon
        self.elected = []  # (monotonic arrival time, node id)
        self.sock = socket.create_connection((daemon.host.ip, API_PORT), timeout=5)
        self.sock.sendall(f"GET /events HTTP/1.1\r\nHost: {daemon.host.ip}\r\n"
                          "Accept: text/event-stream\r\n\r\n".encode())
        self.sock.settimeout(None)
        self.thread = threading.Thread(target=self.read, daemon=True)
        self.thread.start()

    def read(self):
        buffer, name = b"", None
        try:
            while True:
                chunk = self.sock.recv(65536)
                if not chunk:
                    return
                arrived = time.monotonic()
                buffer += chunk
                *lines, buffer = buffer.split(b"\n")
                for line in lines:
                    line = line.strip().decode(errors="replace")
                    if line.startswith("event:"):
                        name = line[6:].strip()
                    elif line.startswith("data:") and name == "leader-elected":
                        payload = json.loads(line[5:].strip())
                        self.elected.append((arrived, int(payload[0])))
        except (OSError, ValueError):
            return

    def elected_after(self, start, old_leader):
        return next((t - start for t, node in self.elected if t >= start and node != old_leader),
                    None)

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()
        self.thread.join(5)


def first_primary(survivors, start, limit):
    """The first survivor whose server, probed every 100 ms over a new connection, answers
    pg_is_in_recovery() false and commits a write: (seconds since start, daemon) or None."""
    found, lock, stop = [], threading.Lock(), threading.Event()

    def probe(daemon):
        def promoted():
            if stop.is_set():
                return "stopped"
            ok, rows = sql(daemon.host.ip, "SELECT pg_is_in_recovery()",
                           "INSERT INTO failover_probe VALUES (now())", timeout=2)
            return "primary" if ok and rows.splitlines()[:1] == ["f"] else None
        hit = poll(promoted, start, limit)
        if hit and hit[1] == "primary":
            with lock:
                found.append((hit[0], daemon))
            stop.set()

    threads = [threading.Thread(target=probe, args=(d,), daemon=True) for d in survivors]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return min(found, key=lambda f: f[0]) if found else None
