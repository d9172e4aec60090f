#!/usr/bin/env bash
# How soon a reader that stops at the end of a topic ends: one tavix-local and one agent on a
# file:// bucket, `records` 1 KiB records written with kcat (lz4) over `partitions` partitions,
# then `kcat -C -o beginning -e` reads them back (unbuffered, -u); prints how long the read took
# and how long kcat went on after its last record until it saw the end of every partition and
# exited (the empty fetches at the end are answered at librdkafka's fetch.wait.max.ms, 500 ms by
# default).
#
#   bench/fetch/kcat_end.sh [records] [partitions] [rounds]     (default 200000 16 3)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
b=${VT_BUILD_DIR:-$root/build/default}
records=${1:-200000}
partitions=${2:-16}
rounds=${3:-3}
tavix=$b/tavix/tavix-local
agent=$b/services/agent/app/vellumtide
for f in "$tavix" "$agent"; do
  [ -x "$f" ] || { echo "missing $f: build tavix-local and vellumtide" >&2; exit 1; }
done
command -v kcat >/dev/null || { echo "kcat is needed" >&2; exit 1; }
dir=$(mktemp -d)
mkdir "$dir/bucket"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

"$tavix" --listen 127.0.0.1:0 --data-dir "$dir/data" --address-file "$dir/addr" \
  --credentials-file "$dir/credentials.env" --default-partitions "$partitions" >"$dir/tavix.out" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -s "$dir/addr" ] && [ -s "$dir/credentials.env" ] && break; sleep 0.1; done
set -a
# shellcheck disable=SC1091
. "$dir/credentials.env"
set +a
kafka_port=$(free_port)
http_port=$(free_port)
VELLUMTIDE_METADATA_URL="http://$(cat "$dir/addr")" VELLUMTIDE_BUCKET_URL="file://$dir/bucket" \
  VELLUMTIDE_ADVERTISE_HOSTNAME_STRATEGY=local VELLUMTIDE_AVAILABILITY_ZONE=local-1a \
  "$agent" agent -kafkaPort="$kafka_port" -httpPort="$http_port" -disableLogsCollection \
  >"$dir/agent.out" 2>&1 &
pids+=($!)
broker=127.0.0.1:$kafka_port
for _ in $(seq 300); do kcat -L -b "$broker" -m 1 >/dev/null 2>&1 && break; sleep 0.1; done
kcat -L -b "$broker" -m 1 >/dev/null 2>&1 || { tail -5 "$dir/agent.out" >&2; exit 1; }

python3 -c "
import sys
line = b'x' * 1023 + b'\n'
out = sys.stdout.buffer
for _ in range($records): out.write(line)
" | kcat -P -b "$broker" -t end -z lz4 -X linger.ms=5 -X batch.num.messages=10000
for r in $(seq 1 "$rounds"); do
  kcat -C -u -o beginning -e -q -b "$broker" -t end -f '%o\n' | python3 -c "
import sys, time
start = time.monotonic()
n, last = 0, start
for _ in sys.stdin.buffer:
    n += 1
    last = time.monotonic()
end = time.monotonic()
print(f'round $r: {n} records read in {last - start:.2f} s; kcat ended {(end - last) * 1000:.0f} ms after its last record')
if n != $records: sys.exit(f'read {n} of $records records')
"
done
