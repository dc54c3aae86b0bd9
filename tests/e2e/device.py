"""A device under test: a sandbox with the S3 peer, the built installer and the
host product's configuration, plus the probes the scenarios look through."""

import json
import os
import sys

from peers import BUCKET, S3Peer
from sandbox import Sandbox

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(REPO, "tests", "support"))
import writeset  # noqa: E402
HOST_CONFIG = "/opt/quarn2/etc/custom/quarnConfig.xml"
INSTALL_LOG = {"velmora": "/opt/quarn-velmora/install.log",
               "velmora-updater": "/opt/velmora-updater/install.log"}
CRON = {"velmora": "/etc/cron.d/install-velmora-cron",
        "velmora-updater": "/etc/cron.d/install-velmora-updater-cron"}
CRON_ENTRY = "*/5 * * * * root /usr/local/bin/velmora-installer --target={}\n"

_PROBE = """
import sys, urllib.request, urllib.error
try:
    with urllib.request.urlopen("http://127.0.0.1:53411/health", timeout=3) as r:
        print(r.read().decode())
except (OSError, urllib.error.URLError) as e:
    print("error:", e)
"""


class Device:
    def __init__(self, installer):
        self.installer = os.path.realpath(installer)
        self.sandbox = Sandbox(expose=[os.path.dirname(self.installer), REPO])
        self.packages = {}  # target -> the packages published for it
        self.created = {}  # target -> paths its runs created (a killed run's leftovers)

    def __enter__(self):
        self.sandbox.__enter__()
        try:
            writeset.populate(self.sandbox.path("/"))
            self.s3 = S3Peer(self.sandbox)
        except BaseException:
            self.sandbox.stop()
            raise
        return self

    def __exit__(self, *exc):
        self.sandbox.stop()

    # ----- setting the scene -----

    def set_host_config(self, text):
        """Writes the host product's configuration; None removes it."""
        if text is None:
            self.sandbox.check(["rm", "-f", HOST_CONFIG])
        else:
            self.sandbox.write_file(HOST_CONFIG, text)

    def add_cron_entry(self, target):
        self.sandbox.write_file(CRON[target], CRON_ENTRY.format(target))

    def has_cron_entry(self, target):
        return os.path.exists(self.sandbox.path(CRON[target]))

    def publish(self, target, version, package):
        self.s3.put(f"{target}/{target}.version", version + "\n")
        self.s3.put(f"{target}/{target}-{version}.tar.gz", package)
        self.packages.setdefault(target, []).append(package)

    # ----- running the installer -----

    def install(self, *args, log="velmora", timeout=150, env=None, via=()):
        """Runs the installer with args from root's home, as cron does (through the
        command `via` when given, the installer's argv appended), in the S3 peer's
        environment changed by `env` (a None value unsets); the result
        also carries .log, the lines this run added to the install log of target
        `log`, and .requests, the S3 requests it made. Fails when the run changed
        anything it does not own (writeset.py)."""
        before_log, before_req = self.log_text(log), len(self.s3.requests())
        root = self.sandbox.path("/")
        before = writeset.snapshot(root, writeset.START, host_paths=self.sandbox.expose)
        run_env = {k: v for k, v in {**self.s3.env, **(env or {})}.items() if v is not None}
        result = self.sandbox.run([*via, self.installer, *args], env=run_env, timeout=timeout,
                                  cwd=writeset.START)
        target = writeset.target_of(args)
        targets = [target] if target else []
        members = {t: writeset.package_members(self.packages.get(t, [])) for t in targets}
        now = writeset.snapshot(root, writeset.START, host_paths=self.sandbox.expose)
        changed, created = writeset.check(before, now,
                                          targets, members,
                                          inherited=set(self.created.get(target, [])))
        assert changed == "", f"the run changed what it does not own:\n{changed}"
        if target:
            self.created.setdefault(target, []).extend(created)
        after = self.log_text(log)
        assert after.startswith(before_log), "the install log was rewritten, not appended to"
        result.log = after[len(before_log):]
        result.requests = self.s3.requests()[before_req:]
        return result

    def log_text(self, target="velmora"):
        try:
            return self.sandbox.read_text(INSTALL_LOG[target])
        except FileNotFoundError:
            return ""

    # ----- looking -----

    def systemctl(self, *args):
        return self.sandbox.run(["systemctl", *args]).stdout.strip()

    def main_pid(self, unit="velmora"):
        return int(self.systemctl("show", "-P", "MainPID", unit))

    def journal(self, unit):
        return self.sandbox.run(["journalctl", "--no-pager", "-o", "cat", "-u", unit]).stdout

    def installer_journal(self):
        """The installer's journal entries (`journalctl -t velmora-installer`), as dicts,
        after journald has stored every entry sent so far."""
        self.sandbox.run(["journalctl", "--sync"])
        out = self.sandbox.run(["journalctl", "--no-pager", "-o", "json", "-t",
                                "velmora-installer"]).stdout
        return [json.loads(line) for line in out.splitlines() if line.strip()]

    def probe_health(self):
        return self.sandbox.run(["/usr/bin/python3", "-c", _PROBE]).stdout.strip()

    def mode(self, path):
        return os.stat(self.sandbox.path(path)).st_mode & 0o7777

    def listdir(self, path):
        return sorted(os.listdir(self.sandbox.path(path)))


def s3_paths(requests):
    """"METHOD /bucket/key" of each logged request, the query string dropped."""
    return [" ".join([r.split()[0], r.split()[1].split("?")[0]]) for r in requests]


def object_path(key):
    return f"/{BUCKET}/{key}"
