#!/bin/sh
# Whole runs of the installer on a throwaway "device". Run it as
#   unshare --mount --net --propagation private /bin/sh device_scenario.sh WORK SRC INSTALLER [ARGS...]
# Inside the new namespaces /etc is a private copy of the host's on a tmpfs, /opt,
# /etc/systemd/system, /etc/cron.d, /tmp, /run (with an empty /run/lock), /var/lib
# and /root are tmpfs, /dev/null is a private node and loopback is private, so the
# host is untouched, and what the host changes meanwhile stays out of the runs' view. Runs start in /root
# (cron's start directory), which holds files and subdirectories, as /tmp and /run
# hold other programs' files.
# Around every run, tests/support/writeset.py snapshots what the run must leave
# alone; WORK/writeset/NAME.diff lists what run NAME changed of it ("" = clean).
#   WORK/root/{opt,etc/cron.d,etc/systemd/system}/...  files laid out before the run
#   WORK/bucket/<key>                                   objects put into the S3 peer
#   WORK/s3-plan.json     the installer talks to the peer through s3_fault_front.py
#                         with this plan; the front logs each request to WORK/s3-front.log
#   WORK/steps.sh         sourced instead of the single run, with the helpers below
#   HEALTH_MODE=ok|after-flag|down      start the health endpoint
#   OPT_SIZE=SIZE                       size limit of the /opt tmpfs
#   OPT_INODES=N                        at most N files and directories in /opt
#   DEVICE_TMPDIR=DIR     the installer's TMPDIR, made 1777 before the runs (default:
#                         TMPDIR unset, so /tmp); a directory under /opt puts the
#                         scratch directory on the install directory's file system
#   DEVICE_FAKES=DIR      a directory (as seen inside, e.g. /mnt/src/...) searched
#                         before tests/support/fakes for the installer's programs
#   DEVICE_AWS_SECRET_ACCESS_KEY, DEVICE_AWS_SESSION_TOKEN   the installer's secret
#                         key (default: the peer's; the peer does not check signatures)
#                         and session token (default: none)
# A single run leaves in WORK: status, stdout, stderr; a run named NAME in steps
# leaves NAME.status, NAME.stdout, NAME.stderr. Afterwards WORK holds systemctl.calls,
# journalctl.calls, s3-requests.log (requests during the runs), after/{opt,systemd,
# cron.d} and after/tmp.list.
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
INSTALLER=/mnt/bin/$(basename "$INSTALLER")
rm -rf /mnt/work/writeset
# The host's /etc, as it is now: a package the host installs meanwhile must not
# show in a run's write set, and nothing a run writes reaches the host's.
mkdir /mnt/etc
cp -a /etc/. /mnt/etc/
mount --bind /mnt/etc /etc
mount -t tmpfs -o "mode=0755${OPT_SIZE:+,size=$OPT_SIZE}${OPT_INODES:+,nr_inodes=$OPT_INODES}" \
    tmpfs /opt
for dir in /etc/systemd/system /etc/cron.d /tmp /run /root /var/lib; do
    mount -t tmpfs -o mode=0755 tmpfs "$dir"
done
mkdir /run/lock
chmod 1777 /tmp /run/lock
chmod 0700 /root
# A private /dev/null: a run that wrote through a link to it changes this one.
mknod -m 0666 /mnt/null c 1 3
mount --bind /mnt/null /dev/null
# Things of others that every run must leave alone: cron's start directory (root's
# home, with subdirectories), other programs' files in /tmp and /run.
/usr/bin/python3 /mnt/src/tests/support/writeset.py populate
if [ -n "${DEVICE_TMPDIR:-}" ]; then
    mkdir -p "$DEVICE_TMPDIR"
    chmod 1777 "$DEVICE_TMPDIR"
fi
for dir in opt etc/systemd/system etc/cron.d; do
    if [ -d "/mnt/work/root/$dir" ]; then
        cp -a "/mnt/work/root/$dir/." "/$dir/"
    fi
done

pids=""
# On a failed step the install logs go to standard error, for the test's message.
trap 'status=$?; [ "$status" = 0 ] || tail -n 30 /opt/*/install.log >&2 || true
      for p in $pids; do kill -KILL "$p" 2>/dev/null || true; done; wait' EXIT

wait_for_port() {
    i=0
    until curl -s -o /dev/null "http://127.0.0.1:$1/"; do
        i=$((i + 1))
        [ "$i" -lt 100 ] || { echo "nothing listens on port $1" >&2; exit 99; }
        sleep 0.1
    done
}

# wait_for FILE TEXT [SECONDS]: until FILE contains TEXT (fixed string).
wait_for() {
    i=0
    until grep -qF -- "$2" "$1" 2>/dev/null; do
        i=$((i + 1))
        [ "$i" -lt "$((${3:-30} * 20))" ] || { echo "no '$2' in $1" >&2; exit 99; }
        sleep 0.05
    done
}

# Whether process PID still runs (a zombie has ended).
running() {
    [ -r "/proc/$1/stat" ] && [ "$(cut -d' ' -f3 "/proc/$1/stat" 2>/dev/null)" != Z ]
}

# Whether a process of process group $1 still runs (a zombie has ended).
group_alive() {
    for stat in /proc/[0-9]*/stat; do
        { read -r line <"$stat"; } 2>/dev/null || continue
        # shellcheck disable=SC2086
        set -- "$1" ${line##*") "}
        [ "$#" -ge 4 ] && [ "$2" != Z ] && [ "$4" = "$1" ] && return 0
    done
    return 1
}

node /mnt/src/tests/node_modules/s3rver/bin/s3rver.js -d /mnt/s3 -a 127.0.0.1 -p "$S3_PORT" \
    --configure-bucket velmora-releases >/mnt/work/s3rver.log 2>&1 &
pids="$pids $!"
if [ -n "${HEALTH_MODE:-}" ]; then
    /usr/bin/python3 /mnt/src/tests/support/device_health_server.py "$HEALTH_PORT" "$HEALTH_MODE" \
        /mnt/work/service-started 2>/mnt/work/health.log &
    pids="$pids $!"
    wait_for_port "$HEALTH_PORT"
fi
wait_for_port "$S3_PORT"
S3_ENDPOINT="http://127.0.0.1:$S3_PORT"
if [ -f /mnt/work/s3-plan.json ]; then
    /usr/bin/python3 /mnt/src/tests/support/s3_fault_front.py "$S3_ENDPOINT" \
        /mnt/work/s3-plan.json /mnt/work/s3-front.log >/mnt/work/s3-front.port \
        2>/mnt/work/s3-front.err &
    pids="$pids $!"
    wait_for /mnt/work/s3-front.port "" 10
    S3_ENDPOINT="http://127.0.0.1:$(head -n 1 /mnt/work/s3-front.port)"
fi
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
    wait_for /mnt/work/s3rver.log "marker-$1" 5
}
s3_marker seeded
seeded=$(wc -l </mnt/work/s3rver.log)

# start_installer NAME [ARGS...]: starts a run in the background, as the leader of
# its own session and process group (PID in WORK/NAME.pid). With HELD=1 the run
# waits to begin until signal_when is ready to watch it.
# writeset begin|end NAME [ARGS...]: snapshots around run NAME; "end" writes what
# the run changed that it does not own to WORK/writeset/NAME.diff.
writeset() {
    local command=$1 run=$2
    shift 2
    WRITESET_START=/root WRITESET_TMPDIR="${DEVICE_TMPDIR:-/tmp}" WRITESET_PACKAGES=/mnt/work/bucket \
        /usr/bin/python3 /mnt/src/tests/support/writeset.py "$command" /mnt/work/writeset \
        "$run" "$@"
}

start_installer() {
    name=$1
    shift
    writeset begin "$name" "$@"
    (
        i=0
        while [ "${HELD:-0}" = 1 ] && [ ! -e "/mnt/work/$name.go" ] && [ "$i" -lt 600 ]; do
            i=$((i + 1))
            sleep 0.05
        done
        cd /root
        unset TMPDIR AWS_PROFILE AWS_SESSION_TOKEN AWS_ENDPOINT_URL_S3 AWS_DEFAULT_REGION
        if [ -n "${DEVICE_TMPDIR:-}" ]; then
            export TMPDIR="$DEVICE_TMPDIR"
        fi
        export PATH="${DEVICE_FAKES:+$DEVICE_FAKES:}/mnt/src/tests/support/fakes:$PATH"
        export AWS_ACCESS_KEY_ID=S3RVER AWS_REGION=us-east-1
        export AWS_SECRET_ACCESS_KEY="${DEVICE_AWS_SECRET_ACCESS_KEY:-S3RVER}"
        if [ -n "${DEVICE_AWS_SESSION_TOKEN:-}" ]; then
            export AWS_SESSION_TOKEN="$DEVICE_AWS_SESSION_TOKEN"
        fi
        unset DEVICE_AWS_SECRET_ACCESS_KEY DEVICE_AWS_SESSION_TOKEN
        export AWS_ENDPOINT_URL="$S3_ENDPOINT"
        export AWS_SHARED_CREDENTIALS_FILE=/nonexistent AWS_CONFIG_FILE=/nonexistent
        export HOME=/root
        export FAKE_SYSTEMCTL_ARGS_FILE=/mnt/work/systemctl.calls
        export FAKE_SYSTEMCTL_TOUCH_ON_ENABLE="${FAKE_SYSTEMCTL_TOUCH_ON_ENABLE:-/mnt/work/service-started}"
        export FAKE_JOURNALCTL_ARGS_FILE=/mnt/work/journalctl.calls
        # A held run yields the processor to its watcher, which must see short steps.
        exec nice -n "$((${HELD:-0} * 19))" setsid "$INSTALLER" "$@" \
            >"/mnt/work/$name.stdout" 2>"/mnt/work/$name.stderr"
    ) &
    echo "$!" >"/mnt/work/$name.pid"
}

# finish_installer NAME [SECONDS]: waits for the run (killing it after SECONDS,
# default 120) and writes its exit status to WORK/NAME.status.
finish_installer() {
    pid=$(cat "/mnt/work/$1.pid")
    i=0
    while running "$pid" && [ "$i" -lt "$((${2:-120} * 20))" ]; do
        i=$((i + 1))
        sleep 0.05
    done
    kill -KILL "$pid" 2>/dev/null || true
    status=0
    wait "$pid" || status=$?
    echo "$status" >"/mnt/work/$1.status"
    writeset end "$1"
}

# installer NAME [ARGS...]: one run from start to end.
installer() {
    start_installer "$@"
    finish_installer "$1"
}

# start_held NAME [ARGS...]: start_installer for a run that signal_when watches.
start_held() {
    HELD=1 start_installer "$@"
}

# signal_when SIGNAL NAME [device_signal.py options]: lets a held run NAME begin,
# then sends it SIGNAL once the condition holds; fails when the run ends first.
signal_when() {
    signal=$1
    name=$2
    shift 2
    nice -n -15 /usr/bin/python3 /mnt/src/tests/support/device_signal.py "$signal" \
        "$(cat "/mnt/work/$name.pid")" --release "/mnt/work/$name.go" "$@"
}

# snapshot DIR: copies the device's files to WORK/DIR/{opt,systemd,cron.d} and
# lists what the runs left in /tmp in WORK/DIR/tmp.list.
snapshot() {
    rm -rf "/mnt/work/$1"
    mkdir -p "/mnt/work/$1"
    cp -a /opt "/mnt/work/$1/opt"
    cp -a /etc/systemd/system "/mnt/work/$1/systemd"
    cp -a /etc/cron.d "/mnt/work/$1/cron.d"
    ls -A /tmp | { grep -vxF other || true; } >"/mnt/work/$1/tmp.list"
}

if [ -f /mnt/work/steps.sh ]; then
    . /mnt/work/steps.sh
else
    start_installer run "$@"
    finish_installer run 300
    for stream in status stdout stderr; do
        mv "/mnt/work/run.$stream" "/mnt/work/$stream"
    done
fi

s3_marker finished
tail -n +"$((seeded + 1))" /mnt/work/s3rver.log | grep -v marker-finished >/mnt/work/s3-requests.log || true
snapshot after
