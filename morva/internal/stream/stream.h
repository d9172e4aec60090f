#pragma once

// One stream: an input, an optional buffer, an optional processing pipeline and an output,
// chained by transaction queues and built through a management handle. It serves "/ready" and
// stops in two stages: a graceful drain from the input downwards, then, if that fails or runs
// out of time, a forced close of every layer.

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

#include "morva/internal/bundle/management.h"
#include "morva/internal/component/buffer/interface.h"
#include "morva/internal/component/input/interface.h"
#include "morva/internal/component/output/interface.h"
#include "morva/internal/component/processor/interface.h"
#include "morva/internal/config/stream.h"
#include "pkg/core/clock.h"
#include "pkg/core/context.h"
#include "pkg/core/registration.h"
#include "pkg/core/result.h"
#include "pkg/xhttp/http.h"

namespace morva::stream {

using Config = config::StreamConfig;

class Type;
using Option = std::function<void(Type&)>;

// Replaces the callback run once the output has closed, whatever the cause.
Option OptOnClose(std::function<void()> fn);
// The clock Stop measures the caller's time left on (and times the graceful stage with).
Option OptClock(vt::core::Clock& clock);

class Type : public std::enable_shared_from_this<Type> {
 public:
  // Builds and chains the layers (input, buffer unless its type is "none", the pipeline when it
  // lists processors, output), then registers "/ready". A failure returns no stream; layers
  // already built are left as they are.
  static vt::core::Result<std::shared_ptr<Type>> New(Config conf, bundle::NewManagementPtr mgr,
                                                     std::vector<Option> opts = {});

  // Stops the input and waits for every layer below it to drain and close, in order.
  vt::core::Task<vt::core::Error> StopGracefully(vt::core::Context ctx);
  // Closes every layer at once, then waits for each.
  vt::core::Task<vt::core::Error> StopUnordered(vt::core::Context ctx);
  // The graceful stop with three quarters of the caller's time left (when that is more than a
  // second), then the forced stop with the caller's context if the graceful one failed.
  vt::core::Task<vt::core::Error> Stop(vt::core::Context ctx);

  bool Closed() const { return closed_.load(std::memory_order_acquire) == 1; }

  // The "/ready" answer: 404 "Stream terminated" once closed, 200 "OK" when the input and the
  // output are connected, else 503 naming which is not.
  vt::xhttp::Response Readiness() const;

 private:
  friend Option OptOnClose(std::function<void()> fn);
  friend Option OptClock(vt::core::Clock& clock);
  Type() = default;
  vt::core::Error start();
  static vt::core::Task<void> watchClose(std::shared_ptr<Type> self);

  Config conf_;
  component::input::StreamedPtr inputLayer_;
  component::buffer::StreamedPtr bufferLayer_;
  component::processor::PipelinePtr pipelineLayer_;
  component::output::StreamedPtr outputLayer_;
  bundle::NewManagementPtr manager_;
  std::function<void()> onClose_ = [] {};
  vt::core::Clock* clock_ = &vt::core::SystemClock();
  std::atomic<uint32_t> closed_{0};
  std::vector<vt::core::Registration> running_;  // written by start, then by the close watch
};

}  // namespace morva::stream
