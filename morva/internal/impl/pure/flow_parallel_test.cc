// parallel, resource and noop through the registry, with scripted children that meet at
// barriers instead of sleeping.

#include <memory>
#include <string>
#include <vector>

#include "morva/internal/component/test_util.h"
#include "morva/internal/impl/pure/flow_test_util.h"
#include "pkg/xsync/wait.h"

namespace morva::impl::pure {
namespace {

using component::testing::Msgs;
using testing::Batches;
using testing::Build;
using testing::Errors;
using testing::Texts;
using vt::core::Context;
using vt::core::Error;
using vt::core::Result;
using vt::core::Task;
using Texts2 = std::vector<std::vector<std::string>>;

// Runs the parallel, resource and noop processors on small batches and checks order, concurrency
// and where errors end up. Each test sets the scripts its children need, builds the processor from
// JSON, and compares the output through Texts and Errors. Concurrency is proved by children that
// wait for one another, so too few workers leave a test waiting instead of giving a wrong value.
// Scripts are set by name and outlive a single run, so tests that reuse a name set it again before
// the batch.
class ParallelTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing::RegisterOnce(); }
  manager::mock::ManagerPtr mgr = manager::mock::NewManager();
};

TEST_F(ParallelTest, CapDecidesHowManyRunAtOnce) {
  struct Case {
    int cap;
    int expected_workers;
  };
  // With five messages, cap 0 sets no limit and gives 5 workers, cap 2 gives 2, and cap 10 is more
  // than there is work for, so again 5.
  for (const Case c : {Case{0, 5}, Case{2, 2}, Case{10, 5}}) {
    // A new barrier per round, because the peak of an earlier round would otherwise count towards
    // this one.
    auto barrier = std::make_shared<testing::Barrier>(c.expected_workers);
    testing::SetBarrierScript("barrier", barrier, "!");
    Result<component::processor::V1Ptr> p =
        Build(mgr, R"j({"parallel":{"cap":)j" + std::to_string(c.cap) +
                       R"j(,"processors":[{"test_script":"barrier"}]}})j");
    ASSERT_TRUE(p.ok()) << p.error().message();
    Result<Batches> out = testing::Run(*p, Msgs({"0", "1", "2", "3", "4"}));
    ASSERT_TRUE(out.ok()) << out.error().message();
    EXPECT_EQ(Texts(*out), (Texts2{{"0!", "1!", "2!", "3!", "4!"}})) << c.cap;
    // The barrier proves that at least this many children ran together; the peak proves that there
    // were no more.
    EXPECT_EQ(barrier->Peak(), c.expected_workers) << c.cap;
  }
}

// "first" finishes only once the other three have; the others pass at once.
Task<Result<Batches>> SlowFirst(std::shared_ptr<std::atomic<int>> others, vt::core::Event rest_done,
                                Context ctx, message::Batch b) {
  // Looking at the first message is enough, since parallel hands each chain a batch of one.
  if (component::testing::Text(b.At(0)) == "first") {
    // The wait also watches ctx, so a cancelled run ends with an error instead of waiting for the
    // event.
    Error err = co_await vt::xsync::AwaitEvent(rest_done, ctx);
    if (err) co_return err;
  } else if (others->fetch_add(1) + 1 == 3) {
    // fetch_add returns the count before the addition, so exactly one of the other chains, the
    // third, gets here and sets the event.
    rest_done.Set();
  }
  Batches out;
  out.push_back(std::move(b));
  co_return out;
}

TEST_F(ParallelTest, SlowFirstMessageStillLeavesFirst) {
  // The first message's chain finishes only after every other chain has finished.
  auto others = std::make_shared<std::atomic<int>>(0);
  // The event is captured and passed by value, so this relies on copies of an Event sharing one
  // state: Set on one copy wakes the waiter on another.
  vt::core::Event rest_done;
  // The lambda only forwards to a coroutine that takes everything by value. The coroutine's frame
  // then owns its own copies and does not depend on the lambda's captures staying alive across a
  // suspension.
  testing::SetScript("slow_first", [others, rest_done](Context ctx, message::Batch b) {
    return SlowFirst(others, rest_done, std::move(ctx), std::move(b));
  });
  // No cap is given, as "first" holds its worker until the others are done; with a single worker
  // it would never finish.
  Result<component::processor::V1Ptr> p =
      Build(mgr, R"j({"parallel":{"processors":[{"test_script":"slow_first"}]}})j");
  ASSERT_TRUE(p.ok()) << p.error().message();
  Result<Batches> out = testing::Run(*p, Msgs({"first", "b", "c", "d"}));
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(Texts(*out), (Texts2{{"first", "b", "c", "d"}}));
}

TEST_F(ParallelTest, ShapesAndFailures) {
  // The text picks the behaviour: "split" gives split0, split1 and split2, "drop" gives no parts,
  // "bad" fails, and other texts give one part, so a becomes a0.
  testing::SetScript("split_or_fail", [](Context, message::Batch b) -> Task<Result<Batches>> {
    std::string text = component::testing::Text(b.At(0));
    if (text == "bad") co_return Error("child broke");
    std::vector<message::Part> parts;
    if (text != "drop") {
      for (int i = 0; i < (text == "split" ? 3 : 1); ++i) {
        parts.emplace_back(value::Bytes(text + std::to_string(i)));
      }
    }
    Batches out;
    // A dropped message still returns a batch, one with no parts, rather than an empty list of
    // batches.
    out.emplace_back(std::move(parts));
    co_return out;
  });
  struct Case {
    const char* name;
    std::vector<std::string> in;
    int cap;
    Texts2 out;
    // Counted by output message, not by input: a, split, b is three in but five out, and so five
    // entries.
    std::vector<std::string> errs;
  };
  // Two dropped messages yield one empty batch, not two and not none, the same as an empty input.
  const Case cases[] = {
      {"empty batch gives one empty batch", {}, 0, {{}}, {}},
      {"all dropped gives one empty batch", {"drop", "drop"}, 0, {{}}, {}},
      {"a split stays at its position",
       {"a", "split", "b"},
       0,
       {{"a0", "split0", "split1", "split2", "b0"}},
       {"", "", "", "", ""}},
      // A failing chain flags its message, which passes on as it came; with one worker the
      // messages after it are still handed out and processed.
      {"a child error flags the message",
       {"a", "bad", "b", "c"},
       1,
       {{"a0", "bad", "b0", "c0"}},
       {"", "child broke", "", ""}},
  };
  Result<component::processor::V1Ptr> p;
  for (const Case& c : cases) {
    p = Build(mgr, R"j({"parallel":{"cap":)j" + std::to_string(c.cap) +
                       R"j(,"processors":[{"test_script":"split_or_fail"}]}})j");
    ASSERT_TRUE(p.ok()) << p.error().message();
    Result<Batches> out = testing::Run(*p, Msgs(c.in));
    ASSERT_TRUE(out.ok()) << c.name << ": " << out.error().message();
    EXPECT_EQ(Texts(*out), c.out) << c.name;
    EXPECT_EQ(Errors(*out), c.errs) << c.name;
  }
}

TEST_F(ParallelTest, EndedContextFailsTheBatchWithoutHanging) {
  // Two workers for four messages; the chains wait until the context ends, with two messages
  // still to be handed out.
  auto [ctx, cancel] = vt::core::WithCancel(Context());
  // The count equals the cap: both workers are waiting when the context ends, which leaves c and d
  // not yet started.
  testing::SetCancelScript("wait_ctx", 2, cancel);
  Result<component::processor::V1Ptr> p =
      Build(mgr, R"j({"parallel":{"cap":2,"processors":[{"test_script":"wait_ctx"}]}})j");
  ASSERT_TRUE(p.ok()) << p.error().message();
  Result<Batches> out = testing::Run(*p, Msgs({"a", "b", "c", "d"}), ctx);
  // The run returns a result although its context has ended. The cancellation sits on the
  // messages, including the two that never reached a child, and their content is unchanged.
  ASSERT_TRUE(out.ok()) << out.error().message();
  std::vector<std::string> errs = Errors(*out);
  ASSERT_EQ(errs.size(), 4u);
  for (const std::string& e : errs) EXPECT_EQ(e, vt::core::ErrCanceled().message());
  EXPECT_EQ(Texts(*out), (Texts2{{"a", "b", "c", "d"}}));
}

TEST_F(ParallelTest, ResourceAndNoop) {
  // The name is checked while building, so an unknown or empty resource fails before a batch is
  // seen.
  Result<component::processor::V1Ptr> p = Build(mgr, R"j({"resource":"nope"})j");
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().message(),
            "failed to init processor <no label>: processor resource 'nope' was not found");
  p = Build(mgr, R"j({"resource":""})j");
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().message(),
            "failed to init processor <no label>: processor resource '' was not found");

  // The resource has to be in the mock before the build below, which looks it up.
  mgr->Processors["upper"] =
      std::make_shared<manager::mock::Processor>([](message::Batch b) -> Result<Batches> {
        b.Get(0).SetBytes(value::Bytes("UP"));
        Batches out;
        out.push_back(std::move(b));
        return out;
      });
  p = Build(mgr, R"j({"resource":"upper"})j");
  ASSERT_TRUE(p.ok()) << p.error().message();
  Result<Batches> out = testing::Run(*p, Msgs({"a"}));
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(Texts(*out), (Texts2{{"UP"}}));
  // Removed after the build, to show that the processor looks the resource up again for each
  // batch. Here the whole batch fails, whereas a workflow flags the messages when its branch
  // resource is gone.
  ASSERT_FALSE(vt::core::RunSync(mgr->RemoveProcessor(Context(), "upper")));
  out = testing::Run(*p, Msgs({"a"}));
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().message(), component::ErrProcessorNotFound().message());

  p = Build(mgr, R"j({"noop":{}})j");
  ASSERT_TRUE(p.ok()) << p.error().message();
  // An empty batch comes back as one empty batch, not as no batches.
  out = testing::Run(*p, Msgs({}));
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(Texts(*out), (Texts2{{}}));
}

}  // namespace
}  // namespace morva::impl::pure
