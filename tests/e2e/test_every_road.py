"""Roads of a run that the run's own safety mechanisms (the run lock, the
install record, the stop-signal thread, the leftover sweep) could make end
worse than they should: each row arranges a fresh device, runs the installer
(every run checked for what it changed outside its own files), and checks how
the road ended."""

import os
import time

import pytest

import packages
from device import REPO, Device, s3_paths

OPT = "/opt/quarn-velmora/"
RECORD = OPT + ".velmora-installer.velmora.installing"
UP_TO_DATE = "INFO [EXIT] Service already up to date. Current version: {}"
HEALTHY_EXIT = "INFO [EXIT] Velmora already running and healthy. Exiting."
NOT_ELIGIBLE_EXIT = "INFO [EXIT] Device type not eligible for install. Exiting."


def installed(device, version, behaviour="ok"):
    """A first install of `version`, which must succeed."""
    device.publish("velmora", version, packages.velmora_package(version, behaviour,
                                                                startup_delay=0))
    run = device.install()
    assert run.returncode == 0, run
    assert f"[SUCCESS] velmora install/update to version {version}" in run.log, run.log
    device.add_cron_entry("velmora")
    return run


def package_requests(run):
    return [r for r in s3_paths(run.requests) if r.endswith(".tar.gz")]


# ----- the rows -----

def rollback_after_a_failed_download(device):
    """A release published without its package, then rolled back: the failed
    download laid nothing in, so the rolled-back version is up to date."""
    installed(device, "2.0.0")
    device.sandbox.check(["systemctl", "stop", "velmora"])
    device.s3.put("velmora/velmora.version", "2.1.0\n")

    failed = device.install()
    assert failed.returncode == 2, failed
    assert not os.path.exists(device.sandbox.path(RECORD))

    device.s3.put("velmora/velmora.version", "2.0.0\n")
    run = device.install()
    assert run.returncode == 0, run
    assert run.log.splitlines()[-1].endswith(UP_TO_DATE.format("2.0.0")), run.log
    assert package_requests(run) == []
    assert not device.has_cron_entry("velmora")


def ineligible_device_with_unusual_rights(device):
    """A device that is not eligible needs no right but the log's: a shared
    lock directory others may write, a read-only /var/lib, a user who owns the
    install directory and nothing else."""
    device.set_host_config(packages.host_config("10.1.2.3"))
    device.sandbox.check(["mkdir", "-m", "0775", "/run/velmora-installer"])
    device.sandbox.check(["mount", "-o", "remount,ro", "/var/lib"])
    try:
        run = device.install()
    finally:
        device.sandbox.check(["mount", "-o", "remount,rw", "/var/lib"])
    assert run.returncode == 0, run
    assert run.log.splitlines()[-1].endswith(NOT_ELIGIBLE_EXIT), run.log
    assert device.has_cron_entry("velmora")
    assert [n for n in device.listdir(OPT) if n.startswith("install_error-")] == []

    device.sandbox.check(["rm", "-rf", OPT])
    device.sandbox.check(["install", "-d", "-o", "1000", "-g", "1000", "-m", "0755", OPT])
    run = device.install(via=["setpriv", "--reuid=1000", "--regid=1000", "--clear-groups"])
    assert run.returncode == 0, run
    assert run.log.splitlines()[-1].endswith(NOT_ELIGIBLE_EXIT), run.log
    assert device.has_cron_entry("velmora")


def healthy_answer_after_a_failed_enable(device):
    """An install whose enable failed leaves its files and the record; a health
    answer from something else does not end the schedule: the run goes on and
    activates the files again, without a download."""
    files = packages.velmora_files("2.0.0", startup_delay=0)
    broken_unit = ("[Service]\nType=exec\nExecStart=/opt/quarn-velmora/not-there\n\n"
                   "[Install]\nWantedBy=multi-user.target\n")
    files = [(n, broken_unit if n == "velmora.service" else d, m) for n, d, m in files]
    device.publish("velmora", "2.0.0", packages.tarball(files))
    failed = device.install()
    assert failed.returncode == 2, failed
    assert "[EXCEPTION]" in failed.log
    assert device.sandbox.read_text(RECORD) == "activation\n2.0.0\n"

    double = device.sandbox.spawn(
        ["/usr/bin/python3", os.path.join(REPO, "tests/support/health_server.py"),
         str(packages.HEALTH_PORT)], os.path.join(device.sandbox.hostdir, "double.out"))
    deadline = time.monotonic() + 10
    while not device.probe_health().startswith("{"):
        assert time.monotonic() < deadline, "the health double never answered"
        time.sleep(0.05)
    run = device.install(timeout=200)
    os.killpg(double.pid, 9)

    assert run.returncode == 2, run
    assert HEALTHY_EXIT not in run.log
    assert ("INFO [Health Check] The service answers, but the install of version 2.0.0 did not "
            f"complete in an earlier run ({RECORD}); going on with the install.") in run.log
    assert "activating it again without a download." in run.log
    assert package_requests(run) == []
    assert device.has_cron_entry("velmora")


def killed_run_then_a_healthy_gate_run(device):
    """What a killed run left is removed by the next run that takes the lock,
    also when that run ends at the healthy gate and so ends the schedule."""
    installed(device, "2.0.0")
    leftovers = ["/tmp/velmora-installer-tmp.velmora.package.Ab12Cd",
                 OPT + ".data.bin.velmora-installer-tmp.Xy12Zw",
                 "/etc/systemd/system/.velmora.service.velmora-installer-tmp.Qw34Er"]
    device.sandbox.check(["mkdir", leftovers[0]])
    for path in leftovers[1:]:
        device.sandbox.write_file(path, "half a file")
    device.created.setdefault("velmora", []).extend(leftovers)

    run = device.install()

    assert run.returncode == 0, run
    assert run.log.splitlines()[-1].endswith(HEALTHY_EXIT), run.log
    for path in leftovers:
        assert f"INFO [Cleanup] Deleted leftover temporary path {path}" in run.log
        assert not os.path.lexists(device.sandbox.path(path, follow_last=False)), path
    assert not device.has_cron_entry("velmora")


def member_named_like_the_runs_own_file(device):
    """A package member that would take the record's name is refused before
    anything is copied: the old release stays."""
    installed(device, "2.0.0")
    device.sandbox.check(["systemctl", "stop", "velmora"])
    files = packages.velmora_files("2.1.0", startup_delay=0)
    device.publish("velmora", "2.1.0", packages.tarball(
        files + [(".velmora-installer.velmora.installing", "files\n0\n", 0o644)]))

    run = device.install()

    assert run.returncode == 2, run
    assert ("Package member .velmora-installer.velmora.installing would take the name of one of "
            "the installer's own files") in run.log
    assert device.sandbox.read_text(OPT + "velmora.version") == "2.0.0\n"
    assert not os.path.exists(device.sandbox.path(RECORD))
    assert device.has_cron_entry("velmora")


# The stop-signal row: strace holds one chosen rt_sigpending call (the installer
# asks whether a stop is pending before each output) for 3 s, and SIGTERM is sent
# while it is held. The chosen call is the one made for the failure report's
# "[ERROR LOGGED]" line, an output made inside the output that puts the report
# in place: the next to last of the run (the last is the exit's).
_COUNT_CHECKS = r"""
strace -f -qq -e trace=rt_sigpending -o /dev/fd/3 "$@" 3>&1 >/dev/null 2>&1 |
    grep -c 'rt_sigpending('
"""
_STOP_AT_CHECK = r"""
when=$1; shift
strace -f -qq -o /dev/null -e trace=rt_sigpending \
    -e inject=rt_sigpending:delay_enter=3000000:when="$when" "$@" &
tracer=$!
# strace may start a short-lived helper child first: the pid to watch is the
# child that runs the installer.
installer=$(readlink -f "$1")
pid=
while [ -z "$pid" ]; do
    for child in $(pgrep -P "$tracer"); do
        if [ "$(readlink "/proc/$child/exe")" = "$installer" ]; then pid=$child; fi
    done
    sleep 0.01
done
held=0
while kill -0 "$pid" 2>/dev/null; do
    if ls /opt/quarn-velmora/install_error-*.log >/dev/null 2>&1 &&
       grep -q '^127 ' "/proc/$pid/syscall" 2>/dev/null; then
        held=$((held + 1))
        if [ "$held" -ge 2 ]; then kill -TERM "$pid"; break; fi
    fi
    sleep 0.1
done
i=0
while kill -0 "$tracer" 2>/dev/null; do
    i=$((i + 1))
    if [ "$i" -gt 300 ]; then echo "still running 30 s after SIGTERM" >&2; kill -KILL "$pid"; exit 99; fi
    sleep 0.1
done
wait "$tracer"
"""


def stop_signal_at_the_nested_report_line(device):
    """SIGTERM while the report's log line is being made ends the run, and so
    frees its lock: the next run is not told that another one is in progress."""
    device.s3.put("velmora/velmora.version", "9.9.9\n")  # published without its package
    counted = device.sandbox.run(["sh", "-c", _COUNT_CHECKS, "sh", device.installer],
                                 env=device.s3.env)
    checks = int(counted.stdout.strip())
    assert checks > 2, counted

    run = device.install(via=["sh", "-c", _STOP_AT_CHECK, "sh", str(checks - 1)], timeout=120)

    assert run.returncode == 128 + 15, run
    assert run.log.splitlines()[-1].endswith(
        "ERROR [EXIT] Stopped by SIGTERM; temporary files removed."), run.log
    after = device.install()
    assert "is in progress" not in after.log
    assert after.returncode == 2, after


ROADS = [rollback_after_a_failed_download, ineligible_device_with_unusual_rights,
         healthy_answer_after_a_failed_enable, killed_run_then_a_healthy_gate_run,
         member_named_like_the_runs_own_file, stop_signal_at_the_nested_report_line]


@pytest.mark.parametrize("road", ROADS, ids=[r.__name__ for r in ROADS])
def test_every_road_ends_right(installer, road):
    with Device(installer) as device:
        device.set_host_config(packages.host_config("127.0.0.1"))
        device.add_cron_entry("velmora")
        road(device)
