#!/bin/bash
# Benchmarks the installer against the shell pipeline users would otherwise write,
# on an S3 peer on loopback and the local disk, and prints a table of medians.
#
#   bench/run.sh [--large] [--reps N] [--build DIR] [--baseline DIR] [--cases "NAME ..."]
#                [--no-synced-pipeline]
#
# --large adds the 1 GiB and the 50,000-file packages. --build names a build tree
# that holds velmora-installer and velmora-package-bench (default: build-bench,
# configured and built here as RelWithDebInfo). --baseline names a second such tree
# (an older version, say) whose package step runs beside it as "installer-base".
# Each package case also measures its floors on the same package: the download
# alone, one core's inflate with zlib and with ISA-L's igzip, and the writes alone
# (the inflated files and the archive written into a fresh directory and synced);
# the package step is then given as a ratio to the largest of the download, igzip
# and the writes, the floor when all three overlap. Needs root for the private
# mount and network namespaces of the gate runs, `(cd tests && npm ci)` done once,
# and igzip (Debian package isal). --no-synced-pipeline leaves out pipeline+fsync,
# which takes minutes on a package of many files.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
REPS=3
LARGE=0
BUILD=$ROOT/build-bench
ONLY=""
BASELINE=""
SYNCED_PIPELINE=1
while [ $# -gt 0 ]; do
    case $1 in
        --large) LARGE=1 ;;
        --reps) REPS=$2; shift ;;
        --build) BUILD=$(cd "$2" && pwd); shift ;;
        --baseline) BASELINE=$(cd "$2" && pwd); shift ;;
        --cases) ONLY=$2; shift ;;
        --no-synced-pipeline) SYNCED_PIPELINE=0 ;;
        *) echo "unknown argument $1" >&2; exit 1 ;;
    esac
    shift
done

if [ ! -x "$BUILD/bench/velmora-package-bench" ]; then
    cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORA_TESTS=OFF >/dev/null
    cmake --build "$BUILD" -j2 --target velmora-installer velmora-package-bench
fi
INSTALLER=$BUILD/velmora-installer
PACKAGE_BENCH=$BUILD/bench/velmora-package-bench

# Everything on the same disk as a device's /tmp and /opt would be: scratch, install
# directories, the peer's store. The packages are kept between runs in bench-data.
DATA=${VELMORA_BENCH_DATA:-$ROOT/bench-data}
WORK=$(mktemp -d /var/tmp/velmora-bench.XXXXXX)
PEER_PID=""
cleanup() {
    [ -n "$PEER_PID" ] && kill "$PEER_PID" 2>/dev/null || true
    [ -n "${KEEP_WORK:-}" ] || rm -rf "$WORK"
}
trap cleanup EXIT
mkdir -p "$DATA" "$WORK/tmp" "$WORK/s3"

BUCKET=velmora-releases
PORT=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
ENDPOINT=http://127.0.0.1:$PORT
export AWS_ACCESS_KEY_ID=S3RVER AWS_SECRET_ACCESS_KEY=S3RVER AWS_REGION=us-east-1
export AWS_ENDPOINT_URL_S3=$ENDPOINT AWS_CONFIG_FILE=/dev/null AWS_SHARED_CREDENTIALS_FILE=/dev/null
export AWS_EC2_METADATA_DISABLED=true
SIGV4=(--aws-sigv4 "aws:amz:us-east-1:s3" --user S3RVER:S3RVER -H "x-amz-content-sha256: UNSIGNED-PAYLOAD")

node "$ROOT/tests/node_modules/s3rver/bin/s3rver.js" -d "$WORK/s3" -a 127.0.0.1 -p "$PORT" \
    --configure-bucket "$BUCKET" --silent >"$WORK/peer.log" 2>&1 &
PEER_PID=$!
for _ in $(seq 100); do
    curl -s -o /dev/null "$ENDPOINT/" && break
    sleep 0.1
done

put_object() {  # KEY FILE
    curl -sf "${SIGV4[@]}" -T "$2" "$ENDPOINT/$BUCKET/$1" >/dev/null
}

RESULTS=$WORK/results.tsv
# Runs a command under /usr/bin/time; appends "case side wall cpu rss_kib" to RESULTS.
measure() {  # CASE SIDE COMMAND...
    local case=$1 side=$2
    shift 2
    sync
    /usr/bin/python3 "$ROOT/bench/rusage.py" "$WORK/time.out" "$@" >"$WORK/cmd.log" 2>&1 || {
        echo "$case/$side failed:" >&2
        cat "$WORK/cmd.log" >&2
        exit 1
    }
    tail -1 "$WORK/time.out" | awk -v c="$case" -v s="$side" '{print c "\t" s "\t" $1 "\t" $2 "\t" $3}' >>"$RESULTS"
}

# (a) The package step: the installer's own against curl + tar + cp (+ fsync of the
# copies, which the installer does so that a power cut leaves old or new files).
installer_package() {  # VERSION
    rm -rf "$WORK/installed"
    measure "$1" installer env TMPDIR="$WORK/tmp" "$PACKAGE_BENCH" "$BUCKET" "bench/{}.tar.gz" "$1" "$WORK/installed"
    if [ -n "$BASELINE" ]; then
        rm -rf "$WORK/installed-base"
        measure "$1" installer-base env TMPDIR="$WORK/tmp" "$BASELINE/bench/velmora-package-bench" \
            "$BUCKET" "bench/{}.tar.gz" "$1" "$WORK/installed-base"
    fi
}
pipeline_package() {  # VERSION SIDE SYNC
    if [ "$3" = 1 ] && [ "$SYNCED_PIPELINE" = 0 ]; then return; fi
    rm -rf "$WORK/install" "$WORK/scratch"
    measure "$1" "$2" sh -c '
        set -e
        mkdir -p "$1/scratch" "$1/install"
        curl -sf --aws-sigv4 "aws:amz:us-east-1:s3" --user S3RVER:S3RVER -H "x-amz-content-sha256: UNSIGNED-PAYLOAD" -o "$1/scratch/package-$2.tar.gz" "$3"
        tar -xzf "$1/scratch/package-$2.tar.gz" -C "$1/scratch"
        cp -a "$1/scratch/." "$1/install/"
        rm -rf "$1/scratch"
        if [ "$4" = 1 ]; then find "$1/install" -type f -exec sync {} +; fi' \
        sh "$WORK" "$1" "$ENDPOINT/$BUCKET/bench/$1.tar.gz" "$3"
}

# The floors of the package step, each alone on the same package: the download to a
# file, one core's inflate (zlib through Python's binding, each output block kept
# until the next replaces it: freed at once, every block costs the allocator a fresh
# mapping and its page faults, doubling the time; and igzip), and the writes
# (the inflated tar unpacked without inflating, the archive beside it, synced).
floors() {  # VERSION ARCHIVE
    rm -f "$WORK/download.tar.gz"
    measure "$1" "download" curl -sf "${SIGV4[@]}" -o "$WORK/download.tar.gz" "$ENDPOINT/$BUCKET/bench/$1.tar.gz"
    measure "$1" "zlib inflate" /usr/bin/python3 -c '
import sys, zlib
d = zlib.decompressobj(31)
with open(sys.argv[1], "rb") as f:
    while chunk := f.read(1 << 16):
        out = d.decompress(chunk, 1 << 18)
        while d.unconsumed_tail:
            out = d.decompress(d.unconsumed_tail, 1 << 18)' "$2"
    measure "$1" "igzip inflate" sh -c 'igzip -dc "$1" >/dev/null' sh "$2"
    rm -rf "$WORK/written"
    measure "$1" "writes" sh -c 'mkdir "$1" && tar -xf "$2" -C "$1" && cp "$3" "$1/" && sync -f "$1"' \
        sh "$WORK/written" "$WORK/plain.tar" "$2"
    rm -rf "$WORK/written"
}

CASES=("10MiB-200f 10485760 200" "100MiB-10f 104857600 10" "100MiB-2000f 104857600 2000"
       "256MiB-2000f 268435456 2000")
if [ "$LARGE" = 1 ]; then
    CASES+=("1GiB-2000f 1073741824 2000" "100MiB-50000f 104857600 50000")
fi
for case_line in "${CASES[@]}"; do
    read -r name bytes count <<<"$case_line"
    if [ -n "$ONLY" ] && [[ " $ONLY " != *" $name "* ]]; then continue; fi
    archive=$DATA/$name.tar.gz
    [ -f "$archive" ] || /usr/bin/python3 "$ROOT/bench/make_package.py" "$archive" "$bytes" "$count"
    put_object "bench/$name.tar.gz" "$archive"
    gzip -dc "$archive" >"$WORK/plain.tar"
    for rep in $(seq "$REPS"); do
        if [ $((rep % 2)) = 1 ]; then
            installer_package "$name"; pipeline_package "$name" pipeline 0; pipeline_package "$name" pipeline+fsync 1
            floors "$name" "$archive"
        else
            floors "$name" "$archive"
            pipeline_package "$name" pipeline+fsync 1; pipeline_package "$name" pipeline 0; installer_package "$name"
        fi
    done
    rm -f "$WORK/plain.tar" "$WORK/download.tar.gz"
    # Both sides must have laid down the same files, with the same modes and times;
    # the installer's own files (the install record, which a whole run clears) aside.
    diff -r -x '.velmora-installer.*' "$WORK/install" "$WORK/installed" >/dev/null || { echo "$name: installs differ" >&2; exit 1; }
    if [ -n "$BASELINE" ]; then
        diff -r -x '.velmora-installer.*' "$WORK/installed-base" "$WORK/installed" >/dev/null || { echo "$name: installs differ from the baseline's" >&2; exit 1; }
    fi
    [ "$(cd "$WORK/install" && find . -mindepth 1 ! -name 'package-*' ! -name '.velmora-installer.*' -printf '%p %m %T@\n' | sort)" = \
      "$(cd "$WORK/installed" && find . -mindepth 1 ! -name 'package-*' ! -name '.velmora-installer.*' -printf '%p %m %T@\n' | sort)" ] || { echo "$name: modes or times differ" >&2; exit 1; }
    echo "measured $name" >&2
done

# (b) A run that ends at the version gate (one GET) against a bare curl of the version
# object (and aws s3 cp, if installed). The installer runs in a private mount
# namespace with tmpfs over the fixed paths; only the installer itself is timed.
in_namespace() {  # CASE UNSHARE_FLAGS SETUP TARGET
    sync
    unshare --mount $2 sh -c '
        set -e
        for d in /opt /etc/cron.d /run /var/lib; do mount -t tmpfs bench "$d"; done
        '"$3"'
        status=0
        /usr/bin/python3 "$ROOT/bench/rusage.py" "$WORK/time.out" "$INSTALLER" "--target=$1" >/dev/null 2>&1 || status=$?
        cp /opt/*/install.log "$WORK/last-install.log" 2>/dev/null || true
        [ -z "$!" ] || kill "$!" 2>/dev/null || true
        exit $status' sh "$4" || { echo "$1 run failed" >&2; cat "$WORK/last-install.log" >&2; exit 1; }
    tail -1 "$WORK/time.out" | awk -v c="$1" '{print c "\tinstaller\t" $1 "\t" $2 "\t" $3}' >>"$RESULTS"
}
export WORK INSTALLER ROOT
printf '1.0\n' >"$WORK/version"
put_object velmora-updater/velmora-updater.version "$WORK/version"
VERSION_GATE='mkdir -p /opt/velmora-updater; printf 1.0 >/opt/velmora-updater/velmora-updater.version'
for rep in $(seq $((REPS * 3))); do
    in_namespace version-gate "" "$VERSION_GATE" velmora-updater
    measure version-gate curl curl -sf "${SIGV4[@]}" -o "$WORK/v" "$ENDPOINT/$BUCKET/velmora-updater/velmora-updater.version"
    if command -v aws >/dev/null; then
        measure version-gate "aws s3 cp" aws s3 cp --quiet --endpoint-url "$ENDPOINT" \
            "s3://$BUCKET/velmora-updater/velmora-updater.version" "$WORK/v"
    fi
done
grep -q "already up to date" "$WORK/last-install.log" || { echo "version gate not reached" >&2; exit 1; }

# (c) A run that ends at the already-healthy gate: eligible device, healthy service on
# a private loopback where no S3 peer is reachable at all.
HEALTHY='ip link set lo up
mkdir -p /opt/quarn2/etc/custom
printf "%s" "<config><section name=\"general\"><entry name=\"DBServer\"><value>127.0.0.1</value></entry></section></config>" >/opt/quarn2/etc/custom/quarnConfig.xml
/usr/bin/python3 '"$ROOT"'/tests/support/health_server.py 53411 >/dev/null 2>&1 &
for i in $(seq 50); do curl -s -o /dev/null http://127.0.0.1:53411/health && break; sleep 0.1; done'
for rep in $(seq $((REPS * 3))); do
    in_namespace healthy-gate --net "$HEALTHY" velmora
done
grep -q "already running and healthy" "$WORK/last-install.log" || { echo "healthy gate not reached" >&2; exit 1; }
if grep -q "\[S3\]" "$WORK/last-install.log"; then echo "healthy gate contacted S3" >&2; exit 1; fi

/usr/bin/python3 "$ROOT/bench/table.py" "$RESULTS"
