#include "pkg/kafka/agent/fetch/handler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>

#include "pkg/kafka/agent/fetch/test_segments.h"

namespace vt::kafka::agent::fetch {
namespace {

using namespace testing;  // NOLINT

class FakePointers final : public PointerSource {
 public:
  core::Task<core::Result<std::vector<streampb::GetRecordsResponse>>> Submit(
      core::Context, std::vector<streampb::GetRecordsBatchRequest::Stream> streams) override {
    co_return Answer(streams, false);
  }
  core::Task<core::Result<std::vector<streampb::GetRecordsResponse>>> SubmitNow(
      core::Context, std::vector<streampb::GetRecordsBatchRequest::Stream> streams) override {
    ++submits_now;
    co_return Answer(streams, true);
  }
  std::vector<streampb::GetRecordsResponse> Answer(
      const std::vector<streampb::GetRecordsBatchRequest::Stream>& streams, bool at_once) {
    std::lock_guard lock(mu);
    ++submits;
    last = streams;
    std::vector<streampb::GetRecordsResponse> out;
    for (const auto& s : streams) {
      for (const auto& sh : s.shards()) {
        asked.push_back({sh.offset(), at_once});
        if (by_offset) {
          out.push_back(by_offset(sh.offset()));
          continue;
        }
        auto it = answers.find({s.stream_id(), sh.shard_id()});
        if (it == answers.end()) {
          streampb::GetRecordsResponse empty;
          SetOffsets(&empty, 0, 0);
          empty.mutable_extended_shard_info()->set_is_empty(true);
          empty.mutable_extended_shard_info()->set_last_offset_never_written(true);
          out.push_back(empty);
        } else {
          out.push_back(it->second);
        }
      }
    }
    return out;
  }
  std::map<std::pair<uint32_t, uint32_t>, streampb::GetRecordsResponse> answers;
  // When set, answers every shard by the offset it asks for instead.
  std::function<streampb::GetRecordsResponse(uint64_t)> by_offset;
  std::mutex mu;
  std::vector<streampb::GetRecordsBatchRequest::Stream> last;
  // Every position asked for, and whether it was sent at once.
  std::vector<std::pair<uint64_t, bool>> asked;
  int submits = 0;
  int submits_now = 0;  // of them sent at once
};

class FakeTopics final : public TopicResolver {
 public:
  core::Task<core::Error> Preload(core::Context, std::vector<std::string>,
                                  std::vector<uint32_t>) override {
    co_return core::Error();
  }
  core::Task<core::Result<std::optional<uint32_t>>> StreamID(core::Context,
                                                             std::string topic) override {
    co_return IDOf(topic);
  }
  core::Task<core::Result<std::optional<std::string>>> TopicName(core::Context,
                                                                 uint32_t id) override {
    co_return NameOf(id);
  }
  std::optional<uint32_t> IDOf(const std::string& topic) const {
    for (const auto& [id, name] : names) {
      if (name == topic) return id;
    }
    return std::nullopt;
  }
  std::optional<std::string> NameOf(uint32_t id) const {
    auto it = names.find(id);
    if (it == names.end()) return std::nullopt;
    return it->second;
  }
  std::map<uint32_t, std::string> names{{1, "a"}, {2, "denied"}, {3, "b"}};
};

class FakeAcls final : public Authorizer {
 public:
  core::Task<core::Result<bool>> AuthorizeTopicRead(core::Context, AclRequestContext acl,
                                                    std::string topic) override {
    co_return Check(acl, topic);
  }
  bool Check(const AclRequestContext& acl, const std::string& topic) {
    asked.push_back(acl);
    return !denied.contains(topic);
  }
  std::set<std::string> denied{"denied"};
  std::vector<AclRequestContext> asked;
};

class FetchHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = MakeFile(1, 0, 100, {5, 7, 2});
    PutFile(*store_, 1, file_);
    streampb::GetRecordsResponse a0;
    AddBucket(&a0);
    AddPointer(&a0, file_, 1, 100, 14);
    SetOffsets(&a0, 100, 113);
    pointers_->answers[{1, 0}] = a0;
    // Partition 1 of "a" points at a file that is not in the bucket.
    streampb::GetRecordsResponse a1 = a0;
    a1.mutable_pointers(0)->set_file_id(77);
    pointers_->answers[{1, 1}] = a1;
    file_b_ = MakeFile(3, 0, 0, {3});
    PutFile(*store_, 2, file_b_);
    streampb::GetRecordsResponse b0;
    AddBucket(&b0);
    AddPointer(&b0, file_b_, 2, 0, 3);
    SetOffsets(&b0, 0, 2);
    pointers_->answers[{3, 0}] = b0;
  }

  FetchHandler MakeHandler(FetchHandlerConfig cfg = {}) {
    cfg.NodeID = 5;
    cfg.StreamClientVirtualClusterID = kCluster;
    FetchHandlerDeps deps;
    deps.pointers = pointers_;
    deps.topics = topics_;
    deps.authorizer = acls_;
    deps.files = std::make_shared<filecache::DirectFileCache>(store_);
    deps.clock = &clock_;
    deps.sleep = [this](core::Context ctx, core::Duration d) { return FakeSleep(this, ctx, d); };
    deps.jitter = [] { return 0; };
    deps.arrivals = arrivals_;
    return FetchHandler(cfg, deps);
  }

  // Steps the fake clock instead of waiting.
  // A wait that ends early (its context cancelled by records arriving, from on_sleep_) does not
  // move the clock.
  static core::Task<core::Error> FakeSleep(FetchHandlerTest* self, core::Context ctx,
                                           core::Duration d) {
    ++self->sleeps_;
    self->slept_.push_back(d);
    if (self->on_sleep_) self->on_sleep_(self->sleeps_);
    if (ctx.Err()) co_return ctx.Err();
    self->clock_.Advance(d);
    co_return ctx.Err();
  }

  kafkaproto::FetchRequest Request(std::vector<std::pair<std::string, std::vector<int32_t>>> topics,
                                   int64_t offset = 100) {
    kafkaproto::FetchRequest r;
    r.MaxWaitMs = 500;
    r.MaxBytes = 1 << 20;
    for (auto& [name, parts] : topics) {
      auto& t = r.Topics.emplace_back();
      t.Topic = name;
      for (int32_t p : parts) {
        auto& fp = t.Partitions.emplace_back();
        fp.Partition = p;
        fp.FetchOffset = name == "b" ? 0 : offset;
        fp.PartitionMaxBytes = 1 << 20;
      }
    }
    return r;
  }

  FetchOutcome Fetch(kafkaproto::FetchRequest& r, int16_t version = 12) {
    FetchHandler h = MakeHandler();
    FetchClientRequest req;
    req.Request = &r;
    req.Version = version;
    return core::RunSync(h.HandleFetch(core::Context(), req));
  }

  static int64_t CountRecords(const kafkaproto::FetchResponse::PartitionData& p) {
    if (!p.Records || p.Records->empty()) return 0;
    auto b = kafkaproto::ParseRecordBatch(p.Records->view());
    EXPECT_TRUE(b.ok());
    return b.ok() ? b->num_records : 0;
  }

  core::FakeClock clock_;
  int sleeps_ = 0;
  std::vector<core::Duration> slept_;
  std::function<void(int)> on_sleep_;
  std::shared_ptr<RecordArrivals> arrivals_ = std::make_shared<RecordArrivals>();
  std::shared_ptr<filecache::testing::MemStore> store_ =
      std::make_shared<filecache::testing::MemStore>();
  std::shared_ptr<FakePointers> pointers_ = std::make_shared<FakePointers>();
  std::shared_ptr<FakeTopics> topics_ = std::make_shared<FakeTopics>();
  std::shared_ptr<FakeAcls> acls_ = std::make_shared<FakeAcls>();
  TestFile file_, file_b_;
};

TEST_F(FetchHandlerTest, PartitionsAnsweredInRequestOrderWithTheirOwnErrors) {
  auto r = Request({{"denied", {0}}, {"a", {1, 0}}, {"missing", {0}}, {"b", {0}}});
  FetchOutcome o = Fetch(r);
  ASSERT_FALSE(o.err) << o.err->Error();
  ASSERT_TRUE(o.answer);
  const auto& resp = *o.answer->Response;
  ASSERT_EQ(resp.Responses.size(), 4u);
  EXPECT_EQ(resp.Responses[0].Topic, "denied");
  EXPECT_EQ(resp.Responses[0].Partitions[0].ErrorCode, 29);
  EXPECT_EQ(resp.Responses[1].Topic, "a");
  ASSERT_EQ(resp.Responses[1].Partitions.size(), 2u);
  // The unreadable file fails its partition only.
  EXPECT_EQ(resp.Responses[1].Partitions[0].PartitionIndex, 1);
  EXPECT_EQ(resp.Responses[1].Partitions[0].ErrorCode, 56);
  EXPECT_EQ(resp.Responses[1].Partitions[1].ErrorCode, 0);
  EXPECT_EQ(CountRecords(resp.Responses[1].Partitions[1]), 14);
  EXPECT_EQ(resp.Responses[1].Partitions[1].HighWatermark, 114);
  EXPECT_EQ(resp.Responses[2].Partitions[0].ErrorCode, 3);
  EXPECT_EQ(CountRecords(resp.Responses[3].Partitions[0]), 3);
  EXPECT_EQ(o.answer->Buffers.size(), 2u);
  EXPECT_EQ(pointers_->submits, 1);
  EXPECT_GT(o.stats.readUncompressedBytes, 0);
}

// Superusers are known by their user names and host ACLs name hosts without ports, so the
// authorizer is asked with both user names and the client's host.
TEST_F(FetchHandlerTest, AuthorizerSeesWhoAsksAndFromWhichHost) {
  struct Case {
    std::string remote, host;
  };
  for (const Case& c : {Case{"10.1.2.3:50123", "10.1.2.3"}, Case{"[fd00::7]:9092", "fd00::7"},
                        Case{"10.1.2.3", "10.1.2.3"}}) {
    acls_->asked.clear();
    auto r = Request({{"a", {0}}});
    FetchHandler h = MakeHandler();
    FetchClientRequest req;
    req.Request = &r;
    req.Version = 12;
    req.ConnectionRemoteAddress = c.remote;
    req.SASLCredentialsUsername = "alice";
    req.MTLSUsername = "CN=alice";
    req.AclPrincipal = "User:CN=alice";
    FetchOutcome o = core::RunSync(h.HandleFetch(core::Context(), req));
    ASSERT_FALSE(o.err) << o.err->Error();
    ASSERT_FALSE(acls_->asked.empty());
    const AclRequestContext& acl = acls_->asked.front();
    EXPECT_EQ(acl.SASLCredentialsUsername, "alice");
    EXPECT_EQ(acl.MTLSUsername, "CN=alice");
    EXPECT_EQ(acl.KafkaPrincipal, "User:CN=alice");
    EXPECT_EQ(acl.ClientAddress, c.host) << c.remote;
    EXPECT_EQ(acl.VirtualClusterID, kCluster);
  }
}

// A fetch without data polls on the back-off schedule and answers empty once MaxWaitMillis has
// passed: the last wait is cut to end there, and no attempt follows it.
TEST_F(FetchHandlerTest, IdleFetchAnswersEmptyAtMaxWait) {
  using std::chrono::milliseconds;
  struct Case {
    int32_t max_wait_ms;
    std::vector<int64_t> waits_ms;
  };
  for (const Case& c :
       {Case{0, {}}, Case{100, {100}}, Case{500, {100, 200, 200}},
        Case{2000, {100, 200, 400, 800, 500}}, Case{4000, {100, 200, 400, 800, 1000, 500}}}) {
    sleeps_ = 0;
    slept_.clear();
    pointers_->submits = 0;
    auto r = Request({{"a", {5}}}, 0);  // partition 5 has never been written
    r.MaxWaitMs = c.max_wait_ms;
    const core::TimePoint t0 = clock_.Now();
    FetchOutcome o = Fetch(r);
    ASSERT_FALSE(o.err) << o.err->Error();
    const auto& p = o.answer->Response->Responses[0].Partitions[0];
    EXPECT_EQ(p.ErrorCode, 0);
    EXPECT_EQ(p.HighWatermark, 0);
    EXPECT_EQ(CountRecords(p), 0);
    std::vector<int64_t> waits;
    for (core::Duration d : slept_) {
      waits.push_back(std::chrono::duration_cast<milliseconds>(d).count());
    }
    EXPECT_EQ(waits, c.waits_ms) << c.max_wait_ms;
    // 4 s is cut to 3 s, 2 s short of the reads' 5 s deadline.
    EXPECT_EQ(clock_.Now() - t0, milliseconds(std::min(c.max_wait_ms, 3000))) << c.max_wait_ms;
    // The first attempt, and one after each wait but the last.
    EXPECT_EQ(pointers_->submits, std::max<int>(1, static_cast<int>(c.waits_ms.size())))
        << c.max_wait_ms;
    clock_.Advance(std::chrono::seconds(1));  // past the window of shared lookups
  }
}

// Records committed here on a partition a fetch waits for end its wait at once: the fetch
// answers with them then, not at its next poll or at MaxWait.
TEST_F(FetchHandlerTest, RecordsArrivingEndTheWait) {
  auto r = Request({{"a", {5}}});
  r.MaxWaitMs = 2000;
  const core::TimePoint t0 = clock_.Now();
  on_sleep_ = [this](int n) {
    if (n != 2) return;
    pointers_->answers[{1, 5}] = pointers_->answers[{1, 0}];
    arrivals_->Notify(PartitionKey{1, 5});
  };
  FetchOutcome o = Fetch(r);
  ASSERT_FALSE(o.err) << o.err->Error();
  EXPECT_EQ(CountRecords(o.answer->Response->Responses[0].Partitions[0]), 14);
  EXPECT_EQ(clock_.Now() - t0, std::chrono::milliseconds(100));
  EXPECT_EQ(sleeps_, 2);
  EXPECT_EQ(pointers_->submits, 3);

  // Records of another partition leave the wait as it was.
  pointers_->answers.erase({1, 5});
  sleeps_ = 0;
  clock_.Advance(std::chrono::seconds(1));
  on_sleep_ = [this](int) { arrivals_->Notify(PartitionKey{1, 6}); };
  auto idle = Request({{"a", {5}}}, 0);
  idle.MaxWaitMs = 500;
  const core::TimePoint t1 = clock_.Now();
  FetchOutcome e = Fetch(idle);
  ASSERT_FALSE(e.err) << e.err->Error();
  EXPECT_EQ(CountRecords(e.answer->Response->Responses[0].Partitions[0]), 0);
  EXPECT_EQ(clock_.Now() - t1, std::chrono::milliseconds(500));
  EXPECT_EQ(sleeps_, 3);
}

TEST_F(FetchHandlerTest, EveryPartitionFailingEndsAfterOneAttempt) {
  auto r = Request({{"denied", {0, 1}}});
  FetchOutcome o = Fetch(r);
  ASSERT_FALSE(o.err);
  for (const auto& p : o.answer->Response->Responses[0].Partitions) EXPECT_EQ(p.ErrorCode, 29);
  EXPECT_EQ(sleeps_, 0);
  EXPECT_EQ(pointers_->submits, 0);
}

TEST_F(FetchHandlerTest, WholeRequestErrors) {
  auto bad_size = Request({{"a", {0}}});
  bad_size.MaxBytes = 0;
  FetchOutcome o = Fetch(bad_size);
  ASSERT_TRUE(o.err);
  EXPECT_EQ(o.err->Code(), 4);

  auto neg_partition = Request({{"a", {-1}}});
  o = Fetch(neg_partition);
  ASSERT_TRUE(o.err);
  EXPECT_EQ(o.err->Code(), 3);
  EXPECT_EQ(o.err->SubError(), "invalid partition < 0: -1");
}

TEST_F(FetchHandlerTest, OffsetsOutOfRange) {
  auto r = Request({{"a", {0}}}, 50);  // before the first pointer
  FetchOutcome o = Fetch(r);
  ASSERT_FALSE(o.err);
  EXPECT_EQ(o.answer->Response->Responses[0].Partitions[0].ErrorCode, 1);

  auto neg = Request({{"a", {0}}}, -1);
  o = Fetch(neg);
  ASSERT_FALSE(o.err);
  EXPECT_EQ(o.answer->Response->Responses[0].Partitions[0].ErrorCode, 1);
  EXPECT_EQ(pointers_->submits, 1);  // the negative offset asked nothing
}

TEST_F(FetchHandlerTest, ReadCommittedAsksForAbortedTransactions) {
  auto r = Request({{"a", {0}}});
  r.IsolationLevel = 1;
  FetchOutcome o = Fetch(r);
  ASSERT_FALSE(o.err);
  ASSERT_EQ(pointers_->last.size(), 1u);
  EXPECT_TRUE(pointers_->last[0].include_aborted_transactions());
  EXPECT_EQ(pointers_->last[0].upper_bound(), streampb::LAST_STABLE_OFFSET);
  EXPECT_EQ(r.IsolationLevel, 1);  // never silently downgraded

  auto u = Request({{"a", {0}}});
  Fetch(u);
  EXPECT_FALSE(pointers_->last[0].include_aborted_transactions());
  EXPECT_EQ(pointers_->last[0].upper_bound(), streampb::HIGH_WATERMARK);
}

TEST_F(FetchHandlerTest, TopicByID) {
  auto r = Request({{"", {0}}});
  std::memcpy(r.Topics[0].TopicId.data(), "1", 1);
  FetchOutcome o = Fetch(r, 13);
  ASSERT_FALSE(o.err) << o.err->Error();
  EXPECT_EQ(r.Topics[0].Topic, "a");
  EXPECT_EQ(o.answer->Response->Responses[0].Topic, "a");
  EXPECT_EQ(o.answer->Response->Responses[0].TopicId, r.Topics[0].TopicId);
  EXPECT_EQ(CountRecords(o.answer->Response->Responses[0].Partitions[0]), 14);

  auto unknown = Request({{"", {0}}});
  std::memcpy(unknown.Topics[0].TopicId.data(), "9", 1);
  o = Fetch(unknown, 13);
  ASSERT_TRUE(o.err);
  EXPECT_EQ(o.err->Code(), 100);
}

TEST_F(FetchHandlerTest, SpentBudgetLeavesLaterPartitionsEmpty) {
  auto r = Request({{"a", {0}}, {"b", {0}}});
  r.MaxBytes = 10;  // the first record of "a" overdraws it
  FetchOutcome o = Fetch(r);
  ASSERT_FALSE(o.err);
  const auto& resp = *o.answer->Response;
  EXPECT_EQ(resp.Responses[0].Partitions[0].ErrorCode, 0);
  EXPECT_EQ(CountRecords(resp.Responses[0].Partitions[0]), 1);
  EXPECT_EQ(resp.Responses[1].Partitions[0].ErrorCode, 0);
  EXPECT_EQ(CountRecords(resp.Responses[1].Partitions[0]), 0);
  EXPECT_EQ(resp.Responses[1].Partitions[0].HighWatermark, 3);
}

// An answer keeps its charge on the fetch memory budget until the agent drops it (once written):
// while a client leaves one answer unread, a budget that holds one answer gives the next fetch
// no records instead of holding more, and serves it again once the first answer is gone.
TEST_F(FetchHandlerTest, AnswersStayChargedUntilDroppedWithinTheBudget) {
  auto make = [&](int64_t budget) {
    FetchHandlerConfig cfg;
    cfg.MaxInflightFetchUncompressedBytes = budget;
    return MakeHandler(cfg);
  };
  auto fetch = [&](FetchHandler& h) {
    auto r = std::make_shared<kafkaproto::FetchRequest>(Request({{"a", {0}}}));
    FetchClientRequest req;
    req.Request = r.get();
    req.Version = 12;
    return std::make_pair(r, core::RunSync(h.HandleFetch(core::Context(), req)));
  };
  // What one answer costs.
  FetchHandler probe = make(1 << 30);
  auto first_probe = fetch(probe);
  ASSERT_FALSE(first_probe.second.err) << first_probe.second.err->Error();
  const int64_t one = static_cast<SemaphoreBasedFetchLimiter&>(probe.Limiter()).Held();
  ASSERT_GT(one, 0);

  FetchHandler h = make(one);
  auto& limiter = static_cast<SemaphoreBasedFetchLimiter&>(h.Limiter());
  auto held = fetch(h);
  ASSERT_FALSE(held.second.err) << held.second.err->Error();
  EXPECT_EQ(CountRecords(held.second.answer->Response->Responses[0].Partitions[0]), 14);
  EXPECT_EQ(limiter.Held(), one);
  auto refused = fetch(h);
  ASSERT_FALSE(refused.second.err) << refused.second.err->Error();
  EXPECT_EQ(CountRecords(refused.second.answer->Response->Responses[0].Partitions[0]), 0);
  EXPECT_EQ(refused.second.stats.readUncompressedBytes, 0);
  EXPECT_LE(limiter.Held(), one);
  held.second.answer.reset();  // written: the charge goes back
  EXPECT_EQ(limiter.Held(), 0);
  auto again = fetch(h);
  ASSERT_FALSE(again.second.err) << again.second.err->Error();
  EXPECT_EQ(CountRecords(again.second.answer->Response->Responses[0].Partitions[0]), 14);
}

TEST_F(FetchHandlerTest, ReadsAheadAsTasksAndGivesTheBudgetBack) {
  // The default clock and sleep: reads run ahead as tasks of the executor.
  FetchHandlerConfig cfg;
  cfg.NodeID = 5;
  cfg.StreamClientVirtualClusterID = kCluster;
  cfg.MaxInflightFetchUncompressedBytes = 1 << 20;
  FetchHandlerDeps deps;
  deps.pointers = pointers_;
  deps.topics = topics_;
  deps.authorizer = acls_;
  deps.files = std::make_shared<filecache::DirectFileCache>(store_);
  FetchHandler h(cfg, deps);
  for (int i = 0; i < 5; ++i) {
    auto r = Request({{"a", {0}}, {"b", {0}}});
    FetchClientRequest req;
    req.Request = &r;
    req.Version = 12;
    FetchOutcome o = core::RunSync(h.HandleFetch(core::Context(), req));
    ASSERT_FALSE(o.err) << o.err->Error();
    EXPECT_EQ(CountRecords(o.answer->Response->Responses[0].Partitions[0]), 14);
    EXPECT_EQ(CountRecords(o.answer->Response->Responses[1].Partitions[0]), 3);
    // The answer holds its charge until it is dropped (written), then gives it back.
    EXPECT_GT(static_cast<SemaphoreBasedFetchLimiter&>(h.Limiter()).Held(), 0);
  }
  // Every attempt gave its budget back.
  EXPECT_EQ(static_cast<SemaphoreBasedFetchLimiter&>(h.Limiter()).Held(), 0);
}

}  // namespace
}  // namespace vt::kafka::agent::fetch

namespace vt::kafka::agent::fetch {
namespace {

TEST_F(FetchHandlerTest, TenantGuardRefusesRequestsWithoutCluster) {
  FetchHandlerConfig cfg;
  cfg.EnableTenantSafetyGuardsAtFetch = true;
  FetchHandler h = MakeHandler(cfg);
  auto r = Request({{"a", {0}}});
  FetchClientRequest req;
  req.Request = &r;
  req.Version = 12;
  FetchOutcome o = core::RunSync(h.HandleFetch(core::Context(), req));
  ASSERT_TRUE(o.err);
  EXPECT_EQ(o.err->Code(), 56);
  EXPECT_EQ(o.err->SubError(), "invalid request");
  EXPECT_EQ(pointers_->submits, 0);

  // With the cluster named, records that do not carry its header are not served.
  req.VirtualClusterID = "vci_01000000_0000_0000_0000_000000000000";
  o = core::RunSync(h.HandleFetch(core::Context(), req));
  ASSERT_FALSE(o.err) << o.err->Error();
  EXPECT_EQ(o.answer->Response->Responses[0].Partitions[0].ErrorCode, 56);
  EXPECT_TRUE(o.answer->Buffers.empty());
}

}  // namespace
}  // namespace vt::kafka::agent::fetch

namespace vt::kafka::agent::fetch {
namespace {

TEST_F(FetchHandlerTest, AnswerEncodesAtEveryVersionClientsUse) {
  for (int16_t v : {4, 7, 11, 12, 13, 16}) {
    auto r = Request({{"a", {0}}});
    if (v >= 13) {
      r.Topics[0].Topic.clear();
      r.Topics[0].TopicId = {};
      r.Topics[0].TopicId[0] = '1';
    }
    FetchOutcome o = Fetch(r, v);
    ASSERT_FALSE(o.err) << v << ": " << o.err->Error();
    std::string wire;
    EXPECT_FALSE(o.answer->Response->AppendTo(wire));
    kafkaproto::FetchResponse back;
    back.SetVersion(v);
    ASSERT_FALSE(back.ReadFrom(wire)) << v;
    ASSERT_EQ(back.Responses.size(), 1u) << v;
    const auto& p = back.Responses[0].Partitions[0];
    EXPECT_EQ(p.HighWatermark, 114) << v;
    ASSERT_TRUE(p.Records.has_value()) << v;
    auto batches = kafkaproto::ParseRecordBatches(p.Records->view(), false);
    ASSERT_TRUE(batches.ok()) << v;
    ASSERT_EQ(batches->size(), 1u) << v;
    EXPECT_EQ((*batches)[0].base_offset, 100) << v;
    EXPECT_EQ((*batches)[0].num_records, 14) << v;
  }
}

// An ordinary answer at the newest version sends none of the partition's tagged fields: reading
// it back gives their defaults, and encoding that again gives the same bytes.
TEST_F(FetchHandlerTest, NewestAnswerCarriesNoCurrentLeader) {
  const int16_t v = kafkaproto::FetchResponse().MaxVersion();
  auto r = Request({{"a", {0}}});
  r.Topics[0].Topic.clear();
  r.Topics[0].TopicId = {};
  r.Topics[0].TopicId[0] = '1';
  FetchOutcome o = Fetch(r, v);
  ASSERT_FALSE(o.err) << o.err->Error();
  std::string wire;
  ASSERT_FALSE(o.answer->Response->AppendTo(wire));
  kafkaproto::FetchResponse back;
  back.SetVersion(v);
  ASSERT_FALSE(back.ReadFrom(wire));
  ASSERT_EQ(back.Responses.size(), 1u);
  const auto& p = back.Responses[0].Partitions.at(0);
  EXPECT_EQ(p.ErrorCode, 0);
  EXPECT_EQ(p.HighWatermark, 114);
  EXPECT_EQ(p.CurrentLeader.LeaderId, -1);
  EXPECT_EQ(p.CurrentLeader.LeaderEpoch, -1);
  EXPECT_EQ(p.DivergingEpoch.Epoch, -1);
  EXPECT_EQ(p.SnapshotId.EndOffset, -1);
  std::string again;
  ASSERT_FALSE(back.AppendTo(again));
  EXPECT_EQ(again, wire);
}

}  // namespace
}  // namespace vt::kafka::agent::fetch

namespace vt::kafka::agent::fetch {
namespace {

// Records the names and tags of counters and latencies.
class RecordingMetrics final : public instrumentation::MetricsScope {
 public:
  using TagSet = instrumentation::TagSet;
  using BucketSet = instrumentation::BucketSet;
  void Distribution(std::string_view n, const TagSet& t, double, const BucketSet&) const override {
    Add(n, t);
  }
  void DistributionLowCard(std::string_view n, const TagSet& t, double,
                           const BucketSet&) const override {
    Add(n, t);
  }
  void DistributionRaw(std::string_view n, const TagSet& t, double,
                       const BucketSet&) const override {
    Add(n, t);
  }
  void IncCounter(std::string_view n, const TagSet& t, int64_t) const override { Add(n, t); }
  void IncCounterLowCard(std::string_view n, const TagSet& t, int64_t) const override { Add(n, t); }
  void IncCounterRaw(std::string_view n, const TagSet& t, int64_t) const override { Add(n, t); }
  void Latency(std::string_view n, const TagSet& t, core::Duration,
               const BucketSet&) const override {
    Add(n, t);
  }
  void LatencyLowCard(std::string_view n, const TagSet& t, core::Duration,
                      const BucketSet&) const override {
    Add(n, t);
  }
  void LatencyRaw(std::string_view n, const TagSet& t, core::Duration,
                  const BucketSet&) const override {
    Add(n, t);
  }
  void SetGauge(std::string_view n, const TagSet& t, double) const override { Add(n, t); }
  void SetGaugeLowCard(std::string_view n, const TagSet& t, double) const override { Add(n, t); }
  void SetGaugeRaw(std::string_view n, const TagSet& t, double) const override { Add(n, t); }

  mutable std::mutex mu;
  mutable std::vector<std::string> seen;  // "name{concatenated tags}"

 private:
  void Add(std::string_view n, const TagSet& t) const {
    std::lock_guard lock(mu);
    seen.push_back(std::string(n) + "{" + t.ConcatTags() + "}");
  }
};

TEST_F(FetchHandlerTest, Metrics) {
  auto metrics = std::make_shared<RecordingMetrics>();
  FetchHandlerConfig cfg;
  cfg.NodeID = 5;
  cfg.StreamClientVirtualClusterID = kCluster;
  FetchHandlerDeps deps;
  deps.pointers = pointers_;
  deps.topics = topics_;
  deps.authorizer = acls_;
  deps.files = std::make_shared<filecache::DirectFileCache>(store_);
  deps.clock = &clock_;
  deps.metrics = metrics;
  FetchHandler h(cfg, deps);
  auto r = Request({{"denied", {0}}, {"a", {0}}});
  FetchClientRequest req;
  req.Request = &r;
  req.Version = 12;
  FetchOutcome o = core::RunSync(h.HandleFetch(core::Context(), req));
  ASSERT_FALSE(o.err);
  auto has = [&](const std::string& s) {
    return std::find(metrics->seen.begin(), metrics->seen.end(), s) != metrics->seen.end();
  };
  EXPECT_TRUE(has("agent_kafka_fetch_request_latency{empty_response:falseoutcome:success}"));
  EXPECT_TRUE(has("agent_kafka_fetch_single_attempt_outcome{empty_response:falseoutcome:success}"));
  EXPECT_TRUE(has("agent_kafka_fetch_partial_response_error_scenario_counter{source:fetch_once}"));
  EXPECT_TRUE(has("agent_kafka_fetch_num_pointers_counter{}"));
}

// A consumer working through a backlog asks next for what follows its last answer; that read
// starts once the last one is done, and the next fetch takes it when its own lookup agrees.
// The next lookups here point at a file that is not in the bucket, so only a read made ahead
// can serve records; where the lookup disagrees, the fetch reads afresh and fails that
// partition.
TEST_F(FetchHandlerTest, NextFetchOfABacklogTakesTheReadStartedAhead) {
  struct Case {
    std::string name;
    std::function<void(streampb::GetRecordsResponse*)> fresh;
    int32_t next_partition_max_bytes;
    bool ahead;
  };
  const std::vector<Case> cases = {
      {"agrees", [](streampb::GetRecordsResponse*) {}, 1, true},
      {"aborted transactions",
       [](streampb::GetRecordsResponse* r) {
         r->add_aborted_transactions_producer_ids(9);
         r->add_aborted_transactions_first_offset(101);
         r->add_aborted_transactions_last_offset(102);
       },
       1, false},
      {"fewer records readable",
       [](streampb::GetRecordsResponse* r) { r->mutable_pointers(0)->set_count(1); }, 1, false},
      {"other partition limit", [](streampb::GetRecordsResponse*) {}, 2, false},
      {"other compression",
       [](streampb::GetRecordsResponse* r) { r->set_application_compression_type(streampb::ZSTD); },
       1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    pointers_->submits_now = 0;
    FetchHandler h = MakeHandler();
    auto first = Request({{"a", {0}}}, 100);
    first.Topics[0].Partitions[0].PartitionMaxBytes = 1;  // one record per answer
    FetchClientRequest req;
    req.Request = &first;
    req.Version = 12;
    FetchOutcome o1 = core::RunSync(h.HandleFetch(core::Context(), req));
    ASSERT_FALSE(o1.err) << o1.err->Error();
    ASSERT_EQ(CountRecords(o1.answer->Response->Responses[0].Partitions[0]), 1);
    EXPECT_EQ(pointers_->submits_now, 0) << "a first fetch's lookup waits for the batching tick";
    pointers_->submits_now = 0;

    streampb::GetRecordsResponse fresh = pointers_->answers[{1, 0}];
    fresh.mutable_pointers(0)->set_file_id(77);  // not in the bucket
    SetOffsets(&fresh, 100, 150);
    c.fresh(&fresh);
    pointers_->answers[{1, 0}] = fresh;
    auto second = Request({{"a", {0}}}, 101);
    second.Topics[0].Partitions[0].PartitionMaxBytes = c.next_partition_max_bytes;
    req.Request = &second;
    FetchOutcome o2 = core::RunSync(h.HandleFetch(core::Context(), req));
    ASSERT_FALSE(o2.err) << o2.err->Error();
    // A fetch that a read made ahead waits for looks its pointers up at once.
    EXPECT_EQ(pointers_->submits_now, c.next_partition_max_bytes == 1 ? 1 : 0);
    const auto& p = o2.answer->Response->Responses[0].Partitions[0];
    if (!c.ahead) {
      EXPECT_EQ(p.ErrorCode, 56);
      continue;
    }
    ASSERT_EQ(p.ErrorCode, 0);
    EXPECT_EQ(p.HighWatermark, 151);  // this fetch's lookup, not the one the read used
    auto b = kafkaproto::ParseRecordBatch(p.Records->view());
    ASSERT_TRUE(b.ok());
    EXPECT_EQ(b->base_offset, 101);
    EXPECT_EQ(b->num_records, 1);
  }
}

// A partition whose records lie in two files: a lookup from the first file's offsets finds only
// that file. The read of the stretch after the first answer looks that stretch up at once, and
// the next fetch is handed that lookup and its read; a consumer that has read everything makes
// no lookup ahead.
TEST_F(FetchHandlerTest, BacklogAcrossFilesLooksTheNextStretchUpAhead) {
  TestFile second = MakeFile(1, 0, 114, {6, 8});
  PutFile(*store_, 2, second);
  struct Case {
    std::string name;
    uint64_t last_offset;  // of the partition
    std::vector<std::pair<uint64_t, bool>> asked;
  };
  const std::vector<Case> cases = {
      {"more in the next file", 127, {{100, false}, {114, true}}},
      {"read to the end", 113, {{100, false}, {114, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pointers_->asked.clear();
    const TestFile first = file_;
    pointers_->by_offset = [&](uint64_t offset) {
      streampb::GetRecordsResponse r;
      AddBucket(&r);
      if (offset < 114) {
        AddPointer(&r, first, 1, 100, 14);
      } else if (c.last_offset >= 114) {
        AddPointer(&r, second, 2, 114, 14);
      }
      SetOffsets(&r, 100, c.last_offset);
      return r;
    };
    FetchHandler h = MakeHandler();
    FetchClientRequest req;
    req.Version = 12;
    auto r1 = Request({{"a", {0}}}, 100);
    req.Request = &r1;
    FetchOutcome o1 = core::RunSync(h.HandleFetch(core::Context(), req));
    ASSERT_FALSE(o1.err) << o1.err->Error();
    ASSERT_EQ(CountRecords(o1.answer->Response->Responses[0].Partitions[0]), 14);
    auto r2 = Request({{"a", {0}}}, 114);
    r2.MaxWaitMs = 0;
    req.Request = &r2;
    FetchOutcome o2 = core::RunSync(h.HandleFetch(core::Context(), req));
    ASSERT_FALSE(o2.err) << o2.err->Error();
    const auto& p = o2.answer->Response->Responses[0].Partitions[0];
    ASSERT_EQ(p.ErrorCode, 0);
    EXPECT_EQ(p.HighWatermark, static_cast<int64_t>(c.last_offset) + 1);
    if (c.last_offset >= 114) {
      auto b = kafkaproto::ParseRecordBatch(p.Records->view());
      ASSERT_TRUE(b.ok());
      EXPECT_EQ(b->base_offset, 114);
      EXPECT_EQ(b->num_records, 14);
    } else {
      EXPECT_EQ(CountRecords(p), 0);
    }
    std::lock_guard lock(pointers_->mu);
    EXPECT_EQ(pointers_->asked, c.asked) << "one lookup per position, the next one sent ahead";
  }
}

}  // namespace
}  // namespace vt::kafka::agent::fetch
