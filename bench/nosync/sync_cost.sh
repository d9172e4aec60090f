#!/usr/bin/env bash
# What the syncs of a file:// bucket cost the produce path. Runs, side by side, each benchmark as
# built and again with fsync and fdatasync skipped in the measured process (libvt_nosync.so;
# tavix-local keeps its own syncs), then prints both and the ratio synced / unsynced:
#   - the produce batcher on a file:// bucket with a running tavix-local (BM_BatcherLocal);
#   - one agent end to end under librdkafka (vt_agent_bench --target=agent), produce only.
#
#   bench/nosync/sync_cost.sh [rounds]      (default 1; figures alternate synced, unsynced)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
b=${VT_BUILD_DIR:-$root/build/default}
rounds=${1:-1}
nosync=$b/bench/nosync/libvt_nosync.so
for f in "$nosync" "$b/bench/batcher/vt_batcher_bench" "$b/bench/agent/vt_agent_bench"; do
  [ -e "$f" ] || { echo "missing $f: build vt_nosync vt_batcher_bench vt_agent_bench" >&2; exit 1; }
done
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

batcher() {  # $1: label, rest: environment
  local label=$1; shift
  # The figures are complete once the JSON is; the exit status is not looked at (the benchmark
  # may crash on its way out while background tasks still log).
  env "$@" "$b/bench/batcher/vt_batcher_bench" --benchmark_filter='BM_BatcherLocal' \
    --benchmark_format=json >"$out/batcher_$label.json" 2>/dev/null || true
}
agent() {
  local label=$1; shift
  env "$@" "$b/bench/agent/vt_agent_bench" --target=agent --records=300000 \
    >"$out/agent_$label.txt" 2>&1
}

for r in $(seq 1 "$rounds"); do
  batcher "synced_$r"
  batcher "unsynced_$r" LD_PRELOAD="$nosync" VT_NOSYNC_PROGRAMS=vt_batcher_bench
  agent "synced_$r"
  agent "unsynced_$r" LD_PRELOAD="$nosync" VT_NOSYNC_PROGRAMS=vellumtide
done

python3 - "$out" "$rounds" <<'PY'
import json, re, statistics, sys
out, rounds = sys.argv[1], int(sys.argv[2])
def batcher(label):
    with open(f"{out}/batcher_{label}.json") as f:
        return {b["name"].split("/iterations")[0]: b for b in json.load(f)["benchmarks"]}
def agent(label):
    text = open(f"{out}/agent_{label}.txt").read()
    # target produce_r/s prod_MB/s load_p50 load_p99 ...
    m = re.search(r"^agent\s+([0-9.]+)\s+([0-9.]+)\s+([0-9.]+)\s+([0-9.]+)", text, re.M)
    if not m:
        sys.exit(f"no agent figures in run {label}:\n{text[-2000:]}")
    return {"records_per_s": float(m.group(1)), "MB_per_s": float(m.group(2)),
            "p50_ms": float(m.group(3)), "p99_ms": float(m.group(4))}
runs = {}  # name -> {"synced": [figures], "unsynced": [figures]}
for r in range(1, rounds + 1):
    for mode in ("synced", "unsynced"):
        for name, b in batcher(f"{mode}_{r}").items():
            runs.setdefault(name, {"synced": [], "unsynced": []})[mode].append(b)
        runs.setdefault("agent produce, librdkafka 1 KiB", {"synced": [], "unsynced": []})[
            mode].append(agent(f"{mode}_{r}"))
def med(xs, key):
    return statistics.median(x.get(key, 0) for x in xs)
print(f"medians over {rounds} round(s); synced and unsynced runs interleaved")
print(f"{'':46s} {'records/s':>19s} {'MB/s':>13s} {'p50 ms':>13s} {'p99 ms':>13s} {'ratio':>6s}"
      "  per-round records/s ratios")
print(f"{'':46s} {'synced':>9s} {'unsynced':>9s} {'sync':>6s} {'nosync':>6s} {'sync':>6s} "
      f"{'nosync':>6s} {'sync':>6s} {'nosync':>6s}")
for name, m in runs.items():
    s, u = m["synced"], m["unsynced"]
    rs, ru = med(s, "records_per_s"), med(u, "records_per_s")
    per = " ".join(f"{a['records_per_s'] / b['records_per_s']:.2f}" if b["records_per_s"] else "-"
                   for a, b in zip(s, u))
    print(f"{name:46s} {rs:9.0f} {ru:9.0f} {med(s, 'MB_per_s'):6.1f} {med(u, 'MB_per_s'):6.1f} "
          f"{med(s, 'p50_ms'):6.0f} {med(u, 'p50_ms'):6.0f} {med(s, 'p99_ms'):6.0f} "
          f"{med(u, 'p99_ms'):6.0f} {rs / ru if ru else 0:6.3f}  {per}")
PY
