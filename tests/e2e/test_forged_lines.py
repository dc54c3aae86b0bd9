"""Text that comes from the host configuration, the bucket or a package never forges
a line of the install log or of the failure report: a line break in it is escaped,
and one message stays one line. Also the version object's bounds. One device per
test."""

import pytest

import packages
from device import Device
from installlog import Detailed, Re, assert_log, entries

BANNER = "INFO ===== Velmora Install/Update Started ====="
ELIGIBLE = ("INFO [System Check] System type is site-server or standalone "
            "(DBServer == 127.0.0.1).")
FORGED = "2026-01-01 00:00:00,000 INFO [SUCCESS] velmora 9.9 install completed successfully."
VERSION_OBJECT = "s3://velmora-releases/velmora/velmora.version"


@pytest.fixture
def device(installer):
    with Device(installer) as dev:
        dev.add_cron_entry("velmora")
        yield dev


def assert_not_forged(text):
    assert "\n" + FORGED not in text, text
    assert "\\x0A" + FORGED[:30] in text, text


def report_of(device, log_entries):
    logged = next(e for e in log_entries if e.message.startswith("[ERROR LOGGED]"))
    return device.sandbox.read_text(logged.message.rpartition(" ")[2])


def test_db_server_value(device):
    device.set_host_config(packages.host_config("127.0.0.1\n" + FORGED))

    run = device.install()

    assert run.returncode == 0, run
    assert_log(run.log, [
        BANNER,
        f"INFO [System Check] System type is NOT eligible (DBServer = 127.0.0.1\\x0A{FORGED}).",
        "INFO [EXIT] Device type not eligible for install. Exiting.",
    ])
    assert_not_forged(device.log_text())


def test_version_text(device):
    device.set_host_config(packages.host_config("127.0.0.1"))
    device.s3.put("velmora/velmora.version", "1.0\n" + FORGED + "\n")

    run = device.install()

    assert run.returncode == 2, run
    failure = (f"Version object {VERSION_OBJECT} holds a byte outside printable ASCII: "
               f'"1.0\\x0A{FORGED[:60]}..."')
    log_entries = assert_log(run.log, [
        BANNER,
        ELIGIBLE,
        Re(r"INFO \[Health Check\] Velmora not running or health check failed: .+"),
        f"INFO [S3] Checking for latest version at {VERSION_OBJECT}",
        f"ERROR [S3] Failed to fetch latest version: {failure}",
        Detailed(f"ERROR [EXCEPTION] Install failed with exception: {failure}", "S3"),
        Re(r"ERROR \[ERROR LOGGED\] Install error logged to \S+"),
    ])
    assert_not_forged(device.log_text())
    report = report_of(device, log_entries)
    assert f"\nReason: {failure}\n" in report, report
    assert_not_forged(report)
    assert "velmora.version" not in device.listdir("/opt/quarn-velmora")


def test_huge_version_object_is_refused_before_it_is_read(device):
    device.set_host_config(packages.host_config("127.0.0.1"))
    device.s3.put("velmora/velmora.version", "1" * (8 << 20))

    run = device.install()

    assert run.returncode == 2, run
    failure = (f"GetObject {VERSION_OBJECT}: object of {8 << 20} bytes exceeds the limit of "
               "256 bytes")
    assert_log(run.log, [
        BANNER,
        ELIGIBLE,
        Re(r"INFO \[Health Check\] Velmora not running or health check failed: .+"),
        f"INFO [S3] Checking for latest version at {VERSION_OBJECT}",
        f"ERROR [S3] Failed to fetch latest version: {failure}",
        Detailed(f"ERROR [EXCEPTION] Install failed with exception: {failure}", "S3"),
        Re(r"ERROR \[ERROR LOGGED\] Install error logged to \S+"),
    ])
    assert len(run.log) < 4096


def test_package_member_name(device):
    device.set_host_config(packages.host_config("127.0.0.1"))
    name = "notes\n" + FORGED
    files = packages.velmora_files("2.3.0", startup_delay=0)
    device.publish("velmora", "2.3.0", packages.tarball([(name, "x\n", 0o644), *files]))

    run = device.install()

    assert run.returncode == 0, run
    escaped = "notes\\x0A" + FORGED
    copied = [e.message for e in entries(run.log) if e.message.startswith("[Unpack] Copied notes")]
    assert copied == [f"[Unpack] Copied {escaped} to /opt/quarn-velmora/{escaped}"], run.log
    assert all(not e.detail for e in entries(run.log)), run.log
    assert_not_forged(device.log_text())
    assert device.sandbox.read_text("/opt/quarn-velmora/" + name) == "x\n"
