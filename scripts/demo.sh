#!/usr/bin/env bash
# demo.sh: sets up, builds the release variant and runs the agent on a bundled real capture
# (MongoDB traffic of four real clients against a server on port 28051, over 127.0.0.1 and ::1).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh release
capture=testdata/captures/s1_varied.pcap
binding=[::]:28051
events=build/demo-events.jsonl
args=(--dump-file "$capture" --binding "$binding" --host-id 1 --api-token demo --dry-run --fetch-config=false
      --lock-dir build/demo-lock --log-type stderr --events-file "$events")
echo "== qs-durid-odido ${args[*]}"
build/release/bin/qs-durid-odido "${args[@]}"
echo "== the first three of $(wc -l <"$events") query events in $events"
head -n 3 "$events"
