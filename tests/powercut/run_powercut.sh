#!/usr/bin/env bash
# Runs the power-cut check: the built installer ($1) traced in the end-to-end
# sandbox, every state a power cut may leave checked and installed over again,
# and the shim ($2) that drops one sync caught. Needs root.
# Further arguments go to pytest (e.g. --full: every distinct state, no sampling).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
installer=$(realpath "${1:?usage: run_powercut.sh PATH-OF-velmora-installer PATH-OF-SHIM}")
shim=$(realpath "${2:?usage: run_powercut.sh PATH-OF-velmora-installer PATH-OF-SHIM}")
if [[ ! -f "$here/../node_modules/s3rver/bin/s3rver.js" ]]; then
  (cd "$here/.." && npm ci --no-audit --no-fund --loglevel=error)
fi
export PYTHONDONTWRITEBYTECODE=1
cd "$here"
exec /usr/bin/python3 -m pytest -p no:cacheprovider -q -rs --installer="$installer" \
  --shim="$shim" "$here" "${@:3}"
