// Consumer groups on librdkafka's mock cluster (three brokers): zolvane members sharing a
// cooperative-sticky group with a librdkafka member while a librdkafka producer writes, the
// coordinator's injected errors and delays, slow partition callbacks, and rebalances held back
// by records a poll returned.

#include <gtest/gtest.h>
#include <librdkafka/rdkafka.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kafkaproto/generated/offset_commit_response.h"
#include "pkg/core/context.h"
#include "pkg/core/executor.h"
#include "tests/e2e/shared_group.h"
#include "zolvane/pkg/kerr/kerr.h"
#include "zolvane/pkg/zir/balancer.h"
#include "zolvane/pkg/zir/client.h"
#include "zolvane/pkg/zir/client_testutil.h"
#include "zolvane/pkg/zir/consumer.h"
#include "zolvane/pkg/zir/errors.h"
#include "zolvane/pkg/zir/fetches.h"
#include "zolvane/pkg/zir/group.h"
#include "zolvane/pkg/zir/options.h"
#include "zolvane/testing/mock_cluster.h"
#include "zolvane/testing/peer_util.h"

namespace zolvane::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using zir::testutil::eventually;
using PartitionsMap = std::map<std::string, std::vector<int32_t>>;
using vt::e2e::CallbackEvent;
using vt::e2e::Owned;
using vt::e2e::Seat;
using vt::e2e::Show;
using vt::e2e::Unbalanced;

constexpr int16_t kOffsetCommit = 8, kJoinGroup = 11, kHeartbeat = 12, kLeaveGroup = 13;
constexpr int16_t kIllegalGeneration = 22, kRebalanceInProgress = 27;
constexpr int kCoordinator = 2;

// Offsets read by a member, by partition.
using Read = std::map<int32_t, std::set<int64_t>>;

// The cooperative-sticky balancer, whose leader sends its plan a moment late. The mock
// coordinator ends a sync round as soon as the leader's SyncGroup has named every member, and
// answers a follower's SyncGroup that arrives afterwards with INVALID_REQUEST; a broker answers it
// with the member's assignment. The delay keeps the followers' SyncGroups ahead of the leader's.
class LateLeaderBalancer final : public zir::GroupBalancer {
 public:
  bool IsCooperative() const override { return inner_->IsCooperative(); }
  vt::core::Result<std::string> JoinGroupMetadata(const std::vector<std::string>& interests,
                                                  const zir::TopicPartitionsMap& current,
                                                  int32_t generation) const override {
    return inner_->JoinGroupMetadata(interests, current, generation);
  }
  vt::core::Result<MemberBalancerResult> MemberBalancer(
      const std::vector<zir::JoinGroupResponseMember>& members) const override {
    auto r = inner_->MemberBalancer(members);
    if (r.ok()) r->balancer = std::make_shared<Late>(r->balancer);
    return r;
  }
  vt::core::Result<zir::TopicPartitionsMap> ParseSyncAssignment(
      std::string_view assignment) const override {
    return inner_->ParseSyncAssignment(assignment);
  }
  std::string ProtocolName() const override { return inner_->ProtocolName(); }

 private:
  class Late final : public zir::GroupMemberBalancerOrError {
   public:
    explicit Late(std::shared_ptr<zir::GroupMemberBalancer> inner) : inner_(std::move(inner)) {}
    std::shared_ptr<zir::IntoSyncAssigner> Balance(const zir::TopicCounts& topics) override {
      return inner_->Balance(topics);
    }
    vt::core::Result<std::shared_ptr<zir::IntoSyncAssigner>> BalanceOrError(
        const zir::TopicCounts& topics) override {
      std::this_thread::sleep_for(300ms);
      if (auto* orError = dynamic_cast<zir::GroupMemberBalancerOrError*>(inner_.get())) {
        return orError->BalanceOrError(topics);
      }
      return inner_->Balance(topics);
    }

   private:
    std::shared_ptr<zir::GroupMemberBalancer> inner_;
  };
  std::shared_ptr<const zir::GroupBalancer> inner_ = zir::CooperativeStickyBalancer();
};

// A zolvane group member polled on a thread of its own. Its partition callbacks note what it
// holds and, in order, every assignment ('+'), revoke ('-') and loss ('!'); polls note the
// offsets read and the errors returned.
class ZolvaneMember {
 public:
  // beforeAssigned, when given, runs in every assigned callback before the partitions are noted.
  ZolvaneMember(const std::string& bootstrap, const std::string& group, const std::string& topic,
                const std::string& client_id, std::vector<zir::Opt> extra = {},
                std::function<void()> beforeAssigned = {})
      : beforeAssigned_(std::move(beforeAssigned)),
        writes_(std::make_shared<zir::testutil::writeCounter>()),
        log_(std::make_shared<zir::testutil::recordingLogger>(zir::LogLevelInfo)) {
    std::vector<zir::Opt> opts = {
        zir::SeedBrokers(SeedList(bootstrap)),
        zir::ClientID(client_id),
        zir::ConsumerGroup(group),
        zir::ConsumeTopics({topic}),
        zir::ConsumeResetOffset(zir::NewOffset().AtStart()),
        zir::SessionTimeout(6s),
        zir::HeartbeatInterval(300ms),
        zir::AutoCommitInterval(500ms),
        zir::FetchMaxWait(200ms),
        zir::Balancers({std::make_shared<LateLeaderBalancer>()}),
        zir::OnPartitionsAssigned([this](vt::core::Context, zir::Client*, PartitionsMap m) {
          if (beforeAssigned_) beforeAssigned_();
          callbacks_.Note('+', m);
        }),
        zir::OnPartitionsRevoked(
            [this](vt::core::Context, zir::Client*, PartitionsMap m) { callbacks_.Note('-', m); }),
        zir::OnPartitionsLost(
            [this](vt::core::Context, zir::Client*, PartitionsMap m) { callbacks_.Note('!', m); }),
        zir::WithHooks({writes_}),
        zir::WithLogger(log_)};
    for (auto& o : extra) opts.push_back(std::move(o));
    for (auto& o : zir::testutil::debugOpts()) opts.push_back(std::move(o));
    auto made = zir::NewClient(std::move(opts));
    if (!made.ok()) {
      ADD_FAILURE() << made.error().message();
      return;
    }
    cl_ = *made;
    poller_ = std::thread([this] {
      while (!stop_) {
        auto [ctx, cancel] = vt::core::WithTimeout(vt::core::Context(), 200ms);
        zir::Fetches fs = cl_->PollRecordsBlocking(ctx, 0);
        cancel();
        if (allowAfterPoll_) cl_->AllowRebalance();
        std::lock_guard lock(mu_);
        for (const auto& r : fs.Records()) read_[r->Partition].insert(r->Offset);
        for (const auto& e : fs.Errors()) {
          if (!vt::core::Is(e.Err, vt::core::Kind::kDeadlineExceeded) && !fs.IsClientClosed()) {
            errors_.push_back(e.Err);
          }
        }
      }
    });
  }
  ~ZolvaneMember() { Close(); }
  ZolvaneMember(const ZolvaneMember&) = delete;
  ZolvaneMember& operator=(const ZolvaneMember&) = delete;

  // Stops polling and closes the client, which leaves the group.
  void Close() {
    stop_ = true;
    if (poller_.joinable()) poller_.join();
    if (cl_ && !closed_) cl_->CloseBlocking();
    closed_ = true;
  }

  bool ok() const { return cl_ != nullptr; }
  // With BlockRebalanceOnPoll: from now on every poll gives its hold back once it returned.
  void AllowAfterEveryPoll() { allowAfterPoll_ = true; }
  zir::Client& client() { return *cl_; }
  bool leader() const { return cl_->consumer->g->leader.load(); }
  zir::testutil::writeCounter& writes() { return *writes_; }
  int Logged(const std::string& msg) const { return log_->count(msg); }
  Owned Held() const { return callbacks_.Held(); }
  std::vector<CallbackEvent> Events() const { return callbacks_.Events(); }
  const vt::e2e::PartitionCallbacks& callbacks() const { return callbacks_; }
  Read ReadOffsets() const {
    std::lock_guard lock(mu_);
    return read_;
  }
  std::vector<vt::core::Error> Errors() const {
    std::lock_guard lock(mu_);
    return errors_;
  }

 private:
  std::function<void()> beforeAssigned_;
  std::shared_ptr<zir::testutil::writeCounter> writes_;
  std::shared_ptr<zir::testutil::recordingLogger> log_;
  std::shared_ptr<zir::Client> cl_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> allowAfterPoll_{false};
  bool closed_ = false;
  std::thread poller_;
  vt::e2e::PartitionCallbacks callbacks_;
  mutable std::mutex mu_;
  Read read_;
  std::vector<vt::core::Error> errors_;
};

// A cooperative-sticky librdkafka member, driven through the C API on a thread of its own; what
// it holds is read with rd_kafka_assignment.
class LibrdkafkaMember {
 public:
  LibrdkafkaMember(const std::string& bootstrap, const std::string& group,
                   const std::string& topic) {
    char err[512];
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    const std::vector<std::pair<const char*, std::string>> settings = {
        {"bootstrap.servers", bootstrap},   {"group.id", group},
        {"client.id", "librdkafka-member"}, {"partition.assignment.strategy", "cooperative-sticky"},
        {"session.timeout.ms", "6000"},     {"heartbeat.interval.ms", "300"},
        {"auto.offset.reset", "earliest"},  {"auto.commit.interval.ms", "500"},
        {"fetch.wait.max.ms", "200"},       {"log_level", "3"}};
    for (const auto& [k, v] : settings) {
      if (rd_kafka_conf_set(conf, k, v.c_str(), err, sizeof(err)) != RD_KAFKA_CONF_OK) {
        ADD_FAILURE() << k << ": " << err;
      }
    }
    rd_kafka_conf_set_rebalance_cb(conf, &LibrdkafkaMember::OnRebalance);
    rd_kafka_conf_set_opaque(conf, this);
    rk_ = rd_kafka_new(RD_KAFKA_CONSUMER, conf, err, sizeof(err));
    if (rk_ == nullptr) {
      ADD_FAILURE() << err;
      rd_kafka_conf_destroy(conf);
      return;
    }
    rd_kafka_poll_set_consumer(rk_);
    rd_kafka_topic_partition_list_t* sub = rd_kafka_topic_partition_list_new(1);
    rd_kafka_topic_partition_list_add(sub, topic.c_str(), RD_KAFKA_PARTITION_UA);
    rd_kafka_resp_err_t e = rd_kafka_subscribe(rk_, sub);
    rd_kafka_topic_partition_list_destroy(sub);
    EXPECT_EQ(e, RD_KAFKA_RESP_ERR_NO_ERROR) << rd_kafka_err2str(e);
    poller_ = std::thread([this] {
      while (!stop_) {
        rd_kafka_message_t* m = rd_kafka_consumer_poll(rk_, 100);
        if (m == nullptr) continue;
        if (m->err == RD_KAFKA_RESP_ERR_NO_ERROR) {
          std::lock_guard lock(mu_);
          read_[m->partition].insert(m->offset);
        }
        rd_kafka_message_destroy(m);
      }
    });
  }
  ~LibrdkafkaMember() { Close(); }
  LibrdkafkaMember(const LibrdkafkaMember&) = delete;
  LibrdkafkaMember& operator=(const LibrdkafkaMember&) = delete;

  // Closes the consumer, which revokes what it holds and leaves the group.
  void Close() {
    if (rk_ == nullptr) return;
    stop_ = true;
    if (poller_.joinable()) poller_.join();
    rd_kafka_consumer_close(rk_);
    rd_kafka_destroy(rk_);
    rk_ = nullptr;
    std::lock_guard lock(mu_);
    closed_ = true;
  }

  Owned Held() const {
    {
      std::lock_guard lock(mu_);
      if (closed_) return {};
    }
    rd_kafka_topic_partition_list_t* parts = nullptr;
    Owned out;
    if (rd_kafka_assignment(rk_, &parts) != RD_KAFKA_RESP_ERR_NO_ERROR) return out;
    for (int i = 0; i < parts->cnt; ++i)
      out[parts->elems[i].topic].insert(parts->elems[i].partition);
    rd_kafka_topic_partition_list_destroy(parts);
    return out;
  }
  int Revoked() const {
    std::lock_guard lock(mu_);
    return revoked_;
  }
  Read ReadOffsets() const {
    std::lock_guard lock(mu_);
    return read_;
  }

 private:
  static void OnRebalance(rd_kafka_t* rk, rd_kafka_resp_err_t err,
                          rd_kafka_topic_partition_list_t* parts, void* opaque) {
    auto* self = static_cast<LibrdkafkaMember*>(opaque);
    const bool cooperative = std::string(rd_kafka_rebalance_protocol(rk)) == "COOPERATIVE";
    if (!cooperative) {
      ADD_FAILURE() << "librdkafka rebalances with the " << rd_kafka_rebalance_protocol(rk)
                    << " protocol";
    }
    if (err == RD_KAFKA_RESP_ERR__ASSIGN_PARTITIONS) {
      rd_kafka_error_destroy(rd_kafka_incremental_assign(rk, parts));
    } else {
      {
        std::lock_guard lock(self->mu_);
        self->revoked_ += parts->cnt;
      }
      rd_kafka_error_destroy(rd_kafka_incremental_unassign(rk, parts));
    }
  }

  rd_kafka_t* rk_ = nullptr;
  std::atomic<bool> stop_{false};
  std::thread poller_;
  mutable std::mutex mu_;
  bool closed_ = false;
  int revoked_ = 0;
  Read read_;
};

// A librdkafka producer writing to every partition in turn on a thread of its own until
// stopped; what was acknowledged is kept by partition.
class Producer {
 public:
  Producer(const std::string& bootstrap, const std::string& topic, int partitions) {
    char err[512];
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    rd_kafka_conf_set(conf, "bootstrap.servers", bootstrap.c_str(), err, sizeof(err));
    rd_kafka_conf_set(conf, "linger.ms", "5", err, sizeof(err));
    rd_kafka_conf_set(conf, "log_level", "3", err, sizeof(err));
    rd_kafka_conf_set_dr_msg_cb(conf, [](rd_kafka_t*, const rd_kafka_message_t* m, void* op) {
      auto* self = static_cast<Producer*>(op);
      std::lock_guard lock(self->mu_);
      if (m->err == RD_KAFKA_RESP_ERR_NO_ERROR) {
        self->acked_[m->partition].insert(m->offset);
      } else {
        self->failed_++;
      }
    });
    rd_kafka_conf_set_opaque(conf, this);
    rk_ = rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof(err));
    if (rk_ == nullptr) {
      ADD_FAILURE() << err;
      rd_kafka_conf_destroy(conf);
      return;
    }
    thread_ = std::thread([this, topic, partitions] {
      for (int i = 0; !stop_; ++i) {
        std::string v = "v" + std::to_string(i);
        rd_kafka_producev(rk_, RD_KAFKA_V_TOPIC(topic.c_str()),
                          RD_KAFKA_V_PARTITION(i % partitions),
                          RD_KAFKA_V_VALUE(v.data(), v.size()),
                          RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY), RD_KAFKA_V_END);
        // Paces the writes: a record every few milliseconds across the whole run.
        rd_kafka_poll(rk_, 5);
      }
    });
  }
  ~Producer() { Stop(); }

  // Stops writing and waits for every acknowledgement; the records acknowledged by partition.
  Read Stop() {
    if (rk_ != nullptr) {
      stop_ = true;
      thread_.join();
      EXPECT_EQ(rd_kafka_flush(rk_, 30000), RD_KAFKA_RESP_ERR_NO_ERROR);
      rd_kafka_destroy(rk_);
      rk_ = nullptr;
    }
    std::lock_guard lock(mu_);
    EXPECT_EQ(failed_, 0);
    return acked_;
  }

 private:
  rd_kafka_t* rk_ = nullptr;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  Read acked_;
  int failed_ = 0;
};

Seat SeatOf(ZolvaneMember& z) { return vt::e2e::SeatOf(z.callbacks()); }
Seat SeatOf(LibrdkafkaMember& l) {
  Seat seat;
  seat.held = [&l] { return l.Held(); };
  seat.revoked = [&l] { return l.Revoked(); };
  return seat;
}

void Merge(Read& into, const Read& from) {
  for (const auto& [p, os] : from) into[p].insert(os.begin(), os.end());
}

// Offsets in acked that no member read.
size_t Unread(const Read& acked, const Read& read) {
  size_t n = 0;
  for (const auto& [p, os] : acked) {
    auto it = read.find(p);
    for (int64_t o : os) n += it == read.end() || !it->second.count(o) ? 1 : 0;
  }
  return n;
}

// The offsets in acked that no member read, by partition, as ranges.
std::string ShowUnread(const Read& acked, const Read& read) {
  std::string out;
  for (const auto& [p, os] : acked) {
    auto it = read.find(p);
    int64_t from = -1, last = -1;
    auto flush = [&] {
      if (from >= 0)
        out += std::to_string(p) + ":" + std::to_string(from) + "-" + std::to_string(last) + " ";
    };
    for (int64_t o : os) {
      if (it != read.end() && it->second.count(o)) continue;
      if (from >= 0 && o == last + 1) {
        last = o;
        continue;
      }
      flush();
      from = last = o;
    }
    flush();
  }
  return out;
}

class GroupMockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto mc = MockCluster::Start(3);
    ASSERT_TRUE(mc.ok()) << mc.error().message();
    mc_ = std::move(*mc);
    ASSERT_FALSE(mc_->CreateTopic("t", kPartitions, 1));
    ASSERT_FALSE(mc_->SetCoordinator("group", "g", kCoordinator));
  }
  static constexpr int kPartitions = 12;
  std::unique_ptr<MockCluster> mc_;
};

class CooperativeMockTest : public GroupMockTest, public ::testing::WithParamInterface<bool> {};

// Zolvane members A and B and a librdkafka member L share a cooperative-sticky group of twelve
// partitions while a producer writes: A (or L, so that librdkafka leads) first, then the other,
// then B; L closes and then B. Every step moves only what balance needs, and every record
// written is read by some member.
TEST_P(CooperativeMockTest, ZolvaneAndLibrdkafkaShareAGroup) {
  const bool librdkafkaFirst = GetParam();
  const std::string bootstrap = mc_->BootstrapServers();
  // A librdkafka leader asks for metadata before it balances; answers held back 100 ms let the
  // followers' SyncGroups reach the mock coordinator first (see LateLeaderBalancer).
  for (int broker = 1; broker <= 3; ++broker) ASSERT_FALSE(mc_->SetBrokerRTT(broker, 100));
  Producer producer(bootstrap, "t", kPartitions);
  // The mock coordinator is not asked: after each step the checks run once the members'
  // holdings form one balanced plan that stays unchanged for 1.5 s (waiting at most 60 s).
  vt::e2e::Rebalances steps("g", {{"t", kPartitions}}, {}, "", true, {1500ms, 60s});
  std::unique_ptr<ZolvaneMember> a, b;
  std::unique_ptr<LibrdkafkaMember> l;
  Read read;

  if (librdkafkaFirst) {
    l = std::make_unique<LibrdkafkaMember>(bootstrap, "g", "t");
    steps.Arrived("L", SeatOf(*l));
    a = std::make_unique<ZolvaneMember>(bootstrap, "g", "t", "A");
    ASSERT_TRUE(a->ok());
    steps.Arrived("A", SeatOf(*a));
    EXPECT_FALSE(a->leader()) << "librdkafka joined first and leads";
  } else {
    a = std::make_unique<ZolvaneMember>(bootstrap, "g", "t", "A");
    ASSERT_TRUE(a->ok());
    steps.Arrived("A", SeatOf(*a));
    EXPECT_TRUE(a->leader());
    l = std::make_unique<LibrdkafkaMember>(bootstrap, "g", "t");
    steps.Arrived("L", SeatOf(*l));
  }
  ASSERT_FALSE(HasFailure());
  b = std::make_unique<ZolvaneMember>(bootstrap, "g", "t", "B");
  ASSERT_TRUE(b->ok());
  steps.Arrived("B", SeatOf(*b));
  ASSERT_FALSE(HasFailure());

  l->Close();
  Merge(read, l->ReadOffsets());
  steps.Left("L");
  ASSERT_FALSE(HasFailure());

  b->Close();
  EXPECT_GE(b->writes().count(kLeaveGroup), 1) << "B left without a LeaveGroup";
  Merge(read, b->ReadOffsets());
  steps.Left("B");

  const Read acked = producer.Stop();
  ASSERT_FALSE(acked.empty());
  for (int broker = 1; broker <= 3; ++broker) ASSERT_FALSE(mc_->SetBrokerRTT(broker, 0));
  Read all;
  EXPECT_TRUE(eventually(
      [&] {
        all = read;
        Merge(all, a->ReadOffsets());
        return Unread(acked, all) == 0;
      },
      60s))
      << "records written were never read: " << ShowUnread(acked, all);
}

INSTANTIATE_TEST_SUITE_P(LeaderFirst, CooperativeMockTest, ::testing::Bool(), [](const auto& info) {
  return info.param ? std::string("LibrdkafkaLeads") : std::string("ZolvaneLeads");
});

Owned AllOf(const std::string& topic, int n) {
  Owned o;
  for (int32_t p = 0; p < n; ++p) o[topic].insert(p);
  return o;
}

// The events of kind from index `from` on.
std::vector<Owned> EventsOf(const ZolvaneMember& z, char kind, size_t from = 0) {
  std::vector<Owned> out;
  auto events = z.Events();
  for (size_t i = from; i < events.size(); ++i) {
    if (events[i].kind == kind) out.push_back(events[i].partitions);
  }
  return out;
}

// Counts the responses the client reads, by API key.
class readCounter final : public zir::HookBrokerRead {
 public:
  void OnBrokerRead(const zir::BrokerMetadata&, int16_t key, int64_t, zir::Duration, zir::Duration,
                    const vt::core::Error& err) override {
    if (err) return;
    std::lock_guard lock(mu_);
    reads_[key]++;
  }
  int count(int16_t key) const {
    std::lock_guard lock(mu_);
    auto it = reads_.find(key);
    return it == reads_.end() ? 0 : it->second;
  }

 private:
  mutable std::mutex mu_;
  std::map<int16_t, int> reads_;
};

class GroupInjectionTest : public GroupMockTest {
 protected:
  // The only member of group g, consuming t.
  std::unique_ptr<ZolvaneMember> Member(std::vector<zir::Opt> extra = {},
                                        std::function<void()> beforeAssigned = {}) {
    auto z = std::make_unique<ZolvaneMember>(mc_->BootstrapServers(), "g", "t", "A",
                                             std::move(extra), std::move(beforeAssigned));
    if (!z->ok()) return nullptr;
    return z;
  }
  // Writes to every partition of t until z has read from each, so that z tracks a position
  // for each.
  void ProduceUntilRead(const ZolvaneMember& z) {
    Producer producer(mc_->BootstrapServers(), "t", kPartitions);
    EXPECT_TRUE(eventually([&] { return z.ReadOffsets().size() == kPartitions; }, 60s));
    producer.Stop();
  }
};

// ILLEGAL_GENERATION on a heartbeat ends the session at once: the lost callback gets
// everything, the next poll returns the session's error, and after the back-off the member
// joins again and is assigned everything anew.
TEST_F(GroupInjectionTest, HeartbeatIllegalGenerationLosesEverythingAndRejoins) {
  auto a = Member();
  ASSERT_TRUE(a);
  ASSERT_TRUE(eventually([&] { return a->Held() == AllOf("t", kPartitions); }, 60s));
  const size_t seen = a->Events().size();
  mc_->PushRequestErrors(kHeartbeat, {kIllegalGeneration});

  ASSERT_TRUE(eventually([&] { return !EventsOf(*a, '!', seen).empty(); }, 60s));
  EXPECT_EQ(EventsOf(*a, '!', seen)[0], AllOf("t", kPartitions));
  EXPECT_TRUE(EventsOf(*a, '-', seen).empty()) << "the session ended through the revoke stage";

  ASSERT_TRUE(eventually([&] { return !a->Errors().empty(); }, 60s));
  const vt::core::Error err = a->Errors()[0];
  EXPECT_EQ(err.message().rfind("unable to join group session: ", 0), 0u) << err.message();
  EXPECT_NE(err.message().find("ILLEGAL_GENERATION"), std::string::npos) << err.message();
  EXPECT_TRUE(vt::core::As<zir::ErrGroupSession>(err) != nullptr);

  ASSERT_TRUE(eventually([&] { return !EventsOf(*a, '+', seen).empty(); }, 60s));
  EXPECT_EQ(EventsOf(*a, '+', seen)[0], AllOf("t", kPartitions));
  EXPECT_GE(a->Logged("join and sync loop errored"), 1);
}

// REBALANCE_IN_PROGRESS on a heartbeat starts the revoke stage: an eager member gives
// everything back through its revoke callback, loses nothing and is assigned everything again.
TEST_F(GroupInjectionTest, HeartbeatRebalanceInProgressRevokesAndRejoins) {
  auto a = Member({zir::Balancers({zir::StickyBalancer()})});
  ASSERT_TRUE(a);
  ASSERT_TRUE(eventually([&] { return a->Held() == AllOf("t", kPartitions); }, 60s));
  const size_t seen = a->Events().size();
  const int joins = a->writes().count(kJoinGroup);
  mc_->PushRequestErrors(kHeartbeat, {kRebalanceInProgress});

  ASSERT_TRUE(eventually([&] { return !EventsOf(*a, '+', seen).empty(); }, 60s));
  const auto events = a->Events();
  ASSERT_GE(events.size(), seen + 2);
  EXPECT_EQ(events[seen].kind, '-');
  EXPECT_EQ(events[seen].partitions, AllOf("t", kPartitions));
  EXPECT_EQ(events[seen + 1].kind, '+');
  EXPECT_EQ(events[seen + 1].partitions, AllOf("t", kPartitions));
  EXPECT_TRUE(EventsOf(*a, '!', seen).empty());
  EXPECT_GT(a->writes().count(kJoinGroup), joins);
  EXPECT_EQ(a->Logged("join and sync loop errored"), 0);
  EXPECT_TRUE(a->Errors().empty());
}

// With the coordinator slow to answer, a second asynchronous commit cancels the first, whose
// callback gets the cancellation; the second one is what the group keeps.
TEST_F(GroupInjectionTest, ASecondCommitCancelsTheFirst) {
  auto a = Member({zir::DisableAutoCommit()});
  ASSERT_TRUE(a);
  ASSERT_TRUE(eventually([&] { return a->Held() == AllOf("t", kPartitions); }, 60s));
  ProduceUntilRead(*a);
  ASSERT_FALSE(HasFailure());
  zir::Client* cl = &a->client();
  ASSERT_FALSE(mc_->SetBrokerRTT(kCoordinator, 3000));

  struct Outcome {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<vt::core::Error> err;
    bool hadResponse = false;
  };
  auto one = std::make_shared<Outcome>(), two = std::make_shared<Outcome>();
  auto callback = [](std::shared_ptr<Outcome> o) {
    return [o](zir::Client*, const kafkaproto::OffsetCommitRequest*,
               const kafkaproto::OffsetCommitResponse* resp, vt::core::Error e) {
      std::lock_guard lock(o->mu);
      o->err = e;
      o->hadResponse = resp != nullptr;
      o->cv.notify_all();
    };
  };
  auto wait = [](Outcome& o) {
    std::unique_lock lock(o.mu);
    return o.cv.wait_for(lock, 60s, [&] { return o.err.has_value(); });
  };
  vt::core::RunSync(
      cl->CommitOffsets(vt::core::Context(), {{"t", {{0, {-1, 10}}}}}, callback(one)));
  vt::core::RunSync(
      cl->CommitOffsets(vt::core::Context(), {{"t", {{0, {-1, 20}}}}}, callback(two)));

  ASSERT_TRUE(wait(*one));
  EXPECT_TRUE(vt::core::Is(*one->err, vt::core::Kind::kCanceled)) << one->err->message();
  EXPECT_FALSE(one->hadResponse);
  ASSERT_TRUE(wait(*two));
  EXPECT_FALSE(*two->err) << two->err->message();
  auto committed = cl->CommittedOffsets();
  ASSERT_TRUE(committed.has_value());
  EXPECT_EQ(committed->at("t").at(0).Offset, 20);
  ASSERT_FALSE(mc_->SetBrokerRTT(kCoordinator, 0));
}

// LeaveGroupContext returns with its context's error once the context ends, while the
// coordinator holds back both the member's rejoin and its LeaveGroup.
TEST_F(GroupInjectionTest, LeaveGroupContextReturnsWhenItsContextEnds) {
  auto reads = std::make_shared<readCounter>();
  auto a = Member({zir::WithHooks({reads})});
  ASSERT_TRUE(a);
  ASSERT_TRUE(eventually([&] { return a->Held() == AllOf("t", kPartitions); }, 60s));
  // From now on the coordinator's answers are held for far longer than the test runs.
  ASSERT_FALSE(mc_->SetBrokerRTT(kCoordinator, 120000));
  const int joins = a->writes().count(kJoinGroup), joinAnswers = reads->count(kJoinGroup);
  a->client().ForceRebalance();
  ASSERT_TRUE(eventually([&] { return a->writes().count(kJoinGroup) > joins; }, 60s));

  auto [ctx, cancel] = vt::core::WithCancel(vt::core::Context());
  std::thread canceller([&, cancel = cancel] {
    // Cancels once the LeaveGroup is out: nothing but the context can end the wait now.
    eventually([&] { return a->writes().count(kLeaveGroup) >= 1; }, 60s);
    cancel();
  });
  vt::core::Error err = vt::core::RunSync(a->client().LeaveGroupContext(ctx));
  canceller.join();
  EXPECT_TRUE(vt::core::Is(err, vt::core::Kind::kCanceled)) << err.message();
  EXPECT_EQ(a->writes().count(kLeaveGroup), 1);
  EXPECT_EQ(reads->count(kLeaveGroup), 0) << "the LeaveGroup was answered";
  EXPECT_EQ(reads->count(kJoinGroup), joinAnswers) << "the rejoin was answered";
  ASSERT_FALSE(mc_->SetBrokerRTT(kCoordinator, 0));
}

// A partition that the coordinator refuses in a commit stays uncommitted, with its error in
// the callback, while the others of the same commit are committed; a refused request (every
// partition answered with the error) commits nothing.
TEST_F(GroupInjectionTest, APartitionRefusedByTheCommitStaysUncommitted) {
  auto a = Member({zir::DisableAutoCommit()});
  ASSERT_TRUE(a);
  ASSERT_TRUE(eventually([&] { return a->Held() == AllOf("t", kPartitions); }, 60s));
  ProduceUntilRead(*a);
  ASSERT_FALSE(HasFailure());
  zir::Client* cl = &a->client();
  auto commit = [&](const zir::EpochOffsets& positions) {
    std::map<int32_t, int16_t> codes;
    vt::core::Error reqErr;
    vt::core::RunSync(
        cl->CommitOffsetsSync(vt::core::Context(), positions,
                              [&](zir::Client*, const kafkaproto::OffsetCommitRequest*,
                                  const kafkaproto::OffsetCommitResponse* resp, vt::core::Error e) {
                                reqErr = e;
                                if (resp == nullptr) return;
                                for (const auto& t : resp->Topics) {
                                  for (const auto& p : t.Partitions)
                                    codes[p.PartitionIndex] = p.ErrorCode;
                                }
                              }));
    EXPECT_FALSE(reqErr) << reqErr.message();
    return codes;
  };
  auto committedAt = [&](int32_t p) -> std::optional<int64_t> {
    auto c = cl->CommittedOffsets();
    if (!c || !c->count("t") || !c->at("t").count(p)) return std::nullopt;
    return c->at("t").at(p).Offset;
  };
  const std::optional<int64_t> before1 = committedAt(1);

  // The mock answers a partition it does not have with UNKNOWN_TOPIC_OR_PARTITION.
  EXPECT_EQ(commit({{"t", {{0, {-1, 1}}, {40, {-1, 1}}}}}),
            (std::map<int32_t, int16_t>{{0, 0}, {40, 3}}));
  EXPECT_EQ(committedAt(0), 1);
  EXPECT_EQ(committedAt(40), std::nullopt);

  // OFFSET_METADATA_TOO_LARGE, which no retry mends, for the one partition of this commit.
  mc_->PushRequestErrors(kOffsetCommit, {12});
  EXPECT_EQ(commit({{"t", {{1, {-1, 1}}}}}), (std::map<int32_t, int16_t>{{1, 12}}));
  EXPECT_EQ(committedAt(1), before1) << "the refused partition counts as committed";
  auto uncommitted = cl->UncommittedOffsets();
  ASSERT_TRUE(uncommitted.has_value());
  EXPECT_TRUE(uncommitted->count("t") && uncommitted->at("t").count(1))
      << "the refused partition is no longer waiting to be committed";
}

// An assigned callback that waits holds no heartbeat back: three Heartbeats go out while it
// waits, and the member stays in the group.
TEST_F(GroupInjectionTest, ASlowAssignedCallbackHoldsNoHeartbeatBack) {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, released = false;
  auto a = Member({}, [&] {
    std::unique_lock lock(mu);
    if (entered) return;  // only the first assignment waits
    entered = true;
    cv.notify_all();
    cv.wait_for(lock, 120s, [&] { return released; });
  });
  ASSERT_TRUE(a);
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 60s, [&] { return entered; }));
  }
  const int before = a->writes().count(kHeartbeat);
  EXPECT_TRUE(a->writes().waitFor(kHeartbeat, before + 3, 60s));
  EXPECT_TRUE(a->Held().empty()) << "the callback returned before it was released";
  {
    std::lock_guard lock(mu);
    released = true;
  }
  cv.notify_all();
  EXPECT_TRUE(eventually([&] { return a->Held() == AllOf("t", kPartitions); }, 60s));
  EXPECT_TRUE(EventsOf(*a, '!').empty());
  EXPECT_EQ(a->Logged("heartbeat errored"), 0);
}

// With BlockRebalanceOnPoll, a rebalance waits after a poll that returned records until the
// member allows it; producing to another topic from the same client completes meanwhile.
TEST_F(GroupInjectionTest, BlockRebalanceOnPollHoldsTheRevokeUntilAllowed) {
  ASSERT_FALSE(mc_->CreateTopic("other", 1, 1));
  const std::string bootstrap = mc_->BootstrapServers();
  auto producer = std::make_unique<Producer>(bootstrap, "t", kPartitions);
  auto a = Member({zir::BlockRebalanceOnPoll()});
  ASSERT_TRUE(a);
  ASSERT_TRUE(eventually([&] { return a->Held() == AllOf("t", kPartitions); }, 60s));
  ASSERT_TRUE(eventually([&] { return !a->ReadOffsets().empty(); }, 60s));
  producer->Stop();
  const size_t seen = a->Events().size();

  ZolvaneMember b(bootstrap, "g", "t", "B");
  ASSERT_TRUE(b.ok());
  zir::consumer& c = *a->client().consumer;
  ASSERT_TRUE(eventually([&] { return c.gate->rebalances() >= 1; }, 60s))
      << "no rebalance came to wait at the gate";
  EXPECT_GE(c.gate->polls(), 1u);

  auto r = std::make_shared<zir::Record>();
  r->Topic = "other";
  r->Value = "while the rebalance waits";
  auto [ctx, cancel] = vt::core::WithTimeout(vt::core::Context(), 30s);
  zir::ProduceResults results = a->client().ProduceSyncBlocking(ctx, {r});
  cancel();
  EXPECT_FALSE(results.FirstErr()) << results.FirstErr().message();
  EXPECT_GE(c.gate->rebalances(), 1u) << "the rebalance went on before it was allowed";
  EXPECT_TRUE(EventsOf(*a, '-', seen).empty()) << "revoked before the rebalance was allowed";
  EXPECT_TRUE(b.Held().empty());

  a->AllowAfterEveryPoll();
  a->client().AllowRebalance();
  EXPECT_TRUE(eventually(
      [&] {
        return Unbalanced({{"A", a->Held()}, {"B", b.Held()}}, {{"t", kPartitions}}).empty();
      },
      60s))
      << Show(a->Held()) << " / " << Show(b.Held());
  EXPECT_FALSE(EventsOf(*a, '-', seen).empty());
  EXPECT_TRUE(EventsOf(*a, '!', seen).empty());
}

}  // namespace
}  // namespace zolvane::testing
