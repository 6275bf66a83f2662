"""A fresh Debian root to install packages into, apart from the machine's own.

The root is debootstrap's minimal base system ("minbase": the required packages and apt) of the
machine's own release, so that what the machine built runs there once the package's declared
dependencies are in. debootstrap needs a few minutes and a Debian mirror, so the root is made
once and kept as a tarball in the cache, with the .deb files apt fetched for it later:

    ${XDG_CACHE_HOME:-~/.cache}/korvane/fresh-root/RELEASE.tar.zst, debs/

and each use unpacks a copy. KORVANE_DEBIAN_MIRROR names another mirror. Commands run in the copy
through chroot inside new mount and PID namespaces with the root's own /proc, so nothing mounted
for them outlives them, and inside a network namespace of their own unless they fetch packages.
Needs root.
"""
import fcntl
import os
import shutil
import subprocess
import tempfile
from pathlib import Path

MIRROR = os.environ.get("KORVANE_DEBIAN_MIRROR", "http://deb.debian.org/debian")
ENV = {
    "PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
    "LANG": "C.UTF-8",
    "DEBIAN_FRONTEND": "noninteractive",
}
ARCHIVES = "var/cache/apt/archives"


class CommandFailed(AssertionError):
    pass


def run(argv, check=True, **kwargs):
    result = subprocess.run([str(a) for a in argv], capture_output=True, text=True, **kwargs)
    if check and result.returncode != 0:
        raise CommandFailed(f"{' '.join(map(str, argv))}\nexit status {result.returncode}\n"
                            f"stdout:\n{result.stdout}\nstderr:\n{result.stderr}")
    return result


def release():
    """The machine's Debian release name, such as bookworm."""
    for line in Path("/etc/os-release").read_text().splitlines():
        key, _, value = line.partition("=")
        if key == "VERSION_CODENAME":
            return value.strip('"')
    raise RuntimeError("/etc/os-release names no VERSION_CODENAME")


def cache_dir():
    base = os.environ.get("XDG_CACHE_HOME") or Path.home() / ".cache"
    return Path(base) / "korvane" / "fresh-root"


def base_tarball():
    """The cached base system, made first when it is missing. Other runs on the machine wait for
    the one that makes it."""
    cache = cache_dir()
    cache.mkdir(parents=True, exist_ok=True)
    tarball = cache / f"{release()}.tar.zst"
    with open(cache / "lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not tarball.exists():
            building = Path(tempfile.mkdtemp(prefix="building-", dir=cache))
            try:
                run(["debootstrap", "--variant=minbase", release(), building / "root", MIRROR],
                    timeout=1800)
                # Its .deb files are in the tarball's packages already; apt's lists stay, for
                # installing dependencies offline.
                for deb in (building / "root" / ARCHIVES).glob("*.deb"):
                    deb.unlink()
                run(["tar", "--zstd", "--numeric-owner", "-cpf", building / "root.tar.zst",
                     "-C", building / "root", "."])
                os.rename(building / "root.tar.zst", tarball)
            finally:
                shutil.rmtree(building, ignore_errors=True)
    return tarball


class FreshRoot:
    def __init__(self, path):
        self.path = Path(path)

    @classmethod
    def unpack(cls):
        path = Path(tempfile.mkdtemp(prefix="korvane-fresh-root-"))
        run(["tar", "--zstd", "--numeric-owner", "-xpf", base_tarball(), "-C", path])
        return cls(path)

    def remove(self):
        shutil.rmtree(self.path)

    def file(self, path):
        """The root's `path` as seen from the machine."""
        return self.path / str(path).lstrip("/")

    def run(self, *command, user=None, cwd="/", env=None, network=False, check=True,
            timeout=120):
        """Runs `command` in the root, as root or as `user`, in `cwd` there."""
        argv = ["unshare", "--mount", "--pid", "--fork", f"--mount-proc={self.path}/proc"]
        if not network:
            argv.append("--net")
        argv += ["chroot", self.path]
        if user:
            argv += ["runuser", "-u", user, "--"]
        # Not through a shell: dash drops variables whose names are no shell names, such as
        # KORVANE_ZEB.REPLICA-PWD.
        argv += ["env", "-C", cwd, *command]
        return run(argv, check=check, env={**ENV, **(env or {})}, timeout=timeout)

    def apt_install(self, *packages):
        """Installs packages from the mirror with apt, fetching only what the cache lacks. The
        lists are the base system's; when the mirror no longer has what they name, apt reads
        new ones and tries again."""
        debs = cache_dir() / "debs"
        debs.mkdir(parents=True, exist_ok=True)
        archives = self.file(ARCHIVES)
        for deb in debs.glob("*.deb"):
            shutil.copy2(deb, archives)
        install = ["apt-get", "install", "-y", "-q", "--no-install-recommends", *packages]
        if self.run(*install, network=True, check=False, timeout=600).returncode != 0:
            self.run("apt-get", "update", "-q", network=True, timeout=600)
            self.run(*install, network=True, timeout=600)
        for deb in archives.glob("*.deb"):
            if not (debs / deb.name).exists():
                # Whole or not at all, for the runs beside this one.
                partial = debs / f".{deb.name}.{os.getpid()}"
                shutil.copy2(deb, partial)
                os.replace(partial, debs / deb.name)

    def snapshot(self, skipped):
        """Every path below the root except those below `skipped` (root paths such as "/proc"),
        with its kind, mode and owner."""
        skipped = {self.file(s) for s in skipped}
        paths = {}
        for directory, dirs, files in os.walk(self.path):
            here = Path(directory)
            dirs[:] = [d for d in dirs if here / d not in skipped]
            for name in dirs + files:
                path = here / name
                if path in skipped:
                    continue
                st = os.lstat(path)
                paths["/" + str(path.relative_to(self.path))] = (st.st_mode, st.st_uid, st.st_gid)
        return paths
