#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace vt::xsync {

// A shared pointer replaced whole by writers and copied by readers on many threads, where a
// reader must never wait for another reader. std::atomic<std::shared_ptr> takes a spin lock for
// every load: a loading thread preempted while it holds that lock leaves every other loader
// spinning until it runs again, for a whole scheduling slice on a busy machine. Here readers
// share a reader/writer lock (glibc's prefers readers: a waiting writer does not hold them
// back), so a preempted reader delays only a writer; writers are expected to be rare. The
// value a store or exchange replaces is destroyed after the lock is let go.
template <class T>
class SharedSnapshot {
 public:
  SharedSnapshot() = default;
  explicit SharedSnapshot(std::shared_ptr<T> v) : v_(std::move(v)) {}
  SharedSnapshot(const SharedSnapshot&) = delete;
  SharedSnapshot& operator=(const SharedSnapshot&) = delete;

  std::shared_ptr<T> load() const {
    std::shared_lock lock(mu_);
    return v_;
  }

  void store(std::shared_ptr<T> v) {
    {
      std::unique_lock lock(mu_);
      v_.swap(v);
    }
    // v, now the value replaced, goes here, unlocked.
  }

  // Stores desired when the current value is expected (the same object) and says so; else
  // expected becomes the current value.
  bool compare_exchange_strong(std::shared_ptr<T>& expected, std::shared_ptr<T> desired) {
    std::shared_ptr<T> seen;  // what expected held, released unlocked
    {
      std::unique_lock lock(mu_);
      if (v_ == expected) {
        v_.swap(desired);
        return true;
      }
      seen = std::exchange(expected, v_);
    }
    return false;
  }

 private:
  mutable std::shared_mutex mu_;
  std::shared_ptr<T> v_;
};

}  // namespace vt::xsync
