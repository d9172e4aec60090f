// fast-xml-parser on the documents morva_xml_bench writes, one per line: documents per second
// of parsing (to_json) and of writing the parsed object back (from_json).
//   NODE_PATH=tests/peers/node_modules node bench/morva_xml/fxp_bench.js /tmp/morva_xml_bench.xml
const fs = require("fs");
const parser = require("fast-xml-parser");
const docs = fs.readFileSync(process.argv[2] || "/tmp/morva_xml_bench.xml", "utf8").split("\n").filter(Boolean);
const opts = { ignoreAttributes: false, attributeNamePrefix: "-", textNodeName: "#text",
  parseNodeValue: false, parseAttributeValue: false, trimValues: true };
let t = process.hrtime.bigint();
const objs = docs.map(d => parser.parse(d, opts));
const inS = Number(process.hrtime.bigint() - t) / 1e9;
const builder = new parser.j2xParser(opts);
t = process.hrtime.bigint();
let sink = 0;
for (const o of objs) sink += builder.parse(o).length;
const outS = Number(process.hrtime.bigint() - t) / 1e9;
console.log(`fast-xml-parser to_json ${(docs.length / inS).toFixed(0)} docs/s, from_json ${(docs.length / outS).toFixed(0)} docs/s (sink ${sink % 10})`);
