// The files the processor benchmarks write for their peers' scripts (bench/processor_batches.h,
// WriteDocuments): the documents as JSON lines, and their encoded forms, each after its length
// (4 bytes, big-endian).
const fs = require("fs");

function readDocuments(jsonlPath, framedPath) {
  const docs = fs.readFileSync(jsonlPath, "utf8").split("\n").filter(Boolean);
  const raw = fs.readFileSync(framedPath);
  const encoded = [];
  for (let i = 0; i < raw.length;) {
    const n = raw.readUInt32BE(i);
    encoded.push(raw.subarray(i + 4, i + 4 + n));
    i += 4 + n;
  }
  if (encoded.length !== docs.length) throw new Error(`${encoded.length} messages for ${docs.length} documents`);
  return { docs, encoded };
}

module.exports = { readDocuments };
