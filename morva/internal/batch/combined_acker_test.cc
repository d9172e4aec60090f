/*
 * Drives derived acknowledgements by hand and from threads, with a recording root in place of a
 * real one. Call runs one acknowledgement to its end, and the recorder's list then shows how often
 * the root was called and with what error text.
 */
#include "morva/internal/batch/combined_acker.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pkg/core/executor.h"

namespace morva::batch {
namespace {

using vt::core::Context;
using vt::core::Error;
using vt::core::Task;

struct RootCalls {
  std::mutex mu;
  std::vector<std::string> seen;
};

message::AckFunc Recorder(std::shared_ptr<RootCalls> calls) {
  return [calls](Context, Error err) -> Task<Error> {
    std::lock_guard lock(calls->mu);
    calls->seen.push_back(err ? err.message() : "ok");
    co_return Error();
  };
}

Error Call(const message::AckFunc& fn, Error err) {
  return vt::core::RunSync(fn(Context(), std::move(err)));
}

TEST(CombinedAckerTest, TheRootHearsTheLastFailure) {
  struct Case {
    std::vector<std::string> acks;  // "" for success
    std::string root;
  };
  const Case cases[] = {
      {{"A", "", "B"}, "B"},
      {{"A", "", ""}, "A"},
      {{"", "", ""}, "ok"},
      {{"", "B", "A"}, "A"},
  };
  for (const Case& c : cases) {
    auto calls = std::make_shared<RootCalls>();
    CombinedAcker acker(Recorder(calls));
    std::vector<message::AckFunc> derived;
    for (size_t i = 0; i < c.acks.size(); ++i) derived.push_back(acker.Derive());
    for (size_t i = 0; i < c.acks.size(); ++i) {
      EXPECT_FALSE(Call(derived[i], c.acks[i].empty() ? Error() : Error(c.acks[i])));
      // With three acknowledgements the list must stay empty after the first two and hold one
      // entry after the third.
      EXPECT_EQ(calls->seen.size(), i + 1 == c.acks.size() ? 1u : 0u);
    }
    EXPECT_EQ(calls->seen, std::vector<std::string>{c.root});
  }
}

TEST(CombinedAckerTest, ASecondCallOfOneAcknowledgementCountsOnce) {
  auto calls = std::make_shared<RootCalls>();
  CombinedAcker acker(Recorder(calls));
  auto a = acker.Derive();
  auto b = acker.Derive();
  Call(a, Error("A"));
  // The repeat returns before it touches the shared state, so the root later hears "A" and not "A
  // again".
  Call(a, Error("A again"));
  EXPECT_TRUE(calls->seen.empty());
  Call(b, Error());
  EXPECT_EQ(calls->seen, std::vector<std::string>{"A"});

  // A derivation after the root was called makes the root be called again.
  auto late = acker.Derive();
  Call(late, Error());
  // The stored error outlives the first root call, so a late success still reports "A".
  EXPECT_EQ(calls->seen, (std::vector<std::string>{"A", "A"}));
}

TEST(CombinedAckerTest, AcknowledgementsFromManyThreadsCallTheRootOnce) {
  auto calls = std::make_shared<RootCalls>();
  CombinedAcker acker(Recorder(calls));
  std::vector<message::AckFunc> derived;
  for (int i = 0; i < 8; ++i) derived.push_back(acker.Derive());
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // The index is captured by value because the loop changes it while threads run; the rest is
    // captured by reference and outlives the join.
    threads.emplace_back([&, i] { Call(derived[i], i == 3 ? Error("only failure") : Error()); });
  }
  // Joining first makes it valid to read the list without its mutex.
  for (auto& t : threads) t.join();
  EXPECT_EQ(calls->seen, std::vector<std::string>{"only failure"});
}

}  // namespace
}  // namespace morva::batch
