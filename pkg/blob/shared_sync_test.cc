#include "pkg/blob/shared_sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>
#include <vector>

namespace vt::blob {
namespace {

// The first sync waits at a gate, so that the test can line up callers behind it.
class GatedSyncs {
 public:
  explicit GatedSyncs(core::Error second_result = {}) : second_(std::move(second_result)) {}
  core::Error operator()() {
    int n = ++runs_;
    if (n == 1) {
      std::unique_lock l(mu_);
      cv_.wait(l, [&] { return open_; });
      return {};
    }
    return n == 2 ? second_ : core::Error();
  }
  void Open() {
    std::lock_guard l(mu_);
    open_ = true;
    cv_.notify_all();
  }
  int runs() const { return runs_; }

 private:
  core::Error second_;
  std::atomic<int> runs_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

void WaitForCallers(const SharedSync& s, int n) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (s.Callers() < n && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  ASSERT_EQ(s.Callers(), n);
}

TEST(SharedSync, CallersBehindARunningSyncShareTheNextOne) {
  for (bool second_fails : {false, true}) {
    SCOPED_TRACE(second_fails ? "the shared sync fails" : "the shared sync succeeds");
    SharedSync s;
    GatedSyncs syncs(second_fails ? core::Error("EIO") : core::Error());
    auto call = [&] { return s.Sync([&] { return syncs(); }); };
    core::Error first;
    std::thread runner([&] { first = call(); });
    WaitForCallers(s, 1);
    // These asked after the running sync started: it does not cover them.
    constexpr int kLate = 6;
    std::vector<core::Error> late(kLate);
    std::vector<std::thread> threads;
    for (int i = 0; i < kLate; ++i) threads.emplace_back([&, i] { late[i] = call(); });
    WaitForCallers(s, 1 + kLate);
    syncs.Open();
    runner.join();
    for (auto& t : threads) t.join();
    EXPECT_EQ(syncs.runs(), 2);
    EXPECT_FALSE(first);
    for (const core::Error& e : late) EXPECT_EQ(e.message(), second_fails ? "EIO" : "");
    EXPECT_EQ(s.Callers(), 0);
    // A failure stays with the callers it covered.
    EXPECT_FALSE(call());
  }
}

}  // namespace
}  // namespace vt::blob
