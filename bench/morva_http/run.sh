#!/usr/bin/env bash
# The shared HTTP client beside wrk, both posting 1 KiB bodies with 64 requests in flight to one
# nginx location that answers `return 200`; then `morva run` posting generated 1 KiB messages
# through the `http_client` output with `max_in_flight: 64`. The three in turn, several rounds,
# each round's ratios to wrk printed and then their spread. Builds the release benchmark and the
# morva executable first.
#   bench/morva_http/run.sh            (MORVA_BENCH_SECONDS=10, MORVA_BENCH_MESSAGES=500000,
#                                       MORVA_BENCH_ROUNDS=3; MORVA_BIN=path runs that
#                                       executable instead of the one built; MORVA_BIN_BEFORE=path
#                                       adds that executable's run to each round, for a figure
#                                       before and after a change)
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
seconds="${MORVA_BENCH_SECONDS:-10}"
rounds="${MORVA_BENCH_ROUNDS:-3}"
for tool in nginx wrk; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }
done
cd "$root"
cmake --preset default >/dev/null
cmake --build --preset default --target morva_http_bench morva -j 3 >/dev/null
morva="${MORVA_BIN:-$root/build/default/morva/tools/morva/morva}"
before="${MORVA_BIN_BEFORE:-}"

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

# stream EXECUTABLE: one `morva run` of the stream; prints its figures and leaves its messages/s
# in `rate`.
stream() {
  local start end
  start="$(date +%s.%N)"
  /usr/bin/time -f %M -o "$dir/rss.txt" "$1" run -c "$dir/stream.yaml" >"$dir/morva.log" 2>&1 ||
    { cat "$dir/morva.log" >&2; exit 1; }
  end="$(date +%s.%N)"
  rate="$(python3 -c "import sys; print(round(int(sys.argv[1]) / (float(sys.argv[3]) - float(sys.argv[2]))))" "$messages" "$start" "$end")"
  printf '  %-52s %10s messages/s, peak RSS %s MiB\n' "$2" "$rate" \
    "$(awk '{ printf "%.1f", $1 / 1024 }' "$dir/rss.txt")"
}

echo "wrk -t2 -c64 and 64 in flight, 1 KiB POSTs, ${seconds}s; ${messages} messages a stream run;" \
  "${rounds} rounds; load: $(cut -d' ' -f1-3 /proc/loadavg)"
client_ratios=()
stream_ratios=()
before_ratios=()
for round in $(seq "$rounds"); do
  echo "round $round:"
  out="$(wrk -t2 -c64 -d"${seconds}s" --latency -s "$dir/post.lua" "$url")"
  wrk_rate="$(awk '/Requests\/sec/ { print $2 }' <<<"$out")"
  printf '  %-52s %10s req/s  p50 %-8s p99 %s\n' "wrk" "$wrk_rate" \
    "$(awk '$1 == "50%" { print $2 }' <<<"$out")" "$(awk '$1 == "99%" { print $2 }' <<<"$out")"
  out="$(MORVA_BENCH_SECONDS="$seconds" "$root/build/default/bench/morva_http/morva_http_bench" "$url")"
  echo "  $out"
  client_rate="$(sed -E 's/.*: ([0-9]+) requests\/s.*/\1/' <<<"$out")"
  client_ratios+=("$(awk -v a="$client_rate" -v b="$wrk_rate" 'BEGIN { printf "%.3f", a / b }')")
  stream "$morva" "morva run, generate -> http_client"
  stream_ratios+=("$(awk -v a="$rate" -v b="$wrk_rate" 'BEGIN { printf "%.3f", a / b }')")
  if [[ -n "$before" ]]; then
    stream "$before" "morva run, generate -> http_client (before)"
    before_ratios+=("$(awk -v a="$rate" -v b="$wrk_rate" 'BEGIN { printf "%.3f", a / b }')")
  fi
  echo "  ratios to wrk: client ${client_ratios[-1]}, stream ${stream_ratios[-1]}${before:+, before ${before_ratios[-1]}}"
done
spread() { tr ' ' '\n' <<<"$*" | sort -n | awk '{ v[NR] = $1 } END { printf "median %.3f (%.3f-%.3f)", v[int((NR + 1) / 2)], v[1], v[NR] }'; }
echo "client / wrk: $(spread "${client_ratios[*]}"); stream / wrk: $(spread "${stream_ratios[*]}")"
if [[ -n "$before" ]]; then echo "before: stream / wrk: $(spread "${before_ratios[*]}")"; fi
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
