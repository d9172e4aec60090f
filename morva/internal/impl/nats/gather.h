#pragma once

// Blocking calls gathered into pool turns. A call that arrives while a turn runs waits for the
// next one, and a turn runs every call waiting when it starts, in arrival order, on one pool
// thread: one hop to the pool serves all the writes that came meanwhile, where a hop each would
// cost a thread wake-up on both sides per write. Each caller resumes with its own call's outcome.

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "morva/public/service/component.h"
#include "pkg/core/error.h"
#include "pkg/core/executor.h"

namespace morva::impl::nats {

namespace service = morva::pub::service;

class GatheredCalls : public std::enable_shared_from_this<GatheredCalls> {
 public:
  // Held by a shared_ptr. The pool's threads serve the turns (one at a time) and whatever else
  // the owner runs there.
  explicit GatheredCalls(int threads) : pool_(threads) {}

  // Runs fn in a pool turn, after the calls queued before it, and returns its outcome.
  vt::core::Task<vt::core::Error> Run(std::function<vt::core::Error()> fn);

  // For calls that are not gathered (connecting, closing).
  service::BlockingPool& Pool() { return pool_; }

 private:
  struct Call;
  // Runs turns on the pool until none is waiting.
  static vt::core::Task<void> Drain(std::shared_ptr<GatheredCalls> self);
  void Turns();

  service::BlockingPool pool_;
  std::mutex mu_;
  std::deque<std::shared_ptr<Call>> queue_;
  bool draining_ = false;
};

}  // namespace morva::impl::nats
