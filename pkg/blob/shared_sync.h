#pragma once

// Group commit for one sync target (a directory): a caller is covered by a sync that started
// after it asked, so callers that ask while a sync runs all share the next one instead of
// queueing one sync each. For blocking threads.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "pkg/core/error.h"

namespace vt::blob {

class SharedSync {
 public:
  // Returns the result of the first sync that started after this call: `sync` run by this
  // caller, or by another whose run covered it.
  core::Error Sync(const std::function<core::Error()>& sync);

  // Callers inside Sync, the one running it included.
  int Callers() const;

 private:
  struct Failure {
    uint64_t from, to;  // the tickets the failed sync covered
    core::Error err;
  };

  mutable std::mutex mu_;
  std::condition_variable cv_;
  uint64_t requested_ = 0;  // tickets handed out
  uint64_t done_ = 0;       // every ticket up to this one has its sync's result
  bool running_ = false;
  int callers_ = 0;
  std::vector<Failure> failures_;  // kept while a caller may still need them
};

}  // namespace vt::blob
