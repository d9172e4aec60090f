#include "morva/internal/impl/pure/input_generate.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "morva/internal/component/input/test_take_all.h"
#include "morva/internal/component/test_util.h"
#include "morva/internal/impl/pure/test_util.h"
#include "pkg/core/executor.h"

namespace morva::impl::pure {
namespace {

using component::testing::Ack;
using component::testing::Eventually;
using component::testing::Take;
using component::testing::Text;
using testing::Conf;
using testing::Env;
using vt::core::Duration;
using vt::core::Error;
using namespace std::chrono_literals;

std::vector<std::string> Texts(message::Batch& b) {
  std::vector<std::string> out;
  for (size_t i = 0; i < b.Len(); ++i) out.push_back(Text(b.At(i)));
  return out;
}

class GenerateTest : public ::testing::Test, public component::testing::Harness {
 protected:
  component::input::StreamedPtr Start(const std::string& json) {
    auto in = NewGenerateInput(Conf(GenerateInputSpec(), json), obs, Env(), clock);
    EXPECT_TRUE(in.ok()) << (in.ok() ? "" : in.error().message());
    return in.ok() ? *in : nullptr;
  }
  // The next batch's texts, acknowledged with err.
  std::vector<std::string> Next(const component::input::StreamedPtr& in, Error err = Error()) {
    auto t = Take(in->TransactionChan());
    if (!t.ok()) return {"<" + t.error().message() + ">"};
    std::vector<std::string> got = Texts(t->Payload);
    EXPECT_FALSE(Ack(*t, std::move(err)));
    return got;
  }
  // The time until the earliest timer, once one is armed.
  Duration UntilNextTimer() {
    if (!Eventually([&] { return clock.PendingTimers() > 0; })) return Duration(-1);
    return *clock.NextDue() - clock.Now();
  }
  void Stop(const component::input::StreamedPtr& in) {
    in->TriggerCloseNow();
    EXPECT_FALSE(Wait(*in));
  }
};

TEST_F(GenerateTest, CountsBatchesAndEndsAfterTheLimit) {
  auto in = Start(R"j({"mapping":"root = \"x\"","interval":"1s","count":3,"batch_size":2})j");
  // The first batch comes at once, the second at the ticker's next tick, then the input ends.
  EXPECT_EQ(Next(in), (std::vector<std::string>{"x", "x"}));
  EXPECT_EQ(UntilNextTimer(), 1s);
  clock.Advance(1s);
  EXPECT_EQ(Next(in), (std::vector<std::string>{"x"}));
  EXPECT_EQ(Next(in), (std::vector<std::string>{"<channel closed>"}));
  EXPECT_FALSE(Wait(*in));
}

TEST_F(GenerateTest, WithoutAnIntervalGeneratesAsFastAsTaken) {
  for (const char* interval : {"", "0s", "-1s"}) {
    auto in = Start(std::string(R"j({"mapping":"root = count(\"fast_)j") + interval +
                    R"j(\")","interval":")j" + interval + R"j(","count":100})j");
    for (int i = 1; i <= 100; ++i) {
      ASSERT_EQ(Next(in), (std::vector<std::string>{std::to_string(i)})) << interval;
    }
    EXPECT_EQ(Next(in), (std::vector<std::string>{"<channel closed>"})) << interval;
    EXPECT_FALSE(Wait(*in));
    // No ticker was ever armed.
    EXPECT_EQ(clock.PendingTimers(), 0U) << interval;
  }
}

// Without an interval every read is there at once and is taken without a wait of its own, with
// and without the replay layer: messages come in order, none lost or twice, batches as
// configured; a nacked batch comes again, unchanged, before anything read two reads after it, and
// the input ends once the count is reached and every batch is delivered.
TEST_F(GenerateTest, ReadsThereAtOnceComeInOrderOnceEach) {
  struct Case {
    bool replay;
    int batch_size;
  };
  for (const Case c : {Case{true, 1}, Case{true, 3}, Case{false, 1}, Case{false, 3}}) {
    SCOPED_TRACE(::testing::Message() << "replay " << c.replay << ", batch_size " << c.batch_size);
    const int count = 200;
    auto in = Start(R"j({"mapping":"root = count(\"now)j" + std::to_string(c.replay) +
                    std::to_string(c.batch_size) + R"j(\")","interval":"","count":)j" +
                    std::to_string(count) + R"j(,"batch_size":)j" + std::to_string(c.batch_size) +
                    R"j(,"auto_replay_nacks":)j" + (c.replay ? "true" : "false") + "}");
    std::vector<std::string> fresh;
    for (const std::vector<std::string>& b :
         component::testing::TakeAllRejectingSome(in->TransactionChan(), c.replay ? 5 : 0)) {
      // Only the last batch may be short.
      if (fresh.size() + b.size() < static_cast<size_t>(count)) {
        EXPECT_EQ(b.size(), static_cast<size_t>(c.batch_size));
      }
      fresh.insert(fresh.end(), b.begin(), b.end());
    }
    std::vector<std::string> want;
    for (int i = 1; i <= count; ++i) want.push_back(std::to_string(i));
    EXPECT_EQ(fresh, want);
    EXPECT_FALSE(Wait(*in));
  }
}

TEST_F(GenerateTest, RefusesBadSettings) {
  struct Case {
    std::string json;
    std::string want;
  };
  const Case cases[] = {
      {R"({"mapping":"root = 1","batch_size":0})", "batch_size must be at least 1, got 0"},
      {R"({"mapping":"root = 1","batch_size":-2})", "batch_size must be at least 1, got -2"},
      {R"({"mapping":"root = 1","interval":"foo"})",
       "failed to parse interval as duration string: time: invalid duration \"foo\", or as cron "
       "expression: expected 5 to 6 fields, found 1: foo"},
      {R"({"mapping":"root = \nwat"})", "failed to parse mapping: line 1 char 8: "},
  };
  for (const Case& c : cases) {
    auto in = NewGenerateInput(Conf(GenerateInputSpec(), c.json), obs, Env(), clock);
    ASSERT_FALSE(in.ok()) << c.json;
    EXPECT_EQ(in.error().message().substr(0, c.want.size()), c.want) << c.json;
  }
}

TEST_F(GenerateTest, EverySecondFiresOnWholeSeconds) {
  // Start 300 ms into a second.
  vt::core::FakeClock off(vt::core::WallTime(std::chrono::seconds(1'700'000'000) + 300ms));
  auto in = NewGenerateInput(
      Conf(GenerateInputSpec(), R"({"mapping":"root = \"tick\"","interval":"@every 1s"})"), obs,
      Env(), off);
  ASSERT_TRUE(in.ok()) << in.error().message();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(Eventually([&] { return off.PendingTimers() > 0; }));
    // Nothing is produced before the next whole second.
    EXPECT_EQ(*off.NextDue() - off.Now(), i == 0 ? Duration(700ms) : Duration(1s)) << i;
    off.Advance(*off.NextDue() - off.Now());
    EXPECT_EQ(Next(*in), (std::vector<std::string>{"tick"}));
    EXPECT_EQ(off.WallNow().time_since_epoch() % 1s, Duration(0)) << i;
  }
  (*in)->TriggerCloseNow();
  EXPECT_FALSE(Wait(**in));
}

TEST_F(GenerateTest, CronSchedulesWaitForTheirActivation) {
  // The clock starts at 2023-11-14T22:13:20Z, when London keeps UTC.
  struct Case {
    std::string interval;
    Duration first, second;
  };
  const Case cases[] = {
      {"0 * * * *", 46min + 40s, 1h},
      {"TZ=Europe/London 30 3-6,20-23 * * *", 16min + 40s, 1h},
      {"*/20 * * * * *", 20s, 20s},
  };
  for (const Case& c : cases) {
    vt::core::FakeClock cron;
    auto in = NewGenerateInput(
        Conf(GenerateInputSpec(), R"({"mapping":"root = \"c\"","interval":")" + c.interval + "\"}"),
        obs, Env(), cron);
    ASSERT_TRUE(in.ok()) << c.interval << ": " << in.error().message();
    ASSERT_TRUE(Eventually([&] { return cron.PendingTimers() > 0; }));
    EXPECT_EQ(*cron.NextDue() - cron.Now(), c.first) << c.interval;
    cron.Advance(c.first);
    EXPECT_EQ(Next(*in), (std::vector<std::string>{"c"})) << c.interval;
    ASSERT_TRUE(Eventually([&] { return cron.PendingTimers() > 0; }));
    EXPECT_EQ(*cron.NextDue() - cron.Now(), c.second) << c.interval;
    (*in)->TriggerCloseNow();
    EXPECT_FALSE(Wait(**in));
  }
}

TEST_F(GenerateTest, RejectedBatchesAreReplayedBeforeNewReadsUnlessDisabled) {
  // The reader reads one batch ahead while the last is in flight, so a nacked batch comes again
  // at the latest in the second transaction after it, and before anything read later.
  auto replaying = Start(R"j({"mapping":"root = count(\"replayed\")","interval":""})j");
  std::vector<std::string> seen = Next(replaying, Error("nope"));
  for (int i = 0; i < 3; ++i) seen.push_back(Next(replaying).front());
  EXPECT_TRUE(seen == (std::vector<std::string>{"1", "1", "2", "3"}) ||
              seen == (std::vector<std::string>{"1", "2", "1", "3"}))
      << ::testing::PrintToString(seen);
  Stop(replaying);
  EXPECT_EQ(Counter("retry_list_replayed"), 1);

  auto dropping =
      Start(R"j({"mapping":"root = count(\"dropped\")","interval":"","auto_replay_nacks":false})j");
  seen = Next(dropping, Error("nope"));
  for (int i = 0; i < 3; ++i) seen.push_back(Next(dropping).front());
  EXPECT_EQ(seen, (std::vector<std::string>{"1", "2", "3", "4"}));
  Stop(dropping);
}

TEST_F(GenerateTest, LaterMessagesOfABatchStartFromItsFirst) {
  auto r = newGenerateReaderFromParsed(
      Conf(GenerateInputSpec(),
           R"j({"mapping":"meta seen = content().string()\nroot = content().string() + \"a\"",)j"
           R"j("interval":"","batch_size":2})j"),
      Env(), clock);
  ASSERT_TRUE(r.ok()) << r.error().message();
  auto got = vt::core::RunSync((*r)->ReadBatch(vt::core::Context()));
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(Texts(got->batch), (std::vector<std::string>{"a", "aa"}));
  EXPECT_EQ(got->batch.At(0).MetaGetStr("seen"), "");
  EXPECT_EQ(got->batch.At(1).MetaGetStr("seen"), "a");
}

TEST_F(GenerateTest, DeletedMessagesNeverCountAndReadsTimeOut) {
  auto r = newGenerateReaderFromParsed(
      Conf(GenerateInputSpec(),
           R"j({"mapping":"root = deleted()","interval":"","count":2,"batch_size":3})j"),
      Env(), clock);
  ASSERT_TRUE(r.ok()) << r.error().message();
  for (int i = 0; i < 3; ++i) {
    auto got = vt::core::RunSync((*r)->ReadBatch(vt::core::Context()));
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(vt::core::Is(got.error(), component::ErrTimeout())) << got.error().message();
  }
  // A mapping failure is returned as it is.
  auto failing = newGenerateReaderFromParsed(
      Conf(GenerateInputSpec(), R"j({"mapping":"root = throw(\"boom\")","interval":""})j"), Env(),
      clock);
  ASSERT_TRUE(failing.ok());
  auto got = vt::core::RunSync((*failing)->ReadBatch(vt::core::Context()));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "failed assignment (line 1): boom");
}

}  // namespace
}  // namespace morva::impl::pure
