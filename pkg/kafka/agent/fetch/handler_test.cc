#include "pkg/kafka/agent/fetch/handler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "pkg/core/test_heap.h"
#include "pkg/kafka/agent/fetch/next_reads.h"
#include "pkg/kafka/agent/fetch/test_segments.h"
#include "pkg/xerrors/invariant.h"

namespace vt::kafka::agent::fetch {
namespace {

using namespace testing;  // NOLINT

class FakePointers final : public PointerSource {
 public:
  core::Task<core::Result<std::vector<streampb::GetRecordsResponse>>> Submit(
      core::Context, std::vector<streampb::GetRecordsBatchRequest::Stream> streams) override {
    if (failures > 0) {
      --failures;
      co_return core::Error("control plane unavailable");
    }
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
  int failures = 0;     // lookups through the batcher that fail before any is answered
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

  // Reads through `store` when given, else straight from store_.
  FetchHandler MakeHandler(FetchHandlerConfig cfg = {},
                           std::shared_ptr<filecache::RangeReader> store = nullptr) {
    cfg.NodeID = 5;
    cfg.StreamClientVirtualClusterID = kCluster;
    FetchHandlerDeps deps;
    deps.pointers = pointers_;
    deps.topics = topics_;
    deps.authorizer = acls_;
    deps.files = std::make_shared<filecache::DirectFileCache>(
        store ? store : std::shared_ptr<filecache::RangeReader>(store_));
    deps.clock = &clock_;
    deps.sleep = [this](core::Context ctx, core::Duration d) { return FakeSleep(this, ctx, d); };
    deps.jitter = [] { return 0; };
    deps.arrivals = arrivals_;
    deps.metrics = metrics_;
    deps.cheap = cheap_;
    deps.logger = logger_;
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
  // Where MakeHandler's handlers record; none when unset.
  std::shared_ptr<const instrumentation::MetricsScope> metrics_;
  instrumentation::CheapMetricsScopePtr cheap_;
  logging::Logger logger_;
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

// A fetch that waits on partitions nobody writes to (partition numbers a client may pick
// freely) leaves nothing of its wait behind; only partitions with announced records keep their
// generation.
TEST_F(FetchHandlerTest, WaitsLeaveNoStateForPartitionsWithoutRecords) {
  std::vector<int32_t> unwritten;
  for (int32_t p = 1000; p < 1200; ++p) unwritten.push_back(p);
  arrivals_->Notify(PartitionKey{1, 5});
  auto r = Request({{"a", unwritten}, {"b", {7}}}, 0);
  r.MaxWaitMs = 500;
  FetchOutcome o = Fetch(r);
  ASSERT_FALSE(o.err) << o.err->Error();
  ASSERT_GT(sleeps_, 0);  // it did wait on them
  for (const auto& p : o.answer->Response->Responses[0].Partitions) EXPECT_EQ(p.ErrorCode, 0);
  EXPECT_EQ(arrivals_->Partitions(), 1u);
  EXPECT_EQ(arrivals_->Generation(PartitionKey{1, 5}), 1u);
}

TEST_F(FetchHandlerTest, EveryPartitionFailingEndsAfterOneAttempt) {
  auto r = Request({{"denied", {0, 1}}});
  FetchOutcome o = Fetch(r);
  ASSERT_FALSE(o.err);
  for (const auto& p : o.answer->Response->Responses[0].Partitions) EXPECT_EQ(p.ErrorCode, 29);
  EXPECT_EQ(sleeps_, 0);
  EXPECT_EQ(pointers_->submits, 0);
}

// A request may name one partition in several entries. It ends after one attempt when every
// entry fails, and waits for data while any entry of a repeated partition can still be served.
TEST_F(FetchHandlerTest, PartitionListedAgainEndsEarlyOnlyWhenEveryEntryFails) {
  struct Case {
    std::string name;
    kafkaproto::FetchRequest request;
    std::vector<int16_t> codes;  // of every entry, in request order
    bool waits;
  };
  auto listed_twice_one_out_of_range = Request({{"a", {5, 5}}}, 0);  // 5 has never been written
  listed_twice_one_out_of_range.Topics[0].Partitions[0].FetchOffset = -1;
  const std::vector<Case> cases = {
      {"denied twice", Request({{"denied", {0, 0}}}), {29, 29}, false},
      {"denied topic named twice", Request({{"denied", {0}}, {"denied", {0}}}), {29, 29}, false},
      {"missing thrice", Request({{"missing", {3, 3, 3}}}), {3, 3, 3}, false},
      {"one entry servable", listed_twice_one_out_of_range, {1, 0}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sleeps_ = 0;
    acls_->asked.clear();
    kafkaproto::FetchRequest r = c.request;
    const core::TimePoint t0 = clock_.Now();
    FetchOutcome o = Fetch(r);
    ASSERT_FALSE(o.err) << o.err->Error();
    std::vector<int16_t> codes;
    for (const auto& t : o.answer->Response->Responses) {
      for (const auto& p : t.Partitions) codes.push_back(p.ErrorCode);
    }
    EXPECT_EQ(codes, c.codes);
    if (c.waits) {
      EXPECT_EQ(clock_.Now() - t0, std::chrono::milliseconds(r.MaxWaitMs));
    } else {
      EXPECT_EQ(sleeps_, 0);
      EXPECT_EQ(acls_->asked.size(), r.Topics.size()) << "attempts repeated";
    }
    clock_.Advance(std::chrono::seconds(1));  // past the window of shared lookups
  }
}

// Whether a topic exists is told only to a client that may read it: a client without READ
// gets TOPIC_AUTHORIZATION_FAILED for a missing topic as for an existing one.
TEST_F(FetchHandlerTest, TopicExistenceToldOnlyToClientsThatMayRead) {
  struct Case {
    std::string topic;
    bool denied;
    int16_t code;
  };
  for (const Case& c :
       {Case{"denied", true, 29}, Case{"missing", true, 29}, Case{"missing", false, 3}}) {
    SCOPED_TRACE(c.topic + (c.denied ? " denied" : " allowed"));
    acls_->denied = c.denied ? std::set<std::string>{c.topic} : std::set<std::string>{};
    acls_->asked.clear();
    auto r = Request({{c.topic, {0, 1}}});
    FetchOutcome o = Fetch(r);
    ASSERT_FALSE(o.err) << o.err->Error();
    const auto& parts = o.answer->Response->Responses.at(0).Partitions;
    ASSERT_EQ(parts.size(), 2u);
    for (const auto& p : parts) EXPECT_EQ(p.ErrorCode, c.code);
    EXPECT_EQ(acls_->asked.size(), 1u);
    EXPECT_EQ(pointers_->submits, 0);
  }
}

// A request may name a topic of 32 KiB with thousands of partitions: what the answer keeps of
// each failed partition holds the name once for the topic, not once for each partition (which
// was 64 MiB here, from a request of 64 KiB).
TEST_F(FetchHandlerTest, ALongTopicNameIsHeldOnceForAllItsPartitions) {
  std::vector<int32_t> parts(2000);
  for (int32_t i = 0; i < 2000; ++i) parts[static_cast<size_t>(i)] = i;
  auto r = Request({{std::string(32767, 'x'), parts}});
  const size_t before = vt::core::testing::HeapInUse();
  FetchOutcome o = Fetch(r);
  const size_t held = vt::core::testing::HeapInUse() - before;
  ASSERT_FALSE(o.err) << o.err->Error();
  ASSERT_EQ(o.answer->Response->Responses.at(0).Partitions.size(), parts.size());
  for (const auto& p : o.answer->Response->Responses.at(0).Partitions) EXPECT_EQ(p.ErrorCode, 3);
  EXPECT_EQ(o.stats.partitionsWithError.size(), parts.size());
  EXPECT_LT(held, size_t{8} << 20);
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

// A request may list one partition more than once; every entry is answered from its own
// lookup and read, and the partitions after it from theirs.
TEST_F(FetchHandlerTest, PartitionListedTwiceKeepsEveryEntryToItsOwnRecords) {
  struct Case {
    std::string name;
    int64_t first_offset, second_offset;
    int16_t first_code;
    int64_t first_base, second_base;  // -1: no records
  };
  const std::vector<Case> cases = {
      {"one entry out of range", -1, 100, 1, -1, 100},
      {"two offsets", 100, 105, 0, 100, 105},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Request({{"a", {0, 0}}, {"b", {0}}});
    r.Topics[0].Partitions[0].FetchOffset = c.first_offset;
    r.Topics[0].Partitions[1].FetchOffset = c.second_offset;
    FetchOutcome o = Fetch(r);
    ASSERT_FALSE(o.err) << o.err->Error();
    const auto& resp = *o.answer->Response;
    ASSERT_EQ(resp.Responses.size(), 2u);
    ASSERT_EQ(resp.Responses[0].Partitions.size(), 2u);
    auto base = [](const kafkaproto::FetchResponse::PartitionData& p) -> int64_t {
      if (!p.Records || p.Records->empty()) return -1;
      auto b = kafkaproto::ParseRecordBatch(p.Records->view());
      return b.ok() && b->num_records > 0 ? b->base_offset : -1;
    };
    EXPECT_EQ(resp.Responses[0].Partitions[0].ErrorCode, c.first_code);
    EXPECT_EQ(base(resp.Responses[0].Partitions[0]), c.first_base);
    EXPECT_EQ(resp.Responses[0].Partitions[1].ErrorCode, 0);
    EXPECT_EQ(base(resp.Responses[0].Partitions[1]), c.second_base);
    // "b" has records from 0 to 2 in a file of its own.
    const auto& b0 = resp.Responses[1].Partitions[0];
    EXPECT_EQ(b0.ErrorCode, 0);
    EXPECT_EQ(b0.HighWatermark, 3);
    EXPECT_EQ(base(b0), 0);
    EXPECT_EQ(CountRecords(b0), 3);
  }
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

// Counts the invariant violations reported while it is installed.
struct InvariantCounter final : xerrors::InvariantMetricsClient {
  void IncCounterRaw(std::string_view name, const instrumentation::types::TagSet&,
                     int64_t value) const override {
    if (name == "invariant_count") counted += value;
  }
  mutable std::atomic<int64_t> counted{0};
};

// Orders the reads of segment files: each read is let through once `may_read` allows it, given
// how many reads of each file have arrived so far (this one included). A read that waits longer
// than ten seconds goes through and is noted in `waited_out`.
class GatedStore final : public filecache::RangeReader {
 public:
  explicit GatedStore(std::shared_ptr<filecache::RangeReader> to) : to_(std::move(to)) {}
  core::Result<std::unique_ptr<stream::streamtypes::ReadCloseStream>> GetStreamRange(
      const core::Context& ctx, std::string_view bucket, std::string_view key, int64_t offset,
      int64_t length) override {
    {
      std::unique_lock lock(mu_);
      const std::string k(key);
      ++arrived_[k];
      changed_.notify_all();
      if (!changed_.wait_for(lock, std::chrono::seconds(10), [&] { return may_read(*this, k); })) {
        waited_out = true;
      }
    }
    return to_->GetStreamRange(ctx, bucket, key, offset, length);
  }
  // Lets waiting reads look at `may_read` again.
  void Wake() {
    std::lock_guard lock(mu_);
    changed_.notify_all();
  }
  // Called with the store's lock held.
  int Arrived(const std::string& key) const {
    auto it = arrived_.find(key);
    return it == arrived_.end() ? 0 : it->second;
  }
  std::function<bool(const GatedStore&, const std::string&)> may_read =
      [](const GatedStore&, const std::string&) { return true; };
  std::atomic<bool> waited_out{false};

 private:
  std::shared_ptr<filecache::RangeReader> to_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::map<std::string, int> arrived_;
};

std::string FileKey(uint64_t file_id) {
  return stream::segmentpath::Path(kCluster, file_id, kBucket);
}

// Waits until the budget holds `bytes`, for ten seconds at most.
bool AwaitHeld(const SemaphoreBasedFetchLimiter& limiter, int64_t bytes) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (limiter.Held() != bytes) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

// Two partitions read ahead at once, where the first spends the request's bytes before the
// second reaches its first record: the second comes back without records and is answered empty
// with its offsets. That is the budget at work, not a broken invariant (which stops the process
// where invariant violations are set to).
TEST_F(FetchHandlerTest, ReadStartedAheadAfterTheBytesAreSpentAnswersEmpty) {
  auto invariants = std::make_shared<InvariantCounter>();
  xerrors::SetMetricsClientForInvariants(invariants);
  auto gated = std::make_shared<GatedStore>(store_);
  const std::string a_file = FileKey(1);
  const std::string b_file = FileKey(2);
  // "a" is read once the read of "b" has started; "b" goes on only once "a" is done, which its
  // file shows by a third read (after its footer and its records): that of the stretch after
  // its answer.
  gated->may_read = [&](const GatedStore& g, const std::string& key) {
    if (key == a_file) return g.Arrived(b_file) >= 1;
    if (key == b_file) return g.Arrived(a_file) >= 3;
    return true;
  };
  FetchHandler h = MakeHandler({}, gated);
  auto r = Request({{"a", {0}}, {"b", {0}}});
  r.MaxBytes = 10;  // the first record of "a" overdraws it
  r.Topics[0].Partitions[0].PartitionMaxBytes = 1;
  r.Topics[1].Partitions[0].PartitionMaxBytes = 1;  // small estimates: both are read ahead
  FetchClientRequest req;
  req.Request = &r;
  req.Version = 12;
  FetchOutcome o = core::RunSync(h.HandleFetch(core::Context(), req));
  xerrors::SetMetricsClientForInvariants(nullptr);
  EXPECT_FALSE(gated->waited_out.load()) << "the reads did not run in the order set";
  ASSERT_FALSE(o.err) << o.err->Error();
  const auto& resp = *o.answer->Response;
  EXPECT_EQ(CountRecords(resp.Responses[0].Partitions[0]), 1);
  const auto& b = resp.Responses[1].Partitions[0];
  EXPECT_EQ(b.ErrorCode, 0);
  EXPECT_EQ(CountRecords(b), 0);
  EXPECT_EQ(b.HighWatermark, 3);
  EXPECT_EQ(invariants->counted.load(), 0);
}

// One record batch of an answer as a consumer follows it: where it ends, and the offsets of the
// records it hands on (none for a control batch, whose one record must be an abort marker).
struct ConsumedBatch {
  bool control = false;
  int64_t base = 0, last = 0;
  std::vector<int64_t> offsets;
  bool operator==(const ConsumedBatch&) const = default;
};

void PrintTo(const ConsumedBatch& b, std::ostream* os) {
  *os << (b.control ? "control " : "data ") << b.base << "-" << b.last << " with "
      << b.offsets.size() << " records";
}

std::vector<ConsumedBatch> ConsumedBatches(const kafkaproto::FetchResponse::PartitionData& p) {
  std::vector<ConsumedBatch> out;
  if (!p.Records || p.Records->empty()) return out;
  auto batches = kafkaproto::ParseRecordBatches(p.Records->view(), false);  // CRCs checked
  EXPECT_TRUE(batches.ok()) << batches.error().message();
  if (!batches.ok()) return out;
  for (const kafkaproto::RecordBatch& b : *batches) {
    kafkaproto::RecordStorage storage;
    auto records = kafkaproto::DecodeRecords(b, storage);
    EXPECT_TRUE(records.ok());
    if (!records.ok()) continue;
    ConsumedBatch c{b.IsControl(), b.base_offset, b.base_offset + b.last_offset_delta, {}};
    if (c.control) {
      EXPECT_TRUE(b.IsTransactional());
      EXPECT_EQ(records->size(), 1u);
      for (const kafkaproto::Record& r : *records) {
        auto marker = kafkaproto::ParseControlRecord(r);
        EXPECT_TRUE(marker.ok());
        if (marker.ok()) {
          EXPECT_EQ(marker->type, kafkaproto::ControlRecord::kAbort);
        }
        EXPECT_EQ(r.offset_delta, b.last_offset_delta);
      }
    } else {
      for (const kafkaproto::Record& r : *records)
        c.offsets.push_back(b.base_offset + r.offset_delta);
    }
    out.push_back(std::move(c));
  }
  return out;
}

// A READ_COMMITTED consumer whose position lies in front of records of aborted transactions
// only (up to the last stable offset, here 112) gets an answer at once that takes it past them:
// a control batch covering them, as a consumer skips past an aborted transaction's marker. A
// batch without records there would bring it back to the same offset every time, and the
// records committed later would never reach it. Records of aborted transactions behind
// committed ones stay covered by the data batch; reads that skip nothing keep their answers.
TEST_F(FetchHandlerTest, ReadCommittedConsumerGetsPastAbortedTransactions) {
  struct Case {
    std::string name;
    int32_t isolation;
    int64_t aborted_first, aborted_last;  // of producer -1, the producer of every record here
    int64_t fetch_offset;
    std::vector<ConsumedBatch> want;
  };
  auto range = [](int64_t from, int64_t to) {
    std::vector<int64_t> v;
    for (int64_t o = from; o <= to; ++o) v.push_back(o);
    return v;
  };
  const std::vector<Case> cases = {
      {"only aborted records", 1, 100, 111, 100, {{true, 100, 111, {}}}},
      {"from inside the transaction", 1, 100, 111, 104, {{true, 104, 111, {}}}},
      {"committed records before them", 1, 105, 111, 100, {{false, 100, 111, range(100, 104)}}},
      {"after the last record of the consumer's answer", 1, 105, 111, 105, {{true, 105, 111, {}}}},
      {"read uncommitted", 0, 100, 111, 100, {{false, 100, 111, range(100, 111)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    auto invariants = std::make_shared<InvariantCounter>();
    xerrors::SetMetricsClientForInvariants(invariants);
    streampb::GetRecordsResponse& a0 = pointers_->answers[{1, 0}];
    a0.set_stop_at_offset(112);
    if (c.isolation == 1) {
      a0.add_aborted_transactions_producer_ids(-1);
      a0.add_aborted_transactions_first_offset(static_cast<uint64_t>(c.aborted_first));
      a0.add_aborted_transactions_last_offset(static_cast<uint64_t>(c.aborted_last));
    }
    FetchHandler h = MakeHandler();
    auto r = Request({{"a", {0}}}, c.fetch_offset);
    r.IsolationLevel = c.isolation;
    FetchClientRequest req;
    req.Request = &r;
    req.Version = 12;
    sleeps_ = 0;
    FetchOutcome o = core::RunSync(h.HandleFetch(core::Context(), req));
    ASSERT_FALSE(o.err) << o.err->Error();
    const auto& p = o.answer->Response->Responses[0].Partitions[0];
    EXPECT_EQ(p.ErrorCode, 0);
    EXPECT_TRUE(!p.AbortedTransactions || p.AbortedTransactions->empty());
    EXPECT_EQ(ConsumedBatches(p), c.want);
    EXPECT_EQ(sleeps_, 0) << "answered only at MaxWait";
    EXPECT_EQ(invariants->counted.load(), 0);

    // Once the transaction after them is committed, the consumer, going on after its answer's
    // last batch, reads the records that follow to the end.
    if (c.isolation == 1) {
      a0.set_stop_at_offset(0);
      clock_.Advance(std::chrono::seconds(1));  // past the window of shared lookups
      auto next = Request({{"a", {0}}}, c.want.back().last + 1);
      next.IsolationLevel = 1;
      req.Request = &next;
      FetchOutcome o2 = core::RunSync(h.HandleFetch(core::Context(), req));
      ASSERT_FALSE(o2.err) << o2.err->Error();
      EXPECT_EQ(ConsumedBatches(o2.answer->Response->Responses[0].Partitions[0]),
                (std::vector<ConsumedBatch>{{false, 112, 113, {112, 113}}}));
    }
    xerrors::SetMetricsClientForInvariants(nullptr);
  }
}

// The lookup may bound a partition's read at a stop offset (the last stable offset of a
// READ_COMMITTED fetch) and still answer with the pointers that hold the records behind it. A
// consumer at the stop, or ahead of it (its position set by a read that was not bounded there),
// has nothing to read yet: its partition is answered empty with its offsets, as one without
// pointers, neither with an error nor as a broken invariant (which stops the process where
// invariant violations are set to).
TEST_F(FetchHandlerTest, ConsumerAtOrAheadOfTheStopOffsetIsAnsweredEmpty) {
  struct Case {
    std::string name;
    int32_t isolation;
    int64_t fetch_offset;
    uint64_t stop;
  };
  const std::vector<Case> cases = {
      {"at the last stable offset", 1, 112, 112},
      {"ahead of the last stable offset", 1, 113, 112},
      {"at the stop, read uncommitted", 0, 113, 113},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    pointers_->answers[{1, 0}].set_stop_at_offset(c.stop);
    auto invariants = std::make_shared<InvariantCounter>();
    xerrors::SetMetricsClientForInvariants(invariants);
    auto r = Request({{"a", {0}}}, c.fetch_offset);
    r.IsolationLevel = c.isolation;
    FetchOutcome o = Fetch(r);
    xerrors::SetMetricsClientForInvariants(nullptr);
    ASSERT_FALSE(o.err) << o.err->Error();
    const auto& p = o.answer->Response->Responses[0].Partitions[0];
    EXPECT_EQ(p.ErrorCode, 0);
    EXPECT_EQ(CountRecords(p), 0);
    EXPECT_EQ(p.HighWatermark, 114);
    EXPECT_EQ(p.LogStartOffset, 100);
    EXPECT_EQ(invariants->counted.load(), 0);
    clock_.Advance(std::chrono::seconds(1));  // past the window of shared lookups
  }
}

// A READ_COMMITTED answer names as its last stable offset the stop the lookup bounded the read
// at (the first offset of a transaction still open), not the high watermark beyond it: a
// consumer takes it as the end of what it can read (its lag, and the end of the partition that
// it reports once it gets there).
TEST_F(FetchHandlerTest, ReadCommittedAnswerNamesTheStopAsItsLastStableOffset) {
  struct Case {
    std::string name;
    int64_t fetch_offset;
    uint64_t stop;
    int64_t records;
    int64_t last_stable;
  };
  const std::vector<Case> cases = {
      {"records below an open transaction", 100, 112, 12, 112},
      {"consumer at the open transaction", 112, 112, 0, 112},
      {"no transaction open", 100, 0, 14, 114},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    pointers_->answers[{1, 0}].set_stop_at_offset(c.stop);
    auto r = Request({{"a", {0}}}, c.fetch_offset);
    r.IsolationLevel = 1;
    FetchOutcome o = Fetch(r);
    ASSERT_FALSE(o.err) << o.err->Error();
    const auto& p = o.answer->Response->Responses[0].Partitions[0];
    EXPECT_EQ(p.ErrorCode, 0);
    EXPECT_EQ(CountRecords(p), c.records);
    EXPECT_EQ(p.HighWatermark, 114);
    EXPECT_EQ(p.LastStableOffset, c.last_stable);
    clock_.Advance(std::chrono::seconds(1));  // past the window of shared lookups
  }
}

// Compaction keeps the offsets of the records it removes as holes in their pages, and a page
// cut or a batch's end after removed records leaves holes behind the page's last record. A
// consumer whose position lies in such holes (kafkajs goes on after a batch's last record; a
// committed position may point at a record removed later) reads the page without finding a
// record from its position on. When the read ends there, at the end of the partition or before a
// page its byte limit leaves out, the answer covers the holes with a control batch, as it covers
// aborted records, instead of an empty answer that brought the consumer back to the same offset
// for good. Reads that find a record after the holes keep their data batch.
TEST_F(FetchHandlerTest, ConsumerGetsPastOffsetsThatCompactionEmptied) {
  // Batch 0 at 200: records 200-202, holes 203-204 | records 205-206. Batch 1 at 207: record
  // 207, holes 208-209, the end of the partition.
  const TestFile compacted = MakeCompactedBatches(1, 0, 200, {{"rrr..", "rr"}, {"r.."}});
  PutFile(*store_, 4, compacted);
  auto answer = [&compacted](uint64_t offset, uint64_t stop) {
    streampb::GetRecordsResponse a;
    AddBucket(&a);
    if (offset < 207) AddPointer(&a, compacted, 4, 200, 7, 1000, 0);
    if (offset < 210) AddPointer(&a, compacted, 4, 207, 3, 1000, 1);
    SetOffsets(&a, 200, 209);
    a.set_stop_at_offset(stop);
    return a;
  };
  struct Case {
    std::string name;
    int64_t fetch_offset;
    int32_t partition_bytes;
    uint64_t stop;
    std::vector<ConsumedBatch> want;
  };
  const std::vector<Case> cases = {
      {"holes at the end of the partition", 208, 1 << 20, 0, {{true, 208, 209, {}}}},
      {"holes before a page the byte limit leaves out", 203, 1, 0, {{true, 203, 204, {}}}},
      {"holes up to the stop offset", 208, 1 << 20, 209, {{true, 208, 208, {}}}},
      {"records after the holes", 203, 1 << 20, 0, {{false, 205, 209, {205, 206, 207}}}},
      {"records before the holes", 201, 1 << 20, 0, {{false, 201, 209, {201, 202, 205, 206, 207}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto invariants = std::make_shared<InvariantCounter>();
    xerrors::SetMetricsClientForInvariants(invariants);
    const uint64_t stop = c.stop;
    pointers_->by_offset = [&answer, stop](uint64_t offset) { return answer(offset, stop); };
    FetchHandler h = MakeHandler();
    auto r = Request({{"a", {0}}}, c.fetch_offset);
    r.Topics[0].Partitions[0].PartitionMaxBytes = c.partition_bytes;
    FetchClientRequest req;
    req.Request = &r;
    req.Version = 12;
    sleeps_ = 0;
    FetchOutcome o = core::RunSync(h.HandleFetch(core::Context(), req));
    xerrors::SetMetricsClientForInvariants(nullptr);
    ASSERT_FALSE(o.err) << o.err->Error();
    const auto& p = o.answer->Response->Responses[0].Partitions[0];
    EXPECT_EQ(p.ErrorCode, 0);
    EXPECT_EQ(p.HighWatermark, 210);
    EXPECT_EQ(ConsumedBatches(p), c.want);
    EXPECT_EQ(sleeps_, 0) << "answered only at MaxWait";
    EXPECT_EQ(invariants->counted.load(), 0);
  }

  // Past the holes the byte limit stopped at, the consumer reads on.
  pointers_->by_offset = [&answer](uint64_t offset) { return answer(offset, 0); };
  FetchHandler h = MakeHandler();
  auto r = Request({{"a", {0}}}, 205);
  r.Topics[0].Partitions[0].PartitionMaxBytes = 1;
  FetchClientRequest req;
  req.Request = &r;
  req.Version = 12;
  FetchOutcome o = core::RunSync(h.HandleFetch(core::Context(), req));
  ASSERT_FALSE(o.err) << o.err->Error();
  EXPECT_EQ(ConsumedBatches(o.answer->Response->Responses[0].Partitions[0]),
            (std::vector<ConsumedBatch>{{false, 205, 205, {205}}}));
}

// A read made ahead holds its share of the fetch memory budget while it waits for its fetch.
// When that fetch never comes, the share goes back once the read has waited its time, also when
// no other read ahead follows: the fetches of other partitions are served again.
TEST_F(FetchHandlerTest, ReadMadeAheadThatNoFetchTakesGivesItsBudgetBack) {
  // Partition 2 of "a": one page of two records.
  const TestFile c_file = MakeFile(1, 2, 200, {2});
  PutFile(*store_, 3, c_file);
  streampb::GetRecordsResponse c;
  AddBucket(&c);
  AddPointer(&c, c_file, 3, 200, 2);
  SetOffsets(&c, 200, 201);
  pointers_->answers[{1, 2}] = c;
  auto gated = std::make_shared<GatedStore>(store_);
  auto make = [&](int64_t budget) {
    FetchHandlerConfig cfg;
    cfg.MaxInflightFetchUncompressedBytes = budget;
    return MakeHandler(cfg, gated);
  };
  auto fetch = [&](FetchHandler& h, const std::string& topic, int32_t partition, int64_t offset,
                   int32_t partition_max_bytes) {
    auto r = std::make_shared<kafkaproto::FetchRequest>(Request({{topic, {partition}}}, offset));
    r->MaxWaitMs = 0;
    r->Topics[0].Partitions[0].PartitionMaxBytes = partition_max_bytes;
    FetchClientRequest req;
    req.Request = r.get();
    req.Version = 12;
    FetchOutcome o = core::RunSync(h.HandleFetch(core::Context(), req));
    EXPECT_FALSE(o.err) << o.err->Error();
    return std::make_pair(r, std::move(o));
  };
  auto records = [](const std::pair<std::shared_ptr<kafkaproto::FetchRequest>, FetchOutcome>& f) {
    if (!f.second.answer) return int64_t{-1};
    return CountRecords(f.second.answer->Response->Responses[0].Partitions[0]);
  };
  // What reading the page costs: the last record has nothing after it to read ahead.
  FetchHandler probe = make(1 << 30);
  auto last = fetch(probe, "a", 2, 201, 1 << 20);
  ASSERT_EQ(records(last), 1);
  const int64_t page = static_cast<SemaphoreBasedFetchLimiter&>(probe.Limiter()).Held();
  ASSERT_GT(page, 0);

  // A budget of one page. The read ahead waits for its bytes until the first answer is gone.
  const std::string c_key = FileKey(3);
  std::atomic<bool> open{false};
  gated->may_read = [&](const GatedStore& g, const std::string& key) {
    return key != c_key || g.Arrived(c_key) <= 4 || open.load();
  };
  FetchHandler h = make(page);
  auto& limiter = static_cast<SemaphoreBasedFetchLimiter&>(h.Limiter());
  auto first = fetch(h, "a", 2, 200, 1);  // one record; the next is read ahead
  ASSERT_EQ(records(first), 1);
  first.second.answer.reset();
  EXPECT_EQ(limiter.Held(), 0);
  open = true;
  gated->Wake();
  ASSERT_TRUE(AwaitHeld(limiter, page)) << "the read ahead took its page";
  // While it waits for its fetch, the read ahead holds the budget.
  auto refused = fetch(h, "b", 0, 0, 1 << 20);
  EXPECT_EQ(records(refused), 0);
  refused.second.answer.reset();

  // Nobody asks for it; another partition is fetched after the read's time is up.
  clock_.Advance(kNextReadTTL + std::chrono::seconds(1));
  auto after = fetch(h, "b", 0, 0, 1 << 20);
  after.second.answer.reset();
  EXPECT_TRUE(AwaitHeld(limiter, 0)) << "the read ahead still holds " << limiter.Held();
  auto served = fetch(h, "b", 0, 0, 1 << 20);
  EXPECT_EQ(records(served), 3);
  EXPECT_FALSE(gated->waited_out.load());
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

// Records every metric as "name{concatenated tags}" with its value (latencies in seconds), in
// the order recorded; Note adds other events (cheap metrics, log lines) to the same sequence.
class RecordingMetrics final : public instrumentation::MetricsScope {
 public:
  using TagSet = instrumentation::TagSet;
  using BucketSet = instrumentation::BucketSet;
  void Distribution(std::string_view n, const TagSet& t, double v,
                    const BucketSet&) const override {
    Add(n, t, v);
  }
  void DistributionLowCard(std::string_view n, const TagSet& t, double v,
                           const BucketSet&) const override {
    Add(n, t, v);
  }
  void DistributionRaw(std::string_view n, const TagSet& t, double v,
                       const BucketSet&) const override {
    Add(n, t, v);
  }
  void IncCounter(std::string_view n, const TagSet& t, int64_t c) const override { Add(n, t, c); }
  void IncCounterLowCard(std::string_view n, const TagSet& t, int64_t c) const override {
    Add(n, t, c);
  }
  void IncCounterRaw(std::string_view n, const TagSet& t, int64_t c) const override {
    Add(n, t, c);
  }
  void Latency(std::string_view n, const TagSet& t, core::Duration d,
               const BucketSet&) const override {
    Add(n, t, Seconds(d));
  }
  void LatencyLowCard(std::string_view n, const TagSet& t, core::Duration d,
                      const BucketSet&) const override {
    Add(n, t, Seconds(d));
  }
  void LatencyRaw(std::string_view n, const TagSet& t, core::Duration d,
                  const BucketSet&) const override {
    Add(n, t, Seconds(d));
  }
  void SetGauge(std::string_view n, const TagSet& t, double v) const override { Add(n, t, v); }
  void SetGaugeLowCard(std::string_view n, const TagSet& t, double v) const override {
    Add(n, t, v);
  }
  void SetGaugeRaw(std::string_view n, const TagSet& t, double v) const override { Add(n, t, v); }

  void Note(std::string event, double v = 0) const {
    std::lock_guard lock(mu);
    seen.push_back(std::move(event));
    values.push_back(v);
  }

  mutable std::mutex mu;
  mutable std::vector<std::string> seen;  // "name{concatenated tags}"
  mutable std::vector<double> values;     // of seen, by index

 private:
  static double Seconds(core::Duration d) { return std::chrono::duration<double>(d).count(); }
  void Add(std::string_view n, const TagSet& t, double v) const {
    Note(std::string(n) + "{" + t.ConcatTags() + "}", v);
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
  EXPECT_TRUE(has("agent_kafka_fetch_num_pointers_distribution{}"));
  EXPECT_TRUE(has("agent_kafka_fetch_prefetch_concurrency_distribution{}"));
  EXPECT_TRUE(has("agent_kafka_fetch_single_attempt_latency{kafka_key:Fetchoutcome:success}"));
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

// The log-line metrics, noted into a RecordingMetrics' sequence as "cheap name{tags}".
class RecordingCheapMetrics final : public instrumentation::CheapMetricsScope,
                                    public std::enable_shared_from_this<RecordingCheapMetrics> {
 public:
  using TagSet = instrumentation::TagSet;
  using BucketSet = instrumentation::BucketSet;
  explicit RecordingCheapMetrics(std::shared_ptr<const RecordingMetrics> to) : to_(std::move(to)) {}
  void Distribution(std::string_view n, const TagSet& t, double v,
                    const BucketSet&) const override {
    Add(n, t, v);
  }
  void DistributionCheap(std::string_view n, double v, const BucketSet&) const override {
    Add(n, {}, v);
  }
  void IncCounter(std::string_view n, const TagSet& t, int64_t c) const override { Add(n, t, c); }
  void IncCounterCheap(std::string_view n, int64_t c) const override { Add(n, {}, c); }
  void Latency(std::string_view n, const TagSet& t, core::Duration,
               const BucketSet&) const override {
    Add(n, t, 0);
  }
  void LatencyCheap(std::string_view n, core::Duration, const BucketSet&) const override {
    Add(n, {}, 0);
  }
  void SetGauge(std::string_view n, const TagSet& t, double v) const override { Add(n, t, v); }
  void SetGaugeCheap(std::string_view n, double v) const override { Add(n, {}, v); }
  core::Error Start(const core::Context&, const logging::Logger&) const override { return {}; }
  TagSet Tags() const override { return {}; }
  instrumentation::CheapMetricsScopePtr With(std::vector<logging::Attr>) const override {
    return shared_from_this();
  }
  instrumentation::CheapMetricsScopePtr WithoutTags() const override { return shared_from_this(); }

 private:
  void Add(std::string_view n, const TagSet& t, double v) const {
    to_->Note("cheap " + std::string(n) + "{" + t.ConcatTags() + "}", v);
  }
  std::shared_ptr<const RecordingMetrics> to_;
};

// Keeps the lines at or above a level and notes them into a RecordingMetrics' sequence as
// "log <message>".
class RecordingLogHandler final : public logging::Handler,
                                  public std::enable_shared_from_this<RecordingLogHandler> {
 public:
  RecordingLogHandler(std::shared_ptr<const RecordingMetrics> to, logging::Level min)
      : to_(std::move(to)), min_(min) {}
  bool Enabled(const core::Context&, logging::Level level) const override { return level >= min_; }
  core::Error Handle(const core::Context&, const logging::Record& r) const override {
    {
      std::lock_guard lock(mu_);
      records_.push_back(r);
    }
    to_->Note("log " + r.message);
    return {};
  }
  logging::HandlerPtr WithAttrs(std::vector<logging::Attr>) const override {
    return shared_from_this();
  }
  logging::HandlerPtr WithGroup(std::string) const override { return shared_from_this(); }

  std::vector<logging::Record> Lines(std::string_view message) const {
    std::lock_guard lock(mu_);
    std::vector<logging::Record> out;
    for (const auto& r : records_) {
      if (r.message == message) out.push_back(r);
    }
    return out;
  }

 private:
  std::shared_ptr<const RecordingMetrics> to_;
  logging::Level min_;
  mutable std::mutex mu_;
  mutable std::vector<logging::Record> records_;
};

struct Recorders {
  std::shared_ptr<RecordingMetrics> metrics = std::make_shared<RecordingMetrics>();
  std::shared_ptr<RecordingLogHandler> logs;
};

class FetchInstrumentationTest : public FetchHandlerTest {
 protected:
  Recorders Record(logging::Level min) {
    Recorders r;
    r.logs = std::make_shared<RecordingLogHandler>(r.metrics, min);
    metrics_ = r.metrics;
    cheap_ = std::make_shared<RecordingCheapMetrics>(r.metrics);
    logger_ = logging::Logger(std::make_shared<logging::StructuredLogger>(r.logs));
    return r;
  }
};

int64_t RecordsSize(const kafkaproto::FetchResponse::PartitionData& p) {
  return p.Records ? static_cast<int64_t>(p.Records->size()) : 0;
}

// What a finished fetch records, in order: the request's limits and latency always; on an
// answer also its partition count, the "fetched" line, the bytes left and the bytes read, per
// topic with high-cardinality metrics and per request (by client library) without.
TEST_F(FetchInstrumentationTest, ClosingRecordsByOutcomeAndCardinality) {
  struct Case {
    std::string name;
    bool per_topic;
    bool fails;
    std::string library;
    std::string tag;  // the library's metric tag
  };
  const std::vector<Case> cases = {
      {"per request, answer", false, false, "librdkafka", "librdkafka"},
      {"per topic, answer", true, false, "my-own-client", "other"},
      {"per request, error", false, true, "zolvane", "zolvane"},
      {"per topic, error", true, true, "", "other"},
  };
  const std::vector<std::string> closing = {"agent_kafka_fetch_bytes_",
                                            "agent_kafka_fetch_topics_count",
                                            "agent_kafka_fetch_request_latency",
                                            "agent_kafka_fetch_partitions_count",
                                            "agent_kafka_fetch_uncompressed_bytes",
                                            "agent_kafka_fetch_compressed_bytes",
                                            "cheap ",
                                            "log fetched"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    Recorders rec = Record(logging::LevelDebug);
    FetchHandlerConfig cfg;
    cfg.EnableHighCardinalityMetrics = c.per_topic;
    FetchHandler h = MakeHandler(cfg);
    auto r = Request({{"a", {0}}, {"b", {0}}});
    r.MinBytes = 7;
    if (c.fails) r.Topics[1].Partitions[0].Partition = -1;  // every attempt fails
    FetchClientRequest req;
    req.Request = &r;
    req.Version = 12;
    req.ClientLibrary = c.library;
    FetchOutcome o = core::RunSync(h.HandleFetch(core::Context(), req));
    ASSERT_EQ(o.err.has_value(), c.fails);

    std::vector<std::string> got;
    std::vector<double> values;
    {
      std::lock_guard lock(rec.metrics->mu);
      for (size_t i = 0; i < rec.metrics->seen.size(); ++i) {
        const std::string& e = rec.metrics->seen[i];
        for (const std::string& prefix : closing) {
          if (e.starts_with(prefix)) {
            got.push_back(e);
            values.push_back(rec.metrics->values[i]);
            break;
          }
        }
      }
    }
    const std::string lib = "client_library:" + c.tag;
    std::vector<std::string> want = {
        "agent_kafka_fetch_bytes_max{}", "agent_kafka_fetch_bytes_min{}",
        "agent_kafka_fetch_topics_count{}",
        c.fails ? "agent_kafka_fetch_request_latency{empty_response:trueoutcome:error}"
                : "agent_kafka_fetch_request_latency{empty_response:falseoutcome:success}"};
    if (c.fails) {
      EXPECT_EQ(got, want) << "an error answer records its limits and latency only";
      ASSERT_GE(values.size(), 3u);
      EXPECT_EQ(values[0], 1 << 20);
      EXPECT_EQ(values[1], 7);
      EXPECT_EQ(values[2], 2);
      continue;
    }
    ASSERT_TRUE(o.answer);
    const auto& resp = *o.answer->Response;
    ASSERT_EQ(resp.Responses.size(), 2u);
    // The bytes served, by topic: the record batches in the answer.
    const std::vector<int64_t> compressed = {RecordsSize(resp.Responses[0].Partitions[0]),
                                             RecordsSize(resp.Responses[1].Partitions[0])};
    ASSERT_GT(compressed[0], 0);
    ASSERT_GT(compressed[1], 0);
    ASSERT_EQ(o.stats.readCompressedBytes, compressed[0] + compressed[1]);
    ASSERT_GT(o.stats.readUncompressedBytes, 0);
    want.insert(want.end(), {"agent_kafka_fetch_partitions_count{" + lib + "}", "log fetched",
                             "agent_kafka_fetch_bytes_remaining{" + lib + "}"});
    auto bytes_read = [&](const std::string& tags, const std::string& forward) {
      want.insert(want.end(),
                  {"agent_kafka_fetch_uncompressed_bytes{" + tags + "}",
                   "agent_kafka_fetch_uncompressed_bytes_counter{" + tags + "}",
                   "cheap agent_kafka_fetch_uncompressed_bytes_counter{" + forward + "}",
                   "agent_kafka_fetch_compressed_bytes{" + tags + "}",
                   "agent_kafka_fetch_compressed_bytes_counter{" + tags + "}",
                   "cheap agent_kafka_fetch_compressed_bytes_counter{" + forward + "}"});
    };
    if (c.per_topic) {
      bytes_read("topic:a", "__vl_forward:truetopic:a");
      bytes_read("topic:b", "__vl_forward:truetopic:b");
    } else {
      bytes_read(lib, "__vl_forward:true" + lib);
    }
    ASSERT_EQ(got, want);
    EXPECT_EQ(values[0], 1 << 20);
    EXPECT_EQ(values[1], 7);
    EXPECT_EQ(values[2], 2);
    EXPECT_EQ(values[4], 2);  // partitions asked for
    EXPECT_EQ(values[6], (1 << 20) - o.stats.readUncompressedBytes);
    // Each group of six: uncompressed three times, then compressed three times.
    double uncompressed_sum = 0;
    for (size_t g = 7, topic = 0; g < values.size(); g += 6, ++topic) {
      const double unc = values[g];
      EXPECT_GT(unc, 0);
      EXPECT_EQ(values[g + 1], unc);
      EXPECT_EQ(values[g + 2], unc);
      const double comp = c.per_topic ? compressed[topic] : compressed[0] + compressed[1];
      EXPECT_EQ(values[g + 3], comp);
      EXPECT_EQ(values[g + 4], comp);
      EXPECT_EQ(values[g + 5], comp);
      uncompressed_sum += unc;
    }
    EXPECT_EQ(uncompressed_sum, o.stats.readUncompressedBytes);
    EXPECT_EQ(o.stats.bytesReadPerTopic.size(), c.per_topic ? 2u : 0u)
        << "kept only with high-cardinality metrics";

    std::vector<logging::Record> fetched = rec.logs->Lines("fetched");
    ASSERT_EQ(fetched.size(), 1u);
    ASSERT_EQ(fetched[0].attrs.size(), 2u);
    EXPECT_EQ(fetched[0].attrs[0].key, "summary");
    EXPECT_EQ(fetched[0].attrs[0].value.Text(),
              R"([{"stream":"a","shard":0,"offset":100,"records":14},)"
              R"({"stream":"b","shard":0,"offset":0,"records":3}])");
    EXPECT_EQ(fetched[0].attrs[1].key, "topic_partitions_with_error");
    EXPECT_EQ(fetched[0].attrs[1].value.Text(), "[]");
  }
}

// A failed attempt is logged with the partitions that failed in it, each with its error, and
// retried within the client's wait.
TEST_F(FetchInstrumentationTest, FailedAttemptLogsItsFailedPartitions) {
  Recorders rec = Record(logging::LevelInfo);
  pointers_->failures = 1;
  auto r = Request({{"a", {0}}, {"denied", {0}}});
  FetchOutcome o = Fetch(r);
  ASSERT_FALSE(o.err) << o.err->Error();
  EXPECT_EQ(CountRecords(o.answer->Response->Responses[0].Partitions[0]), 14);
  std::vector<logging::Record> warned =
      rec.logs->Lines("error while fetching data before timeout, retrying...");
  ASSERT_EQ(warned.size(), 1u);
  ASSERT_EQ(warned[0].attrs.size(), 3u);
  EXPECT_NE(warned[0].attrs[0].value.Text().find("control plane unavailable"), std::string::npos)
      << warned[0].attrs[0].value.Text();
  EXPECT_EQ(warned[0].attrs[1].key, "topic_partitions_with_error");
  EXPECT_EQ(warned[0].attrs[1].value.Text(), R"([{"topic":"denied","partition":0,"error":")" +
                                                 types::ErrTopicAuthorizationFailed.Error() +
                                                 R"("}])");
  EXPECT_EQ(warned[0].attrs[2].key, "fetch_attempt");
  EXPECT_EQ(warned[0].attrs[2].value.Text(), "1");
}

// Without debug logging the "fetched" line is not made.
TEST_F(FetchInstrumentationTest, FetchedLineOnlyWithDebugLogging) {
  Recorders rec = Record(logging::LevelInfo);
  FetchHandler h = MakeHandler();
  auto r = Request({{"a", {0}}});
  FetchClientRequest req;
  req.Request = &r;
  req.Version = 12;
  FetchOutcome o = core::RunSync(h.HandleFetch(core::Context(), req));
  ASSERT_FALSE(o.err) << o.err->Error();
  EXPECT_TRUE(rec.logs->Lines("fetched").empty());
  std::lock_guard lock(rec.metrics->mu);
  EXPECT_NE(std::find(rec.metrics->seen.begin(), rec.metrics->seen.end(),
                      "agent_kafka_fetch_bytes_remaining{client_library:other}"),
            rec.metrics->seen.end());
}

// One sample of a served fetch's statistics every 10 s, with the request as validated.
TEST_F(FetchInstrumentationTest, StatisticsSampleAtMostOnceEveryTenSeconds) {
  Recorders rec = Record(logging::LevelLogAnalytics);
  FetchHandlerConfig cfg;
  cfg.Limits.MaxFetchRequestBytesUncompressedOverride = 1 << 19;
  FetchHandler h = MakeHandler(cfg);
  auto fetch = [&] {
    auto r = Request({{"denied", {0}}, {"a", {0}}, {"b", {0}}});
    r.MinBytes = 1;
    r.SessionId = 3;
    r.SessionEpoch = 4;
    r.Topics[0].Partitions[0].PartitionMaxBytes = 2048;  // the first partition's limit is logged
    r.Topics[1].Partitions[0].PartitionMaxBytes = 4096;
    auto& forgotten = r.ForgottenTopicsData.emplace_back();
    forgotten.Topic = "gone";
    forgotten.Partitions = {1, 2};
    FetchClientRequest req;
    req.Request = &r;
    req.Version = 12;
    req.ClientID = "consumer-1";
    req.AclPrincipal = "User:alice";
    req.ConnectionRemoteAddress = "10.0.0.1:5555";
    FetchOutcome o = core::RunSync(h.HandleFetch(core::Context(), req));
    EXPECT_FALSE(o.err) << o.err->Error();
    return o;
  };
  FetchOutcome first = fetch();
  clock_.Advance(std::chrono::seconds(1));
  fetch();
  std::vector<logging::Record> lines = rec.logs->Lines("sample_fetch_statistics");
  ASSERT_EQ(lines.size(), 1u) << "two fetches close together log one sample";
  const logging::Record& line = lines[0];
  EXPECT_EQ(line.level, logging::LevelLogAnalytics);
  const std::vector<std::string> keys = {"__vl_important",
                                         "duration_ms",
                                         "client_id",
                                         "acl_principal",
                                         "connection_remote_address",
                                         "isolation_level",
                                         "session_id",
                                         "session_epoch",
                                         "forgotten_topics",
                                         "min_bytes",
                                         "max_bytes",
                                         "max_partition_bytes",
                                         "max_wait_millis",
                                         "version",
                                         "topic_names",
                                         "num_partitions_by_topic",
                                         "raw_topics",
                                         "num_topics",
                                         "num_partitions",
                                         "num_valid_partitions",
                                         "read_bytes_compressed",
                                         "read_bytes_uncompressed",
                                         "remaining_bytes",
                                         "num_pointers",
                                         "prefetch_concurrency",
                                         "partition_quantile_bytes",
                                         "num_queriable_topic_partitions"};
  std::vector<std::string> got_keys;
  std::map<std::string, std::string> text;
  for (const auto& a : line.attrs) {
    got_keys.push_back(a.key);
    text[a.key] = a.value.Text();
  }
  EXPECT_EQ(got_keys, keys);
  EXPECT_EQ(text["__vl_important"], "true");
  EXPECT_EQ(text["duration_ms"], "0");
  EXPECT_EQ(text["client_id"], "consumer-1");
  EXPECT_EQ(text["acl_principal"], "User:alice");
  EXPECT_EQ(text["connection_remote_address"], "10.0.0.1:5555");
  EXPECT_EQ(text["isolation_level"], "0");
  EXPECT_EQ(text["session_id"], "3");
  EXPECT_EQ(text["session_epoch"], "4");
  EXPECT_NE(text["forgotten_topics"].find(R"("Topic":"gone")"), std::string::npos)
      << text["forgotten_topics"];
  EXPECT_NE(text["forgotten_topics"].find(R"("Partitions":[1,2])"), std::string::npos)
      << text["forgotten_topics"];
  EXPECT_EQ(text["min_bytes"], "1");
  EXPECT_EQ(text["max_bytes"], std::to_string(1 << 19)) << "the capped limit";
  EXPECT_EQ(text["max_partition_bytes"], "2048");
  EXPECT_EQ(text["max_wait_millis"], "500");
  EXPECT_EQ(text["version"], "12");
  EXPECT_EQ(text["topic_names"], "[denied a b]");
  EXPECT_EQ(text["num_partitions_by_topic"], "[1 1 1]");
  EXPECT_NE(text["raw_topics"].find(R"("Topic":"b")"), std::string::npos) << text["raw_topics"];
  EXPECT_NE(text["raw_topics"].find(R"("PartitionMaxBytes":4096)"), std::string::npos)
      << text["raw_topics"];
  EXPECT_EQ(text["num_topics"], "3");
  EXPECT_EQ(text["num_partitions"], "3");
  EXPECT_EQ(text["num_valid_partitions"], "2");
  EXPECT_EQ(text["read_bytes_compressed"], std::to_string(first.stats.readCompressedBytes));
  EXPECT_EQ(text["read_bytes_uncompressed"], std::to_string(first.stats.readUncompressedBytes));
  EXPECT_EQ(text["remaining_bytes"], std::to_string(first.stats.remainingBytes));
  EXPECT_EQ(text["num_pointers"], "2");
  EXPECT_EQ(text["num_queriable_topic_partitions"], "2");

  clock_.Advance(std::chrono::seconds(10));
  fetch();
  EXPECT_EQ(rec.logs->Lines("sample_fetch_statistics").size(), 2u) << "the next sample 10 s on";
}

}  // namespace
}  // namespace vt::kafka::agent::fetch
