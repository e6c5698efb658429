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
echo "== qs-durid-odido --dump-file $capture --binding $binding --log-type stderr --events-file $events"
build/release/bin/qs-durid-odido --dump-file "$capture" --binding "$binding" --log-type stderr --events-file "$events"
echo "== the first three of $(wc -l <"$events") query events in $events"
head -n 3 "$events"
