"""The served API document and documentation page, checked from outside.

KORVANE_URL names a running node (http://host:port) to check; the JSON answers of its read routes
are checked against the document too. Without it, the page and the document that
korvane_content_dump writes are served byte for byte by a small file server on 127.0.0.2, standing
in for a node, with the answers of samples.json (bodies as the routes write them) as its routes.
The viewer's files come from the swagger-ui-dist package installed here (scripts/setup runs
npm ci), so nothing is fetched from outside the machine.
"""

import contextlib
import http.server
import json
import os
import pathlib
import shutil
import socket
import subprocess
import tempfile
import threading

import pytest

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent.parent
NODE = shutil.which("node") or "/usr/bin/node"

# What the routes answer: every status each one can give.
WRITE = {"200", "410", "417", "420", "500", "530", "531"}
ROUTES = {
    ("get", "/is-leader"): {"200", "417", "500", "530", "531"},
    ("get", "/map"): {"200", "500", "531"},
    ("get", "/info"): {"200", "500", "531"},
    ("get", "/config"): {"200", "500", "531"},
    ("post", "/config"): WRITE,
    ("get", "/db-config"): {"200", "420"},
    ("get", "/leader"): {"200", "500", "530", "531"},
    ("post", "/leader"): WRITE,
    ("post", "/node"): WRITE,
    ("patch", "/node/{node}"): WRITE,
    ("delete", "/node/{node}"): WRITE,
    ("patch", "/node-down/{node}"): WRITE,
    ("get", "/sql/readonly"): {"200", "420", "500"},
    ("get", "/rpc"): {"200"},
    ("get", "/events"): {"200"},
}


class _Files(http.server.BaseHTTPRequestHandler):
    files = {}  # path -> (content type, bytes)

    def do_GET(self):  # noqa: N802 (the handler's required name)
        found = self.files.get(self.path.split("?", 1)[0])
        if found is None:
            self.send_response(404)
            self.end_headers()
            return
        kind, body = found
        self.send_response(200)
        self.send_header("content-type", kind)
        self.send_header("content-length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


# Not 127.0.0.1: the viewer treats that address (and "localhost") unlike any other host.
HOST = "127.0.0.2"


def _free_port():
    with socket.socket() as s:
        s.bind((HOST, 0))
        return s.getsockname()[1]


SCREENSHOT = pathlib.Path(os.environ.get("KORVANE_ARTEFACTS", ROOT / "build/browser")) / "documentation-page.png"
SAMPLES = json.loads((HERE / "samples.json").read_text())


@contextlib.contextmanager
def _stand_in(answers):
    """Serves the dumped page and document, and `answers` (path -> JSON value) as route answers."""
    dump = pathlib.Path(os.environ.get("KORVANE_CONTENT_DUMP", ROOT / "build/korvane/korvane_content_dump"))
    assert dump.exists(), f"{dump} is missing: build the target korvane_content_dump first"
    port = _free_port()
    with tempfile.TemporaryDirectory() as directory:
        subprocess.run([str(dump), f"{HOST}:{port}", directory], check=True)
        out = pathlib.Path(directory)
        files = {path: ("application/json", json.dumps(body).encode()) for path, body in answers.items()}
        files["/"] = ("text/html", (out / "index.html").read_bytes())
        files["/openapi.json"] = ("application/json", (out / "openapi.json").read_bytes())
        server = http.server.ThreadingHTTPServer((HOST, port), type("Files", (_Files,), {"files": files}))
        thread = threading.Thread(target=server.serve_forever, daemon=True)
        thread.start()
        try:
            yield f"http://{HOST}:{port}"
        finally:
            server.shutdown()
            server.server_close()


@pytest.fixture(scope="module")
def base_url():
    if os.environ.get("KORVANE_URL"):
        yield os.environ["KORVANE_URL"].rstrip("/")
        return
    with _stand_in(SAMPLES["good"]) as url:
        yield url


def _node(script, *args):
    assert (HERE / "node_modules").is_dir(), "run scripts/setup (npm ci in tests/browser) first"
    run = subprocess.run([NODE, str(HERE / script), *args], cwd=HERE, capture_output=True, text=True,
                         timeout=120)
    print(run.stdout, run.stderr)
    try:
        report = json.loads(run.stdout)
    except json.JSONDecodeError:
        pytest.fail(f"{script} printed no report (exit {run.returncode}): {run.stderr}")
    return run.returncode, report


@pytest.fixture(scope="module")
def document(base_url):
    import urllib.request

    with urllib.request.urlopen(base_url + "/openapi.json") as answer:
        return json.load(answer)


def test_document_is_valid_openapi_3_0_and_describes_the_answers(base_url):
    code, report = _node("validate.mjs", base_url)
    assert report["problems"] == []
    assert code == 0
    assert report["operations"] == len(ROUTES)
    if not os.environ.get("KORVANE_URL"):
        assert sorted(report["checked"]) == sorted(SAMPLES["good"])


def test_answers_that_break_the_document_are_caught():
    with _stand_in(SAMPLES["bad"]) as url:
        code, report = _node("validate.mjs", url)
    assert code == 1
    assert sorted(problem.split(":")[0] for problem in report["problems"]) == sorted(
        f"GET {path}" for path in SAMPLES["bad"])


def test_document_names_this_server_and_every_route_with_its_statuses(base_url, document):
    assert document["openapi"] == "3.0.3"
    assert document["servers"] == [{"url": base_url}]
    described = {
        (method, path): set(operation["responses"])
        for path, item in document["paths"].items()
        for method, operation in item.items()
        if method != "parameters"
    }
    assert described == ROUTES
    ids = [op["operationId"] for item in document["paths"].values() for m, op in item.items() if m != "parameters"]
    assert len(ids) == len(set(ids)), "operationIds repeat"


def test_page_shows_every_operation_in_the_viewer(base_url, document):
    screenshot = SCREENSHOT
    screenshot.parent.mkdir(parents=True, exist_ok=True)
    screenshot.unlink(missing_ok=True)
    code, report = _node("render.mjs", base_url, str(screenshot))
    print(f"screenshot: {screenshot}")
    assert report["failures"] == []
    assert code == 0
    assert report["aborted"] == [], "the page asked for files other than the viewer's"
    assert sorted(pathlib.PurePath(url).name for url in report["served"]) == [
        "swagger-ui-bundle.js", "swagger-ui-standalone-preset.js", "swagger-ui.css"]
    assert report["title"].startswith(document["info"]["title"])
    shown = {tuple(entry.split(" ", 1)) for entry in report["operations"]}
    assert shown == {(method.upper(), path) for method, path in ROUTES}
    assert screenshot.stat().st_size > 0
