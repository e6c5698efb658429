#!/usr/bin/env bash
# Sets up, builds every variant and runs all tests: the plain build, AddressSanitizer +
# UndefinedBehaviorSanitizer, ThreadSanitizer for the concurrency tests, and a short fuzz run.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=$(nproc)

echo "== release build"; bash scripts/build.sh release
ctest --test-dir build/release --output-on-failure -j"$jobs"

echo "== asan+ubsan build"; bash scripts/build.sh asan
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/asan --output-on-failure -j"$jobs"

echo "== tsan build"; bash scripts/build.sh tsan
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir build/tsan --output-on-failure -j"$jobs"

echo "== fuzz smoke"; bash scripts/build.sh fuzz
bash scripts/fuzz.sh "${QS_FUZZ_SECONDS:-10}"
