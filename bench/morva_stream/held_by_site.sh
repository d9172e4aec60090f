#!/usr/bin/env bash
# The heap each message held behind a stalled output costs, by allocation site: the benchmark's
# stalled child (see generate_mapping_drop_bench.cc) runs under heaptrack holding SMALL and then
# LARGE messages; each backtrace's peak in the second run minus its peak in the first, over the
# difference of the messages held, is what one more held message costs there. A site is the
# first allocating function past the allocator's own frames and the first frame of this code base
# below it. The total beside the whole-heap figure shows how much the sites account for.
#
# Unlike the difference of the two whole-heap peaks, which moves with where coroutine frames land
# in Asio's recycled blocks, the rows name what moved: a frame that took a bigger recycled block
# shows as its own row growing.
#
#   bench/morva_stream/held_by_site.sh [BENCH_BINARY] [replay|noreplay] [SMALL] [LARGE]
set -euo pipefail

BENCH=${1:-build/default/bench/morva_stream/morva_stream_bench}
MODE=${2:-replay}
SMALL=${3:-2000}
LARGE=${4:-20000}
DIR=$(mktemp -d)
trap 'rm -rf "$DIR"' EXIT

case "$MODE" in
  replay) MODE_ENV=() ;;
  noreplay) MODE_ENV=(MORVA_BENCH_STALL_NO_REPLAY=1) ;;
  *) echo "the mode is replay or noreplay" >&2; exit 2 ;;
esac

for n in "$SMALL" "$LARGE"; do
  env "${MODE_ENV[@]}" MORVA_BENCH_STALL="$n" MORVA_BENCH_STALL_OUT="$DIR/held$n.txt" \
    heaptrack -o "$DIR/ht$n" "$BENCH" > "$DIR/log$n" 2>&1
  # Every backtrace, not merged, sorted by peak.
  heaptrack_print -f "$DIR/ht$n.zst" --print-peaks 1 --print-allocators 0 --print-temporary 0 \
    --print-leaks 0 -n 1000 -s 1000 -M "$DIR/massif$n" > "$DIR/peaks$n" 2> /dev/null
done

python3 - "$DIR" "$SMALL" "$LARGE" <<'PY'
import collections, re, sys

d, small, large = sys.argv[1:4]
OURS = re.compile(r"\.\./\.\./(morva|pkg|bench|zolvane)/")
# Frames of the allocator itself, left out of a site's name.
ALLOCATOR = re.compile(r"^(std::|void\* absl|absl::|__gnu|operator new|boost::asio::detail::thread_info"
                       r"|void\* boost::asio::detail::thread_info|boost::asio::aligned_new)")

def size(text):
    m = re.match(r"([\d.]+)([KMG]?)", text)
    return float(m.group(1)) * {"": 1, "K": 1e3, "M": 1e6, "G": 1e9}[m.group(2)]

def sites(path):
    bytes_, calls = collections.Counter(), collections.Counter()
    head, frames, cur, fn = [], [], None, None

    def flush():
        if cur is None:
            return
        name = "?"
        for f, at in frames:
            if OURS.search(at):
                # The first frame past the allocator's: deeper heading frames may carry the
                # names of folded identical code.
                alloc = next((h for h in head if not ALLOCATOR.match(h)), "")
                name = (alloc + " | " if alloc else "") + re.sub(r".*\.\./\.\./", "", at)
                break
        bytes_[name] += cur[0]
        calls[name] += cur[1]

    text = open(path).read().split("PEAK MEMORY CONSUMERS", 1)[-1]
    for line in text.splitlines():
        sub = re.match(r"\s*([\d.]+[KMG]?) consumed over (\d+) calls from:", line)
        if sub:
            flush()
            cur, frames, fn = (size(sub.group(1)), int(sub.group(2))), [], None
            continue
        if re.match(r"[\d.]+[KMG]? peak memory consumed over", line):
            flush()
            cur, frames, head = None, [], []
            continue
        if cur is None:
            if line and not line.startswith(" "):
                head.append(re.sub(r"\(.*", "", line.strip())[:50])
            elif line.strip().startswith("at ") and head:
                head[-1] += " " + line.strip()[3:].rsplit("/", 1)[-1]
            continue
        if line.strip().startswith("at ") and fn is not None:
            frames.append((fn, line.strip()[3:]))
        elif line.strip() and not line.strip().startswith("in "):
            fn = line.strip()
    flush()
    return bytes_, calls

def held(n):
    return int(open(f"{d}/held{n}.txt").read().split()[0])

def peak(n):
    vals = [float(l.split("=")[1]) for l in open(f"{d}/massif{n}") if l.startswith("mem_heap_B=")]
    return max(vals)

(a, ac), (b, bc) = sites(f"{d}/peaks{small}"), sites(f"{d}/peaks{large}")
n = held(large) - held(small)
print(f"{held(small)} and {held(large)} messages held; whole-heap peaks: "
      f"{(peak(large) - peak(small)) / n:.0f} bytes per held message")
print(f"{'bytes':>7} {'allocs':>6}  site (allocating function | first frame of ours)")
total = 0.0
for k in sorted(set(a) | set(b), key=lambda k: a[k] - b[k]):
    per = (b[k] - a[k]) / n
    total += per
    if abs(per) >= 4:
        print(f"{per:7.0f} {(bc[k] - ac[k]) / n:6.2f}  {k}")
print(f"{total:7.0f}         all sites")
PY
