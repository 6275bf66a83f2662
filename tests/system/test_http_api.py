"""The HTTP API of real daemons, read from outside with curl and nghttp over both protocols on one
port: every route's status, headers in order and body on the founding node (the leader) and on a
follower of a two-node cluster, the framing of HTTP/1.1 and HTTP/2 answers, an h2c upgrade
request, and the two event streams.

One cluster serves the whole module. The stream tests share its event queues with each other
(each entry goes to one reader), so the test of what a first stream receives runs before them.
"""
import json
import os
import re
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import pytest

from conftest import REPO
from korvane_cluster import API_PORT, Daemon, found_and_join

pytestmark = pytest.mark.skipif(
    os.geteuid() != 0, reason="the testbed needs root (network namespaces, links, mounts, OS user)")

HOSTS = ("db1", "db2")
PROTOCOLS = {"http1.1": ["--http1.1"], "h2": ["--http2-prior-knowledge"]}
JSON = ("content-type", "application/json")
TEXT = ("content-type", "text/plain")
ALLOW = ("access-control-allow-origin", "*")
CORS = [ALLOW, ("access-control-allow-headers", "*"),
        ("access-control-allow-methods", "GET,POST,PATCH,DELETE"),
        ("access-control-max-age", "3600")]
STREAM_HEADERS = [ALLOW, ("content-type", "text/event-stream"), ("connection", "Keep-Alive"),
                  ("cache-control", "no-store")]
BROWSER = REPO / "tests" / "browser"
ARTEFACTS = Path(os.environ.get("KORVANE_ARTEFACTS", REPO / "build" / "browser"))
FRAME = re.compile(r"event: ([a-z-]+)\ndata: ([^\n]*)\n\n")


@pytest.fixture(scope="module")
def cluster(make_module_testbed, installation, build):
    bed = make_module_testbed(*HOSTS)
    program = build.program("korvane/korvane")
    daemons = [Daemon(bed[name], installation, program) for name in HOSTS]
    try:
        leader, follower = found_and_join(daemons)
        yield leader, follower
    finally:
        for daemon in daemons:
            daemon.kill()
            daemon.kill_server()


class Answer:
    def __init__(self, status_line, headers, body):
        self.status_line = status_line
        self.status = int(status_line.split()[1])
        self.headers = headers  # [(lower-cased name, value)] in the order received
        self.body = body

    def route_headers(self):
        """The headers that the routes set: without what the HTTP layer adds itself."""
        return [h for h in self.headers if h[0] not in ("date", "transfer-encoding")]


def curl(protocol, method, url, body=None, extra=(), timeout=10):
    with tempfile.TemporaryDirectory() as directory:
        head, out = Path(directory, "head"), Path(directory, "body")
        argv = ["curl", "-sS", *PROTOCOLS.get(protocol, [protocol]), "-D", head, "-o", out,
                "--max-time", str(timeout), *extra]
        argv += ["-I"] if method == "HEAD" else ["-X", method]
        if body is not None:
            argv += ["-H", "content-type: application/json", "--data-binary", body]
        run = subprocess.run([*map(str, argv), url], capture_output=True, text=True)
        # 28: the time limit, which is how a stream that never ends is read.
        assert run.returncode in (0, 28), f"curl {url}: {run.stderr}"
        # With -I, curl writes the head to the output too: a HEAD answer has no body.
        body = out.read_bytes() if out.exists() and method != "HEAD" else b""
        return parse_head(head.read_bytes().decode()), body


def parse_head(text):
    """(status line, headers) of the last answer in a header dump (after an interim one)."""
    block = [b for b in re.split(r"\r\n\r\n", text.strip()) if b][-1]
    status_line, *lines = block.split("\r\n")
    headers = []
    for line in lines:
        name, value = line.split(":", 1)
        headers.append((name.strip().lower(), value.strip()))
    return status_line, headers


def request(protocol, method, url, body=None, extra=()):
    (status_line, headers), data = curl(protocol, method, url, body, extra)
    return Answer(status_line, headers, data)


def node_address(text, node):
    """Checks that text is the JSON NodeAddress of the daemon `node`; returns it."""
    address = json.loads(text)
    assert address["ip"] == node.host.ip and address["api-port"] == API_PORT
    assert address["role"] == "zeb" and address["db-port"] == 5432
    assert address["info"]["id"] == address["id"]
    assert set(address["info"]) == {"id", "ci", "ai", "mi", "l", "m", "mdb"}
    return address


def parse_cause(*lines):
    return "\nCaused by:\n".join([lines[0], "\n".join(f"  -> {c}" for c in lines[1:])])


def body_is(expected):
    return lambda body, nodes: body.decode() == expected


def json_with(check):
    return lambda body, nodes: check(json.loads(body), nodes)


def is_map(value, nodes):
    leader, follower = nodes
    ips = sorted(n["ip"] for n in value["nodes"].values())
    return value["leader"] == 1 and ips == sorted([leader.host.ip, follower.host.ip])


# (node, method, path, request body, status, headers in order, check of the body)
ROUTES = [
    ("leader", "GET", "/is-leader", None, 200, [ALLOW], body_is("")),
    ("leader", "GET", "/map", None, 200, [JSON, ALLOW], json_with(is_map)),
    ("leader", "GET", "/map?verbose=1", None, 200, [JSON, ALLOW], json_with(is_map)),
    ("leader", "GET", "/leader", None, 200, [JSON, ALLOW],
     lambda body, nodes: node_address(body, nodes[0])["id"] == 1),
    ("leader", "GET", "/info", None, 200, [JSON, ALLOW],
     json_with(lambda v, _: set(v) == {"term", "applied-index", "config", "logs"})),
    ("leader", "GET", "/config", None, 200, [JSON, ALLOW],
     json_with(lambda v, _: "heartbeat-interval" in v and "replication-factor" in v)),
    ("leader", "GET", "/db-config", None, 200, [TEXT, ALLOW], lambda body, _: len(body) > 0),
    ("leader", "GET", "/sql/readonly", None, 200, [JSON, ALLOW],
     json_with(lambda v, _: isinstance(v, list) and all(isinstance(h, int) for h in v))),
    ("leader", "GET", "/openapi.json", None, 200, [JSON],
     json_with(lambda v, nodes: v["servers"] == [{"url": nodes[0].url}])),
    ("leader", "GET", "/", None, 200, [("content-type", "text/html")],
     lambda body, _: b"swagger-ui" in body),
    ("leader", "OPTIONS", "/nothing", None, 200, CORS, body_is("")),
    ("leader", "POST", "/config", "{}", 200, [ALLOW], body_is("")),
    ("leader", "HEAD", "/map", None, 404, [], body_is("")),
    ("leader", "PUT", "/node", None, 404, [], body_is("")),
    ("leader", "GET", "/map/", None, 404, [], body_is("")),
    ("leader", "GET", "/MAP", None, 404, [], body_is("")),
    ("leader", "POST", "/leader?node=x", None, 420, [TEXT],
     body_is(parse_cause("error parsing 'node' parameter", "invalid digit found in string"))),
    ("leader", "PATCH", "/node-down/", None, 420, [TEXT],
     body_is(parse_cause("error parsing 'node' parameter",
                         "cannot parse integer from empty string"))),
    ("leader", "POST", "/node?role=zeb&ip=10.0.0.300", None, 420, [TEXT],
     body_is(parse_cause("error parsing 'ip' parameter", "invalid IP address syntax"))),
    ("leader", "POST", "/config", "", 420, [TEXT],
     lambda body, _: body.decode().startswith("request body error\nCaused by:\n  -> ")),
    ("leader", "DELETE", "/node/99", None, 500, [TEXT],
     lambda body, _: body.decode().startswith("cluster error\nCaused by:\n  -> ")),
    ("follower", "GET", "/map", None, 200, [JSON, ALLOW], json_with(is_map)),
    ("follower", "GET", "/leader", None, 200, [JSON, ALLOW],
     lambda body, nodes: node_address(body, nodes[0])["id"] == 1),
    ("follower", "GET", "/is-leader", None, 417, [JSON],
     lambda body, nodes: node_address(body, nodes[0])["id"] == 1),
    ("follower", "POST", "/config", "{}", 417, [JSON],
     lambda body, nodes: node_address(body, nodes[0])["id"] == 1),
]


@pytest.mark.parametrize("protocol", PROTOCOLS)
def test_every_route_answers_alike_over_both_protocols(cluster, protocol):
    nodes = cluster
    failures = []
    for where, method, path, body, status, headers, check in ROUTES:
        node = nodes[0] if where == "leader" else nodes[1]
        answer = request(protocol, method, node.url + path, body)
        case = f"{where} {method} {path}"
        if answer.status != status or answer.route_headers() != headers:
            failures.append(f"{case}: {answer.status} {answer.route_headers()}, want {status} "
                            f"{headers}; body {answer.body[:300]!r}")
        elif not check(answer.body, nodes):
            failures.append(f"{case}: body {answer.body[:300]!r}")
        names = [name for name, _ in answer.headers]
        if "content-length" in names:
            failures.append(f"{case}: a content-length header")
        chunked = ("transfer-encoding", "chunked") in answer.headers
        if protocol == "http1.1" and method != "HEAD" and not chunked:
            failures.append(f"{case}: not chunked over HTTP/1.1")
        if protocol == "h2" and ("connection" in names or "transfer-encoding" in names):
            failures.append(f"{case}: connection-level header over HTTP/2: {names}")
        if answer.status_line.split()[0] != ("HTTP/1.1" if protocol == "http1.1" else "HTTP/2"):
            failures.append(f"{case}: answered as {answer.status_line}")
    assert failures == [], "\n".join(failures)


def test_empty_404_over_http1_is_one_empty_chunk(cluster):
    leader, _ = cluster
    (status_line, headers), raw = curl("http1.1", "GET", leader.url + "/nothing", extra=["--raw"])
    assert status_line.startswith("HTTP/1.1 404")
    assert [h for h in headers if h[0] != "date"] == [("transfer-encoding", "chunked")]
    assert raw == b"0\r\n\r\n"


def test_h2c_upgrade_request_is_answered_over_http1(cluster):
    leader, _ = cluster
    (status_line, headers), body = curl("--http2", "GET", leader.url + "/map")
    assert status_line.startswith("HTTP/1.1 200")
    assert ("transfer-encoding", "chunked") in headers
    assert json.loads(body)["leader"] == 1


# ---- event streams ------------------------------------------------------------------------------

def frames(data):
    """[(name, payload)] of a stream body; fails on anything that is not a whole event frame
    (the last one may have been cut by the time limit)."""
    text = data.decode()
    found = [(m.group(1), m.group(2)) for m in FRAME.finditer(text)]
    rest = FRAME.sub("", text)
    assert rest == "" or (text.endswith(rest) and "\n\n" not in rest), f"not frames: {rest!r}"
    return found


def stream(protocol, url, seconds, during=None):
    """Reads a stream for `seconds` with curl; `during` runs once the stream has been asked for."""
    with tempfile.TemporaryDirectory() as directory:
        head, out = Path(directory, "head"), Path(directory, "body")
        argv = ["curl", "-sS", "-N", *PROTOCOLS[protocol], "-D", str(head), "-o", str(out),
                "--max-time", str(seconds), url]
        process = subprocess.Popen(argv, stderr=subprocess.PIPE, text=True)
        if during:
            time.sleep(1)
            during()
        _, stderr = process.communicate(timeout=seconds + 10)
        assert process.returncode == 28, f"curl ended early ({process.returncode}): {stderr}"
        status_line, headers = parse_head(head.read_bytes().decode())
        return Answer(status_line, headers, out.read_bytes())


def check_stream_head(answer, protocol):
    assert answer.status == 200
    want = STREAM_HEADERS if protocol == "http1.1" else [
        h for h in STREAM_HEADERS if h[0] != "connection"]
    assert answer.route_headers() == want


def test_first_streams_deliver_what_each_node_queued_since_it_started(cluster):
    leader, follower = cluster
    # The founder's oldest event: the entry that added the follower.
    events = stream("http1.1", leader.url + "/events", 2)
    check_stream_head(events, "http1.1")
    got = frames(events.body)
    assert got[0][0] == "new-log" and json.loads(got[0][1])["index"] == 1, got
    assert "add-node" in [name for name, _ in got]
    for _, payload in got:
        json.loads(payload)

    # A joining node starts once its own ZebReady entry is applied.
    rpc = stream("h2", follower.url + "/rpc", 3)
    check_stream_head(rpc, "h2")
    got = frames(rpc.body)
    names = [name for name, _ in got]
    assert ("start-node", "node started") in got, got
    assert names.index("zeb-ready") < names.index("start-node")
    assert "rpc-sent" in names and "rpc-received" in names


@pytest.mark.parametrize("protocol", PROTOCOLS)
def test_events_stream_delivers_a_change_while_it_is_open(cluster, protocol):
    leader, _ = cluster
    answer = stream(protocol, leader.url + "/events", 4,
                    during=lambda: request(protocol, "POST", leader.url + "/config", "{}"))
    check_stream_head(answer, protocol)
    logs = [json.loads(payload) for name, payload in frames(answer.body) if name == "new-log"]
    assert logs, f"no new-log frame in {answer.body!r}"


@pytest.mark.parametrize("protocol", PROTOCOLS)
def test_rpc_stream_carries_sent_and_received_messages(cluster, protocol):
    _, follower = cluster
    answer = stream(protocol, follower.url + "/rpc", 3)
    check_stream_head(answer, protocol)
    got = frames(answer.body)
    names = {name for name, _ in got}
    assert {"rpc-sent", "rpc-received"} <= names
    assert all(payload for _, payload in got)


@pytest.mark.parametrize("path", ["/events", "/rpc"])
def test_nghttp_accepts_the_streams(cluster, path):
    leader, _ = cluster
    process = subprocess.Popen(["timeout", "4", "nghttp", "-v", leader.url + path],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    time.sleep(1)
    request("h2", "POST", leader.url + "/config", "{}")
    out, err = process.communicate(timeout=15)
    assert process.returncode == 124, f"nghttp ended ({process.returncode}): {out[-2000:]}{err}"
    assert "PROTOCOL_ERROR" not in out and "RST_STREAM" not in out and "GOAWAY" not in out
    received = re.findall(r"recv \(stream_id=\d+\) ([a-z:-]+): (.*)", out)
    assert [h for h in received if h[0] != "date"] == [
        (":status", "200"), ALLOW, ("content-type", "text/event-stream"),
        ("cache-control", "no-store")]
    assert re.search(r"recv DATA frame <length=\d+, flags=0x00, stream_id=\d+>", out)
    assert re.search(r"^event: [a-z-]+\ndata: ", out, re.M)


# ---- in the browser -----------------------------------------------------------------------------

def browser_tools():
    if not (BROWSER / "node_modules").is_dir():
        pytest.skip("the browser checks' packages are not installed (scripts/setup)")


def test_browser_checks_pass_against_the_node(cluster):
    browser_tools()
    leader, _ = cluster
    # The remaining test of that suite checks the checker itself, on a stand-in server.
    run = subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", str(BROWSER),
         "--deselect", "tests/browser/test_content.py::test_answers_that_break_the_document_are_caught"],
        env={**os.environ, "KORVANE_URL": leader.url, "KORVANE_ARTEFACTS": str(ARTEFACTS)},
        cwd=REPO, capture_output=True, text=True, timeout=300)
    print(run.stdout[-3000:])
    assert run.returncode == 0, run.stdout[-6000:] + run.stderr[-2000:]
    assert "3 passed" in run.stdout


def test_live_event_stream_in_chromium(cluster):
    browser_tools()
    leader, _ = cluster
    ARTEFACTS.mkdir(parents=True, exist_ok=True)
    screenshot = ARTEFACTS / "live-events.png"
    screenshot.unlink(missing_ok=True)
    process = subprocess.Popen(["node", str(BROWSER / "events.mjs"), leader.url, "new-log",
                                str(screenshot)], cwd=BROWSER, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True)
    try:
        first = process.stdout.readline().strip()
        assert first == "open", f"the page's stream did not open: {first} {process.stderr.read()}"
        assert request("h2", "POST", leader.url + "/config", "{}").status == 200
        out, err = process.communicate(timeout=60)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
    report = json.loads(out.strip().splitlines()[-1])
    print(f"live event stream screenshot: {screenshot}")
    assert report["failure"] is None, f"{report} {err}"
    assert report["aborted"] == []
    logs = [json.loads(f["data"]) for f in report["frames"] if f["name"] == "new-log"]
    assert logs and all("index" in log and "term" in log for log in logs), report["frames"]
    assert screenshot.stat().st_size > 0
