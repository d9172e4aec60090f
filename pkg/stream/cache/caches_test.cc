/*
 * Checks the metadata caches with an HTTP stream client that talks to a fake control plane. A test
 * installs a script that turns each arriving request into an answer, performs lookups, and then
 * compares the results and the number of requests that arrived. That number is what tells a cached
 * answer from a fresh load. The script's second argument is the index of the arrival, starting at
 * 0, which lets one test refuse the first request and another step through a list of pages.
 */
#include "pkg/stream/cache/caches.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/streamclient/testing/fake_control_plane.h"

namespace vt::stream::cache {
namespace {

using namespace std::chrono_literals;
using streamclient::testing::Answer;
using streamclient::testing::Arrival;
using streamclient::testing::Drive;
using streamclient::testing::FakeControlPlane;
using streamclient::testing::ProtoAnswer;
using streamclient::testing::ResponseOf;
using streamclient::testing::StatusAnswer;
using ::testing::HasSubstr;
using ::testing::StartsWith;

instrumentation::Scope NoScope() {
  return instrumentation::Scope(logging::Logger(), nullptr, nullptr);
}

// Decodes the body that was really sent, so tests can check the fields of each page request.
streampb::DescribeStreamRequest DescribeOf(const Arrival& a) {
  streampb::Request req;
  req.ParseFromString(a.body);
  return req.describe_stream();
}

// Pages of a topic of `total` shards with IDs 0..total-1, `page` per answer at most.
Answer Page(const Arrival& a, int total) {
  auto req = DescribeOf(a);
  streampb::Response resp = ResponseOf(streampb::DESCRIBE_STREAM_REQUEST);
  auto* d = resp.mutable_describe_stream();
  // Later pages carry another name on purpose: a load that took its fields from the wrong page
  // would end up with the "-later" suffix.
  d->set_stream_name(req.stream_name() + (req.inclusive_start_shard_id() == 0 ? "" : "-later"));
  int64_t start = req.inclusive_start_shard_id();
  // With total 2500 and limit 1024, a start of 2048 gives end = min(2500, 3072) = 2500, so the
  // page lists 452 shards and promises no more.
  int64_t end = std::min<int64_t>(total, start + static_cast<int64_t>(req.limit()));
  for (int64_t i = start; i < end; ++i) d->add_shards()->set_shard_id(i);
  d->set_has_more_shards(end < total);
  return ProtoAnswer(resp);
}

struct Fixture {
  Fixture() : cp(core::SystemClock()) {
    auto c = streamclient::NewHTTPStreamClient(NoScope(), cp.URL(), ids::APIKeySecret("aks_k"),
                                               ids::VirtualClusterID("vci_1"), {});
    EXPECT_TRUE(c.ok());
    client = *c;
    cache = NewStreamMetadataCacheWithCacheOptions(client, NoScope(), {});
  }
  auto Get(const std::string& topic) {
    return Drive(cache->Get(core::Context(), StreamMetadataKey{topic, {}}), [] {});
  }
  // Declared first and so destroyed last: the client and the cache are gone before the control
  // plane they talk to.
  FakeControlPlane cp;
  std::shared_ptr<streamclient::StreamClient> client;
  std::shared_ptr<StreamMetadataCache> cache;
};

TEST(StreamMetadataCache, ATopicOf2500ShardsLoadsInThreePages) {
  Fixture f;
  f.cp.SetScript([](const Arrival& a, int) { return Page(a, 2500); });
  auto got = f.Get("orders");
  ASSERT_TRUE(got.ok()) << got.error().message();
  const auto& d = got->value->DescribeStreamResponse();
  ASSERT_EQ(d.shards_size(), 2500);
  // Checking each position shows that the pages were joined in order, with no shard lost or
  // repeated.
  for (int i = 0; i < 2500; ++i) ASSERT_EQ(d.shards(i).shard_id(), static_cast<uint64_t>(i));
  EXPECT_EQ(d.stream_name(), "orders") << "the first answer's other fields are kept";
  EXPECT_EQ(got->value->ShardSearchTree(), nullptr);
  auto arrivals = f.cp.Arrivals();
  ASSERT_EQ(arrivals.size(), 3u);
  // Each later start is one past the last shard of the page before, 1023 and then 2047.
  int64_t starts[] = {0, 1024, 2048};
  for (int i = 0; i < 3; ++i) {
    auto req = DescribeOf(arrivals[i]);
    EXPECT_EQ(req.inclusive_start_shard_id(), starts[i]);
    EXPECT_EQ(req.limit(), 1024u);
    EXPECT_TRUE(req.extended());
    EXPECT_EQ(req.stream_name(), "orders");
  }
}

// Both lookups are spawned before either result is awaited. Equal tokens and equal value pointers
// show that they received the same entry, and the single arrival shows that only one of them
// caused a request.
TEST(StreamMetadataCache, ConcurrentLookupsLoadOnce) {
  Fixture f;
  f.cp.SetScript([](const Arrival& a, int) {
    std::this_thread::sleep_for(50ms);  // lets the second lookup arrive during the load
    return Page(a, 3);
  });
  auto t1 = core::asio::co_spawn(core::Executor::Default().executor(),
                                 f.cache->Get(core::Context(), StreamMetadataKey{"t", {}}),
                                 core::asio::use_future);
  auto t2 = core::asio::co_spawn(core::Executor::Default().executor(),
                                 f.cache->Get(core::Context(), StreamMetadataKey{"t", {}}),
                                 core::asio::use_future);
  auto r1 = t1.get();
  auto r2 = t2.get();
  ASSERT_TRUE(r1.ok() && r2.ok());
  EXPECT_EQ(r1->token, r2->token);
  EXPECT_EQ(r1->value, r2->value);
  EXPECT_EQ(f.cp.Count(), 1);
}

TEST(StreamMetadataCache, AFailedLoadIsNotCached) {
  Fixture f;
  f.cp.SetScript([](const Arrival& a, int i) {
    // Only the first arrival is refused, so the second Get can succeed only if the failure was not
    // kept.
    if (i == 0) return StatusAnswer(400, "no");
    return Page(a, 1);
  });
  auto first = f.Get("t");
  ASSERT_FALSE(first.ok());
  // The text shows the wrapping from the outside in: the prefix added by the cache's Get, the one
  // added by the loader, then the client's own error. Changing any of these messages breaks this
  // check.
  EXPECT_EQ(first.error().message(),
            "error loading stream metadata from cache: error describing stream: DescribeStream: "
            "error: backend error, status code: 400, err: no");
  auto second = f.Get("t");
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_EQ(f.cp.Count(), 2);
  auto third = f.Get("t");
  ASSERT_TRUE(third.ok());
  EXPECT_EQ(f.cp.Count(), 2) << "a loaded topic is served from the cache";
  // This token came from a lookup served out of the cache, and it still names the stored entry.
  f.cache->DeleteToken(third->token);
  ASSERT_TRUE(f.Get("t").ok());
  EXPECT_EQ(f.cp.Count(), 3) << "deleting by token makes the next lookup load again";
}

// An empty first page leaves last_seen at -1, so a further request would be identical to the
// first. The single arrival shows that the load gave up instead of asking again.
TEST(StreamMetadataCache, MorePromisedButNoShardsIsAnErrorAtOnce) {
  Fixture f;
  f.cp.SetScript([](const Arrival&, int) {
    streampb::Response resp = ResponseOf(streampb::DESCRIBE_STREAM_REQUEST);
    resp.mutable_describe_stream()->set_has_more_shards(true);
    return ProtoAnswer(resp);
  });
  auto got = f.Get("t");
  ASSERT_FALSE(got.ok());
  EXPECT_THAT(got.error().message(), HasSubstr("answer has more shards but lists none"));
  EXPECT_EQ(f.cp.Count(), 1);
}

// Every later page must start at or past the shard that the agent asked to start from: a page
// that repeats or overlaps shards already taken would list one partition twice, and one that
// never moves on would be asked for again until the load's budget ends.
TEST(StreamMetadataCache, PagesThatDoNotMovePastTheShardsSeenAreAnError) {
  // One scripted answer: the shard IDs it lists and its has_more_shards flag.
  struct PageSpec {
    std::vector<uint32_t> ids;
    bool more;
  };
  struct Case {
    const char* name;
    std::vector<PageSpec> pages;
    int want_calls;
  };
  // After {0, 1, 2} the next request starts at 3. The second page then fails on shard 0 in the
  // first case, on shard 2 in the second and on shard 1 in the third. Hence two calls each time,
  // and the {3} page of the first case is never asked for.
  const Case cases[] = {
      {"a later page repeats the first", {{{0, 1, 2}, true}, {{0, 1, 2}, true}, {{3}, false}}, 2},
      {"a later page overlaps the last", {{{0, 1, 2}, true}, {{2, 3, 4}, false}}, 2},
      {"the last page starts below the start", {{{0, 1, 2}, true}, {{1}, false}}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    std::vector<PageSpec> pages = c.pages;
    f.cp.SetScript([pages](const Arrival&, int i) {
      streampb::Response resp = ResponseOf(streampb::DESCRIBE_STREAM_REQUEST);
      auto* d = resp.mutable_describe_stream();
      // Arrivals past the end of the list get the last page again, so a loader that asks too often
      // fails on the call count instead of making the script index out of range.
      const PageSpec& p = pages[std::min<size_t>(i, pages.size() - 1)];
      for (uint32_t id : p.ids) d->add_shards()->set_shard_id(id);
      d->set_has_more_shards(p.more);
      return ProtoAnswer(resp);
    });
    auto got = f.Get("t");
    if (got.ok()) {
      ADD_FAILURE() << "loaded " << got->value->DescribeStreamResponse().shards_size()
                    << " shards in " << f.cp.Count() << " calls";
      // Moves on to the next case, because got holds no error to inspect and one wrong load should
      // not hide the others.
      continue;
    }
    EXPECT_THAT(got.error().message(), StartsWith("error loading stream metadata from cache: "
                                                  "error describing stream: "));
    EXPECT_THAT(got.error().message(), HasSubstr("before the requested start"));
    EXPECT_EQ(f.cp.Count(), c.want_calls);
  }
}

TEST(ClusterAndStreamNameCaches, LoadThroughTheClientOfTheKey) {
  FakeControlPlane cp(core::SystemClock());
  cp.SetScript([](const Arrival& a, int) {
    streampb::Request req;
    req.ParseFromString(a.body);
    streampb::Response resp = ResponseOf(req.request_type());
    if (req.request_type() == streampb::DESCRIBE_STREAM_REQUEST) {
      resp.mutable_describe_stream()->set_stream_name(
          "name-" + std::to_string(req.describe_stream().stream_id()));
    } else {
      (*resp.mutable_describe_cluster()->mutable_configuration()->mutable_configuration())[3]
          .set_bool_value(true);
    }
    return ProtoAnswer(resp);
  });
  // Records the virtual cluster of each client built. Clients are built only inside a load, so the
  // final list has one entry per load, and the repeated cluster lookup adds none.
  std::vector<std::string> asked;
  streamclient::StreamClientCtor ctor = [&](const ids::RSMID&, const ids::VirtualClusterID& vci)
      -> core::Result<std::shared_ptr<streamclient::StreamClient>> {
    asked.push_back(vci.String());
    return streamclient::NewHTTPStreamClient(NoScope(), cp.URL(), ids::APIKeySecret("aks_k"), vci,
                                             {});
  };
  auto cc = NewClusterCache(ctor, NoScope(), {});
  ASSERT_TRUE(cc.ok());
  ClusterCacheKey key{ClusterKey{ids::RSMID("rsmi_1"), ids::VirtualClusterID("vci_9")}, {}};
  auto c = Drive((*cc)->Get(core::Context(), key), [] {});
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_TRUE(c->value->configuration().configuration().at(3).bool_value());
  ASSERT_TRUE(Drive((*cc)->Get(core::Context(), key), [] {}).ok());
  EXPECT_EQ(cp.Count(), 1);

  auto names = NewStreamIdsToNamesCache(ctor, NoScope());
  StreamIdsToNamesCache::KeyT nk{
      42, StreamIdKeyMetadata{ids::RSMID("rsmi_1"), ids::VirtualClusterID("vci_8"), {}}};
  // This cache returns the bare lookup tuple: the entry first, the exists flag second.
  auto n = Drive(names->Get(core::Context(), nk), [] {});
  ASSERT_TRUE(std::get<1>(n));
  EXPECT_EQ(std::get<0>(n).value, "name-42");
  // The name lookup was the last to reach the control plane, so its request is at the back.
  streampb::Request last;
  last.ParseFromString(cp.Arrivals().back().body);
  EXPECT_EQ(last.describe_stream().stream_id(), 42u);
  EXPECT_EQ(last.describe_stream().limit(), 1u);
  EXPECT_THAT(asked, ::testing::ElementsAre("vci_9", "vci_8"));
}

}  // namespace
}  // namespace vt::stream::cache
