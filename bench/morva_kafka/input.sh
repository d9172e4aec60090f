#!/usr/bin/env bash
# The `kafka_zolva` and `kafka` inputs beside `kcat -C` on the same topic and agent: one
# tavix-local and one agent on a file:// bucket, `records` 1 KiB records written with kcat over 6 partitions, then
# each reader reads the whole topic from the start and writes every value to a pipe, whose reader
# stops the clock at the last record. Prints messages/s and MB/s of each, best of `rounds`.
# morva consumes in direct mode (no group; the `kafka` input by explicit partitions) so that every
# round starts at the beginning, once handing on every record as a batch of its own and once
# batching each partition by up to 1,000 records or 100 ms.
#
#   bench/morva_kafka/input.sh [records] [rounds]     (default 200000 3)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
b=${VT_BUILD_DIR:-$root/build/default}
records=${1:-200000}
rounds=${2:-3}
tavix=$b/tavix/tavix-local
agent=$b/services/agent/app/vellumtide
morva=$b/morva/tools/morva/morva
for f in "$tavix" "$agent" "$morva"; do
  [ -x "$f" ] || { echo "missing $f: build tavix-local, vellumtide and morva" >&2; exit 1; }
done
command -v kcat >/dev/null || { echo "kcat is needed" >&2; exit 1; }
partitions=6
# shellcheck source=../local_agent.sh
. "$root/bench/local_agent.sh"

python3 -c "
import sys
out = sys.stdout.buffer
for i in range($records): out.write(b'k%d:' % (i % 1000) + b'x' * 1023 + b'\n')
" | kcat -P -b "$broker" -t bench -K: -z lz4 -X linger.ms=5 -X batch.num.messages=10000

conf() {
  cat <<YAML
http:
  enabled: false
input:
$1
$2
output:
  stdout: {}
logger:
  level: none
YAML
}
zolva="  kafka_zolva:
    seed_brokers: [\"$broker\"]
    topics: [bench]"
rdk="  kafka:
    addresses: [\"$broker\"]
    topics: [\"bench:0-$((partitions - 1))\"]"
batching="    batching:
      count: 1000
      period: 100ms"
conf "$zolva" "" >"$dir/single.yaml"
conf "$zolva" "$batching" >"$dir/batched.yaml"
conf "$rdk" "" >"$dir/rdk_single.yaml"
conf "$rdk" "$batching" >"$dir/rdk_batched.yaml"

# Reads lines until `records` arrived; prints the seconds from its start to the last one.
count='
import sys, time
start = time.monotonic()
n = 0
for _ in sys.stdin.buffer:
    n += 1
    if n == int(sys.argv[1]):
        print(f"{time.monotonic() - start:.3f}")
        sys.exit(0)
sys.exit(f"read {n} of {sys.argv[1]} records")
'
best() { sort -n | head -1; }
kcat_times=()
single_times=()
batched_times=()
rdk_single_times=()
rdk_batched_times=()
morva_round() {
  # exec: the coprocess is morva itself, so that the kill below reaches it.
  coproc M { exec "$morva" run -c "$dir/$1.yaml" 2>"$dir/morva.err"; }
  local pid=$M_PID
  python3 -c "$count" "$records" <&"${M[0]}"
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}
for _ in $(seq 1 "$rounds"); do
  kcat_times+=("$(kcat -C -o beginning -e -q -b "$broker" -t bench -f '%s\n' | python3 -c "$count" "$records")")
  single_times+=("$(morva_round single)")
  batched_times+=("$(morva_round batched)")
  rdk_single_times+=("$(morva_round rdk_single)")
  rdk_batched_times+=("$(morva_round rdk_batched)")
done
k=$(printf '%s\n' "${kcat_times[@]}" | best)
mb=$(echo "$records * 1024 / 1000000" | bc -l)
echo "records: $records of 1 KiB over 6 partitions, best of $rounds"
printf 'kcat -C:                      %8.0f messages/s  %6.1f MB/s\n' "$(echo "$records / $k" | bc -l)" "$(echo "$mb / $k" | bc -l)"
for kind in single batched rdk_single rdk_batched; do
  eval "times=(\"\${${kind}_times[@]}\")"
  m=$(printf '%s\n' "${times[@]}" | best)
  name="kafka_zolva input, ${kind}:"
  case $kind in rdk_*) name="kafka input, ${kind#rdk_}:" ;; esac
  printf '%-29s %8.0f messages/s  %6.1f MB/s  (%.2fx kcat)\n' "$name" \
    "$(echo "$records / $m" | bc -l)" "$(echo "$mb / $m" | bc -l)" "$(echo "$k / $m" | bc -l)"
done
