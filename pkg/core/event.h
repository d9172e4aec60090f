#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "pkg/core/registration.h"

namespace vt::core {

// A one-shot broadcast signal: fires once, wakes every waiter and stays fired. A handle: copies
// share the same signal. Safe to use from any thread.
class Event {
 public:
  Event();

  // Fires the signal; later calls do nothing. Callbacks run on the calling thread, outside any lock.
  void Set() const;
  // Inline: waits check it on every pass.
  bool IsSet() const { return impl_->set.load(std::memory_order_acquire); }

  // Runs fn once when the signal fires; at once, on this thread, when it has already fired.
  // Destroying the registration before then removes fn.
  Registration OnSet(std::function<void()> fn) const;

  // Blocks the calling thread. Never call these on an event-loop thread.
  void WaitBlocking() const;
  bool WaitBlockingFor(std::chrono::nanoseconds d) const;

  bool SameAs(const Event& o) const { return impl_ == o.impl_; }

 private:
  struct Impl {
    mutable std::mutex mu;
    std::condition_variable cv;
    // Written only under mu, read without it: once true, it stays true, and what the setter
    // wrote before Set is visible to whoever reads true (release/acquire).
    std::atomic<bool> set{false};
    uint64_t next_id = 0;
    std::vector<std::pair<uint64_t, std::function<void()>>> callbacks;
  };
  std::shared_ptr<Impl> impl_;
};

}  // namespace vt::core
