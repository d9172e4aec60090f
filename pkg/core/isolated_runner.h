#pragma once

// Runs tasks to completion for a caller that may itself be a thread of an executor, such as a
// component's constructor waiting for a schema or a remote check: on an executor of the
// runner's own (one loop thread, one blocking thread), so that the caller waits on none of the
// work of its own pool.

#include <utility>

#include "pkg/core/executor.h"

namespace vt::core {

// Keep one for each kind of such work, as a function-local static: its executor is never
// destroyed, since a client's connections may still have work queued on it after the answer.
// Never call Run from the runner's own threads.
class IsolatedRunner {
 public:
  IsolatedRunner();
  IsolatedRunner(const IsolatedRunner&) = delete;
  IsolatedRunner& operator=(const IsolatedRunner&) = delete;

  template <class T>
  T Run(Task<T> task) {
    return RunSync(std::move(task), *ex_);
  }

 private:
  Executor* const ex_;  // never deleted
};

}  // namespace vt::core
