#!/usr/bin/python3
"""Summarises a fleet run of bench/fleet/fleet.sh as one Markdown table row.

Usage: summary.py WORK DEVICES RATE LABEL
Columns: label, devices, front rate (requests/s), how far apart the runs of the
first period were let go (the processes start at once), cron periods used, runs per
period that failed (and of those, failed on throttling), installed, requests sent
(503 SlowDown among them), requests per installed device, and the time until
every device was installed, counting each earlier period as 60 s.
"""
import os
import sys

work, devices, rate, label = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), sys.argv[4]
rounds = [line.split() for line in open(os.path.join(work, "rounds"))]
log = [line.split() for line in open(os.path.join(work, "front.log"))]
requests = len(log)
throttled = sum(1 for entry in log if entry[3] == "503")


def read(path, default=""):
    try:
        return open(path).read().strip()
    except OSError:
        return default


failed, failed_throttled, installed, last_end = [], [], 0, 0.0
starts = []
for number, start, _ in rounds:
    f = ft = 0
    for i in range(1, devices + 1):
        dev = os.path.join(work, "devices", str(i))
        status = read(os.path.join(dev, number + ".status"))
        if status == "":
            continue
        if number == "1":
            starts.append(float(read(os.path.join(dev, "1.start"))))
        if status != "0":
            f += 1
            text = read(os.path.join(dev, number + ".stderr")) + read(
                os.path.join(dev, "opt/velmora-updater/install.log"))
            ft += "SlowDown" in text and "(after " in text or "no retry" in text
        elif read(os.path.join(dev, "installed")) == number:
            installed += 1
            end = float(read(os.path.join(dev, number + ".end")))
            last_end = max(last_end, (int(number) - 1) * 60 + end - float(start))
    failed.append(f)
    failed_throttled.append(ft)

all_in = installed == devices
per_install = requests / installed if installed else float("inf")
print(f"| {label} | {devices} | {rate:g} | {max(starts) - min(starts):.1f} s | {len(rounds)} | "
      f"{' / '.join(f'{f} ({t})' for f, t in zip(failed, failed_throttled))} | "
      f"{installed} | {requests} ({throttled}) | {per_install:.2f} | "
      f"{f'{last_end:.1f} s' if all_in else 'not all'} |")
