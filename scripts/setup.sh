#!/usr/bin/env bash
# Installs everything Keldora needs to build, run and test on Debian 12, skipping what is present.
# Run as root or with sudo available. libpcre2-dev searches stored log lines; libyaml-cpp-dev reads
# and writes keldora.yaml project files. desktop-file-utils, debootstrap and lintian check the
# Debian package (tests/package, scripts/check-package.sh).
# clang-19 with its libFuzzer builds the fuzz targets (scripts/fuzz.sh): Debian's default clang 14
# cannot compile GCC 12's std::expected.
set -euo pipefail

packages=(
  build-essential cmake pkg-config git ca-certificates ccache
  libsqlite3-dev libsqlitecpp-dev nlohmann-json3-dev libspdlog-dev libcli11-dev uuid-dev
  libpcre2-dev libyaml-cpp-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libwebkit2gtk-4.1-dev libwebkit2gtk-4.1-0 libgl1-mesa-dri
  xvfb xauth imagemagick dbus xdotool
  chromium sqlite3
  libclang-rt-14-dev clang-format
  clang-19 libclang-rt-19-dev libfuzzer-19-dev
  zsh bash procps
  python3 jq curl
  desktop-file-utils debootstrap lintian
)

missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done

as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  as_root env DEBIAN_FRONTEND=noninteractive apt-get update -q
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q nodejs npm
fi
