/*
 * Keeps a table of running tasks under one mutex: Track adds an entry and returns a registration
 * that removes it, and Snapshot prints the table.
 */
#include "morva/internal/api/task_registry.h"

#include "pkg/core/timefmt.h"

namespace morva::api {

TaskRegistry& TaskRegistry::Global() {
  // Never destroyed, so registrations dropped during program exit still find it.
  static TaskRegistry* r = new TaskRegistry();
  return *r;
}

vt::core::Registration TaskRegistry::Track(std::string name) {
  uint64_t id;
  {
    std::lock_guard lock(mu_);
    id = next_++;
    tasks_.emplace(id, Entry{std::move(name), std::chrono::steady_clock::now()});
  }
  return vt::core::Registration([this, id] {
    std::lock_guard lock(mu_);
    tasks_.erase(id);
  });
}

std::string TaskRegistry::Snapshot(size_t max_bytes) const {
  const auto now = std::chrono::steady_clock::now();
  std::string out;
  std::lock_guard lock(mu_);
  for (const auto& [id, e] : tasks_) {
    out += "task " + std::to_string(id) + " [" + e.name + "]: running for " +
           vt::core::FormatDuration(std::chrono::duration_cast<vt::core::Duration>(now - e.since)) +
           "\n";
    if (out.size() >= max_bytes) break;
  }
  // With max_bytes 100 and lines of 40 bytes, the loop stops at 120 bytes and this cuts to 100.
  if (out.size() > max_bytes) out.resize(max_bytes);
  return out;
}

}  // namespace morva::api
