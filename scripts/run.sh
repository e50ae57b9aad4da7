#!/usr/bin/env bash
# Installs what is missing, builds, and runs Keldora: a window where there is a display, otherwise
# web mode (the page on a loopback address, printed on start).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
BUILD_DIR=build bash scripts/build.sh
exec ./build/keldora "$@"
