// Offset loading against a scripted loopback broker: truncation detection by leader epoch, the
// reset of loads whose epoch the leader does not know, per-partition errors and their retries a
// second later, and loads handed back when their session stops. Time runs on a stepped clock.

#include <gtest/gtest.h>

#include <algorithm>

#include "kafkaproto/generated/list_offsets_request.h"
#include "kafkaproto/generated/list_offsets_response.h"
#include "kafkaproto/generated/offset_for_leader_epoch_request.h"
#include "kafkaproto/generated/offset_for_leader_epoch_response.h"
#include "zolvane/pkg/kerr/kerr.h"
#include "zolvane/pkg/zir/client_testing.h"
#include "zolvane/pkg/zir/client_testutil.h"
#include "zolvane/pkg/zir/consumer.h"
#include "zolvane/pkg/zir/offset_loader.h"
#include "zolvane/pkg/zir/offset_loader_testutil.h"
#include "zolvane/pkg/zir/options.h"
#include "zolvane/testing/fake_broker.h"

namespace zolvane::zir {
namespace {

using namespace std::chrono_literals;
using testing::FakeBroker;
namespace kp = kafkaproto;

constexpr int16_t kListOffsets = 2;
constexpr int16_t kMetadata = 3;
constexpr int16_t kOffsetForLeaderEpoch = 23;

// What the broker answers for one partition of a ListOffsets request.
struct listAnswer {
  int16_t code = 0;
  int64_t offset = 0;
  bool omit = false;  // left out of the response
};

class OffsetLoaderClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fb_.Handle(kListOffsets, [this](int32_t, const kp::DecodedRequest& d) {
      auto* req = dynamic_cast<kp::ListOffsetsRequest*>(d.request.get());
      auto resp = std::make_unique<kp::ListOffsetsResponse>();
      resp->SetVersion(d.request->GetVersion());
      std::lock_guard lock(mu_);
      for (const auto& t : req->Topics) {
        kp::ListOffsetsResponse::ListOffsetsTopicResponse rt;
        rt.Name = t.Name;
        for (const auto& p : t.Partitions) {
          listTimestamps_.push_back(p.Timestamp);
          listAnswer a = list_(p.PartitionIndex, p.Timestamp);
          if (a.omit) continue;
          kp::ListOffsetsResponse::ListOffsetsPartitionResponse rp;
          rp.PartitionIndex = p.PartitionIndex;
          rp.ErrorCode = a.code;
          rp.Offset = a.offset;
          rp.LeaderEpoch = 6;
          rt.Partitions.push_back(rp);
        }
        resp->Topics.push_back(std::move(rt));
      }
      return resp;
    });
    fb_.Handle(kOffsetForLeaderEpoch, [this](int32_t, const kp::DecodedRequest& d) {
      auto* req = dynamic_cast<kp::OffsetForLeaderEpochRequest*>(d.request.get());
      auto resp = std::make_unique<kp::OffsetForLeaderEpochResponse>();
      resp->SetVersion(d.request->GetVersion());
      std::lock_guard lock(mu_);
      for (const auto& t : req->Topics) {
        kp::OffsetForLeaderEpochResponse::OffsetForLeaderTopicResult rt;
        rt.Topic = t.Topic;
        for (const auto& p : t.Partitions) {
          epochAsked_.push_back({p.CurrentLeaderEpoch, p.LeaderEpoch});
          kp::OffsetForLeaderEpochResponse::EpochEndOffset rp;
          rp.Partition = p.Partition;
          rp.LeaderEpoch = 4;
          rp.EndOffset = epochEnd_;
          rt.Partitions.push_back(rp);
        }
        resp->Topics.push_back(std::move(rt));
      }
      return resp;
    });
  }

  void start(std::vector<Opt> opts = {}) {
    opts.push_back(SeedBrokers({fb_.Address(1)}));
    opts.push_back(WithHooks({writes_}));
    opts.push_back(WithLogger(logger_));
    auto made = newClientWithClock(opts, clock_);
    ASSERT_TRUE(made.ok()) << made.error().message();
    cl_ = *made;
    // The loads run in the consumer's current session.
    tps_ = testutil::loaderTopicState("t", 2, 1, 5);
    s_ = testutil::currentLoaderSession(*cl_, tps_);
  }

  void TearDown() override {
    if (cl_) {
      EXPECT_TRUE(testutil::closeStepping(cl_, clock_));
    }
  }

  std::shared_ptr<cursor> cur(int32_t p) { return testutil::loaderCursor(*tps_, "t", p); }
  bool usable(int32_t p) { return cur(p)->useState.load(); }
  // Steps the clock until cond holds.
  bool until(const std::function<bool()>& cond) {
    // A client that consumes nothing runs no metadata step to tell its session of updates.
    return testutil::advanceUntil(clock_, 20ms, [&] {
      s_->doOnMetadataUpdate();
      return cond();
    });
  }
  void load(int32_t p, listOrEpochLoads::loadType typ, Offset o) {
    listOrEpochLoads loads;
    offsetLoad l;
    l.offset = o;
    loads.addLoad("t", p, typ, l);
    loads.loadWithSession(s_, "test");
  }
  // The errors of error-only fetches queued so far, by partition.
  std::map<int32_t, std::vector<std::string>> errorFetches() {
    std::map<int32_t, std::vector<std::string>> out;
    Fetches got = testutil::run(cl_->PollRecords(std::nullopt, 0));
    got.EachError([&](const std::string& t, int32_t p, const vt::core::Error& err) {
      EXPECT_EQ(t, "t");
      out[p].push_back(err.message());
    });
    return out;
  }

  vt::core::FakeClock clock_;
  FakeBroker fb_{2, {{"t", {1, 1}}}};
  std::shared_ptr<testutil::writeCounter> writes_ =
      std::make_shared<testutil::writeCounter>(&clock_);
  std::shared_ptr<testutil::recordingLogger> logger_ =
      std::make_shared<testutil::recordingLogger>(LogLevelDebug);
  std::shared_ptr<Client> cl_;
  std::shared_ptr<topicsPartitions> tps_;
  std::shared_ptr<consumerSession> s_;

  std::mutex mu_;
  std::function<listAnswer(int32_t, int64_t)> list_ = [](int32_t, int64_t) { return listAnswer{}; };
  std::vector<int64_t> listTimestamps_;
  int64_t epochEnd_ = 0;
  std::vector<std::pair<int32_t, int32_t>> epochAsked_;  // (current leader epoch, epoch)
};

TEST_F(OffsetLoaderClientTest, EpochCheckDetectsTruncation) {
  start();
  struct epochCase {
    int64_t end;
    int64_t want;
    bool loss;
  };
  const std::vector<epochCase> cases = {{90, 90, true}, {100, 100, false}, {120, 100, false}};
  for (const epochCase& c : cases) {
    SCOPED_TRACE(c.end);
    {
      std::lock_guard lock(mu_);
      epochEnd_ = c.end;
    }
    cur(0)->use();
    cur(0)->lastConsumedEpoch = -1;
    load(0, listOrEpochLoads::loadTypeEpoch, NewOffset().At(100).WithEpoch(3));
    ASSERT_TRUE(until([&] { return usable(0); }));
    EXPECT_EQ(cur(0)->offset, c.want);
    EXPECT_EQ(cur(0)->lastConsumedEpoch, 4);  // the leader's epoch from the answer
    EXPECT_EQ(cur(0)->hwm, 0);
    EXPECT_EQ(cl_->consumer->usingCursors.count(cur(0)), 1u);
    std::map<int32_t, std::vector<std::string>> errs = errorFetches();
    if (c.loss) {
      EXPECT_EQ(errs[0], (std::vector<std::string>{"topic t partition 0 lost records; the client "
                                                   "consumed to offset 100 but was reset to "
                                                   "offset 90"}));
    } else {
      EXPECT_TRUE(errs.empty());
    }
  }
  std::lock_guard lock(mu_);
  ASSERT_EQ(epochAsked_.size(), cases.size());
  // The current epoch comes from the topic state, the checked one from the load.
  EXPECT_EQ(epochAsked_[0], (std::pair<int32_t, int32_t>{5, 3}));
  EXPECT_TRUE(listTimestamps_.empty());
}

TEST_F(OffsetLoaderClientTest, UnknownEpochResetsToTheResetOffset) {
  start({ConsumeResetOffset(NewOffset().AtEnd())});
  {
    std::lock_guard lock(mu_);
    epochEnd_ = -1;
    list_ = [](int32_t, int64_t ts) { return listAnswer{0, ts == -1 ? 42 : 7, false}; };
  }
  load(0, listOrEpochLoads::loadTypeEpoch, NewOffset().At(100).WithEpoch(3));
  ASSERT_TRUE(until([&] { return usable(0); }));
  EXPECT_EQ(cur(0)->offset, 42);
  EXPECT_TRUE(errorFetches().empty()) << "an unknown epoch is not data loss";
  std::lock_guard lock(mu_);
  EXPECT_EQ(listTimestamps_, (std::vector<int64_t>{-1}));
}

// A reset offset that must not replace positions leaves the exact offset, kept inside the
// partition.
TEST_F(OffsetLoaderClientTest, UnknownEpochWithoutResetKeepsTheExactOffset) {
  Offset noReset = NewOffset().AtEnd();
  noReset.noReset = true;
  start({ConsumeResetOffset(noReset)});
  {
    std::lock_guard lock(mu_);
    epochEnd_ = -1;
    list_ = [](int32_t, int64_t ts) { return listAnswer{0, ts == -1 ? 200 : 7, false}; };
  }
  load(0, listOrEpochLoads::loadTypeEpoch, NewOffset().At(100).WithEpoch(3));
  ASSERT_TRUE(until([&] { return usable(0); }));
  EXPECT_EQ(cur(0)->offset, 100);
  EXPECT_TRUE(errorFetches().empty());
  std::lock_guard lock(mu_);
  // Both ends, asked side by side in either order.
  std::sort(listTimestamps_.begin(), listTimestamps_.end());
  EXPECT_EQ(listTimestamps_, (std::vector<int64_t>{-2, -1}));
}

// One partition fails its first ListOffsets answer in the case's way, the other succeeds: the
// good one is usable at once, the failed one is asked again no sooner than a second later, and
// only errors that retrying cannot cure reach the application.
TEST_F(OffsetLoaderClientTest, PartitionErrorsAreRetriedAfterASecond) {
  struct errCase {
    const char* name;
    listAnswer first;
    const char* wantFetchErr;  // null: no error fetch
  };
  const std::vector<errCase> cases = {
      {"retriable", {6, 0, false}, nullptr},
      {"not answered", {0, 0, true}, nullptr},
      {"not retriable", {29, 0, false}, "TOPIC_AUTHORIZATION_FAILED"},
      {"unknown code", {9999, 0, false}, "UNKNOWN_SERVER_ERROR"},
  };
  start();
  int listed = 0;
  for (const errCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto asked = std::make_shared<std::map<int32_t, int>>();
    {
      std::lock_guard lock(mu_);
      list_ = [c, asked](int32_t p, int64_t) {
        if (p == 0 && (*asked)[0]++ == 0) return c.first;
        return listAnswer{0, p == 0 ? 11 : 22, false};
      };
    }
    for (int32_t p : {0, 1}) {
      cur(p)->use();
      load(p, listOrEpochLoads::loadTypeList, NewOffset().AtEnd());
    }
    ASSERT_TRUE(until([&] { return usable(1); }));
    // Not usable before its retry. On a loaded machine the stepped clock may have passed the
    // retry's second before the good partition was seen usable.
    if (usable(0)) {
      std::vector<testutil::writeCounter::write> sent = writes_->of(kListOffsets);
      ASSERT_GT(sent.size(), static_cast<size_t>(listed));
      EXPECT_GE(clock_.Now() - sent[static_cast<size_t>(listed)].at, 1s);
    }
    EXPECT_EQ(cur(1)->offset, 22);
    ASSERT_TRUE(until([&] { return usable(0); }));
    EXPECT_EQ(cur(0)->offset, 11);

    std::vector<testutil::writeCounter::write> w = writes_->of(kListOffsets);
    ASSERT_GE(w.size(), static_cast<size_t>(listed + 2));
    // Both loads may go in one request or two; the retry is the last and a second later.
    EXPECT_GE(w.back().at - w[listed].at, 1s);
    listed = static_cast<int>(w.size());

    std::map<int32_t, std::vector<std::string>> errs = errorFetches();
    if (c.wantFetchErr) {
      ASSERT_EQ(errs[0].size(), 1u);
      EXPECT_NE(errs[0][0].find(c.wantFetchErr), std::string::npos) << errs[0][0];
      EXPECT_EQ(errs.count(1), 0u);
    } else {
      EXPECT_TRUE(errs.empty());
    }
  }
  EXPECT_GT(logger_->count("handled list results"), 0);
  EXPECT_GT(logger_->count("offsets to load broker"), 0);
}

// A request failing as a whole fails all its loads; they are retried together.
TEST_F(OffsetLoaderClientTest, WholeRequestFailureRetriesEveryLoad) {
  auto calls = std::make_shared<std::atomic<int>>(0);
  fb_.Handle(kListOffsets,
             [calls](int32_t, const kp::DecodedRequest& d) -> std::unique_ptr<kp::Response> {
               if (calls->fetch_add(1) == 0) return nullptr;  // no answer: the request fails
               auto* req = dynamic_cast<kp::ListOffsetsRequest*>(d.request.get());
               auto resp = std::make_unique<kp::ListOffsetsResponse>();
               resp->SetVersion(d.request->GetVersion());
               for (const auto& t : req->Topics) {
                 kp::ListOffsetsResponse::ListOffsetsTopicResponse rt;
                 rt.Name = t.Name;
                 for (const auto& p : t.Partitions) {
                   kp::ListOffsetsResponse::ListOffsetsPartitionResponse rp;
                   rp.PartitionIndex = p.PartitionIndex;
                   rp.Offset = 5 + p.PartitionIndex;
                   rt.Partitions.push_back(rp);
                 }
                 resp->Topics.push_back(std::move(rt));
               }
               return resp;
             });
  start();
  listOrEpochLoads loads;
  for (int32_t p : {0, 1}) {
    offsetLoad l;
    l.offset = NewOffset().AtStart();
    loads.addLoad("t", p, listOrEpochLoads::loadTypeList, l);
  }
  loads.loadWithSession(s_, "test");
  ASSERT_TRUE(until([&] { return usable(0) && usable(1); }));
  EXPECT_EQ(cur(0)->offset, 5);
  EXPECT_EQ(cur(1)->offset, 6);
  EXPECT_GE(calls->load(), 2);
  EXPECT_TRUE(errorFetches().empty());
}

// Loads waiting for a metadata update that never comes are handed back by the session's stop.
TEST_F(OffsetLoaderClientTest, StoppingTheSessionHandsBackWaitingLoads) {
  fb_.Handle(kMetadata, [](int32_t, const kp::DecodedRequest&) -> std::unique_ptr<kp::Response> {
    return nullptr;
  });
  start();
  listOrEpochLoads loads;
  offsetLoad l;
  l.offset = NewOffset().AtEnd().Relative(-3);
  loads.addLoad("t", 1, listOrEpochLoads::loadTypeList, l);
  EXPECT_TRUE(loads.loadWithSessionNow(s_, "test"));
  EXPECT_FALSE(listOrEpochLoads{}.loadWithSessionNow(s_, "nothing to load"));
  ASSERT_TRUE(testutil::eventually([&] {
    std::lock_guard lock(s_->listOrEpochMu);
    return !s_->listOrEpochLoadsWaiting.isEmpty();
  }));
  consumer::stoppedSession stopped = testutil::run(cl_->consumer->stopSession());
  EXPECT_EQ(stopped.loads.List.at("t").at(1).offset, NewOffset().AtEnd().Relative(-3));
  EXPECT_EQ(s_->workers(), 0);
  EXPECT_FALSE(usable(1));
  EXPECT_EQ(writes_->count(kListOffsets), 0);
  cl_->consumer->startNewSession(nullptr)->decWorker();
}

// A failed load waiting out its second before the retry is handed back by the session's stop too.
TEST_F(OffsetLoaderClientTest, StoppingTheSessionHandsBackLoadsAwaitingRetry) {
  start();
  {
    std::lock_guard lock(mu_);
    list_ = [](int32_t, int64_t) { return listAnswer{6, 0, false}; };
  }
  load(0, listOrEpochLoads::loadTypeList, NewOffset().AtEnd());
  ASSERT_TRUE(until([&] { return logger_->count("handled list results") >= 1; }));
  consumer::stoppedSession stopped = testutil::run(cl_->consumer->stopSession());
  ASSERT_EQ(stopped.loads.List.count("t"), 1u);
  // The load as it was sent, with the leader epoch the topic state gave it.
  Offset want = NewOffset().AtEnd();
  want.currentEpoch = 5;
  EXPECT_EQ(stopped.loads.List.at("t").at(0).offset, want);
  EXPECT_EQ(s_->workers(), 0);
  EXPECT_EQ(writes_->count(kListOffsets), 1) << "no retry after the session stopped";
  cl_->consumer->startNewSession(nullptr)->decWorker();
}

// Loads go to the partition's leader, or the replica they name, with the leader epoch the topic
// state knows; loads of partitions it does not know go to the first seed as they are.
TEST_F(OffsetLoaderClientTest, LoadsAreMappedToLeadersReplicasAndTheFirstSeed) {
  start();
  ASSERT_FALSE(testutil::run(cl_->fetchBrokerMetadata(cl_->ctx)));
  listOrEpochLoads loads;
  offsetLoad l;
  l.offset = NewOffset().AtStart();
  l.offset.currentEpoch = 99;
  loads.addLoad("t", 0, listOrEpochLoads::loadTypeList, l);
  loads.addLoad("t", 1, listOrEpochLoads::loadTypeEpoch, l);
  loads.addLoad("t", 7, listOrEpochLoads::loadTypeList, l);  // beyond the known partitions
  loads.addLoad("u", 0, listOrEpochLoads::loadTypeList, l);  // an unknown topic
  offsetLoad onReplica = l;
  onReplica.replica = 2;
  loads.addLoad("t", 2, listOrEpochLoads::loadTypeList, onReplica);
  std::shared_ptr<topicsPartitions> three =
      testutil::loaderTopicState("t", {{1, 5}, {2, 8}, {1, 5}});
  consumerSession probe(cl_->consumer.get(), cl_->ctx, three, 0);

  std::map<int32_t, listOrEpochLoads> byNode;
  for (const auto& [br, bl] : mapLoadsToBrokers(*cl_, probe, loads)) byNode[br->meta.NodeID] = bl;
  const int32_t seed = seedNodeID(0);
  ASSERT_EQ(byNode.size(), 3u);
  EXPECT_EQ(byNode[1].List.at("t").at(0).offset.currentEpoch, 5);
  EXPECT_EQ(byNode[2].Epoch.at("t").at(1).offset.currentEpoch, 8);
  EXPECT_EQ(byNode[2].List.at("t").at(2).offset.currentEpoch, 5);
  EXPECT_EQ(byNode[2].List.at("t").at(2).replica, 2);
  EXPECT_EQ(byNode[seed].List.at("t").at(7).offset.currentEpoch, 99);
  EXPECT_EQ(byNode[seed].List.at("u").at(0).offset.currentEpoch, 99);
  EXPECT_EQ(byNode[1].List.size() + byNode[1].Epoch.size(), 1u);
}

}  // namespace
}  // namespace zolvane::zir
