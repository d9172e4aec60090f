// @msgpack/msgpack on the files morva_msgpack_bench writes: its decoding of our bytes is compared
// with the JSON documents first, then timed as to_json (decode, JSON.stringify) and from_json
// (JSON.parse, encode), documents per second.
//   NODE_PATH=tests/peers/node_modules node bench/morva_msgpack/msgpack_js_bench.js [dir]
const fs = require("fs");
const util = require("util");
const { encode, decode } = require("@msgpack/msgpack");
const dir = process.argv[2] || "/tmp/morva_msgpack_bench";
const docs = fs.readFileSync(dir + "/docs.jsonl", "utf8").split("\n").filter(Boolean);
const raw = fs.readFileSync(dir + "/docs.msgpack");
const packed = [];
for (let i = 0; i < raw.length;) {
  const n = raw.readUInt32BE(i);
  packed.push(raw.subarray(i + 4, i + 4 + n));
  i += 4 + n;
}
if (packed.length !== docs.length) throw new Error(`${packed.length} messages for ${docs.length} documents`);
packed.forEach((p, j) => {
  if (!util.isDeepStrictEqual(decode(p), JSON.parse(docs[j]))) throw new Error(`document ${j} differs`);
});
let sink = 0;
let t = process.hrtime.bigint();
for (const p of packed) sink += JSON.stringify(decode(p)).length;
const toS = Number(process.hrtime.bigint() - t) / 1e9;
t = process.hrtime.bigint();
for (const d of docs) sink += encode(JSON.parse(d)).length;
const fromS = Number(process.hrtime.bigint() - t) / 1e9;
console.log(`@msgpack/msgpack to_json ${(docs.length / toS).toFixed(0)} docs/s, from_json ${(docs.length / fromS).toFixed(0)} docs/s (sink ${sink % 10})`);
