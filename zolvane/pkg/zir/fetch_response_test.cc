/*
 * Feeds hand-built Fetch responses for partition t/0 to a responseHandler and checks where each
 * outcome ends up: the fetch, the stripped count, an offset load or the preferred replicas. The
 * fixture ties one cursor to a request and a handler; a test adjusts them, appends an answer with
 * part and then calls run. Positions and failure counts carry over between runs of one fixture,
 * which the unknown-ID test uses and the table test avoids by building a new one for each case.
 * The last test builds a real client to check that its options arrive in requests and handlers.
 */
#include "zolvane/pkg/zir/fetch_response.h"

#include <gtest/gtest.h>

#include "kafkaproto/record_batch.h"
#include "zolvane/pkg/kerr/kerr.h"
#include "zolvane/pkg/zir/client.h"
#include "zolvane/pkg/zir/client_testutil.h"
#include "zolvane/pkg/zir/options.h"

namespace zolvane::zir {
namespace {

using Resp = kafkaproto::FetchResponse;

// The cursor and the response use this same ID, which is what lets the handler find the topic from
// version 13 on.
kafkaproto::Uuid tid() {
  kafkaproto::Uuid u{};
  u[0] = 4;
  return u;
}

// The batch holds one record, at offset first, so batches for 10 and 11 can be joined into one
// continuous run.
std::string oneBatch(int64_t first) {
  kafkaproto::RecordBatch b;
  b.base_offset = first;
  b.partition_leader_epoch = 2;
  kafkaproto::Record r;
  r.value = std::string_view("x");
  std::string out;
  EXPECT_FALSE(kafkaproto::AppendRecordBatch(out, b, {r}));
  return out;
}

struct fixture {
  std::shared_ptr<cursor> c;
  fetchRequest req;
  Resp resp;
  responseHandler h;
  // Owned here because the handler keeps just a raw pointer to it.
  std::shared_ptr<const decompressor> decomp = decompressor::newDecompressor();

  explicit fixture(int16_t version = 12, int64_t offset = 10) {
    c = std::make_shared<cursor>();
    c->topic = "t";
    c->topicID = tid();
    c->partition = 0;
    c->offset = offset;
    // The same broker as h.nodeID below, so answers come from the leader unless a case sets
    // another leader on the cursor.
    c->tpd.leader = 1;
    c->tpd.leaderEpoch = 2;
    // The request takes its own copy of the position here. A test that wants another position
    // afterwards has to change req.used, while the leader is read through the cursor.
    req.addCursor(c);
    resp.SetVersion(version);
    h.nodeID = 1;
    h.decomp = decomp.get();
    h.resetOffset = NewOffset().AtStart();
  }
  Resp::PartitionData& part(int16_t code, std::string records = "") {
    Resp::FetchableTopicResponse t;
    // From version 13 on the name is left blank, so the handler has to resolve the topic by ID.
    t.Topic = resp.GetVersion() >= 13 ? "" : "t";
    t.TopicId = tid();
    Resp::PartitionData p;
    p.PartitionIndex = 0;
    p.ErrorCode = code;
    // With a log start of 5 and an end of 20, the default offset 10 is inside the range and an
    // offset of 3 is below it.
    p.HighWatermark = 20;
    p.LogStartOffset = 5;
    p.Records = kafkaproto::Bytes(std::move(records));
    t.Partitions.push_back(p);
    resp.Responses.push_back(t);
    // Lets the caller alter the stored answer. The reference lasts until the next call, which may
    // move the elements of Responses.
    return resp.Responses.back().Partitions.back();
  }
  fetchResult run() {
    // The collected leader moves are thrown away; none of these responses carries a leader hint.
    kip951move kmove;
    return h.handle(req, resp, kmove);
  }
};

TEST(FetchResponseTest, RecordsAdvanceOnlyTheRequestsPositions) {
  // Version 12 finds the topic by name and 13 by ID; the outcome must be the same.
  for (int16_t version : {12, 13}) {
    fixture f(version);
    f.part(0, oneBatch(10) + oneBatch(11));
    // Answers the request did not ask for are ignored.
    Resp::FetchableTopicResponse other;
    other.Topic = "u";
    f.resp.Responses.push_back(other);
    Resp::PartitionData extra;
    // The topic is known but the request has no partition 7, so this answer takes the second of
    // the handler's two skip paths.
    extra.PartitionIndex = 7;
    f.resp.Responses[0].Partitions.push_back(extra);

    fetchResult r = f.run();
    ASSERT_EQ(r.fetch.Topics.size(), 1u) << version;
    EXPECT_EQ(r.fetch.Topics[0].Topic, "t");
    ASSERT_EQ(r.fetch.Topics[0].Partitions.size(), 1u);
    EXPECT_EQ(r.fetch.Topics[0].Partitions[0].Records.size(), 2u);
    EXPECT_EQ(r.fetch.Topics[0].Partitions[0].Records[0]->Topic, "t");
    // The records at 10 and 11 are covered, so the next offset is 12.
    EXPECT_EQ(f.req.used["t"][0].pos.offset, 12);
    EXPECT_EQ(f.req.used["t"][0].pos.hwm, 20);
    EXPECT_EQ(f.c->offset, 10);  // the cursor moves only when the fetch is taken
    EXPECT_FALSE(r.allErrsStripped);
    EXPECT_TRUE(r.loads.isEmpty());
  }
}

TEST(FetchResponseTest, PreferredReplicaMovesWithoutData) {
  // Version 11 is the lowest at which the handler looks at the preferred replica.
  fixture f(11);
  // The answer carries a batch as well, to show that a move wins over data: nothing is decoded
  // into the fetch.
  f.part(0, oneBatch(10)).PreferredReadReplica = 3;
  fetchResult r = f.run();
  EXPECT_TRUE(r.fetch.Topics.empty());
  ASSERT_EQ(r.preferreds.size(), 1u);
  EXPECT_EQ(r.preferreds[0].preferredReplica, 3);
  EXPECT_EQ(r.preferreds[0].cursorOffset.from, f.c);
}

TEST(FetchResponseTest, ErrorsAreKeptStrippedOrLoaded) {
  // With kept and stripped both false the partition is dropped and a load must take its place. A
  // null wantLoad requires that no load was added at all.
  struct Case {
    const char* name;
    int16_t code;
    std::function<void(fixture&)> setup;
    bool kept;
    bool stripped;
    const char* wantLoad;  // "list", "epoch" or null
    Offset wantOffset;
    int32_t wantReplica;
  };
  const Offset none{};
  // Makes the position look as if a record had been consumed. The time steers an out-of-range
  // reset, and the epoch steers the checks by leader epoch.
  const auto consumed = [](fixture& f) {
    f.req.used["t"][0].pos.lastConsumedTime = timeFromMillis(7000);
    f.req.used["t"][0].pos.lastConsumedEpoch = 1;
  };
  const Case cases[] = {
      {"not leader is retried quietly", 6, nullptr, false, true, nullptr, none, -1},
      {"kept with the option", 6, [](fixture& f) { f.h.keepRetryableFetchErrors = true; }, true,
       false, nullptr, none, -1},
      {"corrupt message is retriable", 2, nullptr, false, true, nullptr, none, -1},
      {"unknown server error reaches the application", -1, nullptr, true, false, nullptr, none, -1},
      {"out of range on the first fetch resets to the configured offset", 1, nullptr, false, false,
       "list", NewOffset().AtStart(), -1},
      {"out of range on the first fetch without a group moves into the range", 1,
       [](fixture& f) { f.h.moveUnconsumedIntoRange = true; }, false, false, "list",
       NewOffset().At(10), -1},
      {"out of range after consuming resets by time also without a group", 1,
       [&](fixture& f) {
         // The consumed time is tested before moveUnconsumedIntoRange, so setting both still lists
         // by time.
         consumed(f);
         f.h.moveUnconsumedIntoRange = true;
       },
       false, false, "list", Offset{}.AfterMilli(7000), -1},
      {"out of range after consuming resets by time", 1, consumed, false, false, "list",
       Offset{}.AfterMilli(7000), -1},
      // A record without a timestamp (-1) gives no time to list by: as a listed time, -1 would
      // ask for the partition's end and skip every record before it.
      {"out of range after records without a timestamp resets to the configured offset", 1,
       [](fixture& f) { f.req.used["t"][0].pos.lastConsumedTime = timeFromMillis(-1); }, false,
       false, "list", NewOffset().AtStart(), -1},
      {"out of range after records without a timestamp moves into the range without a group", 1,
       [](fixture& f) {
         // -1 ms fails the test for a positive time, so the handler falls through to the flag and
         // keeps the offset at 10.
         f.req.used["t"][0].pos.lastConsumedTime = timeFromMillis(-1);
         f.h.moveUnconsumedIntoRange = true;
       },
       false, false, "list", NewOffset().At(10), -1},
      {"out of range below a follower's start resets on the follower", 1,
       [](fixture& f) {
         // Leader 2 makes broker 1 a follower, and offset 3 is below its start of 5, so the load
         // must name replica 1.
         f.c->tpd.leader = 2;
         f.req.used["t"][0].pos.offset = 3;
       },
       false, false, "list", NewOffset().AtStart(), 1},
      {"out of range on a follower is validated by epoch", 1,
       [&](fixture& f) {
         // Offset 10 is above the follower's start of 5, so the position is not reset but
         // validated with the last consumed epoch, 1.
         consumed(f);
         f.c->tpd.leader = 2;
         f.h.kip320 = true;
       },
       false, false, "epoch", Offset{10, 0, 1, 0, false, false}, -1},
      {"out of range without reset is an error", 1,
       [](fixture& f) { f.h.resetOffset = NewOffset().AtCommitted(); }, true, false, nullptr, none,
       -1},
      {"fenced epoch after consuming loads by epoch", 74, consumed, false, false, "epoch",
       Offset{10, 0, 1, 0, false, false}, -1},
      // Stripped, so that a fetch of nothing else backs off before asking again.
      {"fenced epoch before consuming waits for metadata", 74, nullptr, false, true, nullptr, none,
       -1},
  };
  for (const Case& c : cases) {
    // A new fixture for each case, so that no position, setting or failure count leaks into the
    // next one.
    fixture f;
    if (c.setup) c.setup(f);
    f.part(c.code);
    fetchResult r = f.run();
    EXPECT_EQ(!r.fetch.Topics.empty(), c.kept) << c.name;
    // The request has one partition, so stripping it strips all of them, while a dropped partition
    // does not count.
    EXPECT_EQ(r.allErrsStripped, c.stripped) << c.name;
    // Holds for quiet cases too, because the error is recorded before the handler decides what to
    // do with it.
    EXPECT_FALSE(r.why.empty()) << c.name;
    const auto& loads =
        c.wantLoad && std::string(c.wantLoad) == "epoch" ? r.loads.Epoch : r.loads.List;
    if (!c.wantLoad) {
      EXPECT_TRUE(r.loads.isEmpty()) << c.name;
      continue;
    }
    // An assertion that ends the test, since the at calls below would throw on a missing entry.
    ASSERT_EQ(loads.count("t"), 1u) << c.name;
    const offsetLoad& l = loads.at("t").at(0);
    EXPECT_EQ(l.offset, c.wantOffset) << c.name << ": " << l.offset.String();
    EXPECT_EQ(l.replica, c.wantReplica) << c.name;
  }
}

TEST(FetchResponseTest, UnknownTopicIDIsReportedAfterFiveInARow) {
  fixture f;
  // The same fixture is used throughout because the count lives on its cursor. Runs 1 to 5 are
  // stripped, 6 and 7 are kept.
  for (int i = 1; i <= 7; i++) {
    // Without this the earlier answers would be handled again and one run would count several
    // failures.
    f.resp.Responses.clear();
    f.part(100);
    fetchResult r = f.run();
    EXPECT_EQ(!r.fetch.Topics.empty(), i > 5) << i;
  }
  // Seven failures leave 5, since each kept one gives its count back.
  EXPECT_EQ(f.c->unknownIDFails.load(), 5);
  f.resp.Responses.clear();
  // An answer without an error clears the count, even though it has no records.
  f.part(0);
  f.run();
  EXPECT_EQ(f.c->unknownIDFails.load(), 0);
}

TEST(FetchResponseTest, ClientSettingsReachRequestsAndHandlers) {
  auto lagFn = [](const std::map<std::string, std::map<int32_t, int64_t>>&,
                  std::vector<std::string> t,
                  std::map<std::string, std::vector<int32_t>> p) { return std::make_pair(t, p); };
  // The values are distinct for most options, so a setting copied into the wrong field shows up.
  auto cl =
      NewClient({SeedBrokers({"127.0.0.1:1"}), FetchMaxWait(std::chrono::milliseconds(321)),
                 FetchMinBytes(3), FetchMaxBytes(4000), FetchMaxPartitionBytes(2000), Rack("r1"),
                 FetchIsolationLevel(IsolationLevel{1}), KeepRetryableFetchErrors(),
                 ConsumeResetOffset(NewOffset().AtEnd()), BrokerMaxReadBytes(5 << 20),
                 ConsumePreferringLagFn(lagFn), ConsumeTopics({"t"})});
  ASSERT_TRUE(cl.ok()) << cl.error().message();
  source s((*cl).get(), 1);
  // Set before the request is made, because the session's ID is copied at that moment.
  s.session.id = 42;
  std::shared_ptr<fetchRequest> r = newFetchRequest(s);
  EXPECT_EQ(r->maxWait, 321);
  EXPECT_EQ(r->minBytes, 3);
  EXPECT_EQ(r->maxBytes, 4000);
  EXPECT_EQ(r->maxPartBytes, 2000);
  EXPECT_EQ(r->rack, "r1");
  EXPECT_EQ(r->isolationLevel, 1);
  EXPECT_TRUE(r->preferLagFn);
  EXPECT_EQ(r->session.id, 42);
  EXPECT_EQ(r->session.book, s.session.book);  // shared, so the source sees what was sent

  responseHandler h = newResponseHandler(s, BrokerMetadata{});
  EXPECT_EQ(h.nodeID, 1);
  EXPECT_EQ(h.isolationLevel, 1);
  EXPECT_TRUE(h.keepRetryableFetchErrors);
  EXPECT_EQ(h.resetOffset, NewOffset().AtEnd());
  // 5 << 20 is 5242880 bytes; the handler holds the limit as a size_t.
  EXPECT_EQ(h.maxReadBytes, size_t{5} << 20);
  EXPECT_NE(h.decomp, nullptr);
  // The source and the handler refer to the client by raw pointer, so it is closed after their
  // last use.
  testutil::run((*cl)->Close());
}

}  // namespace
}  // namespace zolvane::zir
