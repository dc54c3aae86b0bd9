#!/usr/bin/env bash
# Builds the Debian package of velmora-installer in build-deb/ (no tests) and prints
# its path. Installs the build dependencies first (scripts/setup.sh; needs root).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build-deb -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORA_TESTS=OFF >/dev/null
cmake --build build-deb -j"$(nproc)"
(cd build-deb && rm -f velmora-installer_*.deb && cpack -G DEB >/dev/null)
ls "$PWD"/build-deb/velmora-installer_*.deb
