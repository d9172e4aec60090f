/*
 * Tests how the Execute functions chain processors, using a fake that appends its tag to each
 * text. The output text therefore shows which processors ran and in what order: "xAB" went through
 * A, then B. A shared call log shows which processors were reached when there is no output to
 * read.
 */
#include "morva/internal/component/processor/execute.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "pkg/core/executor.h"

namespace morva::component::processor {
namespace {

using vt::core::Error;
using vt::core::Result;

// Appends its tag to each message's text; "drop" returns nothing, "fail" fails.
class Tag final : public V1 {
 public:
  // The log is borrowed and must outlive the processor.
  explicit Tag(std::string tag, std::vector<std::string>* calls)
      : tag_(std::move(tag)), calls_(calls) {}
  vt::core::Task<Error> Close(vt::core::Context) override { co_return Error(); }
  vt::core::Task<Result<Batches>> ProcessBatch(vt::core::Context, message::Batch b) override {
    calls_->push_back(tag_);
    if (tag_ == "fail") co_return Error("boom");
    if (tag_ == "drop") co_return Batches{};
    message::Batch out;
    for (size_t i = 0; i < b.Len(); ++i) {
      message::Part p = b.Get(int64_t(i));
      message::Part q(value::Bytes(p.AsBytes().str() + tag_));
      // The message is rebuilt, so its error has to be carried over by hand; ExecuteTryAll looks
      // at it again before each processor.
      if (p.ErrorGet()) q.ErrorSet(p.ErrorGet());
      out.Append(q);
    }
    co_return Batches{out};
  }

 private:
  std::string tag_;
  std::vector<std::string>* calls_;
};

message::Batch One(std::string text, bool failed = false) {
  message::Part p{value::Bytes(text)};
  if (failed) p.ErrorSet(Error("earlier"));
  return message::Batch({p});
}

// Flattens the batches, so comparisons check the order of messages but not where one batch ends.
std::vector<std::string> Texts(const Batches& bs) {
  std::vector<std::string> out;
  for (auto b : bs) {
    for (size_t i = 0; i < b.Len(); ++i) out.push_back(b.Get(int64_t(i)).AsBytes().str());
  }
  return out;
}

TEST(ExecuteTest, ChainsTryAndCatch) {
  std::vector<std::string> calls;
  auto a = std::make_shared<Tag>("A", &calls), b = std::make_shared<Tag>("B", &calls);
  auto drop = std::make_shared<Tag>("drop", &calls), fail = std::make_shared<Tag>("fail", &calls);
  auto run = [](vt::core::Task<Result<Batches>> t) {
    return vt::core::RunSync(std::move(t), vt::core::Executor::Default());
  };

  EXPECT_EQ(Texts(run(ExecuteAll({}, {a, b}, {One("x"), One("y")})).value()),
            (std::vector<std::string>{"xAB", "yAB"}));
  EXPECT_EQ(Texts(run(ExecuteAll({}, {}, {One("x")})).value()), (std::vector<std::string>{"x"}));
  // The runs above logged their calls; the next check needs an empty log to prove that without
  // batches no processor is called.
  calls.clear();
  EXPECT_TRUE(run(ExecuteAll({}, {a}, {})).value().empty());
  EXPECT_TRUE(calls.empty());
  // A processor that drops everything ends the chain.
  EXPECT_TRUE(run(ExecuteAll({}, {drop, b}, {One("x")})).value().empty());
  // B is missing from the log, so the chain stopped rather than calling it with nothing.
  EXPECT_EQ(calls, (std::vector<std::string>{"drop"}));
  EXPECT_EQ(run(ExecuteAll({}, {a, fail}, {One("x")})).error().message(), "boom");

  // Try: a failed batch passes unchanged in its place.
  EXPECT_EQ(Texts(run(ExecuteTryAll({}, {a}, {One("x", true), One("y")})).value()),
            (std::vector<std::string>{"x", "yA"}));
  // Catch: only the failed middle one is processed, through every processor.
  EXPECT_EQ(Texts(run(ExecuteCatchAll({}, {a, b}, {One("x"), One("y", true), One("z")})).value()),
            (std::vector<std::string>{"x", "yAB", "z"}));

  // An ended context stops the run after the call.
  auto [ctx, cancel] = vt::core::WithCancel(vt::core::Context());
  // Cancelled before the run starts, yet the processor is still called: the context is checked
  // after the call, and its error replaces the batches returned.
  cancel();
  EXPECT_TRUE(vt::core::Is(run(ExecuteAll(ctx, {a}, {One("x")})).error(), vt::core::ErrCanceled()));
}

}  // namespace
}  // namespace morva::component::processor
