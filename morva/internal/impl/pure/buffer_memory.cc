#include "morva/internal/impl/pure/buffer_memory.h"

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "morva/internal/batch/policy/policy.h"
#include "morva/internal/component/buffer/config.h"
#include "morva/internal/component/buffer/stream.h"
#include "morva/internal/component/component.h"
#include "morva/internal/component/processor/config.h"
#include "morva/internal/impl/pure/buffer_register.h"
#include "morva/internal/impl/pure/state_spec.h"
#include "pkg/core/event.h"
#include "pkg/core/executor.h"
#include "pkg/xsync/wait.h"

namespace morva::impl::pure {

using value::Value;
using vt::core::Context;
using vt::core::Duration;
using vt::core::Error;
using vt::core::Result;
using vt::core::Task;

namespace {

struct measuredBatch {
  message::Batch b;
  int64_t size = 0;
};

int64_t SizeOf(const message::Batch& b) {
  int64_t n = 0;
  for (size_t i = 0; i < b.Len(); ++i) n += static_cast<int64_t>(b.At(i).AsBytes().size());
  return n;
}

class memoryBuffer final : public component::buffer::ReaderWriter,
                           public std::enable_shared_from_this<memoryBuffer> {
 public:
  // Without batching (enabled false) every read hands out one stored batch as it is, which the
  // count-of-1 batcher would give too, without passing its messages through the batcher; the
  // batches are still counted as that batcher counts them.
  memoryBuffer(int64_t cap, bool batching, batch::policy::Config policy, batch::policy::Deps deps,
               std::unique_ptr<batch::policy::Batcher> batcher)
      : cap_(cap),
        batching_(batching),
        policy_(std::move(policy)),
        deps_(std::move(deps)),
        batcher_(std::move(batcher)) {
    if (!batching_ && deps_.metrics) {
      byCount_ = deps_.metrics->GetCounterVec("batch_created", {"mechanism"})->With({"count"});
    }
  }

  Task<Error> Write(Context, message::Batch batch, component::buffer::AckFunc ack) override {
    measuredBatch mb{batch.DeepCopy(), 0};
    mb.size = SizeOf(mb.b);
    if (mb.size > cap_) co_return component::ErrMessageTooLarge();
    for (;;) {
      vt::core::Event wake;
      {
        std::lock_guard lock(mu_);
        if (closed_) co_return component::ErrTypeClosed();
        if (bytes_ + mb.size <= cap_) {
          bytes_ += mb.size;
          batches_.push_back(std::move(mb));
          BroadcastLocked();
          break;
        }
        wake = WaitLocked();
      }
      Task<Error> waiting = vt::xsync::AwaitEvent(wake, Context::Background());
      (void)co_await std::move(waiting);
    }
    // Stored: only now does the input hear that the batch was delivered.
    Task<Error> acked = ack(Context::Background(), Error());
    co_return co_await std::move(acked);
  }

  Task<Result<component::buffer::ReadResult>> Read(Context ctx) override {
    if (!batching_) co_return co_await ReadOne(std::move(ctx));
    std::vector<measuredBatch> sources;
    int64_t out_size = 0;
    bool timed = false;
    for (;;) {
      vt::core::Event wake;
      bool flush = false;
      Duration until = Duration(-1);
      {
        std::lock_guard lock(mu_);
        if (closed_ && sources.empty()) co_return component::ErrTypeClosed();
        if (ctx.IsDone()) {
          PutBackLocked(std::move(sources));
          co_return ctx.Err();
        }
        bool ready = timed;
        while (!batches_.empty() && !ready) {
          measuredBatch mb = std::move(batches_.front());
          batches_.pop_front();
          for (size_t i = 0; i < mb.b.Len(); ++i) {
            if (batcher_->Add(mb.b.Get(static_cast<int64_t>(i)).ShallowCopy())) ready = true;
          }
          out_size += mb.size;
          sources.push_back(std::move(mb));
        }
        if (ready || end_of_input_) {
          if (end_of_input_ && sources.empty()) {
            closed_ = bytes_ == 0 || closed_;
            co_return component::ErrTypeClosed();
          }
          flush = true;
        } else {
          wake = WaitLocked();
          until = batcher_->UntilNext();
        }
      }
      if (flush) {
        Task<Result<std::optional<message::Batch>>> flushing = batcher_->Flush(ctx);
        Result<std::optional<message::Batch>> flushed = co_await std::move(flushing);
        if (ctx.IsDone()) {
          std::lock_guard lock(mu_);
          PutBackLocked(std::move(sources));
          co_return ctx.Err();
        }
        message::Batch out;
        if (flushed.ok() && flushed->has_value()) out = std::move(**flushed);
        if (timed && out.Len() == 0 && sources.empty()) {
          timed = false;
          continue;
        }
        component::buffer::ReadResult res;
        res.batch = std::move(out);
        res.ack = Acker(std::move(sources), out_size);
        {
          std::lock_guard lock(mu_);
          BroadcastLocked();
        }
        co_return res;
      }
      if (until > Duration::zero()) {
        std::pair<Context, vt::core::CancelFunc> bounded =
            vt::core::WithTimeout(ctx, until, *deps_.clock);
        Task<Error> waiting = vt::xsync::AwaitEvent(wake, bounded.first);
        Error werr = co_await std::move(waiting);
        bounded.second();
        if (werr && !ctx.IsDone()) timed = true;
      } else {
        Task<Error> waiting = vt::xsync::AwaitEvent(wake, ctx);
        (void)co_await std::move(waiting);
      }
    }
  }

  void EndOfInput() override {
    std::lock_guard lock(mu_);
    end_of_input_ = true;
    if (bytes_ == 0) closed_ = true;
    BroadcastLocked();
  }

  Task<Error> Close(Context) override {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      BroadcastLocked();
    }
    co_return Error();
  }

 private:
  // A read without batching: the first stored batch that holds messages (with any empty ones
  // queued before it), as a shallow copy, so the stored one stays intact for a redelivery.
  Task<Result<component::buffer::ReadResult>> ReadOne(Context ctx) {
    std::vector<measuredBatch> sources;
    int64_t out_size = 0;
    for (;;) {
      vt::core::Event wake;
      {
        std::lock_guard lock(mu_);
        if (closed_ && sources.empty()) co_return component::ErrTypeClosed();
        if (ctx.IsDone()) {
          PutBackLocked(std::move(sources));
          co_return ctx.Err();
        }
        bool ready = false;
        while (!batches_.empty() && !ready) {
          ready = batches_.front().b.Len() > 0;
          out_size += batches_.front().size;
          sources.push_back(std::move(batches_.front()));
          batches_.pop_front();
        }
        if (ready || end_of_input_) {
          if (end_of_input_ && sources.empty()) {
            closed_ = bytes_ == 0 || closed_;
            co_return component::ErrTypeClosed();
          }
          component::buffer::ReadResult res;
          if (ready) {
            res.batch = sources.back().b.ShallowCopy();
            if (byCount_) byCount_->Incr(1);
          }
          res.ack = Acker(std::move(sources), out_size);
          BroadcastLocked();
          co_return res;
        }
        wake = WaitLocked();
      }
      Task<Error> waiting = vt::xsync::AwaitEvent(wake, ctx);
      (void)co_await std::move(waiting);
    }
  }

  // The event the next broadcast fires, for a caller about to wait on it.
  vt::core::Event WaitLocked() {
    waiting_ = true;
    return wake_;
  }

  // Wakes every waiter: the current event fires and a new one takes its place. Nothing to do
  // when nobody took the current one. The event fires in a turn of its own, which any free loop
  // thread takes: the reader and the writer are two loops that do not wait for each other, and
  // a waiter resumed as a continuation of the waking thread would wait behind that thread's own
  // loop for as long as that loop finds work.
  void BroadcastLocked() {
    if (!waiting_) return;
    waiting_ = false;
    boost::asio::post(vt::core::Executor::Default().io(),
                      [fired = std::exchange(wake_, vt::core::Event())] { fired.Set(); });
  }

  // Puts taken batches back at the head of the queue, in the order they were taken, and drops
  // what the batcher gathered of them.
  void PutBackLocked(std::vector<measuredBatch> sources) {
    for (auto it = sources.rbegin(); it != sources.rend(); ++it) {
      batches_.push_front(std::move(*it));
    }
    Result<std::unique_ptr<batch::policy::Batcher>> fresh =
        batch::policy::Batcher::New(policy_, deps_);
    if (fresh.ok()) batcher_ = std::move(*fresh);
    BroadcastLocked();
  }

  component::buffer::AckFunc Acker(std::vector<measuredBatch> sources, int64_t out_size) {
    auto held = std::make_shared<std::vector<measuredBatch>>(std::move(sources));
    std::weak_ptr<memoryBuffer> weak = weak_from_this();
    return [weak, held, out_size](Context, Error err) -> Task<Error> {
      if (std::shared_ptr<memoryBuffer> self = weak.lock()) self->Acked(held, out_size, err);
      return Done();
    };
  }

  static Task<Error> Done() { co_return Error(); }

  void Acked(const std::shared_ptr<std::vector<measuredBatch>>& held, int64_t out_size,
             const Error& err) {
    std::lock_guard lock(mu_);
    if (err) {
      for (auto it = held->rbegin(); it != held->rend(); ++it) batches_.push_front(*it);
    } else {
      bytes_ -= out_size;
      if (end_of_input_ && bytes_ == 0) closed_ = true;
    }
    held->clear();
    BroadcastLocked();
  }

  const int64_t cap_;
  const bool batching_;
  const batch::policy::Config policy_;
  const batch::policy::Deps deps_;
  std::mutex mu_;
  std::deque<measuredBatch> batches_;
  int64_t bytes_ = 0;
  bool end_of_input_ = false;
  bool closed_ = false;
  vt::core::Event wake_;
  bool waiting_ = false;  // someone took wake_ since it last fired
  std::unique_ptr<batch::policy::Batcher> batcher_;
  component::metrics::StatCounterPtr byCount_;  // without batching
};

}  // namespace

docs::ComponentSpec MemoryBufferSpec() {
  docs::ComponentSpec s = StablePluginSpec("memory", docs::TypeBuffer, {"Utility"});
  s.Summary =
      "Stores consumed messages in memory and acknowledges them at the input level. During "
      "shutdown morva will make a best attempt at flushing all remaining messages before "
      "exiting cleanly.";
  s.Description =
      "This buffer is appropriate when consuming messages from inputs that do not gracefully "
      "handle back pressure and where delivery guarantees aren't critical.\n\nThis buffer has a "
      "configurable limit, where consumption will be stopped with back pressure upstream if the "
      "total size of messages in the buffer reaches this amount. Since this calculation is only "
      "an estimate, and the real size of messages in RAM is always higher, it is recommended to "
      "set the limit significantly below the amount of RAM available.\n\n## Delivery "
      "Guarantees\n\nThis buffer intentionally weakens the delivery guarantees of the pipeline "
      "and therefore should never be used in places where data loss is unacceptable.\n\n## "
      "Batching\n\nIt is possible to batch up messages sent from this buffer using a batch "
      "policy.";
  docs::FieldSpec policy = batch::policy::FieldSpec();
  policy.Name = "batch_policy";
  policy.Description = "Optionally configure a policy to flush buffered messages in batches.";
  policy.Examples.clear();
  docs::FieldSpecs children = {
      docs::FieldBool("enabled", "Whether to batch messages as they are flushed.")
          .HasDefault(Value::Bool(false))};
  for (const docs::FieldSpec& c : policy.Children) {
    if (c.IsDeprecated) continue;
    children.push_back(c.Name == "count" ? c.HasDefault(Value::Int(0)) : c);
  }
  policy.Children = std::move(children);
  s.Config = docs::FieldComponent().WithChildren({
      docs::FieldInt("limit",
                     "The maximum buffer size (in bytes) to allow before applying backpressure "
                     "upstream.")
          .HasDefault(Value::Int(524288000)),
      policy,
  });
  return s;
}

Result<component::buffer::ReaderWriterPtr> NewMemoryBuffer(const docs::ParsedConfig& conf,
                                                           bundle::NewManagementPtr mgr,
                                                           vt::core::Clock& clock) {
  VT_ASSIGN_OR_RETURN(int64_t limit, conf.FieldInt({"limit"}));
  VT_ASSIGN_OR_RETURN(bool enabled, conf.FieldBool({"batch_policy", "enabled"}));
  batch::policy::Config pc;
  pc.Count = 1;
  batch::policy::Deps deps;
  deps.logger = mgr->Logger();
  deps.metrics = mgr->Metrics();
  deps.mapping_env = std::const_pointer_cast<tarquish::Environment>(mgr->TarquEnvironment());
  deps.clock = &clock;
  if (enabled) {
    VT_ASSIGN_OR_RETURN(pc, batch::policy::FromParsed(conf.Namespace({"batch_policy"})));
    for (const Value& v : pc.Processors) {
      VT_ASSIGN_OR_RETURN(component::processor::Config c,
                          component::processor::FromAny(*mgr->Environment(), v));
      VT_ASSIGN_OR_RETURN(component::processor::V1Ptr p, mgr->NewProcessor(c));
      deps.processors.push_back(std::move(p));
    }
  }
  VT_ASSIGN_OR_RETURN(std::unique_ptr<batch::policy::Batcher> b,
                      batch::policy::Batcher::New(pc, deps));
  return component::buffer::ReaderWriterPtr(
      std::make_shared<memoryBuffer>(limit, enabled, std::move(pc), std::move(deps), std::move(b)));
}

Error RegisterMemoryBuffer(bundle::Environment& env) {
  return RegisterBufferOf(env, MemoryBufferSpec(),
                          [](const docs::ParsedConfig& pc, bundle::NewManagementPtr mgr) {
                            return NewMemoryBuffer(pc, std::move(mgr));
                          });
}

}  // namespace morva::impl::pure
