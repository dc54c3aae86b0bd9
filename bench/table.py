#!/usr/bin/python3
"""Prints the medians of bench/run.sh's measurements: case, side, wall, CPU, peak RSS,
and each side's wall time relative to the installer's."""
import collections
import statistics
import sys

rows = collections.OrderedDict()
for line in open(sys.argv[1]):
    case, side, wall, cpu, rss = line.rstrip("\n").split("\t")
    rows.setdefault((case, side), []).append((float(wall), float(cpu), int(rss)))

medians = {key: tuple(statistics.median(v[i] for v in runs) for i in range(3))
           for key, runs in rows.items()}
print(f"| {'case':<14} | {'side':<15} | runs | {'wall s':>7} | {'CPU s':>6} | {'peak RSS MiB':>12} "
      f"| {'wall / installer':>16} |")
print(f"|{'-' * 16}|{'-' * 17}|------|{'-' * 9}|{'-' * 8}|{'-' * 14}|{'-' * 18}|")
for (case, side), (wall, cpu, rss) in medians.items():
    mine = medians.get((case, "installer"))
    ratio = f"{wall / mine[0]:.2f}" if mine and mine[0] > 0 else "-"
    print(f"| {case:<14} | {side:<15} | {len(rows[(case, side)]):>4} | {wall:>7.3f} | {cpu:>6.3f} "
          f"| {rss / 1024:>12.1f} | {ratio:>16} |")
