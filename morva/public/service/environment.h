#pragma once

// The plug-in environment: components register here, by name, while the process starts; the
// stream builder then builds streams with the components of its environment.

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "morva/public/service/buffer.h"
#include "morva/public/service/cache.h"
#include "morva/public/service/component.h"
#include "morva/public/service/config.h"
#include "morva/public/service/metrics_exporter.h"
#include "morva/public/service/ratelimit.h"
#include "morva/public/service/resources.h"
#include "morva/public/service/scanner.h"
#include "pkg/core/clock.h"
#include "pkg/core/error.h"
#include "pkg/core/result.h"
#include "pkg/instrumentation/trace/trace.h"

namespace morva::pub::service {

// Groups messages by a batch policy, for a component that batches by itself. One task owns it
// and calls Add, UntilNext, Flush and Close in turn.
class Batcher {
 public:
  // Keeps the message; true when the batch should be flushed now.
  bool Add(Message m);
  // The time left until the period asks for a flush, and true; zero and false when the policy
  // has no period. Once the period has passed it is at least one nanosecond.
  std::pair<vt::core::Duration, bool> UntilNext() const;
  // The messages kept so far, through the policy's processors, in order; empty when none are
  // kept. When the processors fail, the kept messages are dropped and the error is returned,
  // so that the caller fails what it read instead of reporting it delivered.
  vt::core::Task<vt::core::Result<MessageBatch>> Flush(vt::core::Context ctx);
  // Closes the policy's processors in order; the first error stops it and is returned.
  vt::core::Task<vt::core::Error> Close(vt::core::Context ctx);
  // Unwrap yields the runtime's batch policy.
  Unwrapper XUnwrapper() const;

  struct Impl;
  explicit Batcher(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

 private:
  std::shared_ptr<Impl> impl_;
};

// The batching triggers of a batch output: a batch is flushed at Count messages, at ByteSize
// bytes, after Period (a duration text) or when the Check mapping says so. All empty: no
// batching.
struct BatchPolicy {
  int64_t Count = 0;
  int64_t ByteSize = 0;
  std::string Period;
  std::string Check;
  // The processors a flushed batch goes through, as FieldBatchPolicy read them.
  struct Processors;
  std::shared_ptr<const Processors> processors;

  // Nothing would change: no byte size, a count of 1 or less, no check, period or processors.
  bool IsNoop() const;

  // A batcher over this policy, logging and counting under the component's path + "batching"
  // (its processors under "batching.processors.N"). An invalid check or period, or a processor
  // that cannot be built, fails it.
  vt::core::Result<Batcher> NewBatcher(const Resources& res) const;
};

struct OutputWithMaxInFlight {
  std::shared_ptr<Output> output;
  int maxInFlight = 0;
};
struct BatchOutputWithPolicy {
  std::shared_ptr<BatchOutput> output;
  BatchPolicy policy;
  int maxInFlight = 0;
};

using InputConstructor =
    std::function<vt::core::Result<std::shared_ptr<Input>>(const ParsedConfig&, Resources)>;
using BatchInputConstructor =
    std::function<vt::core::Result<std::shared_ptr<BatchInput>>(const ParsedConfig&, Resources)>;
using OutputConstructor =
    std::function<vt::core::Result<OutputWithMaxInFlight>(const ParsedConfig&, Resources)>;
using BatchOutputConstructor =
    std::function<vt::core::Result<BatchOutputWithPolicy>(const ParsedConfig&, Resources)>;
using ProcessorConstructor =
    std::function<vt::core::Result<std::shared_ptr<Processor>>(const ParsedConfig&, Resources)>;
using BatchProcessorConstructor = std::function<vt::core::Result<std::shared_ptr<BatchProcessor>>(
    const ParsedConfig&, Resources)>;
using BatchBufferConstructor =
    std::function<vt::core::Result<std::shared_ptr<BatchBuffer>>(const ParsedConfig&, Resources)>;
using CacheConstructor =
    std::function<vt::core::Result<std::shared_ptr<Cache>>(const ParsedConfig&, Resources)>;
using RateLimitConstructor =
    std::function<vt::core::Result<std::shared_ptr<RateLimit>>(const ParsedConfig&, Resources)>;
using BatchScannerCreatorConstructor =
    std::function<vt::core::Result<std::shared_ptr<BatchScannerCreator>>(const ParsedConfig&,
                                                                         Resources)>;
// Exporters are built before the stream's resources: they get the stream's logger only.
using MetricsExporterConstructor =
    std::function<vt::core::Result<std::shared_ptr<MetricsExporter>>(const ParsedConfig&, Logger)>;
using OtelTracerProviderConstructor =
    std::function<vt::core::Result<std::shared_ptr<vt::instrumentation::trace::TracerProvider>>(
        const ParsedConfig&)>;

class Environment;
using EnvironmentPtr = std::shared_ptr<Environment>;

class Environment {
 public:
  // Names are runs of lower-case letters and digits joined by single underscores; a name
  // registered again replaces the earlier component.
  vt::core::Error RegisterInput(const std::string& name, const ConfigSpec& spec,
                                InputConstructor ctor);
  vt::core::Error RegisterBatchInput(const std::string& name, const ConfigSpec& spec,
                                     BatchInputConstructor ctor);
  // A max in flight below 1 fails the component's construction.
  vt::core::Error RegisterOutput(const std::string& name, const ConfigSpec& spec,
                                 OutputConstructor ctor);
  vt::core::Error RegisterBatchOutput(const std::string& name, const ConfigSpec& spec,
                                      BatchOutputConstructor ctor);
  vt::core::Error RegisterProcessor(const std::string& name, const ConfigSpec& spec,
                                    ProcessorConstructor ctor);
  vt::core::Error RegisterBatchProcessor(const std::string& name, const ConfigSpec& spec,
                                         BatchProcessorConstructor ctor);
  // The buffer runs as a stream's buffer layer, which counts "buffer_received", "buffer_sent"
  // and the rest under the buffer's path.
  vt::core::Error RegisterBatchBuffer(const std::string& name, const ConfigSpec& spec,
                                      BatchBufferConstructor ctor);
  // Caches and rate limits count their standard metrics ("cache_success", "rate_limit_checked"
  // and the rest) under their resource's path.
  vt::core::Error RegisterCache(const std::string& name, const ConfigSpec& spec,
                                CacheConstructor ctor);
  vt::core::Error RegisterRateLimit(const std::string& name, const ConfigSpec& spec,
                                    RateLimitConstructor ctor);
  vt::core::Error RegisterBatchScannerCreator(const std::string& name, const ConfigSpec& spec,
                                              BatchScannerCreatorConstructor ctor);
  vt::core::Error RegisterMetricsExporter(const std::string& name, const ConfigSpec& spec,
                                          MetricsExporterConstructor ctor);
  vt::core::Error RegisterOtelTracerProvider(const std::string& name, const ConfigSpec& spec,
                                             OtelTracerProviderConstructor ctor);

  // A new environment over an independent copy of this one's components: registrations in
  // either do not reach the other.
  EnvironmentPtr Clone() const;

  struct Impl;
  explicit Environment(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  const std::shared_ptr<Impl>& impl() const { return impl_; }

 private:
  std::shared_ptr<Impl> impl_;
};

// The process-wide environment every built-in component registers into at start-up.
const EnvironmentPtr& GlobalEnvironment();

}  // namespace morva::pub::service
