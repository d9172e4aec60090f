// Decodes the bytes on standard input (hex) as the given message type of the given .proto file
// under the given root, and prints the message as JSON (enums by name, 64-bit integers as text).
const protobuf = require('protobufjs');
const fs = require('fs');
const [root, file, type] = process.argv.slice(2);
const r = new protobuf.Root();
r.resolvePath = (origin, target) => {
  const local = root + '/' + target;
  return fs.existsSync(local) ? local : target;
};
r.loadSync(file, { keepCase: true });
const T = r.lookupType(type);
const buf = Buffer.from(fs.readFileSync(0, 'utf8').trim(), 'hex');
const m = T.decode(buf);
process.stdout.write(JSON.stringify(T.toObject(m, { enums: String, longs: String, bytes: String })));
