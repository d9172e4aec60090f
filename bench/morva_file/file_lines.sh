#!/usr/bin/env bash
# file → lines → file through `morva run` (the `file` input with the `lines` scanner into the
# `file` output with the `lines` codec) beside `mawk '{print}'` and `cat` on the same file of
# 100-byte lines. The outputs are compared with the input first; then hyperfine times each (best
# of RUNS) and the MB/s of each is printed. The `file` output syncs every message it
# acknowledges, so a second morva row, `morva_stdout`, writes through `stdout` redirected to a
# file, which measures the input and the stream without the per-message sync.
#
#   bench/morva_file/file_lines.sh [MORVA_BINARY] [MIB] [RUNS]
set -euo pipefail

MORVA=${1:-build/default/morva/tools/morva/morva}
MIB=${2:-1024}
RUNS=${3:-2}
DIR=$(mktemp -d)
trap 'rm -rf "$DIR"' EXIT

python3 - "$MIB" > "$DIR/in.txt" <<'PY'
import sys
total = int(sys.argv[1]) * 1024 * 1024
line = ("x" * 90)
out = sys.stdout
n = 0
i = 0
while n < total:
    s = "%09d" % i + line + "\n"  # 100 bytes
    out.write(s)
    n += len(s)
    i += 1
PY
BYTES=$(stat -c %s "$DIR/in.txt")

cat > "$DIR/run.yaml" <<YAML
input:
  file:
    paths: [ "$DIR/in.txt" ]
    scanner:
      lines: {}
output:
  file:
    path: "$DIR/out.txt"
    codec: lines
logger:
  level: none
YAML

cat > "$DIR/stdout.yaml" <<YAML
input:
  file:
    paths: [ "$DIR/in.txt" ]
    scanner:
      lines: {}
output:
  stdout: {}
logger:
  level: none
YAML

"$MORVA" run -c "$DIR/run.yaml"
"$MORVA" run -c "$DIR/stdout.yaml" > "$DIR/stdout.txt"
for out in out.txt stdout.txt; do
  if ! cmp -s "$DIR/in.txt" "$DIR/$out"; then
    echo "$out differs from the input" >&2
    exit 1
  fi
done

hyperfine --style none --warmup 1 --runs "$RUNS" --export-json "$DIR/times.json" \
  -n cat "cat '$DIR/in.txt' > '$DIR/cat.txt'" \
  -n mawk "mawk '{print}' '$DIR/in.txt' > '$DIR/mawk.txt'" \
  -n morva "rm -f '$DIR/out.txt'; '$MORVA' run -c '$DIR/run.yaml'" \
  -n morva_stdout "'$MORVA' run -c '$DIR/stdout.yaml' > '$DIR/stdout.txt'" > /dev/null

python3 - "$DIR/times.json" "$BYTES" <<'PY'
import json, sys
bytes_ = int(sys.argv[2])
res = {r["command"]: min(r["times"]) for r in json.load(open(sys.argv[1]))["results"]}
mbs = {k: bytes_ / 1e6 / v for k, v in res.items()}
for k in ("cat", "mawk", "morva", "morva_stdout"):
    print("%-6s %8.1f MB/s  (%.2f s)" % (k, mbs[k], res[k]))
for k in ("morva", "morva_stdout"):
    print("%s / mawk = %.3fx (aim >= 0.5x), / cat = %.4fx" % (k, mbs[k] / mbs["mawk"], mbs[k] / mbs["cat"]))
PY
