#!/usr/bin/env bash
# `sql_insert` and `sql_select` through `morva run` beside the engines' own clients, on a table of
# ROWS rows of 10 columns (default 200,000), against a PostgreSQL 15 and a MariaDB server started
# here in temporary directories on loopback (as the postgres and mysql users when run as root).
# Each row of the report is one run in rows/s; the tables are counted after every load.
#   insert: morva (csv input → sql_insert, batches of 500 rows) beside multi-row INSERTs of 500
#           rows through psql / mariadb, and psql's \copy / LOAD DATA LOCAL INFILE (the ceiling);
#           once with the csv input handing on one row per transaction (the output batches
#           them) and once with the input's batch_count 500; each beside the same stream into
#           drop, which is what the stream costs without sql_insert (the floor). The aim's row
#           is the one with batch_count 500: the stream then carries batches of 500 rows from
#           the input to sql_insert, as each of the client's INSERTs carries 500 rows; with
#           batch_count 1 the rate is the csv input's one transaction a row (its floor);
#   select: morva (sql_select → drop) beside psql's COPY (SELECT …) TO STDOUT / mariadb -B, with
#           the nack replay (the default; the aim's row) and with auto_replay_nacks false; the
#           rows the stream sent are counted from its metrics at shutdown.
# Ratios are against the engine's client. With COMPARE set to a second morva binary, every
# morva line runs it too, the two interleaved. RUNS repeats each select line (default 1); with
# SELECT_ONLY set the table is loaded once by the client and only the select lines run. Lines
# run more than once end with their medians and ranges, and with COMPARE the second binary's
# rate over the first's in each pair.
#
#   [COMPARE=OTHER_MORVA] [RUNS=N] [SELECT_ONLY=1] bench/morva_sql/sql_bench.sh [MORVA_BINARY] [ROWS]
set -euo pipefail

MORVA=$(realpath "${1:-build/default/morva/tools/morva/morva}")
BINS=("$MORVA")
[ -n "${COMPARE:-}" ] && BINS+=("$(realpath "$COMPARE")")
ROWS=${2:-200000}
RUNS=${RUNS:-1}
PGBIN=/usr/lib/postgresql/15/bin
DIR=$(mktemp -d /tmp/vt_sql_bench.XXXXXX)
chmod 755 "$DIR"
as() {  # as USER CMD...: the command as USER when root
  local u=$1; shift
  if [ "$(id -u)" = 0 ]; then runuser -u "$u" -- "$@"; else "$@"; fi
}
cleanup() {
  [ -f "$DIR/pg/postmaster.pid" ] && as postgres "$PGBIN/pg_ctl" stop -D "$DIR/pg" -m immediate >/dev/null 2>&1 || true
  [ -f "$DIR/my/pid" ] && kill "$(cat "$DIR/my/pid")" 2>/dev/null || true
  sleep 1
  rm -rf "$DIR"
}
trap cleanup EXIT
port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

PGPORT=$(port)
mkdir "$DIR/pg" && { [ "$(id -u)" = 0 ] && chown postgres "$DIR/pg" || true; }
as postgres "$PGBIN/initdb" -D "$DIR/pg" -U bench --auth=trust -E UTF8 --no-sync >/dev/null
as postgres "$PGBIN/pg_ctl" start -D "$DIR/pg" -l "$DIR/pg/server.log" -w \
  -o "-p $PGPORT -k $DIR/pg -c listen_addresses=127.0.0.1 -c fsync=off" >/dev/null
PSQL="psql -X -q -h 127.0.0.1 -p $PGPORT -U bench -d postgres"
PGDSN="postgres://bench@127.0.0.1:$PGPORT/postgres?sslmode=disable"

MYPORT=$(port)
mkdir "$DIR/my" && { [ "$(id -u)" = 0 ] && chown mysql "$DIR/my" || true; }
U=(); [ "$(id -u)" = 0 ] && U=(--user=mysql)
mariadb-install-db --no-defaults --datadir="$DIR/my" --skip-test-db \
  --auth-root-authentication-method=normal "${U[@]}" >/dev/null 2>&1
mariadbd --no-defaults --datadir="$DIR/my" --port="$MYPORT" --bind-address=127.0.0.1 \
  --socket="$DIR/my/sock" --pid-file="$DIR/my/pid" --log-error="$DIR/my/err" \
  --innodb-flush-log-at-trx-commit=0 --skip-log-bin --local-infile=1 "${U[@]}" &
MY="mariadb --no-defaults -h 127.0.0.1 -P $MYPORT -u root"
for _ in $(seq 100); do $MY -e 'SELECT 1' >/dev/null 2>&1 && break; sleep 0.2; done
$MY -e 'CREATE DATABASE bench'
MYDSN="root@tcp(127.0.0.1:$MYPORT)/bench"

COLS="c0,c1,c2,c3,c4,c5,c6,c7,c8,c9"
python3 - "$ROWS" "$DIR" <<'PY'
import sys
rows, d = int(sys.argv[1]), sys.argv[2]
cols = ["c%d" % i for i in range(10)]
def row(i):
    return [str(i), str(i * 7), "name %d" % i, "%d.5" % i, "text-%08d" % i, str(i % 100),
            "x" * 20, str(-i), "tag%d" % (i % 13), "2024-01-%02d" % (i % 28 + 1)]
with open(d + "/rows.csv", "w") as f:
    f.write(",".join(cols) + "\n")
    for i in range(rows):
        f.write(",".join(row(i)) + "\n")
with open(d + "/inserts.sql", "w") as f:
    for start in range(0, rows, 500):
        vals = ",".join("(" + ",".join("'%s'" % v for v in row(i)) + ")"
                        for i in range(start, min(rows, start + 500)))
        f.write("INSERT INTO t (%s) VALUES %s;\n" % (",".join(cols), vals))
PY
tail -n +2 "$DIR/rows.csv" > "$DIR/rows.body.csv"

TABLE="CREATE TABLE t (c0 bigint, c1 bigint, c2 text, c3 double precision, c4 text, c5 int, c6 text, c7 bigint, c8 text, c9 text)"
MYTABLE="${TABLE//double precision/double}"
MYTABLE="${MYTABLE//text/varchar(40)}"

now() { date +%s.%N; }
RATE=0
report() {  # report NAME START [BASE_RATE]: rows/s since START, and the ratio beside BASE_RATE
  local t x=""; t=$(echo "$(now) - $2" | bc)
  RATE=$(echo "$ROWS / $t" | bc -l)
  if [ -n "${3:-}" ]; then
    x=$(echo "$RATE / $3" | bc -l)
    printf '%-72s %10.0f rows/s  (%5.2f s)  %.2f x\n' "$1" "$RATE" "$t" "$x"
  else
    printf '%-72s %10.0f rows/s  (%5.2f s)\n' "$1" "$RATE" "$t"
  fi
  printf '%s\t%s\t%s\n' "$1" "$RATE" "$x" >> "$DIR/lines.tsv"
}
summary() {  # each line run more than once: the median and range of its rates and ratios
  local tags=(); [ ${#BINS[@]} -gt 1 ] && for b in "${BINS[@]}"; do tags+=("$(basename "$b")"); done
  python3 - "$DIR/lines.tsv" "${tags[@]}" <<'PY'
import statistics, sys
lines = {}
for l in open(sys.argv[1]):
    name, rate, x = l.rstrip("\n").split("\t")
    lines.setdefault(name, []).append((float(rate), float(x) if x else None))
rows = [(n, v) for n, v in lines.items() if len(v) > 1]
if rows:
    print("medians [range] of the lines run more than once:")
for name, v in rows:
    r = [a for a, _ in v]
    out = "%-72s %10.0f rows/s [%.0f-%.0f]" % (name, statistics.median(r), min(r), max(r))
    x = [b for _, b in v if b is not None]
    if x:
        out += "  %.2f x [%.2f-%.2f]" % (statistics.median(x), min(x), max(x))
    print(out + "  (%d runs)" % len(v))
# With COMPARE: each pair of runs of the two binaries (run in turn), the second's rate over the
# first's.
tags = ["[%s]" % t for t in sys.argv[2:]]
if len(tags) == 2:
    for name, v in rows:
        if tags[0] not in name:
            continue
        other = lines.get(name.replace(tags[0], tags[1]))
        if not other:
            continue
        q = [b[0] / a[0] for a, b in zip(v, other)]
        print("%-72s %s / %s in pairs: %.3f [%.2f-%.2f], higher in %d of %d" % (
            name.replace(" " + tags[0], ""), tags[1], tags[0], statistics.median(q), min(q),
            max(q), sum(1 for x in q if x > 1), len(q)))
PY
}
count() { # count ENGINE
  if [ "$1" = pg ]; then $PSQL -At -c 'SELECT count(*) FROM t'; else $MY -N -B -e 'SELECT count(*) FROM t' bench; fi
}
fresh() {
  if [ "$1" = pg ]; then $PSQL -c 'DROP TABLE IF EXISTS t' -c "$TABLE"; else $MY -e "DROP TABLE IF EXISTS t; $MYTABLE" bench; fi
}
check() { local n; n=$(count "$1"); [ "$n" = "$ROWS" ] || { echo "expected $ROWS rows, found $n" >&2; exit 1; }; }

input_yaml() {  # input_yaml BATCH_COUNT
  cat <<YAML
input:
  csv:
    paths: [ "$DIR/rows.csv" ]
    batch_count: $1
YAML
}
batching_yaml() {
  cat <<YAML
    batching:
      count: 500
      period: 100ms
logger:
  level: warn
YAML
}
morva_insert() {  # morva_insert BINARY DRIVER DSN BATCH_COUNT
  { input_yaml "$4"; cat <<YAML
output:
  sql_insert:
    driver: $2
    dsn: "$3"
    table: t
    columns: [ $COLS ]
    args_mapping: root = [ this.c0.number(), this.c1.number(), this.c2, this.c3.number(), this.c4, this.c5.number(), this.c6, this.c7.number(), this.c8, this.c9 ]
    max_in_flight: 4
YAML
    batching_yaml; } > "$DIR/insert.yaml"
  "$1" run -c "$DIR/insert.yaml"
}
morva_floor() {  # morva_floor BINARY BATCH_COUNT: the insert's stream into drop
  { input_yaml "$2"; cat <<YAML
output:
  broker:
    outputs: [ { drop: {} } ]
YAML
    batching_yaml; } > "$DIR/floor.yaml"
  "$1" run -c "$DIR/floor.yaml"
}
morva_select() {  # morva_select BINARY DRIVER DSN AUTO_REPLAY_NACKS
  cat > "$DIR/select.yaml" <<YAML
input:
  sql_select:
    driver: $2
    dsn: "$3"
    table: t
    columns: [ "*" ]
    auto_replay_nacks: $4
output:
  drop: {}
metrics:
  logger: {}
logger:
  level: info
YAML
  "$1" run -c "$DIR/select.yaml" > "$DIR/select.log" 2>&1
}
selected() {  # the messages the last select run's output sent, from its metrics at shutdown
  local n
  n=$(grep 'name=output_sent' "$DIR/select.log" | sed 's/.*value=//')
  [ "$n" = "$ROWS" ] || { echo "expected $ROWS rows selected, the stream sent ${n:-none}" >&2; cat "$DIR/select.log" >&2; exit 1; }
}

echo "rows: $ROWS of 10 columns; $(uptime)"
for b in "${BINS[@]}"; do echo "morva: $b"; done
for e in pg my; do
  if [ $e = pg ]; then DRV=postgres; DSN=$PGDSN; else DRV=mysql; DSN=$MYDSN; fi
  fresh $e
  s=$(now)
  if [ $e = pg ]; then $PSQL -f "$DIR/inserts.sql"; else $MY bench < "$DIR/inserts.sql"; fi
  report "$e multi-row INSERTs (client)" "$s"; check $e
  CLIENT=$RATE
  if [ -z "${SELECT_ONLY:-}" ]; then
  fresh $e
  s=$(now)
  if [ $e = pg ]; then
    $PSQL -c "\\copy t ($COLS) from '$DIR/rows.body.csv' with (format csv)"
    report "$e \\copy (ceiling)" "$s" "$CLIENT"
  else
    $MY --local-infile=1 -e "LOAD DATA LOCAL INFILE '$DIR/rows.body.csv' INTO TABLE t FIELDS TERMINATED BY ','" bench
    report "$e LOAD DATA LOCAL INFILE (ceiling)" "$s" "$CLIENT"
  fi
  check $e
  for bc in 1 500; do
    for b in "${BINS[@]}"; do
      tag=""; [ ${#BINS[@]} -gt 1 ] && tag=" [$(basename "$b")]"
      s=$(now); morva_floor "$b" $bc; report "$e morva csv batch_count $bc -> drop (floor)$tag" "$s" "$CLIENT"
      fresh $e
      s=$(now); morva_insert "$b" $DRV "$DSN" $bc
      aim=""; [ $bc = 500 ] && aim=" (aim >= 0.8 x)"
      report "$e morva sql_insert, csv batch_count $bc$tag$aim" "$s" "$CLIENT"; check $e
    done
  done
  fi
  for _ in $(seq "$RUNS"); do
    s=$(now)
    if [ $e = pg ]; then $PSQL -c "COPY (SELECT * FROM t) TO STDOUT" > /dev/null; else $MY -N -B -e 'SELECT * FROM t' bench > /dev/null; fi
    report "$e select (client)" "$s"
    CLIENT=$RATE
    for replay in true false; do
      for b in "${BINS[@]}"; do
        tag=""; [ ${#BINS[@]} -gt 1 ] && tag=" [$(basename "$b")]"
        aim=" (aim >= 0.5 x)"; what=""
        [ $replay = false ] && { aim=""; what=", auto_replay_nacks false"; }
        s=$(now); morva_select "$b" $DRV "$DSN" $replay
        report "$e morva sql_select$what$tag$aim" "$s" "$CLIENT"; selected
      done
    done
  done
done
summary
echo "$(uptime)"
