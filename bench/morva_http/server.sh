#!/usr/bin/env bash
# The `http_server` input under load beside nginx: wrk -t4 -c64 posting 1 KiB bodies to a Debian
# nginx location that answers `return 204`, to `morva run` with `http_server` -> `drop`, and to
# one with a `sync_response` processor answering each request; the three in turn, several
# rounds, each round's ratios to nginx printed and then their spread. Builds the release morva
# executable first.
#   bench/morva_http/server.sh            (MORVA_BENCH_SECONDS=10, MORVA_BENCH_ROUNDS=3;
#                                          MORVA_BIN=path runs that executable instead of
#                                          building one; MORVA_BIN_BEFORE=path adds that
#                                          executable's two runs to each round, for a figure
#                                          before and after a change)
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
seconds="${MORVA_BENCH_SECONDS:-10}"
rounds="${MORVA_BENCH_ROUNDS:-3}"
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

# start_morva NAME PROCESSORS [EXECUTABLE]: `morva run` with an http_server input on a free
# port; the port in the variable NAME_port.
start_morva() {
  local port
  port="$(free_port)"
  cat > "$dir/$1.yaml" <<YAML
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
  "${3:-$morva}" run -c "$dir/$1.yaml" >"$dir/$1.log" 2>&1 &
  pids+=("$!")
  wait_port "$port"
  printf -v "$1_port" '%s' "$port"
}
start_morva drop ""
start_morva sync "{ sync_response: {} }"
before="${MORVA_BIN_BEFORE:-}"
if [[ -n "$before" ]]; then
  start_morva drop_before "" "$before"
  start_morva sync_before "{ sync_response: {} }" "$before"
fi

# load LABEL URL: one wrk run; prints its figures and leaves its requests/s in `rate`.
load() {
  local out
  out="$(wrk -t4 -c64 -d"${seconds}s" --latency -s "$dir/post.lua" "$2")"
  rate="$(awk '/Requests\/sec/ { print $2 }' <<<"$out")"
  printf '  %-44s %10s req/s  p50 %-8s p99 %-8s%s\n' "$1" "$rate" \
    "$(awk '$1 == "50%" { print $2 }' <<<"$out")" "$(awk '$1 == "99%" { print $2 }' <<<"$out")" \
    "$(grep -q Non-2xx <<<"$out" && echo "  (non-2xx answers)")"
}

echo "wrk -t4 -c64, 1 KiB POSTs, ${seconds}s each, ${rounds} rounds; load: $(cut -d' ' -f1-3 /proc/loadavg)"
drop_ratios=()
sync_ratios=()
drop_before_ratios=()
sync_before_ratios=()
for round in $(seq "$rounds"); do
  echo "round $round:"
  load "nginx return 204" "http://127.0.0.1:$nginx_port/post"
  nginx_rate="$rate"
  for run in drop sync ${before:+drop_before sync_before}; do
    port_var="${run}_port"
    case "$run" in
      drop*) label="morva http_server -> drop" ;;
      *) label="morva ... -> sync_response -> drop" ;;
    esac
    [[ "$run" == *_before ]] && label="$label (before)"
    load "$label" "http://127.0.0.1:${!port_var}/post"
    declare -n ratios="${run}_ratios"
    ratios+=("$(awk -v a="$rate" -v b="$nginx_rate" 'BEGIN { printf "%.3f", a / b }')")
    unset -n ratios
  done
  echo "  ratios to nginx: drop ${drop_ratios[-1]}, sync_response ${sync_ratios[-1]}${before:+; before: drop ${drop_before_ratios[-1]}, sync_response ${sync_before_ratios[-1]}}"
done
spread() { tr ' ' '\n' <<<"$*" | sort -n | awk '{ v[NR] = $1 } END { printf "median %.3f (%.3f-%.3f)", v[int((NR + 1) / 2)], v[1], v[NR] }'; }
echo "drop / nginx: $(spread "${drop_ratios[*]}"); sync_response / nginx: $(spread "${sync_ratios[*]}")"
if [[ -n "$before" ]]; then
  echo "before: drop / nginx: $(spread "${drop_before_ratios[*]}"); sync_response / nginx: $(spread "${sync_before_ratios[*]}")"
fi
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
