#!/usr/bin/env bash
# stdin → mapping → stdout through `morva run` beside jq running the same program, over N JSON
# lines of about 1 KiB each. The outputs are compared first; then hyperfine times each (best of
# RUNS) for messages per second, with the pipeline at one thread and at the default, printing to
# the null device and, at one thread, into a pipe read by cat. Each morva row also shows its CPU
# time (user and system, the mean of its runs).
#
#   bench/morva_stdio/stdin_stdout.sh [MORVA_BINARY] [N] [RUNS]
set -euo pipefail

MORVA=${1:-build/default/morva/tools/morva/morva}
N=${2:-1000000}
RUNS=${3:-3}
DIR=$(mktemp -d)
trap 'rm -rf "$DIR"' EXIT

python3 - "$N" > "$DIR/in.jsonl" <<'PY'
import json, sys
n = int(sys.argv[1])
pad = "x" * 960
for i in range(n):
    print(json.dumps({"id": i, "name": "user%d" % i, "pad": pad}, separators=(",", ":")))
PY

JQ_PROGRAM='{id: (.id * 2), name: (.name | ascii_upcase)}'
MAPPING='root.id = this.id * 2
root.name = this.name.uppercase()'

conf() {
  cat <<YAML
input:
  stdin:
    scanner:
      lines:
        max_buffer_size: 1048576
pipeline:
  threads: $1
  processors:
    - mapping: |
        root.id = this.id * 2
        root.name = this.name.uppercase()
output:
  stdout: {}
logger:
  level: none
YAML
}
conf 1 > "$DIR/one.yaml"
conf -1 > "$DIR/default.yaml"

jq -c "$JQ_PROGRAM" < "$DIR/in.jsonl" > "$DIR/jq.out"
"$MORVA" run -c "$DIR/one.yaml" < "$DIR/in.jsonl" > "$DIR/morva.out"
if ! cmp -s "$DIR/jq.out" "$DIR/morva.out"; then
  echo "outputs differ:" >&2
  diff <(head -3 "$DIR/jq.out") <(head -3 "$DIR/morva.out") >&2 || true
  exit 1
fi

# hyperfine runs the commands in turn; each one's fastest run counts.
hyperfine --style none --warmup 1 --runs "$RUNS" --export-json "$DIR/times.json" \
  -n jq "jq -c '$JQ_PROGRAM' < '$DIR/in.jsonl' > /dev/null" \
  -n one "'$MORVA' run -c '$DIR/one.yaml' < '$DIR/in.jsonl' > /dev/null" \
  -n default "'$MORVA' run -c '$DIR/default.yaml' < '$DIR/in.jsonl' > /dev/null" \
  -n jq-pipe "jq -c '$JQ_PROGRAM' < '$DIR/in.jsonl' | cat > /dev/null" \
  -n one-pipe "'$MORVA' run -c '$DIR/one.yaml' < '$DIR/in.jsonl' | cat > /dev/null" > /dev/null
fastest() { jq -r --arg n "$1" '.results[] | select(.command == $n) | .min' "$DIR/times.json"; }
cpu() {
  jq -r --arg n "$1" '.results[] | select(.command == $n) | .user + .system' "$DIR/times.json" |
    xargs printf 'CPU %.2f s'
}
jq_s=$(fastest jq)
one_s=$(fastest one)
def_s=$(fastest default)
jqp_s=$(fastest jq-pipe)
onep_s=$(fastest one-pipe)
rate() { echo "$N / $1" | bc -l | xargs printf '%.0f'; }
echo "lines: $N of ~1 KiB, best of $RUNS (hyperfine)"
echo "jq:                    $(rate "$jq_s") messages/s"
echo "morva, 1 thread:       $(rate "$one_s") messages/s ($(echo "$jq_s / $one_s" | bc -l | xargs printf '%.2f')x jq, $(cpu one))"
echo "morva, default threads: $(rate "$def_s") messages/s ($(echo "$jq_s / $def_s" | bc -l | xargs printf '%.2f')x jq, $(cpu default))"
echo "jq into a pipe:        $(rate "$jqp_s") messages/s"
echo "morva, 1 thread, pipe: $(rate "$onep_s") messages/s ($(echo "$jqp_s / $onep_s" | bc -l | xargs printf '%.2f')x jq, $(cpu one-pipe))"
