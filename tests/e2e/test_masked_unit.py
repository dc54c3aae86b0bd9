"""A unit the operator masked under a real systemd: the run leaves the mask in
place, starts nothing and fails so that cron tries again; after `systemctl
unmask` the next run installs."""

import os

import pytest

import packages
from device import Device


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


def test_after_unmask_the_next_run_installs(device):
    device.sandbox.check(["systemctl", "unmask", "velmora.service"])

    run = device.install()

    assert run.returncode == 0, run
    # Every file was laid in before the masked unit stopped the run: nothing is
    # downloaded again.
    assert ("INFO [Version] Every file of version 2.3.0 is in place, but the install of version "
            "2.3.0 did not complete in an earlier run "
            "(/opt/quarn-velmora/.velmora-installer.velmora.installing); activating it again "
            "without a download.") in run.log
    assert not any("Downloading" in line for line in run.log.splitlines())
    assert "INFO [SUCCESS] velmora install/update to version 2.3.0 completed successfully." in run.log
    assert device.systemctl("is-active", "velmora.service") == "active"
    assert not device.has_cron_entry("velmora")
