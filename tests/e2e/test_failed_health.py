"""Installs whose service never becomes healthy: each spends the health check's
45 seconds of pauses, so they share one device. In file order: an update while
the old version runs unhealthy, a later run over the same files, then a release
whose service crashes."""

import time

import pytest

import packages
from device import Device, s3_paths
from installlog import AnyOrder, Re, assert_log

BANNER = "INFO ===== Velmora Install/Update Started ====="
ELIGIBLE = ("INFO [System Check] System type is site-server or standalone "
            "(DBServer == 127.0.0.1).")
OPT = "/opt/quarn-velmora/"
HEALTH_FAILED = [
    "ERROR [Health Check] FAILED after retries.",
    Re(r"ERROR \[ERROR LOGGED\] Install error logged to "
       r"/opt/quarn-velmora/install_error-\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d\.log"),
    "ERROR [FAILURE] Health check after update failed. See error log.",
]


def install_lines(old, new, names):
    """The log lines of an install of `new` over `old`, up to activation."""
    return [
        BANNER,
        ELIGIBLE,
        "INFO [S3] Checking for latest version at s3://velmora-releases/velmora/velmora.version",
        f"INFO [S3] Latest version from S3: {new}",
        f"INFO [Version] Local version: {old}",
        f"INFO [S3] Downloading tarball s3://velmora-releases/velmora/velmora-{new}.tar.gz",
        Re(r"INFO \[Unpack\] Unpacked tarball to /tmp/\S+"),
        AnyOrder(*(f"INFO [Unpack] Copied {n} to {OPT}{n}" for n in names)),
        f"INFO [Unpack] Set executable permission on {OPT}velmora",
        "INFO [Systemd] Service file /etc/systemd/system/velmora.service deployed.",
        "INFO [Systemd] Enabled and started 'velmora' service.",
    ]


def report_of(device, entries):
    logged = next(e for e in entries if e.message.startswith("[ERROR LOGGED]"))
    return device.sandbox.read_text(logged.message.rpartition(" ")[2])


@pytest.fixture(scope="module")
def device(installer):
    with Device(installer) as dev:
        dev.set_host_config(packages.host_config("127.0.0.1"))
        dev.add_cron_entry("velmora")
        yield dev


def lay_in_running_release(device, version, behaviour):
    """The state an earlier install leaves: the package's files in the install
    directory, the unit deployed, the service enabled and running."""
    files = packages.velmora_files(version, behaviour, startup_delay=0, native=True)
    for name, data, mode in files:
        device.sandbox.write_file(OPT + name, data, 0o755 if name == "velmora" else mode)
    device.sandbox.write_file(OPT + f"package-{version}.tar.gz", packages.tarball(files))
    unit = next(data for name, data, _ in files if name == "velmora.service")
    device.sandbox.write_file("/etc/systemd/system/velmora.service", unit, 0o644)
    device.sandbox.check(["systemctl", "daemon-reload"])
    device.sandbox.check(["systemctl", "enable", "--now", "velmora"])
    deadline = time.monotonic() + 10
    while not device.probe_health().startswith("{"):
        assert time.monotonic() < deadline, "the old release never answered"
        time.sleep(0.05)


def test_update_over_an_unhealthy_running_service_leaves_it_running(device):
    lay_in_running_release(device, "2.3.0", "starting")
    old_pid = device.main_pid()
    assert device.probe_health() == '{"status": "starting"}'
    device.publish("velmora", "2.4.0", packages.velmora_package("2.4.0"))
    probes_before = device.journal("velmora").count("GET /health")

    run = device.install()

    # The running process answers "starting" throughout: no WARNING lines, only
    # the final ERROR, a report and status 2.
    assert run.returncode == 2, run
    entries = assert_log(run.log, install_lines(
        "2.3.0", "2.4.0", ["velmora", "velmora.service", "velmora.version",
                           "package-2.4.0.tar.gz"]) + HEALTH_FAILED)

    # Replaced on disk while running (no ETXTBSY), and neither stopped nor restarted.
    assert "VERSION = '2.4.0'" in device.sandbox.read_text(OPT + "velmora")
    assert device.sandbox.read_text(OPT + "velmora.version") == "2.4.0\n"
    assert {"package-2.3.0.tar.gz", "package-2.4.0.tar.gz"} <= set(device.listdir(OPT))
    assert device.main_pid() == old_pid
    assert device.systemctl("is-active", "velmora") == "active"
    journal = device.journal("velmora")
    assert "Stopping velmora.service" not in journal
    # One probe before the install and five after it, all answered by the old process.
    assert journal.count("GET /health") - probes_before == 6
    assert journal.count(f"velmora 2.3.0 pid {old_pid} GET /health") == journal.count("GET /health")

    report = report_of(device, entries)
    assert "Reason: Health check failed after update.\n\n--- journalctl output ---\n" in report
    assert f"velmora 2.3.0 pid {old_pid} GET /health" in report
    assert device.has_cron_entry("velmora")


def test_a_later_run_activates_again_without_a_download(device):
    # The device from the test above: every file of 2.4.0 is in place, the old
    # process still answers "starting".
    old_pid = device.main_pid()

    run = device.install()

    assert run.returncode == 2, run
    assert_log(run.log, [
        BANNER,
        ELIGIBLE,
        "INFO [S3] Checking for latest version at s3://velmora-releases/velmora/velmora.version",
        "INFO [S3] Latest version from S3: 2.4.0",
        "INFO [Version] Local version: 2.4.0",
        "INFO [Version] Every file of version 2.4.0 is in place, but the install of version "
        "2.4.0 did not complete in an earlier run "
        "(/opt/quarn-velmora/.velmora-installer.velmora.installing); activating it again "
        "without a download.",
        "INFO [Systemd] Service file /etc/systemd/system/velmora.service deployed.",
        "INFO [Systemd] Enabled and started 'velmora' service.",
    ] + HEALTH_FAILED)
    assert [r for r in s3_paths(run.requests) if r.endswith(".tar.gz")] == []
    assert device.main_pid() == old_pid
    assert device.has_cron_entry("velmora")


def test_crashing_service_fails_with_its_stderr_in_the_report(device):
    # The device from the test above, its service stopped by hand.
    device.sandbox.check(["systemctl", "stop", "velmora"])
    device.publish("velmora", "3.0.0", packages.velmora_package("3.0.0", "crash"))

    run = device.install()

    assert run.returncode == 2, run
    entries = assert_log(run.log, [
        *install_lines("2.4.0", "3.0.0", ["velmora", "velmora.service", "velmora.version",
                                          "package-3.0.0.tar.gz"])[:2],
        Re(r"INFO \[Health Check\] Velmora not running or health check failed: .+"),
        *install_lines("2.4.0", "3.0.0", ["velmora", "velmora.service", "velmora.version",
                                          "package-3.0.0.tar.gz"])[2:],
        *(Re(rf"WARNING \[Health Check\] Attempt {n} failed: .+") for n in range(1, 6)),
        *HEALTH_FAILED,
    ])
    assert device.systemctl("is-active", "velmora") == "failed"

    report = report_of(device, entries)
    assert report.startswith("Install failed at "), report
    assert "\nReason: Health check failed after update.\n\n--- journalctl output ---\n" in report
    assert packages.CRASH_LINE in report
    assert device.has_cron_entry("velmora")
    assert len([n for n in device.listdir(OPT) if n.startswith("install_error-")]) == 3
