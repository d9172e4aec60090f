// The end of a stream's input reaches the output only after the messages the processing
// pipeline was still working on when the input ended: an output batching layer that sees the end
// flushes what it holds at once, so a message passed on after the end would leave in a batch of
// its own.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "morva/internal/impl/pure/register.h"
#include "morva/internal/log/logger.h"
#include "morva/public/service/impl.h"
#include "morva/public/service/stream.h"
#include "morva/public/service/test_util.h"
#include "morva/public/service/testplugins/plugins.h"
#include "pkg/core/event.h"
#include "pkg/core/executor.h"
#include "pkg/xsync/wait.h"

namespace morva::pub::service {
namespace {

using testing::ElementsAre;
using vt::core::Context;
using vt::core::Error;
using vt::core::Result;
using vt::core::Task;

[[maybe_unused]] const bool kRecordsReset = ResetBeforeEachTest(testplugins::ResetRecords);

// Fires `seen` once a log line holds `want`.
class WatchedLog final : public log::Output {
 public:
  explicit WatchedLog(std::string want) : want_(std::move(want)) {}
  Error Write(std::string_view lines) override {
    if (lines.find(want_) != std::string_view::npos) seen.Set();
    return Error();
  }
  vt::core::Event seen;

 private:
  const std::string want_;
};

// Passes every message on; the second only once `release` fires.
class HoldSecond final : public Processor {
 public:
  explicit HoldSecond(vt::core::Event release) : release_(std::move(release)) {}
  Task<Result<MessageBatch>> Process(Context ctx, Message m) override {
    if (calls_.fetch_add(1) == 1) {
      vt::core::Event release = release_;
      Error waited = co_await vt::xsync::AwaitEvent(release, ctx);
      if (waited) co_return waited;
    }
    MessageBatch out;
    out.push_back(m);
    co_return out;
  }
  Task<Error> Close(Context) override { co_return Error(); }

 private:
  vt::core::Event release_;
  std::atomic<int> calls_{0};
};

TEST(EndOrder, AMessageBeingProcessedWhenTheInputEndsReachesTheOutputBeforeTheEnd) {
  const Error& started = StartMappingOnce();
  ASSERT_FALSE(started) << started.message();
  for (int threads : {1, 2}) {
    SCOPED_TRACE(threads);
    testplugins::ResetRecords();
    bundle::EnvironmentPtr reg = bundle::Environment::New();
    ASSERT_FALSE(impl::pure::RegisterPure(*reg));
    auto impl = std::make_shared<Environment::Impl>();
    impl->env = reg;
    auto env = std::make_shared<Environment>(impl);
    ASSERT_FALSE(testplugins::RegisterAll(*env));
    // The reader logs this right after announcing the end of its input (without replays it
    // announces it once its source has ended): the held message is let go only then, so the end
    // is sure to have come while it was being processed.
    auto sink = std::make_shared<WatchedLog>("Waiting for pending acks to resolve");
    vt::core::Event release = sink->seen;
    ASSERT_FALSE(env->RegisterProcessor(
        "test_hold_second", ConfigSpec(),
        [release](const ParsedConfig&, Resources) -> Result<std::shared_ptr<Processor>> {
          return std::shared_ptr<Processor>(std::make_shared<HoldSecond>(release));
        }));
    log::Config lc;
    lc.LogLevel = "DEBUG";
    auto logger = log::New(sink, nullptr, lc);
    ASSERT_TRUE(logger.ok());

    StreamBuilder b(env);
    b.SetLogger(WrapLogger(*logger));
    Error set =
        (b.SetYAML("input:\n"
                   "  generate:\n"
                   "    count: 2\n"
                   "    auto_replay_nacks: false\n"
                   "    interval: \"\"\n"
                   "    mapping: 'root = \"m\"'\n"
                   "pipeline:\n"
                   "  threads: " +
                   std::to_string(threads) +
                   "\n"
                   "  processors:\n"
                   "    - test_hold_second: {}\n"
                   "output:\n"
                   "  test_batch_collect:\n"
                   "    record: end_order\n"
                   "    max_in_flight: 1\n"
                   "    batching:\n"
                   "      count: 2\n"
                   "      processors:\n"
                   "        - archive: {format: lines}\n"));
    ASSERT_FALSE(set) << set.message();
    auto s = vt::core::RunSync(b.Build());
    ASSERT_TRUE(s.ok()) << s.error().message();
    EXPECT_FALSE(vt::core::RunSync((*s)->Run(Context::Background())));
    // Both in one batch: the end, had it come first, would have flushed the first alone.
    EXPECT_THAT(testplugins::RecordFor("end_order")->written, ElementsAre("m\nm"));
  }
}

}  // namespace
}  // namespace morva::pub::service
