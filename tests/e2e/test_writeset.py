"""The write-set helper on a device tree laid out in a temporary directory: what
it lets a run change, and what it reports."""

import os
import shutil
import tempfile

import pytest

import device  # noqa: F401  (puts tests/support on the path)
import writeset

MEMBERS = {"velmora": {"velmora", "velmora.version"}}


@pytest.fixture
def root():
    top = tempfile.mkdtemp(prefix="writeset-")
    for d in ("/root", "/tmp", "/run/lock", "/etc/systemd/system", "/opt/quarn-velmora",
              "/opt/velmora-updater"):
        os.makedirs(top + d)
    writeset.populate(top)
    for path, text in (("/opt/quarn-velmora/velmora.version", "3.0\n"),
                       ("/opt/quarn-velmora/.velmora.config", "operator\n"),
                       ("/opt/velmora-updater/install.log", "log\n")):
        with open(top + path, "w") as f:
            f.write(text)
    yield top
    shutil.rmtree(top)


def write(root, path, text="x\n"):
    with open(root + path, "w") as f:
        f.write(text)


CASES = [
    # what the run does, the start of each line of the diff ("" = clean)
    (lambda r: (write(r, "/opt/quarn-velmora/velmora.version", "3.1\n"),
                write(r, "/opt/quarn-velmora/install.log"),
                write(r, "/tmp/velmora-installer-tmp.velmora.package.AbC123"),
                os.remove(r + "/tmp/velmora-installer-tmp.velmora.package.AbC123"),
                os.mkdir(r + "/tmp/velmora-installer-tmp.velmora.package.XyZ789"),
                write(r, "/opt/quarn-velmora/.velmora.Q1w2E3")), ""),
    (lambda r: os.remove(r + "/opt/quarn-velmora/.velmora.config"),
     "/opt/quarn-velmora/.velmora.config: removed"),
    (lambda r: write(r, "/opt/velmora-updater/install.log", "other\n"),
     "/opt/velmora-updater/install.log: mtime"),
    (lambda r: os.chmod(r + "/root", 0o777), "/root: mode '0o700' -> '0o777'"),
    (lambda r: write(r, "/root/velmora-probe"), "/root: mtime\n/root/velmora-probe: added"),
    (lambda r: os.chmod(r + "/tmp", 0o777), "/tmp: mode"),
    (lambda r: os.utime(r + "/root/sub", (0, 0)), "/root/sub: mtime"),
    (lambda r: write(r, "/run/lock/other.lock", "mine\n"), "/run/lock/other.lock:"),
]


@pytest.mark.parametrize("act,reported", CASES)
def test_check_reports_exactly_what_the_run_does_not_own(root, act, reported):
    before = writeset.snapshot(root, writeset.START)
    act(root)
    diff, _ = writeset.check(before, writeset.snapshot(root, writeset.START), ["velmora"],
                             MEMBERS)
    lines = diff.splitlines()
    assert len(lines) == len(reported.splitlines()), diff
    for line, start in zip(lines, reported.splitlines()):
        assert line.startswith(start), diff


def test_leftovers_belong_to_the_target_whose_run_made_them(root):
    empty = writeset.snapshot(root, writeset.START)
    os.mkdir(root + "/tmp/velmora-installer-tmp.velmora-updater.package.Kill01")
    killed = writeset.snapshot(root, writeset.START)
    diff, created = writeset.check(empty, killed, ["velmora-updater"], {})
    assert (diff, created) == ("", ["/tmp/velmora-installer-tmp.velmora-updater.package.Kill01"])

    os.rmdir(root + "/tmp/velmora-installer-tmp.velmora-updater.package.Kill01")
    after = writeset.snapshot(root, writeset.START)
    assert writeset.check(killed, after, ["velmora-updater"], {}, inherited=created)[0] == ""
    assert "velmora-installer-tmp.velmora-updater.package.Kill01: removed" in writeset.check(killed, after, ["velmora"], {})[0]


def test_snapshot_never_follows_a_link(root):
    os.symlink("/etc", root + "/tmp/link")
    os.symlink("/", root + "/root/sub/up")
    found = writeset.snapshot(root, writeset.START)
    assert found["/tmp/link"] == {**found["/tmp/link"], "type": "link", "target": "/etc"}
    assert not any(p.startswith(("/tmp/link/", "/root/sub/up/")) for p in found)


def test_host_trees_shown_inside_are_not_the_devices(root):
    os.makedirs(root + "/tmp/clone/build")
    before = writeset.snapshot(root, writeset.START, host_paths=["/tmp/clone/"])
    with open(root + "/tmp/clone/build/LastTest.log", "w") as f:
        f.write("written by the host during the runs\n")
    after = writeset.snapshot(root, writeset.START, host_paths=["/tmp/clone"])
    assert "/tmp/clone" not in after
    assert writeset.check(before, after, ["velmora"], {})[0] == ""
    assert "/tmp/clone" in writeset.check(before, writeset.snapshot(root, writeset.START),
                                          ["velmora"], {})[0]
