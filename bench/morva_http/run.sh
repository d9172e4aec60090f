#!/usr/bin/env bash
# The shared HTTP client beside wrk, both posting 1 KiB bodies with 64 requests in flight to one
# nginx location that answers `return 200`; then `morva run` posting as many generated 1 KiB
# messages through the `http_client` output with `max_in_flight: 64`. Builds the release
# benchmark and the morva executable first.
#   bench/morva_http/run.sh            (MORVA_BENCH_SECONDS=10, MORVA_BENCH_MESSAGES=500000)
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
seconds="${MORVA_BENCH_SECONDS:-10}"
for tool in nginx wrk; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }
done
cd "$root"
cmake --preset default >/dev/null
cmake --build --preset default --target morva_http_bench morva -j 3 >/dev/null

dir="$(mktemp -d)"
nginx_pid=""
cleanup() {
  if [ -n "$nginx_pid" ]; then kill "$nginx_pid" 2>/dev/null || true; wait "$nginx_pid" 2>/dev/null || true; fi
  rm -rf "$dir"
}
trap cleanup EXIT
source "$root/bench/morva_http/nginx.sh"
port="$(free_port)"
start_nginx "$dir" "$port" 200
url="http://127.0.0.1:$port/post"

cat > "$dir/post.lua" <<'LUA'
wrk.method = "POST"
wrk.body = string.rep("x", 1024)
wrk.headers["Content-Type"] = "application/octet-stream"
LUA
echo "load: $(uptime)"
echo "wrk -t2 -c64, 1 KiB POSTs, ${seconds}s:"
wrk -t2 -c64 -d"${seconds}s" --latency -s "$dir/post.lua" "$url" | grep -E "Requests/sec|50%|99%"
MORVA_BENCH_SECONDS="$seconds" "$root/build/default/bench/morva_http/morva_http_bench" "$url"

messages="${MORVA_BENCH_MESSAGES:-500000}"
body="$(head -c 1024 /dev/zero | tr '\0' x)"
cat > "$dir/stream.yaml" <<YAML
logger:
  level: WARN
input:
  generate:
    count: $messages
    interval: ''
    mapping: 'root = "$body"'
output:
  http_client:
    url: $url
    max_in_flight: 64
YAML
start="$(date +%s.%N)"
/usr/bin/time -f %M -o "$dir/rss.txt" \
  "$root/build/default/morva/tools/morva/morva" run -c "$dir/stream.yaml" >"$dir/morva.log" 2>&1 ||
  { cat "$dir/morva.log" >&2; exit 1; }
end="$(date +%s.%N)"
python3 -c "import sys; n, t, rss = int(sys.argv[1]), float(sys.argv[3]) - float(sys.argv[2]), int(sys.argv[4]); print(f'morva run, generate -> http_client (max_in_flight 64), {n} 1 KiB messages: {t:.2f} s, {n / t:,.0f} messages/s, peak RSS {rss / 1024:.1f} MiB')" "$messages" "$start" "$end" "$(cat "$dir/rss.txt")"
