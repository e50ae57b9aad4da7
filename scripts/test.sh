#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: the C++ tests, the page's unit
# and browser tests and the desktop smoke test (all through CTest), then the C++ tests again in an
# AddressSanitizer + UndefinedBehaviorSanitizer build.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
export GSETTINGS_BACKEND=memory

BUILD_DIR=build bash scripts/build.sh
(cd build && ctest --output-on-failure -j2 --timeout 600)

BUILD_DIR=build-asan bash scripts/build.sh -DKELDORA_SANITIZE=ON -DKELDORA_BENCH=OFF -DKELDORA_WITH_SHELL=OFF
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --output-on-failure -j2 --timeout 600 -L cpp)
