"""Shared fixtures of the system tests: the testbed's hosts and a ZEB installation.

Fixtures:
  installation         (session) a ZEB installation laid out by testbed/install-zeb
  make_testbed         (function) make_testbed("a", "b") brings up a bed of hosts "a" and "b";
                       every bed it made is taken down at the end of the test, failed or not
  make_module_testbed  (module) the same, the beds taken down at the end of the module

A Testbed maps host names to Hosts; a Host runs commands inside its namespaces
(host.run, host.popen, host.psql) as the admin user unless told otherwise. Everything needs root:
without it the fixtures skip the test.
"""
import json
import os
import shutil
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
HOSTS = REPO / "testbed" / "hosts"
INSTALL_ZEB = REPO / "testbed" / "install-zeb"
ADMIN_USER = "zeb"
PG_BIN = Path("/usr/lib/postgresql/15/bin")
PSQL = str(PG_BIN / "psql")
# Commands on the hosts get a small, known environment instead of the test runner's.
BASE_ENV = {
    "PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
    "LANG": "C.UTF-8",
    "PGCONNECT_TIMEOUT": "5",
}


def require_root():
    if os.geteuid() != 0:
        pytest.skip("system tests need root (network namespaces, veth links, the zeb OS user)")


class CommandFailed(AssertionError):
    pass


def checked(result, argv, check):
    if check and result.returncode != 0:
        raise CommandFailed(f"{' '.join(map(str, argv))}\nexit status {result.returncode}\n"
                            f"stdout:\n{result.stdout}\nstderr:\n{result.stderr}")
    return result


def wait_until(predicate, timeout, what, interval=0.1):
    """Polls predicate until it returns a true value, which is returned; fails after timeout s."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout} s waiting for {what}")
        time.sleep(interval)


class Host:
    def __init__(self, bed, name, ip, directory):
        self.bed = bed
        self.name = name
        self.ip = ip
        self.dir = Path(directory)  # owned by the admin user; removed with the bed

    def __repr__(self):
        return f"Host({self.name}, {self.ip})"

    def argv(self, *command, user=ADMIN_USER):
        return [str(HOSTS), "--bed", str(self.bed), "exec", "--user", user, self.name, "--",
                *map(str, command)]

    def run(self, *command, user=ADMIN_USER, env=None, check=True, timeout=60, input=None,
            cwd=None):
        argv = self.argv(*command, user=user)
        result = subprocess.run(argv, env={**BASE_ENV, **(env or {})}, input=input, text=True,
                                capture_output=True, timeout=timeout, cwd=cwd or "/")
        return checked(result, argv, check)

    def popen(self, *command, user=ADMIN_USER, env=None, cwd=None, **kwargs):
        return subprocess.Popen(self.argv(*command, user=user), env={**BASE_ENV, **(env or {})},
                                cwd=cwd or "/", **kwargs)

    def psql(self, *statements, conninfo=None, dbname=None, env=None):
        """Runs statements one by one over TCP (by default as the admin user on this host's own
        server, as the daemon connects) and returns the rows as "|"-separated lines."""
        return self.psql_result(*statements, conninfo=conninfo, dbname=dbname, env=env,
                                check=True).stdout.strip()

    def psql_result(self, *statements, conninfo=None, dbname=None, env=None, check=False):
        conninfo = conninfo or f"host={self.name} user={ADMIN_USER} port=5432"
        if dbname:
            conninfo += f" dbname={dbname}"
        args = [a for s in statements for a in ("-c", s)]
        return self.run(PSQL, "-X", "-At", "-v", "ON_ERROR_STOP=1", conninfo, *args,
                        env=env, check=check)

    def server_log(self, port=5432, lines=40):
        path = self.dir / "run" / f"zeb-{port}.log"
        try:
            return "".join(path.read_text(errors="replace").splitlines(True)[-lines:])
        except OSError:
            return f"(no server log at {path})"


class Testbed:
    def __init__(self, state):
        self.bed = state["bed"]
        self.subnet = state["subnet"]
        self.bridge_address = state["bridge_address"]  # the machine's own address on the bed
        self.bridge = state["bridge"]
        self.hosts = {h["name"]: Host(self.bed, h["name"], h["ip"], h["dir"])
                      for h in state["hosts"]}

    def __getitem__(self, name):
        return self.hosts[name]

    def __iter__(self):
        return iter(self.hosts.values())

    def down(self):
        subprocess.run([str(HOSTS), "--bed", str(self.bed), "down"], env=BASE_ENV, check=True,
                       capture_output=True, text=True, timeout=60)


def hosts_up(*names):
    require_root()
    argv = [str(HOSTS), "--bed", "auto", "up", "--user", ADMIN_USER, *names]
    result = checked(subprocess.run(argv, env=BASE_ENV, capture_output=True, text=True,
                                    timeout=60), argv, True)
    return Testbed(json.loads(result.stdout))


class BedSet:
    def __init__(self):
        self.beds = []

    def __call__(self, *names):
        bed = hosts_up(*names)
        self.beds.append(bed)
        return bed

    def down_all(self):
        errors = []
        for bed in self.beds:
            try:
                bed.down()
            except subprocess.CalledProcessError as e:
                errors.append(f"bed {bed.bed}: {e.stderr}")
        self.beds.clear()
        assert not errors, "testbed teardown failed: " + "; ".join(errors)


@pytest.fixture(scope="module")
def make_module_testbed():
    beds = BedSet()
    yield beds
    beds.down_all()


@pytest.fixture
def make_testbed():
    beds = BedSet()
    yield beds
    beds.down_all()


class Installation:
    def __init__(self, root):
        self.root = Path(root).resolve()  # the hosts run programs from their own directories
        self.path = self.root / "zeb"            # the daemon's zeb.path
        self.backup_path = self.root / "backup"  # the daemon's zeb.backup-path
        self.wal_archive = self.backup_path / "wal"
        self.bin = self.path / "bin"
        # Put first on PATH so that /usr/bin/env finds stashel.
        self.env = {"PATH": f"{self.bin}:{BASE_ENV['PATH']}"}

    def program(self, name):
        return str(self.bin / name)

    def template(self, name):
        return self.path / "data" / name

    def empty_wal_archive(self):
        """What a founding node does: the archive must not hold an older cluster's WAL."""
        for entry in self.wal_archive.iterdir():
            entry.unlink()


def install_zeb():
    """A ZEB installation laid out by testbed/install-zeb in a new directory; the caller removes
    its root."""
    # Under /tmp and searchable by everyone: the admin user runs the programs from here.
    root = tempfile.mkdtemp(prefix="kvtb-zeb-", dir="/tmp")
    os.chmod(root, 0o755)
    inst = Installation(root)
    argv = [str(INSTALL_ZEB), "--admin-user", ADMIN_USER, "--backup-path", str(inst.backup_path),
            str(inst.path)]
    checked(subprocess.run(argv, env=BASE_ENV, capture_output=True, text=True, timeout=60),
            argv, True)
    return inst


@pytest.fixture(scope="session")
def installation():
    require_root()
    inst = install_zeb()
    yield inst
    shutil.rmtree(inst.root, ignore_errors=True)


# ---- the build's programs --------------------------------------------------------------------

DAEMON = "korvane/korvane"


class Build:
    """The build directories: the programs' (KORVANE_BUILD_DIR, or build/ in the repository) and
    the test programs' (KORVANE_TESTS_BUILD_DIR, or the programs' directory). KORVANE_PROGRAM
    names an installed daemon (/usr/bin/korvane from the package) to run instead of the build's."""

    def __init__(self, root, tests_root, installed_daemon=None):
        self.root = Path(root).resolve()  # the hosts run programs from their own directories
        self.tests_root = Path(tests_root).resolve()
        self.installed_daemon = Path(installed_daemon).resolve() if installed_daemon else None

    def program(self, relative):
        """The path of a built program that the admin user may run; skips the test without it."""
        if relative == DAEMON and self.installed_daemon:
            if not self.installed_daemon.is_file():
                pytest.fail(f"KORVANE_PROGRAM: {self.installed_daemon} is not a file")
            return self._open_to_admin(self.installed_daemon)
        return self._path(self.root, relative)

    def test_program(self, relative):
        """The path of a built test program, as program() does."""
        return self._path(self.tests_root, relative)

    @classmethod
    def _path(cls, root, relative):
        path = root / relative
        if not path.is_file():
            pytest.skip(f"{path} is not built (cmake --build {root})")
        return cls._open_to_admin(path)

    @staticmethod
    def _open_to_admin(path):
        for entry in [path, *path.parents]:
            if not os.stat(entry).st_mode & 0o001:
                pytest.skip(f"{entry} is not open to the admin user {ADMIN_USER}")
        return str(path)


@pytest.fixture(scope="session")
def build():
    root = os.environ.get("KORVANE_BUILD_DIR", REPO / "build")
    return Build(root, os.environ.get("KORVANE_TESTS_BUILD_DIR", root),
                 os.environ.get("KORVANE_PROGRAM"))
