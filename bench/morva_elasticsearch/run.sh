#!/usr/bin/env bash
# Documents of 1 KiB into a minimal bulk endpoint (bulk_server.cc, our side only: it accepts
# every operation): the elasticsearch output of `morva run` (batches of 500 made by the input,
# then by the output's batching; 64 in flight)
# beside curl posting the same bulk bodies with --data-binary, 64 at once, and beside the npm
# Elasticsearch client's bulk helper (npm_bulk.js: bodies of about as many documents, 64 in
# flight) from tests/peers. node and the client are required.
#   bench/morva_elasticsearch/run.sh   (MORVA_BENCH_DOCS=200000, MORVA_BENCH_BATCH=500)
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
docs="${MORVA_BENCH_DOCS:-200000}"
batch="${MORVA_BENCH_BATCH:-500}"
cd "$root"
peers="$root/tests/peers/node_modules"
command -v node >/dev/null || { echo "node is required" >&2; exit 1; }
[ -d "$peers/@elastic/elasticsearch" ] || {
  echo "@elastic/elasticsearch is required in tests/peers (scripts/setup)" >&2
  exit 1
}
cmake --preset default >/dev/null
cmake --build --preset default --target morva_elasticsearch_bulk_server morva -j 3 >/dev/null
morva="$root/build/default/morva/tools/morva/morva"
server="$root/build/default/bench/morva_elasticsearch/morva_elasticsearch_bulk_server"

dir="$(mktemp -d)"
coproc SERVER { exec "$server"; }
server_pid=$SERVER_PID
cleanup() { kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; rm -rf "$dir"; }
trap cleanup EXIT
read -r port <&"${SERVER[0]}"
url="http://127.0.0.1:$port"

# The document: 1 KiB of JSON once serialised ({"msg":"x…"}).
text="$(head -c 1014 /dev/zero | tr '\0' x)"
# Runs the stream of $1 (an input's batch_size, or the output's batching) and prints docs/s.
run_morva() {
  local input_batch="$1" output_batching="$2" start end
  cat > "$dir/es.yaml" <<YAML
logger: {level: WARN}
input:
  generate: {count: $docs, batch_size: $input_batch, interval: '', mapping: 'root = {"msg": "$text"}'}
output:
  elasticsearch:
    urls: [ "$url" ]
    index: bench
    sniff: false
    healthcheck: false
    max_in_flight: 64
$output_batching
YAML
  start="$(date +%s.%N)"
  "$morva" run -c "$dir/es.yaml" >/dev/null
  end="$(date +%s.%N)"
  echo "$docs / ($end - $start)" | bc
}
ours="$(run_morva "$batch" "")"
echo "morva elasticsearch: $docs documents of 1 KiB, input batches of $batch, 64 in flight: $ours docs/s"
batched="$(run_morva 1 "    batching: {count: $batch}")"
echo "morva elasticsearch: the same, batched by the output's batching ($batch): $batched docs/s"

# The same bulk bodies, written beforehand, posted by one curl with 64 transfers at once.
python3 - "$dir" "$docs" "$batch" "$text" <<'PY'
import sys
d, docs, batch, text = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
src = '{"msg":"%s"}\n' % text
n = 0
for f in range((docs + batch - 1) // batch):
    with open("%s/b%d.ndjson" % (d, f), "w") as out:
        for _ in range(min(batch, docs - n)):
            out.write('{"index":{"_index":"bench","_id":"%d"}}\n' % n)
            out.write(src)
            n += 1
PY
: > "$dir/curl.cfg"
sep=""
for f in "$dir"/b*.ndjson; do
  printf '%surl = "%s/_bulk"\ndata-binary = "@%s"\nheader = "Content-Type: application/x-ndjson"\noutput = "/dev/null"\n' \
    "$sep" "$url" "$f" >> "$dir/curl.cfg"
  sep=$'next\n'
done
start="$(date +%s.%N)"
curl -s --fail --parallel --parallel-max 64 -K "$dir/curl.cfg"
end="$(date +%s.%N)"
secs="$(echo "$end - $start" | bc -l)"
theirs="$(echo "$docs / $secs" | bc)"
echo "curl --data-binary: the same $docs documents in bulk bodies of $batch, 64 at once: $theirs docs/s"

# The npm client's bulk helper; its figure leaves out node's start.
npm="$(NODE_PATH="$peers" node "$root/bench/morva_elasticsearch/npm_bulk.js" "$url" "$docs" "$batch" "$text")"
echo "npm @elastic/elasticsearch helpers.bulk: the same $docs documents, 64 in flight: $npm docs/s"
echo "ratio beside curl: $(echo "scale=2; $ours / $theirs" | bc) x (batched: $(echo "scale=2; $batched / $theirs" | bc) x)"
echo "ratio beside the npm bulk helper: $(echo "scale=2; $ours / $npm" | bc) x (batched: $(echo "scale=2; $batched / $npm" | bc) x)"
kill -TERM "$server_pid"
cat <&"${SERVER[0]}" || true
