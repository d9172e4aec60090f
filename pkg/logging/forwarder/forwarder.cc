#include "pkg/logging/forwarder/forwarder.h"

#include <algorithm>
#include <cctype>
#include <mutex>

#include "pkg/compression/compression.h"
#include "pkg/core/sprintf.h"
#include "pkg/futures/future_async.h"
#include "pkg/instrumentation/types/tag_set.h"
#include "pkg/logging/attr.h"
#include "pkg/xerrors/invariant.h"

namespace vt::logging::forwarder {

using core::Context;
using core::Error;
using core::Task;

namespace {

constexpr std::string_view kImportantKey = "__vl_important";
constexpr std::string_view kSilentKey = "__vl_silent";
// Go's zero time in Unix milliseconds.
constexpr int64_t kZeroTimeUnixMs = -62135596800000;

int64_t UnixMillis(core::WallTime t) {
  if (t == kZeroTime) return kZeroTimeUnixMs;
  const int64_t ns = t.time_since_epoch().count();
  int64_t ms = ns / 1000000;
  if (ns % 1000000 < 0) --ms;  // floor, so times before 1970 round down as calendar times do
  return ms;
}

std::string KindName(ValueKind k) {
  switch (k) {
    case ValueKind::kAny:
      return "Any";
    case ValueKind::kBool:
      return "Bool";
    case ValueKind::kDuration:
      return "Duration";
    case ValueKind::kFloat64:
      return "Float64";
    case ValueKind::kInt64:
      return "Int64";
    case ValueKind::kString:
      return "String";
    case ValueKind::kTime:
      return "Time";
    case ValueKind::kUint64:
      return "Uint64";
    case ValueKind::kGroup:
      return "Group";
    case ValueKind::kLogValuer:
      return "LogValuer";
  }
  return "?";
}

std::string GetKey(const std::vector<std::string>& groups, const std::string& key) {
  if (groups.empty()) return key;
  std::string s;
  for (size_t i = 0; i < groups.size(); ++i) {
    if (i > 0) s.push_back('.');
    s += groups[i];
  }
  s.push_back('.');
  s += key;
  return s;
}

// Cuts s to at most n bytes, at a character boundary, so that the text stays valid UTF-8, and
// gives back the storage of what was cut.
void CutUTF8(std::string* s, size_t n) {
  if (s->size() <= n) return;
  while (n > 0 && (static_cast<unsigned char>((*s)[n]) & 0xC0) == 0x80) --n;
  s->resize(n);
  s->shrink_to_fit();
}

// Keeps the record's texts within kMaxRecordTextBytes. The tags the handler adds (agent, zone)
// stay whole and count first; the message and then the record's own text values, in order,
// share what is left.
void TrimToBound(rsmpb::LogRecord& record) {
  size_t left = kMaxRecordTextBytes;
  auto count = [&left](size_t n) { left -= std::min(left, n); };
  auto take = [&left](std::string* s) {
    CutUTF8(s, left);
    left -= s->size();
  };
  for (const rsmpb::LogRecord::Attr& a : record.attrs()) {
    if (a.is_hydrated()) count(a.key().size() + a.str_value().size());
  }
  take(record.mutable_message());
  for (rsmpb::LogRecord::Attr& a : *record.mutable_attrs()) {
    if (a.is_hydrated()) continue;
    count(a.key().size());
    if (a.value_case() == rsmpb::LogRecord::Attr::kStrValue) take(a.mutable_str_value());
  }
}

}  // namespace

void ClientProvider::SetClient(std::shared_ptr<LogShipper> client) {
  std::unique_lock lock(mu_);
  client_ = std::move(client);
}

std::shared_ptr<LogShipper> ClientProvider::Client() const {
  std::shared_lock lock(mu_);
  return client_;
}

Error AppendAttr(rsmpb::LogRecord& record, const Attr& attr, std::vector<std::string>& groups,
                 bool hydrated) {
  // An empty attribute (an absent error, say) says nothing, here as in the local line.
  if (attr.IsEmpty()) return {};
  const Value& v = attr.value;
  if (v.kind() == ValueKind::kGroup) {
    groups.push_back(attr.key);
    for (const Attr& member : v.group()) {
      if (Error err = AppendAttr(record, member, groups, hydrated)) {
        groups.pop_back();
        return err;
      }
    }
    groups.pop_back();
    return {};
  }
  if (v.kind() == ValueKind::kLogValuer) {
    return xerrors::NewInvariantViolation(Error("unknown kind: " + KindName(v.kind())));
  }
  rsmpb::LogRecord::Attr* out = record.add_attrs();
  // Protobuf text must be valid UTF-8, or the whole batch fails to encode.
  out->set_key(ToValidUTF8(GetKey(groups, attr.key)));
  out->set_is_hydrated(hydrated);
  switch (v.kind()) {
    case ValueKind::kBool:
      out->set_bool_value(v.boolean());
      break;
    case ValueKind::kDuration:
      out->set_duration_value_ms(
          std::chrono::duration_cast<std::chrono::milliseconds>(v.duration()).count());
      break;
    case ValueKind::kFloat64:
      out->set_double_value(v.float64());
      break;
    case ValueKind::kInt64:
      out->set_int64_value(v.int64());
      break;
    case ValueKind::kTime:
      out->set_time_value_unix_ms(UnixMillis(v.time()));
      break;
    case ValueKind::kUint64:
      out->set_uint64_value(v.uint64());
      break;
    case ValueKind::kString:
      out->set_str_value(ToValidUTF8(v.str()));
      break;
    case ValueKind::kAny:
      out->set_str_value(ToValidUTF8(v.Text()));
      break;
    case ValueKind::kGroup:
    case ValueKind::kLogValuer:
      break;
  }
  return {};
}

// The batching side: the queue, the two buffers and the send in flight. Only the batching task
// touches the buffers, except the one a send task holds until it resolves its future.
class Registry : public std::enable_shared_from_this<Registry> {
 public:
  Registry(Context shutdown, std::shared_ptr<ClientProvider> provider,
           rsmpb::SendLogsRequest::LogSource source,
           std::shared_ptr<const instrumentation::MetricsScope> metrics, core::Clock* clock)
      : shutdown_(std::move(shutdown)),
        provider_(std::move(provider)),
        source_(source),
        metrics_(std::move(metrics)),
        clock_(clock),
        channel_(kChannelSize),
        source_tags_(instrumentation::types::NewTagSet(
            {StringAttr("source", rsmpb::SendLogsRequest::LogSource_Name(source))})) {}

  void Start() { core::Spawn(Run(shared_from_this())); }

  // Never waits: a full queue drops the record.
  void Offer(rsmpb::LogRecord record) {
    if (channel_.TrySend(std::move(record))) {
      metrics_->IncCounter("logs_forwarder_channel_full", instrumentation::types::TagSet(), 1);
    }
  }

  uint64_t gathered() const { return gathered_.load(); }
  uint64_t flushed() const { return flushed_.load(); }
  futures::Waitable<bool> stopped() const { return stopped_; }

 private:
  static Task<void> Run(std::shared_ptr<Registry> self) {
    for (;;) {
      auto timed = core::WithTimeout(self->shutdown_, kBatchWait, *self->clock_);
      auto& wait_ctx = timed.first;
      auto& cancel = timed.second;
      auto rec = co_await self->channel_.Receive(wait_ctx);
      // Stop the timer before counting, so a caller that sees the count sees the next timer.
      cancel();
      if (rec.ok()) {
        rsmpb::LogBuffer& curr = self->buffers_[self->curr_];
        *curr.add_records() = std::move(*rec);
        self->gathered_.fetch_add(1);
        if (curr.records_size() >= kMaxLogCount) co_await self->Flush(false);
        continue;
      }
      if (self->shutdown_.IsDone()) {
        // What was queued before the end goes with the last batch: at exit the end of the
        // shutdown context can win over records that are already waiting.
        rsmpb::LogBuffer& curr = self->buffers_[self->curr_];
        for (size_t n = 0; n < kChannelSize; ++n) {
          std::optional<rsmpb::LogRecord> queued = self->channel_.TryReceive();
          if (!queued) break;
          *curr.add_records() = std::move(*queued);
          self->gathered_.fetch_add(1);
        }
        co_await self->Flush(true);
        break;
      }
      co_await self->Flush(false);
    }
    if (self->prev_flush_done_) co_await futures::Await<bool>(*self->prev_flush_done_);
    self->stopped_.Resolve(true);
  }

  Task<void> Flush(bool final) {
    const int send = curr_;
    curr_ ^= 1;
    // The previous send empties the buffer that has just become current.
    if (prev_flush_done_) co_await futures::Await<bool>(*prev_flush_done_);
    futures::Future<bool> done;
    prev_flush_done_ = done;
    core::Spawn(SendTask(shared_from_this(), send, done, final));
  }

  static Task<void> SendTask(std::shared_ptr<Registry> self, int index, futures::Future<bool> done,
                             bool final) {
    rsmpb::LogBuffer& buf = self->buffers_[index];
    if (buf.records_size() > 0) {
      if (final) {
        // The shutdown context has ended; the last batch still gets a bounded attempt.
        auto timed = core::WithTimeout(core::WithoutCancel(self->shutdown_), kFinalSendTimeout,
                                       *self->clock_);
        auto& ctx = timed.first;
        auto& cancel = timed.second;
        co_await self->Tick(buf, ctx);
        cancel();
      } else {
        co_await self->Tick(buf, self->shutdown_);
      }
      buf.Clear();
    }
    self->flushed_.fetch_add(1);
    done.Resolve(true);
  }

  Task<void> Tick(const rsmpb::LogBuffer& buf, Context ctx) {
    std::string raw;
    if (!buf.SerializeToString(&raw)) {
      metrics_->IncCounter("logs_forwarder_error", source_tags_, 1);
      co_return;
    }
    std::string compressed;
    if (Error err = compression::Zstd().CompressAppend(compressed, raw)) {
      metrics_->IncCounter("logs_forwarder_error", source_tags_, 1);
      co_return;
    }
    if (!BatchFits(compressed.size())) {
      metrics_->IncCounter("logs_payload_too_large", source_tags_, 1);
      co_return;
    }
    std::shared_ptr<LogShipper> client = provider_->Client();
    if (!client) co_return;
    rsmpb::SendLogsRequest req;
    req.set_compressed_batch(std::move(compressed));
    req.set_source(source_);
    Error err = co_await client->SendLogs(ctx, std::move(req));
    if (err) metrics_->IncCounter("logs_forwarder_error", source_tags_, 1);
  }

  const Context shutdown_;
  const std::shared_ptr<ClientProvider> provider_;
  const rsmpb::SendLogsRequest::LogSource source_;
  const std::shared_ptr<const instrumentation::MetricsScope> metrics_;
  core::Clock* const clock_;
  xsync::Channel<rsmpb::LogRecord> channel_;
  const instrumentation::types::TagSet source_tags_;
  rsmpb::LogBuffer buffers_[2];
  int curr_ = 0;
  std::optional<futures::Future<bool>> prev_flush_done_;
  std::atomic<uint64_t> gathered_{0};
  std::atomic<uint64_t> flushed_{0};
  futures::Future<bool> stopped_;
};

struct ForwarderHandler::Shared {
  std::shared_ptr<Registry> registry;
  std::shared_ptr<const instrumentation::MetricsScope> metrics;
  std::vector<Attr> custom_tags;
  std::function<std::string()> zone_loader;
  std::string zone_key;
  std::shared_ptr<ratelimit::TokenBucket> error_limiter;
};

Error ForwarderHandler::Handle(const Context& ctx, const Record& record) const {
  bool important = false;
  bool silent = false;
  for (const Attr& a : record.attrs) {
    if (a.value.kind() == ValueKind::kBool && a.value.boolean()) {
      if (a.key == kImportantKey) important = true;
      if (a.key == kSilentKey) silent = true;
    }
    if (important && silent) break;
  }
  const bool forward = record.level < LevelError ? important : shared_->error_limiter->TryTake(1);

  if (forward) {
    rsmpb::LogRecord lr;
    lr.set_time_epoch_ms(static_cast<uint64_t>(UnixMillis(record.time)));
    lr.set_message(ToValidUTF8(record.message));
    lr.set_level(static_cast<uint32_t>(record.level));
    std::vector<std::string> groups;
    for (const Attr& tag : shared_->custom_tags) (void)AppendAttr(lr, tag, groups, true);
    std::string zone =
        shared_->zone_loader ? shared_->zone_loader() : std::string("VELLUMTIDE_UNSET_AZ");
    (void)AppendAttr(lr, StringAttr(shared_->zone_key, std::move(zone)), groups, true);
    for (const Attr& a : record.attrs) {
      if (AppendAttr(lr, a, groups, false)) break;
    }
    TrimToBound(lr);
    shared_->registry->Offer(std::move(lr));
  }

  if (!silent && local_->Enabled(ctx, record.level)) return local_->Handle(ctx, record);
  return {};
}

HandlerPtr ForwarderHandler::WithAttrs(std::vector<Attr> attrs) const {
  return std::make_shared<ForwarderHandler>(shared_, local_->WithAttrs(std::move(attrs)));
}

HandlerPtr ForwarderHandler::WithGroup(std::string name) const {
  return std::make_shared<ForwarderHandler>(shared_, local_->WithGroup(std::move(name)));
}

uint64_t ForwarderHandler::RecordsGathered() const { return shared_->registry->gathered(); }
uint64_t ForwarderHandler::BatchesFlushed() const { return shared_->registry->flushed(); }
futures::Waitable<bool> ForwarderHandler::Stopped() const { return shared_->registry->stopped(); }

std::shared_ptr<ForwarderHandler> NewForwarderHandler(
    Context ctx, std::vector<Attr> custom_tags, std::shared_ptr<ClientProvider> provider,
    rsmpb::SendLogsRequest::LogSource source,
    std::shared_ptr<const instrumentation::MetricsScope> metrics, ForwarderOptions opts) {
  HandlerPtr local = opts.local
                         ? opts.local
                         : NewJSONHandler(StdoutWriter(), JSONHandlerOptions{GetDefaultLogLevel()});
  auto shared = std::make_shared<ForwarderHandler::Shared>();
  shared->registry =
      std::make_shared<Registry>(ctx, std::move(provider), source, metrics, opts.clock);
  shared->metrics = std::move(metrics);
  shared->custom_tags = std::move(custom_tags);
  shared->zone_loader = std::move(opts.zone_loader);
  std::string name = rsmpb::SendLogsRequest::LogSource_Name(source);
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  shared->zone_key = core::Sprintf("%s_availability_zone", name);
  shared->error_limiter = std::make_shared<ratelimit::TokenBucket>(5.0, 20, *opts.clock);
  shared->registry->Start();
  return std::make_shared<ForwarderHandler>(std::move(shared), std::move(local));
}

}  // namespace vt::logging::forwarder
