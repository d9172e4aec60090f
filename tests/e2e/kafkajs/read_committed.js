// A read-committed kafkajs consumer (the client's default isolation; read-uncommitted when
// argv[6] is "uncommitted") with a small partition byte limit: reads the topic from the
// beginning in a fresh group and prints the offset and the value up to its first ':' of each
// record, until argv[4] records arrived or argv[5] seconds passed:
// node read_committed.js <group> <topic> <max bytes per partition> <count> <seconds> [uncommitted]
'use strict';

const c = require('./common');

c.run(async () => {
  const [group, topic, maxBytes, count, seconds, isolation] = process.argv.slice(2);
  await c.registerCodecs();
  const consumer = c.kafka('vt-e2e-read-committed').consumer({
    groupId: group,
    readUncommitted: isolation === 'uncommitted',
    maxBytesPerPartition: Number(maxBytes),
    maxWaitTimeInMs: 100,
  });
  let finish;
  const finished = new Promise((resolve) => (finish = resolve));
  const timer = setTimeout(() => finish(), Number(seconds) * 1000);
  await consumer.connect();
  await consumer.subscribe({ topic, fromBeginning: true });
  let seen = 0;
  await consumer.run({
    eachMessage: async ({ message }) => {
      const value = message.value.toString();
      c.out({ event: 'record', offset: message.offset, name: value.slice(0, value.indexOf(':')) });
      if (++seen >= Number(count)) finish();
    },
  });
  await finished;
  clearTimeout(timer);
  await consumer.disconnect();
});
