#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "pkg/core/clock.h"
#include "pkg/core/context.h"
#include "pkg/core/registration.h"
#include "pkg/instrumentation/scope.h"

namespace vt::instrumentation {

// Reports that the process started and, every interval, that it still runs, with the source
// revision and the age of that revision.
class ServerUptimeEmitter : public std::enable_shared_from_this<ServerUptimeEmitter> {
 public:
  // `commit_time` none stands for the zero time (no commit time recorded).
  ServerUptimeEmitter(Scope scope, std::string git_commit,
                      std::optional<core::WallTime> commit_time, core::Clock& clock);
  ~ServerUptimeEmitter();

  // Counts server_starting, then ticks every interval until ctx ends: server_tick_running,
  // container_running{git_commit} = 1 and build_age_unix_ms. Returns at once.
  void Run(const core::Context& ctx, core::Duration interval);

  // Milliseconds since the commit time, from a nanosecond count that saturates.
  static double BuildAgeMillis(std::optional<core::WallTime> commit_time, core::WallTime now);

 private:
  void Tick();
  void Schedule();

  Scope scope_;
  std::string git_commit_;
  std::optional<core::WallTime> commit_time_;
  core::Clock& clock_;
  TagSet commit_tags_;
  core::Duration interval_{};
  std::mutex mu_;
  bool stopped_ = false;
  std::shared_ptr<core::Timer> timer_;
  core::Registration done_reg_;
};

// An emitter over the build stamps of this executable and the system clock.
std::shared_ptr<ServerUptimeEmitter> NewServerUptimeEmitter(Scope scope);

}  // namespace vt::instrumentation
