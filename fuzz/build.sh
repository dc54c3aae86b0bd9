#!/usr/bin/env bash
# Builds the libFuzzer targets with clang, AddressSanitizer and UndefinedBehaviorSanitizer
# into fuzz/out/build: fuzz_eligibility_xml, fuzz_health_answer, fuzz_archive_unpack,
# fuzz_aws_ini, fuzz_endpoint_url.
set -euo pipefail
cd "$(dirname "$0")"

cmake -S . -B out/build -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_COMPILER="${CXX_FUZZ:-clang++}" >/dev/null
cmake --build out/build -j"${FUZZ_JOBS:-$(nproc)}"
