#!/usr/bin/env bash
# Throughput of the whole agent process against the bare libpcap read of the same capture, in one
# run, on this machine:
#
#   bench/mongo/throughput.sh [BUILD_DIR=build/release]
#
# Rows, each a separate process measured with /usr/bin/time (CPU = user + system seconds of the
# whole process, peak RSS):
#   - bare:   bench_pcap_read, every frame read with libpcap and nothing else;
#   - sync:   qs-durid-odido --dump-file, --dry-run, no events file, analytics, digest queue and
#             sample chain on (the defaults), capture mode SYNC;
#   - async:  the same with capture mode ASYNC (a worker per connection);
#   - tshark: its MongoDB dissector on the first TSHARK_FRAMES frames, scaled by frames per pair.
# for two workloads: the benchmark capture (BENCH_CAPTURE, default
# /tmp/mongo-bench-dev/bench_big.pcap from the corpus's gen/bench.sh, server port 28060; skipped
# when absent) and the compressed corpus workload (s2_concurrent cloned COPIES times with
# testdata/corpus/gen/amplify.py into /tmp; a quarter of its messages each compressed with snappy,
# zlib and zstd).
#
# pairs is the agent's own count of query events ("query events:" of its summary); "lost" the
# events the analytics could not take in time (the fan-out's "lost" line); ratio is the row's CPU
# over the bare read's. Wall-clock figures are noisy on a shared machine; CPU figures less so.
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=${1:-build/release}
AGENT=${AGENT:-$BUILD/bin/qs-durid-odido}  # AGENT=path: another build of the agent, to compare
BARE=$BUILD/bench/mongo/bench_pcap_read
BENCH_CAPTURE=${BENCH_CAPTURE:-/tmp/mongo-bench-dev/bench_big.pcap}
BENCH_PORT=${BENCH_PORT:-28060}
COPIES=${COPIES:-400}
TSHARK_FRAMES=${TSHARK_FRAMES:-200000}
for f in "$AGENT" "$BARE"; do
  [ -x "$f" ] || { echo "throughput.sh: $f not built (cmake --build $BUILD --target qs-durid-odido bench_pcap_read)" >&2; exit 2; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# time_of LABEL CMD...: runs CMD, leaving "user sys wall rss_kb" in $work/LABEL.time and its output in
# $work/LABEL.out / .err.
time_of() {
  local label=$1
  shift
  /usr/bin/time -o "$work/$label.time" -f "%U %S %e %M" "$@" >"$work/$label.out" 2>"$work/$label.err"
}

agent() {
  local label=$1 file=$2 port=$3 mode=$4
  time_of "$label" "$AGENT" --dump-file "$file" --binding "[::]:$port" --capture-mode "$mode" --log-type stderr \
    --host-id 7 --api-token bench --dry-run --fetch-config=false --lock-dir "$work/locks-$label"
}

printf '%-12s %-6s %8s %8s %10s %12s %12s %7s %9s %8s\n' workload run cpu_s wall_s pairs pairs/cpu_s pairs/wall_s ratio rss_MiB lost
row() {
  local workload=$1 label=$2 run=$3 pairs=$4 scale=${5:-1}
  read -r user sys wall rss <"$work/$label.time"
  read -r buser bsys _ _ <"$work/$workload-bare.time"
  local lost
  lost=$( (grep -o 'lost [0-9]* events ([0-9]* in all)' "$work/$label.err" || true) | tail -1 | sed 's/.*(\([0-9]*\) in all)/\1/')
  awk -v w="$workload" -v r="$run" -v u="$user" -v s="$sys" -v e="$wall" -v m="$rss" -v p="$pairs" -v k="$scale" \
      -v bu="$buser" -v bs="$bsys" -v l="${lost:-0}" 'BEGIN {
    c = (u + s) * k; wall = e * k; b = bu + bs;
    printf "%-12s %-6s %8.2f %8.2f %10d %12.0f %12.0f %7.2f %9.1f %8s\n", w, r, c, wall, p, (c > 0 ? p / c : 0),
           (wall > 0 ? p / wall : 0), (b > 0 ? c / b : 0), m / 1024, (r == "bare" || r == "tshark" ? "-" : l) }'
}

measure() {
  local workload=$1 file=$2 port=$3
  time_of "$workload-bare" "$BARE" "$file"
  agent "$workload-sync" "$file" "$port" SYNC
  agent "$workload-async" "$file" "$port" ASYNC
  local pairs frames
  pairs=$(sed -n 's/^query events: *\([0-9]*\).*/\1/p' "$work/$workload-sync.out")
  frames=$(sed -n 's/^frames \([0-9]*\).*/\1/p' "$work/$workload-bare.out")
  row "$workload" "$workload-bare" bare "$pairs"
  row "$workload" "$workload-sync" sync "$pairs"
  row "$workload" "$workload-async" async "$(sed -n 's/^query events: *\([0-9]*\).*/\1/p' "$work/$workload-async.out")"
  if command -v tshark >/dev/null 2>&1 && [ "${frames:-0}" -gt 0 ]; then
    local n=$((TSHARK_FRAMES < frames ? TSHARK_FRAMES : frames))
    time_of "$workload-tshark" tshark -n -r "$file" -c "$n" -d "tcp.port==$port,mongo" -T fields -e mongo.opcode
    # Scaled to the whole capture: tshark's time per frame times the capture's frames.
    row "$workload" "$workload-tshark" tshark "$pairs" "$(awk -v f="$frames" -v n="$n" 'BEGIN { print f / n }')"
  fi
  grep -h "digest shape cache" "$work/$workload-sync.err" | sed "s/^.*\] /  $workload sync: /" || true
}

if [ -f "$BENCH_CAPTURE" ]; then
  measure bench "$BENCH_CAPTURE" "$BENCH_PORT"
else
  echo "($BENCH_CAPTURE not found: run the corpus's gen/bench.sh to make it)" >&2
fi

s2=testdata/corpus/s2_concurrent
s2port=$(awk -F'\t' '$6 == "C>S" { split($5, a, ":"); print a[length(a)]; exit }' "$s2.oracle.tsv")
clone=/tmp/qs_throughput_s2x$COPIES.pcap
if [ ! -f "$clone" ]; then
  python3 testdata/corpus/gen/amplify.py "$s2.pcap" "$clone.tmp" --server-port "$s2port" --copies "$COPIES" >/dev/null
  mv "$clone.tmp" "$clone"
fi
measure compressed "$clone" "$s2port"
