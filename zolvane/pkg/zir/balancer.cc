/*
 * Computes a consumer group's assignments on the leader and encodes them for SyncGroup.
 * balanceGroupWith orders the members, has the balancer decode their subscriptions into a
 * ConsumerBalancer, and asks for partition counts of the topics found there. The sticky balancer
 * hands the members to sticky::Balance, stores the result in a BalancePlan that starts with an
 * entry for every member, and in cooperative mode withholds partitions that another member must
 * give up first. The plan is then sorted and encoded. A failing algorithm reports through
 * SetError, since Balance can return only a plan.
 */
#include "zolvane/pkg/zir/balancer.h"

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "pkg/core/sprintf.h"
#include "zolvane/pkg/zir/internal/sticky/sticky.h"
#include "zolvane/pkg/zir/logger.h"
#include "zolvane/pkg/zir/types.h"

namespace zolvane::zir {

using vt::core::Errorf;

namespace {

// kv alternates keys and values. Decaying stores a string literal as const char* and a std::string
// as itself, both of which LogAttr recognises. The level check saves the copies into KeyVals, but
// the caller's arguments are evaluated either way.
template <class... A>
void logKV(Logger& logger, LogLevel l, std::string_view msg, A&&... kv) {
  if (logger.Level() < l) return;
  KeyVals v;
  v.reserve(sizeof...(A));
  (v.emplace_back(std::decay_t<A>(std::forward<A>(kv))), ...);
  logger.Log(l, msg, v);
}

// Walking the ordered map yields topics sorted by name, the order the sticky metadata promises.
std::vector<kafkaproto::TopicPartitions> toTopicPartitions(const TopicPartitionsMap& m) {
  std::vector<kafkaproto::TopicPartitions> out;
  out.reserve(m.size());
  for (const auto& [t, ps] : m) out.push_back({t, ps});
  return out;
}

}  // namespace

// Prints partitions in the plan's current order. They are sorted only in IntoSyncAssignment, so a
// list [0 1 2 3] from which AdjustCooperative removed 1 prints as [0 3 2].
std::string BalancePlan::String() const {
  std::string out;
  for (const auto& [member, topics] : plan_) {
    if (!out.empty()) out += ", ";
    out += member;
    out += '{';
    bool first = true;
    for (const auto& [t, ps] : topics) {
      if (!first) out += ", ";
      first = false;
      out += t;
      out += bracketed(ps);
    }
    out += '}';
  }
  return out;
}

void BalancePlan::AddPartition(const JoinGroupResponseMember& member, const std::string& topic,
                               int32_t partition) {
  // at() refuses an unknown member, while the topic is created on first use.
  plan_.at(member.MemberId)[topic].push_back(partition);
}

void BalancePlan::AddPartitions(const JoinGroupResponseMember& member, const std::string& topic,
                                const std::vector<int32_t>& partitions) {
  // The topic's entry is created even when partitions is empty, and is then encoded with an empty
  // list.
  auto& ps = plan_.at(member.MemberId)[topic];
  ps.insert(ps.end(), partitions.begin(), partitions.end());
}

std::vector<SyncGroupRequestAssignment> BalancePlan::IntoSyncAssignment() {
  std::vector<SyncGroupRequestAssignment> out;
  out.reserve(plan_.size());
  // A member without topics still gets an entry, with an encoded empty assignment.
  for (auto& [member, topics] : plan_) {
    kafkaproto::ConsumerAssignment a;
    a.assigned.reserve(topics.size());
    for (auto& [t, ps] : topics) {
      std::sort(ps.begin(), ps.end());
      a.assigned.push_back({t, ps});
    }
    SyncGroupRequestAssignment& sa = out.emplace_back();
    sa.MemberId = member;
    // Topic names come from member subscriptions and metadata, which carry them in 16-bit
    // lengths, so encoding them cannot fail; an empty assignment would fail the member's sync.
    sa.Assignment = kafkaproto::EncodeAssignment(a).value_or(std::string());
  }
  return out;
}

// Finds partitions that one member gains while another gives them up, and removes them from the
// gaining member. If m1 owns t/1 and the plan gives it to m2, added[t][1] is m2 and revoked[t]
// holds 1, so t/1 is left out of m2's list and belongs to nobody in this round. A gained partition
// that no member gives up stays in the plan.
void BalancePlan::AdjustCooperative(const ConsumerBalancer& b) {
  // topic -> partition -> the member the plan newly gives it to. The topic is owned here: a
  // name taken from the plan goes away when the plan drops that topic below.
  absl::flat_hash_map<std::string, absl::flat_hash_map<int32_t, std::string_view>> added;
  // These keys view topic names inside b's subscriptions, which do not change during the call, so
  // erasing topics from the plan cannot leave them dangling.
  absl::flat_hash_map<std::string_view, std::vector<int32_t>> revoked;
  added.reserve(100);
  revoked.reserve(100);
  // A member's owned topics, each with its place in merged: its partitions from every entry.
  absl::flat_hash_map<std::string_view, size_t> ownedTopics;
  // ownedTopics stores an index into this vector, not a pointer, because the vector may reallocate
  // as it grows.
  std::vector<std::pair<const std::string*, std::vector<int32_t>>> merged;
  absl::flat_hash_set<int32_t> parts;
  ownedTopics.reserve(100);
  parts.reserve(20);

  for (size_t i = 0; i < b.Members().size(); ++i) {
    auto [member, sub] = b.MemberAt(i);
    auto entry = plan_.find(member.MemberId);
    if (entry == plan_.end()) continue;
    // Views the plan's own key. Only topics are erased below, not members, so the view stays valid
    // to the end.
    std::string_view id = entry->first;
    const TopicPartitionsMap& planned = entry->second;
    // A topic the member lists more than once owns the partitions of all its entries: each
    // topic is compared with the plan once, so that repeating a topic in a few bytes does not
    // cost the topic's planned partitions every time.
    ownedTopics.clear();
    merged.clear();
    for (const kafkaproto::TopicPartitions& owned : sub.owned_partitions) {
      // The first entry of a topic fixes its place and later ones append to it: t[0], u[3], t[1]
      // become t[0 1], u[3].
      auto [at, fresh] = ownedTopics.try_emplace(owned.topic, merged.size());
      if (fresh) merged.push_back({&owned.topic, {}});
      std::vector<int32_t>& into = merged[at->second].second;
      into.insert(into.end(), owned.partitions.begin(), owned.partitions.end());
    }
    for (const auto& [name, ownedParts] : merged) {
      const std::string& topic = *name;
      auto p = planned.find(topic);
      // The plan leaves the member nothing of this topic, so everything it owned there is given
      // up.
      if (p == planned.end()) {
        auto& rs = revoked[topic];
        rs.insert(rs.end(), ownedParts.begin(), ownedParts.end());
        continue;
      }
      parts.clear();
      parts.insert(ownedParts.begin(), ownedParts.end());
      auto& adds = added[topic];
      // What is planned but not owned is gained, and the loop further down collects what is owned
      // but not planned. Owning {0, 1} with {1, 2} planned gains 2 and gives up 0.
      for (int32_t part : p->second) {
        if (!parts.contains(part)) adds.try_emplace(part, id);
      }
      parts.clear();
      parts.insert(p->second.begin(), p->second.end());
      for (int32_t part : ownedParts) {
        if (!parts.contains(part)) revoked[topic].push_back(part);
      }
    }
    // Topics the member did not own at all were not visited above, and all their planned
    // partitions count as gained.
    for (const auto& [t, ps] : planned) {
      if (ownedTopics.contains(t)) continue;
      auto& adds = added[t];
      for (int32_t part : ps) adds.try_emplace(part, id);
    }
  }

  // Runs after all members have been compared, because the member giving up a partition may come
  // before or after the one gaining it.
  for (const auto& [t, rs] : revoked) {
    auto a = added.find(std::string(t));
    if (a == added.end()) continue;
    for (int32_t part : rs) {
      auto to = a->second.find(part);
      if (to == a->second.end()) continue;
      TopicPartitionsMap& topics = plan_.find(std::string(to->second))->second;
      auto tp = topics.find(std::string(t));
      if (tp == topics.end()) continue;
      std::vector<int32_t>& ps = tp->second;
      auto it = std::find(ps.begin(), ps.end(), part);
      // Overwriting with the last element avoids shifting the rest. The disturbed order is
      // harmless, as IntoSyncAssignment sorts before encoding.
      if (it != ps.end()) {
        *it = ps.back();
        ps.pop_back();
      }
      // A topic whose last partition is withheld leaves the plan, so the member is not sent an
      // empty entry for it.
      if (ps.empty()) topics.erase(tp);
      // The same partition can be listed in revoked more than once, for instance when two members
      // claimed it. Forgetting the gain makes the repeats find nothing.
      a->second.erase(to);
    }
  }
}

std::shared_ptr<IntoSyncAssigner> ConsumerBalancer::Balance(const TopicCounts&) {
  throw std::logic_error("ConsumerBalancer::Balance is never called: use BalanceOrError");
}

vt::core::Result<std::shared_ptr<IntoSyncAssigner>> ConsumerBalancer::BalanceOrError(
    const TopicCounts& topics) {
  // The error is read only after the delegate has run, because that is when SetError is called.
  // The plan returned alongside an error is dropped.
  std::shared_ptr<IntoSyncAssigner> plan = b_->Balance(*this, topics);
  if (err_) return err_;
  return plan;
}

void ConsumerBalancer::EachMember(
    const std::function<void(const JoinGroupResponseMember&,
                             const kafkaproto::ConsumerSubscription&)>& fn) const {
  for (size_t i = 0; i < members_.size(); ++i) fn(members_[i], metadatas_[i]);
}

BalancePlan ConsumerBalancer::NewPlan() const {
  BalancePlan plan;
  // Indexing alone creates the empty entry. Without it, AddPartition would throw for the member,
  // and a member given nothing would be missing from the assignments.
  for (const auto& m : members_) plan.plan_[m.MemberId];
  return plan;
}

vt::core::Result<std::shared_ptr<ConsumerBalancer>> NewConsumerBalancer(
    std::shared_ptr<const ConsumerBalancerBalance> balance,
    std::vector<JoinGroupResponseMember> members) {
  std::shared_ptr<ConsumerBalancer> b(new ConsumerBalancer());
  b->b_ = std::move(balance);
  b->members_ = std::move(members);
  // Sized once before decoding: seen keeps views into these subscriptions, and a later
  // reallocation could invalidate them.
  b->metadatas_.resize(b->members_.size());
  // Most members list the same topics: the ordered set sees each name once.
  absl::flat_hash_set<std::string_view> seen;
  for (size_t i = 0; i < b->members_.size(); ++i) {
    kafkaproto::ConsumerSubscription& sub = b->metadatas_[i];
    // Set before decoding, so a subscription whose decoding supplies no generation reads as having
    // none.
    sub.generation = -1;
    std::string_view meta = b->members_[i].Metadata.view();
    vt::core::Error err = kafkaproto::DecodeSubscriptionInto(meta, sub);
    // The version is the leading big-endian 16-bit number, so the bytes 0, 1 mean version 1. The
    // retry works on a copy with those bytes turned into 0, 0.
    if (err && meta.size() >= 2 && meta[0] == 0 && meta[1] == 1) {
      // Some members write version 1 without the owned partitions: read it as version 0.
      std::string v0(meta);
      v0[1] = 0;
      // Starts afresh, since the failed attempt may have filled some fields.
      sub = kafkaproto::ConsumerSubscription();
      sub.generation = -1;
      if (vt::core::Error again = kafkaproto::DecodeSubscriptionInto(v0, sub)) {
        return Errorf("unable to read member metadata: %w", again);
      }
    }
    // Members send their topics sorted already.
    if (!std::is_sorted(sub.topics.begin(), sub.topics.end())) {
      std::sort(sub.topics.begin(), sub.topics.end());
    }
    // The views point into this member's list, which no longer changes.
    for (const std::string& t : sub.topics) {
      if (seen.insert(t).second) b->topics_.insert(t);
    }
  }
  return b;
}

vt::core::Result<TopicPartitionsMap> ParseConsumerSyncAssignment(std::string_view assignment) {
  auto a = kafkaproto::DecodeAssignment(assignment);
  if (!a.ok()) return Errorf("sync assignment parse failed: %w", a.error());
  TopicPartitionsMap out;
  for (auto& tp : a->assigned) out[tp.topic] = std::move(tp.partitions);
  return out;
}

// Whether an instance ID is present decides first, so a member with one precedes a member without,
// whatever their member IDs. Two equal instance IDs compare as equivalent; the member ID does not
// break the tie.
bool joinMemberLess(const JoinGroupResponseMember& l, const JoinGroupResponseMember& r) {
  if (l.GroupInstanceId.has_value() != r.GroupInstanceId.has_value()) {
    return l.GroupInstanceId.has_value();
  }
  if (l.GroupInstanceId) return *l.GroupInstanceId < *r.GroupInstanceId;
  return l.MemberId < r.MemberId;
}

// Both modes send the current assignment in the sticky user data. The cooperative mode repeats it
// as owned partitions, which AdjustCooperative later compares with the leader's plan.
vt::core::Result<std::string> stickyBalancer::JoinGroupMetadata(
    const std::vector<std::string>& interests, const TopicPartitionsMap& currentAssignment,
    int32_t generation) const {
  kafkaproto::StickyUserData ud;
  ud.previous = toTopicPartitions(currentAssignment);
  if (generation != -1) ud.generation = generation;
  auto userData = kafkaproto::EncodeStickyUserData(ud);
  if (!userData.ok()) return userData.error();

  kafkaproto::ConsumerSubscription s;
  s.version = 3;
  s.topics = interests;
  s.user_data = std::move(*userData);
  // Moves the list out of ud, which is possible only because the user data was encoded above.
  if (cooperative) s.owned_partitions = std::move(ud.previous);
  s.generation = generation;
  return kafkaproto::EncodeSubscription(s);
}

vt::core::Result<GroupBalancer::MemberBalancerResult> stickyBalancer::MemberBalancer(
    const std::vector<JoinGroupResponseMember>& members) const {
  // The member balancer shares ownership of its algorithm, so it gets a copy of this object,
  // including the cooperative flag, and does not depend on this one's lifetime.
  auto b = NewConsumerBalancer(std::make_shared<stickyBalancer>(*this), members);
  if (!b.ok()) return b.error();
  MemberBalancerResult out;
  // Copied before the pointer is moved into the result on the next line.
  out.topics = (*b)->MemberTopics();
  out.balancer = std::move(*b);
  return out;
}

std::shared_ptr<IntoSyncAssigner> stickyBalancer::Balance(ConsumerBalancer& b,
                                                          const TopicCounts& topics) const {
  std::vector<sticky::GroupMember> in;
  in.reserve(b.Members().size());
  b.EachMember([&](const JoinGroupResponseMember& m, const kafkaproto::ConsumerSubscription& s) {
    sticky::GroupMember& g = in.emplace_back();
    g.ID = m.MemberId;
    g.Topics = s.topics;
    g.UserData = s.user_data.value_or(std::string());
    g.Owned.reserve(s.owned_partitions.size());
    for (const auto& tp : s.owned_partitions) g.Owned.push_back({tp.topic, tp.partitions});
    g.Generation = s.generation;
    g.Cooperative = cooperative;
  });
  // Created before balancing, so the error path also has a plan to return and members absent from
  // the result keep an empty entry.
  auto plan = std::make_shared<BalancePlan>(b.NewPlan());
  auto result = sticky::Balance(in, topics);
  if (!result.ok()) {
    b.SetError(result.error());
    return plan;
  }
  for (auto& [member, tps] : *result) plan->AsMemberIDMap()[member] = std::move(tps);
  // Comes last because it compares the complete plan with what every member owns.
  if (cooperative) plan->AdjustCooperative(b);
  return plan;
}

std::shared_ptr<const GroupBalancer> StickyBalancer() { return std::make_shared<stickyBalancer>(); }

std::shared_ptr<const GroupBalancer> CooperativeStickyBalancer() {
  auto b = std::make_shared<stickyBalancer>();
  b->cooperative = true;
  return b;
}

bool IsKnownBalancerProtocol(std::string_view proto) {
  return proto == "range" || proto == "roundrobin" || proto == "sticky" ||
         proto == "cooperative-sticky";
}

vt::core::Result<std::shared_ptr<const GroupBalancer>> findBalancer(
    const std::vector<std::shared_ptr<const GroupBalancer>>& balancers, Logger& logger,
    std::string_view from, std::string_view proto) {
  // Collects the names that did not match, so after the loop it holds the whole set for the log
  // line.
  std::string ours;
  for (const auto& b : balancers) {
    std::string name = b->ProtocolName();
    if (name == proto) return b;
    if (!ours.empty()) ours += ", ";
    ours += name;
  }
  logKV(logger, LogLevelError, std::string(from) + " could not find broker-chosen balancer",
        "kafka_choice", std::string(proto), "our_set", ours);
  return Errorf(
      "unable to balance: none of our balancers have a name equal to the balancer chosen for "
      "balancing (%s)",
      proto);
}

namespace {

void logMemberInterests(Logger& logger, const GroupMemberBalancer& mb) {
  const auto* cb = dynamic_cast<const ConsumerBalancer*>(&mb);
  if (cb == nullptr) {
    logKV(logger, LogLevelInfo,
          "unable to log information about group member interests: the user has defined a "
          "custom balancer (not a *ConsumerBalancer)");
    return;
  }
  cb->EachMember([&](const JoinGroupResponseMember& m, const kafkaproto::ConsumerSubscription& s) {
    std::string interests = "interested topics: " + bracketed(s.topics) + ", previously owned: ";
    std::string owned;
    for (const auto& tp : s.owned_partitions) {
      // The subscription is read-only here, so a copy is sorted for display.
      std::vector<int32_t> ps = tp.partitions;
      std::sort(ps.begin(), ps.end());
      owned += tp.topic + bracketed(ps) + ", ";
    }
    // Drops the trailing ", ". The check matters because size() - 2 would wrap around on an empty
    // string.
    if (!owned.empty()) owned.resize(owned.size() - 2);
    interests += owned;
    if (m.GroupInstanceId) {
      logKV(logger, LogLevelInfo, "balance group member", "id", m.MemberId, "instance_id",
            *m.GroupInstanceId, "interests", interests);
    } else {
      logKV(logger, LogLevelInfo, "balance group member", "id", m.MemberId, "interests", interests);
    }
  });
}

}  // namespace

// The order of steps matters: members are sorted before the balancer takes its copy of them, and
// the counts can be requested only once the subscriptions have revealed the topics.
vt::core::Result<std::vector<SyncGroupRequestAssignment>> balanceGroupWith(
    const GroupBalancer& balancer, std::vector<JoinGroupResponseMember>& members, bool skipBalance,
    Logger& logger, const GroupTopicCounter& countsFor) {
  std::sort(members.begin(), members.end(), joinMemberLess);
  auto mb = balancer.MemberBalancer(members);
  if (!mb.ok()) return Errorf("unable to create group member balancer: %w", mb.error());
  auto counts = countsFor(mb->topics);
  if (!counts.ok()) return counts.error();

  logMemberInterests(logger, *mb->balancer);
  // Tested after the counts are fetched and the interests logged, so a failed count is an error
  // even when balancing is skipped.
  if (skipBalance && !IsKnownBalancerProtocol(balancer.ProtocolName())) {
    return std::vector<SyncGroupRequestAssignment>{};
  }

  std::shared_ptr<IntoSyncAssigner> into;
  // Balance on a ConsumerBalancer throws, so the failing variant has to be tried first. Plain
  // Balance serves member balancers that do not offer it.
  if (auto* orError = dynamic_cast<GroupMemberBalancerOrError*>(mb->balancer.get())) {
    auto r = orError->BalanceOrError(*counts);
    if (!r.ok()) {
      logKV(logger, LogLevelError, "balance failed", "err", r.error());
      return r.error();
    }
    into = std::move(*r);
  } else {
    into = mb->balancer->Balance(*counts);
  }
  // The plan is inspected only for logging; any IntoSyncAssigner is accepted and encodes itself
  // below.
  if (const auto* plan = dynamic_cast<const BalancePlan*>(into.get())) {
    logKV(logger, LogLevelInfo, "balanced", "plan", plan->String());
  } else {
    logKV(logger, LogLevelInfo,
          "unable to log balance plan: the user has returned a custom IntoSyncAssignment (not a "
          "*BalancePlan)");
  }
  return into->IntoSyncAssignment();
}

}  // namespace zolvane::zir
