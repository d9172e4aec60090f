#!/usr/bin/env bash
# Into kinesalite (tests/peers), behind the ARN-mapping proxy of the Kinesis tests: the
# aws_kinesis output writing generated records, beside the npm @aws-sdk/client-kinesis making the
# same PutRecords calls (500 records each, the same number in flight) through the same proxy,
# each into a stream of its own; then the ratio.
#   bench/morva_kinesis/run.sh   (MORVA_BENCH_RECORDS=50000, MORVA_BENCH_SIZE=100,
#                                 MORVA_BENCH_IN_FLIGHT=8)
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
records="${MORVA_BENCH_RECORDS:-50000}"
size="${MORVA_BENCH_SIZE:-100}"
inflight="${MORVA_BENCH_IN_FLIGHT:-8}"
modules="$root/tests/peers/node_modules"
[ -d "$modules/kinesalite" ] || { echo "missing kinesalite under tests/peers" >&2; exit 1; }
cd "$root"
cmake --preset default >/dev/null
cmake --build --preset default --target morva_kinesis_bench -j 8 >/dev/null
bench="$root/build/default/bench/morva_kinesis/morva_kinesis_bench"

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
kport="$(free_port)"; dport="$(free_port)"; pport="$(free_port)"
node "$modules/kinesalite/cli.js" --port "$kport" --createStreamMs 0 >/dev/null 2>&1 &
kin=$!
node "$modules/dynalite/cli.js" --host 127.0.0.1 --port "$dport" >/dev/null 2>&1 &
dyn=$!
node "$root/morva/internal/impl/aws/kinesis/testdata/proxy.js" "$pport" "$kport" "$dport" >/dev/null 2>&1 &
proxy=$!
cleanup() { kill "$kin" "$dyn" "$proxy" 2>/dev/null || true; wait 2>/dev/null || true; }
trap cleanup EXIT
for p in "$kport" "$pport"; do
  for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null && break; sleep 0.1; done
done
ep="http://127.0.0.1:$pport"
NODE_PATH="$modules" node bench/morva_kinesis/sdk.js "$ep" bench-morva create
NODE_PATH="$modules" node bench/morva_kinesis/sdk.js "$ep" bench-sdk create
ours="$("$bench" "$ep" bench-morva "$records" "$size" "$inflight")"
theirs="$(NODE_PATH="$modules" node bench/morva_kinesis/sdk.js "$ep" bench-sdk "$records" "$size" "$inflight")"
echo "$ours"
echo "$theirs"
a="$(echo "$ours" | sed -E 's/.*: ([0-9.]+) records\/s/\1/')"
b="$(echo "$theirs" | sed -E 's/.*: ([0-9.]+) records\/s/\1/')"
echo "ratio morva/sdk: $(echo "scale=2; $a / $b" | bc -l)"
