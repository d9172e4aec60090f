// retry on a fake clock: the waits are read off the clock's pending timer and stepped.

#include <cmath>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "morva/internal/component/test_util.h"
#include "morva/internal/impl/pure/flow_test_util.h"
#include "morva/internal/impl/pure/processor_retry.h"

namespace morva::impl::pure {
namespace {

using component::testing::Msgs;
using component::testing::Text;
using testing::Batches;
using testing::Errors;
using testing::Texts;
using vt::core::Context;
using vt::core::Duration;
using vt::core::Error;
using vt::core::Result;
using vt::core::Task;
using Texts2 = std::vector<std::vector<std::string>>;
using std::chrono::milliseconds;

// Fails each message's first `fails` attempts (flagging the copy after marking it), then passes
// it on with the attempt number appended; "boom" fails outright.
struct Flaky {
  // Attempts 1 to `fails` fail and the next one passes: with 2, "a" comes out as "a3".
  int fails;
  // Guards the two containers below, since parallel mode may run steps for several messages at
  // once.
  std::mutex mu;
  // Keyed by message text, so the messages of one test need different texts or they would share a
  // count.
  std::map<std::string, int> attempts;
  std::vector<bool> saw_mark;
};

// Works on the first message only, so the batch must not be empty. `p` is a handle into `b`: the
// edits made through it travel out with the batch. The shared pointer is taken by value so that
// the coroutine keeps the state alive while it runs.
Task<Result<Batches>> FlakyStep(std::shared_ptr<Flaky> f, message::Batch b) {
  message::Part p = b.Get(0);
  std::string text = Text(p);
  if (text == "boom") co_return Error("chain broke");
  int n;
  {
    std::lock_guard lock(f->mu);
    n = ++f->attempts[text];
    // Read before the mark is set below; the other way round, every attempt would look as if it
    // had seen one.
    f->saw_mark.push_back(p.MetaGet("mark") != nullptr || p.ErrorGet());
  }
  // Set on failing attempts too, so a retry that reused an earlier attempt's copy would show up in
  // `saw_mark`.
  p.MetaSetMut("mark", value::Value::Bool(true));
  if (n <= f->fails) {
    // The step itself still succeeds here: the failure travels as a flag on the message, unlike
    // "boom", which returns an error in place of a batch.
    p.ErrorSet(Error("try again"));
  } else {
    p.SetBytes(value::Bytes(text + std::to_string(n)));
  }
  Batches out;
  out.push_back(std::move(b));
  co_return out;
}

void FlakyScript(const std::string& name, std::shared_ptr<Flaky> f) {
  testing::SetScript(name, [f](Context, message::Batch b) { return FlakyStep(f, std::move(b)); });
}

class RetryTest : public ::testing::Test {
 protected:
  // Must run before any test builds a processor, because the `test_script` children are looked up
  // in the global environment that this call fills.
  static void SetUpTestSuite() { testing::RegisterOnce(); }
  manager::mock::ManagerPtr mgr = manager::mock::NewManager();
  vt::core::FakeClock clock;

  // `fields` is the inside of a JSON object, without the outer braces. A failed build is recorded
  // as a test failure and gives null, since a fatal assertion cannot be used in a function that
  // returns a value.
  component::processor::V1Ptr Make(const std::string& fields) {
    docs::ParsedConfig conf = testing::Conf(RetryProcessorSpec(), "{" + fields + "}");
    Result<component::processor::V1Ptr> p = NewRetryProcessorOnClock(conf, mgr, clock);
    EXPECT_TRUE(p.ok()) << p.error().message();
    return p.ok() ? *p : nullptr;
  }

  // Runs the batch in the background, stepping the clock by each wait the processor arms; the
  // waits are returned. With stop_after, the context is cancelled instead of that wait's step.
  std::vector<Duration> Drive(const component::processor::V1Ptr& p, message::Batch in,
                              Result<Batches>* out, int stop_after = -1) {
    auto [ctx, cancel] = vt::core::WithCancel(Context());
    // The call needs its own thread because RunSync blocks it, while this thread has to move the
    // clock. The lambda refers to this function's parameters, so Drive may not return before the
    // future is done.
    std::future<Result<Batches>> done = std::async(std::launch::async, [&, c = ctx] {
      return vt::core::RunSync(p->ProcessBatch(c, std::move(in)));
    });
    std::vector<Duration> waits;
    for (;;) {
      // Either a wait is armed or the call has finished.
      EXPECT_TRUE(component::testing::Eventually([&] {
        // Both conditions are needed: a run that succeeds at once never arms a timer, and waiting
        // for a timer alone would then time out.
        return clock.PendingTimers() > 0 ||
               done.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
      }));
      if (done.wait_for(std::chrono::seconds(0)) == std::future_status::ready) break;
      std::optional<vt::core::TimePoint> due = clock.NextDue();
      // The timer can vanish between the check above and this read, for example when the call is
      // just finishing, so look again.
      if (!due) continue;
      Duration wait = *due - clock.Now();
      // The default of -1 never equals a size. With 1, the first wait is stepped and the second is
      // cancelled instead, so one wait is returned.
      if (static_cast<int>(waits.size()) == stop_after) {
        cancel();
        break;
      }
      waits.push_back(wait);
      clock.Advance(wait);
    }
    *out = done.get();
    return waits;
  }
};

std::string Meta(const message::Part& p, const char* key) { return p.MetaGetStr(key); }

TEST_F(RetryTest, WaitsGrowAreCappedAndStopPastAMinute) {
  auto f = std::make_shared<Flaky>();
  // Far more failures than fit into a minute, so only the elapsed-time limit can end the run.
  f->fails = 1000;
  FlakyScript("flaky_forever", f);
  component::processor::V1Ptr p = Make(R"j("processors":[{"test_script":"flaky_forever"}])j");
  Result<Batches> out;
  std::vector<Duration> waits = Drive(p, Msgs({"m"}), &out);
  ASSERT_TRUE(out.ok()) << out.error().message();
  // Even if every wait were as long as allowed, the first seven would add up to about 24 seconds,
  // well within the minute.
  ASSERT_GE(waits.size(), 7u);
  double base = 500;
  Duration total(0);
  for (size_t i = 0; i < waits.size(); ++i) {
    double ms = std::chrono::duration<double, std::milli>(waits[i]).count();
    // Each wait may stray by half of its base either way: the first lies between 250 and 750 ms.
    // The extra millisecond absorbs rounding.
    EXPECT_GE(ms, base * 0.5 - 1) << i;
    EXPECT_LE(ms, base * 1.5 + 1) << i;
    // The bases run 500, 750, 1125 and so on up to 8543, then stay at 10000. The cap holds for the
    // base, not for the wait, which can therefore reach 15 seconds.
    base = std::min(base * 1.5, 10000.0);
    total += waits[i];
  }
  // Every wait ended within the minute, and one more would not have.
  EXPECT_LE(total, std::chrono::minutes(1));
  // `base` has already moved on to the wait that was not taken. Its random length is unknown, so
  // its upper limit is used.
  EXPECT_GT(total + milliseconds(static_cast<int64_t>(base * 1.5)),
            std::chrono::minutes(1) - milliseconds(1));
  ASSERT_EQ(out->size(), 1u);
  message::Part m = out->front().At(0);
  EXPECT_EQ(m.ErrorGet().message(), "try again");
  // Counts failed attempts, and the first attempt has no wait before it, hence one more than the
  // waits.
  EXPECT_EQ(Meta(m, "retry_count"), std::to_string(waits.size() + 1));
  EXPECT_EQ(Meta(m, "backoff_duration"),
            std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(total).count()));
}

TEST_F(RetryTest, AttemptsTable) {
  struct Case {
    const char* name;
    // Spliced in front of the "processors" field, so a non-empty value has to end with a comma.
    std::string fields;
    int fails;
    std::vector<std::string> in;
    bool flag_input;
    // Summed over all messages: in the last case "x" and "y" wait once each, which makes 2.
    size_t waits;
    Texts2 out;
    std::vector<std::string> errs;
    std::string retry_count;
  };
  // `max_retries` of 1 allows a single attempt and no wait, while 0 sets no limit. In the
  // no-limits case twelve attempts fail and the thirteenth gives "a13"; by their bases the waits
  // add up to about 115 seconds, which the default elapsed limit would have cut short.
  const Case cases[] = {
      {"success at once", "", 0, {"a"}, false, 0, {{"a1"}}, {""}, "0"},
      {"one attempt only",
       R"j("max_retries":1,)j",
       5,
       {"a"},
       false,
       0,
       {{"a"}},
       {"try again"},
       "1"},
      {"two failures then success", "", 2, {"a"}, false, 2, {{"a3"}}, {""}, "2"},
      {"an input flag is cleared first", "", 0, {"a"}, true, 0, {{"a1"}}, {""}, "0"},
      {"no limits retries past a minute",
       R"j("max_retries":0,"backoff":{"max_elapsed_time":"0s","max_interval":"30s"},)j",
       12,
       {"a"},
       false,
       12,
       {{"a13"}},
       {""},
       "12"},
      {"sequential keeps input order", "", 1, {"x", "y"}, false, 2, {{"x2", "y2"}}, {"", ""}, "1"},
  };
  int k = 0;
  for (const Case& c : cases) {
    auto f = std::make_shared<Flaky>();
    f->fails = c.fails;
    // A name of its own for each case keeps the attempt counts of one case out of the next.
    std::string script = "flaky" + std::to_string(k++);
    FlakyScript(script, f);
    component::processor::V1Ptr p =
        Make(c.fields + R"j("processors":[{"test_script":")j" + script + R"j("}])j");
    message::Batch in = Msgs(c.in);
    if (c.flag_input) in.Get(0).ErrorSet(Error("old"));
    Result<Batches> out;
    std::vector<Duration> waits = Drive(p, std::move(in), &out);
    ASSERT_TRUE(out.ok()) << c.name << ": " << out.error().message();
    EXPECT_EQ(waits.size(), c.waits) << c.name;
    EXPECT_EQ(Texts(*out), c.out) << c.name;
    EXPECT_EQ(Errors(*out), c.errs) << c.name;
    EXPECT_EQ(Meta(out->front().At(0), "retry_count"), c.retry_count) << c.name;
    // Every attempt started from the message as it came in.
    for (bool saw : f->saw_mark) EXPECT_FALSE(saw) << c.name;
  }
}

TEST_F(RetryTest, CancelledWaitFailsTheBatch) {
  auto f = std::make_shared<Flaky>();
  f->fails = 5;
  FlakyScript("flaky_cancel", f);
  component::processor::V1Ptr p = Make(R"j("processors":[{"test_script":"flaky_cancel"}])j");
  Result<Batches> out;
  // One wait is stepped and the second is cancelled. With five failures to go through, neither
  // message can have succeeded by then.
  Drive(p, Msgs({"a", "b"}), &out, 1);
  ASSERT_TRUE(out.ok()) << out.error().message();
  // The wrapper flags the whole input with the context's error; no partial result is kept.
  EXPECT_EQ(Texts(*out), (Texts2{{"a", "b"}}));
  EXPECT_EQ(Errors(*out), (std::vector<std::string>{vt::core::ErrCanceled().message(),
                                                    vt::core::ErrCanceled().message()}));
}

TEST_F(RetryTest, ParallelMode) {
  auto f = std::make_shared<Flaky>();
  f->fails = 1;
  FlakyScript("flaky_parallel", f);
  component::processor::V1Ptr p =
      Make(R"j("parallel":true,"processors":[{"test_script":"flaky_parallel"}])j");
  Result<Batches> out;
  // The waits are not compared, because several timers may be pending together and one step of the
  // clock can release more than one.
  Drive(p, Msgs({"a", "b", "c"}), &out);
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(Texts(*out), (Texts2{{"a2", "b2", "c2"}}));
  EXPECT_EQ(Errors(*out), (std::vector<std::string>{"", "", ""}));

  // A chain that fails outright fails the batch, as in sequential mode.
  Drive(p, Msgs({"d", "boom"}), &out);
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(Errors(*out), (std::vector<std::string>{"chain broke", "chain broke"}));
}

TEST_F(RetryTest, ConstructionNeedsChildren) {
  Result<component::processor::V1Ptr> p = testing::Build(mgr, R"j({"retry":{"processors":[]}})j");
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().message(),
            "failed to init processor <no label>: at least one child processor must be specified");
}

}  // namespace
}  // namespace morva::impl::pure
