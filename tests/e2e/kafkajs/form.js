// How soon a new group forms: node form.js <group> <topic> <partitions> <stagger ms>.
// Two consumers of the group start <stagger ms> apart, each with the client's default session,
// rebalance and heartbeat times. Prints every join with the time since the first member started
// ("join"), then, once the two hold disjoint shares that cover every partition, the time that
// took ("formed": ms since the first member started, sinceLast since the second did, and
// sinceLastJoin since the later of the two first JoinGroup requests was sent, which leaves out
// the client's own start-up on a loaded machine).
'use strict';

const c = require('./common');

c.run(async () => {
  const [group, topic, partitionsArg, staggerArg] = process.argv.slice(2);
  const partitions = Number(partitionsArg);
  const stagger = Number(staggerArg);
  await c.registerCodecs();
  const assigned = [null, null];
  const firstJoinSent = [null, null];
  const consumers = [];
  let formed;
  const done = new Promise((resolve) => (formed = resolve));
  const t0 = Date.now();
  const check = () => {
    if (!assigned[0] || !assigned[1] || !assigned[0].length || !assigned[1].length) return;
    const all = assigned[0].concat(assigned[1]);
    if (all.length === partitions && new Set(all).size === partitions) formed(Date.now() - t0);
  };
  const start = async (i) => {
    const consumer = c.kafka(`vt-e2e-form-${i}`).consumer({ groupId: group });
    consumer.on(consumer.events.GROUP_JOIN, (e) => {
      assigned[i] = (e.payload.memberAssignment[topic] || []).slice();
      c.out({ event: 'join', member: i, ms: Date.now() - t0, partitions: assigned[i] });
      check();
    });
    consumer.on(consumer.events.REQUEST, (e) => {
      if (e.payload.apiName === 'JoinGroup' && firstJoinSent[i] === null) {
        firstJoinSent[i] = e.payload.sentAt - t0;
      }
    });
    consumers.push(consumer);
    await consumer.connect();
    await consumer.subscribe({ topic, fromBeginning: true });
    await consumer.run({ eachMessage: async () => {} });
  };
  const first = start(0);
  await new Promise((r) => setTimeout(r, stagger));
  await Promise.all([first, start(1)]);
  const timeout = new Promise((_, reject) =>
    setTimeout(() => reject(new Error('the two members did not split the partitions')), 60000),
  );
  const ms = await Promise.race([done, timeout]);
  const lastJoin = Math.max(firstJoinSent[0], firstJoinSent[1]);
  c.out({ event: 'formed', ms, sinceLast: ms - stagger, sinceLastJoin: ms - lastJoin });
  for (const consumer of consumers) await consumer.disconnect();
});
