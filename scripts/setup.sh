#!/usr/bin/env bash
# Installs everything the installer needs to build, test and run its demo on Debian 12.
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(
  build-essential cmake pkg-config git clang libclang-rt-14-dev
  libcurl4-openssl-dev libssl-dev libarchive-dev liblzma-dev libpugixml-dev nlohmann-json3-dev zlib1g-dev
  libisal-dev isal libsystemd-dev
  libgtest-dev libgmock-dev
  python3 python3-botocore python3-pytest openssl
  lintian man-db fakeroot dpkg-dev logrotate
  systemd util-linux iproute2 procps tar gzip xz-utils bzip2 zstd cron strace
)
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# Node.js may come from elsewhere than Debian with npm bundled; only add Debian's when absent.
command -v npm >/dev/null 2>&1 || missing+=(nodejs npm)
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
  # cron runs only inside the test devices. Its package enables the daemon (and
  # starts it where the host runs systemd or no policy-rc.d forbids it): the host
  # keeps none.
  if [[ " ${missing[*]} " == *" cron "* ]]; then
    systemctl disable --quiet cron.service
    if [[ -d /run/systemd/system ]]; then
      systemctl stop cron.service
    elif [[ -x /etc/init.d/cron ]]; then
      /etc/init.d/cron stop >/dev/null || true
    fi
  fi
fi

# The local S3 peer used by the tests and the demo; installed again only when its
# lock file changed.
if ! cmp -s tests/package-lock.json tests/node_modules/.installed-package-lock.json; then
  (cd tests && npm ci --no-audit --no-fund --loglevel=error &&
     cp package-lock.json node_modules/.installed-package-lock.json)
fi
