// Shared pieces of the kafkajs scripts: a client for the broker in $BROKER, the compression
// codecs kafkajs does not ship, hex helpers and one-JSON-object-per-line output.
'use strict';

process.env.KAFKAJS_NO_PARTITIONER_WARNING = '1';

const { Kafka, CompressionTypes, CompressionCodecs, logLevel } = require('kafkajs');
const SnappyCodec = require('kafkajs-snappy');
const lz4 = require('lz4js');
const { ZstdCodec } = require('zstd-codec');
const { exitAfterOutput } = require('../exit_after_output');

function out(obj) {
  process.stdout.write(JSON.stringify(obj) + '\n');
}

// SASL settings from the JSON file in $SASL_FILE ({mechanism, username, password}), so that the
// password stays off command lines; none without it.
function sasl() {
  if (!process.env.SASL_FILE) return undefined;
  return JSON.parse(require('fs').readFileSync(process.env.SASL_FILE, 'utf8'));
}

function kafka(clientId) {
  if (!process.env.BROKER) throw new Error('BROKER is not set');
  return new Kafka({
    clientId,
    brokers: [process.env.BROKER],
    sasl: sasl(),
    // Loaded test machines can take longer than the client's default second to connect.
    connectionTimeout: 10000,
    logLevel: logLevel[process.env.KAFKAJS_LOG || 'INFO'],
    // The client's own log goes to stderr; stdout carries only the results.
    logCreator: () => (entry) => {
      const { namespace, label, log } = entry;
      process.stderr.write(`${label} [${namespace}] ${JSON.stringify(log)}\n`);
    },
    // Retries cover the agent's first seconds, before its heartbeat has reached the control
    // plane and metadata names it.
    retry: { initialRetryTime: 200, retries: 12, maxRetryTime: 2000 },
  });
}

// LZ4 record sets are LZ4 frames; lz4js reads and writes that format in plain JavaScript.
const Lz4Codec = () => ({
  async compress(encoder) {
    return Buffer.from(lz4.compress(encoder.buffer));
  },
  async decompress(buffer) {
    return Buffer.from(lz4.decompress(buffer));
  },
});

const ZstdCodecOf = (zstd) => () => ({
  async compress(encoder) {
    return Buffer.from(zstd.compress(encoder.buffer, 3));
  },
  async decompress(buffer) {
    const plain = zstd.decompress(buffer);
    if (!plain) throw new Error('zstd: cannot decompress');
    return Buffer.from(plain);
  },
});

// How many record sets of each codec this process decompressed.
const decompressed = { gzip: 0, snappy: 0, lz4: 0, zstd: 0 };

function counted(name, factory) {
  return () => {
    const codec = factory();
    return {
      compress: (encoder) => codec.compress(encoder),
      decompress: (buffer) => {
        decompressed[name]++;
        return codec.decompress(buffer);
      },
    };
  };
}

// zstd-codec is compiled to WebAssembly and becomes usable only after its runtime started.
async function registerCodecs() {
  const zstd = await new Promise((resolve) => ZstdCodec.run((z) => resolve(new z.Streaming())));
  const C = CompressionCodecs;
  C[CompressionTypes.GZIP] = counted('gzip', C[CompressionTypes.GZIP]);
  C[CompressionTypes.Snappy] = counted('snappy', SnappyCodec);
  C[CompressionTypes.LZ4] = counted('lz4', Lz4Codec);
  C[CompressionTypes.ZSTD] = counted('zstd', ZstdCodecOf(zstd));
}

const compressionByName = {
  none: CompressionTypes.None,
  gzip: CompressionTypes.GZIP,
  snappy: CompressionTypes.Snappy,
  lz4: CompressionTypes.LZ4,
  zstd: CompressionTypes.ZSTD,
};

const hexOrNull = (b) => (b === null || b === undefined ? null : Buffer.from(b).toString('hex'));
const bufOrNull = (h) => (h === null || h === undefined ? null : Buffer.from(h, 'hex'));

// kafkajs gathers repeated header keys into an array; flatten back to [key, hex] pairs.
function headerPairs(headers) {
  const pairs = [];
  for (const [k, v] of Object.entries(headers || {})) {
    for (const one of Array.isArray(v) ? v : [v]) pairs.push([k, hexOrNull(one)]);
  }
  return pairs;
}

// Runs main and ends the process with its outcome; errors are printed as one JSON line.
function run(main) {
  main().then(
    () => exitAfterOutput(0),
    (err) => {
      out({ event: 'error', message: String(err && err.stack ? err.stack : err) });
      exitAfterOutput(1);
    },
  );
}

// Prints the group's committed offsets on the topic ("committed") and the listed groups
// ("groups").
async function outCommittedAndGroups(admin, group, topic) {
  const offsets = await admin.fetchOffsets({ groupId: group, topics: [topic] });
  out({
    event: 'committed',
    partitions: offsets[0].partitions
      .map((p) => ({ partition: p.partition, offset: Number(p.offset) }))
      .sort((a, b) => a.partition - b.partition),
  });
  const { groups } = await admin.listGroups();
  out({ event: 'groups', groups });
}

module.exports = {
  kafka,
  out,
  registerCodecs,
  decompressed,
  compressionByName,
  hexOrNull,
  bufOrNull,
  headerPairs,
  run,
  outCommittedAndGroups,
};
