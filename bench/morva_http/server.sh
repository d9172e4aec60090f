#!/usr/bin/env bash
# The `http_server` input under load beside nginx: wrk -t4 -c64 posting 1 KiB bodies to a Debian
# nginx location that answers `return 204`, then to `morva run` with `http_server` -> `drop`,
# then the same with a `sync_response` processor answering each request. Builds the release
# morva executable first.
#   bench/morva_http/server.sh            (MORVA_BENCH_SECONDS=10; MORVA_BIN=path runs that
#                                          executable instead of building one)
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
seconds="${MORVA_BENCH_SECONDS:-10}"
for tool in nginx wrk; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }
done
cd "$root"
morva="${MORVA_BIN:-}"
if [[ -z "$morva" ]]; then
  cmake --preset default >/dev/null
  cmake --build --preset default --target morva -j 3 >/dev/null
  morva="$root/build/default/morva/tools/morva/morva"
fi

dir="$(mktemp -d)"
pids=()
nginx_pid=""
cleanup() {
  for p in "${pids[@]}" $nginx_pid; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$dir"
}
trap cleanup EXIT
source "$root/bench/morva_http/nginx.sh"
nginx_port="$(free_port)"
start_nginx "$dir" "$nginx_port" 204

cat > "$dir/post.lua" <<'LUA'
wrk.method = "POST"
wrk.body = string.rep("x", 1024)
wrk.headers["Content-Type"] = "application/octet-stream"
LUA
load() {
  echo "$1"
  wrk -t4 -c64 -d"${seconds}s" --latency -s "$dir/post.lua" "$2" | grep -E "Requests/sec|^ +50%|^ +99%|Non-2xx"
}
load "nginx return 204, wrk -t4 -c64, 1 KiB POSTs, ${seconds}s:" "http://127.0.0.1:$nginx_port/post"

run_morva() {
  local port
  port="$(free_port)"
  cat > "$dir/stream.yaml" <<YAML
logger:
  level: WARN
input:
  http_server:
    address: 127.0.0.1:$port
    path: /post
pipeline:
  processors: [ $2 ]
output:
  drop: {}
YAML
  "$morva" run -c "$dir/stream.yaml" >"$dir/morva.log" 2>&1 &
  local pid=$!
  pids+=("$pid")
  wait_port "$port"
  load "$1" "http://127.0.0.1:$port/post"
  kill "$pid"
  wait "$pid" || true
}
run_morva "morva http_server -> drop, same load:" ""
run_morva "morva http_server -> sync_response -> drop, same load:" "{ sync_response: {} }"
