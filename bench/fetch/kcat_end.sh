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
# shellcheck source=../local_agent.sh
. "$root/bench/local_agent.sh"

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
