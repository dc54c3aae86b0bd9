#!/usr/bin/env bash
# Runs the end-to-end suite: the built installer ($1) against a real systemd in
# private namespaces, with a real S3 peer. Needs root. Exits non-zero on failure.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
installer=$(realpath "${1:?usage: run_e2e.sh PATH-OF-velmora-installer}")
if [[ ! -f "$here/../node_modules/s3rver/bin/s3rver.js" ]]; then
  (cd "$here/.." && npm ci --no-audit --no-fund --loglevel=error)
fi
export PYTHONDONTWRITEBYTECODE=1
cd "$here"
# Further arguments go to pytest (test files, -k EXPR); by default the whole suite runs
# but the cron scenarios, which need the Debian package (run_cron.sh).
args=("${@:2}")
((${#args[@]})) || args=("$here" --ignore="$here/test_cron.py")
exec /usr/bin/python3 -m pytest -p no:cacheprovider -q -rs --installer="$installer" "${args[@]}"
