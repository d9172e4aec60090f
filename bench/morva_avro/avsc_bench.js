// avsc on the documents morva_avro_bench writes: to_json (fromBuffer, JSON.stringify with
// unions wrapped) and from_json (JSON.parse, toBuffer), documents per second.
//   NODE_PATH=tests/peers/node_modules node bench/morva_avro/avsc_bench.js <dir>
'use strict';
const avro = require('avsc');
const fs = require('fs');
const dir = process.argv[2] || '/tmp/morva_avro_bench';
const type = avro.Type.forSchema(JSON.parse(fs.readFileSync(dir + '/schema.avsc', 'utf8')),
  { wrapUnions: true });
const docs = fs.readFileSync(dir + '/docs.jsonl', 'utf8').split('\n').filter((l) => l);
const bins = docs.map((d) => type.toBuffer(type.fromString(d)));
function time(fn) {
  const start = process.hrtime.bigint();
  fn();
  return Number(process.hrtime.bigint() - start) / 1e9;
}
let sink = 0;
const to = time(() => {
  for (const b of bins) sink += type.toString(type.fromBuffer(b)).length;
});
const from = time(() => {
  for (const d of docs) sink += type.toBuffer(type.fromString(d)).length;
});
console.log(`avsc to_json ${Math.round(docs.length / to)}/s  from_json ${Math.round(docs.length / from)}/s (${sink % 10})`);
