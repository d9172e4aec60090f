// A kafkajs consumer as a newcomer writes it: no compression codecs registered beyond the ones
// kafkajs ships (none and gzip). Reads the topic from the beginning in a fresh group until
// argv[3] records arrived and prints each value, or prints the error the consumer crashed with
// for good (a missing codec; other crashes restart it as kafkajs does by default):
// node plain_consume.js <group> <count> <topic>
'use strict';

const c = require('./common');

c.run(async () => {
  const [group, count, topic] = process.argv.slice(2);
  const want = Number(count);
  const consumer = c.kafka('vt-e2e-plain-consumer').consumer({
    groupId: group,
    retry: {
      restartOnFailure: async (error) => !/compression not implemented/.test(String(error)),
    },
  });
  let finish;
  const finished = new Promise((resolve) => (finish = resolve));
  consumer.on(consumer.events.CRASH, ({ payload }) => {
    if (payload.restart) return;
    c.out({ event: 'crash', message: String(payload.error && payload.error.message) });
    finish();
  });
  await consumer.connect();
  await consumer.subscribe({ topic, fromBeginning: true });
  let seen = 0;
  await consumer.run({
    eachMessage: async ({ message }) => {
      c.out({ event: 'record', value: message.value.toString() });
      if (++seen >= want) finish();
    },
  });
  await finished;
  await consumer.disconnect();
});
