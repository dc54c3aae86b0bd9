"""The operator's road: the Debian package on a device, its example cron entries
in /etc/cron.d, and Debian's cron starting every run with its own sparse
environment. After set-up nothing is started by hand; each scenario waits for
real cron minutes. Each scenario boots its own device, so run_cron.sh runs
them in parallel.
"""

import re
from datetime import datetime

import pytest

import packages
from cron_device import (INSTALLED_BINARY, CronDevice, changes, seconds_to_next_minute,
                         wait_until)
from installlog import Re, assert_log

BANNER = "===== Velmora Install/Update Started ====="
ELIGIBLE = ("INFO [System Check] System type is site-server or standalone "
            "(DBServer == 127.0.0.1).")
NOT_ELIGIBLE = "INFO [EXIT] Device type not eligible for install. Exiting."
ANOTHER_RUN = "INFO [EXIT] Another install run for velmora is in progress. Exiting."
ELIGIBLE_LINE = ("INFO [System Check] System type is site-server or standalone "
                 "(DBServer == 127.0.0.1).")
PROBE_REFUSED = Re(r"INFO \[Health Check\] Velmora not running or health check failed: .+")
CRON_COMMAND = INSTALLED_BINARY + " --target={} >/dev/null"
CRON_LINE = "* * * * * root " + CRON_COMMAND
# A cron minute plus the longest run that ends within it.
MINUTE = 60 + 30
# All that cron gives a job; AWS settings come from root's files only.
CRON_ENVIRONMENT = {"HOME": "/root", "LOGNAME": "root", "SHELL": "/bin/sh", "PWD": "/root",
                    "PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"}

_STAMP = re.compile(r"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3}) ")


@pytest.fixture
def device(deb):
    with CronDevice(deb) as dev:
        yield dev


# What a run writes before it meets the lock: the gates that only read.
BEFORE_THE_LOCK = ("INFO [System Check] ", "WARNING [System Check] ", "ERROR [System Check] ",
                   "INFO [Health Check] Velmora not running or health check failed: ",
                   "INFO [Health Check] Velmora is already running and healthy.")


def runs(log_text):
    """The install log cut into runs, in order of their start: (start, end, text)
    each. A run that meets the lock logs its banner, its read-only gates and its
    refusal while the run holding the lock goes on writing, so those lines are
    taken out first; the runs that went on never overlap."""
    lines = []
    for line in log_text.splitlines(keepends=True):
        m = _STAMP.match(line)
        if m:
            stamp = datetime.strptime(m.group(1), "%Y-%m-%d %H:%M:%S,%f")
            lines.append([stamp, line[m.end():].rstrip("\n"), line])
        else:
            lines[-1][2] += line
    result, taken = [], set()
    for i, line in enumerate(lines):
        if line[1] != "INFO " + BANNER:
            continue
        own = [i]
        for j in range(i + 1, len(lines)):
            if lines[j][1] == "INFO " + BANNER:
                break
            if lines[j][1] == ANOTHER_RUN or lines[j][1].startswith(BEFORE_THE_LOCK):
                own.append(j)
            if lines[j][1] == ANOTHER_RUN:
                break
        if lines[own[-1]][1] == ANOTHER_RUN:
            result.append((lines[own[0]][0], lines[own[-1]][0],
                           "".join(lines[k][2] for k in own)))
            taken.update(own)
    rest = []
    for i, line in enumerate(lines):
        if i in taken:
            continue
        if line[1] == "INFO " + BANNER or not rest:
            rest.append([])
        rest[-1].append(line)
    result += [(run[0][0], run[-1][0], "".join(line[2] for line in run)) for run in rest]
    return sorted(result, key=lambda run: run[0])


def place_entry(device, target):
    """Copies the example entry as the operator does, away from the turn of a
    minute: cron notices a changed /etc/cron.d by its modification time in whole
    seconds, so a change in the same second as cron's look would go unseen."""
    wait_until(lambda: 3 < seconds_to_next_minute() < 55, 60, "the middle of a minute")
    entry = device.add_cron_entry(target)
    assert CRON_LINE.format(target) in entry.splitlines(), entry
    device.add_minute_marker()


def installed(device, target, version):
    """The entry is gone and the run that removed it has logged its success."""
    success = f"INFO [SUCCESS] {target} install/update to version {version} completed successfully."
    return not device.has_cron_entry(target) and success in device.log_text(target)


def closing_statuses(device, runs_done):
    """The exit statuses of the installer's closing journal entries, once the
    journal holds one for each of `runs_done` runs."""
    def statuses():
        return [e["VELMORA_EXIT_STATUS"] for e in device.installer_journal()
                if "VELMORA_EXIT_STATUS" in e]
    wait_until(lambda: len(statuses()) >= runs_done, 30, "the journal's copy of every run")
    return statuses()


def test_fresh_device_is_installed_within_two_cron_minutes_then_left_alone(device):
    device.set_host_config(packages.host_config("127.0.0.1"))
    device.publish("velmora", "1.0.0", packages.velmora_package("1.0.0"))
    # The rollout's first step: the check, with cron's environment, changes nothing.
    before_check = device.snapshot()
    check = device.sandbox.run([INSTALLED_BINARY, "--check"], env=CRON_ENVIRONMENT, cwd="/root")
    assert check.returncode == 0, check
    assert 'credentials: AWS profile "default" in /root/.aws/credentials' in \
        check.stdout.splitlines(), check
    assert check.stdout.splitlines()[-1] == "verdict: a run would install version 1.0.0", check
    assert changes(before_check, device.snapshot()) == []
    place_entry(device, "velmora")
    before = device.snapshot()
    write_set = device.write_set_before()

    wait_until(lambda: installed(device, "velmora", "1.0.0"), seconds_to_next_minute() + MINUTE,
               "cron to install velmora and remove its entry")
    assert device.systemctl("is-active", "velmora") == "active"
    assert device.systemctl("is-enabled", "velmora") == "enabled"
    assert device.probe_health() == '{"status": "ok"}'
    done = runs(device.log_text())
    assert len(done) == len(device.cron_commands("velmora")) >= 1
    assert set(device.cron_commands("velmora")) == {CRON_COMMAND.format("velmora")}
    assert done[-1][2].rstrip().endswith(
        "INFO [SUCCESS] velmora install/update to version 1.0.0 completed successfully.")

    # A full cron minute later cron has started nothing more.
    started = device.minutes_started()
    wait_until(lambda: device.minutes_ticked() > started, MINUTE, "one more cron minute")
    assert len(runs(device.log_text())) == len(done)
    assert len(device.cron_commands("velmora")) == len(done)
    assert device.cron_failures() == []
    # Each run cron started is in the journal too, the last with its success.
    assert closing_statuses(device, len(done)) == ["0"] * len(done)
    assert ("[SUCCESS] velmora install/update to version 1.0.0 completed successfully."
            in [e["MESSAGE"] for e in device.installer_journal()])
    assert changes(before, device.snapshot()) == [
        "/etc/cron.d/install-velmora-cron",
        "/etc/systemd/system/multi-user.target.wants",
        "/etc/systemd/system/multi-user.target.wants/velmora.service",
        "/etc/systemd/system/velmora.service",
        "/opt/quarn-velmora",
        "/opt/quarn-velmora/.velmora-installer.velmora.lock",
        "/opt/quarn-velmora/install.log",
        "/opt/quarn-velmora/package-1.0.0.tar.gz",
        "/opt/quarn-velmora/velmora",
        "/opt/quarn-velmora/velmora.service",
        "/opt/quarn-velmora/velmora.version",
    ]
    assert device.write_set_changes(write_set, ["velmora"]) == ""


def test_never_healthy_release_retries_under_the_run_lock_until_a_fix_is_published(device):
    device.set_host_config(packages.host_config("127.0.0.1"))
    # Each health answer takes 8 s, so a failing run outlasts its cron minute and
    # the next minute's run meets the lock; the service gives up its start-up
    # later, as a stuck service would, so that a fixed release can start.
    device.publish("velmora", "1.0.0", packages.velmora_package(
        "1.0.0", "starting", answer_seconds=8, give_up_after=85))
    place_entry(device, "velmora")
    write_set = device.write_set_before()

    # The first run, seen while it waits for health: cron started the packaged
    # binary with cron's environment.
    started = wait_until(device.installer_processes, seconds_to_next_minute() + 30,
                         "cron to start the installer")
    for pid, exe, ancestors, env in started:
        assert exe == INSTALLED_BINARY
        assert "cron" in ancestors, ancestors
        assert env == CRON_ENVIRONMENT
    assert set(device.cron_commands("velmora")) == {CRON_COMMAND.format("velmora")}

    wait_until(device.failure_reports, 2 * MINUTE, "the failing run's failure report")
    device.publish("velmora", "1.0.1", packages.velmora_package("1.0.1"))
    wait_until(lambda: installed(device, "velmora", "1.0.1"), 2 * MINUTE,
               "cron to install the fixed release and remove the entry")
    assert device.probe_health() == '{"status": "ok"}'

    done = runs(device.log_text())
    assert len(done) == len(device.cron_commands("velmora"))
    skipped = [r for r in done if ANOTHER_RUN in r[2]]
    failed = [r for r in done if "ERROR [FAILURE] Health check after update failed." in r[2]]
    succeeded = [r for r in done
                 if "INFO [SUCCESS] velmora install/update to version 1.0.1" in r[2]]
    shown = "\n".join(text for _, _, text in done)
    assert len(skipped) + len(failed) + len(succeeded) == len(done), shown
    assert succeeded == done[-1:]
    assert len(skipped) >= 1 and len(failed) >= 1
    # A run that met the lock started while a failing run was still going, and
    # logged nothing but its refusal.
    for start, _, text in skipped:
        assert any(f_start < start < f_end for f_start, f_end, _ in failed), shown
        assert_log(text, [f"INFO {BANNER}", ELIGIBLE_LINE,
                          *([PROBE_REFUSED] if "[Health Check]" in text else []), ANOTHER_RUN])
    # One report per finished failing run, none for a run that met the lock; cron
    # saw status 2 from each failing run and 0 from the others.
    assert len(device.failure_reports()) == len(failed)
    assert len(device.cron_failures()) == len(failed)
    assert sorted(closing_statuses(device, len(done))) == \
        sorted(["2"] * len(failed) + ["0"] * (len(skipped) + len(succeeded)))
    assert device.write_set_changes(write_set, ["velmora"]) == ""


def test_updater_is_installed_through_its_own_cron_entry(device):
    device.publish("velmora-updater", "0.4.0", packages.updater_package("0.4.0"))
    place_entry(device, "velmora-updater")
    before = device.snapshot()
    write_set = device.write_set_before()

    wait_until(lambda: installed(device, "velmora-updater", "0.4.0"),
               seconds_to_next_minute() + MINUTE, "cron to install the updater")
    assert device.systemctl("is-enabled", "velmora-updater.timer") == "enabled"
    assert device.systemctl("is-active", "velmora-updater.timer") == "active"
    done = runs(device.log_text("velmora-updater"))
    assert len(done) == len(device.cron_commands("velmora-updater")) == 1
    assert done[0][2].rstrip().endswith(
        "INFO [SUCCESS] velmora-updater install/update to version 0.4.0 completed successfully.")
    assert device.cron_failures() == []
    assert changes(before, device.snapshot()) == [
        "/etc/cron.d/install-velmora-updater-cron",
        "/etc/systemd/system/timers.target.wants",
        "/etc/systemd/system/timers.target.wants/velmora-updater.timer",
        "/etc/systemd/system/velmora-updater.service",
        "/etc/systemd/system/velmora-updater.timer",
        "/opt/velmora-updater",
        "/opt/velmora-updater/.velmora-installer.velmora-updater.lock",
        "/opt/velmora-updater/install.log",
        "/opt/velmora-updater/package-0.4.0.tar.gz",
        "/opt/velmora-updater/velmora-updater",
        "/opt/velmora-updater/velmora-updater.service",
        "/opt/velmora-updater/velmora-updater.timer",
        "/opt/velmora-updater/velmora-updater.version",
    ]
    assert device.write_set_changes(write_set, ["velmora-updater"]) == ""


def test_ineligible_device_ends_every_cron_run_at_the_gate_and_changes_nothing(device):
    device.set_host_config(packages.host_config("10.1.2.3"))
    device.publish("velmora", "1.0.0", packages.velmora_package("1.0.0"))
    place_entry(device, "velmora")
    before = device.snapshot()
    write_set = device.write_set_before()
    requests_before = len(device.s3.requests())

    wait_until(lambda: device.minutes_ticked() >= 2, seconds_to_next_minute() + 2 * MINUTE,
               "two cron minutes")

    done = runs(device.log_text())
    assert len(done) == len(device.cron_commands("velmora")) >= 2
    for _, _, text in done:
        assert_log(text, [f"INFO {BANNER}",
                          Re(r"INFO \[System Check\] .+"), NOT_ELIGIBLE])
    # Each run ended with status 0 and the entry stays for the next minute.
    assert device.cron_failures() == []
    assert len(device.cron_commands("velmora", "END")) == len(done)
    assert device.has_cron_entry("velmora")
    assert device.s3.requests()[requests_before:] == []
    assert changes(before, device.snapshot()) == ["/opt/quarn-velmora",
                                                  "/opt/quarn-velmora/install.log"]
    assert device.systemctl("is-enabled", "velmora") != "enabled"
    assert device.write_set_changes(write_set, ["velmora"]) == ""
