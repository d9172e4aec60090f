#include "morva/internal/component/processor/threads.h"

#include <thread>
#include <utility>

#include "gtest/gtest.h"

namespace morva::component::processor {
namespace {

using vt::core::Task;

Task<std::thread::id> Here() { co_return std::this_thread::get_id(); }

// Where Run ran the task, against the thread that called it.
Task<std::pair<std::thread::id, std::thread::id>> RunFrom(ProcessorThreads* threads) {
  const std::thread::id caller = std::this_thread::get_id();
  std::thread::id ran = co_await threads->Run(Here());
  co_return std::make_pair(caller, ran);
}

// The executor's threads have the stack mappings need, so processors run where their layer
// runs; a caller whose thread has less than the processor threads give hands the work over.
TEST(ProcessorThreadsTest, RunsInlineOnlyWhereTheCallerHasTheStack) {
  struct Case {
    const char* name;
    size_t stack_bytes;
    bool inline_run;
  };
  const Case cases[] = {
      {"the executor's stack suffices", tarquish::query::kMappingThreadStackBytes, true},
      {"more than the executor's threads have", 2 * vt::core::Executor::kLoopThreadStackBytes,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessorThreads threads(1, c.stack_bytes);
    std::pair<std::thread::id, std::thread::id> where = vt::core::RunSync(RunFrom(&threads));
    EXPECT_EQ(where.first == where.second, c.inline_run);
  }
}

}  // namespace
}  // namespace morva::component::processor
