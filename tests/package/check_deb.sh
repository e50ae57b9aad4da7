#!/usr/bin/env bash
# Builds the Debian package from an existing build tree (the binary already built there) and
# checks the file without installing it: the control fields, the files and where they go, that
# Depends names the package of every library the binary links, that the desktop entry points at
# what the package holds, and that the packed binary runs and reports the package's version.
#
#   check_deb.sh BUILD_DIR WORK_DIR
set -euo pipefail
trap 'echo "check_deb.sh: the command on line $LINENO failed" >&2' ERR
build_dir=$1
work=$2
rm -rf "$work"
mkdir -p "$work"

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

cpack --config "$build_dir/CPackConfig.cmake" -G DEB -B "$work" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log" >&2; exit 1; }
debs=("$work"/keldora_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || { echo "expected one keldora_*.deb in $work" >&2; exit 1; }
deb=${debs[0]}
field() { dpkg-deb --field "$deb" "$1"; }

# Control fields.
arch=$(dpkg --print-architecture)
[ "$(field Package)" = keldora ] || fail "Package is '$(field Package)'"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture is '$(field Architecture)', not $arch"
for name in Version Maintainer Section Priority Description Depends; do
  [ -n "$(field "$name")" ] || fail "the control has no $name"
done
[ "$(basename "$deb")" = "keldora_$(field Version)_$arch.deb" ] ||
  fail "file name $(basename "$deb") does not follow the control fields"

# Files: every entry root-owned and under /usr; the ones a user needs in their places.
listing=$(dpkg-deb --contents "$deb")
if grep -v ' root/root ' <<<"$listing"; then fail "entries above are not owned by root"; fi
if awk '{print $6}' <<<"$listing" | grep -v '^\./usr/'; then fail "entries above are outside /usr"; fi
root=$work/root
dpkg-deb --extract "$deb" "$root"
# path | what it must be
expected=(
  "usr/bin/keldora|executable"
  "usr/share/applications/keldora.desktop|file"
  "usr/share/icons/hicolor/32x32/apps/keldora.png|png 32"
  "usr/share/icons/hicolor/128x128/apps/keldora.png|png 128"
  "usr/share/icons/hicolor/128x128@2/apps/keldora.png|png 256"
  "usr/share/icons/hicolor/256x256/apps/keldora.png|png 256"
  "usr/share/icons/hicolor/scalable/apps/keldora.svg|file"
  "usr/share/man/man1/keldora.1.gz|gzip"
  "usr/share/doc/keldora/copyright|file"
  "usr/share/doc/keldora/changelog.Debian.gz|gzip"
)
for entry in "${expected[@]}"; do
  path=${entry%%|*}
  kind=${entry#*|}
  file="$root/$path"
  if [ ! -f "$file" ]; then
    fail "$path is missing"
    continue
  fi
  case $kind in
    executable) [ -x "$file" ] || fail "$path is not executable" ;;
    gzip) gzip -t "$file" || fail "$path is not gzip" ;;
    png*)
      # A PNG's width and height are big-endian 32-bit numbers at bytes 16 and 20; icons are
      # small, so their low two bytes are enough.
      size=$(od -An -tu1 -j16 -N8 "$file" | awk '{print $3*256+$4 "x" $7*256+$8}')
      [ "$size" = "${kind#png }x${kind#png }" ] || fail "$path is $size, not ${kind#png }x${kind#png }"
      ;;
  esac
done

# Depends: the package of every library the binary needs (or a name that package provides) must
# be named, or apt installs the package on a system where the binary cannot start.
depends=$(field Depends)
depends_names=" $(tr ',|' '\n\n' <<<"$depends" | awk '{print $1}' | tr '\n' ' ') "
binary=$root/usr/bin/keldora
needed=$(objdump -p "$binary" | awk '$1 == "NEEDED" {print $2}')
[ -n "$needed" ] || fail "the binary needs no library at all?"
for soname in $needed; do
  # awk reads to the end: stopping early would end ldconfig with SIGPIPE, a failure under pipefail.
  path=$(/sbin/ldconfig -p | awk -v lib="$soname" '$1 == lib && !found {print $NF; found = 1}')
  owner=""
  # With merged /usr a library is found under /lib but registered under /usr/lib, or the reverse.
  for candidate in "$path" "/usr$path" "${path#/usr}"; do
    owner=$(dpkg-query --search "$candidate" 2>/dev/null | awk -F: 'NR == 1 {print $1}') || true
    [ -n "$owner" ] && break
  done
  if [ -z "$owner" ]; then
    fail "no installed package holds $soname ($path)"
    continue
  fi
  named=false
  provides=$(dpkg-query -W -f '${Provides}' "$owner" | tr ',' '\n' | awk '{print $1}')
  for name in $owner $provides; do
    [[ $depends_names == *" $name "* ]] && named=true
  done
  $named || fail "Depends does not name $owner (or a name it provides), which holds $soname: $depends"
done

# The desktop entry starts a packaged program and names a packaged icon.
desktop=$root/usr/share/applications/keldora.desktop
exec_program=$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$desktop")
icon=$(sed -n 's/^Icon=//p' "$desktop")
[ -x "$root/usr/bin/$exec_program" ] || fail "the desktop entry runs '$exec_program', not in usr/bin"
compgen -G "$root/usr/share/icons/hicolor/*/apps/$icon.*" >/dev/null ||
  fail "the desktop entry names icon '$icon', which the package does not hold"
desktop-file-validate "$desktop" || fail "desktop-file-validate rejects the desktop entry"

# The packed binary starts (stripped, from its packed place) and is the version the package says.
version=$("$binary" --version) || fail "the packed binary does not run --version"
package_version=$(field Version)
[ "${package_version%-*}" = "$version" ] ||
  fail "the package is version $package_version but the binary says '$version'"

if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) failed for $deb" >&2
  exit 1
fi
echo "$deb: $(field Version), Depends: $depends"
