// The consumer through the client: pausing and resuming, and purges behind the rebalance gate.

#include <gtest/gtest.h>

#include <future>
#include <limits>

#include "kafkaproto/generated/fetch_request.h"
#include "kafkaproto/generated/fetch_response.h"
#include "kafkaproto/header.h"
#include "kafkaproto/record_batch.h"
#include "zolvane/pkg/kversion/kversion.h"
#include "zolvane/pkg/zir/client.h"
#include "zolvane/pkg/zir/client_testutil.h"
#include "zolvane/pkg/zir/consumer.h"
#include "zolvane/pkg/zir/options.h"
#include "zolvane/testing/fake_broker.h"

namespace zolvane::zir {
namespace {

using testing::FakeBroker;
using Parts = std::map<std::string, std::vector<int32_t>>;

int64_t totalConsumes(Client& cl) {
  int64_t n = 0;
  cl.allSinksAndSources([&](sinkAndSource& ss) {
    if (ss.source) n += ss.source->consumes();
  });
  return n;
}

// Answers fetches by topic name: partitions of t get a batch of n records at the fetch offset
// while it is below end; every other partition, and t from end on, gets none.
testing::NodeAnswerFn recordsOfT(int n, int64_t end) {
  return [n, end](int32_t, const kafkaproto::DecodedRequest& d) {
    const auto& req = dynamic_cast<const kafkaproto::FetchRequest&>(*d.request);
    auto r = std::make_unique<kafkaproto::FetchResponse>();
    r->SetVersion(req.GetVersion());
    for (const auto& t : req.Topics) {
      kafkaproto::FetchResponse::FetchableTopicResponse rt;
      rt.Topic = t.Topic;
      for (const auto& p : t.Partitions) {
        kafkaproto::FetchResponse::PartitionData rp;
        rp.PartitionIndex = p.Partition;
        const bool some = t.Topic == "t" && p.FetchOffset < end;
        rp.HighWatermark = p.FetchOffset + (some ? n : 0);
        if (some) {
          kafkaproto::RecordBatch b;
          b.base_offset = p.FetchOffset;
          b.last_offset_delta = n - 1;
          std::vector<kafkaproto::Record> recs(static_cast<size_t>(n));
          for (int i = 0; i < n; ++i) {
            recs[static_cast<size_t>(i)].offset_delta = i;
            recs[static_cast<size_t>(i)].value = std::string_view("x");
          }
          std::string out;
          EXPECT_FALSE(kafkaproto::AppendRecordBatch(out, b, recs));
          rp.Records = kafkaproto::Bytes(std::move(out));
        }
        rt.Partitions.push_back(rp);
      }
      r->Responses.push_back(rt);
    }
    return r;
  };
}

TEST(ConsumerCoreClient, PauseReportsResumeWakesSourcesAndPublishedSetsStayPut) {
  FakeBroker fb(1, {{"t", {1}}});
  auto made = NewClient({SeedBrokers({fb.Address(1)}), ConsumeTopics({"t"})});
  ASSERT_TRUE(made.ok()) << made.error().message();
  std::shared_ptr<Client> cl = *made;
  ASSERT_TRUE(testutil::eventually([&] {
    bool any = false;
    cl->allSinksAndSources([&](sinkAndSource& ss) { any = any || ss.source != nullptr; });
    return any;
  }));

  // Reports without changes.
  EXPECT_TRUE(cl->PauseFetchTopics({}).empty());
  EXPECT_TRUE(cl->PauseFetchPartitions({}).empty());

  std::shared_ptr<const pausedTopics> before = cl->consumer->loadPaused();
  EXPECT_EQ(cl->PauseFetchPartitions({{"t", {1}}, {"u", {}}}), (Parts{{"t", {1}}, {"u", {}}}));
  EXPECT_EQ(cl->PauseFetchTopics({"t"}), std::vector<std::string>{"t"});
  EXPECT_EQ(cl->PauseFetchTopics({}), std::vector<std::string>{"t"});
  // A set read before the changes is never changed under its reader.
  EXPECT_TRUE(before->records().empty());
  EXPECT_TRUE(cl->consumer->loadPaused()->has("t", 0));

  int64_t woken = totalConsumes(*cl);
  cl->ResumeFetchPartitions({{"t", {1}}});
  EXPECT_GT(totalConsumes(*cl), woken);
  EXPECT_TRUE(cl->consumer->loadPaused()->has("t", 1)) << "the topic is still paused as a whole";

  cl->PauseFetchPartitions({{"t", {2}}});
  woken = totalConsumes(*cl);
  cl->ResumeFetchTopics({"t"});
  EXPECT_GT(totalConsumes(*cl), woken);
  EXPECT_FALSE(cl->consumer->loadPaused()->has("t", 0));
  EXPECT_TRUE(cl->consumer->loadPaused()->has("t", 2));
  EXPECT_EQ(cl->PauseFetchPartitions({}), (Parts{{"t", {2}}, {"u", {}}}));

  testutil::run(cl->Close());
}

TEST(ConsumerCoreClient, PurgeWaitsForPolledRecordsWithoutHoldingTheMetadataLoop) {
  FakeBroker fb(1, {{"t", {1}}, {"u", {1}}});
  auto made =
      NewClient({SeedBrokers({fb.Address(1)}), BlockRebalanceOnPoll(), ConsumeTopics({"t", "u"})});
  ASSERT_TRUE(made.ok()) << made.error().message();
  std::shared_ptr<Client> cl = *made;
  ASSERT_EQ(cl->consumer->sideTopics()->load()->count("t"), 1u);
  // A poll returned records and holds the gate.
  ASSERT_FALSE(testutil::run(cl->consumer->gate->waitAndAddPoller(Context())));

  auto purged = std::async(std::launch::async, [&] {
    std::vector<std::string> topics{"t"};
    testutil::run(cl->PurgeTopicsFromConsuming(topics));
  });
  EXPECT_EQ(purged.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  EXPECT_EQ(cl->consumer->gate->rebalances(), 1u);
  // The metadata loop still serves others meanwhile.
  std::vector<std::string> producing{"u"};
  testutil::run(cl->PurgeTopicsFromProducing(producing));
  EXPECT_EQ(purged.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

  cl->AllowRebalance();
  ASSERT_EQ(purged.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(cl->consumer->gate->rebalances(), 0u);
  std::shared_ptr<const topicsPartitionsData> tps = cl->consumer->sideTopics()->load();
  EXPECT_EQ(tps->count("t"), 0u);
  EXPECT_EQ(tps->count("u"), 1u);
  testutil::run(cl->Close());
}

// Purging a consumed topic is an assignment change: the session stops, so that a fetch already
// buffered for the topic is dropped rather than polled, and fetches go on for the other topics
// only.
TEST(ConsumerCoreClient, PurgeStopsTheSessionAndDropsTheTopicsBufferedData) {
  FakeBroker fb(1, {{"t", {1}}, {"u", {1}}});
  // Every fetch of t gets one record at the fetch offset; u never has any.
  fb.Handle(1, recordsOfT(1, std::numeric_limits<int64_t>::max()));
  auto parts = std::make_shared<PartitionOffsets>();
  (*parts)["t"][0] = NewOffset().At(0);
  (*parts)["u"][0] = NewOffset().At(0);
  kversion::Versions versions = kversion::Stable();
  versions.SetMaxKeyVersion(1, 12);  // topics by name
  auto made = NewClient({SeedBrokers({fb.Address(1)}), ConsumePartitions(parts),
                         DisableFetchSessions(), MaxVersions(versions)});
  ASSERT_TRUE(made.ok()) << made.error().message();
  std::shared_ptr<Client> cl = *made;
  // A fetch with t's record is buffered, unpolled.
  ASSERT_TRUE(testutil::eventually([&] { return cl->BufferedFetchRecords() == 1; }));

  std::vector<std::string> topics{"t"};
  testutil::run(cl->PurgeTopicsFromConsuming(topics));
  EXPECT_EQ(cl->BufferedFetchRecords(), 0);
  {
    std::lock_guard lock(cl->consumer->mu);
    for (const auto& c : cl->consumer->usingCursors) EXPECT_NE(c->topic, "t");
  }
  const size_t framesAtPurge = fb.Frames().size();

  // Later fetches name u alone, and polls never see t's record.
  auto later = [&] {
    std::vector<std::vector<std::string>> named;
    const auto frames = fb.Frames();
    for (size_t i = framesAtPurge; i < frames.size(); ++i) {
      if (frames[i].key != 1) continue;
      auto d = kafkaproto::DecodeRequest(frames[i].frame);
      EXPECT_TRUE(d.ok());
      if (!d.ok()) continue;
      const auto& req = dynamic_cast<const kafkaproto::FetchRequest&>(*d->request);
      std::vector<std::string> names;
      for (const auto& t : req.Topics) names.push_back(t.Topic);
      named.push_back(names);
    }
    return named;
  };
  ASSERT_TRUE(testutil::eventually([&] { return later().size() >= 2; }));
  for (const auto& names : later()) EXPECT_EQ(names, std::vector<std::string>{"u"});
  Fetches fs = testutil::run(cl->PollRecords(std::nullopt, 0));
  EXPECT_EQ(fs.NumRecords(), 0);
  testutil::run(cl->Close());
}

// Ten fetched records polled at most three at a time come as 3, 3, 3 and 1, in order.
TEST(ConsumerCoreClient, PollLimitSplitsARealFetch) {
  FakeBroker fb(1, {{"t", {1}}});
  fb.Handle(1, recordsOfT(10, 10));
  auto parts = std::make_shared<PartitionOffsets>();
  (*parts)["t"][0] = NewOffset().At(0);
  kversion::Versions versions = kversion::Stable();
  versions.SetMaxKeyVersion(1, 12);  // topics by name
  auto made = NewClient({SeedBrokers({fb.Address(1)}), ConsumePartitions(parts),
                         MaxVersions(versions), FetchMaxWait(std::chrono::milliseconds(10))});
  ASSERT_TRUE(made.ok()) << made.error().message();
  std::shared_ptr<Client> cl = *made;
  auto [ctx, cancel] = vt::core::WithTimeout(Context(), std::chrono::seconds(20));
  std::vector<int64_t> sizes;
  std::vector<int64_t> offsets;
  for (int i = 0; i < 4; ++i) {
    Fetches fs = cl->PollRecordsBlocking(ctx, 3);
    ASSERT_FALSE(fs.Err()) << fs.Err().message();
    sizes.push_back(fs.NumRecords());
    fs.EachRecord([&](Record* r) { offsets.push_back(r->Offset); });
  }
  cancel();
  EXPECT_EQ(sizes, (std::vector<int64_t>{3, 3, 3, 1}));
  EXPECT_EQ(offsets, (std::vector<int64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(testutil::run(cl->PollRecords(std::nullopt, 3)).NumRecords(), 0);
  testutil::run(cl->Close());
}

TEST(ConsumerCoreClient, ClosingEndsAPurgeWaitingAtTheGate) {
  FakeBroker fb(1, {{"t", {1}}});
  auto made = NewClient({SeedBrokers({fb.Address(1)}), ConsumerGroup("g"), BlockRebalanceOnPoll(),
                         ConsumeTopics({"t"})});
  ASSERT_TRUE(made.ok()) << made.error().message();
  std::shared_ptr<Client> cl = *made;
  ASSERT_FALSE(testutil::run(cl->consumer->gate->waitAndAddPoller(Context())));
  auto purged = std::async(std::launch::async, [&] {
    std::vector<std::string> topics{"t"};
    testutil::run(cl->PurgeTopicsFromConsuming(topics));
  });
  ASSERT_TRUE(testutil::eventually([&] { return cl->consumer->gate->rebalances() == 1; }));
  testutil::run(cl->Close());
  EXPECT_EQ(purged.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

// Partitions assigned together are fetched together: the first Fetch names all of them, not
// only those whose position was in place when the fetch loop woke. Exact offsets are set by the
// assignment itself, the log start comes from a ListOffsets answer.
TEST(ConsumerCoreClient, PartitionsAssignedTogetherAreFetchedTogether) {
  constexpr int32_t kParts = 64;
  struct Case {
    const char* name;
    Offset start;
  };
  const Case cases[] = {{"exact offsets", NewOffset().At(0)},
                        {"log start", NewOffset().AtStart()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBroker fb(1, {{"t", std::vector<int32_t>(kParts, 1)}});
    fb.KeepProduced();
    kversion::Versions versions = kversion::Stable();
    versions.SetMaxKeyVersion(1, 12);  // topics by name
    auto made = NewClient({SeedBrokers({fb.Address(1)}), MaxVersions(versions)});
    ASSERT_TRUE(made.ok()) << made.error().message();
    std::shared_ptr<Client> cl = *made;
    PartitionOffsets parts;
    for (int32_t p = 0; p < kParts; p++) parts["t"][p] = c.start;
    cl->AddConsumePartitions(parts);
    ASSERT_TRUE(fb.WaitForRequest(1, 1, std::chrono::seconds(20)));
    size_t named = 0;
    for (const auto& f : fb.Frames()) {
      if (f.key != 1) continue;
      auto d = kafkaproto::DecodeRequest(f.frame);
      ASSERT_TRUE(d.ok());
      for (const auto& t : dynamic_cast<const kafkaproto::FetchRequest&>(*d->request).Topics) {
        named += t.Partitions.size();
      }
      break;
    }
    EXPECT_EQ(named, static_cast<size_t>(kParts));
    testutil::run(cl->Close());
  }
}

}  // namespace
}  // namespace zolvane::zir
