#!/bin/sh
# One device of the fleet, run as
#   unshare --mount --propagation private /bin/sh device.sh DEV INSTALLER ROUND
# /opt, /etc/cron.d and /etc/systemd/system are the device's own directories under
# DEV (kept from one cron period to the next); /run and /tmp are fresh tmpfs. The
# run's environment comes from the caller (FLEET_ENV: extra NAME=VALUE words, as the
# cron entry's environment would give them). Waits to begin until the FIFO FLEET_GO
# is opened for writing. Leaves DEV/ROUND.{ready,start,status,end}.
set -eu
DEV=$1 INSTALLER=$2 ROUND=$3
mount --make-rprivate /
mount --bind "$DEV/opt" /opt
mount --bind "$DEV/cron.d" /etc/cron.d
mount --bind "$DEV/systemd" /etc/systemd/system
mount -t tmpfs -o mode=0755 tmpfs /run
mount -t tmpfs -o mode=1777 tmpfs /tmp
mkdir /run/lock
chmod 1777 /run/lock
# Every device of the period starts at the same moment: when the fleet opens the FIFO.
: >"$DEV/$ROUND.ready"
read -r _ <"$FLEET_GO" || true
date +%s.%N >"$DEV/$ROUND.start"
status=0
# shellcheck disable=SC2086
(cd / && exec env -i PATH="$FLEET_FAKES:/usr/sbin:/usr/bin:/sbin:/bin" HOME=/root \
    AWS_ACCESS_KEY_ID=S3RVER AWS_SECRET_ACCESS_KEY=S3RVER AWS_REGION=us-east-1 \
    AWS_ENDPOINT_URL="$FLEET_ENDPOINT" AWS_CONFIG_FILE=/nonexistent \
    AWS_SHARED_CREDENTIALS_FILE=/nonexistent $FLEET_ENV \
    "$INSTALLER" --target=velmora-updater >"$DEV/$ROUND.stdout" 2>"$DEV/$ROUND.stderr") || status=$?
date +%s.%N >"$DEV/$ROUND.end"
echo "$status" >"$DEV/$ROUND.status"
