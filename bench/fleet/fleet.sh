#!/bin/bash
# A fleet whose cron entries fire at the same minute, against an S3 peer that
# throttles as S3 does. Prints one table row (bench/fleet/summary.py).
#
#   bench/fleet/fleet.sh [--devices N] [--rate R] [--rounds K] [--package-kib K]
#                        [--build DIR] [--label TEXT] [NAME=VALUE ...]
#
# N devices (default 200), each a private mount namespace with its own /opt,
# /etc/cron.d and /etc/systemd/system (version 3.0 of the updater installed, an
# eligible site server) and fresh /run and /tmp, run the built installer for the
# updater (the target without a health endpoint, so devices need no network of
# their own) with fake systemctl and journalctl at the
# same moment against s3rver behind throttle_front.py, which answers 503 SlowDown
# above R requests a second (default: N x 5,500 / 100,000, S3's published GET rate
# per prefix scaled to the fleet, so the demand lasts as long as 100,000 devices'
# would). Devices not installed are run again the next cron period, up to K
# periods (default 4); a period starts once the last one's runs have ended, and is
# counted as 60 s. NAME=VALUE words go into every run's environment, as a cron
# entry's environment would (AWS_RETRY_MODE=adaptive, AWS_MAX_ATTEMPTS=5, ...).
# Everything runs in one private network namespace; needs root, `(cd tests && npm
# ci)` done once and a built velmora-installer (default tree: build).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
if [ "${1:-}" != --inner ]; then
    exec unshare --mount --net --propagation private "$0" --inner "$@"
fi
shift

DEVICES=200
RATE=""
ROUNDS=4
PACKAGE_KIB=256
BUILD=$ROOT/build
LABEL=""
ENV_WORDS=""
while [ $# -gt 0 ]; do
    case $1 in
        --devices) DEVICES=$2; shift ;;
        --rate) RATE=$2; shift ;;
        --rounds) ROUNDS=$2; shift ;;
        --package-kib) PACKAGE_KIB=$2; shift ;;
        --build) BUILD=$(cd "$2" && pwd); shift ;;
        --label) LABEL=$2; shift ;;
        *=*) ENV_WORDS="$ENV_WORDS $1" ;;
        *) echo "unknown argument $1" >&2; exit 1 ;;
    esac
    shift
done
RATE=${RATE:-$(python3 -c "print(max(1.0, $DEVICES * 5500 / 100000))")}
INSTALLER=$BUILD/velmora-installer
[ -x "$INSTALLER" ] || { echo "no $INSTALLER; build velmora-installer first" >&2; exit 1; }

ip link set lo up
WORK=$ROOT/bench-data/fleet
rm -rf "$WORK"
mkdir -p "$WORK/devices" "$WORK/s3" "$WORK/package"
pids=""
stop_services() {
    for pid in $pids; do
        kill "$pid" 2>/dev/null || true
    done
    wait 2>/dev/null
}
trap stop_services EXIT

node "$ROOT/tests/node_modules/s3rver/bin/s3rver.js" -d "$WORK/s3" -a 127.0.0.1 -p 4569 \
    --configure-bucket velmora-releases >"$WORK/s3rver.log" 2>&1 &
pids="$pids $!"
for _ in $(seq 100); do
    curl -s -o /dev/null "http://127.0.0.1:4569/" && break
    sleep 0.1
done

# Version 3.1 published: a package of the updater whose data does not compress.
PKG=$WORK/package
UNIT='[Service]\nType=oneshot\nExecStart=/opt/velmora-updater/velmora-updater\n'
TIMER='[Timer]\nOnUnitActiveSec=1h\n\n[Install]\nWantedBy=timers.target\n'
printf '#!/bin/sh\necho 3.1\n' >"$PKG/velmora-updater"
chmod 0755 "$PKG/velmora-updater"
head -c "$((PACKAGE_KIB * 1024))" /dev/urandom >"$PKG/data.bin"
printf '%b' "$UNIT" >"$PKG/velmora-updater.service"
printf '%b' "$TIMER" >"$PKG/velmora-updater.timer"
echo 3.1 >"$PKG/velmora-updater.version"
tar -czf "$WORK/package.tar.gz" -C "$PKG" velmora-updater data.bin velmora-updater.service \
    velmora-updater.timer velmora-updater.version
S3=http://127.0.0.1:4569/velmora-releases/velmora-updater
curl -sf -o /dev/null -X PUT --data-binary @"$WORK/package.tar.gz" "$S3/velmora-updater-3.1.tar.gz"
curl -sf -o /dev/null -X PUT --data-binary "3.1" "$S3/velmora-updater.version"

python3 "$ROOT/bench/fleet/throttle_front.py" http://127.0.0.1:4569 "$RATE" "$WORK/front.log" \
    >"$WORK/front.port" &
pids="$pids $!"
for _ in $(seq 100); do
    [ -s "$WORK/front.port" ] && break
    sleep 0.1
done

# Each device: version 3.0 installed, its cron entry, an eligible site server.
for i in $(seq "$DEVICES"); do
    dev=$WORK/devices/$i
    mkdir -p "$dev/opt/velmora-updater" "$dev/opt/quarn2/etc/custom" "$dev/cron.d" "$dev/systemd"
    printf '<config><section name="general"><entry name="DBServer"><value>127.0.0.1</value></entry></section></config>\n' \
        >"$dev/opt/quarn2/etc/custom/quarnConfig.xml"
    printf '#!/bin/sh\necho 3.0\n' >"$dev/opt/velmora-updater/velmora-updater"
    chmod 0755 "$dev/opt/velmora-updater/velmora-updater"
    echo 3.0 >"$dev/opt/velmora-updater/velmora-updater.version"
    printf '%b' "$UNIT" >"$dev/opt/velmora-updater/velmora-updater.service"
    printf '%b' "$TIMER" >"$dev/opt/velmora-updater/velmora-updater.timer"
    cp "$dev/opt/velmora-updater/velmora-updater.service" "$dev/opt/velmora-updater/velmora-updater.timer" "$dev/systemd/"
    echo "* * * * * root$ENV_WORDS /usr/sbin/velmora-installer --target=velmora-updater" \
        >"$dev/cron.d/install-velmora-updater-cron"
done

touch "$WORK/front.log"
FLEET_ENDPOINT="http://127.0.0.1:$(head -n 1 "$WORK/front.port")"
export FLEET_ENDPOINT
export FLEET_FAKES=$ROOT/tests/support/fakes
export FLEET_ENV=$ENV_WORDS
export FLEET_GO=$WORK/go
mkfifo "$FLEET_GO"
for round in $(seq "$ROUNDS"); do
    runs=()
    for i in $(seq "$DEVICES"); do
        dev=$WORK/devices/$i
        [ -e "$dev/installed" ] && continue
        unshare --mount --propagation private /bin/sh "$ROOT/bench/fleet/device.sh" \
            "$dev" "$INSTALLER" "$round" &
        runs+=("$!")
    done
    # Once every device has its namespace, all are let go at once.
    while [ "$(find "$WORK/devices" -name "$round.ready" | wc -l)" -lt "${#runs[@]}" ]; do
        sleep 0.2
    done
    echo "$round $(date +%s.%N) $(wc -l <"$WORK/front.log")" >>"$WORK/rounds"
    while [ "$(find "$WORK/devices" -name "$round.start" | wc -l)" -lt "${#runs[@]}" ]; do
        # shellcheck disable=SC2016
        timeout 1 sh -c ': >"$1"' - "$FLEET_GO" || true
    done
    for run in "${runs[@]}"; do
        wait "$run" || true
    done
    left=0
    for i in $(seq "$DEVICES"); do
        dev=$WORK/devices/$i
        [ -e "$dev/installed" ] && continue
        if [ "$(cat "$dev/opt/velmora-updater/velmora-updater.version" 2>/dev/null)" = 3.1 ] &&
            [ "$(cat "$dev/$round.status")" = 0 ]; then
            echo "$round" >"$dev/installed"
        else
            left=$((left + 1))
        fi
    done
    [ "$left" = 0 ] && break
    sleep 1  # the front's bucket refills, as it would over the rest of the minute
done
python3 "$ROOT/bench/fleet/summary.py" "$WORK" "$DEVICES" "$RATE" "$LABEL${ENV_WORDS:+ ($ENV_WORDS )}"
