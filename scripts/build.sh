#!/usr/bin/env bash
# Builds the page (ui/dist) and the core into BUILD_DIR (default: build). Extra arguments go to
# the CMake configure step, e.g. -DKELDORA_SANITIZE=ON. BUILD_TARGET builds that target only.
# Compiler warnings are errors here (the developer and CI builds); -DKELDORA_WERROR=OFF among the
# arguments turns that off, as scripts/package.sh does.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-build}

if [ -f ui/package.json ]; then
  # npm ci wipes node_modules; only do it when the lockfile changed since the last install.
  if ! cmp -s ui/package-lock.json ui/node_modules/.keldora-installed-lock 2>/dev/null; then
    (cd ui && npm ci --no-audit --no-fund)
    cp ui/package-lock.json ui/node_modules/.keldora-installed-lock
  fi
  (cd ui && npm run build)
fi

# A compiler cache, when installed, makes rebuilds in other clones of the tree cheap; paths are
# hashed relative to the clone so two clones share entries.
launcher=()
if command -v ccache >/dev/null 2>&1; then
  export CCACHE_BASEDIR="$PWD"
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi

cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELDORA_WERROR=ON "${launcher[@]}" "$@"
CCACHE_BASEDIR="$PWD" cmake --build "$build_dir" -j"$(nproc)" ${BUILD_TARGET:+--target "$BUILD_TARGET"}
