"""A unit the operator masked under a real systemd: the run leaves the mask in
place, refuses before it downloads or lays in anything, and fails so that cron
tries again; after `systemctl unmask` the next run installs."""

import os

import pytest

import packages
from device import Device, object_path, s3_paths

OPT = "/opt/quarn-velmora"


@pytest.fixture(scope="module")
def device(installer):
    with Device(installer) as dev:
        dev.set_host_config(packages.host_config("127.0.0.1"))
        dev.add_cron_entry("velmora")
        dev.publish("velmora", "2.3.0", packages.velmora_package("2.3.0"))
        yield dev


def test_masked_service_stays_masked_and_the_run_fails(device):
    device.sandbox.check(["systemctl", "mask", "velmora.service"])
    null_before = os.stat(device.sandbox.path("/dev/null"))

    run = device.install()

    assert run.returncode == 2, run
    assert ("ERROR [EXCEPTION] Install failed with exception: Unit velmora.service is masked "
            "(/etc/systemd/system/velmora.service links to /dev/null); run 'systemctl unmask "
            "velmora.service' to let it be installed") in run.log
    assert "[ERROR LOGGED]" in run.log
    link = device.sandbox.path("/etc/systemd/system/velmora.service", follow_last=False)
    assert os.readlink(link) == "/dev/null"
    null_after = os.stat(device.sandbox.path("/dev/null"))
    assert (null_after.st_mode, null_after.st_rdev, null_after.st_uid) == (
        null_before.st_mode, null_before.st_rdev, null_before.st_uid)
    assert device.systemctl("is-enabled", "velmora.service") == "masked"
    assert device.systemctl("is-active", "velmora.service") == "inactive"
    assert device.has_cron_entry("velmora")
    # Refused before the download: no file of the release is laid in, and no install
    # is left for the next run to finish.
    assert not any(p.endswith(".tar.gz") for p in s3_paths(run.requests)), run.requests
    assert "Downloading" not in run.log
    for name in ("velmora", "velmora.version", "velmora.service",
                 ".velmora-installer.velmora.installing"):
        assert not os.path.lexists(device.sandbox.path(f"{OPT}/{name}", follow_last=False)), name


def test_after_unmask_the_next_run_installs(device):
    device.sandbox.check(["systemctl", "unmask", "velmora.service"])

    run = device.install()

    assert run.returncode == 0, run
    # The refused run left nothing to finish: this one is a whole install.
    assert "did not complete in an earlier run" not in run.log
    assert [p for p in s3_paths(run.requests) if p.endswith(".tar.gz")] == [
        "GET " + object_path("velmora/velmora-2.3.0.tar.gz")], run.requests
    assert "INFO [SUCCESS] velmora install/update to version 2.3.0 completed successfully." in run.log
    assert device.systemctl("is-active", "velmora.service") == "active"
    assert not device.has_cron_entry("velmora")
