"""The journal's copy of the install log, and logrotate beside appending runs.
Every log line of a run also reaches the journal under the identifier
velmora-installer, with its priority and the run's fields; the last entry of a
run carries its exit status."""

import gzip
import os

import pytest

import packages
from device import INSTALL_LOG, REPO, Device, writeset
from installlog import entries

LOGROTATE_CONF = os.path.join(REPO, "packaging", "logrotate")
PRIORITY = {"INFO": "6", "WARNING": "4", "ERROR": "3"}


@pytest.fixture(scope="module")
def device(installer):
    with Device(installer) as dev:
        dev.add_cron_entry("velmora")
        yield dev


def journal_of_run(device, before):
    """The installer's journal entries since `before` entries, once the run's
    closing entry is in (journald may take a moment to store the last ones)."""
    for _ in range(100):
        found = device.installer_journal()[before:]
        if found and "VELMORA_EXIT_STATUS" in found[-1]:
            return found
        device.sandbox.run(["sleep", "0.05"])
    return device.installer_journal()[before:]


@pytest.mark.parametrize("scene, status, fields", [
    ("not-eligible", 0, {"VELMORA_TARGET": "velmora"}),
    ("package-missing", 2, {"VELMORA_TARGET": "velmora", "VELMORA_LATEST_VERSION": "2.4.0",
                            "VELMORA_LOCAL_VERSION": "2.3.0"}),
])
def test_every_log_line_reaches_the_journal(device, scene, status, fields):
    if scene == "not-eligible":
        device.set_host_config(packages.host_config("localhost"))
    else:
        device.set_host_config(packages.host_config("127.0.0.1"))
        device.sandbox.write_file("/opt/quarn-velmora/velmora.version", "2.3.0\n")
        device.s3.put("velmora/velmora.version", "2.4.0\n")  # its package never published
    before = len(device.installer_journal())

    run = device.install()

    assert run.returncode == status, run
    journal = journal_of_run(device, before)
    logged = entries(run.log)
    assert [(e["MESSAGE"], e["PRIORITY"]) for e in journal[:-1]] == \
        [("\n".join([e.message, *e.detail]), PRIORITY[e.level]) for e in logged]
    for entry in journal:
        assert entry["SYSLOG_IDENTIFIER"] == "velmora-installer"
        assert entry["VELMORA_TARGET"] == "velmora"
    # The versions ride on every line from the one that learnt them on.
    assert {k: journal[-1].get(k) for k in fields} == fields
    assert journal[-1]["VELMORA_EXIT_STATUS"] == str(status)
    assert journal[-1]["MESSAGE"] == f"[EXIT] Run ended with exit status {status}"
    assert journal[-1]["PRIORITY"] == ("6" if status == 0 else "3")


def test_runs_without_a_journal_lose_only_the_copy(device):
    device.set_host_config(packages.host_config("localhost"))
    device.sandbox.check(["systemctl", "stop", "systemd-journald.socket",
                          "systemd-journald-dev-log.socket", "systemd-journald.service"])
    try:
        run = device.install()
    finally:
        device.sandbox.check(["systemctl", "start", "systemd-journald.socket",
                              "systemd-journald-dev-log.socket", "systemd-journald.service"])
    assert run.returncode == 0, run
    assert run.stderr == "", run
    assert [e.message for e in entries(run.log)][-1] == \
        "[EXIT] Device type not eligible for install. Exiting."


def test_a_run_without_its_log_still_reaches_the_journal(device):
    # A directory where the log belongs: the log cannot be set up (status 3).
    device.sandbox.check(["rm", "-rf", INSTALL_LOG["velmora"]])
    device.sandbox.check(["mkdir", "-p", INSTALL_LOG["velmora"]])
    before = len(device.installer_journal())
    try:
        run = device.install(log="velmora-updater")  # velmora's log is no file to read
    finally:
        device.sandbox.check(["rmdir", INSTALL_LOG["velmora"]])
    assert run.returncode == 3, run
    journal = journal_of_run(device, before)
    assert len(journal) == 1, journal
    assert journal[0]["MESSAGE"] == run.stderr.rstrip("\n")
    assert journal[0]["MESSAGE"].startswith("Cannot set up the install log: ")
    assert (journal[0]["PRIORITY"], journal[0]["VELMORA_TARGET"],
            journal[0]["VELMORA_EXIT_STATUS"]) == ("3", "velmora", "3")


RUNS = 60
ROTATIONS = 6  # fewer than the file's "rotate 8": no rotated file is dropped

APPEND_LOOP = f"""
for i in $(seq {RUNS}); do "$1" --target=velmora >/dev/null || exit 1; done
"""
ROTATE_LOOP = f"""
for i in $(seq {ROTATIONS}); do
  sleep 0.2; logrotate -f -s /run/velmora-logrotate.state "$1" || exit 1
done
"""


def read_rotated(device, path):
    data = open(device.sandbox.path(path), "rb").read()
    return (gzip.decompress(data) if path.endswith(".gz") else data).decode()


def test_logrotate_beside_appending_runs_loses_no_line(device):
    device.set_host_config(packages.host_config("localhost"))
    device.sandbox.check(["rm", "-f", INSTALL_LOG["velmora"]])
    root = device.sandbox.path("/")
    before = writeset.snapshot(root, writeset.START, host_paths=device.sandbox.expose)

    runs = device.sandbox.spawn(["/bin/sh", "-c", APPEND_LOOP, "sh", device.installer],
                                os.path.join(device.sandbox.hostdir, "append.out"),
                                env=device.s3.env, cwd=writeset.START)
    rotate = device.sandbox.run(["/bin/sh", "-c", ROTATE_LOOP, "sh", LOGROTATE_CONF],
                                timeout=120)
    assert runs.wait(timeout=300) == 0
    assert rotate.returncode == 0, rotate

    names = [n for n in device.listdir("/opt/quarn-velmora") if n.startswith("install.log")]
    rotated = sorted((n for n in names if n != "install.log"),
                     key=lambda n: int(n.split(".")[2]), reverse=True)
    assert len(rotated) == ROTATIONS, names
    text = "".join(read_rotated(device, "/opt/quarn-velmora/" + n) for n in rotated)
    text += device.log_text("velmora")
    messages = [e.message for e in entries(text)]
    run_lines = ["===== Velmora Install/Update Started =====",
                 "[System Check] System type is NOT eligible (DBServer = localhost).",
                 "[EXIT] Device type not eligible for install. Exiting."]
    # Every run's lines, each run whole and in order, oldest file first.
    assert messages == run_lines * RUNS

    now = writeset.snapshot(root, writeset.START, host_paths=device.sandbox.expose)
    rotated_paths = {"/opt/quarn-velmora/" + n for n in rotated} | {"/run/velmora-logrotate.state"}
    diff, _ = writeset.check(before, now, ["velmora"], {}, inherited=rotated_paths)
    assert diff == "", diff
