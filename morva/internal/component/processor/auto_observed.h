#pragma once

// The two shapes component authors write processors in, turned into batch processors that every
// processor of the runtime is run as. The wrappers count the standard processor metrics, open a
// span per message and mark failed messages, which travel on flagged instead of failing the call.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "morva/internal/component/component.h"
#include "morva/internal/component/metrics/interface.h"
#include "morva/internal/component/processor/interface.h"
#include "morva/internal/log/modular.h"
#include "morva/internal/tracing/tracing.h"
#include "pkg/core/clock.h"

namespace morva::component::processor {

// Flags a failed message: sets err on it (when given) and tags the span (the given one, else the
// message's active span) with "error" and an error event. No error does nothing.
void MarkErr(message::Part* part, tracing::Span span, const vt::core::Error& err);

// What a batch processor is given for one call beside its batch; it must not be kept. The error
// counter and the logger (either may be null) are the caller's and outlive the call.
class BatchProcContext {
 public:
  // Keeps a copy of the batch; a batch of one message is kept as that message's handle, and made
  // a batch again only when Parts() is asked for (on a failure), so that a call that succeeds
  // copies no batch. The context is borrowed: the caller keeps ctx until the call ends, or until
  // Own gives the call a context of its own.
  BatchProcContext(const vt::core::Context& ctx, std::vector<tracing::Span> spans,
                   const message::Batch& parts, metrics::StatCounter* m_error,
                   const log::Modular* logger);
  BatchProcContext(BatchProcContext&& o) noexcept;
  BatchProcContext& operator=(BatchProcContext&&) = delete;

  const vt::core::Context& Context() const { return *ctx_; }
  // Takes a copy of a borrowed context, for a call that goes on after its caller returns.
  void Own();
  // Takes ctx, a copy of the context borrowed, as the call's own.
  void Own(vt::core::Context ctx);
  // The span of the message at index; none outside the spans.
  tracing::Span Span(int64_t index) const;
  // Records one failed message: counts it, logs it at debug level and marks the message given,
  // or without one the message at index.
  void OnError(const vt::core::Error& err, int64_t index, message::Part* part);
  // The batch as it came to the processor.
  message::Batch& Parts();

 private:
  friend class BatchObserver;

  std::optional<vt::core::Context> owned_;
  const vt::core::Context* ctx_;  // owned_, or the caller's
  std::vector<tracing::Span> spans_;
  message::Batch parts_;
  std::optional<message::Part> single_;  // the one message, while parts_ is not made from it
  metrics::StatCounter* m_error_;
  const log::Modular* logger_;
};

// The six standard processor metrics, taken once.
struct ProcessorStats {
  explicit ProcessorStats(const Observability& mgr);
  metrics::StatCounterPtr received, batch_received, sent, batch_sent, error;
  metrics::StatTimerPtr latency;
  bool timed;  // the latency timer records: each batch reads the clock twice
};

// One observed batch call's state beside the inner call: the context the inner processor is
// given, and what the call's end counts against.
struct ObservedBatchCall {
  BatchProcContext ctx;
  // The process clock's span mark (Clock::SpanMark) when the latency is kept.
  int64_t start;
  int64_t received;
};

// What an observed batch processor does around its inner call, for the wrappers whose frames
// hold only the call itself: Begin counts the batch in and opens a span a message; End, on a
// failed call, counts and marks every message of the batch as it came and passes it on, then
// finishes the spans and counts what goes out.
class BatchObserver {
 public:
  // No manager: the no-op one.
  BatchObserver(std::string type, ObservabilityPtr mgr);

  // The call's context keeps a copy of the batch (sharing its messages) for marking failures.
  ObservedBatchCall Begin(vt::core::Context ctx, const message::Batch& batch) const;
  // The same, borrowing ctx (see BatchProcContext).
  ObservedBatchCall BeginBorrowed(const vt::core::Context& ctx, const message::Batch& batch) const;
  std::vector<message::Batch> End(ObservedBatchCall& call,
                                  vt::core::Result<std::vector<message::Batch>>&& res) const;

 private:
  std::string typeStr_;
  ObservabilityPtr mgr_;
  log::ModularPtr log_;          // taken once: a handle may build a new logger at every call
  tracing::ProviderPtr tracer_;  // a handle's tracer is fixed for its life
  bool traced_;
  ProcessorStats stats_;
};

std::shared_ptr<V1> NewAutoObservedProcessor(std::string type, std::shared_ptr<AutoObserved> p,
                                             ObservabilityPtr mgr);
std::shared_ptr<V1> NewAutoObservedBatchedProcessor(std::string type,
                                                    std::shared_ptr<AutoObservedBatched> p,
                                                    ObservabilityPtr mgr);

// Offered by processors that only wrap another one.
class Unwrapper {
 public:
  virtual ~Unwrapper() = default;
  virtual V1Ptr UnwrapProc() = 0;
};

// The innermost processor of a chain of wrappers.
V1Ptr Unwrap(V1Ptr p);

}  // namespace morva::component::processor
