// Consumer groups through the broker: node group.js <phase> <group> <topic> <partitions> <n>.
//   split:  two consumers of the group join; once they have split the partitions between them
//           (and the group is Stable with both members), n records are produced to every
//           partition, each consumer reads its share and commits every record. Prints the
//           joins, the sends, the records with the member that read them, the group as the
//           coordinator describes it, its committed offsets and the listed groups. Joins after
//           the "group" line come from members leaving one after the other at the end.
//   resume: one consumer of the group reads n records and commits them.
'use strict';

const { AssignerProtocol } = require('kafkajs');
const c = require('./common');

function decodeAssignment(buf) {
  if (!buf || buf.length === 0) return {};
  const a = AssignerProtocol.MemberAssignment.decode(buf);
  return a ? a.assignment : {};
}

async function describe(admin, group) {
  const { groups } = await admin.describeGroups([group]);
  const g = groups[0];
  return {
    state: g.state,
    protocolType: g.protocolType,
    protocol: g.protocol,
    members: g.members.map((m) => ({
      memberId: m.memberId,
      clientId: m.clientId,
      assignment: decodeAssignment(m.memberAssignment),
    })),
  };
}

c.run(async () => {
  const [phase, group, topic, partitionsArg, nArg] = process.argv.slice(2);
  const partitions = Number(partitionsArg);
  const n = Number(nArg);
  const members = phase === 'split' ? 2 : 1;
  const want = phase === 'split' ? partitions * n : n;
  await c.registerCodecs();
  const kafka = c.kafka('vt-e2e-group');
  const admin = kafka.admin();
  await admin.connect();

  const assigned = [];
  const consumers = [];
  let seen = 0;
  let finish;
  const finished = new Promise((resolve) => (finish = resolve));
  for (let i = 0; i < members; i++) {
    // The client's default session, rebalance and heartbeat times, as users run it.
    const consumer = c.kafka(`vt-e2e-member-${i}`).consumer({ groupId: group });
    consumer.on(consumer.events.GROUP_JOIN, (e) => {
      assigned[i] = (e.payload.memberAssignment[topic] || []).slice().sort((a, b) => a - b);
      c.out({ event: 'join', member: i, memberId: e.payload.memberId, partitions: assigned[i] });
    });
    await consumer.connect();
    await consumer.subscribe({ topic, fromBeginning: true });
    await consumer.run({
      autoCommit: false,
      eachMessage: async ({ partition, message }) => {
        c.out({
          event: 'record',
          member: i,
          partition,
          offset: Number(message.offset),
          value: message.value.toString(),
        });
        await consumer.commitOffsets([
          { topic, partition, offset: String(Number(message.offset) + 1) },
        ]);
        if (++seen >= want) finish();
      },
    });
    consumers.push(consumer);
  }

  if (phase === 'split') {
    // Wait until the two members hold disjoint, non-empty shares of every partition and the
    // coordinator reports the group Stable with both of them.
    const deadline = Date.now() + 60000;
    for (;;) {
      const shares = assigned.filter((a) => a && a.length > 0);
      const all = [].concat(...shares);
      if (shares.length === 2 && all.length === partitions && new Set(all).size === partitions) {
        const d = await describe(admin, group);
        if (d.state === 'Stable' && d.members.length === 2) break;
      }
      if (Date.now() > deadline) throw new Error('the two members did not split the partitions');
      await new Promise((r) => setTimeout(r, 200));
    }
    const producer = kafka.producer();
    await producer.connect();
    for (let p = 0; p < partitions; p++) {
      const messages = [];
      for (let k = 0; k < n; k++) messages.push({ value: `p${p}-${k}`, partition: p });
      const meta = await producer.send({ topic, acks: -1, messages });
      for (const m of meta) {
        c.out({ event: 'sent', partition: m.partition, error: m.errorCode, base: Number(m.baseOffset) });
      }
    }
    await producer.disconnect();
  }

  await finished;
  c.out({ event: 'group', ...(await describe(admin, group)) });
  await c.outCommittedAndGroups(admin, group, topic);
  for (const consumer of consumers) await consumer.disconnect();
  await admin.disconnect();
});
