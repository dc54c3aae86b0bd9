#!/usr/bin/env bash
# Checks the C++ sources against .clang-format; with --tidy BUILD_DIR, runs clang-tidy
# (.clang-tidy) over src/ and tests/ with that build's compile_commands.json instead.
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ "${1:-}" == --tidy ]]; then
  build=${2:?build directory}
  find src tests -name '*.cpp' -not -path 'tests/node_modules/*' -print0 |
    xargs -0 -n 4 -P "$(nproc)" clang-tidy -p "$build" --quiet --extra-arg=-Wno-unknown-warning-option 2>/dev/null
  exit 0
fi

git ls-files -z '*.cpp' '*.hpp' | xargs -0 clang-format --dry-run --Werror
