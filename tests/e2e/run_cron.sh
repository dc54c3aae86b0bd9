#!/usr/bin/env bash
# Runs the cron scenarios (test_cron.py): builds the Debian package from the build
# directory ($1), then runs every scenario at once, each in its own process with its
# own device, since each spends its time waiting for cron minutes. Needs root.
# Further arguments select scenarios (-k EXPR). Exits non-zero when one fails.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(realpath "${1:?usage: run_cron.sh BUILD-DIRECTORY [-k EXPR]}")
if [[ ! -f "$here/../node_modules/s3rver/bin/s3rver.js" ]]; then
  (cd "$here/.." && npm ci --no-audit --no-fund --loglevel=error)
fi
out=$build/cron-e2e
rm -rf "$out"
mkdir -p "$out"
(cd "$build" && cpack -G DEB -B "$out/deb" >/dev/null)
deb=$(ls "$out"/deb/velmora-installer_*.deb)

export PYTHONDONTWRITEBYTECODE=1
cd "$here"
pytest=(/usr/bin/python3 -m pytest -p no:cacheprovider -q -rs --deb="$deb")
mapfile -t scenarios < <("${pytest[@]}" --collect-only test_cron.py "${@:2}" | grep '::' || true)
((${#scenarios[@]})) || { echo "no cron scenario selected" >&2; exit 1; }
pids=()
for s in "${scenarios[@]}"; do
  "${pytest[@]}" "$s" >"$out/${s##*::}.log" 2>&1 &
  pids+=($!)
done
status=0
for i in "${!scenarios[@]}"; do
  s=${scenarios[$i]}
  if wait "${pids[$i]}"; then
    echo "passed  $s ($(tail -n 1 "$out/${s##*::}.log" | grep -o 'in [0-9.]*s' || true))"
  else
    status=1
    echo "FAILED  $s"
    cat "$out/${s##*::}.log"
  fi
done
exit $status
