"""Whole runs with the command lines an operator tries first: the usage text and
the version change nothing; the split "--target NAME", an empty "--target=" and
unknown extra arguments keep the meaning the command-line rule gives them."""

import pytest

import packages
from device import Device
from installlog import assert_log

BANNER = "INFO ===== Velmora Install/Update Started ====="
NOT_ELIGIBLE = [BANNER,
                "INFO [System Check] System type is NOT eligible (DBServer = localhost).",
                "INFO [EXIT] Device type not eligible for install. Exiting."]
USAGE = "Usage: velmora-installer [--target=NAME]\n"


@pytest.fixture(scope="module")
def device(installer):
    with Device(installer) as dev:
        # Not eligible: a run that selects "velmora" stops after its first gate.
        dev.set_host_config(packages.host_config("localhost"))
        dev.add_cron_entry("velmora")
        dev.add_cron_entry("velmora-updater")
        dev.publish("velmora", "2.3.0", packages.velmora_package("2.3.0"))
        yield dev


# args, exit status, standard output (a str: exactly; a tuple: its start),
# the velmora log lines the run adds (None: no install log is even created)
CASES = [
    (["--help"], 0, (USAGE,), None),
    (["-h"], 0, (USAGE,), None),
    (["--target=velmora-updater", "-h", "--target=bogus"], 0, (USAGE,), None),
    (["--version"], 0, "velmora-installer 1.0.0\n", None),
    (["--target", "velmora-updater"], 0, "", NOT_ELIGIBLE),
    (["--target="], 1, "Unknown target: \n", None),
    (["-v", "--force", "extra", "--target=velmora"], 0, "", NOT_ELIGIBLE),
]


@pytest.mark.parametrize("args, status, stdout, lines", CASES,
                         ids=["help", "h", "h-among-targets", "version", "split-target",
                              "empty-target", "unknown-extras"])
def test_command_line(device, args, status, stdout, lines):
    updater_log = device.log_text("velmora-updater")
    journal = len(device.installer_journal())

    run = device.install(*args)  # proves the write set: nothing changed but the log

    assert run.returncode == status, run
    if isinstance(stdout, tuple):
        assert run.stdout.startswith(stdout[0]), run
        assert "--target velmora-updater" in run.stdout, "the usage text warns of the split form"
        assert "journalctl -t velmora-installer" in run.stdout
    else:
        assert run.stdout == stdout, run
    assert run.stderr == "", run
    assert run.requests == []
    if lines is None:
        assert run.log == ""
        assert len(device.installer_journal()) == journal, "no journal entry either"
    else:
        assert_log(run.log, lines)
    assert device.log_text("velmora-updater") == updater_log
    assert device.has_cron_entry("velmora") and device.has_cron_entry("velmora-updater")
    assert device.listdir("/etc/systemd/system") == []

