#pragma once

// For the tests of components: an environment of the pure components, the test plug-ins and
// the components under test, and streams built from YAML through the public builder, run to
// their end or in the background.

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include "morva/public/service/environment.h"
#include "morva/public/service/stream.h"
#include "pkg/core/error.h"

namespace morva::pub::service::teststreams {

// An environment over a registry of its own: what `first` registers (the runtime's components
// the tests need besides, such as the scanners), the pure components, the test plug-ins, and
// what `add` registers: the components under test.
EnvironmentPtr NewTestEnvironment(
    const std::function<vt::core::Error(Environment&)>& add,
    const std::function<vt::core::Error(Environment&)>& first = nullptr);

// Builds the stream and runs it to its end: the build's error or the error the run ended with.
vt::core::Error BuildAndRun(EnvironmentPtr env, const std::string& yaml);

// A stream built from YAML and started in the background; stopped when destroyed unless it has
// ended.
class RunningStream {
 public:
  // kKept: the stream logs at DEBUG level into Log() instead of the default logger.
  enum class Logs { kDefault, kKept };

  RunningStream(EnvironmentPtr env, const std::string& yaml, Logs logs = Logs::kDefault);
  ~RunningStream();
  RunningStream(const RunningStream&) = delete;
  RunningStream& operator=(const RunningStream&) = delete;

  // The error text when the configuration was refused or the build failed.
  const std::string& BuildError() const { return buildError_; }
  // Waits up to the limit for the run to end by itself; false when it still runs.
  bool WaitEnded(std::chrono::milliseconds limit);
  // The run's error text ("" for none), waiting for its end; the build error when not built.
  std::string RunError();
  // Waits up to the limit for the run to end by itself: the run's error text, or
  // "still running".
  std::string EndError(std::chrono::milliseconds limit);
  // Stops the stream and returns the stop's error text.
  std::string Stop();
  // The lines logged so far (with Logs::kKept).
  std::string Log() const;

  class LogLines;

 private:
  std::shared_ptr<LogLines> logs_;
  std::string buildError_;
  std::shared_ptr<Stream> stream_;
  std::shared_future<std::string> done_;
  bool stopped_ = false;  // stopped, or seen to end by itself
};

}  // namespace morva::pub::service::teststreams
