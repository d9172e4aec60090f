// Consumer groups that change while records flow:
// node rebalance.js <group> <topic> <partitions> <members> <records> [gap-ms]
//   Starts <members> consumers of the group, <gap-ms> apart (0: together), and notes, in a
//   "split" line, how long after the last one started every member held a share of the
//   partitions (their shares disjoint and covering all). Only then are <records> records
//   produced, one in <partitions> to each partition. Members commit as kafkajs does by default,
//   after each batch they read; every commit the coordinator took is a "commit" line (the
//   offset is the next one to read). When half
//   the records are read, member 0 leaves cleanly and a new member joins ("churn" line with the
//   time until the new shares were handed out). Once every record was read the members leave;
//   the committed offsets and the listed groups follow. Every join of a member is printed with
//   its share.
'use strict';

const c = require('./common');

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

c.run(async () => {
  const [group, topic, partitionsArg, membersArg, recordsArg, gapArg] = process.argv.slice(2);
  const partitions = Number(partitionsArg);
  const members = Number(membersArg);
  const records = Number(recordsArg);
  const gap = Number(gapArg || 0);
  await c.registerCodecs();
  const kafka = c.kafka('vt-e2e-rebalance');
  const admin = kafka.admin();
  await admin.connect();

  const shares = new Map(); // member -> partitions it holds
  const consumers = new Map();
  const read = new Set();
  let wanted = records;
  let seen = 0;
  let finish;
  const finished = new Promise((resolve) => (finish = resolve));
  let half;
  const halfway = new Promise((resolve) => (half = resolve));

  async function start(i) {
    // Session and heartbeat times as users set them for a quick failover.
    const consumer = c.kafka(`vt-e2e-member-${i}`).consumer({
      groupId: group,
      sessionTimeout: 10000,
      heartbeatInterval: 1000,
    });
    consumer.on(consumer.events.GROUP_JOIN, (e) => {
      const share = (e.payload.memberAssignment[topic] || []).slice().sort((a, b) => a - b);
      shares.set(i, share);
      c.out({ event: 'join', member: i, memberId: e.payload.memberId, partitions: share });
    });
    consumer.on(consumer.events.COMMIT_OFFSETS, (e) => {
      for (const t of e.payload.topics) {
        for (const p of t.partitions) {
          c.out({
            event: 'commit',
            member: i,
            generation: e.payload.groupGenerationId,
            partition: p.partition,
            offset: Number(p.offset),
          });
        }
      }
    });
    await consumer.connect();
    await consumer.subscribe({ topic, fromBeginning: true });
    // run() resolves only once the member has joined; members start side by side.
    consumer.run({
      eachMessage: async ({ partition, message }) => {
        const offset = Number(message.offset);
        c.out({ event: 'record', member: i, partition, offset, value: message.value.toString() });
        if (!read.has(`${partition}/${offset}`)) {
          read.add(`${partition}/${offset}`);
          if (++seen === Math.floor(wanted / 2)) half();
          if (seen === wanted) finish();
        }
      },
    }).catch((err) => c.out({ event: 'run-error', member: i, error: String(err) }));
    consumers.set(i, consumer);
  }

  // Whether the listed members hold disjoint shares that cover every partition.
  const split = (ids) => {
    const all = [].concat(...ids.map((i) => shares.get(i) || []));
    return (
      ids.every((i) => (shares.get(i) || []).length > 0) &&
      all.length === partitions &&
      new Set(all).size === partitions
    );
  };
  const awaitSplit = async (ids, what) => {
    const deadline = Date.now() + 60000;
    while (!split(ids)) {
      if (Date.now() > deadline) throw new Error(`no split ${what}: ${JSON.stringify([...shares])}`);
      await sleep(20);
    }
  };

  let ids = [];
  let last = 0;
  for (let i = 0; i < members; i++) {
    if (i > 0 && gap > 0) await sleep(gap);
    last = Date.now();
    ids.push(i);
    await start(i);
  }
  await awaitSplit(ids, 'after the start');
  c.out({ event: 'split', ms: Date.now() - last });

  const producer = kafka.producer();
  await producer.connect();
  const produce = async (from, to) => {
    for (let k = from; k < to; k += 100) {
      const messages = [];
      for (let j = k; j < Math.min(to, k + 100); j++) {
        messages.push({ value: `r${j}`, partition: j % partitions });
      }
      await producer.send({ topic, acks: -1, messages });
    }
  };
  await produce(0, Math.floor(records / 2));
  await halfway;
  // Member 0 leaves cleanly and a new member joins while the rest of the records come.
  const leaving = consumers.get(0);
  consumers.delete(0);
  shares.delete(0);
  await leaving.disconnect();
  ids = ids.filter((i) => i !== 0);
  const churn = Date.now();
  ids.push(members);
  await start(members);
  await produce(Math.floor(records / 2), records);
  await awaitSplit(ids, 'after the churn');
  c.out({ event: 'churn', ms: Date.now() - churn });
  await producer.disconnect();

  await finished;
  // Each member commits what it read as it leaves.
  for (const i of ids) await consumers.get(i).disconnect();
  await c.outCommittedAndGroups(admin, group, topic);
  await admin.disconnect();
});
