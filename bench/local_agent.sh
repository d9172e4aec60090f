# Sourced by the benchmark scripts: one tavix-local and one agent on a file:// bucket in a fresh
# folder $dir, stopped and removed when the script exits. Needs $tavix and $agent (the binaries)
# and $partitions (topics created on first use get that many); sets $broker.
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
