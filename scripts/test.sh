#!/usr/bin/env bash
# Runs every suite and ends with one line "N passed, N failed":
#   C++ unit tests built with AddressSanitizer and UBSan (ctest, build-asan/),
#   the type check, and the TypeScript suites: client units, the service over
#   real HTTP and Socket.IO, end to end in Chromium and in the desktop host.
set -uo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
source scripts/cmake-launcher.sh
export OSTREL_SERVICE_BIN="$PWD/build/service/ostrel-service"
export OSTREL_HOST_BIN="$PWD/build/host/ostrel"
mkdir -p build

fail() { echo "test: $*" >&2; echo "0 passed, 1 failed"; exit 1; }

scripts/build.sh || fail "build failed"

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DOSTREL_SANITIZE=ON -DOSTREL_TESTS=ON "${launcher[@]}" >/dev/null \
  || fail "configuring the sanitizer build failed"
cmake --build build-asan -j "$jobs" || fail "sanitizer build failed"

cpp_passed=0 cpp_failed=0
ctest_log=build/ctest.log
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs" 2>&1 | tee "$ctest_log"
if line=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$ctest_log"); then
  total=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$line")
  cpp_failed=$(sed -E 's/.* ([0-9]+) tests failed.*/\1/' <<<"$line")
  cpp_passed=$((total - cpp_failed))
elif ! grep -q 'No tests were found' "$ctest_log"; then
  cpp_failed=1
fi

# Each suite's outcome is repeated at the end, where a truncated log still shows it.
summary=()
summary+=("C++ units: ${cpp_passed} passed, ${cpp_failed} failed")
[ "$cpp_failed" -gt 0 ] && summary+=("  $(grep -E '^\s+[0-9]+ - .*\((Failed|SEGFAULT|Timeout|Subprocess aborted|Exception)\)' "$ctest_log" | tr -s ' ' | paste -sd';')")

# Host, service and media share code only through common/.
layers_failed=0
node scripts/check-layers.mjs build || layers_failed=1
summary+=("layers: $([ $layers_failed -eq 0 ] && echo clean || echo "crossed (see scripts/check-layers.mjs above)")")

fuzz_failed=0
if [ -x scripts/fuzz.sh ]; then
  scripts/fuzz.sh 2>&1 | tee build/fuzz.log
  [ "${PIPESTATUS[0]}" -eq 0 ] || fuzz_failed=1
fi
summary+=("fuzzers: $([ $fuzz_failed -eq 0 ] && echo clean || grep -E '^fuzz: .*(failed|found)' build/fuzz.log | paste -sd';')")

typecheck_failed=0
npm run --silent typecheck || typecheck_failed=1
summary+=("type check: $([ $typecheck_failed -eq 0 ] && echo clean || echo failed)")

# One project at a time: the end-to-end suites start real processes and
# browsers, and must not share two cores with the unit suites.
ts_passed=0 ts_failed=0
for project in client service e2e; do
  report="$PWD/build/vitest-$project.json"
  rm -f "$report"
  npx vitest run --project "$project" --reporter=default --reporter=json --outputFile.json="$report"
  if [ -f "$report" ]; then
    read -r p f < <(node -e 'const r=require(process.argv[1]);console.log(r.numPassedTests, r.numFailedTests + (!r.success && !r.numFailedTests ? 1 : 0))' "$report")
    ts_passed=$((ts_passed + p)) ts_failed=$((ts_failed + f))
    summary+=("$project: $p passed, $f failed")
    [ "$f" -gt 0 ] && summary+=("$(node -e '
      const r = require(process.argv[1]);
      for (const file of r.testResults)
        for (const t of file.assertionResults.filter((a) => a.status === "failed"))
          console.log("  " + file.name.replace(process.cwd() + "/", "") + " › " + t.fullName + ": " +
            String(t.failureMessages[0] ?? "").split("\n")[0].slice(0, 300));
      for (const file of r.testResults.filter((f) => f.status === "failed" && !f.assertionResults.length))
        console.log("  " + file.name.replace(process.cwd() + "/", "") + ": " + String(file.message).slice(0, 300));
    ' "$report")")
  else
    ts_failed=$((ts_failed + 1))
    summary+=("$project: no report")
  fi
done

passed=$((cpp_passed + ts_passed))
failed=$((cpp_failed + layers_failed + fuzz_failed + ts_failed + typecheck_failed))
printf '%s\n' "${summary[@]}"
echo "ostrel: ${passed} passed, ${failed} failed"
[ "$failed" -eq 0 ]
