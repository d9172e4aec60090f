// Writes Avro data with avsc for the avro tests.
//   node avsc_peer.js ocf <out> <codec>     the three events in a container file, small blocks
//   node avsc_peer.js binary <out>          the second event as one binary datum
//   node avsc_peer.js single <out>          the second event as a single-object datum: avsc's
//                                           canonical schema, its CRC-64-AVRO computed here
//   node avsc_peer.js read <in>             a binary datum of the event schema, printed as JSON
//   node avsc_peer.js canonical <schema>    avsc's canonical form of the schema file
// Codecs beyond null and deflate go through the system's tools.
'use strict';
const avro = require('avsc');
const fs = require('fs');
const { execFileSync } = require('child_process');

const schema = {
  type: 'record', name: 'Event', namespace: 'ex', fields: [
    { name: 'id', type: 'long' },
    { name: 'n', type: 'int' },
    { name: 'ok', type: 'boolean' },
    { name: 'score', type: 'double' },
    { name: 'ratio', type: 'float' },
    { name: 'name', type: 'string' },
    { name: 'note', type: ['null', 'string'] },
    { name: 'kind', type: { type: 'enum', name: 'Kind', symbols: ['A', 'B'] } },
    { name: 'raw', type: 'bytes' },
    { name: 'tag', type: { type: 'fixed', name: 'Tag', size: 2 } },
    { name: 'tags', type: { type: 'array', items: 'string' } },
    { name: 'attrs', type: { type: 'map', values: 'long' } },
    { name: 'child', type: ['null', { type: 'record', name: 'Child', fields: [{ name: 'x', type: 'int' }] }] },
  ],
};
const type = avro.Type.forSchema(schema, { wrapUnions: false });
const events = [
  { id: 1, n: -1, ok: true, score: 1.5, ratio: 0.5, name: 'a', note: null, kind: 'A',
    raw: Buffer.from([0, 255]), tag: Buffer.from([1, 2]), tags: [], attrs: {}, child: null },
  { id: 1234567890123, n: 2147483647, ok: false, score: -2.25, ratio: 2, name: 'é"', note: 'x',
    kind: 'B', raw: Buffer.alloc(0), tag: Buffer.from('ab'), tags: ['p', 'q'], attrs: { k: 5 },
    child: { x: 7 } },
  { id: -5, n: 0, ok: true, score: 0, ratio: -1.25, name: '', note: '', kind: 'A',
    raw: Buffer.from('A'), tag: Buffer.from([0, 0]), tags: ['r'], attrs: { a: 1, b: -2 },
    child: { x: -1 } },
];

function tool(argv) {
  return (buf, cb) => {
    try {
      cb(null, execFileSync(argv[0], argv.slice(1), { input: buf }));
    } catch (e) {
      cb(e);
    }
  };
}
const snappy = (buf, cb) => {
  try {
    cb(null, execFileSync('/usr/bin/python3', ['-c',
      'import sys,snappy,zlib,struct; d=sys.stdin.buffer.read(); ' +
      'sys.stdout.buffer.write(snappy.compress(d)+struct.pack(">I", zlib.crc32(d) & 0xffffffff))'],
    { input: buf }));
  } catch (e) {
    cb(e);
  }
};
const codecs = {
  null: (buf, cb) => cb(null, buf),
  deflate: (buf, cb) => require('zlib').deflateRaw(buf, cb),
  snappy,
  zstandard: tool(['zstd', '-q', '-c']),
  bzip2: tool(['bzip2', '-c']),
  xz: tool(['xz', '-c']),
};

const [, , mode, path, codec] = process.argv;
if (mode === 'ocf') {
  const enc = avro.createFileEncoder(path, type, { codec, codecs, blockSize: 48 });
  for (const e of events) enc.write(e);
  enc.end();
} else if (mode === 'binary') {
  fs.writeFileSync(path, type.toBuffer(events[1]));
} else if (mode === 'single') {
  const EMPTY = 0xc15d213aa4d7a795n;
  const table = [];
  for (let i = 0n; i < 256n; i++) {
    let fp = i;
    for (let j = 0; j < 8; j++) fp = (fp >> 1n) ^ (EMPTY & -(fp & 1n));
    table.push(fp);
  }
  let fp = EMPTY;
  for (const b of Buffer.from(JSON.stringify(type.schema()))) {
    fp = (fp >> 8n) ^ table[Number((fp ^ BigInt(b)) & 0xffn)];
  }
  const head = Buffer.alloc(10);
  head[0] = 0xc3;
  head[1] = 0x01;
  head.writeBigUInt64LE(fp, 2);
  fs.writeFileSync(path, Buffer.concat([head, type.toBuffer(events[1])]));
} else if (mode === 'canonical') {
  const t = avro.Type.forSchema(JSON.parse(fs.readFileSync(path, 'utf8')));
  process.stdout.write(JSON.stringify(t.schema()));
} else if (mode === 'read') {
  const v = type.fromBuffer(fs.readFileSync(path));
  process.stdout.write(JSON.stringify(v, (k, x) =>
    x && x.type === 'Buffer' ? Buffer.from(x.data).toString('latin1') : x));
} else {
  process.exit(2);
}
