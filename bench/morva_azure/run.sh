#!/usr/bin/env bash
# Into azurite (tests/peers): the azure_blob_storage output of `morva run` writing generated
# blobs, beside the npm @azure/storage-blob SDK uploading the same blobs and a pkg/blob azblob
# PutBlob loop; then the azure_queue_storage output beside @azure/storage-queue. All with 64 in
# flight. Builds the release morva and the PutBlob loop first.
#   bench/morva_azure/run.sh   (MORVA_BENCH_BLOBS=20000, MORVA_BENCH_SIZE=4096,
#                               MORVA_BENCH_MESSAGES=20000)
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
blobs="${MORVA_BENCH_BLOBS:-20000}"
size="${MORVA_BENCH_SIZE:-4096}"
messages="${MORVA_BENCH_MESSAGES:-20000}"
modules="$root/tests/peers/node_modules"
[ -d "$modules/azurite" ] || { echo "missing azurite under tests/peers" >&2; exit 1; }
cd "$root"
cmake --preset default >/dev/null
cmake --build --preset default --target morva_azure_putblob_bench morva -j 3 >/dev/null
morva="$root/build/default/morva/tools/morva/morva"

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
dir="$(mktemp -d)"
bport="$(free_port)"; qport="$(free_port)"; tport="$(free_port)"
node "$modules/azurite/dist/src/azurite.js" --silent --inMemoryPersistence --skipApiVersionCheck \
  --blobHost 127.0.0.1 --blobPort "$bport" --queueHost 127.0.0.1 --queuePort "$qport" \
  --tableHost 127.0.0.1 --tablePort "$tport" >/dev/null 2>&1 &
azurite=$!
cleanup() { kill "$azurite" 2>/dev/null || true; wait "$azurite" 2>/dev/null || true; rm -rf "$dir"; }
trap cleanup EXIT
for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$qport") 2>/dev/null && break; sleep 0.1; done
blob_ep="http://127.0.0.1:$bport/devstoreaccount1"
queue_ep="http://127.0.0.1:$qport/devstoreaccount1"
export AZURITE_BLOB_ENDPOINT_PORT="$bport" AZURITE_QUEUE_ENDPOINT_PORT="$qport"
export AZURITE_TABLE_ENDPOINT_PORT="$tport"

# Runs a stream and prints its wall time in seconds.
timed_run() {
  local start end
  start="$(date +%s.%N)"
  "$morva" run -c "$1" >/dev/null
  end="$(date +%s.%N)"
  echo "$end - $start" | bc -l
}

body="$(head -c "$size" /dev/zero | tr '\0' x)"
cat > "$dir/blob.yaml" <<YAML
logger: {level: WARN}
input:
  generate: {count: $blobs, interval: '', mapping: 'root = "$body"'}
output:
  azure_blob_storage:
    storage_connection_string: "UseDevelopmentStorage=true;"
    container: morva
    path: 'm-\${! count("f") }.bin'
    max_in_flight: 64
YAML
secs="$(timed_run "$dir/blob.yaml")"
echo "morva azure_blob_storage: $blobs blobs of $size bytes, 64 in flight: $(echo "$blobs / $secs" | bc) blobs/s, $(echo "scale=1; $blobs * $size / $secs / 1000000" | bc) MB/s"
NODE_PATH="$modules" node "$root/bench/morva_azure/sdk.js" blob "$blob_ep" sdk "$blobs" "$size" 64
"$root/build/default/bench/morva_azure/morva_azure_putblob_bench" "$blob_ep" loop "$blobs" "$size"

cat > "$dir/queue.yaml" <<YAML
logger: {level: WARN}
input:
  generate: {count: $messages, interval: '', mapping: 'root = "$(head -c 256 /dev/zero | tr '\0' x)"'}
output:
  azure_queue_storage:
    storage_connection_string: "UseDevelopmentStorage=true;"
    queue_name: morva
    max_in_flight: 64
YAML
secs="$(timed_run "$dir/queue.yaml")"
echo "morva azure_queue_storage: $messages messages of 256 bytes, 64 in flight: $(echo "$messages / $secs" | bc) messages/s"
NODE_PATH="$modules" node "$root/bench/morva_azure/sdk.js" queue "$queue_ep" sdk "$messages" 256 64
