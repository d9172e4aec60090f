/*
 * Builds small requests from hand-made cursors, encodes them and decodes the bytes with the
 * generated Fetch type, so the checks are made on what a broker would read. The helpers flatten a
 * decoded request into strings such as "a/0@100e5": topic, partition, offset, leader epoch. In the
 * session tests the order of encodes matters, because each one updates the book that the request's
 * session copy shares with its source, and the next request is compared with that book. The final
 * test drives the session's epoch rules without a request.
 */
#include "zolvane/pkg/zir/fetch_request.h"

#include <gtest/gtest.h>

#include "pkg/xerrors/invariant.h"

namespace zolvane::zir {
namespace {

kafkaproto::Uuid id(uint8_t b) {
  kafkaproto::Uuid u{};
  u[15] = b;
  return u;
}

// The cursor is shared with the test, which can move its offset or epoch between requests; a
// request picks up the values when the cursor is added.
std::shared_ptr<cursor> cur(const std::string& t, kafkaproto::Uuid tid, int32_t p, int64_t off,
                            int32_t epoch = 5) {
  auto c = std::make_shared<cursor>();
  c->topic = t;
  c->topicID = tid;
  c->partition = p;
  c->offset = off;
  c->tpd.leaderEpoch = epoch;
  return c;
}

// Encodes the request at the version its connection would pick and decodes it back.
kafkaproto::FetchRequest sent(fetchRequest& r, int16_t version = -1) {
  // The version is read before encoding because encoding can change it: a request that forgets the
  // session's last topic without an ID goes out at 12 and leaves a book that allows 16.
  r.SetVersion(version < 0 ? r.MaxVersion() : version);
  std::string wire;
  EXPECT_FALSE(r.AppendTo(wire));
  kafkaproto::FetchRequest back;
  // The bytes do not say which version wrote them, so the decoder must be given the same one.
  back.SetVersion(r.GetVersion());
  EXPECT_FALSE(back.ReadFrom(wire));
  return back;
}

// From version 13 on topics travel by ID alone.
std::string nameOf(const std::string& topic, const kafkaproto::Uuid& tid) {
  if (!topic.empty()) return topic;
  // An ID that no test topic uses becomes "?", so it shows up as a mismatch in the compared
  // strings.
  return tid == id(1) ? "a" : tid == id(2) ? "b" : "?";
}

// Keeps the wire order, so comparing the result checks the order of topics and partitions as well
// as their content.
std::vector<std::string> parts(const kafkaproto::FetchRequest& r) {
  std::vector<std::string> out;
  for (const auto& t : r.Topics) {
    for (const auto& p : t.Partitions) {
      out.push_back(nameOf(t.Topic, t.TopicId) + "/" + std::to_string(p.Partition) + "@" +
                    std::to_string(p.FetchOffset) + "e" + std::to_string(p.CurrentLeaderEpoch));
    }
  }
  return out;
}

std::vector<std::string> forgotten(const kafkaproto::FetchRequest& r) {
  std::vector<std::string> out;
  for (const auto& t : r.ForgottenTopicsData) {
    for (int32_t p : t.Partitions)
      out.push_back(nameOf(t.Topic, t.TopicId) + "/" + std::to_string(p));
  }
  return out;
}

TEST(FetchRequestTest, FieldsAndVersions) {
  fetchRequest r;
  r.maxWait = 250;
  r.minBytes = 7;
  r.maxBytes = 1000;
  r.maxPartBytes = 300;
  r.rack = "az1";
  r.isolationLevel = 1;
  // A killed session records nothing in its book, so this request can be encoded twice below and
  // carry its partition both times.
  r.session.killed = true;
  r.session.epoch = -1;
  r.addCursor(cur("a", id(1), 0, 100));
  EXPECT_EQ(r.MaxVersion(), 16);
  kafkaproto::FetchRequest got = sent(r, 11);
  EXPECT_EQ(got.MaxWaitMs, 250);
  EXPECT_EQ(got.MinBytes, 7);
  EXPECT_EQ(got.MaxBytes, 1000);
  EXPECT_EQ(got.IsolationLevel, 1);
  EXPECT_EQ(got.RackId, "az1");
  EXPECT_EQ(got.SessionEpoch, -1);
  ASSERT_EQ(got.Topics.size(), 1u);
  EXPECT_EQ(got.Topics[0].Partitions[0].PartitionMaxBytes, 300);
  // Version 11 has no such field on the wire; -1 is the default the decoder leaves.
  EXPECT_EQ(got.Topics[0].Partitions[0].LastFetchedEpoch, -1);
  EXPECT_EQ(r.BrokerTimeoutMillis(), 250);
  EXPECT_EQ(r.ResponseKind()->GetVersion(), 11);

  // Version 13 names topics only by ID.
  got = sent(r, 13);
  EXPECT_EQ(got.Topics[0].TopicId, id(1));

  fetchRequest mixed;
  mixed.addCursor(cur("a", id(1), 0, 1));
  mixed.addCursor(cur("b", kafkaproto::Uuid{}, 0, 1));
  // One topic without an ID caps the whole request, although "a" has one and is still entered in
  // id2topic.
  EXPECT_EQ(mixed.MaxVersion(), 12);
  EXPECT_EQ(mixed.numOffsets, 2);
  EXPECT_EQ(mixed.id2topic.at(id(1)), "a");
}

TEST(FetchRequestTest, IncrementalSessions) {
  source::fetchSession s;
  s.id = 9;
  s.epoch = 0;
  auto p0 = cur("a", id(1), 0, 100);
  auto p1 = cur("a", id(1), 1, 50);
  auto q0 = cur("b", id(2), 0, 10);

  fetchRequest first;
  // The assignment copies the ID and epoch but shares the book, so what this request records is
  // seen by the later ones.
  first.session = s;
  for (const auto& c : {p0, p1, q0}) first.addCursor(c);
  kafkaproto::FetchRequest got = sent(first);
  EXPECT_EQ(got.SessionId, 9);
  EXPECT_EQ(got.SessionEpoch, 0);
  EXPECT_EQ(parts(got), (std::vector<std::string>{"a/0@100e5", "a/1@50e5", "b/0@10e5"}));
  EXPECT_TRUE(got.ForgottenTopicsData.empty());

  // Unchanged partitions are left out; a moved offset or a new leader epoch is sent; a
  // partition missing from the request is forgotten.
  s.epoch = 1;
  // p1 moves from 50 to 80 and is sent again. q0 gets a new epoch but is not added to the next
  // request, so it is forgotten there and its epoch 6 first goes out when it returns.
  p1->offset = 80;
  q0->tpd.leaderEpoch = 6;
  fetchRequest next;
  next.session = s;
  next.addCursor(p0);
  next.addCursor(p1);
  kafkaproto::FetchRequest inc = sent(next);
  EXPECT_EQ(parts(inc), (std::vector<std::string>{"a/1@80e5"}));
  EXPECT_EQ(forgotten(inc), (std::vector<std::string>{"b/0"}));
  // The request has no cursor of b, so this ID has to come from what the session recorded.
  EXPECT_EQ(inc.ForgottenTopicsData[0].TopicId, id(2));
  EXPECT_EQ(s.book->used.count("b"), 0u);
  EXPECT_EQ(s.book->t2id.count("b"), 0u);

  // A forgotten partition is new again when it comes back.
  fetchRequest back;
  back.session = s;
  for (const auto& c : {p0, p1, q0}) back.addCursor(c);
  // p0 at 100 and p1 at 80 match the book and are left out; b/0 has no entry any more and is sent.
  EXPECT_EQ(parts(sent(back)), (std::vector<std::string>{"b/0@10e6"}));

  // A killed session sends everything and forgets nothing.
  source::fetchSession killed;
  killed.killed = true;
  killed.epoch = -1;
  fetchRequest full;
  full.session = killed;
  full.addCursor(p0);
  kafkaproto::FetchRequest all = sent(full);
  EXPECT_EQ(all.SessionEpoch, -1);
  EXPECT_EQ(parts(all), (std::vector<std::string>{"a/0@100e5"}));
  EXPECT_TRUE(all.ForgottenTopicsData.empty());
  EXPECT_TRUE(killed.book->used.empty());
}

TEST(FetchRequestTest, TopicWithoutIDCapsTheSessionUntilItLeaves) {
  source::fetchSession s;
  s.id = 3;
  auto a = cur("a", id(1), 0, 1);
  auto b = cur("b", kafkaproto::Uuid{}, 0, 1);
  fetchRequest r1;
  r1.session = s;
  r1.addCursor(a);
  r1.addCursor(b);
  // Encoded for its effect on the shared book; the decoded request is not needed.
  sent(r1);
  EXPECT_TRUE(s.book->disableIDs);

  fetchRequest r2;
  r2.session = s;
  r2.addCursor(a);
  // r2 holds no topic without an ID, so the cap comes from the book. It is needed because
  // forgetting b means naming it, which version 13 cannot do.
  EXPECT_EQ(r2.MaxVersion(), 12);  // the session still tracks b
  kafkaproto::FetchRequest got = sent(r2);
  EXPECT_EQ(forgotten(got), (std::vector<std::string>{"b/0"}));
  EXPECT_FALSE(s.book->disableIDs);

  fetchRequest r3;
  r3.session = s;
  r3.addCursor(a);
  EXPECT_EQ(r3.MaxVersion(), 16);
}

TEST(FetchRequestTest, LagPreference) {
  auto mk = [](fetchRequest& r) {
    // A killed session makes the request carry all four partitions, so the order under test is
    // complete.
    r.session.killed = true;
    auto a0 = cur("a", id(1), 0, -1);
    a0->hwm = 40;
    auto a1 = cur("a", id(1), 1, 10);
    a1->hwm = 5;
    auto b0 = cur("b", id(2), 0, 3);
    b0->hwm = -1;
    auto b1 = cur("b", id(2), 1, 2);
    b1->hwm = 9;
    for (const auto& c : {a0, a1, b0, b1}) r.addCursor(c);
  };
  std::map<std::string, std::map<int32_t, int64_t>> seenLag;
  fetchRequest r;
  mk(r);
  r.preferLagFn = [&](const std::map<std::string, std::map<int32_t, int64_t>>& lag,
                      std::vector<std::string>, std::map<std::string, std::vector<int32_t>>) {
    seenLag = lag;
    // Unknown entries (x, partition 7) and repeats are ignored, and what the function leaves out
    // follows in its old order: b/1, then b/0, then topic a.
    return std::make_pair(
        std::vector<std::string>{"b", "x", "b"},
        std::map<std::string, std::vector<int32_t>>{{"b", {1, 7, 1}}, {"x", {0}}});
  };
  EXPECT_EQ(parts(sent(r)),
            (std::vector<std::string>{"b/1@2e5", "b/0@3e5", "a/0@-1e5", "a/1@10e5"}));
  // The lag is the high watermark less the offset, with limits at both ends: offset -1 with
  // watermark 40 counts as 40 and not 41, 5 - 10 becomes 0, an unknown watermark of -1 gives 0,
  // and 9 - 2 is 7.
  EXPECT_EQ(seenLag["a"][0], 40);
  EXPECT_EQ(seenLag["a"][1], 0);
  EXPECT_EQ(seenLag["b"][0], 0);
  EXPECT_EQ(seenLag["b"][1], 7);

  fetchRequest keep;
  mk(keep);
  keep.preferLagFn = [](const std::map<std::string, std::map<int32_t, int64_t>>&,
                        std::vector<std::string>, std::map<std::string, std::vector<int32_t>>) {
    // An empty topic order keeps the topics as they were, while a's partitions are still
    // reordered; partition 0 was not named and follows 1.
    return std::make_pair(std::vector<std::string>{},
                          std::map<std::string, std::vector<int32_t>>{{"a", {1}}});
  };
  EXPECT_EQ(parts(sent(keep)),
            (std::vector<std::string>{"a/1@10e5", "a/0@-1e5", "b/0@3e5", "b/1@2e5"}));
}

TEST(FetchRequestTest, DecodingItIsAnInvariantViolation) {
  fetchRequest r;
  r.SetVersion(4);
  std::string wire;
  // The bytes must be well formed, so that the failure below comes from the refusal to decode and
  // not from bad input.
  ASSERT_FALSE(r.AppendTo(wire));
  EXPECT_TRUE(r.ReadFrom(wire));
}

}  // namespace
}  // namespace zolvane::zir

namespace zolvane::zir {
namespace {

TEST(FetchSessionTest, EpochsResetsAndKills) {
  source::fetchSession s;
  s.bumpEpoch(7);
  EXPECT_EQ(s.id, 7);
  EXPECT_EQ(s.epoch, 1);
  s.bumpEpoch(7);
  EXPECT_EQ(s.epoch, 2);
  s.bumpEpoch(8);  // a new session starts again at 1
  EXPECT_EQ(s.epoch, 1);
  // At the largest value the epoch goes back to 1, not to 0 or -1, which are the values reset and
  // kill leave.
  s.epoch = INT32_MAX;
  s.bumpEpoch(8);
  EXPECT_EQ(s.epoch, 1);

  // Taken before the reset, to show that the book is emptied in place; a replaced book would leave
  // request copies with the old entries.
  auto shared = s.book;
  s.book->used["t"][0] = {5, 1};
  s.book->disableIDs = true;
  s.reset();
  EXPECT_EQ(s.id, 8);
  EXPECT_EQ(s.epoch, 0);
  EXPECT_TRUE(shared->used.empty());  // request copies see the reset too
  EXPECT_FALSE(shared->disableIDs);

  s.kill();
  EXPECT_EQ(s.id, 8);
  EXPECT_EQ(s.epoch, -1);
  // After a kill neither a new session ID nor a reset changes anything: the ID stays 8 and the
  // epoch -1.
  s.bumpEpoch(9);
  s.reset();
  EXPECT_EQ(s.id, 8);
  EXPECT_EQ(s.epoch, -1);
  EXPECT_TRUE(s.killed);
}

}  // namespace
}  // namespace zolvane::zir
