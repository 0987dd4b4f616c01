#!/usr/bin/env bash
# Builds every libFuzzer target under service/fuzz, host/fuzz and media/fuzz with clang
# (build-fuzz/) and runs each for a bounded time (OSTREL_FUZZ_SECONDS, 10 by
# default) on its own corpus directory and its seeds. Fails when a target
# crashes, leaks or trips a sanitizer.
set -uo pipefail
cd "$(dirname "$0")/.."
seconds=${OSTREL_FUZZ_SECONDS:-10}
jobs=$(nproc)
source scripts/cmake-launcher.sh

if ! command -v clang++ >/dev/null; then
  echo "fuzz: clang++ not found, skipping" >&2
  exit 0
fi
shopt -s nullglob
targets=(service/fuzz/*.cpp host/fuzz/*.cpp media/fuzz/*.cpp)
[ ${#targets[@]} -eq 0 ] && exit 0

# The code under test itself carries coverage instrumentation, not only the
# fuzz entry points, so that libFuzzer can steer into the parsers. The host's
# targets need none of the built interface: the test fixture stands in for it.
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link" \
  -DOSTREL_BUILD_HOST=ON -DOSTREL_WEB_OUT="$PWD/host/tests/fixtures/web" \
  -DOSTREL_TESTS=OFF -DOSTREL_FUZZ=ON -DOSTREL_SANITIZE=ON "${launcher[@]}" >/dev/null \
  || { echo "fuzz: configuring build-fuzz failed" >&2; exit 1; }

failed=0
for source in "${targets[@]}"; do
  part=${source%%/*}
  name=$(basename "$source" .cpp)
  if ! cmake --build build-fuzz -j "$jobs" --target "$name" >/dev/null; then
    echo "fuzz: building $name failed" >&2
    failed=1
    continue
  fi
  corpus="build-fuzz/corpus/$name"
  mkdir -p "$corpus"
  seeds="$part/fuzz/seeds/$name"
  dirs=("$corpus")
  [ -d "$seeds" ] && dirs+=("$seeds")
  echo "fuzz: $name for ${seconds}s"
  if ! "build-fuzz/$part/$name" -max_total_time="$seconds" -max_len=8192 -timeout=10 \
      -rss_limit_mb=2048 -artifact_prefix="build-fuzz/$name-" "${dirs[@]}" \
      >"build-fuzz/$name.log" 2>&1; then
    # The first line that names the failure goes into the summary line.
    reason=$(grep -m1 -E "what\(\):|ERROR: |SUMMARY: " "build-fuzz/$name.log" | cut -c1-200)
    echo "fuzz: $name found a failure (build-fuzz/$name.log): $reason" >&2
    tail -40 "build-fuzz/$name.log" >&2
    failed=1
  fi
done
exit "$failed"
