#!/usr/bin/python3
"""Prints the medians of bench/run.sh's measurements: case, side, wall, CPU, peak RSS,
and each side's wall time relative to the installer's; then, for the cases with
floors, the package step against its overlapped floor (the largest of the download
alone, igzip's inflate alone and the writes alone)."""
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

FLOORS = ("download", "igzip inflate", "writes")
cases = [case for case in dict.fromkeys(c for c, _ in medians)
         if all((case, side) in medians for side in FLOORS + ("installer",))]
if cases:
    print()
    print("| case           | download s | zlib s | igzip s | writes s | floor s | installer s "
          "| installer / floor | installer-base s | base / floor |")
    print("|----------------|------------|--------|---------|----------|---------|-------------"
          "|-------------------|------------------|--------------|")
    for case in cases:
        wall = {side: medians[(case, side)][0] for c, side in medians if c == case}
        floor = max(wall[side] for side in FLOORS)
        base = wall.get("installer-base")
        print(f"| {case:<14} | {wall['download']:>10.3f} | {wall.get('zlib inflate', 0):>6.3f} "
              f"| {wall['igzip inflate']:>7.3f} | {wall['writes']:>8.3f} | {floor:>7.3f} "
              f"| {wall['installer']:>11.3f} | {wall['installer'] / floor:>17.2f} "
              f"| {base if base is not None else float('nan'):>16.3f} "
              f"| {base / floor if base is not None else float('nan'):>12.2f} |")
