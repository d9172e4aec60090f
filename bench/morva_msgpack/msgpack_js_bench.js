// @msgpack/msgpack on the files morva_msgpack_bench writes: its decoding of our bytes is compared
// with the JSON documents first, then timed as to_json (decode, JSON.stringify) and from_json
// (JSON.parse, encode), documents per second.
//   NODE_PATH=tests/peers/node_modules node bench/morva_msgpack/msgpack_js_bench.js [dir]
const path = require("path");
const util = require("util");
const { encode, decode } = require("@msgpack/msgpack");
const { readDocuments } = require(path.join(__dirname, "..", "framed_documents.js"));
const dir = process.argv[2] || "/tmp/morva_msgpack_bench";
const { docs, encoded: packed } = readDocuments(dir + "/docs.jsonl", dir + "/docs.msgpack");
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
