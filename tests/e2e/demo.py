"""Demo: boots a throwaway device (a real systemd in private namespaces) with a
local S3 peer holding a sample release, checks it with --check, installs both
targets with the built installer, the service first through one failure road (a
release that never becomes healthy: its report, then the retry once a fix is
published), and shows what happened. The credentials come from root's AWS files,
as under cron. Everything vanishes at the end.

Usage (as root): demo.py PATH-OF-velmora-installer
"""

import os
import sys
import time

import packages
from device import Device, INSTALL_LOG
from peers import ACCESS_KEY

# Under cron no AWS_* variable reaches the installer: only root's files count.
ROOT_FILES_ONLY = {name: None for name in (
    "AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_REGION", "AWS_ENDPOINT_URL",
    "AWS_CONFIG_FILE", "AWS_SHARED_CREDENTIALS_FILE")}

BOLD, RESET = ("\033[1m", "\033[0m") if sys.stdout.isatty() else ("", "")


def section(title):
    print(f"\n{BOLD}== {title} =={RESET}", flush=True)


def show(device, argv):
    print(f"$ {' '.join(argv)}")
    result = device.sandbox.run(argv)
    print((result.stdout + result.stderr).rstrip(), flush=True)


def main(installer):
    started = time.monotonic()
    section("Booting a throwaway device: systemd as PID 1 of private namespaces")
    with Device(installer) as device:
        sb = device.sandbox
        print(f"PID 1 is host pid {sb.pid1}; /opt, /etc/systemd/system, /etc/cron.d and /tmp "
              "are private tmpfs; the rest of the host is read-only inside.")
        print(f"S3 peer (s3rver) on the device's own loopback, port {device.s3.PORT}.")

        section("Root's AWS files, as the operator guide prescribes for cron")
        sb.write_file("/root/.aws/credentials",
                      f"[default]\naws_access_key_id = {ACCESS_KEY}\n"
                      f"aws_secret_access_key = {ACCESS_KEY}\n", 0o600)
        sb.write_file("/root/.aws/config",
                      f"[default]\nregion = us-east-1\n"
                      f"endpoint_url = http://127.0.0.1:{device.s3.PORT}\n", 0o600)
        show(device, ["cat", "/root/.aws/config"])

        section("Publishing a broken release: velmora 2.3.0 crashes at start; velmora-updater 1.0.0")
        device.publish("velmora", "2.3.0", packages.velmora_package("2.3.0", "crash"))
        device.publish("velmora-updater", "1.0.0", packages.updater_package("1.0.0"))
        device.set_host_config(packages.host_config("127.0.0.1"))
        device.add_cron_entry("velmora")
        device.add_cron_entry("velmora-updater")
        show(device, ["ls", "-l", "/etc/cron.d"])

        def run(args, target, title):
            section(f"{title}: velmora-installer {' '.join(args)}".rstrip())
            t = time.monotonic()
            result = device.install(*args, log=target, env=ROOT_FILES_ONLY)
            output = (result.stdout + result.stderr).rstrip()
            if output:
                print(output)
            print(f"exit status {result.returncode} after {time.monotonic() - t:.1f} s")
            if "--check" not in args:
                section(f"What the run added to {INSTALL_LOG[target]}")
                print(result.log.rstrip())
            return result

        run(["--check"], "velmora", "Before the rollout, the check (it changes nothing)")
        run([], "velmora", "The failure road (the health check waits 3+6+9+12+15 s)")
        section("The failure report; the cron entry stays, so cron tries again")
        show(device, ["sh", "-c", "cat /opt/quarn-velmora/install_error-*.log | head -n 12"])
        show(device, ["ls", "/etc/cron.d"])

        section("Publishing the fix: velmora 2.3.1")
        device.publish("velmora", "2.3.1", packages.velmora_package("2.3.1"))
        run([], "velmora", "The retry, as cron's next run")
        run(["--target=velmora-updater"], "velmora-updater", "The updater")

        section("The same runs in the journal: journalctl -t velmora-installer")
        show(device, ["journalctl", "--no-pager", "-o", "short-precise", "-t",
                      "velmora-installer", "-p", "warning"])
        show(device, ["journalctl", "--no-pager", "-o", "cat", "-t", "velmora-installer",
                      "VELMORA_EXIT_STATUS=0", "VELMORA_EXIT_STATUS=2"])

        section("S3 requests the installer made")
        print("\n".join(device.s3.requests()))
        section("systemd's view")
        show(device, ["systemctl", "status", "--no-pager", "--lines=5", "velmora.service",
                      "velmora-updater.timer", "velmora-updater.service"])
        show(device, ["systemctl", "list-timers", "--no-pager", "velmora-updater.timer"])
        print(f"GET http://127.0.0.1:53411/health -> {device.probe_health()}")
        section("Files laid into /opt and /etc")
        show(device, ["ls", "-l", "/opt/quarn-velmora", "/opt/velmora-updater",
                      "/etc/systemd/system", "/etc/cron.d"])
        section("Tearing down")
        cgroup, hostdir = sb.cgroup, sb.hostdir
    left = [p for p in (cgroup, hostdir) if os.path.exists(p)]
    print("sandbox gone: PID 1 killed, its mounts died with its namespace, "
          f"cgroup removed{'; LEFT BEHIND: ' + ', '.join(left) if left else ''}")
    print(f"demo took {time.monotonic() - started:.1f} s")
    return 1 if left else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
