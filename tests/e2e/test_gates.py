"""The ways out before anything is installed: a device that is not eligible, an
unknown target, and a release bucket without the version object. One device;
the cron entry stays in place throughout, as every one of these runs leaves it."""

import pytest

import packages
from device import CRON, HOST_CONFIG, Device, object_path, s3_paths
from installlog import Detailed, Re, assert_log

BANNER = "INFO ===== Velmora Install/Update Started ====="
NOT_ELIGIBLE_EXIT = "INFO [EXIT] Device type not eligible for install. Exiting."


@pytest.fixture(scope="module")
def device(installer):
    with Device(installer) as dev:
        dev.add_cron_entry("velmora")
        dev.publish("velmora", "2.3.0", packages.velmora_package("2.3.0"))
        yield dev


@pytest.mark.parametrize("config, verdict", [
    (None, f"WARNING [System Check] Config file not found: {HOST_CONFIG}"),
    (packages.host_config("localhost"),
     "INFO [System Check] System type is NOT eligible (DBServer = localhost)."),
    (packages.host_config(" 127.0.0.1"),
     "INFO [System Check] System type is NOT eligible (DBServer =  127.0.0.1)."),
    ("<configuration><section name='network'><entry name='DBServer'><value>127.0.0.1</value>"
     "</entry></section></configuration>",
     'WARNING [System Check] No <section name="general"> in quarnConfig.xml'),
    ("<configuration><section name='general'>",
     Re(r"ERROR \[System Check\] Error parsing /opt/quarn2/etc/custom/quarnConfig\.xml: .+")),
], ids=["missing", "localhost", "leading-blank", "no-general-section", "malformed"])
def test_device_not_eligible_exits_before_the_network(device, config, verdict):
    device.set_host_config(config)

    run = device.install()

    assert run.returncode == 0, run
    assert_log(run.log, [BANNER, verdict, NOT_ELIGIBLE_EXIT])
    assert run.requests == []
    assert device.has_cron_entry("velmora")
    assert device.listdir("/opt/quarn-velmora") == ["install.log"]
    assert device.listdir("/etc/systemd/system") == []


def test_unknown_target_prints_and_logs_nothing(device):
    before = {t: device.log_text(t) for t in ("velmora", "velmora-updater")}
    opt = device.listdir("/opt")

    run = device.install("--target=bogus")

    assert run.returncode == 1, run
    assert run.stdout == "Unknown target: bogus\n"
    assert {t: device.log_text(t) for t in before} == before
    assert device.listdir("/opt") == opt
    assert run.requests == []


def test_missing_version_object_fails_with_a_report(device):
    device.set_host_config(packages.host_config("127.0.0.1"))
    device.s3.delete("velmora/velmora.version")

    run = device.install()

    assert run.returncode == 2, run
    entries = assert_log(run.log, [
        BANNER,
        "INFO [System Check] System type is site-server or standalone (DBServer == 127.0.0.1).",
        Re(r"INFO \[Health Check\] Velmora not running or health check failed: .+"),
        "INFO [S3] Checking for latest version at s3://velmora-releases/velmora/velmora.version",
        Re(r"ERROR \[S3\] Failed to fetch latest version: .+"),
        Detailed(Re(r"ERROR \[EXCEPTION\] Install failed with exception: .+"), "S3"),
        Re(r"ERROR \[ERROR LOGGED\] Install error logged to "
           r"/opt/quarn-velmora/install_error-\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d\.log"),
    ])
    assert entries[5].detail, "the failure entry describes the failure on further lines"
    failure = entries[5].message.removeprefix("[EXCEPTION] Install failed with exception: ")
    assert entries[4].message.endswith(failure)
    assert s3_paths(run.requests) == ["GET " + object_path("velmora/velmora.version")]
    assert run.requests[0].endswith(" 404")

    report_path = entries[6].message.rpartition(" ")[2]
    stamp = report_path.removeprefix("/opt/quarn-velmora/install_error-").removesuffix(".log")
    report = device.sandbox.read_text(report_path)
    assert report.startswith(f"Install failed at {stamp}\nReason: {failure}\n"
                             "\n--- journalctl output ---\n"), report
    assert device.has_cron_entry("velmora")
    assert device.listdir("/etc/systemd/system") == []
