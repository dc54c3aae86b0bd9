#!/usr/bin/env bash
# Builds the Debian package, runs lintian on it, then installs it with dpkg inside a
# private mount namespace whose /usr, /var and /etc are copy-on-write overlays, reads
# its man page, runs the installed binary's unknown-target path, its usage text and
# version, checks the shipped docs and logrotate file, and removes and purges it
# again. Nothing of it reaches the host.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}

(cd "$build" && rm -f velmora-installer_*.deb && cpack -G DEB >/dev/null)
deb=$(ls "$PWD/$build"/velmora-installer_*.deb)
echo "== lintian $(basename "$deb")"
lintian --fail-on error --tag-display-limit 0 "$deb"

unshare --mount --propagation private -- bash -euo pipefail -s "$deb" <<'INNER'
deb=$1
scratch=$(mktemp -d)
mount -t tmpfs tmpfs "$scratch"
for dir in /usr /var /etc; do
  name=${dir#/}
  mkdir -p "$scratch/$name.upper" "$scratch/$name.work"
  mount -t overlay overlay -o "lowerdir=$dir,upperdir=$scratch/$name.upper,workdir=$scratch/$name.work" "$dir"
done
echo "== dpkg -i"
dpkg -i "$deb" >/dev/null
dpkg -s velmora-installer | grep -E '^(Status|Version|Depends):'
echo "== man -l"
man -l /usr/share/man/man8/velmora-installer.8.gz | grep -q 'EXIT STATUS'
man -l /usr/share/man/man8/velmora-installer.8.gz | head -8
echo "== unknown target"
set +e
out=$(/usr/sbin/velmora-installer --target=nonesuch)
status=$?
set -e
[[ "$out" == "Unknown target: nonesuch" && $status == 1 ]] || { echo "unexpected: status $status, output '$out'"; exit 1; }
echo "status $status, output '$out'"
echo "== --help, --version"
/usr/sbin/velmora-installer --help | grep -q '^Usage: velmora-installer \[--target=NAME\]$'
/usr/sbin/velmora-installer --version
echo "== docs, logrotate"
for doc in operator-guide.md aws-configuration.md copyright changelog.gz; do
  [[ -f /usr/share/doc/velmora-installer/$doc ]] || { echo "missing doc: $doc"; exit 1; }
done
rotation=$(logrotate --debug --state /dev/null /etc/logrotate.d/velmora-installer 2>&1 || true)
grep -q '^rotating pattern: /opt/quarn-velmora/install.log /opt/velmora-updater/install.log ' <<<"$rotation" ||
  { echo "logrotate does not read the file: $rotation"; exit 1; }
echo "== dpkg -r, dpkg -P"
dpkg -r velmora-installer >/dev/null
[[ ! -e /usr/sbin/velmora-installer && ! -e /usr/share/man/man8/velmora-installer.8.gz ]]
# A removed package keeps its conffile (the logrotate file) until it is purged.
[[ -f /etc/logrotate.d/velmora-installer ]] || { echo "conffile gone before purge"; exit 1; }
dpkg -P velmora-installer >/dev/null
[[ ! -e /etc/logrotate.d/velmora-installer ]] || { echo "conffile left after purge"; exit 1; }
left=$(dpkg -L velmora-installer 2>/dev/null | grep -v -E '^/(\.|usr|usr/sbin|usr/share|usr/share/doc|usr/share/man|usr/share/man/man8)$' || true)
[[ -z "$left" ]] || { echo "left behind: $left"; exit 1; }
echo "package check passed"
INNER
