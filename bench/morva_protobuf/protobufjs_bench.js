// protobufjs on the files morva_protobuf_bench writes (doc.proto, docs.jsonl and docs.pb, each
// message after its 4-byte big-endian length): its decoding of the binary messages is compared
// with the JSON documents first, and its encoding of each document read back, then timed as
// to_json (decode, toObject, JSON.stringify) and from_json (JSON.parse, fromObject, encode).
//   NODE_PATH=tests/peers/node_modules node bench/morva_protobuf/protobufjs_bench.js [dir]
const path = require("path");
const util = require("util");
const protobuf = require("protobufjs");
const { readDocuments } = require(path.join(__dirname, "..", "framed_documents.js"));
const dir = process.argv[2] || "/tmp/morva_protobuf_bench";
const Doc = protobuf.loadSync(dir + "/doc.proto").lookupType("bench.Doc");
const opts = { longs: String, enums: String };
const { docs, encoded: bins } = readDocuments(dir + "/docs.jsonl", dir + "/docs.pb");
bins.forEach((b, j) => {
  const want = JSON.parse(docs[j]);
  if (!util.isDeepStrictEqual(Doc.toObject(Doc.decode(b), opts), want)) throw new Error(`document ${j} differs`);
  const back = Doc.toObject(Doc.decode(Doc.encode(Doc.fromObject(want)).finish()), opts);
  if (!util.isDeepStrictEqual(back, want)) throw new Error(`document ${j} does not read back`);
});
let sink = 0;
let t = process.hrtime.bigint();
for (const b of bins) sink += JSON.stringify(Doc.toObject(Doc.decode(b), opts)).length;
const toS = Number(process.hrtime.bigint() - t) / 1e9;
t = process.hrtime.bigint();
for (const d of docs) sink += Doc.encode(Doc.fromObject(JSON.parse(d))).finish().length;
const fromS = Number(process.hrtime.bigint() - t) / 1e9;
console.log(`protobufjs to_json ${(docs.length / toS).toFixed(0)} docs/s, from_json ${(docs.length / fromS).toFixed(0)} docs/s (sink ${sink % 10})`);
