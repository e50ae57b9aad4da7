#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/) in build-fuzz with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs each for FUZZ_SECONDS (default 30) from its committed
# corpus, one target at a time. The committed corpus is only read: what a run finds goes to a
# temporary directory. Fails on the first crash, leak, sanitizer report or failed property; the
# input that caused it is kept in build-fuzz/artifacts/.
# Extra arguments go to libFuzzer (e.g. -runs=1000000 for a long run).
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=build-fuzz
seconds=${FUZZ_SECONDS:-30}

# The compiler cache, as in scripts/build.sh: paths hashed relative to the clone, so another
# clone's fuzz build fills it too. Warnings are errors, as in the other CI builds.
launcher=()
if command -v ccache >/dev/null 2>&1; then
  export CCACHE_BASEDIR="$PWD"
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
CC=clang-19 CXX=clang++-19 cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKELDORA_WERROR=ON -DKELDORA_FUZZ=ON -DKELDORA_WITH_SHELL=OFF -DKELDORA_BENCH=OFF \
  "${launcher[@]}"
cmake --build "$build_dir" --target fuzz_all -j"$(nproc)"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$build_dir/artifacts"
failed=()
for corpus in fuzz/corpus/*/; do
  target=$(basename "$corpus")
  mkdir -p "$scratch/$target"
  echo "== fuzz_$target: ${seconds}s"
  # New inputs are written to the first directory only; the committed one is read.
  if "$build_dir/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=60 -rss_limit_mb=4096 \
      -artifact_prefix="$build_dir/artifacts/$target-" "$@" "$scratch/$target" "$corpus" \
      >"$scratch/$target.log" 2>&1; then
    grep -E '^#[0-9]+[[:space:]]+DONE' "$scratch/$target.log" || tail -n 1 "$scratch/$target.log"
  else
    tail -n 40 "$scratch/$target.log"
    failed+=("$target")
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzzing failed: ${failed[*]}"
  exit 1
fi
echo "fuzzing: every target ran ${seconds}s without a finding"
