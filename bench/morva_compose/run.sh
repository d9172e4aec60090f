#!/usr/bin/env bash
# One run of the composition benchmarks with the release build of `morva`, each beside its
# reference on the same data, reporting lines/s and peak RSS (GNU time):
#   - a `broker` `fan_out` of N lines from stdin to three `file` outputs, beside
#     `tee a b c >/dev/null`: with the broker batching BATCH lines (each file output then syncs
#     once per batch), and as configured plainly on the first PLAIN_N lines (every line its own
#     transaction, so every line is synced on its own before it is acknowledged);
#   - a `sequence` full-outer join of 2 x M documents on `uuid` from two `generate` children to
#     `stdout`, beside `jq -s 'group_by(.uuid)|map(add)'` over the same documents in two files,
#     both writing to a pipe that counts the documents; the children generate one document per
#     transaction, then GEN_BATCH per transaction.
# Usage: bench/morva_compose/run.sh [build dir] (default build/default); N and M from the
# environment (defaults 1000000 and 500000), BATCH, PLAIN_N, GEN_BATCH and ROUNDS too (defaults
# 1000, 20000, 500 and 1). With FANOUT_ONLY=1 the join rows are left out, with JOIN_ONLY=1 the
# fan-out rows.
set -euo pipefail
build=${1:-build/default}
morva=$build/morva/tools/morva/morva
n=${N:-1000000}
m=${M:-500000}
batch=${BATCH:-1000}
plain_n=${PLAIN_N:-20000}
gen_batch=${GEN_BATCH:-500}
rounds=${ROUNDS:-1}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

measure() {  # label, lines, command...: prints label, seconds, lines/s, peak RSS in KiB
  local label=$1 lines=$2 start end secs rss
  shift 2
  start=$(date +%s.%N)
  /usr/bin/time -f '%M' -o "$work/time" "$@" > /dev/null 2> "$work/err" || {
    cat "$work/err" >&2
    return 1
  }
  end=$(date +%s.%N)
  secs=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }')
  read -r rss < "$work/time"
  awk -v l="$label" -v s="$secs" -v n="$lines" -v r="$rss" \
    'BEGIN { printf "%-22s %8.3f s %12.0f lines/s %10d KiB peak RSS\n", l, s, n / (s > 0 ? s : 0.001), r }'
  echo "$label	$secs	$lines" >> "$work/rates"
}

if [ "${JOIN_ONLY:-0}" != 1 ]; then
seq 1 "$n" | sed 's/^/line number /' > "$work/lines.txt"

cat > "$work/fanout.yaml" <<YAML
input:
  stdin: {}
output:
  broker:
    pattern: fan_out
    outputs:
      - file: { path: $work/a.txt, codec: lines }
      - file: { path: $work/b.txt, codec: lines }
      - file: { path: $work/c.txt, codec: lines }
logger:
  level: WARN
  file: { path: $work/morva.log }
YAML
sed "s/^    pattern: fan_out/    pattern: fan_out\n    batching: { count: $batch, period: 100ms }/" \
  "$work/fanout.yaml" > "$work/fanout_batched.yaml"
head -n "$plain_n" "$work/lines.txt" > "$work/plain.txt"
# The fan-out rows and tee alternate, ROUNDS rounds of them; each round's ratio is taken within
# the round.
for round in $(seq "$rounds"); do
  : > "$work/rates"
  measure "morva fan_out batched" "$n" sh -c "$morva run -c $work/fanout_batched.yaml < $work/lines.txt"
  for f in a b c; do cmp -s "$work/lines.txt" "$work/$f.txt" || echo "batched fan_out output $f differs" >&2; done
  rm -f "$work"/[abc].txt
  measure "morva fan_out plain" "$plain_n" sh -c "$morva run -c $work/fanout.yaml < $work/plain.txt"
  for f in a b c; do cmp -s "$work/plain.txt" "$work/$f.txt" || echo "fan_out output $f differs" >&2; done
  rm -f "$work"/[abc].txt
  measure "tee a b c" "$n" sh -c "tee $work/ta $work/tb $work/tc < $work/lines.txt"
  awk -F'\t' -v r="$round" '{ rate[$1] = $3 / ($2 > 0 ? $2 : 0.001) }
    END { t = rate["tee a b c"]; printf "round %d: batched / tee = %.4fx, plain / tee = %.4fx (aim >= 0.3x)\n",
          r, rate["morva fan_out batched"] / t, rate["morva fan_out plain"] / t }' "$work/rates"
done
fi
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"

[ "${FANOUT_ONLY:-0}" = 1 ] && exit 0

cat > "$work/join.yaml" <<YAML
input:
  sequence:
    sharded_join:
      type: full-outer
      id_path: uuid
      merge_strategy: array
    inputs:
      - generate:
          count: $m
          interval: ""
          mapping: 'root = {"uuid": "u" + count("a").string(), "name": "user"}'
      - generate:
          count: $m
          interval: ""
          mapping: 'root = {"uuid": "u" + count("b").string(), "hobby": "golf"}'
output:
  stdout: { codec: lines }
logger:
  level: WARN
  file: { path: $work/morva.log }
YAML
measure "morva sequence join" "$((2 * m))" sh -c "$morva run -c $work/join.yaml | wc -l > $work/joined"
sed "s/^          interval: \"\"/          interval: \"\"\n          batch_size: $gen_batch/" \
  "$work/join.yaml" > "$work/join_batched.yaml"
measure "morva join, batches" "$((2 * m))" sh -c "$morva run -c $work/join_batched.yaml | wc -l > $work/joined_batched"
awk -v m="$m" 'BEGIN { for (i = 1; i <= m; i++) printf "{\"uuid\":\"u%d\",\"name\":\"user\"}\n", i }' > "$work/users.jsonl"
awk -v m="$m" 'BEGIN { for (i = 1; i <= m; i++) printf "{\"uuid\":\"u%d\",\"hobby\":\"golf\"}\n", i }' > "$work/hobbies.jsonl"
measure "jq group_by join" "$((2 * m))" sh -c "jq -c -s 'group_by(.uuid)|map(add)|.[]' $work/users.jsonl $work/hobbies.jsonl | wc -l > $work/jq_joined"
echo "joined documents: morva $(cat "$work/joined"), with batches $(cat "$work/joined_batched"), jq $(cat "$work/jq_joined") (expected $m)"
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
