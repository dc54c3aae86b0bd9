#!/bin/sh
# One whole run of the installer on a throwaway "device". Run it as
#   unshare --mount --net --propagation private /bin/sh run_scenario.sh WORK SRC INSTALLER [ARGS...]
# Inside the new namespaces /opt, /etc/systemd/system, /etc/cron.d, /tmp and
# /run/lock are empty tmpfs and loopback is private, so the host is untouched.
#   WORK/root/{opt,etc/cron.d,etc/systemd/system}/...  files laid out before the run
#   WORK/bucket/<key>                                   objects put into the S3 peer
#   HEALTH_MODE=ok|after-flag|down                      start the health endpoint
#   OPT_INODES=N                                        at most N files and directories in /opt
# Afterwards WORK holds status, stdout, stderr, systemctl.calls, journalctl.calls,
# s3-requests.log (requests during the run), after/{opt,systemd,cron.d} and tmp.list.
set -eu
WORK=$1 SRC=$2 INSTALLER=$3
shift 3
S3_PORT=4569
HEALTH_PORT=53411

mount --make-rprivate /
ip link set lo up
# Keep the work, source and build directories reachable before /tmp is covered.
mount -t tmpfs tmpfs /mnt
mkdir /mnt/work /mnt/src /mnt/bin /mnt/s3
mount --bind "$WORK" /mnt/work
mount --bind "$SRC" /mnt/src
mount --bind "$(dirname "$INSTALLER")" /mnt/bin
for dir in /etc/systemd/system /etc/cron.d /tmp /run/lock; do
    mount -t tmpfs -o mode=0755 tmpfs "$dir"
done
mount -t tmpfs -o "mode=0755${OPT_INODES:+,nr_inodes=$OPT_INODES}" tmpfs /opt
chmod 1777 /tmp /run/lock
for dir in opt etc/systemd/system etc/cron.d; do
    if [ -d "/mnt/work/root/$dir" ]; then
        cp -a "/mnt/work/root/$dir/." "/$dir/"
    fi
done

pids=""
trap 'for p in $pids; do kill "$p" 2>/dev/null || true; done; wait' EXIT

wait_for_port() {
    i=0
    until curl -s -o /dev/null "http://127.0.0.1:$1/"; do
        i=$((i + 1))
        [ "$i" -lt 100 ] || { echo "nothing listens on port $1" >&2; exit 99; }
        sleep 0.1
    done
}

node /mnt/src/tests/node_modules/s3rver/bin/s3rver.js -d /mnt/s3 -a 127.0.0.1 -p "$S3_PORT" \
    --configure-bucket velmora-releases >/mnt/work/s3rver.log 2>&1 &
pids="$pids $!"
if [ -n "${HEALTH_MODE:-}" ]; then
    /usr/bin/python3 /mnt/src/tests/run/health_server.py "$HEALTH_PORT" "$HEALTH_MODE" \
        /mnt/work/service-started 2>/mnt/work/health.log &
    pids="$pids $!"
    wait_for_port "$HEALTH_PORT"
fi
wait_for_port "$S3_PORT"
if [ -d /mnt/work/bucket ]; then
    (cd /mnt/work/bucket && find . -type f | sed 's|^\./||') | while read -r key; do
        curl -sf -o /dev/null -X PUT --data-binary "@/mnt/work/bucket/$key" \
            "http://127.0.0.1:$S3_PORT/velmora-releases/$key"
    done
fi
# s3rver logs a request once it has answered it: a marker request, waited for in
# its log, separates the seeding from the run's own requests.
s3_marker() {
    curl -s -o /dev/null "http://127.0.0.1:$S3_PORT/velmora-releases/marker-$1"
    i=0
    until grep -q "marker-$1" /mnt/work/s3rver.log; do
        i=$((i + 1))
        [ "$i" -lt 100 ] || { echo "s3rver did not log marker $1" >&2; exit 99; }
        sleep 0.05
    done
}
s3_marker seeded
seeded=$(wc -l </mnt/work/s3rver.log)

status=0
(
    cd /
    unset TMPDIR AWS_PROFILE AWS_SESSION_TOKEN AWS_ENDPOINT_URL_S3 AWS_DEFAULT_REGION
    export PATH="/mnt/src/tests/support/fakes:$PATH"
    export AWS_ACCESS_KEY_ID=S3RVER AWS_SECRET_ACCESS_KEY=S3RVER AWS_REGION=us-east-1
    export AWS_ENDPOINT_URL="http://127.0.0.1:$S3_PORT"
    export AWS_SHARED_CREDENTIALS_FILE=/nonexistent AWS_CONFIG_FILE=/nonexistent
    export FAKE_SYSTEMCTL_ARGS_FILE=/mnt/work/systemctl.calls
    export FAKE_SYSTEMCTL_TOUCH_ON_ENABLE=/mnt/work/service-started
    export FAKE_JOURNALCTL_ARGS_FILE=/mnt/work/journalctl.calls
    exec timeout 300 "/mnt/bin/$(basename "$INSTALLER")" "$@" >/mnt/work/stdout 2>/mnt/work/stderr
) || status=$?
echo "$status" >/mnt/work/status

s3_marker finished
tail -n +"$((seeded + 1))" /mnt/work/s3rver.log | grep -v marker-finished >/mnt/work/s3-requests.log || true
mkdir -p /mnt/work/after
cp -a /opt /mnt/work/after/opt
cp -a /etc/systemd/system /mnt/work/after/systemd
cp -a /etc/cron.d /mnt/work/after/cron.d
ls -A /tmp >/mnt/work/tmp.list
