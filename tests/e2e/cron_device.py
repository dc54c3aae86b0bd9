"""A device set up the way an operator sets one up: the Debian package installed
with dpkg, Debian's cron running as a service of the device's systemd, root's
AWS files pointing at the S3 peer, and the package's example cron entries copied
into /etc/cron.d. After set-up nothing is started by hand: cron starts every run.
"""

import hashlib
import os
import re
import stat
import time

from device import REPO, Device
from peers import ACCESS_KEY, S3Peer
from sandbox import Sandbox
import writeset  # noqa: E402  (found through the path device.py sets)

INSTALLED_BINARY = "/usr/sbin/velmora-installer"
EXAMPLES = "/usr/share/doc/velmora-installer/examples"
DEB_INSIDE = "/var/tmp/velmora-installer.deb"

# Cron logs the start (1), the end (2) and the failure (4) of every job, with its
# process number (8).
_CRON_LOGGING = """[Service]
Environment=EXTRA_OPTS=-L15
"""
# The device's own /etc/crontab would run the host's hourly and daily jobs inside.
_EMPTY_CRONTAB = "# No system jobs on this test device.\n"

# Cron's log line of a job's start or end: "(root) CMD ([PID] COMMAND)".
_JOB = re.compile(r"\(root\) (CMD|END) \(\[\d+\] (.*)\)$", re.M)
# Cron's own minute, made visible: a job of its own in every minute.
_MARKER = ": minute marker; sleep 3"


class CronDevice(Device):
    def __init__(self, deb):
        self.deb = deb
        self.installer = None
        self.packages = {}  # target -> the packages published for it
        self.created = {}
        self.sandbox = Sandbox(expose=[REPO], writable_system=True)

    def __enter__(self):
        self.sandbox.__enter__()
        try:
            self.s3 = S3Peer(self.sandbox)
            self._set_up()
        except BaseException:
            self.sandbox.stop()
            raise
        return self

    def _set_up(self):
        sb = self.sandbox
        with open(self.deb, "rb") as f:
            sb.write_file(DEB_INSIDE, f.read())
        sb.check(["dpkg", "-i", DEB_INSIDE], timeout=120)
        writeset.populate(sb.path("/"))
        sb.write_file("/etc/crontab", _EMPTY_CRONTAB)
        sb.write_file("/run/systemd/system/cron.service",
                      open("/lib/systemd/system/cron.service").read())
        sb.write_file("/run/systemd/system/cron.service.d/logging.conf", _CRON_LOGGING)
        sb.check(["systemctl", "daemon-reload"])
        sb.check(["systemctl", "start", "cron.service"])
        sb.write_file("/root/.aws/credentials",
                      f"[default]\naws_access_key_id = {ACCESS_KEY}\n"
                      f"aws_secret_access_key = {ACCESS_KEY}\n", 0o600)
        sb.write_file("/root/.aws/config",
                      f"[default]\nregion = us-east-1\n"
                      f"endpoint_url = http://127.0.0.1:{S3Peer.PORT}\n", 0o600)

    # ----- what the operator does -----

    def add_cron_entry(self, target):
        """Copies the package's example entry into /etc/cron.d and changes its
        schedule from every five minutes to every minute, nothing else."""
        name = f"install-{target}-cron"
        self.sandbox.check(["cp", f"{EXAMPLES}/{name}", "/etc/cron.d/"])
        self.sandbox.check(["sed", "-i", r"s|^\*/5 \* \* \* \* |* * * * * |",
                            f"/etc/cron.d/{name}"])
        return self.sandbox.read_text(f"/etc/cron.d/{name}")

    def add_minute_marker(self):
        """A cron entry of the test's own that shows each cron minute in cron's
        log, a few seconds long so that the jobs of the same minute have started
        when it ends."""
        self.sandbox.write_file("/etc/cron.d/minute-marker", f"* * * * * root {_MARKER}\n")

    # ----- what cron did -----

    def cron_log(self):
        """Cron's own lines in the journal."""
        return self.sandbox.run(["journalctl", "--no-pager", "-o", "cat", "-u", "cron"]).stdout

    def _jobs(self, kind):
        return [m.group(2) for m in _JOB.finditer(self.cron_log()) if m.group(1) == kind]

    def cron_commands(self, target, kind="CMD"):
        """The command lines cron started (kind CMD) or saw end (END) for target."""
        return [c for c in self._jobs(kind) if f"--target={target} " in c + " "]

    def minutes_started(self):
        return self._jobs("CMD").count(_MARKER)

    def minutes_ticked(self):
        """Cron minutes that have passed since the marker was added: each of them
        has started every job due in it."""
        return self._jobs("END").count(_MARKER)

    def cron_failures(self):
        """Cron's lines about jobs that ended with a status other than 0."""
        return [line for line in self.cron_log().splitlines()
                if "failed with exit status" in line]

    def installer_processes(self):
        """(pid, exe, command names of its ancestors, environment) of each
        installer process running inside, seen through the device's /proc."""
        found = []
        proc = self.sandbox.path("/proc")
        for entry in os.listdir(proc):
            if not entry.isdigit():
                continue
            try:
                exe = os.readlink(f"{proc}/{entry}/exe")
                if not os.path.basename(exe).startswith("velmora-install"):
                    continue
                with open(f"{proc}/{entry}/environ", "rb") as f:
                    env = dict(v.decode().partition("=")[::2] for v in f.read().split(b"\0") if v)
                ancestors = []
                pid = entry
                while pid != "1":
                    with open(f"{proc}/{pid}/stat") as f:
                        pid = f.read().rpartition(")")[2].split()[1]
                    with open(f"{proc}/{pid}/comm") as f:
                        ancestors.append(f.read().strip())
            except (OSError, IndexError):
                continue
            found.append((int(entry), exe, ancestors, env))
        return found

    def failure_reports(self, directory="/opt/quarn-velmora"):
        try:
            return [n for n in self.listdir(directory) if n.startswith("install_error-")]
        except FileNotFoundError:
            return []

    # ----- what changed -----

    def write_set_before(self):
        """The write-set snapshot (tests/support/writeset.py) of the device, with
        root's home, where cron starts its jobs, as the start directory."""
        return writeset.snapshot(self.sandbox.path("/"), writeset.START,
                                 host_paths=self.sandbox.expose)

    def write_set_changes(self, before, targets):
        """What the cron runs of `targets` since `before` changed that they do not
        own ("" when nothing)."""
        members = {t: writeset.package_members(self.packages.get(t, [])) for t in targets}
        return writeset.check(before, self.write_set_before(), targets, members)[0]

    def snapshot(self, roots=("/etc", "/opt", "/root")):
        """Every entry under roots: path -> (type and mode, owner, content hash or
        link target). Symlinks are recorded, never followed. The roots are where
        a run may write (/etc, /opt) and cron's working directory for its jobs
        (root's home); compared with changes() around the cron minutes, they
        show everything a run changed there."""
        result = {}
        for root in roots:
            host_root = self.sandbox.path(root)
            for dirpath, dirnames, filenames in os.walk(host_root):
                for name in dirnames + filenames:
                    host = os.path.join(dirpath, name)
                    inside = root + host[len(host_root):]
                    st = os.lstat(host)
                    if stat.S_ISLNK(st.st_mode):
                        what = os.readlink(host)
                    elif stat.S_ISREG(st.st_mode):
                        with open(host, "rb") as f:
                            what = hashlib.sha256(f.read()).hexdigest()
                    else:
                        what = None
                    result[inside] = (st.st_mode, st.st_uid, st.st_gid, what)
        return result


def changes(before, after):
    """Paths added, removed or changed between two snapshots."""
    return sorted(p for p in before.keys() | after.keys() if before.get(p) != after.get(p))


def wait_until(predicate, timeout, what, interval=0.5):
    """Polls predicate until it returns a true value, which is returned; fails
    after timeout seconds."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout:.0f} s waiting for {what}")
        time.sleep(interval)


def seconds_to_next_minute():
    return 60 - time.time() % 60
