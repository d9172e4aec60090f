// A group member's tracked positions and its commits, against a scripted loopback coordinator:
// what polling, marks and commit answers do to the positions in each autocommit mode, what the
// OffsetCommit requests carry, one commit in flight at a time, the join/sync lock, and
// autocommit on a stepped clock.

#include <gtest/gtest.h>

#include <future>
#include <latch>

#include "kafkaproto/generated/end_txn_response.h"
#include "kafkaproto/generated/find_coordinator_request.h"
#include "kafkaproto/generated/find_coordinator_response.h"
#include "kafkaproto/generated/init_producer_id_response.h"
#include "kafkaproto/generated/offset_commit_request.h"
#include "kafkaproto/generated/offset_commit_response.h"
#include "kafkaproto/generated/offset_fetch_request.h"
#include "kafkaproto/generated/offset_fetch_response.h"
#include "zolvane/pkg/kerr/kerr.h"
#include "zolvane/pkg/zir/client_testing.h"
#include "zolvane/pkg/zir/client_testutil.h"
#include "zolvane/pkg/zir/consumer.h"
#include "zolvane/pkg/zir/group.h"
#include "zolvane/pkg/zir/group_coordinator_testing.h"
#include "zolvane/pkg/zir/scripted_coordinator_testing.h"
#include "zolvane/pkg/zir/topics.h"
#include "zolvane/testing/fake_broker.h"

namespace zolvane::zir {
namespace {

using namespace std::chrono_literals;
using testing::FakeBroker;
using testutil::run;
using vt::core::Error;
namespace kp = kafkaproto;

// The Kafka API key under which commit answers are scripted, and by which commitsSent picks
// commits out of the broker's recorded frames.
constexpr int16_t kOffsetCommit = 8;

using testutil::answerAll;
using testutil::codeFn;

// errFor picks the error code for one topic and partition; left null, the tests using it expect
// the commit to succeed. It is captured by value because the handler runs after this function has
// returned.
void scriptCommits(FakeBroker& fb, codeFn errFor = nullptr) {
  fb.Handle(kOffsetCommit, [errFor](int32_t, const kp::DecodedRequest& d) {
    return answerAll(dynamic_cast<kp::OffsetCommitRequest&>(*d.request), errFor);
  });
}

// Decodes the commits again from the raw frames the broker recorded, so the tests check what went
// over the wire and not what the client meant to send. Frames of other keys, and frames that do
// not decode, are left out of the count. The caller owns the returned requests.
std::vector<std::unique_ptr<kp::OffsetCommitRequest>> commitsSent(const FakeBroker& fb) {
  std::vector<std::unique_ptr<kp::OffsetCommitRequest>> out;
  for (const auto& f : fb.Frames()) {
    if (f.key != kOffsetCommit) continue;
    auto d = kp::DecodeRequest(f.frame);
    if (!d.ok()) continue;
    out.emplace_back(dynamic_cast<kp::OffsetCommitRequest*>(d->request.release()));
  }
  return out;
}

// topic -> partition -> offset of one request, for comparing.
std::map<std::string, std::map<int32_t, std::pair<int32_t, int64_t>>> committed(
    const kp::OffsetCommitRequest& req) {
  std::map<std::string, std::map<int32_t, std::pair<int32_t, int64_t>>> out;
  for (const auto& t : req.Topics) {
    for (const auto& p : t.Partitions) {
      // The leader epoch comes first in the pair, as in EpochOffset: {3, 1} is epoch 3, offset 1.
      // A partition listed twice in one request would keep its last entry.
      out[t.Name][p.PartitionIndex] = {p.CommittedLeaderEpoch, p.CommittedOffset};
    }
  }
  return out;
}

// A context that ends after 20 s of real time, so that a lost wake-up fails instead of hanging.
Context bounded() {
  // Holds the cancel functions until the process ends, since callers get just the context. The
  // vector has no lock, so call bounded() from the test's own thread.
  static std::vector<vt::core::CancelFunc>* keep = new std::vector<vt::core::CancelFunc>();
  std::pair<Context, vt::core::CancelFunc> c = vt::core::WithTimeout(Context(), 20s);
  keep->push_back(c.second);
  return c.first;
}

using testutil::polled;
using testutil::rec;

// One loopback broker and one log per test. The client is not made in SetUp: each test calls start
// with the options it needs, and a test running several cases closes and resets cl_ between them.
class GroupCommitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    scriptCoordinators(fb_, {});
    log_ = std::make_shared<testutil::recordingLogger>();
  }
  void TearDown() override {
    // The log is printed before the client closes, so it ends with what led to the failure and not
    // with lines from closing.
    if (HasFailure()) {
      for (const auto& l : log_->lines()) std::fprintf(stderr, "log: %s\n", l.msg.c_str());
    }
    // Closing comes before the check of the broker's failures, so a request sent while closing
    // counts too. cl_ is null when a test has already closed and reset its client.
    if (cl_) run(cl_->Close());
    // gtest evaluates the streamed message when the expectation fails, so front() is not called on
    // an empty list.
    EXPECT_TRUE(fb_.Failures().empty()) << fb_.Failures().front();
  }
  // Makes the client that the other helpers use. A clock is passed when the test steps time
  // itself; without one the client is made by NewClient.
  std::shared_ptr<Client> start(std::vector<Opt> extra, vt::core::Clock* clock = nullptr) {
    // The 1 ms back-off keeps retried requests from slowing the tests. The test's own options are
    // appended after these.
    std::vector<Opt> opts = {SeedBrokers({fb_.Address(1)}), ConsumerGroup("g"), WithLogger(log_),
                             RetryBackoffFn([](int64_t) { return Duration(1ms); })};
    for (Opt& o : extra) opts.push_back(std::move(o));
    auto made = clock ? newClientWithClock(opts, *clock) : NewClient(opts);
    EXPECT_TRUE(made.ok()) << made.error().message();
    cl_ = *made;
    // Stands in for a join: commits are to carry this member ID and generation, and
    // updateCommitted is tested against generation 7.
    member()->memberGen.store("m-1", 7);
    return cl_;
  }
  groupMember* member() { return cl_->groupMemberOrNull(); }
  // Returns a copy taken under mu, so commits completing on other threads cannot change it during
  // a comparison. Call it without holding mu, which is not recursive, and once positions are
  // tracked; a topic or partition that is not tracked makes at() throw.
  uncommit entry(const std::string& t, int32_t p) {
    std::lock_guard lock(member()->mu);
    return member()->uncommitted->at(t).at(p);
  }

  FakeBroker fb_{1, {{"t", {1, 1}}, {"u", {1}}}};
  vt::core::FakeClock clock_;  // outlives the client, which reads it until closed
  std::shared_ptr<testutil::recordingLogger> log_;
  std::shared_ptr<Client> cl_;
};

// Runs the same steps in each autocommit mode with a new client per case, because the mode is
// const in the member.
TEST_F(GroupCommitTest, PolledPositionsMoveByAutocommitMode) {
  struct modeCase {
    const char* name;
    std::vector<Opt> opts;
    bool headAtPoll;  // head follows the poll at once
    bool headAtNext;  // head follows at the next poll
  };
  std::vector<modeCase> cases;
  cases.push_back({"default", {}, false, true});
  cases.push_back({"greedy", {GreedyAutoCommit()}, true, true});
  cases.push_back({"disabled", {DisableAutoCommit()}, true, true});
  cases.push_back({"marks", {AutoCommitMarks()}, false, false});
  for (modeCase& c : cases) {
    SCOPED_TRACE(c.name);
    start(std::move(c.opts));
    groupMember* g = member();
    // Set to 10 first, then records 10 to 14 of partition 3 polled.
    ASSERT_TRUE(g->getSetAssigns({{"t", {{3, {0, 10}}}}}, {"t"}).has_value());
    // The last record handed out is 14, so dirty becomes 15, the next offset to read. Committed
    // stays at the 10 set above, since no answer has come from a coordinator.
    g->updateUncommitted(polled("t", 3, 10, 14));
    EXPECT_EQ(entry("t", 3).dirty, (EpochOffset{0, 15}));
    EXPECT_EQ(entry("t", 3).head.Offset, c.headAtPoll ? 15 : 10);
    EXPECT_EQ(entry("t", 3).committed.Offset, 10);
    // Plays the start of the next poll. The default mode now treats records 10 to 14 as processed
    // and moves head from 10 to 15; marks mode leaves head at 10, as nothing was marked.
    g->undirtyUncommitted();
    EXPECT_EQ(entry("t", 3).head.Offset, c.headAtNext ? 15 : 10);
    // Polled and not committed: dirty, whatever the mode.
    std::optional<EpochOffsets> polledNow = cl_->UncommittedOffsets();
    ASSERT_TRUE(polledNow.has_value());
    EXPECT_EQ(polledNow->at("t").at(3), (EpochOffset{0, 15}));
    std::string text;
    // The log is shared by all cases of this test, so the loop keeps the last match, which belongs
    // to the current case.
    for (const auto& l : log_->lines()) {
      if (l.msg == "updated uncommitted") text = std::any_cast<std::string>(l.kv[3]);
    }
    // The r5 matches the five records 10 to 14. Where head does not follow the poll, the text
    // shows the unmoved 10 and the new 15 apart.
    EXPECT_EQ(text, c.headAtPoll ? "t[3{10=>15 r5}]" : "t[3{10=>10=>15 r5}]");
    // Closed and reset here so that the next case starts afresh and TearDown has no client left to
    // close.
    run(cl_->Close());
    cl_.reset();
  }
}

TEST_F(GroupCommitTest, MarksRaiseHeadOnlyAndStartBelowEveryEpoch) {
  start({AutoCommitMarks()});
  // Marks are taken for partitions the member tracks or holds. Nothing has been polled here, so
  // this assignment is what makes partitions 0 and 1 count as held.
  cl_->consumer->g->storeNowAssigned({{"t", {0, 1}}});
  // Records of a producer that writes leader epoch -1: the first mark of a partition never seen
  // before still counts.
  std::vector<std::shared_ptr<Record>> recs = {rec("t", 0, 4, -1), rec("t", 0, 2, -1)};
  cl_->MarkCommitRecords(recs);
  // Offsets 4 and 2 were marked, and the higher gives 4 + 1 = 5. An entry seen for the first time
  // starts at {-1, -1}, which {-1, 5} exceeds; if it started at epoch 0, marks of epoch -1 would
  // be lost.
  EXPECT_EQ(cl_->MarkedOffsets()->at("t").at(0), (EpochOffset{-1, 5}));

  // An older record after a newer one leaves head where it is; a higher epoch wins.
  recs = {rec("t", 1, 9, 2), rec("t", 1, 3, 2)};
  cl_->MarkCommitRecords(recs);
  EXPECT_EQ(entry("t", 1).head, (EpochOffset{2, 10}));
  // This call takes positions, not records, so 1 is stored as given with nothing added. {3, 1}
  // replaces {2, 10} because epochs are compared before offsets.
  cl_->MarkCommitOffsets({{"t", {{1, {3, 1}}}}});
  EXPECT_EQ(entry("t", 1).head, (EpochOffset{3, 1}));
  // Epoch -1 cannot raise a head of epoch 0 or more.
  recs = {rec("t", 1, 100, -1)};
  cl_->MarkCommitRecords(recs);
  EXPECT_EQ(entry("t", 1).head, (EpochOffset{3, 1}));
  // Marking has moved head three times over, yet dirty still has its starting value: it belongs to
  // polling.
  EXPECT_EQ(entry("t", 1).dirty, (EpochOffset{-1, -1}));

  scriptCommits(fb_);
  ASSERT_FALSE(run(cl_->CommitMarkedOffsets(Context())));
  auto sent = commitsSent(fb_);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(committed(*sent[0])["t"][0], std::make_pair(-1, int64_t{5}));
  EXPECT_EQ(committed(*sent[0])["t"][1], std::make_pair(3, int64_t{1}));
  // Accepted: nothing is marked beyond what is committed any more.
  EXPECT_FALSE(cl_->MarkedOffsets().has_value());
  // With each head equal to its committed position there is nothing to commit. That counts as
  // success, and the count below shows that no second request went out.
  EXPECT_FALSE(run(cl_->CommitMarkedOffsets(Context())));
  EXPECT_EQ(commitsSent(fb_).size(), 1u);
}

// In the default mode a mark does not even create an entry, so the committed offsets are absent,
// not present with a value of -1. Committing marks is then a success that sends nothing.
TEST_F(GroupCommitTest, MarksAreIgnoredOutsideTheMarksMode) {
  start({});
  std::vector<std::shared_ptr<Record>> recs = {rec("t", 0, 4)};
  cl_->MarkCommitRecords(recs);
  EXPECT_FALSE(cl_->MarkedOffsets().has_value());
  EXPECT_FALSE(cl_->CommittedOffsets().has_value());
  EXPECT_FALSE(run(cl_->CommitMarkedOffsets(Context())));
  EXPECT_TRUE(commitsSent(fb_).empty());
}

TEST_F(GroupCommitTest, CommitRecordsSendsThePositionAfterTheHighestRecord) {
  start({});
  scriptCommits(fb_);
  // The records are out of order on purpose. Partition 0 of t has 5 and 9 in one epoch, giving 10.
  // Partition 1 has 20 in epoch 1 and 3 in epoch 2, giving 4. Topic u has offset 0, giving 1,
  // which shows that offset 0 is a real record.
  std::vector<std::shared_ptr<Record>> recs = {rec("t", 0, 5, 1), rec("t", 0, 9, 1),
                                               rec("t", 1, 20, 1), rec("t", 1, 3, 2),
                                               rec("u", 0, 0, 4)};
  ASSERT_FALSE(run(cl_->CommitRecords(Context(), recs)));
  auto sent = commitsSent(fb_);
  ASSERT_EQ(sent.size(), 1u);
  const kp::OffsetCommitRequest& req = *sent[0];
  EXPECT_EQ(req.GroupId, "g");
  // The generation and member ID come from the pair that start stored; the retention time of -1
  // leaves retention to the broker's own setting.
  EXPECT_EQ(req.GenerationIdOrMemberEpoch, 7);
  EXPECT_EQ(req.MemberId, "m-1");
  EXPECT_EQ(req.RetentionTimeMs, -1);
  auto got = committed(req);
  EXPECT_EQ(got["t"][0], std::make_pair(1, int64_t{10}));
  EXPECT_EQ(got["t"][1], std::make_pair(2, int64_t{4}));  // the higher epoch wins
  EXPECT_EQ(got["u"][0], std::make_pair(4, int64_t{1}));
  for (const auto& t : req.Topics) {
    for (const auto& p : t.Partitions) {
      EXPECT_EQ(p.CommitTimestamp, -1);
      // The member ID also travels as the metadata of each partition, beside its place in the
      // request header.
      EXPECT_EQ(p.CommittedMetadata, std::optional<std::string>("m-1"));
    }
  }
  // Nothing was tracked for these partitions, so the answer changes no positions.
  EXPECT_FALSE(cl_->CommittedOffsets().has_value());

  // No records: nothing sent.
  EXPECT_FALSE(run(cl_->CommitRecords(Context(), {})));
  // Still the one request from the first call.
  EXPECT_EQ(commitsSent(fb_).size(), 1u);
}

TEST_F(GroupCommitTest, APartitionErrorLeavesThatPartitionUncommitted) {
  start({GreedyAutoCommit()});
  // Partition 1 is refused with code 87 while partition 0 is accepted, both in the same answer.
  scriptCommits(fb_, [](const std::string&, int32_t p) -> int16_t { return p == 1 ? 87 : 0; });
  member()->updateUncommitted(polled("t", 0, 0, 3));
  member()->updateUncommitted(polled("t", 1, 0, 5));
  // Greedy mode has moved both heads at the poll, so one commit covers both partitions without
  // undirtyUncommitted being called first.
  Error err = run(cl_->CommitUncommittedOffsets(Context()));
  // The request itself was answered, so the error here comes from a partition's code. Callers
  // learn of a partial failure this way.
  EXPECT_TRUE(kerr::As(err) != nullptr) << err.message();
  // Records 0 to 3 give position 4, which is applied although its neighbour failed. Partition 1
  // keeps its starting value and so still shows as uncommitted below, at 6, ready for a later
  // commit.
  EXPECT_EQ(entry("t", 0).committed, (EpochOffset{0, 4}));
  EXPECT_EQ(entry("t", 1).committed, (EpochOffset{-1, -1}));
  std::optional<EpochOffsets> left = cl_->UncommittedOffsets();
  ASSERT_TRUE(left.has_value());
  EXPECT_EQ(left->size(), 1u);
  EXPECT_EQ(left->at("t").size(), 1u);
  EXPECT_EQ(left->at("t").at(1), (EpochOffset{0, 6}));
  EXPECT_EQ(log_->count("unable to commit offset for topic partition"), 1);
}

TEST_F(GroupCommitTest, CommitAnswersOfAnotherGenerationOrAfterTheSessionChangeNothing) {
  start({GreedyAutoCommit()});
  groupMember* g = member();
  g->updateUncommitted(polled("t", 0, 0, 3));
  // The request and answer are built by hand and passed straight to updateCommitted, which makes
  // it possible to present a generation the client would no longer send. The member is in
  // generation 7, so an answer for 6 is stale even though it reports success.
  kp::OffsetCommitRequest req;
  req.GenerationIdOrMemberEpoch = 6;
  kp::OffsetCommitRequest::OffsetCommitRequestTopic t;
  t.Name = "t";
  kp::OffsetCommitRequest::OffsetCommitRequestPartition p;
  p.PartitionIndex = 0;
  p.CommittedOffset = 4;
  p.CommittedLeaderEpoch = 0;
  t.Partitions.push_back(p);
  req.Topics.push_back(t);
  kp::OffsetCommitResponse resp = *answerAll(req);
  g->updateCommitted(req, resp);
  EXPECT_EQ(entry("t", 0).committed, (EpochOffset{-1, -1}));

  // A reply naming other partitions than asked changes nothing and is logged.
  req.GenerationIdOrMemberEpoch = 7;
  kp::OffsetCommitResponse wrong = *answerAll(req);
  // Repeating the partition makes the reply hold two partitions against one in the request. The
  // two are matched up by position, so a difference in length rules out applying any of it.
  wrong.Topics[0].Partitions.push_back(wrong.Topics[0].Partitions[0]);
  g->updateCommitted(req, wrong);
  EXPECT_EQ(entry("t", 0).committed, (EpochOffset{-1, -1}));
  EXPECT_EQ(log_->count("broker replied to our OffsetCommitRequest incorrectly! Topic at request "
                        "index 0: t, reply at index: t; num partitions on request topic: 1, in "
                        "reply: 2, we cannot handle this!"),
            1);

  // The same request and answer with nothing wrong are applied now, which shows that the two
  // refusals above came from the generation and the mismatch.
  g->updateCommitted(req, resp);
  EXPECT_EQ(entry("t", 0).committed, (EpochOffset{0, 4}));

  {
    std::lock_guard lock(g->mu);
    // An absent map marks the end of the session. It differs from an empty one, and a late answer
    // must not create it again.
    g->uncommitted.reset();
  }
  g->updateCommitted(req, resp);
  EXPECT_EQ(log_->count("received an OffsetCommitResponse after our group session has ended, "
                        "unable to handle this (were we kicked from the group?)"),
            1);
}

// Topic x is not in the group's set, so its position is dropped. The moved partitions come back as
// start offsets, with offset and epoch, ready for reassigning.
TEST_F(GroupCommitTest, SetOffsetsReportsOnlyMovedPartitionsOfGroupTopics) {
  start({});
  groupMember* g = member();
  std::optional<PartitionOffsets> moved =
      g->getSetAssigns({{"t", {{0, {1, 5}}, {1, {1, 6}}}}, {"x", {{0, {1, 1}}}}}, {"t"});
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(moved->count("x"), 0u);
  EXPECT_EQ(moved->at("t").at(0).at, 5);
  EXPECT_EQ(moved->at("t").at(0).epoch, 1);
  EXPECT_EQ(entry("t", 1).committed, (EpochOffset{1, 6}));
  // The same positions again move nothing.
  EXPECT_FALSE(g->getSetAssigns({{"t", {{0, {1, 5}}}}}, {"t"}).has_value());
  // The second call named partition 0 alone, and partition 1 is still tracked: setting offsets
  // merges into the map and does not replace it.
  EXPECT_EQ(cl_->CommittedOffsets()->at("t").size(), 2u);
}

// The client here has no consumer group. Calls that return an error refuse, except
// CommitMarkedOffsets, which finds no marks and succeeds.
TEST(GroupCommitNoGroup, CommitsRefuseAndReadsAreAbsent) {
  FakeBroker fb(1, {});
  auto made = NewClient({SeedBrokers({fb.Address(1)})});
  ASSERT_TRUE(made.ok());
  std::shared_ptr<Client> cl = *made;
  EXPECT_EQ(run(cl->CommitUncommittedOffsets(Context())).message(),
            "invalid group function call when not assigned a group");
  EXPECT_EQ(run(cl->CommitRecords(Context(), {rec("t", 0, 1)})).message(),
            "invalid group function call when not assigned a group");
  EXPECT_FALSE(run(cl->CommitMarkedOffsets(Context())));
  Error got;
  // CommitOffsets reports the refusal through its callback. The callback still gets a request and
  // a response that are not null, with generation -1, so it may read both without checking. The
  // plain variable got is read once run returns, so the callback must have finished by then.
  run(cl->CommitOffsets(Context(), {{"t", {{0, {0, 1}}}}},
                        [&got](Client*, const kp::OffsetCommitRequest* req,
                               const kp::OffsetCommitResponse* resp, Error err) {
                          EXPECT_EQ(req->GenerationIdOrMemberEpoch, -1);
                          EXPECT_TRUE(resp != nullptr);
                          got = err;
                        }));
  EXPECT_EQ(got.message(), "invalid group function call when not assigned a group");
  EXPECT_FALSE(cl->UncommittedOffsets().has_value());
  EXPECT_FALSE(cl->MarkedOffsets().has_value());
  EXPECT_FALSE(cl->CommittedOffsets().has_value());
  // The same values as a groupMemberGenT that was never stored to: an empty member ID and
  // generation -1.
  EXPECT_EQ(cl->GroupMetadata(), std::make_pair(std::string(), int32_t{-1}));
  run(cl->Close());
}

// Group offsets added to a transaction make its end an EndTxn even when nothing was produced;
// the flag is cleared with the end.
TEST(GroupTxn, OffsetsAddedToTheTransactionEndItAndAreClearedWithIt) {
  FakeBroker fb(1, {});
  scriptCoordinators(fb, {});
  // Starting a transaction needs a producer ID, so the broker gives one out. The error code keeps
  // its default, which the client takes as success.
  fb.Handle(22, [](int32_t, const kp::DecodedRequest&) {
    auto resp = std::make_unique<kp::InitProducerIdResponse>();
    resp->ProducerId = 7;
    return resp;
  });
  // Atomic because the handler runs on the broker's side while the test reads the count.
  std::atomic<int> ends{0};
  fb.Handle(26, [&ends](int32_t, const kp::DecodedRequest&) {
    ++ends;
    return std::make_unique<kp::EndTxnResponse>();
  });
  auto log = std::make_shared<testutil::recordingLogger>();
  auto made = NewClient(
      {SeedBrokers({fb.Address(1)}), ConsumerGroup("g"), TransactionalID("tx"), WithLogger(log)});
  ASSERT_TRUE(made.ok()) << made.error().message();
  std::shared_ptr<Client> cl = *made;
  ASSERT_FALSE(run(cl->BeginTransaction()));
  // Sets the flag directly in place of adding offsets through a group commit, so the test depends
  // on the flag alone and no record is produced.
  cl->consumer->g->offsetsAddedToTxn.store(true);
  Error err = run(cl->EndTransaction(Context(), true));
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(ends.load(), 1);
  EXPECT_FALSE(cl->consumer->g->offsetsAddedToTxn.load());

  // The second transaction has neither records nor the flag. If the first end had left the flag
  // set, this one would send another EndTxn and ends would reach 2.
  ASSERT_FALSE(run(cl->BeginTransaction()));
  EXPECT_FALSE(run(cl->EndTransaction(Context(), true)));
  EXPECT_EQ(ends.load(), 1);
  EXPECT_EQ(log->count("no records were produced during the commit; thus no transaction was "
                       "began; ending without doing anything"),
            1);
  // The client does have a group, so the line meant for producers without one must not appear.
  EXPECT_EQ(log->count("transaction ending, no group loaded; this must be a producer-only "
                       "transaction, not consume-modify-produce EOS"),
            0);
  run(cl->Close());
  EXPECT_TRUE(fb.Failures().empty()) << fb.Failures().front();
}

TEST_F(GroupCommitTest, EmptyPositionsSendNothingAndTheCallbackGetsAnEmptyRequest) {
  start({});
  // A topic with no partitions is dropped from the request, so the callback sees zero topics and
  // not one empty topic. The promise also guards against a second call of the callback, as
  // set_value throws when used twice.
  std::promise<std::pair<size_t, Error>> p;
  run(cl_->CommitOffsetsSync(Context(), {{"t", {}}},
                             [&p](Client*, const kp::OffsetCommitRequest* req,
                                  const kp::OffsetCommitResponse*, Error err) {
                               p.set_value({req->Topics.size(), err});
                             }));
  auto got = p.get_future().get();
  EXPECT_EQ(got.first, 0u);
  EXPECT_FALSE(got.second);
  EXPECT_TRUE(commitsSent(fb_).empty());
}

TEST_F(GroupCommitTest, ASecondCommitCancelsTheOneInFlight) {
  start({});
  std::latch held(1);
  std::atomic<int> answered{0};
  fb_.Handle(kOffsetCommit, [&held, &answered](int32_t, const kp::DecodedRequest& d) {
    // The first commit's answer waits until the test lets it go.
    if (answered.fetch_add(1) == 0) held.wait();
    return answerAll(dynamic_cast<kp::OffsetCommitRequest&>(*d.request));
  });
  std::promise<Error> first, second;
  // Builds a callback that hands its error to the given promise. It keeps a pointer, so the
  // promise must outlive the callback; the test ensures this by waiting for both futures.
  auto cb = [](std::promise<Error>* p) {
    return [p](Client*, const kp::OffsetCommitRequest*, const kp::OffsetCommitResponse*,
               Error err) { p->set_value(err); };
  };
  run(cl_->CommitOffsets(Context(), {{"t", {{0, {0, 1}}}}}, cb(&first)));
  // The first request must have reached the broker before the second commit is issued. Otherwise
  // it could be cancelled before being sent, and two requests would not be seen below.
  ASSERT_TRUE(fb_.WaitForRequest(kOffsetCommit, 1, 20s));
  run(cl_->CommitOffsets(Context(), {{"t", {{0, {0, 2}}}}}, cb(&second)));
  // Read while the broker still holds the first answer. If the cancelled caller had to wait for
  // that answer, this line would never return, because the latch is released after it.
  Error firstErr = first.get_future().get();
  EXPECT_TRUE(vt::core::Is(firstErr, vt::core::ErrCanceled())) << firstErr.message();
  held.count_down();
  EXPECT_FALSE(second.get_future().get());
  auto sent = commitsSent(fb_);
  // Both requests reached the broker: cancelling ended the first caller's wait but did not take
  // back the request. The second, with offset 2, is the last the coordinator sees.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(committed(*sent[1])["t"][0].second, 2);
  EXPECT_GE(log_->count("canceling prior commit to issue another"), 1);
}

TEST_F(GroupCommitTest, ACommitWaitingForAJoinGivesUpWithItsContextAndSendsNothing) {
  start({});
  groupMember* g = member();
  // The exclusive lock plays a join and sync in progress, which holds back the shared lock a
  // commit needs.
  ASSERT_FALSE(run(g->noCommitDuringJoinAndSync.Lock(bounded())));
  std::pair<Context, vt::core::CancelFunc> ctx = vt::core::WithCancel(Context());
  std::promise<Error> got;
  // The synchronous commit blocks in run until its callback has been called, so it needs a thread
  // of its own while the test cancels it.
  std::thread caller([&] {
    run(cl_->CommitOffsetsSync(
        ctx.first, {{"t", {{0, {0, 1}}}}},
        [&got](Client*, const kp::OffsetCommitRequest*, const kp::OffsetCommitResponse*,
               Error err) { got.set_value(err); }));
  });
  // The log line shows that the call has begun, so the cancel does not simply reach it before it
  // starts.
  ASSERT_TRUE(testutil::eventually([&] { return log_->count("in CommitOffsetsSync") == 1; }));
  ctx.second();
  // The callback still runs when the commit gives up on the lock, so a caller waiting for an
  // outcome gets one. The join's lock is still held at this point.
  EXPECT_TRUE(vt::core::Is(got.get_future().get(), vt::core::ErrCanceled()));
  caller.join();
  g->noCommitDuringJoinAndSync.Unlock();
  // Giving up must not leave a shared hold behind; a leaked reader would block the next join.
  EXPECT_EQ(g->noCommitDuringJoinAndSync.Readers(), 0);
  EXPECT_TRUE(commitsSent(fb_).empty());
  EXPECT_EQ(log_->count("not grabbing mu because context canceled"), 1);
}

TEST_F(GroupCommitTest, AutocommitTicksOnTheClockAndSkipsWhenNothingIsNew) {
  vt::core::FakeClock& clock = clock_;
  start({AutoCommitInterval(2s)}, &clock);
  scriptCommits(fb_);
  groupMember* g = member();
  g->updateUncommitted(polled("t", 0, 0, 9));
  // In the default mode polling alone leaves head behind, and the tick would find nothing to
  // commit. This moves head to 10, after records 0 to 9.
  g->undirtyUncommitted();
  g->startAutocommit();
  // One second of a two-second interval, so no tick is due; the next second completes it.
  clock.Advance(1s);
  EXPECT_TRUE(commitsSent(fb_).empty());
  clock.Advance(1s);
  ASSERT_TRUE(fb_.WaitForRequest(kOffsetCommit, 1, 20s));
  // Waits until the answer has been applied, not just until the request was seen. Otherwise the
  // next tick could come while offset 10 still counts as uncommitted, and commit it again.
  ASSERT_TRUE(testutil::eventually([&] { return entry("t", 0).committed.Offset == 10; }));
  EXPECT_EQ(committed(*commitsSent(fb_)[0])["t"][0], std::make_pair(0, int64_t{10}));

  // Nothing new: the next tick skips.
  clock.Advance(2s);
  ASSERT_TRUE(testutil::eventually(
      [&] { return log_->count("skipping autocommit due to no offsets to commit") == 1; }));
  EXPECT_EQ(commitsSent(fb_).size(), 1u);

  // A tick while a join and sync holds the lock waits until it is released.
  g->updateUncommitted(polled("t", 0, 10, 11));
  g->undirtyUncommitted();
  ASSERT_FALSE(run(g->noCommitDuringJoinAndSync.Lock(bounded())));
  clock.Advance(2s);
  EXPECT_EQ(commitsSent(fb_).size(), 1u);
  g->noCommitDuringJoinAndSync.Unlock();
  ASSERT_TRUE(fb_.WaitForRequest(kOffsetCommit, 2, 20s));
  ASSERT_TRUE(testutil::eventually([&] { return entry("t", 0).committed.Offset == 12; }));
}

// OffsetFetch answers: partition -> (committed offset, leader epoch, error code), per topic.
using fetchAnswer = std::map<std::string, std::map<int32_t, std::tuple<int64_t, int32_t, int16_t>>>;
// answerFor receives the number of earlier fetches under this script, starting at 0, so an answer
// can change between tries. The counter is shared because the handler may be copied, and it begins
// again with each call of this function. The answer is put in the response's Groups.
void scriptOffsetFetches(FakeBroker& fb, std::function<fetchAnswer(int n)> answerFor) {
  auto calls = std::make_shared<std::atomic<int>>(0);
  fb.Handle(9, [answerFor, calls](int32_t, const kp::DecodedRequest&) {
    auto resp = std::make_unique<kp::OffsetFetchResponse>();
    kp::OffsetFetchResponse::OffsetFetchResponseGroup g;
    g.GroupId = "g";
    for (const auto& t : answerFor(calls->fetch_add(1))) {
      kp::OffsetFetchResponse::OffsetFetchResponseTopics rt;
      rt.Name = t.first;
      for (const auto& p : t.second) {
        kp::OffsetFetchResponse::OffsetFetchResponsePartitions rp;
        rp.PartitionIndex = p.first;
        rp.CommittedOffset = std::get<0>(p.second);
        rp.CommittedLeaderEpoch = std::get<1>(p.second);
        rp.ErrorCode = std::get<2>(p.second);
        rt.Partitions.push_back(rp);
      }
      g.Topics.push_back(rt);
    }
    resp->Groups.push_back(g);
    return resp;
  });
}

std::shared_ptr<topicsPartitions> topicSet(std::vector<std::string> names) {
  auto tps = std::make_shared<topicsPartitions>();
  tps->storeTopics(names);
  return tps;
}

TEST_F(GroupCommitTest, CommittedOffsetsBecomeStartPositionsAndSeedOnlyExactOffsets) {
  // The callback is handed the topics at the top level of the response, although the script fills
  // Groups. It counts 2 because it runs before topic x is left out.
  std::atomic<int> fetched{0};
  start({ConsumeResetOffset(NewOffset().AtEnd()),
         OnOffsetsFetched([&fetched](Context, Client*, const kp::OffsetFetchResponse& r) {
           fetched += static_cast<int>(r.Topics.size());
           return Error();
         })});
  scriptOffsetFetches(fb_, [](int) {
    // Partition 0 of t has offset 5 in epoch 3 committed. Partition 1 has -1, meaning nothing
    // committed, and takes the configured reset offset, the end. Topic x was assigned but is not
    // in the topic set passed below.
    return fetchAnswer{{"t", {{0, {5, 3, 0}}, {1, {-1, -1, 0}}}}, {"x", {{0, {9, 1, 0}}}}};
  });
  vt::core::Result<PartitionOffsets> got =
      run(member()->loadCommittedOffsets(Context(), {{"t", {0, 1}}, {"x", {0}}}, topicSet({"t"})));
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->count("x"), 0u);
  EXPECT_EQ(got->at("t").at(0).at, 5);
  EXPECT_EQ(got->at("t").at(0).epoch, 3);
  EXPECT_EQ(got->at("t").at(1), NewOffset().AtEnd());
  EXPECT_EQ(fetched.load(), 2);
  EXPECT_EQ(log_->count("member was assigned topic that we did not ask for in ConsumeTopics! "
                        "skipping assigning this topic!"),
            1);

  PartitionOffsets seeded = *got;
  // Adds a timestamp position by hand, so that seeding meets an exact offset, the end and a
  // timestamp in one map.
  seeded["t"][2] = NewOffset().AfterMilli(1'700'000'000'000);
  {
    // seedUncommittedLocked needs mu held by its caller. The block ends before entry is called,
    // which takes mu itself.
    std::lock_guard lock(member()->mu);
    member()->seedUncommittedLocked(seeded);
  }
  EXPECT_EQ(entry("t", 0).head, (EpochOffset{3, 5}));
  EXPECT_EQ(cl_->CommittedOffsets()->at("t").size(), 1u);  // neither the end nor the timestamp
}

TEST_F(GroupCommitTest, UnstableOffsetsAreAskedAgainAfterASecondForEveryPartition) {
  start({}, &clock_);
  scriptOffsetFetches(fb_, [](int n) {
    // The first fetch reports partition 1 as unstable with code 88; later ones accept it.
    // Partition 0 is good both times.
    return fetchAnswer{{"t", {{0, {5, 0, 0}}, {1, {7, 0, static_cast<int16_t>(n == 0 ? 88 : 0)}}}}};
  });
  // The load waits on the stepped clock, so it runs on another thread while this one moves the
  // time forward.
  std::future<vt::core::Result<PartitionOffsets>> got = std::async(std::launch::async, [&] {
    return run(member()->loadCommittedOffsets(Context(), {{"t", {0, 1}}}, topicSet({"t"})));
  });
  ASSERT_TRUE(testutil::eventually([&] {
    return log_->count("fetch offsets failed with UnstableOffsetCommit, waiting 1s and retrying") ==
           1;
  }));
  // The retry waits a second of the client's clock from the log line on, not less.
  int steps = 0;
  // Each step adds 100 ms to the client's clock and gives the other thread up to 5 ms of real time
  // to react. The limit of 1000 steps bounds the loop if the retry never finishes.
  while (got.wait_for(0s) != std::future_status::ready && steps < 1000) {
    clock_.Advance(100ms);
    ++steps;
    got.wait_for(5ms);
  }
  // Ten steps of 100 ms make the one second. More are allowed, since the wait may begin after the
  // first steps have passed.
  EXPECT_GE(steps, 10);
  vt::core::Result<PartitionOffsets> r = got.get();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->at("t").at(1).at, 7);
  int asked = 0;
  for (const auto& f : fb_.Frames()) {
    if (f.key != 9) continue;
    ++asked;
    auto d = kp::DecodeRequest(f.frame);
    ASSERT_TRUE(d.ok());
    auto& req = dynamic_cast<kp::OffsetFetchRequest&>(*d->request);
    // The request may carry its topics directly or inside Groups, depending on the form the client
    // sent. Counting both covers either: with Groups filled, an empty list takes the place of
    // Topics.
    const auto& topics = req.Groups.empty()
                             ? *req.Topics
                             : std::vector<kp::OffsetFetchRequest::OffsetFetchRequestTopic>{};
    size_t parts = 0;
    for (const auto& t : topics) parts += t.PartitionIndexes.size();
    for (const auto& g : req.Groups) {
      for (const auto& t : *g.Topics) parts += t.PartitionIndexes.size();
    }
    // The retry asks for both partitions again, not just for the one that was unstable.
    EXPECT_EQ(parts, 2u);
  }
  EXPECT_EQ(asked, 2);
}

// Three places where a load can fail: a partition's code, the offsets-fetched callback and the
// adjusting callback. Each case needs a new client, because the callbacks are client options.
TEST_F(GroupCommitTest, FetchedOffsetErrorsEndTheLoad) {
  struct errCase {
    const char* name;
    std::vector<Opt> opts;
    std::function<fetchAnswer(int)> answer;
    std::string want;
  };
  std::vector<errCase> cases;
  cases.push_back({"partition error",
                   {},
                   [](int) {
                     // Partition 0 is good and partition 1 has code 3. The whole load fails; no
                     // partial result is returned for partition 0.
                     return fetchAnswer{{"t", {{0, {5, 0, 0}}, {1, {0, 0, 3}}}}};
                   },
                   "UNKNOWN_TOPIC_OR_PARTITION"});
  cases.push_back({"offsets-fetched callback",
                   {OnOffsetsFetched([](Context, Client*, const kp::OffsetFetchResponse&) {
                     return Error("not now");
                   })},
                   [](int) {
                     return fetchAnswer{{"t", {{0, {5, 0, 0}}, {1, {6, 0, 0}}}}};
                   },
                   "not now"});
  cases.push_back(
      {"adjusting callback",
       {AdjustFetchOffsetsFn([](Context, PartitionOffsets) -> vt::core::Result<PartitionOffsets> {
         return Error("cannot adjust");
       })},
       [](int) {
         return fetchAnswer{{"t", {{0, {5, 0, 0}}, {1, {6, 0, 0}}}}};
       },
       "cannot adjust"});
  for (errCase& c : cases) {
    SCOPED_TRACE(c.name);
    start(std::move(c.opts));
    scriptOffsetFetches(fb_, c.answer);
    vt::core::Result<PartitionOffsets> got =
        run(member()->loadCommittedOffsets(Context(), {{"t", {0, 1}}}, topicSet({"t"})));
    ASSERT_FALSE(got.ok());
    // Looks for the text inside the message, so the error may carry more context around it.
    EXPECT_NE(got.error().message().find(c.want), std::string::npos) << got.error().message();
    run(cl_->Close());
    cl_.reset();
  }
}

// The coordinator's answer decides where owned partitions start, never which partitions are
// owned: a partition or topic it adds is not consumed (another member may own it), and one it
// leaves out fails the load instead of staying silently unconsumed.
TEST_F(GroupCommitTest, OffsetFetchAnswersAreHeldToWhatWasAsked) {
  start({});
  scriptOffsetFetches(fb_, [](int) {
    // Partition 1 of t and topic u are extras, as the load below asks for partition 0 of t alone.
    // Topic u is in the topic set, so it is not that filter which drops it but the check against
    // what was asked.
    return fetchAnswer{{"t", {{0, {5, 0, 0}}, {1, {8, 0, 0}}}}, {"u", {{0, {3, 0, 0}}}}};
  });
  vt::core::Result<PartitionOffsets> got =
      run(member()->loadCommittedOffsets(Context(), {{"t", {0}}}, topicSet({"t", "u"})));
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_EQ(got->size(), 1u);
  ASSERT_EQ(got->at("t").size(), 1u);
  EXPECT_EQ(got->at("t").at(0).at, 5);

  // Now partition 1 is asked for and missing from the answer. The load must report an error and
  // not return partition 0 alone.
  scriptOffsetFetches(fb_, [](int) { return fetchAnswer{{"t", {{0, {5, 0, 0}}}}}; });
  got = run(member()->loadCommittedOffsets(Context(), {{"t", {0, 1}}}, topicSet({"t"})));
  EXPECT_FALSE(got.ok());
}

TEST_F(GroupCommitTest, AdjustedOffsetsReplaceTheFetchedOnes) {
  start(
      {AdjustFetchOffsetsFn([](Context, PartitionOffsets o) -> vt::core::Result<PartitionOffsets> {
        // The callback changes its own copy of the map and returns it whole. What it returns is
        // used, so the load gives 100 and not the fetched 5.
        o["t"][0] = NewOffset().At(100);
        return o;
      })});
  scriptOffsetFetches(fb_, [](int) { return fetchAnswer{{"t", {{0, {5, 0, 0}}}}}; });
  vt::core::Result<PartitionOffsets> got =
      run(member()->loadCommittedOffsets(Context(), {{"t", {0}}}, topicSet({"t"})));
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->at("t").at(0).at, 100);
}

}  // namespace
}  // namespace zolvane::zir
