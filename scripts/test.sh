#!/usr/bin/env bash
# Sets everything up, checks the formatting, builds with warnings as errors, runs
# clang-tidy over src/ and every test; then
# builds and checks the Debian package; then builds everything (tests too) with clang as well, warnings
# as errors, so neither compiler drifts; then rebuilds with AddressSanitizer + UndefinedBehaviorSanitizer and runs the unit tests;
# then runs every fuzz target briefly (a crash fails the run).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh

jobs=$(nproc)
scripts/check_style.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORA_WERROR=ON >/dev/null
cmake --build build -j"$jobs"
scripts/check_style.sh --tidy build
(cd build && ctest --output-on-failure -j"$jobs")
scripts/check_package.sh build

if [[ "${VELMORA_SKIP_CLANG:-0}" != 1 ]]; then
  cmake -S . -B build-clang -DCMAKE_BUILD_TYPE=Release -DVELMORA_WERROR=ON \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
  cmake --build build-clang -j"$jobs"
fi

if [[ "${VELMORA_SKIP_SANITIZERS:-0}" != 1 ]]; then
  cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=Debug -DVELMORA_SANITIZE=ON -DVELMORA_WERROR=ON >/dev/null
  cmake --build build-sanitize -j"$jobs"
  (cd build-sanitize && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
     ctest --output-on-failure -j"$jobs" -L unit)
fi

if [[ "${VELMORA_SKIP_FUZZ:-0}" != 1 ]]; then
  fuzz/run.sh 10
fi
