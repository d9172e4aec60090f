#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>

#include "pkg/core/context.h"
#include "pkg/core/event.h"
#include "pkg/core/executor.h"

namespace vt::xsync {

// A weighted semaphore with first-come, first-served waiters: a large request at the head of
// the queue is not overtaken by smaller ones behind it.
class WeightedSemaphore {
 public:
  explicit WeightedSemaphore(int64_t size);

  // Takes n units, waiting in line; the context's error when it ends first (nothing held then).
  // A request larger than the size waits until the context ends.
  core::Task<core::Error> Acquire(const core::Context& ctx, int64_t n);
  // Takes n units only when they are free now and nobody is waiting.
  bool TryAcquire(int64_t n);
  // Gives back n units; more than are held stops the process.
  void Release(int64_t n);

  int64_t Size() const { return size_; }
  int64_t Held() const;
  // How many acquisitions wait in line.
  size_t Waiting() const;

 private:
  struct Waiter {
    int64_t n;
    core::Event ready;
  };
  // Grants the waiters at the head that fit now. Called with mu_ held.
  void NotifyLocked();

  const int64_t size_;
  mutable std::mutex mu_;
  int64_t cur_ = 0;
  std::list<std::shared_ptr<Waiter>> waiters_;
};

// Counts outstanding work; Wait returns once the count is back to zero.
class WaitGroup {
 public:
  void Add(int64_t n);
  void Done() { Add(-1); }
  // The context's error when it ends first.
  core::Task<core::Error> Wait(const core::Context& ctx = core::Context());
  void WaitBlocking();

 private:
  std::mutex mu_;
  int64_t count_ = 0;
  core::Event zero_;
  bool armed_ = false;
};

}  // namespace vt::xsync
