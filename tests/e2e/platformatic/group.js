// @platformatic/kafka against the broker in $BROKER: node group.js <topic> <partitions> <n>.
// Creates the topic, produces n keyed records, then one group consumer reads until it has seen
// every record. Prints {"read": count, "partitions": {partition: count}} and exits 0, or exits 1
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
  const seen = new Set();
  const perPartition = {};
  for await (const message of stream) {
    if (!seen.has(message.value)) {
      seen.add(message.value);
      perPartition[message.partition] = (perPartition[message.partition] || 0) + 1;
    }
    if (seen.size === n) break;
  }
  await stream.close();
  await consumer.close();
  process.stdout.write(JSON.stringify({ read: seen.size, partitions: perPartition }) + '\n');
}

// Exits once stdout's queued writes reached the pipe (exiting at once would drop them).
main().then(
  () => exitAfterOutput(0),
  (err) => {
    process.stderr.write(`${err && err.stack ? err.stack : err}\n`);
    process.exit(1);
  },
);
