#pragma once

// Forwarding of chosen log records to the control plane: error records (5 per second, bursts of
// 20) and records carrying __vl_important. A record handler writes records locally as JSON
// lines and queues the chosen ones; a background task gathers them into batches of up to 10,
// compresses each batch with zstd and ships it.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "pkg/core/clock.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/core/executor.h"
#include "pkg/futures/future.h"
#include "pkg/instrumentation/metrics.h"
#include "pkg/logging/handler.h"
#include "pkg/ratelimit/token_bucket.h"
#include "pkg/stream/pb/rsm.pb.h"
#include "pkg/xsync/channel.h"

namespace vt::logging::forwarder {

// Records per batch that make it leave at once.
inline constexpr int kMaxLogCount = 10;
// The largest compressed batch that is sent.
inline constexpr size_t kMaxBodyReadSize = 2097152;
inline constexpr size_t kChannelSize = 1000;
inline constexpr core::Duration kBatchWait = std::chrono::seconds(30);
// Bound of the last send when the shutdown context has ended.
inline constexpr core::Duration kFinalSendTimeout = std::chrono::seconds(5);
// Most bytes of text one forwarded record carries: its message and text values are cut so that,
// with the keys and the handler's tags, they stay within it. A full batch then fits
// kMaxBodyReadSize, and the queue holds no more than this per record, whatever an error text
// quotes.
inline constexpr size_t kMaxRecordTextBytes = 32 << 10;

// Ships one batch; the control-plane client implements it.
class LogShipper {
 public:
  virtual ~LogShipper() = default;
  virtual core::Task<core::Error> SendLogs(core::Context ctx, rsmpb::SendLogsRequest request) = 0;
};

// Holds the shipper once the control-plane client exists; batches before that are dropped.
class ClientProvider {
 public:
  void SetClient(std::shared_ptr<LogShipper> client);
  std::shared_ptr<LogShipper> Client() const;

 private:
  mutable std::shared_mutex mu_;
  std::shared_ptr<LogShipper> client_;
};

struct ForwarderOptions {
  // The agent's zone, forwarded with every record; "VELLUMTIDE_UNSET_AZ" when unset.
  std::function<std::string()> zone_loader;
  // The local writer; when unset, the JSON writer on standard output with the default level of
  // the moment of construction as its fixed minimum.
  HandlerPtr local;
  // Drives the error limiter and the batch timer.
  core::Clock* clock = &core::SystemClock();
};

// Whether a compressed batch of this size is sent.
inline bool BatchFits(size_t compressed_size) { return compressed_size <= kMaxBodyReadSize; }

// Converts one attribute into the record, flattening groups into "g.h.k" keys. A lazily resolved
// value is an invariant violation, returned as the failure.
core::Error AppendAttr(rsmpb::LogRecord& record, const Attr& attr, std::vector<std::string>& groups,
                       bool hydrated);

class Registry;

class ForwarderHandler final : public Handler {
 public:
  struct Shared;
  ForwarderHandler(std::shared_ptr<const Shared> shared, HandlerPtr local)
      : shared_(std::move(shared)), local_(std::move(local)) {}

  // Always true: records below the local minimum may still be forwarded.
  bool Enabled(const core::Context&, Level) const override { return true; }
  core::Error Handle(const core::Context& ctx, const Record& record) const override;
  // Bound attributes and groups reach the local writer only; they are not forwarded.
  HandlerPtr WithAttrs(std::vector<Attr> attrs) const override;
  HandlerPtr WithGroup(std::string name) const override;

  // Records the batching task has taken from the queue so far.
  uint64_t RecordsGathered() const;
  // Flushes whose send (or drop) has finished, empty ones included.
  uint64_t BatchesFlushed() const;
  // Resolved once the batching task has ended (its shutdown context ended) and its last send
  // has finished.
  futures::Waitable<bool> Stopped() const;

 private:
  std::shared_ptr<const Shared> shared_;
  HandlerPtr local_;
};

// Builds the handler and starts its batching task on the default executor.
std::shared_ptr<ForwarderHandler> NewForwarderHandler(
    core::Context ctx, std::vector<Attr> custom_tags, std::shared_ptr<ClientProvider> provider,
    rsmpb::SendLogsRequest::LogSource source,
    std::shared_ptr<const instrumentation::MetricsScope> metrics, ForwarderOptions opts = {});

}  // namespace vt::logging::forwarder
