// Reads and writes MessagePack with @msgpack/msgpack for the msgpack tests.
//   node msgpack_peer.js read    one value on standard input, printed as JSON with sorted keys;
//                                int 64 and uint 64 values (bigints) print with a trailing n,
//                                bin as {"bin":"<hex>"}, timestamps as {"ts":"<ISO text>"}
//   node msgpack_peer.js write   the document below, then 1.5 as a float 32, on standard output
'use strict';
const { Decoder, Encoder } = require('@msgpack/msgpack');

function render(x) {
  if (x === null) return 'null';
  if (typeof x === 'bigint') return x.toString() + 'n';
  if (typeof x === 'number' || typeof x === 'boolean') return String(x);
  if (typeof x === 'string') return JSON.stringify(x);
  if (x instanceof Uint8Array) return JSON.stringify({ bin: Buffer.from(x).toString('hex') });
  if (x instanceof Date) return JSON.stringify({ ts: x.toISOString() });
  if (Array.isArray(x)) return '[' + x.map(render).join(',') + ']';
  if (typeof x === 'object') {
    return '{' + Object.keys(x).sort().map((k) => JSON.stringify(k) + ':' + render(x[k])).join(',') +
      '}';
  }
  throw new Error('unexpected value ' + typeof x);
}

const mode = process.argv[2];
if (mode === 'read') {
  const data = require('fs').readFileSync(0);
  // Strict: one value and nothing after it.
  const v = new Decoder({ useBigInt64: true }).decode(data);
  process.stdout.write(render(v));
} else if (mode === 'write') {
  const doc = {
    // fixints, uint 8/16/32, int 8/16/32; bigints go out as uint 64 and int 64
    i: [0, 1, 127, -1, -32, 128, 255, 256, 65535, 65536, 4294967295, -33, -128, -129, -32768,
      -32769, -2147483648, 2n ** 32n, 2n ** 64n - 1n, -(2n ** 63n), -5n],
    f: [1.25, -0.5, 1e300],
    s: ['', 'x'.repeat(31), 'y'.repeat(32), 'z'.repeat(256), 'w'.repeat(65536), 'héllo'],
    b: [new Uint8Array([0, 255, 65]), new Uint8Array(0), new Uint8Array(300)],
    n: null,
    t: [true, false],
    m: { nested: [{ deep: [[], {}] }, [1, [2, [3]]]], 'k y': { '': 0 } },
    // the three timestamp layouts: 32-bit seconds, 64-bit with nanoseconds, 96-bit
    ts: [new Date(1700000000000), new Date(1700000000005), new Date(-1),
      new Date(2 ** 34 * 1000 + 1)],
  };
  process.stdout.write(new Encoder({ useBigInt64: true }).encode(doc));
  process.stdout.write(new Encoder({ forceFloat32: true }).encode(1.5));
} else {
  process.exit(2);
}
