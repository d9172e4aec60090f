// A consumer group held open for the client tool to look at:
//   node kcmd_group.js <group> <topic> <partitions> <n>
// produces n records to every partition of the topic, lets one consumer of the group read and
// commit them all, waits until the coordinator reports the group Stable with that member, and
// prints {"event": "ready"}. The member stays in the group, heartbeating, until SIGTERM; then
// it leaves and the script prints {"event": "left"}.
'use strict';

const c = require('./common');

c.run(async () => {
  const [group, topic, partitionsArg, nArg] = process.argv.slice(2);
  const partitions = Number(partitionsArg);
  const n = Number(nArg);
  await c.registerCodecs();
  const kafka = c.kafka('vt-e2e-kcmd-group');
  const admin = kafka.admin();
  await admin.connect();

  const producer = kafka.producer();
  await producer.connect();
  for (let p = 0; p < partitions; p++) {
    const messages = [];
    for (let k = 0; k < n; k++) messages.push({ value: `p${p}-${k}`, partition: p });
    await producer.send({ topic, acks: -1, messages });
  }
  await producer.disconnect();

  let seen = 0;
  let finish;
  const finished = new Promise((resolve) => (finish = resolve));
  const consumer = kafka.consumer({ groupId: group });
  await consumer.connect();
  await consumer.subscribe({ topic, fromBeginning: true });
  await consumer.run({
    autoCommit: false,
    eachMessage: async ({ partition, message }) => {
      await consumer.commitOffsets([
        { topic, partition, offset: String(Number(message.offset) + 1) },
      ]);
      if (++seen >= partitions * n) finish();
    },
  });
  await finished;

  const deadline = Date.now() + 60000;
  for (;;) {
    const { groups } = await admin.describeGroups([group]);
    if (groups[0].state === 'Stable' && groups[0].members.length === 1) break;
    if (Date.now() > deadline) throw new Error(`group ${group} did not become Stable`);
    await new Promise((r) => setTimeout(r, 200));
  }

  let stop;
  const stopped = new Promise((resolve) => (stop = resolve));
  process.on('SIGTERM', () => stop());
  c.out({ event: 'ready' });
  await stopped;
  await consumer.disconnect();
  await admin.disconnect();
  c.out({ event: 'left' });
});
