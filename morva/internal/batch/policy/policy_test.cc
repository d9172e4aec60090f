/*
 * Drives Batcher from outside: a test builds one from a Config, feeds it with Add, whose true
 * result says that a trigger has fired, and collects the batch with Flush. The fixture supplies a
 * fake clock, local counters and a captured log. The batchers made in one test share these, so
 * counter totals and log text accumulate across them.
 */
#include "morva/internal/batch/policy/policy.h"

#include "gtest/gtest.h"
#include "morva/internal/component/metrics/local.h"
#include "morva/internal/log/config.h"
#include "morva/internal/log/logger.h"
#include "morva/internal/log/test_util.h"
#include "morva/internal/tarquish/startup.h"
#include "pkg/core/executor.h"

namespace morva::batch::policy {
namespace {

using vt::core::Error;
using vt::core::Result;
using Batches = std::vector<message::Batch>;

message::Part Msg(std::string text) { return message::Part(value::Bytes(text)); }

// Splits a batch into one batch per message, or fails.
class Splitter final : public component::processor::V1 {
 public:
  explicit Splitter(bool fail) : fail_(fail) {}
  vt::core::Task<Error> Close(vt::core::Context) override { co_return Error(); }
  vt::core::Task<Result<Batches>> ProcessBatch(vt::core::Context, message::Batch b) override {
    if (fail_) co_return Error("archive failed");
    Batches out;
    // Three pending messages leave here as three batches, which makes Flush join them again.
    for (size_t i = 0; i < b.Len(); ++i) out.push_back(message::Batch({b.Get(int64_t(i))}));
    co_return out;
  }

 private:
  bool fail_;
};

class PolicyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The static runs start-up once per process; later tests only look at the stored result.
    static const Error started = tarquish::Start(tarquish::DefaultSteps());
    ASSERT_FALSE(started) << started.message();
    log::Config lc;
    // TRACE keeps low-level lines in the captured text that the tests search.
    lc.LogLevel = "TRACE";
    auto l = log::New(output_, nullptr, lc);
    ASSERT_TRUE(l.ok());
    logger_ = *l;
  }
  // The clock goes in by address, so a batcher must not outlive the fixture.
  Deps MakeDeps(std::vector<component::processor::V1Ptr> procs = {}) {
    Deps d;
    d.logger = logger_;
    d.metrics = component::metrics::NewNamespaced(local_);
    d.mapping_env = tarquish::Environment::GlobalEnvironment();
    d.processors = std::move(procs);
    d.clock = &clock_;
    return d;
  }
  // A construction error is recorded as a test failure and gives null.
  std::unique_ptr<Batcher> Make(Config c, std::vector<component::processor::V1Ptr> procs = {}) {
    auto b = Batcher::New(c, MakeDeps(std::move(procs)));
    EXPECT_TRUE(b.ok()) << b.error().message();
    return b.ok() ? std::move(*b) : nullptr;
  }
  // The batch_created counter of one mechanism, by its labelled path.
  int64_t Created(const std::string& mechanism) {
    int64_t n = 0;
    for (const auto& [path, v] : local_->GetCounters()) {
      // The quotes are part of the search: "count" must be a whole label value, and a longer value
      // containing it does not match.
      if (path.starts_with("batch_created") &&
          path.find("\"" + mechanism + "\"") != std::string::npos) {
        n += v;
      }
    }
    return n;
  }
  // The outer result carries a processor failure, the inner optional an empty flush. Both end as
  // nullopt here, but only the failure fails the test.
  std::optional<message::Batch> Flush(Batcher& b) {
    auto r = vt::core::RunSync(b.Flush(vt::core::Context()), vt::core::Executor::Default());
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : std::nullopt;
  }

  vt::core::FakeClock clock_;
  // Takes the clock's address, so it is declared after clock_ and destroyed before it.
  std::shared_ptr<component::metrics::Local> local_ = component::metrics::NewLocal(&clock_);
  std::shared_ptr<log::testing::CaptureOutput> output_ =
      std::make_shared<log::testing::CaptureOutput>();
  log::ModularPtr logger_;
};

TEST_F(PolicyTest, TriggersAndTheMechanismTheyCount) {
  Config count;
  count.Count = 3;
  auto b = Make(count);
  EXPECT_FALSE(b->Add(Msg("a")));
  EXPECT_FALSE(b->Add(Msg("b")));
  EXPECT_TRUE(b->Add(Msg("c")));
  EXPECT_EQ(Created("count"), 1);
  EXPECT_EQ(Flush(*b)->Len(), 3U);
  // Flush empties the batcher, so the next batch counts from zero.
  EXPECT_EQ(b->Count(), 0U);

  Config size;
  size.ByteSize = 10;
  auto s = Make(size);
  EXPECT_FALSE(s->Add(Msg("aaaa")));
  EXPECT_FALSE(s->Add(Msg("bbbb")));
  EXPECT_TRUE(s->Add(Msg("cccc")));  // 12 >= 10
  EXPECT_EQ(Created("size"), 1);

  // Size fires first and the batch is counted once, under size.
  Config both;
  both.Count = 2;
  both.ByteSize = 1;
  auto t = Make(both);
  EXPECT_TRUE(t->Add(Msg("x")));
  EXPECT_TRUE(t->Add(Msg("y")));
  // One from the size batcher above plus one from this one. The second Add also reaches Count 2,
  // yet neither counter moves again.
  EXPECT_EQ(Created("size"), 2);
  EXPECT_EQ(Created("count"), 1);

  Config check;
  // A check alone sets no upper bound on a batch, which the log mentions as soon as the batcher is
  // built.
  check.Check = "this.contains(\"END BATCH\")";
  auto c = Make(check);
  EXPECT_NE(output_->Text().find("hard batch ceiling"), std::string::npos);
  // The escaped quotes make each payload a JSON string.
  EXPECT_FALSE(c->Add(Msg("\"one\"")));
  EXPECT_TRUE(c->Add(Msg("\"two END BATCH\"")));
  EXPECT_EQ(Created("check"), 1);

  Config numeric;
  // This parses, so construction succeeds, but the query yields a number where a boolean is
  // needed. The failure is logged and Add treats it as no trigger.
  numeric.Check = "5";
  auto n = Make(numeric);
  EXPECT_FALSE(n->Add(Msg("x")));
  EXPECT_NE(output_->Text().find("Failed to execute batch check query"), std::string::npos);
}

TEST_F(PolicyTest, PeriodAndUntilNext) {
  Config none;
  EXPECT_EQ(Batcher::New(none, MakeDeps()).error().message(),
            "batch policy must have at least one active trigger");
  Config bad;
  bad.Period = "abc";
  EXPECT_TRUE(Batcher::New(bad, MakeDeps())
                  .error()
                  .message()
                  .starts_with("failed to parse duration string: "));
  Config badcheck;
  badcheck.Check = "this.(";
  EXPECT_TRUE(
      Batcher::New(badcheck, MakeDeps()).error().message().starts_with("failed to parse check: "));

  Config count;
  count.Count = 5;
  // Minus one means that no period is set, so there is nothing to wait for.
  EXPECT_EQ(Make(count)->UntilNext(), vt::core::Duration(-1));

  Config period;
  period.Period = "1s";
  auto b = Make(period);
  EXPECT_EQ(b->UntilNext(), std::chrono::seconds(1));
  EXPECT_FALSE(b->Add(Msg("a")));
  clock_.Advance(std::chrono::milliseconds(600));
  // 1000 ms less the 600 ms elapsed; the Add before it did not restart the period.
  EXPECT_EQ(b->UntilNext(), std::chrono::milliseconds(400));
  clock_.Advance(std::chrono::milliseconds(401));
  // At 1001 ms the period is overdue. The answer is the smallest positive duration, which cannot
  // be mistaken for the -1 of a policy without a period.
  EXPECT_EQ(b->UntilNext(), vt::core::Duration(1));
  // Add itself notices the elapsed period, with no count or size limit set.
  EXPECT_TRUE(b->Add(Msg("b")));
  EXPECT_EQ(Flush(*b)->Len(), 2U);
  EXPECT_EQ(Created("period"), 1);
  // A flush with nothing pending gives nothing and starts a new period.
  clock_.Advance(std::chrono::seconds(2));
  EXPECT_FALSE(Flush(*b).has_value());
  // Two seconds have passed since the previous flush, so without the restart this would be
  // Duration(1) again.
  EXPECT_EQ(b->UntilNext(), std::chrono::seconds(1));
}

TEST_F(PolicyTest, ProcessorsAtFlush) {
  Config c;
  c.Count = 3;
  auto b = Make(c, {std::make_shared<Splitter>(false)});
  // The results of Add are ignored, because Flush does not depend on a trigger having fired.
  for (const char* m : {"a", "b", "c"}) b->Add(Msg(m));
  std::optional<message::Batch> merged = Flush(*b);
  ASSERT_TRUE(merged.has_value());
  ASSERT_EQ(merged->Len(), 3U);
  EXPECT_EQ(merged->Get(2).AsBytes().str(), "c");

  // A failing processor drops the batch and says why, so the caller can fail its transactions.
  auto f = Make(c, {std::make_shared<Splitter>(true)});
  f->Add(Msg("a"));
  // Calls Flush directly, since the fixture's helper would record the expected error as a test
  // failure.
  auto r = vt::core::RunSync(f->Flush(vt::core::Context()), vt::core::Executor::Default());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "archive failed");
  EXPECT_EQ(f->Count(), 0U);
  EXPECT_NE(output_->Text().find("Batch processors resulted in error: archive failed, the batch "
                                 "has been dropped."),
            std::string::npos);
}

TEST(PolicyConfigTest, Tests) {
  Config c;
  EXPECT_TRUE(c.IsNoop());
  EXPECT_FALSE(c.IsLimited());
  c.Count = 1;
  // A batch of one message changes nothing, so the policy is a no-op even though it has a hard
  // limit.
  EXPECT_TRUE(c.IsNoop());
  EXPECT_TRUE(c.IsHardLimited());
  Config check;
  check.Check = "true";
  EXPECT_FALSE(check.IsNoop());
  // A check can end a batch but cannot guarantee that it ends, hence limited without being hard
  // limited.
  EXPECT_TRUE(check.IsLimited());
  EXPECT_FALSE(check.IsHardLimited());
  EXPECT_EQ(FieldSpec().Children.size(), 5U);
}

}  // namespace
}  // namespace morva::batch::policy
