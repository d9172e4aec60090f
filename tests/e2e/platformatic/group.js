// @platformatic/kafka against the broker in $BROKER: node group.js <topic> <partitions> <n>.
// Creates the topic, produces n keyed records, then one group consumer reads until it has seen
// every record. Prints {"read": count, "partitions": {partition: count}, "twice": records read
// again, "wrong": records under another key or at an unexpected offset} and exits 0, or exits 1
// with the error.
'use strict';

const { pathToFileURL } = require('url');
const { exitAfterOutput } = require('../exit_after_output');

async function main() {
  const [topic, partitionsArg, nArg] = process.argv.slice(2);
  const partitions = Number(partitionsArg);
  const n = Number(nArg);
  // The client is an ES module; it is found through NODE_PATH like the other peers.
  const kafka = await import(pathToFileURL(require.resolve('@platformatic/kafka')).href);
  const brokers = [process.env.BROKER];

  const admin = new kafka.Admin({ clientId: 'vt-pk-admin', bootstrapBrokers: brokers });
  await admin.createTopics({ topics: [topic], partitions, replicas: 1 });
  await admin.close();

  const producer = new kafka.Producer({
    clientId: 'vt-pk-producer',
    bootstrapBrokers: brokers,
    serializers: kafka.stringSerializers,
  });
  for (let start = 0; start < n; start += 100) {
    const messages = [];
    for (let i = start; i < Math.min(n, start + 100); i++) {
      messages.push({ topic, key: `key-${i}`, value: `value-${i}` });
    }
    await producer.send({ messages });
  }
  await producer.close();

  const consumer = new kafka.Consumer({
    groupId: `vt-pk-group-${topic}`,
    clientId: 'vt-pk-consumer',
    bootstrapBrokers: brokers,
    deserializers: kafka.stringDeserializers,
  });
  const stream = await consumer.consume({
    autocommit: true,
    topics: [topic],
    mode: kafka.MessagesStreamModes.EARLIEST,
  });
  // Every record read is one that was produced, under its own key; each partition's first
  // reads come at offsets 0, 1, 2, … in turn.
  const seen = new Set();
  const perPartition = {};
  let twice = 0;
  const wrong = [];
  for await (const message of stream) {
    const i = /^value-(\d+)$/.exec(message.value);
    if (!i || Number(i[1]) >= n || message.key !== `key-${i[1]}`) {
      wrong.push({ key: message.key, value: message.value });
    } else if (seen.has(message.value)) {
      twice++;
    } else {
      seen.add(message.value);
      const p = message.partition;
      const at = perPartition[p] || 0;
      if (Number(message.offset) !== at) {
        wrong.push({ partition: p, offset: Number(message.offset), expected: at });
      }
      perPartition[p] = at + 1;
    }
    if (seen.size === n || wrong.length > 10) break;
  }
  await stream.close();
  await consumer.close();
  process.stdout.write(
    JSON.stringify({ read: seen.size, partitions: perPartition, twice, wrong }) + '\n',
  );
}

// Exits once stdout's queued writes reached the pipe (exiting at once would drop them).
main().then(
  () => exitAfterOutput(0),
  (err) => {
    process.stderr.write(`${err && err.stack ? err.stack : err}\n`);
    process.exit(1);
  },
);
