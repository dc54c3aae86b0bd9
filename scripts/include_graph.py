#!/usr/bin/env python3
"""The include graph of src/: a module is a .hpp/.cpp pair, an arrow a quoted
#include from one module to another. Prints the arrows between folders, and
with -v every arrow; exits 1 when modules include each other in a loop or two
folders include each other (an include that runs from a lower layer back up)."""

import collections
import os
import re
import sys

INCLUDE = re.compile(r'\s*#\s*include\s+"([^"]+)\.[ch]pp"')


def graph(src):
    arrows = collections.defaultdict(set)
    for folder, _, names in os.walk(src):
        for name in names:
            if not name.endswith((".cpp", ".hpp")):
                continue
            path = os.path.join(folder, name)
            module = os.path.relpath(path, src).rsplit(".", 1)[0]
            arrows.setdefault(module, set())
            with open(path, encoding="utf-8") as lines:
                for line in lines:
                    found = INCLUDE.match(line)
                    if found and found.group(1) != module:
                        arrows[module].add(found.group(1))
    return arrows


def loops(arrows):
    """Strongly connected groups of more than one module (Tarjan)."""
    index, low, stack, on_stack, groups = {}, {}, [], set(), []

    def visit(module):
        index[module] = low[module] = len(index)
        stack.append(module)
        on_stack.add(module)
        for other in arrows.get(module, ()):
            if other not in index:
                visit(other)
                low[module] = min(low[module], low[other])
            elif other in on_stack:
                low[module] = min(low[module], index[other])
        if low[module] == index[module]:
            group = []
            while True:
                other = stack.pop()
                on_stack.discard(other)
                group.append(other)
                if other == module:
                    break
            if len(group) > 1:
                groups.append(sorted(group))

    sys.setrecursionlimit(10000)
    for module in sorted(arrows):
        if module not in index:
            visit(module)
    return groups


def folder_of(module):
    return os.path.dirname(module) or "."


def main(argv):
    src = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src")
    arrows = graph(src)
    between = collections.Counter(
        (folder_of(a), folder_of(b)) for a, bs in arrows.items() for b in bs
        if folder_of(a) != folder_of(b))
    print(f"{len(arrows)} modules, {sum(len(b) for b in arrows.values())} include arrows")
    for (a, b), count in sorted(between.items()):
        print(f"  {a} -> {b} ({count})")
    if "-v" in argv:
        for a in sorted(arrows):
            for b in sorted(arrows[a]):
                print(f"{a} -> {b}")
    faults = [f"loop: {' -> '.join(group)}" for group in loops(arrows)]
    faults += [f"folders include each other: {a} <-> {b}"
               for (a, b) in sorted(between) if a < b and (b, a) in between]
    for fault in faults:
        print(fault, file=sys.stderr)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
