# The MessagePack library python3-pip carries, on the files morva_msgpack_bench writes: its
# unpacking of our bytes is compared with the JSON documents first, then timed as to_json
# (unpackb, json.dumps) and from_json (json.loads, packb).
#
#   /usr/bin/python3 bench/morva_msgpack/pip_msgpack_bench.py [dir]
import json
import sys
import time

from pip._vendor import msgpack

d = sys.argv[1] if len(sys.argv) > 1 else "/tmp/morva_msgpack_bench"
docs = open(d + "/docs.jsonl", encoding="utf-8").read().splitlines()
raw = open(d + "/docs.msgpack", "rb").read()
packed = []
i = 0
while i < len(raw):
    n = int.from_bytes(raw[i:i + 4], "big")
    packed.append(raw[i + 4:i + 4 + n])
    i += 4 + n
assert len(packed) == len(docs)
for j, (p, t) in enumerate(zip(packed, docs)):
    if msgpack.unpackb(p, raw=False) != json.loads(t):
        sys.exit("document %d differs" % j)
start = time.perf_counter()
for p in packed:
    json.dumps(msgpack.unpackb(p, raw=False))
to = time.perf_counter() - start
start = time.perf_counter()
for t in docs:
    msgpack.packb(json.loads(t), use_bin_type=True)
frm = time.perf_counter() - start
print("pip msgpack %s (%s)" % (".".join(map(str, msgpack.version)),
                               "pure Python" if "fallback" in msgpack.Unpacker.__module__ else "C extension"))
print("to_json   %.0f/s" % (len(docs) / to))
print("from_json %.0f/s" % (len(docs) / frm))
