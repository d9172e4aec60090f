#pragma once

// A batch policy: collects messages one at a time and says when they form a batch (a count, a
// byte size, a check query, or a period since the last batch, whichever comes first), running
// processors over each flushed batch. The caller owns the waiting: it adds messages, asks how
// long it may wait for more, and flushes.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "morva/internal/component/metrics/namespaced.h"
#include "morva/internal/component/processor/interface.h"
#include "morva/internal/docs/field_spec.h"
#include "morva/internal/docs/parsed_config.h"
#include "morva/internal/log/modular.h"
#include "morva/internal/message/batch.h"
#include "morva/internal/tarquish/environment.h"
#include "morva/internal/value/value.h"
#include "pkg/core/clock.h"

namespace morva::batch::policy {

// The `batching` block.
struct Config {
  int64_t ByteSize = 0;                  // byte_size
  int64_t Count = 0;                     // count
  std::string Check;                     // check
  std::string Period;                    // period
  std::vector<value::Value> Processors;  // processors, as configured

  // Nothing would change: callers add no batching layer.
  bool IsNoop() const;
  // At least one trigger.
  bool IsLimited() const;
  // A trigger that does not depend on message content.
  bool IsHardLimited() const;
};

docs::FieldSpec FieldSpec();
// The block read from a configuration parsed against FieldSpec (the `batching` field itself).
vt::core::Result<Config> FromParsed(const docs::ParsedConfig& batching);

// What a policy runs with; the processors are already built from Config::Processors.
struct Deps {
  log::ModularPtr logger;
  component::metrics::NamespacedPtr metrics;
  tarquish::EnvironmentPtr mapping_env;
  std::vector<component::processor::V1Ptr> processors;
  vt::core::Clock* clock = &vt::core::SystemClock();
};

// Used by one task at a time.
class Batcher {
 public:
  // "batch policy must have at least one active trigger", "failed to parse check: …", "failed to
  // parse duration string: …"; only a check set warns that there is no hard ceiling.
  static vt::core::Result<std::unique_ptr<Batcher>> New(const Config& conf, Deps deps);

  // Adds the message; true when the caller should flush now.
  bool Add(message::Part part);
  // The pending messages as one batch (processors' results merged), or none when nothing is
  // pending. When the processors fail the messages are dropped and the error is returned, so that
  // the caller can fail their transactions rather than report them delivered.
  vt::core::Task<vt::core::Result<std::optional<message::Batch>>> Flush(vt::core::Context ctx);
  size_t Count() const { return pending_.Len(); }
  // Until the period runs out (at least 1 ns once it has); -1 ns without a period.
  vt::core::Duration UntilNext() const;
  // Closes the processors in order; the first error stops it.
  vt::core::Task<vt::core::Error> Close(vt::core::Context ctx);

 private:
  Batcher() = default;
  bool PeriodPassed() const;

  Deps deps_;
  int64_t byte_size_ = 0;
  int64_t count_ = 0;
  vt::core::Duration period_{0};
  tarquish::mapping::ExecutorPtr check_;
  int64_t size_tally_ = 0;
  // The messages added since the last flush; a check query reads them in place.
  message::Batch pending_;
  bool triggered_ = false;
  vt::core::TimePoint last_batch_;
  component::metrics::StatCounterPtr m_size_, m_count_, m_period_, m_check_;
};

}  // namespace morva::batch::policy
