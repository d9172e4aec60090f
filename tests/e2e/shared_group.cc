/*
 * Watches how a Kafka consumer group's partitions move as members join and leave, and fails the
 * running test when a move breaks the sticky rules. Plans and holdings reach it as broker
 * descriptions, JSON lines from a kafkajs script, client callbacks and log lines, and are turned
 * into the same topic-to-partitions maps so that they compare directly. Settle polls a source
 * until a sound plan has stayed unchanged for a while; Rebalances then compares that plan with the
 * one before it. Seats hide which kind of client a member is. SharedEagerStickyGroup plays whole
 * scenarios with mixed clients on top of this.
 */
#include "tests/e2e/shared_group.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "kafkaproto/consumer_protocol.h"
#include "kafkaproto/generated/messages.h"
#include "zolvane/pkg/zir/balancer.h"
#include "zolvane/pkg/zir/fetches.h"

namespace vt::e2e {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace json = boost::json;
namespace kp = kafkaproto;
namespace zir = zolvane::zir;

// A holding of partitions 0 and 1 of topic t prints as "t[0 1 ] ", with a space left after each
// partition and each topic.
std::string Show(const Owned& o) {
  std::string s;
  for (const auto& [t, ps] : o) {
    s += t + "[";
    for (int32_t p : ps) s += std::to_string(p) + " ";
    s += "] ";
  }
  return s;
}

std::string Show(const Views& v) {
  std::string s;
  for (const auto& [id, o] : v) s += id + ": " + Show(o) + "\n";
  return s;
}

size_t Count(const Owned& o) {
  size_t n = 0;
  for (const auto& [t, ps] : o) n += ps.size();
  return n;
}

// A topic enters the result with its first surviving partition, so equal holdings give an empty
// map and not topics with empty sets; callers compare results with == and depend on that.
// Partitions {0, 1, 2} minus {1} leave {0, 2}.
Owned Minus(const Owned& a, const Owned& b) {
  Owned out;
  for (const auto& [t, ps] : a) {
    for (int32_t p : ps) {
      auto it = b.find(t);
      if (it == b.end() || !it->second.count(p)) out[t].insert(p);
    }
  }
  return out;
}

// Empty bytes count as a member that holds nothing, without a failure. Bytes that do not decode
// fail the test and also give an empty holding. Topics without partitions are dropped, so the
// result can equal a client's own view.
Owned FromAssignment(std::string_view bytes) {
  Owned out;
  if (bytes.empty()) return out;
  auto a = kp::DecodeAssignment(bytes);
  if (!a.ok()) {
    ADD_FAILURE() << "undecodable assignment: " << a.error().message();
    return out;
  }
  for (const auto& tp : a->assigned) {
    if (!tp.partitions.empty()) out[tp.topic].insert(tp.partitions.begin(), tp.partitions.end());
  }
  return out;
}

// Returns the first problem found as text, or an empty string when each listed partition has
// exactly one owner and, with even set, the members' counts differ by at most one.
std::string Unbalanced(const Views& v, const std::map<std::string, int>& topics, bool even) {
  std::map<std::string, std::set<int32_t>> owned;
  size_t lo = SIZE_MAX, hi = 0;
  for (const auto& [id, o] : v) {
    for (const auto& [t, ps] : o) {
      auto n = topics.find(t);
      if (n == topics.end()) return id + " holds topic " + t;
      for (int32_t p : ps) {
        const std::string which = t + " partition " + std::to_string(p);
        if (p < 0 || p >= n->second) return id + " holds " + which + ", past the topic";
        // The insert reports false when an earlier member already put this partition in the set.
        if (!owned[t].insert(p).second) return which + " has two owners";
      }
    }
    lo = std::min(lo, Count(o));
    hi = std::max(hi, Count(o));
  }
  for (const auto& [t, n] : topics) {
    // Range and single ownership are proven by now, so the size alone shows whether the topic is
    // fully covered. The lookup creates an empty set for a topic that nobody holds, which is then
    // reported as 0 held.
    if (owned[t].size() != static_cast<size_t>(n)) {
      return "topic " + t + " has " + std::to_string(owned[t].size()) + " of " + std::to_string(n) +
             " partitions held";
    }
  }
  // Seven partitions on three members pass as 3, 2, 2 and fail as 3, 3, 1. Without members lo is
  // still SIZE_MAX, so the comparison is left out.
  if (even && !v.empty() && hi > lo + 1) {
    return "counts " + std::to_string(lo) + " to " + std::to_string(hi);
  }
  return "";
}

Views GroupState::Plan() const {
  Views v;
  // Keyed by client ID because the members' own views are; client IDs must therefore differ within
  // a group, or two members would share one entry.
  for (const auto& m : members) v[m.client_id] = m.owned;
  return v;
}

GroupState Describe(KafkaConn& conn, const std::string& group) {
  kp::DescribeGroupsRequest req;
  req.SetVersion(5);
  req.Groups = {group};
  GroupState out;
  auto resp = conn.Call<kp::DescribeGroupsResponse>(req);
  // Without an answer for exactly one group, the caller gets a default GroupState and no failure,
  // so a polling caller can simply ask again.
  if (!resp || resp->Groups.size() != 1) return out;
  const auto& g = resp->Groups[0];
  out.state = g.GroupState;
  out.protocol_type = g.ProtocolType;
  out.protocol = g.ProtocolData;
  for (const auto& m : g.Members) {
    GroupState::Member one;
    one.id = m.MemberId;
    one.client_id = m.ClientId;
    one.instance_id = m.GroupInstanceId;
    one.owned = FromAssignment(m.MemberAssignment.view());
    out.members.push_back(std::move(one));
  }
  return out;
}

GroupSource DescribedBy(KafkaConn& conn, const std::string& group) {
  // The connection is captured by reference and must outlive the returned source; the group name
  // is copied.
  return [&conn, group] { return Describe(conn, group); };
}

// Waits until the group is stable with the expected number of members, its plan passes Unbalanced,
// the members' views agree with it, and all this has held for settling.quiet. Returns the last
// state read, or records a failure and returns nullopt once settling.limit has passed.
std::optional<GroupState> Settle(const GroupSource& source, const std::string& group,
                                 const std::map<std::string, int>& topics, size_t members,
                                 const std::function<Views()>& views, bool even,
                                 Settling settling) {
  const auto deadline = Clock::now() + settling.limit;
  std::optional<Views> held;
  auto since = Clock::now();
  std::string why;
  GroupState last;
  while (Clock::now() < deadline) {
    last = source();
    const Views plan = last.Plan();
    // Holds the first check that failed in this round; the later ones run while it is empty, so
    // the final message names the earliest obstacle of the last poll.
    why.clear();
    if (last.state != "Stable") why = "state " + last.state;
    if (why.empty() && last.members.size() != members) {
      why = std::to_string(last.members.size()) + " members";
    }
    if (why.empty()) why = Unbalanced(plan, topics, even);
    if (why.empty()) {
      for (const auto& [id, o] : views()) {
        auto it = plan.find(id);
        // A client may lag behind the broker's plan or still hold partitions from the previous
        // one, so the group is not settled until both sides show the same holding.
        if (it == plan.end() || it->second != o) {
          why = id + " holds " + Show(o);
          break;
        }
      }
    }
    // A failed check, a first good plan or a changed plan restarts the quiet time. If a plan is
    // good at 0 ms, a check fails at 50 ms and the same plan is back at 100 ms, the quiet time
    // counts from 100 ms.
    if (!why.empty() || !held || *held != plan) {
      held = why.empty() ? std::optional<Views>(plan) : std::nullopt;
      since = Clock::now();
    } else if (Clock::now() - since >= settling.quiet) {
      return last;
    }
    std::this_thread::sleep_for(50ms);
  }
  // The last poll passed its checks, but the deadline came before the quiet time was over.
  if (why.empty()) why = "the plan did not stay unchanged long enough";
  ADD_FAILURE() << "the group " << group << " did not settle: " << why << "\nplan:\n"
                << Show(last.Plan()) << "clients:\n"
                << Show(views());
  return std::nullopt;
}

// ---- kafkajs members ----

KafkajsMembers::KafkajsMembers(const std::string& broker, const fs::path& dir,
                               const std::string& group, int plan_delay_ms)
    : control_(dir / ("sticky-" + group + ".cmd")),
      out_(dir / ("sticky-" + group + ".out")),
      err_(dir / ("sticky-" + group + ".err")) {
  const fs::path peers = PeersDir();
  // child_ stays null on this path, which the destructor tests before it talks to the script.
  if (peers.empty()) {
    ADD_FAILURE() << "no kafkajs in tests/peers, or node is missing";
    return;
  }
  const std::string script =
      (fs::path(VT_SOURCE_DIR) / "tests/e2e/kafkajs/sticky_members.js").string();
  // With exec, node takes over the shell's process, so waiting for the child means waiting for
  // node itself. Standard error goes to its own file and keeps the event lines in out_ apart from
  // diagnostics.
  child_ = std::make_unique<Child>(
      std::vector<std::string>{"/bin/sh", "-c",
                               "exec node " + Quoted(script) + " " + Quoted(group) + " " +
                                   Quoted(control_.string()) + " 2>" + Quoted(err_.string())},
      std::vector<std::string>{"BROKER=" + broker, "NODE_PATH=" + (peers / "node_modules").string(),
                               "STICKY_PLAN_DELAY_MS=" + std::to_string(plan_delay_ms)},
      out_);
}

// Asks the script to quit through the control file and gives it up to 20 seconds to end by itself
// before the child object is destroyed.
KafkajsMembers::~KafkajsMembers() {
  if (!child_) return;
  Command("quit");
  WaitUntil([&] { return !child_->Running(); }, 20000ms);
}

// Sends one command and waits up to 45 seconds for its done line. The whole output is searched
// each time and matched by command text, so a command should not be repeated on one instance. An
// error line ends the wait early, and one left by an earlier command also makes the result false.
bool KafkajsMembers::Run(const std::string& command) {
  Command(command);
  const bool done = WaitUntil(
      [&] {
        for (const auto& l : Lines()) {
          if (l.at("event") == "error") return true;
          if (l.at("event") == "done" && l.at("command").as_string() == command) return true;
        }
        return false;
      },
      45000ms);
  EXPECT_TRUE(done) << command << " did not finish\n" << ReadFile(err_);
  bool ok = done;
  for (const auto& l : Lines()) {
    if (l.at("event") != "error") continue;
    ADD_FAILURE() << json::serialize(l) << "\n" << ReadFile(err_);
    ok = false;
  }
  return ok;
}

// Reads the output file from its start on each call, possibly while the script is writing. A
// half-written last line does not parse and is skipped until a later call finds it complete.
// Returned objects have an "event" key, so callers can use at("event") without a check.
std::vector<json::object> KafkajsMembers::Lines() const {
  std::vector<json::object> out;
  std::istringstream in(ReadFile(out_));
  std::string line;
  while (std::getline(in, line)) {
    boost::system::error_code ec;
    json::value v = json::parse(line, ec);
    if (!ec && v.is_object() && v.as_object().contains("event")) out.push_back(v.as_object());
  }
  return out;
}

namespace {

// {topic: [partition]} as the scripts print assignments.
Owned FromJson(const json::object& by_topic) {
  // A topic with an empty partition list gets no entry, which matches the holdings built by
  // FromAssignment and Minus.
  Owned o;
  for (const auto& [t, ps] : by_topic) {
    for (const auto& p : ps.as_array()) {
      o[std::string(t)].insert(static_cast<int32_t>(p.to_number<int>()));
    }
  }
  return o;
}

}  // namespace

// Replays the events in order: a join replaces the member's earlier assignment, and a finished
// "leave a" removes member a, whose name starts at character 6. The last event of a member
// therefore decides what it holds.
Views KafkajsMembers::Held() const {
  Views v;
  for (const auto& l : Lines()) {
    const std::string event(l.at("event").as_string());
    if (event == "join") {
      v[ClientID(std::string(l.at("member").as_string()))] =
          FromJson(l.at("assignment").as_object());
    } else if (event == "done") {
      std::string cmd(l.at("command").as_string());
      if (cmd.rfind("leave ", 0) == 0) v.erase(ClientID(cmd.substr(6)));
    }
  }
  return v;
}

std::vector<json::object> KafkajsMembers::Joins() const {
  std::vector<json::object> out;
  for (auto& l : Lines()) {
    if (l.at("event") == "join") out.push_back(l);
  }
  return out;
}

// Plans come oldest first, so the newest is at the back. They are keyed by the member IDs in the
// script's output, while Held is keyed by client ID.
std::vector<std::map<std::string, Owned>> KafkajsMembers::Plans() const {
  std::vector<std::map<std::string, Owned>> out;
  for (const auto& l : Lines()) {
    if (l.at("event") != "plan") continue;
    auto& plan = out.emplace_back();
    for (const auto& [id, by_topic] : l.at("plan").as_object()) {
      plan[std::string(id)] = FromJson(by_topic.as_object());
    }
  }
  return out;
}

void KafkajsMembers::Command(const std::string& line) {
  // Appending keeps the earlier commands in the file, and the temporary stream is flushed and
  // closed at the end of the statement, so the line is in the file before the wait for its answer
  // begins.
  std::ofstream(control_, std::ios::app) << line << "\n" << std::flush;
}

Seat KafkajsMembers::SeatOf(const std::string& name) const {
  const std::string id = ClientID(name);
  Seat seat;
  // The seat points back to this object, which must outlive it. Its revoked and events functions
  // stay unset, so Rebalances skips the callback checks for kafkajs members.
  seat.held = [this, id] {
    auto v = Held();
    return v.count(id) ? v[id] : Owned{};
  };
  return seat;
}

// ---- zolvane members ----

ZolvaneMember::ZolvaneMember(const std::string& broker, const std::string& group,
                             const std::vector<std::string>& topics, const std::string& client_id,
                             bool cooperative, std::vector<zir::Opt> extra)
    : log_(std::make_shared<zir::testutil::recordingLogger>(zir::LogLevelDebug)) {
  // The three callbacks share one recorder and differ in the kind they pass: '+' for assigned, '-'
  // for revoked, '!' for lost. They capture this, so the object must stay at its address while the
  // client lives.
  std::vector<zir::Opt> opts = {
      zir::SeedBrokers({broker}),
      zir::ClientID(client_id),
      zir::ConsumerGroup(group),
      zir::ConsumeTopics(topics),
      zir::ConsumeResetOffset(zir::NewOffset().AtStart()),
      zir::SessionTimeout(std::chrono::seconds(10)),
      zir::HeartbeatInterval(std::chrono::milliseconds(500)),
      zir::FetchMaxWait(std::chrono::milliseconds(200)),
      zir::Balancers({cooperative ? zir::CooperativeStickyBalancer() : zir::StickyBalancer()}),
      zir::OnPartitionsAssigned(
          [this](core::Context, zir::Client*, PartitionsMap m) { callbacks_.Note('+', m); }),
      zir::OnPartitionsRevoked(
          [this](core::Context, zir::Client*, PartitionsMap m) { callbacks_.Note('-', m); }),
      zir::OnPartitionsLost(
          [this](core::Context, zir::Client*, PartitionsMap m) { callbacks_.Note('!', m); }),
      zir::WithLogger(log_)};
  opts.insert(opts.end(), extra.begin(), extra.end());
  auto made = zir::NewClient(std::move(opts));
  if (!made.ok()) {
    // A failed start leaves neither client nor poller thread; the creator must look at error(),
    // and Close still works because it tests both.
    error_ = made.error().message();
    return;
  }
  cl_ = *made;
  poller_ = std::thread([this] {
    while (!stop_) {
      // The 200 ms limit on each poll brings the loop back to stop_ soon after Close sets it, even
      // when no records arrive.
      auto [ctx, cancel] = core::WithTimeout(core::Context(), std::chrono::milliseconds(200));
      zir::Fetches fs = cl_->PollRecordsBlocking(ctx, 0);
      for (const auto& r : fs.Records()) {
        std::lock_guard lock(mu_);
        read_[r->Topic][r->Partition].push_back(r->Offset);
      }
      cancel();
    }
  });
}

// The order matters: the poller uses the client, so it is told to stop and joined before the
// client closes. A second call does nothing more, as the thread is no longer joinable and closed_
// is set.
void ZolvaneMember::Close() {
  stop_ = true;
  if (poller_.joinable()) poller_.join();
  if (cl_ && !closed_) cl_->CloseBlocking();
  closed_ = true;
}

std::map<std::string, std::map<int32_t, std::vector<int64_t>>> ZolvaneMember::Read() const {
  std::lock_guard lock(mu_);
  return read_;
}

int ZolvaneMember::LoggedStarting(const std::string& prefix) const {
  int n = 0;
  for (const auto& l : log_->lines()) n += l.msg.rfind(prefix, 0) == 0 ? 1 : 0;
  return n;
}

// The value logged last under this key wins, because the loop keeps overwriting the result. The
// result is empty when no line matches or the value is not a std::string.
std::string ZolvaneMember::LoggedValue(const std::string& msg, const std::string& key) const {
  std::string out;
  for (const auto& l : log_->lines()) {
    if (l.msg != msg) continue;
    // Keys and values alternate in one flat list; the bound leaves out a last key that has no
    // value.
    for (size_t i = 0; i + 1 < l.kv.size(); i += 2) {
      // Keys are logged as literals or strings.
      const auto* lit = std::any_cast<const char*>(&l.kv[i]);
      const auto* str = std::any_cast<std::string>(&l.kv[i]);
      const auto* v = std::any_cast<std::string>(&l.kv[i + 1]);
      if (v && ((lit && key == *lit) || (str && key == *str))) out = *v;
    }
  }
  return out;
}

std::string ZolvaneMember::Complaints() const {
  std::string out;
  for (const auto& l : log_->lines()) {
    // Lines with a level number above LogLevelWarn are dropped. Of the rest, the message, string
    // entries and set errors are printed, and entries of other types are left out.
    if (l.level > zir::LogLevelWarn) continue;
    out += l.msg;
    for (const auto& v : l.kv) {
      if (const auto* s = std::any_cast<std::string>(&v)) out += " " + *s;
      if (const auto* e = std::any_cast<vt::core::Error>(&v); e && *e) out += " " + e->message();
    }
    out += "\n";
  }
  return out;
}

std::vector<std::map<std::string, Owned>> ZolvaneMember::Plans() const {
  std::vector<std::map<std::string, Owned>> out;
  for (const auto& l : log_->lines()) {
    if (l.msg != "balanced" || l.kv.size() < 2) continue;
    const auto* text = std::any_cast<std::string>(&l.kv[1]);
    if (text == nullptr) {
      ADD_FAILURE() << "the balanced line carries no plan text";
      continue;
    }
    // member{topic[0 1], topic2[2]}, member2{}
    auto& plan = out.emplace_back();
    // In "m{t[0 1]}, n{}" the braces of m are at 1 and 8, so i moves to 9 and, past the comma and
    // space, to 11, where n starts.
    size_t i = 0;
    while (i < text->size()) {
      const size_t open = text->find('{', i), close = text->find('}', open);
      if (open == std::string::npos || close == std::string::npos) {
        ADD_FAILURE() << "unreadable plan " << *text;
        break;
      }
      // The lookup creates the entry even for a member with empty braces, so members that were
      // given nothing still count when plans are compared.
      Owned& o = plan[text->substr(i, open - i)];
      std::string_view topics(text->data() + open + 1, close - open - 1);
      while (!topics.empty()) {
        const size_t lb = topics.find('['), rb = topics.find(']');
        if (lb == std::string_view::npos || rb == std::string_view::npos || rb < lb) break;
        std::set<int32_t>& ps = o[std::string(topics.substr(0, lb))];
        std::istringstream nums(std::string(topics.substr(lb + 1, rb - lb - 1)));
        for (int32_t p; nums >> p;) ps.insert(p);
        topics.remove_prefix(rb + 1);
        if (topics.rfind(", ", 0) == 0) topics.remove_prefix(2);
      }
      i = close + 1;
      // i may equal the text's length here, which compare accepts; it then finds no separator and
      // the loop ends.
      if (text->compare(i, 2, ", ") == 0) i += 2;
    }
  }
  return out;
}

namespace {

// A partition callback's map as a holding; topics without partitions are dropped.
Owned FromMap(const std::map<std::string, std::vector<int32_t>>& m) {
  Owned out;
  for (const auto& [t, ps] : m) {
    if (!ps.empty()) out[t].insert(ps.begin(), ps.end());
  }
  return out;
}

}  // namespace

// An assignment adds to the holding; the other kinds take away from it. Only partitions that were
// really held count as revoked: with {0, 1, 2} held, giving back {2, 5} adds 1. The event itself
// keeps the callback's partitions unchanged, apart from empty topics.
void PartitionCallbacks::Note(char kind, const std::map<std::string, std::vector<int32_t>>& m) {
  std::lock_guard lock(mu_);
  Owned got = FromMap(m);
  if (kind == '+') {
    for (const auto& [t, ps] : got) owned_[t].insert(ps.begin(), ps.end());
  } else {
    const Owned kept = Minus(owned_, got);
    revoked_ += static_cast<int>(Count(owned_) - Count(kept));
    owned_ = kept;
  }
  events_.push_back({kind, std::move(got)});
}

Owned PartitionCallbacks::Held() const {
  // The copy is made under the lock, so the caller can read it while Note records further
  // callbacks.
  std::lock_guard lock(mu_);
  return owned_;
}

int PartitionCallbacks::Revoked() const {
  std::lock_guard lock(mu_);
  return revoked_;
}

std::vector<CallbackEvent> PartitionCallbacks::Events() const {
  std::lock_guard lock(mu_);
  return events_;
}

// ---- seats and the checker ----

Seat SeatOf(const PartitionCallbacks& c) {
  Seat seat;
  // The functions refer to the recorder, which must outlive the seat; when a ZolvaneMember owns
  // it, the seat's member pointer sees to that.
  seat.held = [&c] { return c.Held(); };
  seat.revoked = [&c] { return c.Revoked(); };
  seat.events = [&c] { return c.Events(); };
  return seat;
}

Seat SeatOf(std::unique_ptr<GroupMember> m, const std::string& topic) {
  EXPECT_EQ(m->error(), "");
  std::shared_ptr<GroupMember> shared = std::move(m);
  GroupMember* raw = shared.get();
  Seat seat;
  // The functions use a raw pointer that is valid while seat.member keeps the object alive, so
  // they must not be used after the seat is gone. An empty holding becomes an empty map, not a
  // topic with an empty set.
  seat.held = [raw, topic] {
    auto o = raw->Owned();
    return o.empty() ? Owned{} : Owned{{topic, o}};
  };
  seat.revoked = [raw] { return raw->Revoked(); };
  seat.member = std::move(shared);
  return seat;
}

Seat SeatOf(std::unique_ptr<ZolvaneMember> m) {
  EXPECT_EQ(m->error(), "");
  std::shared_ptr<ZolvaneMember> shared = std::move(m);
  ZolvaneMember* raw = shared.get();
  Seat seat = SeatOf(raw->callbacks());
  seat.complaints = [raw] { return raw->Complaints(); };
  seat.member = std::move(shared);
  seat.zolvane = raw;
  return seat;
}

// Works without a broker description: the state is built from the seats' own holdings and is
// "Stable" by construction. Settle's comparison of plan and views then says little, but coverage,
// balance and the quiet time are still tested.
Rebalances::Rebalances(std::string group, std::map<std::string, int> topics,
                       std::function<std::string()> chosen, std::string protocol, bool cooperative,
                       Settling settling)
    : Rebalances(GroupSource(), std::move(group), std::move(topics), std::move(protocol),
                 cooperative, settling) {
  // Tests the field because the protocol parameter has already been moved from. This must also
  // come before the next statement moves chosen away.
  EXPECT_TRUE(chosen || protocol_.empty()) << "a protocol to expect and none to compare";
  source_ = [this, chosen = std::move(chosen)] {
    GroupState g;
    g.state = "Stable";
    if (chosen) g.protocol = chosen();
    for (const auto& [id, o] : Held()) g.members.push_back({id, id, std::nullopt, o});
    return g;
  };
}

Views Rebalances::Held() const {
  Views v;
  for (const auto& [sid, seat] : seats_) v[sid] = seat.held();
  return v;
}

// Expects seats_ to include the change already, since its size is the member count to wait for.
// When the group does not settle, before_ stays as it was and no moves are judged.
void Rebalances::Check(const std::string& id, bool join) {
  SCOPED_TRACE((join ? "after " + id + " joined" : "after " + id + " left"));
  last_ = Settle(
      source_, group_, topics_, seats_.size(), [&] { return Held(); }, true, settling_);
  if (!last_) return;
  if (!protocol_.empty()) {
    EXPECT_EQ(last_->protocol, protocol_);
  }
  const Views after = last_->Plan();
  const Owned none;
  size_t moved = 0;
  for (auto& [sid, seat] : seats_) {
    auto b = before_.find(sid);
    auto a = after.find(sid);
    const Owned& was = b == before_.end() ? none : b->second;
    const Owned& now = a == after.end() ? none : a->second;
    const Owned lost = Minus(was, now);
    const Owned gained = Minus(now, was);
    // A join may take partitions from those already there but give them none; a leave may give the
    // remaining ones more but take none away.
    if (b != before_.end()) {
      EXPECT_EQ(Count(join ? gained : lost), 0u)
          << sid << " lost " << Show(lost) << "gained " << Show(gained);
    }
    moved += Count(lost);
    // A seat that just arrived is counted from nothing given back.
    if (seat.revoked) {
      // A cooperative member gives back just what it loses, so its counter must grow by that
      // number. An eager one gives back everything at each rebalance, so its counter is merely
      // brought up to date.
      if (cooperative_) {
        EXPECT_EQ(seat.revoked() - revoked_[sid], static_cast<int>(Count(lost)))
            << sid << " gave back partitions that it kept";
      }
      revoked_[sid] = seat.revoked();
    }
    if (seat.events) CheckCallbacks(sid, seat, lost);
  }
  // What the others lost must add up to what the newcomer got. With 6 partitions held as 3 and 3,
  // a third member takes 2 and moved is 2; a larger number would mean needless moves. The first
  // join has nothing to compare with.
  if (join && !before_.empty()) {
    auto a = after.find(id);
    EXPECT_EQ(moved, a == after.end() ? 0u : Count(a->second));
  }
  before_ = after;
}

void Rebalances::CheckCallbacks(const std::string& sid, const Seat& seat, const Owned& lost) {
  const auto events = seat.events();
  size_t& seen = events_seen_[sid];
  Owned revoked;
  // An empty revoke is not noted, but an empty assignment is: a cooperative member that gave
  // something back must see an assignment callback afterwards, even one that brings nothing new.
  std::optional<size_t> last_revoke, last_assign;
  for (size_t i = seen; i < events.size(); ++i) {
    const auto& e = events[i];
    EXPECT_NE(e.kind, '!') << sid << " lost " << Show(e.partitions) << "\n"
                           << (seat.complaints ? seat.complaints() : "");
    if (e.kind == '-' && Count(e.partitions) > 0) last_revoke = i;
    if (e.kind == '+') last_assign = i;
    if (e.kind == '-') {
      for (const auto& [t, ps] : e.partitions) revoked[t].insert(ps.begin(), ps.end());
    }
  }
  if (cooperative_) {
    // Holds when the callbacks since the last check name exactly the partitions that moved away,
    // neither more nor fewer.
    EXPECT_EQ(revoked, lost) << sid << "'s revoke callbacks";
    if (last_revoke) {
      EXPECT_TRUE(last_assign && *last_assign > *last_revoke)
          << sid << ": no assignment followed its revoke";
    }
  } else {
    // Replayed from the start: every assignment finds the member holding nothing.
    Owned holding;
    // Assigned {0, 1}, revoked {0, 1}, assigned {0} passes; without the revoke in between, the
    // second assignment finds two partitions still held and fails.
    for (const auto& e : events) {
      if (e.kind == '+') {
        EXPECT_EQ(Count(holding), 0u) << sid << " was assigned while holding " << Show(holding);
        holding = e.partitions;
      } else {
        holding = Minus(holding, e.partitions);
      }
    }
  }
  // seen refers to the entry in events_seen_, so the next check starts after the events handled
  // here.
  seen = events.size();
}

namespace {

// What the members of a plan hold, whoever they are: the plan's entries as the members' views
// name them by client ID, the plan by member ID.
std::multiset<Owned> Holdings(const std::map<std::string, Owned>& by_member) {
  // A multiset keeps equal holdings apart, so two members that both hold nothing count as two.
  std::multiset<Owned> out;
  for (const auto& [id, o] : by_member) out.insert(o);
  return out;
}

}  // namespace

void SharedEagerStickyGroup(const std::string& broker, const fs::path& dir, KafkaConn* conn,
                            const std::string& topic, int partitions, bool kafkajs_first,
                            int kafkajs_plan_delay_ms) {
  const std::string group = topic + "-group";
  // Declared before checker, as is the map of zolvane members, so the checker and its seats, which
  // refer to both, are destroyed first.
  KafkajsMembers js(broker, dir, group, kafkajs_plan_delay_ms);
  if (::testing::Test::HasFailure()) return;
  std::map<std::string, ZolvaneMember*> zolvane;
  const std::map<std::string, int> topics = {{topic, partitions}};
  std::unique_ptr<Rebalances> checker;
  if (conn) {
    checker =
        std::make_unique<Rebalances>(DescribedBy(*conn, group), group, topics, "sticky", false);
  } else {
    // The protocol the members chose, as the kafkajs member reports it or a zolvane leader logs.
    auto chosen = [&] {
      std::string protocol;
      // The newest kafkajs join decides; a zolvane leader's log is used when no kafkajs member has
      // reported a protocol.
      for (const auto& j : js.Joins()) protocol = std::string(j.at("protocol").as_string());
      for (const auto& [id, z] : zolvane) {
        std::string p = z->LoggedValue("joined, balancing group", "balance_protocol");
        if (protocol.empty()) protocol = p;
      }
      return protocol;
    };
    checker = std::make_unique<Rebalances>(group, topics, chosen, "sticky", false);
  }
  Rebalances& r = *checker;
  // The newest plan of the member that leads now is what the members hold.
  auto planTaken = [&](const std::string& leader) {
    if (!r.last()) return;
    std::vector<std::map<std::string, Owned>> plans =
        zolvane.count(leader) ? zolvane.at(leader)->Plans() : js.Plans();
    ASSERT_FALSE(plans.empty()) << leader << " made no plan";
    std::map<std::string, Owned> held;
    for (const auto& [id, o] : r.Held()) held[id] = o;
    // The IDs in a plan differ from the seats' IDs, so the holdings are compared without their
    // owners.
    EXPECT_EQ(Holdings(plans.back()), Holdings(held))
        << "the members do not hold the plan of " << leader << "\nheld:\n"
        << Show(r.Held());
  };
  auto arriveZolvane = [&](const std::string& id) {
    auto z =
        std::make_unique<ZolvaneMember>(broker, group, std::vector<std::string>{topic}, id, false);
    ASSERT_EQ(z->error(), "");
    // The pointer is stored before the seat takes ownership, so chosen and planTaken can already
    // find the member when its arrival is checked.
    zolvane[id] = z.get();
    r.Arrived(id, SeatOf(std::move(z)));
  };
  auto arriveKafkajs = [&] {
    ASSERT_TRUE(js.Run("join a " + topic));
    r.Arrived(KafkajsMembers::ClientID("a"), js.SeatOf("a"));
  };
  auto leave = [&](const std::string& id) {
    if (id == "a") {
      ASSERT_TRUE(js.Run("leave a"));
      r.Left(KafkajsMembers::ClientID("a"));
    } else {
      // The raw pointer is removed before r.Left, so the lookups cannot follow it once the owning
      // seat is gone.
      zolvane.erase(id);
      r.Left(id);
    }
  };
  auto zolvaneLed = [&] {
    int n = 0;
    // Members that have left are no longer in the map, so their time as leader is not counted.
    for (const auto& [id, z] : zolvane) n += z->Logged("joined, balancing group");
    return n;
  };
  auto kafkajsLed = [&] {
    bool led = false;
    for (const auto& j : js.Joins()) led = led || j.at("leader").as_bool();
    return led;
  };

  if (kafkajs_first) {
    arriveKafkajs();
    // A failed ASSERT inside a lambda ends just that lambda, so the scenario itself has to stop
    // here.
    ASSERT_FALSE(::testing::Test::HasFailure());
    for (const char* id : {"z1", "z2"}) {
      arriveZolvane(id);
      ASSERT_FALSE(::testing::Test::HasFailure());
      planTaken("a");
    }
    // Must be asked before "a" leaves, because z2 then leads alone and the count would no longer
    // be zero.
    EXPECT_EQ(zolvaneLed(), 0) << "a zolvane member led while the kafkajs member was there";
    leave("z1");
    planTaken("a");
    ASSERT_FALSE(::testing::Test::HasFailure());
    for (const auto& j : js.Joins()) EXPECT_TRUE(j.at("leader").as_bool());
    leave("a");
    planTaken("z2");
  } else {
    arriveZolvane("z1");
    ASSERT_FALSE(::testing::Test::HasFailure());
    arriveKafkajs();
    ASSERT_FALSE(::testing::Test::HasFailure());
    planTaken("z1");
    arriveZolvane("z2");
    ASSERT_FALSE(::testing::Test::HasFailure());
    planTaken("z1");
    leave("z2");
    planTaken("z1");
    ASSERT_FALSE(::testing::Test::HasFailure());
    // Joins are searched from the beginning, so this has to come before z1 leaves and hands the
    // lead to the kafkajs member.
    EXPECT_FALSE(kafkajsLed()) << "the kafkajs member led although z1 was there first";
    leave("z1");
    ASSERT_FALSE(::testing::Test::HasFailure());
    EXPECT_TRUE(kafkajsLed()) << "the kafkajs member did not lead once it was alone";
    planTaken("a");
  }
}

}  // namespace vt::e2e
