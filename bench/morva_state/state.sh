#!/usr/bin/env bash
# morva's state kept in memory, in one run through `morva run`:
#
# - `dedupe` over a `memory` cache of 1 and of 16 shards, on N lines of which one in ten repeats
#   an earlier line, read from stdin in batches of up to 1,000 lines and written to stdout,
#   beside `awk '!seen[$0]++'` and `sort -u`: lines/s and peak RSS (GNU time), best of RUNS;
#   every output is checked (each distinct line once);
# - `generate` → `memory` buffer → `drop` beside the same stream without a buffer, in RUNS rounds
#   that alternate the two: messages/s of the best run of each, the ratio of every round and the
#   peak RSS (GNU time).
#
#   bench/morva_state/state.sh [MORVA_BINARY] [N] [GENERATED] [RUNS]
set -euo pipefail

MORVA=${1:-build/default/morva/tools/morva/morva}
N=${2:-10000000}
GENERATED=${3:-2000000}
RUNS=${4:-2}
DIR=$(mktemp -d)
trap 'rm -rf "$DIR"' EXIT

# Every tenth line repeats an earlier line that is itself unique.
awk -v n="$N" 'BEGIN {
  srand(1)
  for (i = 1; i <= n; i++) {
    if (i % 10 == 0) { j = int(rand() * (i - 1)) + 1; if (j % 10 == 0) j--; printf "key-%09d\n", j }
    else printf "key-%09d\n", i
  }
}' > "$DIR/in.txt"

dedupe_conf() {
  cat <<YAML
input:
  batched:
    child:
      stdin:
        scanner:
          lines: {}
    policy:
      count: 1000
      period: 50ms
pipeline:
  processors:
    - dedupe:
        cache: seen
        key: '\${! content() }'
output:
  stdout: {}
cache_resources:
  - label: seen
    memory:
      shards: $1
logger:
  level: none
YAML
}
dedupe_conf 1 > "$DIR/shards1.yaml"
dedupe_conf 16 > "$DIR/shards16.yaml"

# The best elapsed seconds of RUNS runs and the peak RSS (KiB) of that run; the output of the
# last run is left in $DIR/out.txt. Every side writes into a pipe, as it would in a shell
# pipeline.
best() {
  local best_s="" best_kb=""
  for _ in $(seq "$RUNS"); do
    /usr/bin/time -f '%e %M' -o "$DIR/time.txt" bash -c "$1 | cat > '$DIR/out.txt'"
    read -r s kb < "$DIR/time.txt"
    if [ -z "$best_s" ] || [ "$(echo "$s < $best_s" | bc -l)" = 1 ]; then
      best_s=$s
      best_kb=$kb
    fi
  done
  echo "$best_s $best_kb"
}
# Each distinct line once, in any order.
check() {
  sort "$DIR/out.txt" | cmp -s "$DIR/want.txt" - || { echo "$1: output differs" >&2; exit 1; }
}
best "sort -u < '$DIR/in.txt'" > "$DIR/sort.txt"
cp "$DIR/out.txt" "$DIR/want.txt"
read -r sort_s sort_kb < "$DIR/sort.txt"
read -r awk_s awk_kb < <(best "awk '!seen[\$0]++' < '$DIR/in.txt'")
check awk
read -r one_s one_kb < <(best "'$MORVA' run -c '$DIR/shards1.yaml' < '$DIR/in.txt'")
check "dedupe with 1 shard"
read -r six_s six_kb < <(best "'$MORVA' run -c '$DIR/shards16.yaml' < '$DIR/in.txt'")
check "dedupe with 16 shards"

rate() { echo "$N / $1" | bc -l | xargs printf '%.0f'; }
ratio() { echo "$1 / $2" | bc -l | xargs printf '%.2f'; }
mib() { echo "$1 / 1024" | bc -l | xargs printf '%.0f'; }
echo "dedupe: $N lines, 10 % repeated, best of $RUNS (GNU time)"
printf '  %-26s %10s lines/s  %6s MiB peak RSS\n' "awk '!seen[\$0]++'" "$(rate "$awk_s")" "$(mib "$awk_kb")"
printf '  %-26s %10s lines/s  %6s MiB peak RSS\n' "sort -u" "$(rate "$sort_s")" "$(mib "$sort_kb")"
printf '  %-26s %10s lines/s  %6s MiB peak RSS  (%sx sort -u, %sx awk)\n' "morva dedupe, 1 shard" \
  "$(rate "$one_s")" "$(mib "$one_kb")" "$(ratio "$sort_s" "$one_s")" "$(ratio "$awk_s" "$one_s")"
printf '  %-26s %10s lines/s  %6s MiB peak RSS  (%sx sort -u, %sx awk)\n' "morva dedupe, 16 shards" \
  "$(rate "$six_s")" "$(mib "$six_kb")" "$(ratio "$sort_s" "$six_s")" "$(ratio "$awk_s" "$six_s")"

generate_conf() {
  cat <<YAML
input:
  generate:
    count: $GENERATED
    interval: ""
    mapping: 'root = "a message of about sixty bytes, the same one every time"'
$1
output:
  drop: {}
logger:
  level: none
YAML
}
generate_conf "buffer:
  memory: {}" > "$DIR/memory.yaml"
generate_conf "" > "$DIR/none.yaml"

# Alternated, round by round, so that both sides see the same load: the elapsed seconds and
# peak RSS (KiB) of each run, and the ratio of each round.
: > "$DIR/rounds.txt"
for _ in $(seq "$RUNS"); do
  for side in none memory; do
    /usr/bin/time -f '%e %M' -o "$DIR/time.txt" "$MORVA" run -c "$DIR/$side.yaml" > /dev/null
    read -r s kb < "$DIR/time.txt"
    echo "$side $s $kb" >> "$DIR/rounds.txt"
  done
done
fastest() { awk -v n="$1" '$1 == n && (b == "" || $2 < b) { b = $2 } END { print b }' "$DIR/rounds.txt"; }
peak() { awk -v n="$1" '$1 == n && $3 > m { m = $3 } END { print m }' "$DIR/rounds.txt"; }
# The lowest, highest and mean ratio of a round (none's seconds over memory's).
spread() {
  awk '$1 == "none" { n = $2 }
       $1 == "memory" { r = n / $2; s += r; k++; if (lo == "" || r < lo) lo = r; if (r > hi) hi = r }
       END { printf "%.2f-%.2f, mean %.2f", lo, hi, s / k }' "$DIR/rounds.txt"
}
none_s=$(fastest none)
memory_s=$(fastest memory)
grate() { echo "$GENERATED / $1" | bc -l | xargs printf '%.0f'; }
none_kb=$(peak none)
memory_kb=$(peak memory)
echo "generate → drop: $GENERATED messages, best of $RUNS alternated rounds, peak RSS of all (GNU time)"
echo "  no buffer:      $(grate "$none_s") messages/s  $(mib "$none_kb") MiB peak RSS"
echo "  memory buffer:  $(grate "$memory_s") messages/s  $(mib "$memory_kb") MiB peak RSS ($(ratio "$none_s" "$memory_s")x no buffer, $(spread)x by round)"
