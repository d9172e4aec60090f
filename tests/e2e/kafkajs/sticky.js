// An eager partition assigner named "sticky" for kafkajs consumers, so that they share a group
// with other clients' sticky members: each member's metadata carries the sticky user data (the
// partitions it held, by topic), and a leader keeps every partition with its previous owner
// where it can, then moves as few partitions as balance needs.
//
//   const state = { assignment: {} };  // updated by the caller from each GROUP_JOIN
//   consumer({ groupId, partitionAssigners: [sticky.assigner(state)] })
'use strict';

const { AssignerProtocol } = require('kafkajs');
const Encoder = require('kafkajs/src/protocol/encoder');
const Decoder = require('kafkajs/src/protocol/decoder');

const { MemberMetadata, MemberAssignment } = AssignerProtocol;

// Sticky user data: [topic, [partition]], then the generation when one is known.
function encodeUserData(assignment, generation) {
  const topics = Object.keys(assignment).sort();
  const e = new Encoder().writeArray(
    topics.map((t) =>
      new Encoder().writeString(t).writeArray(assignment[t].slice().sort((a, b) => a - b)),
    ),
  );
  if (generation !== undefined && generation >= 0) e.writeInt32(generation);
  return e.buffer;
}

// The previous assignment and generation (-1 when absent); undecodable data counts as none.
function decodeUserData(buf) {
  if (!buf || buf.length === 0) return { previous: {}, generation: -1 };
  try {
    const d = new Decoder(buf);
    const previous = {};
    for (const { topic, partitions } of d.readArray((x) => ({
      topic: x.readString(),
      partitions: x.readArray((y) => y.readInt32()),
    }))) {
      previous[topic] = partitions;
    }
    const generation = d.canReadInt32() ? d.readInt32() : -1;
    return { previous, generation };
  } catch (err) {
    return { previous: {}, generation: -1 };
  }
}

// The plan for members [{ id, topics: Set, previous: {topic: [p]}, generation }] over counts
// {topic: partitions}: member id -> topic -> partitions.
function balance(members, counts) {
  const byId = new Map(members.map((m) => [m.id, m]));
  const owner = new Map(); // "topic/partition" -> { id, generation }
  const key = (t, p) => `${t}/${p}`;
  for (const m of members) {
    for (const [t, ps] of Object.entries(m.previous)) {
      if (!m.topics.has(t) || counts[t] === undefined) continue;
      for (const p of ps) {
        if (p < 0 || p >= counts[t]) continue;
        const k = key(t, p);
        const was = owner.get(k);
        // Two claims on one partition: the newer generation holds it.
        if (!was || m.generation > was.generation) owner.set(k, { id: m.id, generation: m.generation });
      }
    }
  }
  const plan = new Map(members.map((m) => [m.id, []])); // id -> [[topic, partition]]
  const unowned = [];
  for (const t of Object.keys(counts).sort()) {
    for (let p = 0; p < counts[t]; p++) {
      const o = owner.get(key(t, p));
      if (o) plan.get(o.id).push([t, p]);
      else unowned.push([t, p]);
    }
  }
  const ids = members.map((m) => m.id).sort();
  const fewest = (t, except) => {
    let best = null;
    for (const id of ids) {
      if (id === except || !byId.get(id).topics.has(t)) continue;
      if (best === null || plan.get(id).length < plan.get(best).length) best = id;
    }
    return best;
  };
  for (const [t, p] of unowned) {
    const id = fewest(t);
    if (id !== null) plan.get(id).push([t, p]);
  }
  // Move one partition at a time from a member that holds at least two more than another member
  // able to take it; each move lowers the spread, so this ends.
  for (let moved = true; moved; ) {
    moved = false;
    const loaded = ids.slice().sort((a, b) => plan.get(b).length - plan.get(a).length);
    for (const from of loaded) {
      const held = plan.get(from);
      for (let i = held.length - 1; i >= 0; i--) {
        const to = fewest(held[i][0], from);
        if (to !== null && plan.get(to).length + 1 < held.length) {
          plan.get(to).push(held[i]);
          held.splice(i, 1);
          moved = true;
          break;
        }
      }
      if (moved) break;
    }
  }
  const out = {};
  for (const [id, tps] of plan) {
    out[id] = {};
    for (const [t, p] of tps) (out[id][t] = out[id][t] || []).push(p);
    for (const t of Object.keys(out[id])) out[id][t].sort((a, b) => a - b);
  }
  return out;
}

// state.assignment: the partitions this member holds now; state.generation, when set, is the
// generation they were handed out in; state.onPlan, when set, is called with every plan this
// member makes as leader (member ID -> topic -> partitions); state.planDelayMs, when set, holds
// the plan back that long before the leader sends it.
const assigner = (state) => ({ cluster }) => ({
  name: 'sticky',
  version: 0,

  async assign({ members, topics }) {
    const counts = {};
    for (const t of topics) counts[t] = cluster.findTopicPartitionMetadata(t).length;
    const decoded = members.map(({ memberId, memberMetadata }) => {
      const md = MemberMetadata.decode(memberMetadata);
      const { previous, generation } = decodeUserData(md.userData);
      return { id: memberId, topics: new Set(md.topics), previous, generation };
    });
    const plan = balance(decoded, counts);
    if (state.onPlan) state.onPlan(plan);
    if (state.planDelayMs) await new Promise((resolve) => setTimeout(resolve, state.planDelayMs));
    return decoded.map(({ id }) => ({
      memberId: id,
      memberAssignment: MemberAssignment.encode({ version: 0, assignment: plan[id] }),
    }));
  },

  protocol({ topics }) {
    return {
      name: 'sticky',
      metadata: MemberMetadata.encode({
        version: 0,
        topics,
        userData: encodeUserData(state.assignment || {}, state.generation),
      }),
    };
  },
});

module.exports = { assigner, balance, encodeUserData, decodeUserData };
