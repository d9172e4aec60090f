// kafkajs members of one group with the "sticky" assigner (sticky.js), driven by commands that
// the test appends to a control file, so that they share the group with members of other clients:
//   node sticky_members.js <group> <control file>
// With STICKY_PLAN_DELAY_MS set, a leader waits that long before it sends its plan.
// Commands, one a line, run in order:
//   join <name> <topic>[,<topic>...]   a new member subscribes to the topics
//   leave <name>                       the member leaves the group (LeaveGroup)
//   partitions <topic> <count>         the admin client raises the topic's partition count
//   quit                               every member leaves and the script ends
// Output, one JSON object a line: "join" for every assignment a member receives (with "leader"
// and the "assignment" by topic), "plan" for every plan a member makes as leader (by member ID),
// "done" once a command has been carried out, "record" for every record a member reads, "error"
// when something fails.
'use strict';

const fs = require('fs');
const c = require('./common');
const sticky = require('./sticky');

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

c.run(async () => {
  const [group, control] = process.argv.slice(2);
  const kafka = c.kafka('vt-e2e-sticky');
  const admin = kafka.admin();
  await admin.connect();
  const members = new Map(); // name -> consumer

  async function join(name, topics) {
    const state = {
      assignment: {},
      onPlan: (plan) => c.out({ event: 'plan', member: name, plan }),
      planDelayMs: Number(process.env.STICKY_PLAN_DELAY_MS || 0),
    };
    const consumer = c.kafka(`vt-e2e-sticky-${name}`).consumer({
      groupId: group,
      sessionTimeout: 10000,
      heartbeatInterval: 500,
      rebalanceTimeout: 20000,
      // Heartbeats go out between fetches: a short fetch wait lets the member see a rebalance
      // within a second instead of the default five.
      maxWaitTimeInMs: 500,
      partitionAssigners: [sticky.assigner(state)],
    });
    consumer.on(consumer.events.GROUP_JOIN, (e) => {
      state.assignment = e.payload.memberAssignment;
      c.out({
        event: 'join',
        member: name,
        memberId: e.payload.memberId,
        leader: e.payload.isLeader,
        protocol: e.payload.groupProtocol,
        assignment: e.payload.memberAssignment,
      });
    });
    await consumer.connect();
    for (const topic of topics) await consumer.subscribe({ topic, fromBeginning: true });
    consumer
      .run({
        eachMessage: async ({ topic, partition, message }) => {
          c.out({ event: 'record', member: name, topic, partition, offset: Number(message.offset) });
        },
      })
      .catch((err) => c.out({ event: 'error', member: name, message: String(err) }));
    members.set(name, consumer);
  }

  async function command(words) {
    const [what, a, b] = words;
    if (what === 'join') {
      await join(a, b.split(','));
    } else if (what === 'leave') {
      const m = members.get(a);
      members.delete(a);
      await m.disconnect();
    } else if (what === 'partitions') {
      await admin.createPartitions({ topicPartitions: [{ topic: a, count: Number(b) }] });
    } else if (what !== 'quit') {
      throw new Error(`unknown command ${words.join(' ')}`);
    }
    c.out({ event: 'done', command: words.join(' ') });
  }

  // Commands are read as the test appends them; a half-written last line waits for its end.
  let done = 0;
  for (let quit = false; !quit; ) {
    const lines = fs.existsSync(control) ? fs.readFileSync(control, 'utf8').split('\n') : [];
    const whole = lines.slice(0, -1);
    for (; done < whole.length && !quit; done++) {
      const words = whole[done].trim().split(/\s+/);
      if (words[0] === '') continue;
      quit = words[0] === 'quit';
      if (quit) for (const m of members.values()) await m.disconnect();
      await command(words);
    }
    if (!quit) await sleep(50);
  }
  await admin.disconnect();
});
