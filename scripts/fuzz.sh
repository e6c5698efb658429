#!/usr/bin/env bash
# fuzz.sh [seconds]: runs every built fuzz target for a bounded time, seeded from fuzz/corpus/<name>.
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-${QS_FUZZ_SECONDS:-10}}
shopt -s nullglob
failed=0; ran=0
for t in build/fuzz/fuzz/*/fuzz_* build/fuzz/fuzz/fuzz_*; do
  [[ -x "$t" && -f "$t" ]] || continue
  name=$(basename "$t")
  work=$(mktemp -d)
  if [[ -d "fuzz/corpus/$name" ]]; then cp -r "fuzz/corpus/$name/." "$work/"; fi
  echo "fuzz: $name for ${secs}s"
  if ! "$t" -max_total_time="$secs" -rss_limit_mb=2048 -timeout=10 -print_final_stats=0 "$work" \
       >"build/fuzz/$name.log" 2>&1; then
    echo "fuzz: $name FAILED"; tail -40 "build/fuzz/$name.log"; failed=$((failed + 1))
  fi
  ran=$((ran + 1))
  rm -rf "$work"
done
echo "fuzz: $((ran - failed)) passed, $failed failed"
((failed == 0))
