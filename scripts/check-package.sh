#!/usr/bin/env bash
# Checks the Debian package the way a user meets it: lintian on the file, then a fresh, minimal
# Debian 12 made by debootstrap in a temporary directory, the package installed there with
# `apt-get install ./keldora_*.deb` (so its dependencies come from the mirror, recommends left
# out, so Depends alone must be enough), and keldora run inside. Prints the time of each step.
# Needs root and the Debian mirror; slow (minutes), so it is not part of the CTest run.
#
#   bash scripts/check-package.sh [PACKAGE.deb]   (default: build-package/keldora_*.deb)
#   DEBIAN_MIRROR=http://... to use another mirror.
set -euo pipefail
cd "$(dirname "$0")/.."

mirror=${DEBIAN_MIRROR:-http://deb.debian.org/debian}
security_mirror=${DEBIAN_SECURITY_MIRROR:-http://deb.debian.org/debian-security}
if [ $# -gt 0 ]; then
  deb=$1
else
  debs=(build-package/keldora_*.deb)
  deb=${debs[0]}
fi
[ -f "$deb" ] || { echo "no package at $deb; build one with scripts/package.sh" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || { echo "check-package.sh needs root (debootstrap, chroot)" >&2; exit 1; }

root=$(mktemp -d /var/tmp/keldora-check.XXXXXX)
cleanup() {
  umount "$root/proc" 2>/dev/null || true
  # Never delete through a mount that is still there: that would reach the host's files.
  if grep -qs " $root/" /proc/self/mountinfo; then
    echo "left $root in place: something is still mounted under it" >&2
  else
    rm -rf --one-file-system "$root"
  fi
  rm -f "$root.debootstrap.log"
}
trap cleanup EXIT

step_started=0
step() {
  step_started=$(date +%s%N)
  echo "== $*"
}
step_done() {
  local ms=$((($(date +%s%N) - step_started) / 1000000))
  printf -- '-- %d.%d s\n' $((ms / 1000)) $((ms % 1000 / 100))
}
in_root() {
  chroot "$root" /usr/bin/env -i HOME=/root PATH=/usr/sbin:/usr/bin:/sbin:/bin \
    DEBIAN_FRONTEND=noninteractive LANG=C.UTF-8 "$@"
}

step "lintian $deb"
lintian --fail-on error,warning "$deb"
step_done

step "debootstrap bookworm (minbase) from $mirror"
debootstrap --variant=minbase bookworm "$root" "$mirror" >"$root.debootstrap.log" 2>&1 ||
  { tail -20 "$root.debootstrap.log" >&2; exit 1; }
rm -f "$root.debootstrap.log"
step_done
# A throwaway system: dpkg need not sync every file it writes (most of the install time otherwise).
echo force-unsafe-io >"$root/etc/dpkg/dpkg.cfg.d/unsafe-io"

step "apt-get install ./$(basename "$deb") (dependencies from the mirror)"
cat >"$root/etc/apt/sources.list" <<EOF
deb $mirror bookworm main
deb $mirror bookworm-updates main
deb $security_mirror bookworm-security main
EOF
cp /etc/resolv.conf "$root/etc/resolv.conf"
mount -t proc proc "$root/proc"
cp "$deb" "$root/tmp/"
apt_log=$root/tmp/apt.log
if ! in_root apt-get update -q >"$apt_log" 2>&1 ||
  ! in_root apt-get install -y -q --no-install-recommends "./tmp/$(basename "$deb")" \
    >>"$apt_log" 2>&1; then
  tail -30 "$apt_log" >&2
  exit 1
fi
grep -E '^[0-9]+ upgraded|^Need to get' "$apt_log" || true
echo "installed: $(in_root dpkg-query -W -f '${Package} ${Version} ${Status}' keldora)"
step_done

step "keldora --version"
version=$(in_root keldora --version)
echo "$version"
package_version=$(dpkg-deb --field "$deb" Version)
[ "$version" = "${package_version%-*}" ] ||
  { echo "the package is version $package_version, keldora says '$version'" >&2; exit 1; }
step_done

step "keldora --data-dir /tmp/x --summary"
in_root keldora --data-dir /tmp/x --summary
step_done

step "apt-get purge keldora"
in_root apt-get purge -y -q keldora >>"$apt_log" 2>&1
if in_root sh -c 'command -v keldora'; then
  echo "keldora is still installed after the purge" >&2
  exit 1
fi
step_done
echo "package check passed"
