#pragma once

// Streams with the Cassandra components built from YAML through the public builder, run to
// their end or in the background, with their log lines kept.

#include <future>
#include <memory>
#include <string>

#include "morva/public/service/environment.h"
#include "morva/public/service/stream.h"
#include "pkg/core/error.h"

namespace morva::impl::cassandra::testing {

// The pure components, the test plug-ins and the Cassandra components.
morva::pub::service::EnvironmentPtr TestEnv();

class Logs;

// A stream built from YAML and started in the background.
class RunningStream {
 public:
  explicit RunningStream(const std::string& yaml);
  ~RunningStream();
  const std::string& BuildError() const { return buildError_; }
  // Waits up to the limit for the run to end by itself; false when it still runs.
  bool WaitEnded(std::chrono::milliseconds limit);
  // The run's error text ("" for none) once it has ended.
  std::string RunError();
  void Stop();
  std::string Log() const;

 private:
  std::shared_ptr<Logs> logs_;
  std::string buildError_;
  std::shared_ptr<morva::pub::service::Stream> stream_;
  std::shared_future<std::string> done_;
  bool stopped_ = false;
};

}  // namespace morva::impl::cassandra::testing
