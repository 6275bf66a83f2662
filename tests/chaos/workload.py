#!/usr/bin/python3
"""The chaos runs' client, started inside a namespace of its own on the bed's bridge: it acts as
a load balancer and an operator would, and records what it saw as JSON lines in a trace file.

- every node's GET /is-leader every 200 ms: {"k": "poll", "t", "n", "s", "l"} (status, or null
  when nothing answered; "l" the address a 417 names);
- rows written through every node whose latest answer was 200, one persistent psql session per
  node, each row with a unique id: {"k": "row", "t", "n", "id"} once the commit has returned;
- every CONFIG_EVERY s a settings change through POST /config on the node that answers 200, each
  with its own autoremove-minimum value: {"k": "cfg", "t0", "t", "n", "v", "s"};
- every node's GET /events stream: the new-log events of those changes, {"k": "log", "t", "n",
  "i", "term", "v"}, which tell at which index and term the accepting leader appended each one.

"t" is time.monotonic(), the same clock the harness reads. "n" is the node's position in
--nodes. The client ends on SIGTERM, after it has written what it has.

    workload.py --nodes IP,IP,... --port 3000 --trace FILE --settings JSON --first-value V
                --row-base B --psql PATH
"""
import argparse
import json
import queue
import signal
import socket
import subprocess
import threading
import time
import urllib.error
import urllib.request

POLL_EVERY = 0.2
CONFIG_EVERY = 3.0
ROW_PAUSE = 0.05
HTTP_TIMEOUT = 1.0
CONFIG_TIMEOUT = 10.0
SQL_TIMEOUT = 3.0


class Trace:
    def __init__(self, path):
        self.file = open(path, "w")
        self.lock = threading.Lock()

    def write(self, **record):
        line = json.dumps(record, separators=(",", ":")) + "\n"
        with self.lock:
            self.file.write(line)

    def close(self):
        with self.lock:
            self.file.close()


class Session:
    """One psql process fed statements on its standard input. An answer line comes only after
    the statement's commit has returned; with ON_ERROR_STOP an error ends the process."""

    def __init__(self, argv):
        self.process = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL, text=True, bufsize=1)
        self.answers = queue.Queue()
        threading.Thread(target=self.read, daemon=True).start()

    def read(self):
        for line in self.process.stdout:
            self.answers.put(line.strip())
        self.answers.put(None)

    def ask(self, statement, timeout):
        """The statement's answer line, or None after an error or timeout s of silence."""
        try:
            self.process.stdin.write(statement + "\n")
            self.process.stdin.flush()
            return self.answers.get(timeout=timeout)
        except (OSError, queue.Empty):
            return None

    def close(self):
        self.process.kill()
        self.process.wait()
        return None


class Client:
    def __init__(self, args):
        self.nodes = args.nodes.split(",")
        self.port = args.port
        self.psql = args.psql
        self.settings = json.loads(args.settings)
        self.next_value = args.first_value
        self.next_row = args.row_base
        self.trace = Trace(args.trace)
        self.stop = threading.Event()
        self.lock = threading.Lock()
        self.leading = [False] * len(self.nodes)  # the latest is-leader answer was 200

    def url(self, n, path):
        return f"http://{self.nodes[n]}:{self.port}{path}"

    # ---- is-leader ----------------------------------------------------------------------------

    def is_leader(self, n):
        try:
            with urllib.request.urlopen(self.url(n, "/is-leader"), timeout=HTTP_TIMEOUT) as r:
                return r.status, None
        except urllib.error.HTTPError as e:
            named = None
            if e.code == 417:
                try:
                    named = json.loads(e.read().decode()).get("ip")
                except (ValueError, OSError, AttributeError):
                    pass
            return e.code, named
        except (urllib.error.URLError, OSError):
            return None, None

    def poll(self, n):
        tick = time.monotonic()
        while not self.stop.is_set():
            started = time.monotonic()
            status, named = self.is_leader(n)
            self.leading[n] = status == 200
            self.trace.write(k="poll", t=started, n=n, s=status, l=named)
            tick += POLL_EVERY
            self.stop.wait(max(0.0, tick - time.monotonic()))
            tick = max(tick, time.monotonic() - POLL_EVERY)

    # ---- rows ---------------------------------------------------------------------------------

    def row_id(self):
        with self.lock:
            self.next_row += 1
            return self.next_row

    def session(self, n):
        conninfo = (f"host={self.nodes[n]} port=5432 user=zeb dbname=korvane "
                    "connect_timeout=2")
        return Session([self.psql, "-X", "-At", "-q", "-v", "ON_ERROR_STOP=1", conninfo])

    def writer(self, n):
        """Writes rows through node n while it answers 200."""
        session = None
        while not self.stop.is_set():
            if not self.leading[n]:
                if session is not None:
                    session = session.close()
                self.stop.wait(0.05)
                continue
            if session is None:
                session = self.session(n)
            row = self.row_id()
            if session.ask(f"INSERT INTO chaos_rows (id, node) VALUES ({row}, {n}) RETURNING id;",
                           SQL_TIMEOUT) == str(row):
                self.trace.write(k="row", t=time.monotonic(), n=n, id=row)
                self.stop.wait(ROW_PAUSE)
            else:  # an error ended the session, or it hangs: a new one after a pause
                session = session.close()
                self.stop.wait(0.2)
        if session is not None:
            session.close()

    # ---- cluster-log writes -------------------------------------------------------------------

    def configure(self):
        while not self.stop.wait(CONFIG_EVERY):
            leaders = [n for n, on in enumerate(self.leading) if on]
            if not leaders:
                continue
            n, value = leaders[0], self.next_value
            self.next_value += 1
            body = json.dumps({**self.settings, "autoremove-minimum": value}).encode()
            request = urllib.request.Request(self.url(n, "/config"), data=body, method="POST",
                                             headers={"content-type": "application/json"})
            sent = time.monotonic()
            try:
                with urllib.request.urlopen(request, timeout=CONFIG_TIMEOUT) as r:
                    status = r.status
            except urllib.error.HTTPError as e:
                status = e.code
            except (urllib.error.URLError, OSError):
                status = None
            self.trace.write(k="cfg", t0=sent, t=time.monotonic(), n=n, v=value, s=status)

    # ---- event streams ------------------------------------------------------------------------

    def events(self, n):
        while not self.stop.is_set():
            try:
                sock = socket.create_connection((self.nodes[n], self.port), timeout=2)
            except OSError:
                self.stop.wait(0.5)
                continue
            try:
                sock.sendall(f"GET /events HTTP/1.1\r\nHost: {self.nodes[n]}\r\n"
                             "Accept: text/event-stream\r\n\r\n".encode())
                sock.settimeout(0.5)
                self.read_events(n, sock)
            except OSError:
                pass
            finally:
                sock.close()
            self.stop.wait(0.5)

    def read_events(self, n, sock):
        buffer, name = b"", None
        while not self.stop.is_set():
            try:
                chunk = sock.recv(65536)
            except socket.timeout:
                continue
            if not chunk:
                return
            buffer += chunk
            *lines, buffer = buffer.split(b"\n")
            for raw in lines:
                line = raw.strip().decode(errors="replace")
                if line.startswith("event:"):
                    name = line[6:].strip()
                elif line.startswith("data:") and name == "new-log":
                    try:
                        entry = json.loads(line[5:].strip())
                        settings = entry["payload"].get("UC")
                    except (ValueError, KeyError, AttributeError):
                        continue
                    if settings is not None:
                        self.trace.write(k="log", t=time.monotonic(), n=n, i=entry["index"],
                                         term=entry["term"], v=settings.get("autoremove-minimum"))

    def run(self):
        threads = [threading.Thread(target=f, args=(n,), daemon=True)
                   for n in range(len(self.nodes)) for f in (self.poll, self.writer, self.events)]
        threads.append(threading.Thread(target=self.configure, daemon=True))
        for thread in threads:
            thread.start()
        while not self.stop.wait(0.5):
            pass
        for thread in threads:
            thread.join(CONFIG_TIMEOUT + 2)
        self.trace.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--nodes", required=True)
    parser.add_argument("--port", type=int, default=3000)
    parser.add_argument("--trace", required=True)
    parser.add_argument("--settings", required=True)
    parser.add_argument("--first-value", type=int, required=True)
    parser.add_argument("--row-base", type=int, required=True)
    parser.add_argument("--psql", required=True)
    client = Client(parser.parse_args())
    signal.signal(signal.SIGTERM, lambda *_: client.stop.set())
    signal.signal(signal.SIGINT, lambda *_: client.stop.set())
    client.run()


if __name__ == "__main__":
    main()
