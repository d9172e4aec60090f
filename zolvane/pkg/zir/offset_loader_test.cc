// Offset load sets, the ListOffsets requests a set of loads needs, and where the answers put each
// load, without a broker.

#include "zolvane/pkg/zir/offset_loader.h"

#include <gtest/gtest.h>

#include "kafkaproto/generated/list_offsets_request.h"
#include "kafkaproto/generated/list_offsets_response.h"
#include "kafkaproto/generated/offset_for_leader_epoch_request.h"
#include "zolvane/pkg/kerr/kerr.h"
#include "zolvane/pkg/zir/consumer.h"
#include "zolvane/pkg/zir/offset_loader_testutil.h"
#include "zolvane/pkg/zir/topics.h"

namespace zolvane::zir {
namespace {

namespace kp = kafkaproto;

// Without a replica the load is for the partition's leader, and -1 also keeps "Replica" out of its
// JSON.
offsetLoad loadOf(Offset o, int32_t replica = -1) {
  offsetLoad l;
  l.replica = replica;
  l.offset = o;
  return l;
}

// Topic t with partitions 0 to n-1, each led by broker 1 at leader epoch 5.
std::shared_ptr<topicsPartitions> topicState(int n) {
  return testutil::loaderTopicState("t", n, 1, 5);
}

// Leader epoch 7 differs from the 5 of the topic state and the loads, so a resolved load showing 7
// must have taken it from the answer.
kp::ListOffsetsResponse::ListOffsetsPartitionResponse listed(int32_t p, int64_t offset,
                                                             int16_t code = 0) {
  kp::ListOffsetsResponse::ListOffsetsPartitionResponse r;
  r.PartitionIndex = p;
  r.Offset = offset;
  r.ErrorCode = code;
  r.LeaderEpoch = 7;
  return r;
}

// Keeps the partitions in the order given, so a test can answer them in another order than they
// were asked.
kp::ListOffsetsResponse responseOf(
    const std::string& topic,
    std::vector<kp::ListOffsetsResponse::ListOffsetsPartitionResponse> parts) {
  kp::ListOffsetsResponse r;
  kp::ListOffsetsResponse::ListOffsetsTopicResponse t;
  t.Name = topic;
  t.Partitions = std::move(parts);
  r.Topics.push_back(std::move(t));
  return r;
}

TEST(ListOrEpochLoads, LaterLoadsReplaceEarlierOnesOfEitherType) {
  listOrEpochLoads s;
  EXPECT_TRUE(s.isEmpty());
  s.addLoad("t", 0, listOrEpochLoads::loadTypeList, loadOf(NewOffset().AtStart()));
  s.addLoad("t", 1, listOrEpochLoads::loadTypeList, loadOf(NewOffset().AtEnd()));
  // Partition 0 moves from List to Epoch, since a partition has at most one load whatever its
  // type. Topic t stays in List only because partition 1 is still there.
  s.addLoad("t", 0, listOrEpochLoads::loadTypeEpoch, loadOf(NewOffset().At(9).WithEpoch(2)));
  ASSERT_EQ(s.List.at("t").size(), 1u);
  EXPECT_EQ(s.List.at("t").count(0), 0u);
  EXPECT_EQ(s.Epoch.at("t").at(0).offset.at, 9);

  // A List load taking the only Epoch load's place removes the topic from the Epoch map.
  listOrEpochLoads src;
  src.addLoad("t", 0, listOrEpochLoads::loadTypeList, loadOf(NewOffset().At(4)));
  src.addLoad("u", 3, listOrEpochLoads::loadTypeEpoch, loadOf(NewOffset().At(1).WithEpoch(1)));
  s.mergeFrom(src);
  EXPECT_EQ(s.Epoch.count("t"), 0u);
  EXPECT_EQ(s.List.at("t").at(0).offset.at, 4);
  EXPECT_EQ(s.Epoch.at("u").at(3).offset.at, 1);

  // The order comes from the maps, not from insertion: List before Epoch, then topics and
  // partitions ascending. t0 precedes t1 although its List load was put back last.
  std::vector<std::string> seen;
  s.each([&](const std::string& t, int32_t p) { seen.push_back(t + std::to_string(p)); });
  EXPECT_EQ(seen, (std::vector<std::string>{"t0", "t1", "u3"}));

  s.keepFilter([](const std::string& t, int32_t p) { return t == "t" && p == 1; });
  EXPECT_EQ(s.Epoch.count("u"), 0u);
  ASSERT_EQ(s.List.at("t").size(), 1u);
  EXPECT_EQ(s.List.at("t").count(1), 1u);
  // isEmpty looks only at the outer maps, so a topic entry left behind without partitions would
  // make an emptied set count as pending work.
  s.keepFilter([](const std::string&, int32_t) { return false; });
  EXPECT_TRUE(s.isEmpty());
  EXPECT_TRUE(s.List.empty());
}

// "Relative" is written only when there is a distance and "Replica" only when one is named; the
// epochs are always written, even at their defaults.
TEST(ListOrEpochLoads, TextForms) {
  EXPECT_EQ(loadOf(NewOffset().AtEnd().Relative(-3)).MarshalJSON(),
            R"({"At":-1,"Relative":-3,"Epoch":-1,"CurrentEpoch":0})");
  EXPECT_EQ(loadOf(NewOffset().At(12).WithEpoch(4), 3).MarshalJSON(),
            R"({"Replica":3,"At":12,"Epoch":4,"CurrentEpoch":0})");
  EXPECT_EQ(loadOf(NewOffset().AtStart().Relative(2), 3).MarshalJSON(),
            R"({"Replica":3,"At":-2,"Relative":2,"Epoch":-1,"CurrentEpoch":0})");
  EXPECT_EQ(String(listOrEpochLoads::loadTypeList), "list");
  EXPECT_EQ(String(listOrEpochLoads::loadTypeEpoch), "epoch");
  // Everything but loadTypeList prints as "epoch". The cast is well defined because the enum has a
  // fixed uint8_t base.
  EXPECT_EQ(String(static_cast<listOrEpochLoads::loadType>(7)), "epoch");
  listOrEpochLoads s;
  s.addLoad("t", 0, listOrEpochLoads::loadTypeList, loadOf(NewOffset().AtStart()));
  EXPECT_EQ(s.String(), R"({"List":{"t":{"0":{"At":-2,"Epoch":-1,"CurrentEpoch":0}}},"Epoch":{}})");
}

// What a List load asks the broker for and where the answers put it. first is the answer to the
// first request (the time lookup, the start, or the end the load asked for); second, when the
// load needs both ends, the end.
struct listCase {
  const char* name;
  Offset offset;
  int64_t wantTimestamp;  // in the first request
  bool wantSecond;
  // The start for a load that needs both ends, except that a time load gets the looked-up offset
  // here, or -1 when no record is that late.
  int64_t first;
  // Unused, and 0, when wantSecond is false.
  int64_t second;
  int64_t want;
};

TEST(ListLoads, RequestsAndResolvedOffsets) {
  const Offset o = NewOffset();
  // A result is kept between the partition's ends. Start plus 10 gives 100 + 10 = 110, cut to the
  // end, 105; end minus 100 gives 150 - 100 = 50, raised to the start, 100; exact 10 minus 15
  // gives -5, raised to 0. A distance pointing out of the log, such as start minus 5, is dropped
  // before the request is built, so one answer is enough. A time lookup answered with -1 falls
  // back to the end, 150.
  const std::vector<listCase> cases = {
      {"start", o.AtStart(), -2, false, 100, 0, 100},
      {"end", o.AtEnd(), -1, false, 150, 0, 150},
      {"start plus 10 past the end", o.AtStart().Relative(10), -2, true, 100, 105, 105},
      {"start plus 3", o.AtStart().Relative(3), -2, true, 100, 105, 103},
      {"start minus is ignored", o.AtStart().Relative(-5), -2, false, 100, 0, 100},
      {"end minus 10", o.AtEnd().Relative(-10), -2, true, 100, 150, 140},
      {"end minus 100 before the start", o.AtEnd().Relative(-100), -2, true, 100, 150, 100},
      {"end plus is ignored", o.AtEnd().Relative(4), -1, false, 150, 0, 150},
      {"exact below the start", o.At(50), -2, true, 100, 150, 100},
      {"exact past the end", o.At(200), -2, true, 100, 150, 150},
      {"exact inside", o.At(120), -2, true, 100, 150, 120},
      {"exact at the end", o.At(150), -2, true, 100, 150, 150},
      {"exact with a distance below zero", o.At(10).Relative(-15), -2, true, 0, 50, 0},
      {"time", o.AfterMilli(1'700'000'000'000), 1'700'000'000'000, true, 120, 150, 120},
      {"time after the last record", o.AfterMilli(1'800'000'000'000), 1'800'000'000'000, true, -1,
       150, 150},
      {"a negative start is stored as 0", o.AtStart(), -2, false, -1, 0, 0},
  };
  for (const listCase& c : cases) {
    offsetLoadMap load;
    offsetLoad l = loadOf(c.offset);
    // Both requests must carry this epoch, because the broker compares it with its own to detect a
    // client or leader that is out of date.
    l.offset.currentEpoch = 5;
    load["t"][0] = l;
    auto reqs = buildListReq(load, 1);
    ASSERT_EQ(reqs.first->Topics.size(), 1u) << c.name;
    const auto& part = reqs.first->Topics[0].Partitions.at(0);
    EXPECT_EQ(part.Timestamp, c.wantTimestamp) << c.name;
    EXPECT_EQ(part.CurrentLeaderEpoch, 5) << c.name;
    EXPECT_EQ(part.MaxNumOffsets, 1) << c.name;
    EXPECT_EQ(reqs.first->IsolationLevel, 1) << c.name;
    EXPECT_EQ(reqs.first->ReplicaId, -1) << c.name;
    // Has to be fatal: the code below chooses the responses by wantSecond, so going on after a
    // mismatch would resolve the load with the wrong number of answers.
    ASSERT_EQ(reqs.second != nullptr, c.wantSecond) << c.name;
    if (reqs.second) {
      EXPECT_EQ(reqs.second->Topics[0].Partitions[0].Timestamp, -1) << c.name;
      EXPECT_EQ(reqs.second->Topics[0].Partitions[0].CurrentLeaderEpoch, 5) << c.name;
    }

    std::shared_ptr<topicsPartitions> tps = topicState(1);
    kp::ListOffsetsResponse first = responseOf("t", {listed(0, c.first)});
    kp::ListOffsetsResponse second = responseOf("t", {listed(0, c.second)});
    std::vector<loadedOffset> got =
        resolveListResponses(*tps, load, first, c.wantSecond ? &second : nullptr);
    ASSERT_EQ(got.size(), 1u) << c.name;
    EXPECT_FALSE(got[0].err) << c.name << ": " << got[0].err.message();
    EXPECT_EQ(got[0].offset, c.want) << c.name;
    EXPECT_EQ(got[0].leaderEpoch, 7) << c.name;
    // Compares pointers: the answer must hold the topic state's own cursor, since positioning
    // another object would not move the partition.
    EXPECT_EQ(got[0].cursor, tps->load()->at("t")->load()->partitions[0]->cursor) << c.name;
    // An answered load is taken out of the map, and its emptied topic with it. Whatever remains is
    // what the caller fails as unanswered.
    EXPECT_TRUE(load.empty()) << c.name;
  }
}

TEST(ListLoads, OldStyleOffsetsListIsUsed) {
  offsetLoadMap load;
  load["t"][0] = loadOf(NewOffset().AtEnd());
  kp::ListOffsetsResponse first = responseOf("t", {listed(0, -1)});
  // The first entry of the list, 77, is taken over the Offset field, which is -1 here.
  first.Topics[0].Partitions[0].OldStyleOffsets = {77, 3};
  std::vector<loadedOffset> got = resolveListResponses(*topicState(1), load, first, nullptr);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].offset, 77);
}

// Errors answer their load once; partitions the topic state does not know, or that the two
// responses do not both answer, stay in the load map for the caller to fail.
TEST(ListLoads, ErrorsAndUnansweredPartitions) {
  offsetLoadMap load;
  // Start plus 1 needs both ends, so each of these loads depends on both responses.
  for (int32_t p = 0; p < 6; ++p) load["t"][p] = loadOf(NewOffset().AtStart().Relative(1));
  load["gone"][0] = loadOf(NewOffset().AtStart().Relative(1));
  kp::ListOffsetsResponse first = responseOf("t", {listed(4, 0), listed(0, 0, 6), listed(1, 0),
                                                   listed(2, 0), listed(3, 0, 9999), listed(5, 0)});
  // The second answers in another order, leaves out partition 2, fails partition 1 and gives
  // partition 4 the old-style list the first lacks.
  kp::ListOffsetsResponse second = responseOf(
      "t", {listed(5, 10), listed(4, 10), listed(3, 10), listed(1, 10, 78), listed(0, 10)});
  // Index 1 is partition 4, the second one listed above, not partition 1.
  second.Topics[0].Partitions[1].OldStyleOffsets = {10};
  // Both responses answer this topic without error, so only its absence from the topic state can
  // leave its load open.
  kp::ListOffsetsResponse::ListOffsetsTopicResponse gone;
  gone.Name = "gone";
  gone.Partitions = {listed(0, 0)};
  first.Topics.push_back(gone);
  second.Topics.push_back(gone);

  // The topic state has partitions 0 to 4 only.
  std::vector<loadedOffset> got = resolveListResponses(*topicState(5), load, first, &second);
  std::map<int32_t, loadedOffset> byPartition;
  for (const loadedOffset& a : got) {
    EXPECT_EQ(a.topic, "t");
    byPartition[a.partition] = a;
  }
  ASSERT_EQ(byPartition.size(), 3u);
  // Partition 0 fails in the first response and partition 1 only in the second; an error in either
  // one fails the load, even though the other answered well.
  EXPECT_TRUE(vt::core::Is(byPartition[0].err, kerr::NotLeaderForPartition()));
  EXPECT_EQ(byPartition[0].request.offset, NewOffset().AtStart().Relative(1));
  EXPECT_FALSE(byPartition[0].cursor);
  EXPECT_TRUE(vt::core::Is(byPartition[1].err, kerr::OffsetNotAvailable()));
  // Code 9999 matches no known Kafka error and is reported as UNKNOWN_SERVER_ERROR instead of
  // passing for success.
  EXPECT_TRUE(vt::core::Is(byPartition[3].err, kerr::UnknownServerError()));
  // Left for the caller: 2 (not in both), 4 (old-style list in one only), 5 (unknown partition)
  // and the unknown topic.
  ASSERT_EQ(load.count("t"), 1u);
  std::vector<int32_t> left;
  for (const auto& [p, l] : load.at("t")) left.push_back(p);
  EXPECT_EQ(left, (std::vector<int32_t>{2, 4, 5}));
  EXPECT_EQ(load.count("gone"), 1u);
}

// The two epochs differ so that a swap would show: 5 is the leader epoch the client believes is
// current, 3 the epoch whose end offset is asked for.
TEST(EpochLoads, RequestCarriesBothEpochs) {
  offsetLoadMap load;
  offsetLoad l = loadOf(NewOffset().At(100).WithEpoch(3));
  l.offset.currentEpoch = 5;
  // Partition 2 sits at index 0 of the request, which tells the partition number apart from its
  // position.
  load["t"][2] = l;
  auto req = buildEpochReq(load);
  // In the Kafka protocol -1 marks the sender as an ordinary consumer, not a follower broker.
  EXPECT_EQ(req->ReplicaId, -1);
  ASSERT_EQ(req->Topics.size(), 1u);
  EXPECT_EQ(req->Topics[0].Topic, "t");
  ASSERT_EQ(req->Topics[0].Partitions.size(), 1u);
  EXPECT_EQ(req->Topics[0].Partitions[0].Partition, 2);
  EXPECT_EQ(req->Topics[0].Partitions[0].CurrentLeaderEpoch, 5);
  EXPECT_EQ(req->Topics[0].Partitions[0].LeaderEpoch, 3);
}

}  // namespace
}  // namespace zolvane::zir
