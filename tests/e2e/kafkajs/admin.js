// Runs the admin operations of a JSON list (argv[2]) in order and prints one result per
// operation: {"op": "create", "topics": [{"topic", "numPartitions"}]}, {"op": "delete",
// "topics": [names]}, {"op": "list"}, {"op": "metadata", "topics": [names]}, {"op": "offsets",
// "topic"}, {"op": "setOffsets", "groupId", "topic", "partitions": [{"partition", "offset"}]},
// {"op": "fetchOffsets", "groupId", "topics": [names]}, {"op": "topicConfigs", "topic"},
// {"op": "describeGroup", "groupId"} (state and members with their assigned partitions).
// A failed operation prints its error and the list goes on.
'use strict';

const { AssignerProtocol, ConfigResourceTypes } = require('kafkajs');
const c = require('./common');

const ops = {
  create: (admin, o) => admin.createTopics({ topics: o.topics, waitForLeaders: true }),
  delete: async (admin, o) => {
    await admin.deleteTopics({ topics: o.topics });
    return true;
  },
  list: async (admin) => (await admin.listTopics()).sort(),
  metadata: async (admin, o) =>
    (await admin.fetchTopicMetadata({ topics: o.topics })).topics
      .map((t) => ({
        topic: t.name,
        partitions: t.partitions.map((p) => p.partitionId).sort((a, b) => a - b),
      }))
      .sort((a, b) => (a.topic < b.topic ? -1 : 1)),
  setOffsets: async (admin, o) => {
    await admin.setOffsets({ groupId: o.groupId, topic: o.topic, partitions: o.partitions });
    return true;
  },
  fetchOffsets: async (admin, o) =>
    (await admin.fetchOffsets({ groupId: o.groupId, topics: o.topics }))
      .map((t) => ({
        topic: t.topic,
        partitions: t.partitions
          .map((p) => ({ partition: p.partition, offset: Number(p.offset) }))
          .sort((a, b) => a.partition - b.partition),
      }))
      .sort((a, b) => (a.topic < b.topic ? -1 : 1)),
  topicConfigs: async (admin, o) => {
    const { resources } = await admin.describeConfigs({
      resources: [{ type: ConfigResourceTypes.TOPIC, name: o.topic }],
      includeSynonyms: false,
    });
    if (resources[0].errorCode !== 0) throw new Error(resources[0].errorMessage || 'describeConfigs');
    return resources[0].configEntries.map((e) => ({ name: e.configName, value: e.configValue }));
  },
  describeGroup: async (admin, o) => {
    const g = (await admin.describeGroups([o.groupId])).groups[0];
    const assigned = (m) => (m.memberAssignment && m.memberAssignment.length
      ? AssignerProtocol.MemberAssignment.decode(m.memberAssignment).assignment : {});
    return { state: g.state, members: g.members.map((m) => ({ memberId: m.memberId, assignment: assigned(m) })) };
  },
  offsets: async (admin, o) =>
    (await admin.fetchTopicOffsets(o.topic))
      .map((p) => ({ partition: p.partition, low: Number(p.low), high: Number(p.high) }))
      .sort((a, b) => a.partition - b.partition),
};

c.run(async () => {
  const admin = c.kafka('vt-e2e-admin').admin();
  await admin.connect();
  for (const o of JSON.parse(process.argv[2])) {
    try {
      c.out({ op: o.op, result: await ops[o.op](admin, o) });
    } catch (err) {
      c.out({ op: o.op, error: String(err.message || err), type: err.type || null });
    }
  }
  await admin.disconnect();
});
