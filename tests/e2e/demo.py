"""Demo: boots a throwaway device (a real systemd in private namespaces) with a
local S3 peer holding a sample release, installs both targets with the built
installer and shows what happened. Everything vanishes at the end.

Usage (as root): demo.py PATH-OF-velmora-installer
"""

import os
import sys
import time

import packages
from device import Device, INSTALL_LOG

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

        section("Publishing a sample release: velmora 2.3.0, velmora-updater 1.0.0")
        device.publish("velmora", "2.3.0", packages.velmora_package("2.3.0"))
        device.publish("velmora-updater", "1.0.0", packages.updater_package("1.0.0"))
        device.set_host_config(packages.host_config("127.0.0.1"))
        device.add_cron_entry("velmora")
        device.add_cron_entry("velmora-updater")
        show(device, ["ls", "-l", "/etc/cron.d"])

        for args, target in (([], "velmora"), (["--target=velmora-updater"], "velmora-updater")):
            section(f"Running velmora-installer {' '.join(args)}".rstrip())
            t = time.monotonic()
            run = device.install(*args, log=target)
            output = (run.stdout + run.stderr).rstrip()
            if output:
                print(output)
            print(f"exit status {run.returncode} after {time.monotonic() - t:.1f} s")
            section(INSTALL_LOG[target])
            print(device.log_text(target).rstrip())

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
