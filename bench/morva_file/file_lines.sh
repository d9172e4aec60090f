#!/usr/bin/env bash
# file → lines → file through `morva run` beside `mawk '{print}'`, `sed ''` and `cat` on the same
# file of 100-byte lines (default 1 GiB). The rows run in turn, RUNS rounds of them, and each
# output is compared with the input; the ratios are taken round by round. The morva rows:
#   morva_stdout   `file` input (`lines` scanner) → `stdout` redirected to a file: the input and
#                  the stream, without syncs;
#   morva_batched  the same into the `file` output behind a broker batching 1,000 messages, so
#                  the output syncs once per 1,000 lines;
#   morva          the same into the `file` output unbatched: it syncs every write, and a write
#                  carries the lines that arrived while the last one (and its sync) was busy;
#                  MORVA_FILE_BENCH_SYNCED=0 leaves it out.
# A morva row also shows its CPU time (user and system, the median of its rounds) and peak RSS.
#
#   bench/morva_file/file_lines.sh [MORVA_BINARY] [MIB] [RUNS]
set -euo pipefail

MORVA=${1:-build/default/morva/tools/morva/morva}
MIB=${2:-1024}
RUNS=${3:-1}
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

conf() {  # conf NAME OUTPUT_YAML
  cat > "$DIR/$1.yaml" <<YAML
input:
  file:
    paths: [ "$DIR/in.txt" ]
    scanner:
      lines: {}
output:
$2
logger:
  level: none
YAML
}
conf stdout "  stdout: {}"
conf run "  file: { path: \"$DIR/out.txt\", codec: lines }"
conf batched "  broker:
    pattern: fan_out
    batching: { count: 1000, period: 100ms }
    outputs:
      - file: { path: \"$DIR/out.txt\", codec: lines }"

command -v mawk >/dev/null || { echo "missing mawk" >&2; exit 1; }
ROWS="cat mawk sed morva_stdout morva_batched"
[ "${MORVA_FILE_BENCH_SYNCED:-1}" = 1 ] && ROWS="$ROWS morva"

# Runs the command under GNU time, its peak RSS (KiB) and its CPU time (user and system seconds)
# left in $DIR/rss.txt (a row shows its last run's peak RSS).
rss() { /usr/bin/time -f "%M %U %S" -o "$DIR/rss.txt" "$@"; }

row() {
  case "$1" in
    cat) cat "$DIR/in.txt" > "$DIR/out.txt" ;;
    mawk) mawk '{print}' "$DIR/in.txt" > "$DIR/out.txt" ;;
    sed) sed '' "$DIR/in.txt" > "$DIR/out.txt" ;;
    morva_stdout) rss "$MORVA" run -c "$DIR/stdout.yaml" > "$DIR/out.txt" ;;
    morva_batched) rss "$MORVA" run -c "$DIR/batched.yaml" ;;
    morva) rss "$MORVA" run -c "$DIR/run.yaml" ;;
  esac
}

: > "$DIR/times.txt"
# The rows alternate round by round, so that a change in the machine's load reaches every row
# alike; each round's ratios are taken within the round.
for round in $(seq "$RUNS"); do
  for r in $ROWS; do
    rm -f "$DIR/out.txt" "$DIR/rss.txt"
    t0=$(date +%s.%N)
    row "$r"
    t1=$(date +%s.%N)
    if ! cmp -s "$DIR/in.txt" "$DIR/out.txt"; then
      echo "$r: its output differs from the input" >&2
      exit 1
    fi
    echo "$round $r $(python3 -c "print($t1 - $t0)") $(cat "$DIR/rss.txt" 2>/dev/null || echo 0 0 0)" \
      >> "$DIR/times.txt"
  done
done

python3 - "$DIR/times.txt" "$BYTES" "$RUNS" "$(cut -d' ' -f1-3 /proc/loadavg)" <<'PY'
import statistics, sys
bytes_ = int(sys.argv[2])
rows = [l.split() for l in open(sys.argv[1])]
times, rss, cpu = {}, {}, {}
for rnd, k, t, m, u, s in rows:
    times.setdefault(k, {})[int(rnd)] = float(t)
    rss[k] = int(m)
    cpu.setdefault(k, []).append(float(u) + float(s))
print("%d bytes of 100-byte lines, %s rounds alternated, load %s at the end"
      % (bytes_, sys.argv[3], sys.argv[4]))
for k, per in times.items():
    best = min(per.values())
    peak = (", CPU %.2f s median, peak RSS %.1f MiB" % (statistics.median(cpu[k]), rss[k] / 1024)
            if rss[k] else "")
    print("%-13s %8.1f MB/s best  (%.2f s, %.0f lines/s%s)"
          % (k, bytes_ / 1e6 / best, best, bytes_ / 100 / best, peak))
for k in times:
    if not k.startswith("morva"):
        continue
    for ref in ("mawk", "cat"):
        ratios = sorted(times[ref][r] / times[k][r] for r in times[k])
        print("%s / %s = %.4fx median (%.4f-%.4f over %d rounds)%s"
              % (k, ref, statistics.median(ratios), ratios[0], ratios[-1], len(ratios),
                 " (aim >= 0.5x)" if ref == "mawk" else ""))
PY
