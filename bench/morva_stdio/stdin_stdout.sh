#!/usr/bin/env bash
# stdin → mapping → stdout through `morva run` beside jq running the same program, over N JSON
# lines of about 1 KiB each. The outputs are compared first; then each tool's best of RUNS
# wall-clock times gives messages per second, with the pipeline at one thread and at the default.
#
#   bench/morva_stdio/stdin_stdout.sh [MORVA_BINARY] [N] [RUNS]
set -euo pipefail

MORVA=${1:-build/default/morva/tools/morva/morva}
N=${2:-200000}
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

best() {  # best wall-clock seconds of RUNS runs of the command
  local best_s=""
  for _ in $(seq "$RUNS"); do
    local start end
    start=$(date +%s.%N)
    bash -c "$1" > "$DIR/out.tmp"
    end=$(date +%s.%N)
    local s
    s=$(echo "$end - $start" | bc -l)
    if [[ -z $best_s ]] || (( $(echo "$s < $best_s" | bc -l) )); then best_s=$s; fi
  done
  echo "$best_s"
}

jq -c "$JQ_PROGRAM" < "$DIR/in.jsonl" > "$DIR/jq.out"
"$MORVA" run -c "$DIR/one.yaml" < "$DIR/in.jsonl" > "$DIR/morva.out"
if ! cmp -s "$DIR/jq.out" "$DIR/morva.out"; then
  echo "outputs differ:" >&2
  diff <(head -3 "$DIR/jq.out") <(head -3 "$DIR/morva.out") >&2 || true
  exit 1
fi

jq_s=$(best "jq -c '$JQ_PROGRAM' < '$DIR/in.jsonl'")
one_s=$(best "'$MORVA' run -c '$DIR/one.yaml' < '$DIR/in.jsonl'")
def_s=$(best "'$MORVA' run -c '$DIR/default.yaml' < '$DIR/in.jsonl'")
rate() { echo "$N / $1" | bc -l | xargs printf '%.0f'; }
echo "lines: $N of ~1 KiB, best of $RUNS"
echo "jq:                    $(rate "$jq_s") messages/s"
echo "morva, 1 thread:       $(rate "$one_s") messages/s ($(echo "$jq_s / $one_s" | bc -l | xargs printf '%.2f')x jq)"
echo "morva, default threads: $(rate "$def_s") messages/s ($(echo "$jq_s / $def_s" | bc -l | xargs printf '%.2f')x jq)"
