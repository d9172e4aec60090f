#!/usr/bin/env bash
# The `http_server` input under load beside nginx: wrk -t4 -c64 posting 1 KiB bodies to a Debian
# nginx location that answers `return 204`, then to `morva run` with `http_server` -> `drop`,
# then the same with a `sync_response` processor answering each request. Builds the release
# morva executable first.
#   bench/morva_http/server.sh            (MORVA_BENCH_SECONDS=10)
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
seconds="${MORVA_BENCH_SECONDS:-10}"
for tool in nginx wrk; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }
done
cd "$root"
cmake --preset default >/dev/null
cmake --build --preset default --target morva -j 3 >/dev/null

dir="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$dir"
}
trap cleanup EXIT
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
wait_port() {
  for _ in $(seq 200); do
    python3 -c "import socket; socket.create_connection(('127.0.0.1', $1), 0.1)" 2>/dev/null && return 0
    sleep 0.05
  done
  echo "nothing listens on port $1" >&2
  exit 1
}

nginx_port="$(free_port)"
mkdir -p "$dir/logs"
cat > "$dir/nginx.conf" <<CONF
worker_processes 2;
daemon off;
pid $dir/nginx.pid;
error_log $dir/logs/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $dir/body;
  proxy_temp_path $dir/proxy;
  fastcgi_temp_path $dir/fastcgi;
  uwsgi_temp_path $dir/uwsgi;
  scgi_temp_path $dir/scgi;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$nginx_port;
    location / { return 204; }
  }
}
CONF
nginx -p "$dir" -c "$dir/nginx.conf" &
pids+=($!)
wait_port "$nginx_port"

cat > "$dir/post.lua" <<'LUA'
wrk.method = "POST"
wrk.body = string.rep("x", 1024)
wrk.headers["Content-Type"] = "application/octet-stream"
LUA
load() {
  echo "$1"
  wrk -t4 -c64 -d"${seconds}s" --latency -s "$dir/post.lua" "$2" | grep -E "Requests/sec|50%|99%|Non-2xx"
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
  "$root/build/default/morva/tools/morva/morva" run -c "$dir/stream.yaml" >"$dir/morva.log" 2>&1 &
  local pid=$!
  wait_port "$port"
  load "$1" "http://127.0.0.1:$port/post"
  kill "$pid"
  wait "$pid" || true
}
run_morva "morva http_server -> drop, same load:" ""
run_morva "morva http_server -> sync_response -> drop, same load:" "{ sync_response: {} }"
