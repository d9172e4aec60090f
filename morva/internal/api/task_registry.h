#pragma once

// The long-running tasks of the stream processor (each layer's loop, writers, servers), listed by
// the debug stack endpoint: coroutines have no stack to dump, so each task says what it is.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "pkg/core/registration.h"

namespace morva::api {

class TaskRegistry {
 public:
  static TaskRegistry& Global();

  // Lists the task until the registration is dropped.
  vt::core::Registration Track(std::string name);

  // One line per task, "task <id> [<name>]: running for <duration>", oldest first, cut at
  // max_bytes.
  std::string Snapshot(size_t max_bytes) const;

 private:
  struct Entry {
    std::string name;
    std::chrono::steady_clock::time_point since;
  };
  mutable std::mutex mu_;
  uint64_t next_ = 1;
  std::map<uint64_t, Entry> tasks_;
};

}  // namespace morva::api
