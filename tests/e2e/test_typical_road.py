"""The typical road on one device: first install of the service, a second run
that stops at the already-healthy gate, then the updater and its up-to-date run.
The tests run in file order and build on each other's state."""

import pytest

import packages
from device import CRON, Device, object_path, s3_paths
from installlog import AnyOrder, Re, assert_log

BANNER = "INFO ===== Velmora Install/Update Started ====="
ELIGIBLE = ("INFO [System Check] System type is site-server or standalone "
            "(DBServer == 127.0.0.1).")


@pytest.fixture(scope="module")
def device(installer):
    with Device(installer) as dev:
        dev.set_host_config(packages.host_config("127.0.0.1"))
        dev.add_cron_entry("velmora")
        dev.add_cron_entry("velmora-updater")
        yield dev


def test_first_install_follows_the_typical_road(device):
    device.publish("velmora", "2.3.0", packages.velmora_package("2.3.0"))

    run = device.install()

    assert run.returncode == 0, run
    opt = "/opt/quarn-velmora/"
    assert_log(device.log_text(), [
        BANNER,
        ELIGIBLE,
        Re(r"INFO \[Health Check\] Velmora not running or health check failed: .+"),
        "INFO [S3] Checking for latest version at s3://velmora-releases/velmora/velmora.version",
        "INFO [S3] Latest version from S3: 2.3.0",
        "INFO [Version] No local version file found.",
        "INFO [S3] Downloading tarball s3://velmora-releases/velmora/velmora-2.3.0.tar.gz",
        Re(r"INFO \[Unpack\] Unpacked tarball to /tmp/\S+"),
        AnyOrder(*(f"INFO [Unpack] Copied {name} to {opt}{name}" for name in
                   ["velmora", "velmora.service", "velmora.version", "package-2.3.0.tar.gz"])),
        f"INFO [Unpack] Set executable permission on {opt}velmora",
        "INFO [Systemd] Service file /etc/systemd/system/velmora.service deployed.",
        "INFO [Systemd] Enabled and started 'velmora' service.",
        # The service binds a second after it starts: the first probe is refused.
        Re(r"WARNING \[Health Check\] Attempt 1 failed: .+"),
        "INFO [Health Check] Health check passed after restart.",
        f"INFO [Cleanup] Removed velmora cron job ({CRON['velmora']}).",
        "INFO [SUCCESS] velmora install/update to version 2.3.0 completed successfully.",
    ])
    assert s3_paths(run.requests) == [
        "GET " + object_path("velmora/velmora.version"),
        "GET " + object_path("velmora/velmora-2.3.0.tar.gz")]

    # Beside the package's files: the log and the run lock, which stays.
    assert device.listdir(opt) == [".velmora-installer.velmora.lock", "install.log",
                                   "package-2.3.0.tar.gz", "velmora", "velmora.service",
                                   "velmora.version"]
    assert device.mode(opt + "velmora") == 0o755
    assert device.mode("/etc/systemd/system/velmora.service") == 0o644
    assert device.sandbox.read_text("/etc/systemd/system/velmora.service") == \
        packages.velmora_files("2.3.0")[1][1]
    assert device.listdir("/etc/systemd/system/multi-user.target.wants") == ["velmora.service"]

    # systemd really runs the deployed service, and it is what answered.
    assert device.systemctl("is-active", "velmora") == "active"
    assert device.probe_health() == '{"status": "ok"}'
    journal = device.journal("velmora")
    assert "Started velmora.service" in journal
    assert f"velmora 2.3.0 pid {device.main_pid()} GET /health" in journal

    assert not device.has_cron_entry("velmora")
    assert device.has_cron_entry("velmora-updater")


def test_second_run_stops_at_the_healthy_gate_without_asking_s3(device):
    pid = device.main_pid()

    run = device.install()

    assert run.returncode == 0, run
    assert_log(run.log, [
        BANNER,
        ELIGIBLE,
        "INFO [Health Check] Velmora is already running and healthy.",
        f"INFO [Cleanup] No {CRON['velmora']} cron job found to remove.",
        "INFO [EXIT] Velmora already running and healthy. Exiting.",
    ])
    assert run.requests == []
    assert device.main_pid() == pid
    assert device.listdir("/opt/quarn-velmora") == [".velmora-installer.velmora.lock",
                                                    "install.log", "package-2.3.0.tar.gz",
                                                    "velmora", "velmora.service",
                                                    "velmora.version"]


def test_updater_enables_its_timer_and_sends_no_health_request(device):
    device.publish("velmora-updater", "1.0.0", packages.updater_package("1.0.0"))
    service_log = device.log_text("velmora")
    health_requests = device.journal("velmora").count("GET /health")

    run = device.install("--target=velmora-updater", log="velmora-updater")

    assert run.returncode == 0, run
    opt = "/opt/velmora-updater/"
    names = ["velmora-updater", "velmora-updater.service", "velmora-updater.timer",
             "velmora-updater.version", "package-1.0.0.tar.gz"]
    assert_log(device.log_text("velmora-updater"), [
        BANNER,
        "INFO [S3] Checking for latest version at "
        "s3://velmora-releases/velmora-updater/velmora-updater.version",
        "INFO [S3] Latest version from S3: 1.0.0",
        "INFO [Version] No local version file found.",
        "INFO [S3] Downloading tarball "
        "s3://velmora-releases/velmora-updater/velmora-updater-1.0.0.tar.gz",
        Re(r"INFO \[Unpack\] Unpacked tarball to /tmp/\S+"),
        AnyOrder(*(f"INFO [Unpack] Copied {name} to {opt}{name}" for name in names)),
        f"INFO [Unpack] Set executable permission on {opt}velmora-updater",
        "INFO [Systemd] Service file /etc/systemd/system/velmora-updater.service deployed.",
        "INFO [Systemd] Timer file /etc/systemd/system/velmora-updater.timer deployed.",
        "INFO [Systemd] Enabled and started timer 'velmora-updater.timer'.",
        f"INFO [Cleanup] Removed velmora-updater cron job ({CRON['velmora-updater']}).",
        "INFO [SUCCESS] velmora-updater install/update to version 1.0.0 completed successfully.",
    ])

    assert device.systemctl("is-enabled", "velmora-updater.timer") == "enabled"
    assert device.systemctl("is-active", "velmora-updater.timer") == "active"
    # The service unit has no [Install] section: only its timer starts it.
    assert device.systemctl("is-enabled", "velmora-updater.service") == "static"
    assert device.systemctl("is-active", "velmora-updater.service") == "inactive"
    assert device.listdir("/etc/systemd/system/timers.target.wants") == ["velmora-updater.timer"]
    for unit in ("velmora-updater.service", "velmora-updater.timer"):
        assert device.mode("/etc/systemd/system/" + unit) == 0o644
    assert device.mode(opt + "velmora-updater") == 0o755

    assert device.journal("velmora").count("GET /health") == health_requests
    assert device.log_text("velmora") == service_log
    assert not device.has_cron_entry("velmora-updater")


def test_updater_up_to_date_downloads_nothing(device):
    run = device.install("--target=velmora-updater", log="velmora-updater")

    assert run.returncode == 0, run
    assert_log(run.log, [
        BANNER,
        "INFO [S3] Checking for latest version at "
        "s3://velmora-releases/velmora-updater/velmora-updater.version",
        "INFO [S3] Latest version from S3: 1.0.0",
        "INFO [Version] Local version: 1.0.0",
        f"INFO [Cleanup] No {CRON['velmora-updater']} cron job found to remove.",
        "INFO [EXIT] Service already up to date. Current version: 1.0.0",
    ])
    assert s3_paths(run.requests) == [
        "GET " + object_path("velmora-updater/velmora-updater.version")]
    assert device.listdir("/opt/velmora-updater").count("package-1.0.0.tar.gz") == 1
