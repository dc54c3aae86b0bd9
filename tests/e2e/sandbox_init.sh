#!/bin/bash
# Boot script of the throwaway device: runs as PID 1 of fresh pid, mount, cgroup,
# uts, ipc and net namespaces and ends by exec'ing systemd.
# Arguments: host paths to keep visible read-only at the same place (the build
# directory, the repository), even when a private tmpfs covers them.
set -eu

fail() { echo "sandbox_init: $*" >&2; exit 1; }

# Nothing mounted from here on may propagate back to the host.
mount --make-rprivate /

# The host tree becomes read-only in this namespace only: a stray write fails
# with EROFS instead of reaching the host. A mount that cannot be made
# read-only fails the boot rather than stay writable.
while read -r target opts; do
  target=$(printf '%b' "$target")
  case "$target" in /proc | /proc/* | /sys | /sys/* | /dev | /dev/*) continue ;; esac
  case "$opts" in ro | ro,*) continue ;; esac
  mount -o remount,bind,ro "$target" || fail "cannot make $target read-only"
done < <(findmnt -rn -o TARGET,VFS-OPTIONS)

# Hold the exposed paths open before a tmpfs may cover them.
(($# <= 7)) || fail "at most 7 exposed paths"
fd=3
for path in "$@"; do
  eval "exec $fd<\"\$path\""
  fd=$((fd + 1))
done

# The installer's write targets, the runtime directories and root's home start empty.
mount -t tmpfs -o mode=0755,nosuid,nodev tmpfs /run
mkdir -m 1777 /run/lock

# A device that installs packages itself: /usr, /var and /etc become
# copy-on-write overlays whose changes live in /run. Mounted before the trees
# below, which then lie on top of the overlays.
if [ "${SANDBOX_WRITABLE_SYSTEM:-0}" = 1 ]; then
  for dir in /usr /var /etc; do
    layer=/run/sandbox/overlay${dir}
    mkdir -p "$layer/upper" "$layer/work"
    mount -t overlay overlay -o "lowerdir=$dir,upperdir=$layer/upper,workdir=$layer/work" "$dir"
  done
else
  # /var/lib stays the overlay's on a writable system: dpkg keeps its database there.
  mount -t tmpfs -o mode=0755,nosuid,nodev tmpfs /var/lib
fi
mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs /tmp
mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs /var/tmp
mount -t tmpfs -o mode=0755,nodev tmpfs /opt
mount -t tmpfs -o mode=0755,nosuid,nodev tmpfs /etc/systemd/system
mount -t tmpfs -o mode=0755,nosuid,nodev tmpfs /etc/cron.d
# Root's home, where cron starts the installer.
mount -t tmpfs -o mode=0700,nosuid,nodev tmpfs /root
if [ -d /var/log/journal ]; then
  mount -t tmpfs -o mode=2755,nosuid,nodev tmpfs /var/log/journal
fi

# Put the held paths back, read-only. libmount would canonicalise
# /proc/self/fd/N into the new empty directory itself.
fd=3
for path in "$@"; do
  mkdir -p "$path"
  mount --no-canonicalize --bind "/proc/self/fd/$fd" "$path"
  mount -o remount,bind,ro "$path"
  eval "exec $fd<&-"
  fd=$((fd + 1))
done

# A private /dev: no kmsg, no console, journald's /dev/log lands here.
mount -t tmpfs -o mode=0755,nosuid tmpfs /dev
mknod -m 0666 /dev/null c 1 3
mknod -m 0666 /dev/zero c 1 5
mknod -m 0666 /dev/full c 1 7
mknod -m 0666 /dev/random c 1 8
mknod -m 0666 /dev/urandom c 1 9
mknod -m 0666 /dev/tty c 5 0
mkdir -m 0755 /dev/pts /dev/shm /dev/mqueue
mount -t devpts -o newinstance,ptmxmode=0666,mode=0620,gid=5 devpts /dev/pts
ln -s pts/ptmx /dev/ptmx
mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs /dev/shm
mount -t mqueue mqueue /dev/mqueue
ln -s /proc/self/fd /dev/fd
ln -s /proc/self/fd/0 /dev/stdin
ln -s /proc/self/fd/1 /dev/stdout
ln -s /proc/self/fd/2 /dev/stderr

# sysfs of the new netns, and a cgroup2 tree rooted at the sandbox's own cgroup,
# so systemd runs in unified mode there and creates nothing in the host's tree.
mount -t sysfs -o ro,nosuid,nodev,noexec sysfs /sys
mount -t cgroup2 -o nosuid,nodev,noexec cgroup2 /sys/fs/cgroup

# No sysctl written inside may reach the shared kernel.
mount --bind /proc/sys /proc/sys
mount -o remount,bind,ro /proc/sys

# The only units are targets, slices and journald; no generator runs.
units=/run/sandbox/units
mkdir -p "$units" /run/sandbox/empty
src=/usr/lib/systemd/system
cp -P "$src"/*.target "$src"/*.slice "$units"/
cp -P "$src"/systemd-journald.service "$src"/systemd-journald.socket \
  "$src"/systemd-journald-dev-log.socket "$units"/
ln -sf multi-user.target "$units/default.target"
mkdir -p "$units/sysinit.target.wants" "$units/sockets.target.wants"
ln -s ../systemd-journald.service "$units/sysinit.target.wants/"
ln -s ../systemd-journald.socket ../systemd-journald-dev-log.socket "$units/sockets.target.wants/"
mount --bind "$units" "$src"
mount -o remount,bind,ro "$src"
mount --bind /run/sandbox/empty /usr/lib/systemd/system-generators
mount -o remount,bind,ro /usr/lib/systemd/system-generators

# A volatile journal that keeps every line and forwards nowhere.
mkdir -p /run/systemd/journald.conf.d
cat >/run/systemd/journald.conf.d/zz-sandbox.conf <<'EOF'
[Journal]
Storage=volatile
RateLimitIntervalSec=0
RateLimitBurst=0
ForwardToSyslog=no
ForwardToKMsg=no
ForwardToConsole=no
ForwardToWall=no
EOF

ip link set lo up

exec >/run/sandbox/pid1.log 2>&1 </dev/null
exec env -i container=unshare LANG=C.UTF-8 \
  PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
  /lib/systemd/systemd --system --show-status=no
