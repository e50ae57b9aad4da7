#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: the C++ tests, the page's unit
# and browser tests and the desktop smoke test (all through CTest), then the release package
# (scripts/package.sh) and its check against that package's own binary, then the C++ tests again
# in an AddressSanitizer + UndefinedBehaviorSanitizer build, then every fuzz target (fuzz/) for
# 20 s from its committed corpus (scripts/fuzz.sh, clang 19), which fails on any finding.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
export GSETTINGS_BACKEND=memory

BUILD_DIR=build bash scripts/build.sh
# The package check runs against the release build below, the binary users get.
(cd build && ctest --output-on-failure -j2 --timeout 600 -LE package)

BUILD_DIR=build-package bash scripts/package.sh
(cd build-package && ctest --output-on-failure --timeout 600 -L package)

BUILD_DIR=build-asan bash scripts/build.sh -DKELDORA_SANITIZE=ON -DKELDORA_BENCH=OFF -DKELDORA_WITH_SHELL=OFF
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --output-on-failure -j2 --timeout 600 -L cpp)

# A short fuzz run catches what a change breaks in the code that reads outside input; the long
# runs are fuzz/README.md's.
FUZZ_SECONDS=20 bash scripts/fuzz.sh
