// Consumes topics from the beginning in a fresh group until argv[3] records arrived and prints
// each one, then how many record sets of each codec it decompressed:
// node consume.js <group> <count> <topic>...
'use strict';

const c = require('./common');

c.run(async () => {
  const [group, count, ...topics] = process.argv.slice(2);
  const want = Number(count);
  await c.registerCodecs();
  const consumer = c.kafka('vt-e2e-consumer').consumer({ groupId: group });
  await consumer.connect();
  for (const topic of topics) await consumer.subscribe({ topic, fromBeginning: true });
  let seen = 0;
  let finish;
  const finished = new Promise((resolve) => (finish = resolve));
  await consumer.run({
    eachMessage: async ({ topic, partition, message }) => {
      c.out({
        event: 'record',
        topic,
        partition,
        offset: Number(message.offset),
        timestamp: message.timestamp,
        key: c.hexOrNull(message.key),
        value: c.hexOrNull(message.value),
        headers: c.headerPairs(message.headers),
      });
      if (++seen >= want) finish();
    },
  });
  if (want > 0) await finished;
  await consumer.disconnect();
  c.out({ event: 'decompressed', ...c.decompressed });
});
