// Fetch sessions of the consumer's sources against a scripted broker.

#include <gtest/gtest.h>

#include "kafkaproto/generated/fetch_request.h"
#include "kafkaproto/generated/fetch_response.h"
#include "kafkaproto/header.h"
#include "zolvane/pkg/kerr/kerr.h"
#include "zolvane/pkg/zir/client.h"
#include "zolvane/pkg/zir/client_testing.h"
#include "zolvane/pkg/zir/client_testutil.h"
#include "zolvane/pkg/zir/consumer.h"
#include "zolvane/pkg/zir/options.h"
#include "zolvane/testing/fake_broker.h"

namespace zolvane::zir {
namespace {

using testing::FakeBroker;

// The source of node, once metadata made it.
std::shared_ptr<source> sourceOf(Client& cl, int32_t node) {
  std::shared_ptr<source> found;
  cl.allSinksAndSources([&](sinkAndSource& ss) {
    if (ss.source && ss.source->nodeID == node) found = ss.source;
  });
  return found;
}

// An answer naming every partition of the fetch request, each with the error code and no records.
std::unique_ptr<kafkaproto::FetchResponse> answerEveryPartition(const kafkaproto::DecodedRequest& d,
                                                                int16_t code) {
  const auto& req = dynamic_cast<const kafkaproto::FetchRequest&>(*d.request);
  auto r = std::make_unique<kafkaproto::FetchResponse>();
  r->SetVersion(d.request->GetVersion());
  for (const auto& t : req.Topics) {
    kafkaproto::FetchResponse::FetchableTopicResponse rt;
    rt.Topic = t.Topic;
    rt.TopicId = t.TopicId;
    for (const auto& p : t.Partitions) {
      kafkaproto::FetchResponse::PartitionData rp;
      rp.PartitionIndex = p.Partition;
      rp.ErrorCode = code;
      rt.Partitions.push_back(rp);
    }
    r->Responses.push_back(rt);
  }
  return r;
}

TEST(FetchSessionClient, CloseEndsOpenSessionsWithAnEmptyFetchAtEpochMinusOne) {
  FakeBroker fb(2, {{"t", {1, 2}}});
  fb.Handle(1, [](int32_t, const kafkaproto::DecodedRequest& d) {
    auto r = std::make_unique<kafkaproto::FetchResponse>();
    r->SetVersion(d.request->GetVersion());
    return r;
  });
  auto made = NewClient({SeedBrokers({fb.Address(1)}), ConsumeTopics({"t"}), Rack("r9"),
                         FetchIsolationLevel(IsolationLevel{1})});
  ASSERT_TRUE(made.ok()) << made.error().message();
  std::shared_ptr<Client> cl = *made;
  std::shared_ptr<source> s1, s2;
  ASSERT_TRUE(testutil::eventually([&] {
    s1 = sourceOf(*cl, 1);
    s2 = sourceOf(*cl, 2);
    return s1 && s2;
  }));
  s1->session.id = 77;  // an open session on node 1 only
  s1->session.epoch = 4;

  testutil::run(cl->Close());

  std::vector<std::pair<int32_t, std::unique_ptr<kafkaproto::Request>>> fetches;
  for (const auto& f : fb.Frames()) {
    if (f.key != 1) continue;
    auto d = kafkaproto::DecodeRequest(f.frame);
    ASSERT_TRUE(d.ok());
    fetches.emplace_back(f.node, std::move(d->request));
  }
  ASSERT_EQ(fetches.size(), 1u);
  EXPECT_EQ(fetches[0].first, 1);
  auto* req = dynamic_cast<kafkaproto::FetchRequest*>(fetches[0].second.get());
  ASSERT_NE(req, nullptr);
  EXPECT_EQ(req->SessionId, 77);
  EXPECT_EQ(req->SessionEpoch, -1);
  EXPECT_TRUE(req->Topics.empty());
  EXPECT_TRUE(req->ForgottenTopicsData.empty());
  EXPECT_EQ(req->MaxWaitMs, 1);
  EXPECT_EQ(req->MinBytes, 1);
  EXPECT_EQ(req->MaxBytes, 1);
  EXPECT_EQ(req->IsolationLevel, 1);
  if (req->GetVersion() >= 11) {
    EXPECT_EQ(req->RackId, "r9");
  }
  EXPECT_TRUE(s1->session.killed);
  EXPECT_EQ(s1->session.id, 77);
}

// The fetch loop keeps the broker's session: epoch 1 after the first answer naming a session,
// a reset to epoch 0 with the same ID when an established session is not found, and sessions
// off for good (epoch -1) once an answer carries ID 0.
TEST(FetchSessionClient, TheFetchLoopBumpsResetsAndKillsTheSession) {
  FakeBroker fb(1, {{"t", {1}}});
  std::atomic<int> answered{0};
  fb.Handle(1, [&](int32_t, const kafkaproto::DecodedRequest& d) {
    auto r = answerEveryPartition(d, 0);
    const int n = ++answered;
    const std::vector<int32_t> ids = {9, 9, 9, 9, 0};
    r->SessionId = n <= 5 ? ids[n - 1] : 0;
    if (n == 3) r->ErrorCode = kerr::As(kerr::FetchSessionIDNotFound())->Code;
    return r;
  });
  auto parts = std::make_shared<PartitionOffsets>();
  (*parts)["t"][0] = NewOffset().At(0);
  auto made = NewClient({SeedBrokers({fb.Address(1)}), ConsumePartitions(parts)});
  ASSERT_TRUE(made.ok()) << made.error().message();
  std::shared_ptr<Client> cl = *made;
  ASSERT_TRUE(fb.WaitForRequest(1, 7, std::chrono::seconds(20)));
  testutil::run(cl->Close());

  std::vector<std::pair<int32_t, int32_t>> sent;  // (session ID, epoch) of each fetch
  for (const auto& f : fb.Frames()) {
    if (f.key != 1 || sent.size() == 7) continue;
    auto d = kafkaproto::DecodeRequest(f.frame);
    ASSERT_TRUE(d.ok());
    auto* req = dynamic_cast<kafkaproto::FetchRequest*>(d->request.get());
    ASSERT_NE(req, nullptr);
    ASSERT_GE(req->GetVersion(), 7);
    sent.emplace_back(req->SessionId, req->SessionEpoch);
  }
  EXPECT_EQ(sent, (std::vector<std::pair<int32_t, int32_t>>{
                      {0, 0}, {9, 1}, {9, 2}, {9, 0}, {9, 1}, {9, -1}, {9, -1}}));
}

// Session errors of a whole answer: each answer names session 9, one carries the error. Not
// found while a session is being created turns sessions off; an unknown epoch or a topic-ID
// mismatch starts a new session (epoch 0, same ID), and topic-ID errors also refresh metadata.
TEST(FetchSessionClient, SessionErrorsResetOrKillTheSession) {
  struct Case {
    const char* name;
    const vt::core::Error& err;
    int atAnswer;
    std::vector<std::pair<int32_t, int32_t>> want;  // (session ID, epoch) of the first fetches
    bool refreshesMetadata;
  };
  const Case cases[] = {
      {"not found while creating kills",
       kerr::FetchSessionIDNotFound(),
       1,
       {{0, 0}, {0, -1}, {0, -1}, {0, -1}},
       false},
      {"not found in an established session resets",
       kerr::FetchSessionIDNotFound(),
       2,
       {{0, 0}, {9, 1}, {9, 0}, {9, 1}},
       false},
      {"invalid epoch resets",
       kerr::InvalidFetchSessionEpoch(),
       2,
       {{0, 0}, {9, 1}, {9, 0}, {9, 1}},
       false},
      {"inconsistent topic ID resets",
       kerr::InconsistentTopicID(),
       2,
       {{0, 0}, {9, 1}, {9, 0}, {9, 1}},
       true},
      {"session topic ID error resets",
       kerr::FetchSessionTopicIDError(),
       2,
       {{0, 0}, {9, 1}, {9, 0}, {9, 1}},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBroker fb(1, {{"t", {1}}});
    std::atomic<int> answered{0};
    const int16_t code = kerr::As(c.err)->Code;
    fb.Handle(1, [&](int32_t, const kafkaproto::DecodedRequest& d) {
      const int n = ++answered;
      if (n == c.atAnswer) {
        // A broker sends no partitions with a session error.
        auto r = std::make_unique<kafkaproto::FetchResponse>();
        r->SetVersion(d.request->GetVersion());
        r->ErrorCode = code;
        return r;
      }
      auto r = answerEveryPartition(d, 0);
      r->SessionId = 9;
      return r;
    });
    auto parts = std::make_shared<PartitionOffsets>();
    (*parts)["t"][0] = NewOffset().At(0);
    auto made = NewClient({SeedBrokers({fb.Address(1)}), ConsumePartitions(parts)});
    ASSERT_TRUE(made.ok()) << made.error().message();
    std::shared_ptr<Client> cl = *made;
    const int fetches = static_cast<int>(c.want.size());
    ASSERT_TRUE(fb.WaitForRequest(1, fetches, std::chrono::seconds(20)));
    // Metadata asked for after the erring answer (the first metadata request is the client's
    // own at start).
    auto metadataAfterError = [&] {
      int seen = 0;
      for (const auto& f : fb.Frames()) {
        if (f.key == 1) ++seen;
        if (f.key == 3 && seen >= c.atAnswer) return true;
      }
      return false;
    };
    if (c.refreshesMetadata) {
      EXPECT_TRUE(testutil::eventually(metadataAfterError)) << "no metadata refresh";
    }
    testutil::run(cl->Close());

    std::vector<std::pair<int32_t, int32_t>> sent;
    for (const auto& f : fb.Frames()) {
      if (f.key != 1 || static_cast<int>(sent.size()) == fetches) continue;
      auto d = kafkaproto::DecodeRequest(f.frame);
      ASSERT_TRUE(d.ok());
      auto* req = dynamic_cast<kafkaproto::FetchRequest*>(d->request.get());
      ASSERT_NE(req, nullptr);
      sent.emplace_back(req->SessionId, req->SessionEpoch);
    }
    EXPECT_EQ(sent, c.want);
    if (!c.refreshesMetadata) {
      EXPECT_FALSE(metadataAfterError()) << "metadata was refreshed";
    }
  }
}

// A fetch whose partitions all failed with retryable errors backs off on the client's clock for
// the configured time of that many failures in a row; a fetch that got an answer without
// backing off starts the count again.
TEST(FetchSessionClient, RetryableFetchErrorsBackOffOnTheClock) {
  vt::core::FakeClock clock;
  FakeBroker fb(1, {{"t", {1}}});
  std::atomic<int> answered{0};
  fb.Handle(1, [&](int32_t, const kafkaproto::DecodedRequest& d) {
    const int n = ++answered;
    return answerEveryPartition(
        d, n != 4 && n <= 5 ? kerr::As(kerr::UnknownLeaderEpoch())->Code : int16_t{0});
  });
  std::mutex mu;
  std::vector<int64_t> tries;
  auto parts = std::make_shared<PartitionOffsets>();
  (*parts)["t"][0] = NewOffset().At(0);
  std::vector<Opt> opts = {SeedBrokers({fb.Address(1)}), ConsumePartitions(parts),
                           DisableFetchSessions(), RetryBackoffFn([&](int64_t n) {
                             std::lock_guard lock(mu);
                             tries.push_back(n);
                             return Duration(std::chrono::milliseconds(100 * n));
                           })};
  auto made = newClientWithClock(opts, clock);
  ASSERT_TRUE(made.ok()) << made.error().message();
  std::shared_ptr<Client> cl = *made;
  auto backoffs = [&] {
    std::lock_guard lock(mu);
    return tries.size();
  };
  // Steps the clock to its next timer while that is due within d from now, never past it, until
  // the k-th fetch arrives: the back-off timer is registered a moment after the back-off
  // function was asked, and stepping only to timers that exist keeps other timers of the
  // client (idle connections, the metadata age) from firing.
  auto stepUntilFetch = [&](int k, Duration d) {
    const vt::core::TimePoint until = clock.Now() + d;
    return testutil::eventually([&] {
      if (fb.WaitForRequest(1, k, std::chrono::milliseconds(5))) return true;
      std::optional<vt::core::TimePoint> due = clock.NextDue();
      if (due && *due <= until && *due > clock.Now()) clock.Advance(*due - clock.Now());
      return false;
    });
  };
  // Requests 1 to 3 fail; 4 succeeds and is followed at once by 5, which fails again.
  for (int k : {1, 2, 3, 5}) {
    SCOPED_TRACE(k);
    ASSERT_TRUE(fb.WaitForRequest(1, k, std::chrono::seconds(20)));
    const size_t want = k < 4 ? k : 4;
    ASSERT_TRUE(testutil::eventually([&] { return backoffs() == want; }));
    EXPECT_FALSE(fb.WaitForRequest(1, k + 1, std::chrono::milliseconds(50)))
        << "the next fetch waits for the clock";
    const vt::core::TimePoint before = clock.Now();
    const Duration wait = std::chrono::milliseconds(100) * (k < 4 ? k : 1);
    ASSERT_TRUE(stepUntilFetch(k + 1, wait));
    EXPECT_EQ(clock.Now() - before, wait);
  }
  // Closing fails requests in flight, and the client's request retries ask the same function.
  std::vector<int64_t> beforeClose;
  {
    std::lock_guard lock(mu);
    beforeClose = tries;
  }
  testutil::run(cl->Close());
  EXPECT_EQ(beforeClose, (std::vector<int64_t>{1, 2, 3, 1}));
}

}  // namespace
}  // namespace zolvane::zir

namespace zolvane::zir {
namespace {

// The partitions and the wait of every fetch the brokers were sent, in order.
std::vector<std::pair<size_t, int32_t>> fetchesSent(const FakeBroker& fb) {
  std::vector<std::pair<size_t, int32_t>> out;
  for (const auto& f : fb.Frames()) {
    if (f.key != 1) continue;
    auto d = kafkaproto::DecodeRequest(f.frame);
    if (!d.ok()) continue;
    const auto& req = dynamic_cast<const kafkaproto::FetchRequest&>(*d->request);
    size_t parts = 0;
    for (const auto& t : req.Topics) parts += t.Partitions.size();
    out.emplace_back(parts, req.MaxWaitMs);
  }
  return out;
}

// A fetch that leaves a paused partition out is held briefly, so that the partition, once
// resumed, is not kept waiting for the whole configured wait behind a fetch of idle partitions;
// a fetch of every partition waits as configured.
TEST(FetchSessionClient, FetchesLeavingPartitionsOutAreHeldBriefly) {
  FakeBroker fb(1, {{"t", {1, 1}}});
  fb.KeepProduced();
  auto made = NewClient({SeedBrokers({fb.Address(1)}), ConsumeTopics({"t"}),
                         FetchMaxWait(std::chrono::seconds(5))});
  ASSERT_TRUE(made.ok()) << made.error().message();
  std::shared_ptr<Client> cl = *made;
  cl->PauseFetchPartitions({{"t", {1}}});
  auto sawFetch = [&](size_t from, int32_t wait) {
    return testutil::eventually([&] {
      std::vector<std::pair<size_t, int32_t>> sent = fetchesSent(fb);
      for (size_t i = from; i < sent.size(); ++i) {
        if (sent[i].second == wait) return true;
      }
      return false;
    });
  };
  ASSERT_TRUE(sawFetch(0, 250));
  const std::vector<std::pair<size_t, int32_t>> paused = fetchesSent(fb);
  for (const auto& [parts, wait] : paused) {
    EXPECT_EQ(parts, 1u) << "partition 1 is paused";
    EXPECT_EQ(wait, 250);
  }
  cl->ResumeFetchPartitions({{"t", {1}}});
  EXPECT_TRUE(sawFetch(paused.size(), 5000)) << "nothing is left out once partition 1 resumed";
  testutil::run(cl->Close());
}

}  // namespace
}  // namespace zolvane::zir
