#!/usr/bin/env bash
# pgo_train.sh AGENT: the training runs of the profile-guided release build. AGENT is the
# instrumented agent; each run adds its counts to the .gcda files beside that build's objects.
#
# The workload is what the repository itself carries, so a clean clone trains alike: every corpus
# capture replayed from its file as the throughput benchmark runs the agent (dry run, analytics,
# digest queue and sample chain on), in both capture modes, and the compressed corpus workload
# (s2_concurrent cloned with amplify.py, a quarter of its messages each compressed with snappy,
# zlib and zstd) so that the per-message paths outweigh start-up and shut-down.
#
# Any run that does not end with status 0 fails the build: a profile of a half-run agent would
# steer the optimisation towards its failure path without anyone noticing.
set -euo pipefail
cd "$(dirname "$0")/.."
agent=$(realpath "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
corpus=testdata/corpus

# The server port of a corpus capture, from the first client-to-server row of its oracle.
port_of() {
  awk -F'\t' '$6 == "C>S" { split($5, a, ":"); print a[length(a)]; exit }' "$corpus/$1.oracle.tsv"
}

run() {
  local label=$1 capture=$2 port=$3 mode=$4
  if ! "$agent" --dump-file "$capture" --binding "[::]:$port" --capture-mode "$mode" --log-type stderr \
      --host-id 7 --api-token train --dry-run --fetch-config=false --lock-dir "$work/lock-$label" \
      >"$work/$label.out" 2>"$work/$label.err"; then
    echo "pgo_train.sh: training run $label failed; its output:" >&2
    tail -n 40 "$work/$label.out" "$work/$label.err" >&2
    exit 1
  fi
  grep -q '^query events: *[1-9]' "$work/$label.out" || {
    echo "pgo_train.sh: training run $label saw no query events" >&2
    exit 1
  }
}

for c in "$corpus"/*.pcap; do
  name=$(basename "$c" .pcap)
  port=$(port_of "$name")
  for mode in SYNC ASYNC; do run "$name-$mode" "$c" "$port" "$mode"; done
done
s2port=$(port_of s2_concurrent)
python3 "$corpus/gen/amplify.py" "$corpus/s2_concurrent.pcap" "$work/s2x.pcap" --server-port "$s2port" \
  --copies "${QS_PGO_COPIES:-40}" >/dev/null
run s2x-SYNC "$work/s2x.pcap" "$s2port" SYNC
