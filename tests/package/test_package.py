"""The Debian package, built from the main build with cpack and installed with dpkg into a fresh
Debian root (see fresh_root.py), never into the machine's own.

Run as root:  /usr/bin/python3 -m pytest tests/package -q
KORVANE_BUILD_DIR names the build (default: build/ in the repository). The first run makes the
cached base system with debootstrap and takes minutes; later runs take under a minute.
"""
import os
import re
import shutil
import tempfile
from pathlib import Path

import pytest

from fresh_root import FreshRoot, run

REPO = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("KORVANE_BUILD_DIR", REPO / "build")).resolve()
DEB_IN_ROOT = "/tmp/korvane.deb"
PROGRAM = "/usr/bin/korvane"
UNIT = "/usr/lib/systemd/system/korvane.service"
EXAMPLE = "/usr/share/doc/korvane/examples/config.yaml"
HOME = "/var/lib/korvane"
# What every run in the root changes whatever it installs: the package manager's own records,
# caches and logs, the user databases' backup copies, and the kernel's file systems.
VOLATILE = ["/proc", "/dev", "/run", "/tmp", "/var/tmp", "/var/log", "/var/cache",
            "/var/lib/dpkg", "/var/lib/apt", "/etc/ld.so.cache",
            "/etc/passwd-", "/etc/group-", "/etc/shadow-", "/etc/gshadow-"]
# What the program needs to start at all: its configuration's two required keys.
REQUIRED = {"KORVANE_IP": "10.0.0.11", "KORVANE_ZEB.REPLICA-PWD": "a password of the test's"}


@pytest.fixture(scope="module")
def package():
    if os.geteuid() != 0:
        pytest.skip("the package tests need root (dpkg, chroot, namespaces)")
    if not (BUILD / "CPackConfig.cmake").is_file():
        pytest.fail(f"{BUILD} is not configured (scripts/setup)")
    jobs = str(min(4, os.cpu_count() or 1))
    run(["cmake", "--build", BUILD, "-j", jobs, "--target", "korvane_program"], timeout=1800)
    out = Path(tempfile.mkdtemp(prefix="korvane-package-"))
    try:
        run(["cpack", "--config", BUILD / "CPackConfig.cmake", "-B", out], timeout=600)
        (deb,) = out.glob("*.deb")
        yield deb
    finally:
        shutil.rmtree(out)


def field(deb, name):
    return run(["dpkg-deb", "-f", deb, name]).stdout.strip()


def dependency_names(deb):
    """The packages that the Depends field names, without versions (first of alternatives)."""
    return [re.split(r"[\s(|]", d.strip())[0] for d in field(deb, "Depends").split(",")]


@pytest.fixture(scope="module")
def root(package):
    """A fresh root holding the package's dependencies and no `zeb` user."""
    root = FreshRoot.unpack()
    try:
        root.apt_install(*dependency_names(package))
        shutil.copy(package, root.file(DEB_IN_ROOT))
        yield root
    finally:
        root.remove()


def has_debug_info(program):
    return ".debug_info" in run(["readelf", "--section-headers", "--wide", program]).stdout


def passwd_entry(root, user):
    result = root.run("getent", "passwd", user, check=False)
    return result.stdout.strip() if result.returncode == 0 else None


def start_without_korvane(root):
    """No package, working directory or `zeb` user, whatever an earlier test left."""
    root.run("dpkg", "--purge", "korvane")
    root.run("rm", "-rf", HOME)
    if passwd_entry(root, "zeb"):
        root.run("userdel", "zeb")
    for group in ["zeb", "zebdb"]:
        if root.run("getent", "group", group, check=False).returncode == 0:
            root.run("groupdel", group)


def owner_and_mode(root, path):
    return root.run("stat", "-c", "%U:%G %a %F", path).stdout.strip()


def enabled_links(root):
    """The symbolic links below the root's /etc to the unit: `systemctl enable` makes them."""
    links = []
    for directory, dirs, files in os.walk(root.file("/etc")):
        for name in dirs + files:
            path = Path(directory) / name
            if path.is_symlink() and os.readlink(path).endswith("korvane.service"):
                links.append(path)
    return links


def test_the_package_holds_the_stripped_program_its_unit_example_and_documentation(package):
    listing = run(["dpkg-deb", "--contents", package]).stdout
    files = {line.split()[5].lstrip(".") for line in listing.splitlines()
             if not line.startswith("d")}
    assert files == {PROGRAM, UNIT, "/usr/share/doc/korvane/README.md", EXAMPLE}
    assert field(package, "Package") == "korvane"
    # The libraries' packages come from dpkg-shlibdeps (whether they are all there, the fresh
    # root shows); adduser is for the maintainer script.
    depends = dependency_names(package)
    assert "adduser" in depends and "libpq5" in depends, depends

    unpacked = Path(tempfile.mkdtemp(prefix="korvane-deb-"))
    try:
        run(["dpkg-deb", "--extract", package, unpacked])
        assert not has_debug_info(unpacked / PROGRAM.lstrip("/"))
    finally:
        shutil.rmtree(unpacked)
    assert has_debug_info(BUILD / "korvane" / "korvane"), "the build keeps its debug information"


def test_a_fresh_root_installs_runs_and_purges_it_cleanly(root, package):
    start_without_korvane(root)
    before = root.snapshot(VOLATILE)

    root.run("dpkg", "-i", DEB_IN_ROOT)
    _, _, uid, _, _, home, _ = passwd_entry(root, "zeb").split(":")
    assert int(uid) < 1000 and home == HOME, "a system user, at home in the working directory"
    assert owner_and_mode(root, HOME) == "zeb:zeb 700 directory"

    unit = root.file(UNIT).read_text()
    assert f"ExecStart={PROGRAM}\n" in unit and f"{EXAMPLE}\n" in unit
    assert os.access(root.file(PROGRAM), os.X_OK)
    assert enabled_links(root) == [], "installed, not enabled"
    # The unit's directives, with the program's path as the machine sees it.
    checked = root.file("/tmp/korvane.service")
    checked.write_text(unit.replace(f"ExecStart={PROGRAM}", f"ExecStart={root.file(PROGRAM)}"))
    result = run(["systemd-analyze", "verify", "--man=no", checked], check=False)
    assert (result.returncode, result.stdout + result.stderr) == (0, "")

    # The program as the unit starts it: user zeb, in its working directory. It reads its
    # configuration before the command line, so the example as installed (with neither `ip`
    # nor a password) is refused before any --version, with status 0.
    root.run("cp", EXAMPLE, "config.yaml", user="zeb", cwd=HOME)
    cases = [
        (["--version"], REQUIRED, None, f"korvane {field(package, 'Version')}\n"),
        (["--version"], {}, "missing field `ip`", ""),
        (["--version"], {"KORVANE_IP": "10.0.0.11"}, "missing field `replica-pwd`", ""),
    ]
    for arguments, env, error, out in cases:
        result = root.run(PROGRAM, *arguments, user="zeb", cwd=HOME, env=env, check=False)
        assert result.returncode == 0, (arguments, env, result.stderr)
        assert out in result.stdout and (error or "") in result.stderr, (arguments, env, result)
        if error:
            assert result.stdout == "", (arguments, env, result.stdout)
    help_text = root.run(PROGRAM, "--help", user="zeb", cwd=HOME, env=REQUIRED).stdout
    assert "Korvane - a set of ZEB features enabling operation" in help_text
    assert re.search(r"^\s+new\b", help_text, re.M) and re.search(r"^\s+add\b", help_text, re.M)

    root.run("rm", "config.yaml", user="zeb", cwd=HOME)
    root.run("dpkg", "--purge", "korvane")
    after = root.snapshot(VOLATILE)
    changed = {p: (before.get(p), after.get(p)) for p in before.keys() | after.keys()
               if before.get(p) != after.get(p)}
    assert changed == {}, "nothing is left, nothing else is changed"
    assert passwd_entry(root, "zeb").startswith("zeb:"), "the user stays: it may own data"


def test_an_existing_user_and_the_operators_files_are_kept(root, package):
    # The database's OS user as a ZEB installation may have made it: another group and home.
    start_without_korvane(root)
    root.run("groupadd", "--system", "zebdb")
    root.run("useradd", "--system", "--gid", "zebdb", "--home-dir", "/srv/zeb", "--shell",
             "/bin/bash", "zeb")
    user = passwd_entry(root, "zeb")

    root.run("dpkg", "-i", DEB_IN_ROOT)
    assert passwd_entry(root, "zeb") == user
    assert root.run("getent", "group", "zeb", check=False).returncode != 0, "no group of its own"
    assert owner_and_mode(root, HOME) == "zeb:zebdb 700 directory"

    # The operator's configuration and the marker of a grown cluster outlive removal and purge:
    # without the marker a node installed again would found a cluster of its own.
    root.run("sh", "-c", "umask 077 && echo 'ip: 10.0.0.12' > config.yaml && touch add_node",
             user="zeb", cwd=HOME)
    kept = {"config.yaml": "ip: 10.0.0.12\n", "add_node": ""}
    steps = [("dpkg", "-r", "korvane"), ("dpkg", "-i", DEB_IN_ROOT),
             ("dpkg", "--purge", "korvane")]
    for step in steps:
        root.run(*step)
        assert {f: root.file(f"{HOME}/{f}").read_text() for f in kept} == kept, step
        assert owner_and_mode(root, HOME) == "zeb:zebdb 700 directory", step
    assert not root.file(PROGRAM).exists()

    start_without_korvane(root)
