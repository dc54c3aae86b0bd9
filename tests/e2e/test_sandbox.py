"""The sandbox itself: what a scenario relies on to never touch the host."""

import os
import subprocess

import pytest

from sandbox import Sandbox, _child_of


@pytest.fixture(scope="module")
def sandbox():
    with Sandbox() as sb:
        yield sb


def test_boots_a_private_device_on_a_read_only_host_view(sandbox):
    assert sandbox.run(["touch", "/usr/velmora-probe"]).returncode != 0
    assert "Read-only file system" in sandbox.run(["touch", "/var/velmora-probe"]).stderr
    for tree in ("/opt", "/etc/systemd/system", "/etc/cron.d", "/tmp", "/root"):
        assert sandbox.run(["ls", "-A", tree]).stdout == "", tree
    sandbox.check(["touch", "/opt/velmora-probe", "/etc/cron.d/velmora-probe"])
    assert not os.path.exists("/opt/velmora-probe")
    assert not os.path.exists("/etc/cron.d/velmora-probe")

    # Nothing of the host's runs: systemd, journald and the command itself.
    procs = sandbox.check(["ps", "-e", "-o", "comm="]).stdout.split()
    assert sorted(procs) == ["ps", "systemd", "systemd-journal"]
    services = sandbox.check(["systemctl", "list-units", "--type=service", "--state=active",
                              "--no-legend", "--plain"]).stdout
    assert [line.split()[0] for line in services.splitlines()] == ["systemd-journald.service"]
    assert sandbox.check(["cat", "/proc/self/cgroup"]).stdout.endswith("0::/harness\n")
    # Its own loopback only.
    links = sandbox.check(["ip", "-o", "link"]).stdout.splitlines()
    assert [line.split(":")[1].strip() for line in links] == ["lo"]


def test_path_resolves_links_against_the_sandbox_root(sandbox):
    sandbox.check(["ln", "-s", "/opt/target", "/tmp/absolute"])
    sandbox.check(["ln", "-s", "../../../../../opt/target", "/tmp/relative"])
    root = f"/proc/{sandbox.pid1}/root"
    for link in ("/tmp/absolute", "/tmp/relative", "/../../tmp/absolute"):
        assert sandbox.path(link) == root + "/opt/target"
    assert sandbox.path("/tmp/absolute", follow_last=False) == root + "/tmp/absolute"
    sandbox.write_file("/tmp/absolute", "inside")
    assert sandbox.check(["cat", "/opt/target"]).stdout == "inside"
    assert not os.path.exists("/opt/target")


def test_a_relative_write_lands_inside_the_sandbox(sandbox):
    name = f"velmora-relative-probe-{os.getpid()}"
    try:
        sandbox.check(["sh", "-c", f"echo inside >{name}"], cwd="/root")
        assert sandbox.read_text(f"/root/{name}") == "inside\n"
        assert not os.path.exists(f"/root/{name}")
    finally:
        if os.path.exists(f"/root/{name}"):
            os.remove(f"/root/{name}")


def test_run_times_out_by_killing_the_process_group(sandbox):
    with pytest.raises(subprocess.TimeoutExpired):
        sandbox.run(["sh", "-c", "sleep 300 & sleep 300"], timeout=0.5)
    assert "sleep" not in sandbox.check(["ps", "-e", "-o", "comm="]).stdout


def test_teardown_leaves_no_process_cgroup_or_file():
    dead = subprocess.Popen(["true"])
    dead.wait()
    with Sandbox() as sb:
        parent = os.path.dirname(sb.cgroup)
        stale = os.path.join(parent, f"sandbox-{dead.pid}-0")
        os.makedirs(os.path.join(stale, "init.scope"))
        with Sandbox() as inner:
            # A second sandbox sweeps empty cgroups of harnesses that are gone.
            assert not os.path.exists(stale)
            assert os.path.exists(sb.cgroup) and os.path.exists(inner.cgroup)
            inner_cgroup = inner.cgroup
        sb.spawn(["sleep", "300"], os.path.join(sb.hostdir, "sleep.out"))
        launcher, pid1 = sb._launcher.pid, sb.pid1
        cgroup, hostdir = sb.cgroup, sb.hostdir
    assert not os.path.exists(f"/proc/{pid1}")
    assert _child_of(launcher) is None
    assert not os.path.exists(cgroup)
    assert not os.path.exists(hostdir)
    assert not os.path.exists(inner_cgroup)


def test_writable_system_keeps_every_write_inside():
    probes = ["/usr/velmora-probe", "/var/lib/velmora-probe", "/etc/velmora-probe",
              "/root/velmora-probe"]
    with Sandbox(writable_system=True) as sb:
        sb.check(["touch", *probes])
        # The private trees still lie on top of the overlays, and the unit
        # directory is still the curated one, not the host's.
        for tree in ("/etc/systemd/system", "/etc/cron.d", "/var/tmp", "/root"):
            assert sb.run(["ls", "-A", tree]).stdout in ("", "velmora-probe\n"), tree
        units = sb.check(["ls", "/usr/lib/systemd/system"]).stdout.split()
        assert not [u for u in units if u.endswith(".service") and "journald" not in u]
        assert sb.check(["systemctl", "is-system-running"]).stdout.strip() == "running"
    for probe in probes:
        assert not os.path.exists(probe), probe
