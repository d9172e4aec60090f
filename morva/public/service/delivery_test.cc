// Delivery through streams built from YAML and run to their end or stopped: what the source is
// told of each message, what a failing output's nacks turn into with and without replays and
// behind a buffer, how output batching groups what it is given, how many writes an output keeps
// in flight, and what a stop leaves delivered or unacknowledged. The recording components are
// the test plug-ins.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "morva/internal/component/test_util.h"
#include "morva/public/service/stream.h"
#include "morva/public/service/test_util.h"
#include "morva/public/service/testplugins/plugins.h"
#include "morva/public/service/teststreams/streams.h"
#include "pkg/core/event.h"
#include "pkg/core/executor.h"
#include "pkg/xsync/wait.h"

namespace morva::pub::service {
namespace {

using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::UnorderedElementsAre;
using vt::core::Context;
using vt::core::Error;
using vt::core::Result;
using vt::core::Task;

[[maybe_unused]] const bool kRecordsReset = ResetBeforeEachTest(testplugins::ResetRecords);

EnvironmentPtr Env() { return teststreams::NewTestEnvironment(nullptr); }

std::vector<std::string> Written(const std::string& record) {
  std::shared_ptr<testplugins::Record> rec = testplugins::RecordFor(record);
  std::lock_guard lock(rec->mu);
  return rec->written;
}

// A source without replays hears of every message once: a delivered one only after its write, a
// refused one with the output's error.
TEST(Delivery, EachSourceMessageIsAnsweredOnceAndOnlyAfterItsWrite) {
  for (int in_flight : {1, 4}) {
    SCOPED_TRACE(in_flight);
    testplugins::ResetRecords();
    Error err = teststreams::BuildAndRun(Env(),
                                         "input:\n"
                                         "  test_lines: {lines: [a, b, c, d], record: once}\n"
                                         "output:\n"
                                         "  test_flaky:\n"
                                         "    record: once\n"
                                         "    fail_always: [b]\n"
                                         "    max_in_flight: " +
                                             std::to_string(in_flight) + "\n");
    ASSERT_FALSE(err) << err.message();
    std::shared_ptr<testplugins::Record> rec = testplugins::RecordFor("once");
    std::lock_guard lock(rec->mu);
    EXPECT_THAT(rec->written, UnorderedElementsAre("a", "c", "d"));
    std::map<std::string, int> acks;
    for (size_t i = 0; i < rec->events.size(); ++i) {
      const std::string& e = rec->events[i];
      if (!e.starts_with("ack:")) continue;
      std::string line = e.substr(4, 1);
      acks[e.substr(4)]++;
      if (line == "b") continue;
      auto write = std::find(rec->events.begin(), rec->events.end(), "write:" + line);
      EXPECT_TRUE(write < rec->events.begin() + static_cast<std::ptrdiff_t>(i))
          << "acknowledged before written: " << line;
    }
    EXPECT_EQ(acks, (std::map<std::string, int>{{"a", 1}, {"b:refused b", 1}, {"c", 1}, {"d", 1}}));
  }
}

// With `auto_replay_nacks` the refused messages come back until written, and only they: each
// message is written once, also when it was refused as one of a batch. Without it, they are
// dropped. Either way the stream ends once its input has.
TEST(Delivery, NackedMessagesAreReplayedAloneUntilWrittenUnlessReplaysAreOff) {
  struct Row {
    bool replay;
    int batch_size;
    std::vector<std::string> written;
  };
  for (const Row& r : std::vector<Row>{
           {true, 1, {"1", "2", "3", "4", "5", "6"}},
           {true, 3, {"1", "2", "3", "4", "5", "6"}},
           {false, 1, {"1", "3", "4", "6"}},
           {false, 3, {"1", "3", "4", "6"}},
       }) {
    // A counter of its own for each row and round: the mapping's counters live as long as the
    // process.
    static int round = 0;
    const std::string name = "replay_" + std::to_string(r.replay) + "_" +
                             std::to_string(r.batch_size) + "_" + std::to_string(round++);
    SCOPED_TRACE(name);
    testplugins::ResetRecords();
    Error err = teststreams::BuildAndRun(Env(),
                                         "input:\n"
                                         "  generate:\n"
                                         "    count: 6\n"
                                         "    interval: \"\"\n"
                                         "    batch_size: " +
                                             std::to_string(r.batch_size) +
                                             "\n"
                                             "    auto_replay_nacks: " +
                                             (r.replay ? "true" : "false") +
                                             "\n"
                                             "    mapping: 'root = count(\"" +
                                             name +
                                             "\")'\n"
                                             "output:\n"
                                             "  test_flaky:\n"
                                             "    record: replay\n"
                                             "    fail_once: [\"2\", \"5\"]\n");
    ASSERT_FALSE(err) << err.message();
    std::vector<std::string> got = Written("replay");
    std::sort(got.begin(), got.end());
    EXPECT_THAT(got, ElementsAreArray(r.written));
  }
}

// A refused message that an archive made of several read messages stands for all of them, but
// carries the trace of the first alone: the replay brings back the whole batch read, not only
// that first message. The archive is made in a switch case, and after a group_by's fan-out.
TEST(Delivery, ARefusedArchiveReplaysEveryMessageItHolds) {
  struct Case {
    std::string name, processors;
    std::vector<std::string> want;  // sorted
  };
  const std::vector<Case> cases = {
      {"switch",
       "    - switch:\n"
       "        - check: 'content() == \"a\" || content() == \"c\"'\n"
       "          processors:\n"
       "            - archive: {format: lines}\n",
       {"a\nc", "b", "b", "d", "d"}},
      // The other group is written again with the replayed batch.
      {"group_by",
       "    - group_by:\n"
       "        - check: 'content() == \"a\" || content() == \"c\"'\n"
       "    - archive: {format: lines}\n",
       {"a\nc", "b\nd", "b\nd"}},
  };
  // A counter of its own for each run: the mapping's counters live as long as the process.
  static int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string record = "arch_" + std::to_string(run);
    const std::string mapping =
        "root = [\"a\", \"b\", \"c\", \"d\"].index(count(\"refused_archive_" +
        std::to_string(run++) + "\") - 1)";
    Error err = teststreams::BuildAndRun(Env(),
                                         "input:\n"
                                         "  generate:\n"
                                         "    count: 4\n"
                                         "    interval: \"\"\n"
                                         "    batch_size: 4\n"
                                         "    mapping: '" +
                                             mapping +
                                             "'\n"
                                             "pipeline:\n"
                                             "  processors:\n" +
                                             c.processors +
                                             "output:\n"
                                             "  test_flaky: {record: " +
                                             record + ", fail_once: [\"a\\nc\"]}\n");
    ASSERT_FALSE(err) << err.message();
    std::vector<std::string> got = Written(record);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.want);
  }
}

// An input's batch policy joins whole transactions into batches, and each transaction hears the
// result of the batch it went out in, once: the refused batch fails its two lines, the written
// ones succeed.
TEST(Delivery, AnInputBatchsResultReachesEachTransactionInItOnce) {
  Error err =
      teststreams::BuildAndRun(Env(),
                               "input:\n"
                               "  broker:\n"
                               "    inputs:\n"
                               "      - test_lines: {lines: [a, bb, ccc, d, e], record: ib}\n"
                               "    batching:\n"
                               "      byte_size: 3\n"
                               "      processors:\n"
                               "        - archive: {format: lines}\n"
                               "output:\n"
                               "  test_flaky: {record: ib, fail_always: [\"d\\ne\"]}\n");
  ASSERT_FALSE(err) << err.message();
  EXPECT_THAT(Written("ib"), ElementsAre("a\nbb", "ccc"));
  std::shared_ptr<testplugins::Record> rec = testplugins::RecordFor("ib");
  std::lock_guard lock(rec->mu);
  std::map<std::string, int> acks;
  for (const std::string& e : rec->events) {
    if (e.starts_with("ack:")) acks[e.substr(4)]++;
  }
  EXPECT_EQ(acks,
            (std::map<std::string, int>{
                {"a", 1}, {"bb", 1}, {"ccc", 1}, {"d:refused d\ne", 1}, {"e:refused d\ne", 1}}));
}

// Behind a buffer the source is answered once the buffer holds its message, and the buffer
// keeps what the output refused until it is written: each message reaches the output once, and
// the stream ends once the buffer has drained.
TEST(Delivery, ABufferedStreamRetriesWhatTheOutputRefusedAndDrainsAtTheEnd) {
  Error err = teststreams::BuildAndRun(Env(),
                                       "input:\n"
                                       "  test_lines: {lines: [a, b, c, d, e], record: buf}\n"
                                       "buffer:\n"
                                       "  memory: {}\n"
                                       "output:\n"
                                       "  test_flaky: {record: buf, fail_once: [b, d]}\n");
  ASSERT_FALSE(err) << err.message();
  EXPECT_THAT(Written("buf"), UnorderedElementsAre("a", "b", "c", "d", "e"));
  std::shared_ptr<testplugins::Record> rec = testplugins::RecordFor("buf");
  std::lock_guard lock(rec->mu);
  EXPECT_THAT(rec->acks, ElementsAre("", "", "", "", ""));
}

// The batch policy of an output groups the messages by each of its triggers, and hands on what
// it holds when the input ends. `archive` at the flush shows each batch as one message.
TEST(Delivery, OutputBatchingFlushesByEachTriggerAndAtTheEnd) {
  struct Row {
    std::string policy;
    std::vector<std::string> batches;
  };
  for (const Row& r : std::vector<Row>{
           {"count: 2", {"a\nbb", "ccc\nd", "e"}},
           {"byte_size: 3", {"a\nbb", "ccc", "d\ne"}},
           {"check: 'content() == \"ccc\"'", {"a\nbb\nccc", "d\ne"}},
           {"count: 100\n      period: 1h", {"a\nbb\nccc\nd\ne"}},
       }) {
    SCOPED_TRACE(r.policy);
    testplugins::ResetRecords();
    Error err = teststreams::BuildAndRun(Env(),
                                         "input:\n"
                                         "  test_lines: {lines: [a, bb, ccc, d, e], record: pol}\n"
                                         "output:\n"
                                         "  test_batch_collect:\n"
                                         "    record: pol\n"
                                         "    max_in_flight: 1\n"
                                         "    batching:\n"
                                         "      " +
                                             r.policy +
                                             "\n"
                                             "      processors:\n"
                                             "        - archive: {format: lines}\n");
    ASSERT_FALSE(err) << err.message();
    EXPECT_THAT(Written("pol"), ElementsAreArray(r.batches));
    std::shared_ptr<testplugins::Record> rec = testplugins::RecordFor("pol");
    std::lock_guard lock(rec->mu);
    EXPECT_THAT(rec->acks, ElementsAre("", "", "", "", ""));
  }
}

// A host's stop in mid-stream drains it: every line handed on is written once, held in a partial
// batch or not, and acknowledged once as delivered, before the stop returns. The one batch the
// reader may have read at the moment of the stop is neither handed on nor answered, so its
// source keeps it unacknowledged.
TEST(Delivery, AStopInMidStreamDeliversEverythingHandedOnIncludingAPartialBatch) {
  std::string lines = "[";
  for (int i = 0; i < 3000; i++) lines += (i ? ", l" : "l") + std::to_string(i);
  lines += "]";
  StreamBuilder b(Env());
  ASSERT_FALSE(
      b.SetYAML("input:\n"
                "  test_lines: {record: mid, lines: " +
                lines +
                "}\n"
                "output:\n"
                "  test_batch_collect:\n"
                "    record: mid\n"
                "    max_in_flight: 1\n"
                "    batching: {count: 1000, period: 1h}\n"));
  auto s = vt::core::RunSync(b.Build());
  ASSERT_TRUE(s.ok()) << s.error().message();
  std::shared_ptr<testplugins::Record> rec = testplugins::RecordFor("mid");
  std::promise<Error> ran;
  std::future<Error> run_result = ran.get_future();
  vt::core::Spawn([](std::shared_ptr<Stream> st, std::promise<Error>* out) -> Task<void> {
    Error err = co_await st->Run(Context::Background());
    out->set_value(err);
  }(*s, &ran));
  ASSERT_TRUE(component::testing::Eventually([&] {
    std::lock_guard lock(rec->mu);
    return !rec->events.empty();
  }));

  Error stopped = vt::core::RunSync((*s)->Stop(Context::Background()));
  EXPECT_FALSE(stopped) << stopped.message();
  Error run_err = run_result.get();
  EXPECT_FALSE(run_err) << run_err.message();
  std::lock_guard lock(rec->mu);
  std::vector<std::string> read;
  std::map<std::string, int> acks;
  for (const std::string& e : rec->events) {
    if (e.starts_with("read:")) read.push_back(e.substr(5));
    if (e.starts_with("ack:")) acks[e.substr(4)]++;
  }
  std::vector<std::string> delivered = read;
  if (delivered.size() == rec->written.size() + 1) delivered.pop_back();
  EXPECT_THAT(rec->written, ElementsAreArray(delivered));
  std::map<std::string, int> each_once;
  for (const std::string& l : delivered) each_once[l] = 1;
  EXPECT_EQ(acks, each_once);
}

// What test_overlap saw: the writes in flight now and at most, and the messages written.
struct Overlaps {
  std::mutex mu;
  int now = 0;
  int peak = 0;
  std::vector<std::string> written;
  vt::core::Event all_in;  // set once `want` writes were in flight together
  int want = 0;
};

// Holds each write until `want` writes are in flight together (for at most ten seconds, then
// fails it), so that a stream which never lets that many overlap fails its writes instead of
// passing by chance.
class Overlapping final : public Output {
 public:
  explicit Overlapping(std::shared_ptr<Overlaps> o) : o_(std::move(o)) {}
  Task<Error> Connect(Context) override { co_return Error(); }
  Task<Error> Write(Context ctx, Message m) override {
    {
      std::lock_guard lock(o_->mu);
      o_->peak = std::max(o_->peak, ++o_->now);
      if (o_->now >= o_->want) o_->all_in.Set();
    }
    auto bounded = vt::core::WithTimeout(ctx, std::chrono::seconds(10));
    vt::core::Event all_in = o_->all_in;
    Error waited = co_await vt::xsync::AwaitEvent(all_in, bounded.first);
    bounded.second();
    std::lock_guard lock(o_->mu);
    o_->now--;
    if (!waited) o_->written.emplace_back(m.AsBytes());
    co_return waited;
  }
  Task<Error> Close(Context) override { co_return Error(); }

 private:
  std::shared_ptr<Overlaps> o_;
};

// An output's `max_in_flight` is how many of its writes the stream keeps in flight together:
// that many, and never more.
TEST(Delivery, AnOutputsMaxInFlightIsHowManyWritesOverlap) {
  for (int n : {1, 4}) {
    SCOPED_TRACE(n);
    auto seen = std::make_shared<Overlaps>();
    seen->want = n;
    EnvironmentPtr env = teststreams::NewTestEnvironment([seen](Environment& e) {
      ConfigSpec spec;
      spec.Field(NewIntField("max_in_flight"));
      return e.RegisterOutput(
          "test_overlap", spec,
          [seen](const ParsedConfig& conf, Resources) -> Result<OutputWithMaxInFlight> {
            VT_ASSIGN_OR_RETURN(int64_t mif, conf.FieldInt({"max_in_flight"}));
            OutputWithMaxInFlight o;
            o.output = std::make_shared<Overlapping>(seen);
            o.maxInFlight = static_cast<int>(mif);
            return o;
          });
    });
    Error err = teststreams::BuildAndRun(env,
                                         "input:\n"
                                         "  test_lines: {lines: [a, b, c, d, e, f, g, h]}\n"
                                         "output:\n"
                                         "  test_overlap: {max_in_flight: " +
                                             std::to_string(n) + "}\n");
    ASSERT_FALSE(err) << err.message();
    std::lock_guard lock(seen->mu);
    EXPECT_EQ(seen->peak, n);
    EXPECT_THAT(seen->written, UnorderedElementsAre("a", "b", "c", "d", "e", "f", "g", "h"));
  }
}

// A stop whose time runs out while a write is held forces the stream down and reports it; the
// message whose write it cut short is never acknowledged as delivered, even once the write
// returns.
TEST(Delivery, AStopThatRunsOutOfTimeNeverAcknowledgesTheUnfinishedWrite) {
  StreamBuilder b(Env());
  ASSERT_FALSE(
      b.SetYAML("input:\n"
                "  test_lines: {lines: [held, next], record: held}\n"
                "output:\n"
                "  test_gated: {record: held}\n"));
  auto s = vt::core::RunSync(b.Build());
  ASSERT_TRUE(s.ok()) << s.error().message();
  std::shared_ptr<testplugins::Record> rec = testplugins::RecordFor("held");
  std::future<void> first = rec->firstWrite.get_future();
  std::promise<Error> ran;
  std::future<Error> run_result = ran.get_future();
  vt::core::Spawn([](std::shared_ptr<Stream> st, std::promise<Error>* out) -> vt::core::Task<void> {
    Error err = co_await st->Run(Context::Background());
    out->set_value(err);
  }(*s, &ran));
  first.wait();

  auto ctx = vt::core::WithTimeout(Context::Background(), std::chrono::milliseconds(200));
  Error stopped = vt::core::RunSync((*s)->Stop(ctx.first));
  ctx.second();
  EXPECT_TRUE(vt::core::Is(stopped, vt::core::ErrDeadlineExceeded())) << stopped.message();

  // The blocked write now returns; the output closes once it has, and Run ends with the result
  // of the stop it then makes, which is the one above.
  rec->gate.set_value();
  Error run_err = run_result.get();
  EXPECT_TRUE(vt::core::Is(run_err, vt::core::ErrDeadlineExceeded())) << run_err.message();
  EXPECT_EQ(rec->outputCloses.load(), 1);
  std::lock_guard lock(rec->mu);
  // The output may have taken the next message before it saw the stop once the held write
  // returned: that write is not acknowledged as delivered either.
  ASSERT_FALSE(rec->written.empty());
  EXPECT_EQ(rec->written[0], "held");
  EXPECT_LE(rec->written.size(), 2u);
  for (const std::string& a : rec->acks) EXPECT_NE(a, "") << "acknowledged as delivered";
}

}  // namespace
}  // namespace morva::pub::service
