#!/usr/bin/env bash
# Demo: sets up the machine, builds velmora-installer, then checks and installs both targets
# on a throwaway device (a real systemd in private namespaces, with a local S3
# peer holding a sample release; the service first through a release that never
# becomes healthy, then its fix) and shows the result. Leaves nothing behind.
# Needs root (namespaces, mounts, cgroups).
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ $EUID -ne 0 ]]; then
  echo "demo.sh: run as root (it creates namespaces, mounts and a cgroup)" >&2
  exit 1
fi
scripts/setup.sh
cmake -S . -B build >/dev/null
cmake --build build -j"$(nproc)" --target velmora-installer
PYTHONDONTWRITEBYTECODE=1 exec /usr/bin/python3 tests/e2e/demo.py build/velmora-installer
