// Groups shared by members of several clients, checked step by step: zolvane members polled on
// threads of their own, kafkajs members with the "sticky" assigner (tests/e2e/kafkajs/
// sticky_members.js, one node process per group), librdkafka members (group_member.h), and the
// checker that waits after each arrival or departure until the group has settled and then looks
// at what moved and what each member's callbacks saw. The coordinator may be the agent (its plan
// read with DescribeGroups) or any other broker whose plan is what the members hold; members of
// other kinds join the checks through a Seat of their own.
#pragma once

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/group_member.h"
#include "tests/e2e/harness.h"
#include "zolvane/pkg/zir/client.h"
#include "zolvane/pkg/zir/client_testutil.h"
#include "zolvane/pkg/zir/options.h"

namespace vt::e2e {

// Topic -> partitions.
using Owned = std::map<std::string, std::set<int32_t>>;
// Client ID -> what that client holds.
using Views = std::map<std::string, Owned>;

std::string Show(const Owned& o);
std::string Show(const Views& v);
size_t Count(const Owned& o);
// Partitions in a but not in b.
Owned Minus(const Owned& a, const Owned& b);
// A consumer-protocol assignment; an undecodable one fails the current test.
Owned FromAssignment(std::string_view bytes);
// Why `v` is not one plan of `topics` (name -> partition count): every partition of each topic
// held by exactly one member, nothing else held, and with `even` counts within one. Empty when
// it is.
std::string Unbalanced(const Views& v, const std::map<std::string, int>& topics, bool even = true);

// A partition callback as a member saw it.
struct CallbackEvent {
  char kind;  // '+' assigned, '-' revoked, '!' lost
  Owned partitions;
};

struct GroupState {
  std::string state, protocol_type, protocol;
  struct Member {
    std::string id, client_id;
    std::optional<std::string> instance_id;
    Owned owned;
  };
  std::vector<Member> members;
  Views Plan() const;
};

// The group as the coordinator describes it (DescribeGroups v5); empty when it did not answer.
GroupState Describe(KafkaConn& conn, const std::string& group);

// Where a checker reads the group's state and plan from.
using GroupSource = std::function<GroupState()>;
// The coordinator's own description.
GroupSource DescribedBy(KafkaConn& conn, const std::string& group);

// How long a group must stay unchanged to count as settled, and how long to wait for that: the
// limit is a bound for loaded machines, far above the few seconds a step takes.
struct Settling {
  std::chrono::milliseconds quiet{1000};
  std::chrono::seconds limit{45};
};

// Waits until `source` reports the group Stable with `members` members whose plan is one plan
// of `topics` (see Unbalanced; counts within one when `even`), every client in `views` holding
// what the plan gives it, and all of that unchanged for `settling.quiet`. The settled group, or
// nothing (the current test failed) after `settling.limit`.
std::optional<GroupState> Settle(const GroupSource& source, const std::string& group,
                                 const std::map<std::string, int>& topics, size_t members,
                                 const std::function<Views()>& views, bool even = true,
                                 Settling settling = {});
inline std::optional<GroupState> Settle(KafkaConn& conn, const std::string& group,
                                        const std::map<std::string, int>& topics, size_t members,
                                        const std::function<Views()>& views, bool even = true) {
  return Settle(DescribedBy(conn, group), group, topics, members, views, even);
}

struct Seat;

// What a client's partition callbacks told, noted from whichever thread runs them: what it
// holds, how many partitions it gave back (revoked or lost while it held them), and every
// callback in order.
class PartitionCallbacks {
 public:
  void Note(char kind, const std::map<std::string, std::vector<int32_t>>& m);
  Owned Held() const;
  int Revoked() const;
  std::vector<CallbackEvent> Events() const;

 private:
  mutable std::mutex mu_;
  Owned owned_;
  int revoked_ = 0;
  std::vector<CallbackEvent> events_;
};

// kafkajs members of one group with the "sticky" assigner, run by tests/e2e/kafkajs/
// sticky_members.js in one node process that takes commands from a file in `dir`.
class KafkajsMembers {
 public:
  // A leader among them waits `plan_delay_ms` before it sends its plan.
  KafkajsMembers(const std::string& broker, const fs::path& dir, const std::string& group,
                 int plan_delay_ms = 0);
  KafkajsMembers(const Cluster& cluster, const std::string& group)
      : KafkajsMembers(cluster.Broker(), cluster.Dir(), group) {}
  ~KafkajsMembers();
  KafkajsMembers(const KafkajsMembers&) = delete;
  KafkajsMembers& operator=(const KafkajsMembers&) = delete;

  // Appends a command and waits until the script reports it done; false (the current test
  // failed) when it did not finish or the script reported an error.
  bool Run(const std::string& command);
  std::vector<boost::json::object> Lines() const;
  // The last assignment of every member that has not left, by client ID.
  Views Held() const;
  // The joins reported so far.
  std::vector<boost::json::object> Joins() const;
  // The plans kafkajs leaders made so far, each by member ID.
  std::vector<std::map<std::string, Owned>> Plans() const;

  static std::string ClientID(const std::string& name) { return "vt-e2e-sticky-" + name; }
  // The member as a seat of a shared group.
  Seat SeatOf(const std::string& name) const;

 private:
  void Command(const std::string& line);

  fs::path control_, out_, err_;
  std::unique_ptr<Child> child_;
};

// A zolvane group member polled on a thread of its own. Its partition callbacks note what it
// holds and, in order, every revoke ("-") and assignment ("+") with the partitions involved.
class ZolvaneMember {
 public:
  ZolvaneMember(const std::string& broker, const std::string& group,
                const std::vector<std::string>& topics, const std::string& client_id,
                bool cooperative, std::vector<zolvane::zir::Opt> extra = {});
  ~ZolvaneMember() { Close(); }
  // Stops polling and closes the client, which leaves the group; the record of what happened
  // stays readable.
  void Close();
  ZolvaneMember(const ZolvaneMember&) = delete;
  ZolvaneMember& operator=(const ZolvaneMember&) = delete;

  const std::string& error() const { return error_; }
  Owned Held() const { return callbacks_.Held(); }
  int Revoked() const { return callbacks_.Revoked(); }
  std::vector<CallbackEvent> Events() const { return callbacks_.Events(); }
  const PartitionCallbacks& callbacks() const { return callbacks_; }
  // Offsets read, by topic and partition, in the order polls returned them.
  std::map<std::string, std::map<int32_t, std::vector<int64_t>>> Read() const;
  int Logged(const std::string& msg) const { return log_->count(msg); }
  int LoggedStarting(const std::string& prefix) const;
  // The text value of `key` in the last line logged as `msg`; empty when there is none.
  std::string LoggedValue(const std::string& msg, const std::string& key) const;
  // Its warning and error lines, one a line with their text values, for failure messages.
  std::string Complaints() const;
  // The plans this member made as leader, each by member ID, from its "balanced" log lines.
  std::vector<std::map<std::string, Owned>> Plans() const;
  zolvane::zir::Client& client() { return *cl_; }

 private:
  using PartitionsMap = std::map<std::string, std::vector<int32_t>>;

  std::shared_ptr<zolvane::zir::testutil::recordingLogger> log_;
  std::shared_ptr<zolvane::zir::Client> cl_;
  std::string error_;
  std::atomic<bool> stop_{false};
  bool closed_ = false;
  std::thread poller_;
  PartitionCallbacks callbacks_;
  mutable std::mutex mu_;
  std::map<std::string, std::map<int32_t, std::vector<int64_t>>> read_;
};

// One member of a group shared by several clients: what it holds, how many partitions it gave
// back so far (when its client tells), its partition callbacks in order (when they are seen),
// what it logged as warnings and errors (for failure messages), and the zolvane member behind
// it, if it is one.
struct Seat {
  std::function<Owned()> held;
  std::function<int()> revoked;                        // empty: not known
  std::function<std::vector<CallbackEvent>()> events;  // empty: not seen
  std::function<std::string()> complaints;             // empty: none to show
  std::shared_ptr<void> member;                        // dropping it closes the client
  ZolvaneMember* zolvane = nullptr;
};

// The seat of a member whose callbacks are `c`: what they tell it holds and gave back, and the
// callbacks themselves. The member outlives the seat.
Seat SeatOf(const PartitionCallbacks& c);
Seat SeatOf(std::unique_ptr<GroupMember> m, const std::string& topic);
Seat SeatOf(std::unique_ptr<ZolvaneMember> m);

// A group whose members arrive and leave one at a time. After each step, once the group has
// settled: the protocol is the one expected (when one is named); an arrival only takes
// partitions from members that stay and a departure only gives to them, so the moves are the
// fewest that balance needs; a cooperative member gave back exactly what moved away from it
// (and, with its callbacks seen, its revoke callbacks got exactly that, an assignment followed
// the last revoke, and it lost nothing), and an eager member whose callbacks are seen had given
// back everything before each assignment.
class Rebalances {
 public:
  Rebalances(GroupSource source, std::string group, std::map<std::string, int> topics,
             std::string protocol, bool cooperative, Settling settling = {})
      : source_(std::move(source)),
        group_(std::move(group)),
        topics_(std::move(topics)),
        protocol_(std::move(protocol)),
        cooperative_(cooperative),
        settling_(settling) {}
  Rebalances(KafkaConn& conn, const std::string& group, std::map<std::string, int> topics,
             std::string protocol, bool cooperative)
      : Rebalances(DescribedBy(conn, group), group, std::move(topics), std::move(protocol),
                   cooperative) {}
  // Without a coordinator to describe the group: the plan is what the seats hold, in a group
  // taken as Stable whose protocol `chosen` tells (empty: none known, and `protocol` must then
  // be empty too, which checks none).
  Rebalances(std::string group, std::map<std::string, int> topics,
             std::function<std::string()> chosen, std::string protocol, bool cooperative,
             Settling settling = {});
  Rebalances(const Rebalances&) = delete;
  Rebalances& operator=(const Rebalances&) = delete;

  // Seats added or removed outside (members of a kafkajs process) are named here too.
  void Arrived(const std::string& id, Seat seat) {
    seats_[id] = std::move(seat);
    Check(id, true);
  }
  void Left(const std::string& id) {
    seats_.erase(id);
    Check(id, false);
  }
  const std::optional<GroupState>& last() const { return last_; }
  // The zolvane member of a seat; null for other clients and seats that left.
  ZolvaneMember* zolvane(const std::string& id) {
    auto it = seats_.find(id);
    return it == seats_.end() ? nullptr : it->second.zolvane;
  }
  // What the current members hold, by client ID.
  Views Held() const;

 private:
  void Check(const std::string& id, bool join);
  void CheckCallbacks(const std::string& sid, const Seat& seat, const Owned& lost);

  GroupSource source_;
  std::string group_;
  std::map<std::string, int> topics_;
  std::string protocol_;
  bool cooperative_;
  Settling settling_;
  std::map<std::string, Seat> seats_;
  Views before_;
  std::map<std::string, int> revoked_;
  std::map<std::string, size_t> events_seen_;
  std::optional<GroupState> last_;
};

// zolvane members (sticky balancer) and a kafkajs member ("sticky" assigner) share an eager
// group on `broker`, whose topic the caller made with `partitions` partitions: z1, kafkajs a and
// z2 arrive, then one member that did not lead leaves, then the other members one by one. With
// `kafkajs_first`, a arrives first and leads while it is there, so that zolvane members follow
// its plans; otherwise z1 leads throughout. Each leader's newest plan is what every member
// holds, and the steps are checked as Rebalances does. `conn` reads the coordinator's
// description of the group; without it the plan is what the members hold. A kafkajs leader waits
// `kafkajs_plan_delay_ms` before it sends its plan.
void SharedEagerStickyGroup(const std::string& broker, const fs::path& dir, KafkaConn* conn,
                            const std::string& topic, int partitions, bool kafkajs_first,
                            int kafkajs_plan_delay_ms = 0);

}  // namespace vt::e2e
