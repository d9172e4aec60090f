// The `nats` input: a core NATS subscription (optionally in a queue group) whose messages
// libnats' delivery thread queues as parts, bounded in messages and in bytes; acknowledgements
// are published to the reply subject.

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "morva/internal/component/input/async_preserver.h"
#include "morva/internal/component/input/async_reader.h"
#include "morva/internal/impl/nats/connection.h"
#include "morva/internal/impl/nats/messages.h"
#include "morva/internal/impl/nats/pooled_input.h"
#include "morva/internal/impl/nats/register.h"
#include "morva/internal/message/ack_func.h"
#include "morva/public/service/errors.h"
#include "morva/public/service/interop.h"
#include "morva/public/service/replay.h"
#include "morva/public/service/tracing.h"
#include "pkg/core/sprintf.h"

namespace morva::impl::nats {

using vt::core::Context;
using vt::core::Error;
using vt::core::Result;
using vt::core::Task;

namespace {

// Besides the message count, what may wait in libnats' list of the subscription, in bytes.
constexpr int kPendingBytes = 64 << 20;

service::ConfigSpec natsInputConfig() {
  std::vector<service::ConfigField> fields = ConnectionHeadFields();
  fields.push_back(service::NewStringField("subject").Description(
      "A subject to consume from. Supports wildcards for consuming "
      "multiple subjects. Either a subject or stream must be "
      "specified."));
  fields.push_back(service::NewStringField("queue")
                       .Description("An optional queue group to consume as.")
                       .Optional());
  fields.push_back(service::NewAutoRetryNacksToggleField());
  fields.push_back(service::NewDurationField("nak_delay")
                       .Description("An optional delay duration on redelivering a message when "
                                    "negatively acknowledged.")
                       .Optional()
                       .Advanced());
  fields.push_back(
      service::NewIntField("prefetch_count")
          .Description("The maximum number of messages to pull at a time.")
          .Default(524288)
          .LintRule(
              R"(root = if this < 0 { ["prefetch count must be greater than or equal to zero"] })")
          .Advanced());
  for (service::ConfigField& f : ConnectionTailFields()) fields.push_back(std::move(f));
  fields.push_back(service::NewExtractTracingSpanMappingField().Version("4.23.0"));
  return service::NewConfigSpec()
      .Categories({"Services"})
      .Summary("Subscribe to a NATS subject.")
      .Description(std::string("### Metadata\n\nThis input adds the following metadata fields to "
                               "each message:\n\n- nats_subject\n- nats_reply_subject\n- All "
                               "message headers (when supported by the connection)\n\n") +
                   kConnectionNameDescription + "\n\n" + kAuthDescription)
      .Fields(fields);
}

// A subscription whose messages libnats' delivery thread makes into parts and queues
// (PartQueue). A part already queued is handed on by ReadBatchNow without a coroutine of its
// own; a read that finds none waits for the next push. Each message is a transaction of its own.
class natsReader : public Pooled<component::input::Async> {
 public:
  // An acknowledgement and a disconnect at once.
  natsReader() : Pooled(2) {}

  Error Init(const service::ParsedConfig& conf, const service::Resources& res) {
    log_ = res.GetLogger();
    VT_ASSIGN_OR_RETURN(connDetails_, ConnectionDetailsFromParsed(conf, res));
    VT_ASSIGN_OR_RETURN(subject_, conf.FieldString({"subject"}));
    VT_ASSIGN_OR_RETURN(prefetchCount_, conf.FieldInt({"prefetch_count"}));
    if (prefetchCount_ < 0) return Error("prefetch count must be greater than or equal to zero");
    if (conf.Contains({"nak_delay"})) {
      VT_ASSIGN_OR_RETURN(nakDelay_, conf.FieldDuration({"nak_delay"}));
    }
    if (conf.Contains({"queue"})) {
      VT_ASSIGN_OR_RETURN(queue_, conf.FieldString({"queue"}));
    }
    return Error();
  }

  // A part queued now; the disconnect and every wait are ReadBatch's.
  std::optional<Result<component::input::ReadResult>> ReadBatchNow(const Context&) override {
    return TakeReady();
  }

  Task<Result<component::input::ReadResult>> ReadBatch(Context ctx) override {
    for (;;) {
      if (std::optional<Result<component::input::ReadResult>> now = TakeReady()) {
        co_return std::move(*now);
      }
      if (interrupted_.load()) {
        co_await DisconnectOnPool();
        co_return component::ErrNotConnected();
      }
      std::shared_ptr<PartQueue> q;
      {
        std::lock_guard lock(sMu_);
        q = live_.queue;
      }
      if (!q) {
        // Not connected: wait only for the context or for Close.
        std::pair<Context, vt::core::CancelFunc> wait = vt::core::WithCancel(ctx);
        {
          std::lock_guard lock(cMut_);
          waitingCancels_.push_back(wait.second);
        }
        if (interrupted_.load()) wait.second();
        Error err = co_await vt::core::WaitDone(wait.first);
        if (ctx.IsDone()) co_return ctx.Err();
        (void)err;
        co_return component::ErrNotConnected();
      }
      std::optional<vt::core::Event> pushed = q->WaitHandle();
      if (!pushed) {
        if (!q->Closed()) continue;  // a part was queued meanwhile
        // The client is done with the subscription (a disconnect, or the connection closed
        // for good).
        co_await DisconnectOnPool();
        co_return component::ErrNotConnected();
      }
      Error err = co_await vt::core::WaitEvent(*pushed, ctx);
      if (ctx.IsDone()) co_return ctx.Err();
      (void)err;
    }
  }

  // Returns at once; the disconnect finishes on its own.
  Task<Error> Close(Context) override {
    SpawnDisconnect();
    if (!interrupted_.exchange(true)) {
      std::vector<vt::core::CancelFunc> cancels;
      {
        std::lock_guard lock(cMut_);
        cancels.swap(waitingCancels_);
      }
      for (auto& c : cancels) c();
    }
    co_return Error();
  }

 private:
  struct SubFree {
    void operator()(natsSubscription* s) const { natsSubscription_Destroy(s); }
  };
  using SubPtr = std::unique_ptr<natsSubscription, SubFree>;

  // What the reads take parts from, and the connection their acknowledgements go through.
  struct Live {
    std::shared_ptr<PartQueue> queue;
    ConnPtr conn;
  };

  // The next queued part as a transaction, without waiting. It is made under sMu_, which keeps
  // the connection of live_ from going meanwhile, so that a read costs no counted handles.
  std::optional<Result<component::input::ReadResult>> TakeReady() {
    std::lock_guard lock(sMu_);
    if (!live_.queue) return std::nullopt;
    std::optional<Delivered> d = live_.queue->TryTake();
    if (!d) return std::nullopt;
    return Convert(std::move(*d), live_.conn);
  }

  Error ConnectBlocking() override {
    std::lock_guard lock(cMut_);
    if (natsSub_) return Error();
    VT_ASSIGN_OR_RETURN(ConnPtr conn, nats::Connect(connDetails_));
    const size_t limit = static_cast<size_t>(std::min<int64_t>(prefetchCount_, 1 << 30));
    auto queue = std::make_shared<PartQueue>(limit, kPendingBytes);
    natsSubscription* sub = nullptr;
    natsStatus s = queue_.empty() ? natsConnection_Subscribe(&sub, conn.get(), subject_.c_str(),
                                                             PartQueue::OnMsg, queue.get())
                                  : natsConnection_QueueSubscribe(&sub, conn.get(),
                                                                  subject_.c_str(), queue_.c_str(),
                                                                  PartQueue::OnMsg, queue.get());
    // A read learns that the client has closed the connection for good by the queue's close.
    if (s == NATS_OK) s = CloseWhenComplete(sub, queue);
    if (s == NATS_OK) {
      // libnats' own list in front of the handler, bounded alike; what it drops as a slow
      // consumer the connection's error handler reports.
      s = natsSubscription_SetPendingLimits(sub, static_cast<int>(std::max<size_t>(limit, 1)),
                                            kPendingBytes);
    }
    if (s != NATS_OK) {
      Error err = StatusError(s);
      queue->Close();
      if (sub != nullptr) {
        natsSubscription_Unsubscribe(sub);
        natsSubscription_Destroy(sub);
      }
      return err;
    }
    natsSub_.reset(sub);
    std::lock_guard slock(sMu_);
    live_ = {std::move(queue), std::move(conn)};
    return Error();
  }

  void Disconnect() override {
    std::lock_guard lock(cMut_);
    SubPtr sub = std::move(natsSub_);
    Live was;
    {
      // No read makes a message of them from here on.
      std::lock_guard slock(sMu_);
      was = std::move(live_);
      live_ = {};
    }
    // Frees a handler waiting for room and wakes a waiting read.
    if (was.queue) was.queue->Close();
    if (sub) natsSubscription_Unsubscribe(sub.get());
    CloseNow(was.conn);
  }

  // The message as a transaction of its own, acknowledged to its reply subject.
  component::input::ReadResult Convert(Delivered d, const ConnPtr& conn) {
    component::input::ReadResult out;
    out.batch.Append(std::move(d.part));
    if (d.reply.empty() || !conn) {
      // Nothing to answer.
      out.ack = message::NoopAck;
    } else {
      std::shared_ptr<natsReader> self = std::static_pointer_cast<natsReader>(shared_from_this());
      out.ack = message::ForwardingAck(
          [self = std::move(self), conn, reply = std::move(d.reply)](Context, Error res) {
            return Ack(self, conn, reply, std::move(res));
          });
    }
    return out;
  }

  static Task<Error> Ack(std::shared_ptr<natsReader> self, ConnPtr conn, std::string reply,
                         Error res) {
    std::string body = "+ACK";
    if (res) {
      body = "-NAK";
      if (self->nakDelay_.count() > 0) {
        body += vt::core::Sprintf(
            " {\"delay\":%d}",
            static_cast<int64_t>(std::chrono::nanoseconds(self->nakDelay_).count()));
      }
    }
    std::function<Error()> fn = [conn, reply, body] {
      return StatusError(natsConnection_Publish(conn.get(), reply.c_str(), body.data(),
                                                static_cast<int>(body.size())));
    };
    co_return co_await self->OnPool(std::move(fn));
  }

  ConnectionDetails connDetails_;
  std::string subject_;
  std::string queue_;
  int64_t prefetchCount_ = 0;
  vt::core::Duration nakDelay_{};
  service::Logger log_;
  // Serialises connecting and disconnecting; guards the subscription and waitingCancels_.
  std::mutex cMut_;
  SubPtr natsSub_;  // set while connected
  std::atomic<bool> interrupted_{false};
  std::vector<vt::core::CancelFunc> waitingCancels_;
  // What the reads take parts from: the subscription's queue and its connection.
  std::mutex sMu_;
  Live live_;
};

// The reader as a plug-in batch input, for the extract mapping's wrapper; the acknowledgement
// takes the runtime's errors back.
class pluginReader final : public service::BatchInput {
 public:
  explicit pluginReader(component::input::AsyncPtr r) : r_(std::move(r)) {}

  Task<Error> Connect(Context ctx) override { co_return co_await r_->Connect(ctx); }

  Task<Result<service::BatchReadResult>> ReadBatch(Context ctx) override {
    Result<component::input::ReadResult> r = co_await r_->ReadBatch(ctx);
    if (!r.ok()) co_return r.error();
    service::BatchReadResult out;
    out.batch = service::FromBatch(r->batch);
    out.ack = [ack = std::move(r->ack)](Context c, Error e) {
      return ack(std::move(c), service::publicToInternalErr(e));
    };
    co_return out;
  }

  Task<Error> Close(Context ctx) override { co_return co_await r_->Close(ctx); }

 private:
  component::input::AsyncPtr r_;
};

Result<std::shared_ptr<service::BatchInput>> newNATSInput(const service::ParsedConfig& conf,
                                                          const service::Resources& res) {
  auto r = std::make_shared<natsReader>();
  if (Error err = r->Init(conf, res)) return err;
  component::input::AsyncPtr async = r;
  VT_ASSIGN_OR_RETURN(bool replay, conf.FieldBool({"auto_replay_nacks"}));
  const bundle::NewManagementPtr& mgr = service::InternalManagement(res);
  if (replay) async = component::input::AsyncPreserver::New(std::move(async), mgr->Metrics());
  if (!conf.Contains({"extract_tracing_map"})) {
    return service::UnwrapInternalInput(
        component::input::AsyncReader::New("nats", std::move(async), mgr));
  }
  return service::WrapBatchInputExtractTracingSpanMapping(
      conf, "nats", std::make_shared<pluginReader>(std::move(async)));
}

}  // namespace

Error RegisterNATSInput(service::Environment& env) {
  return env.RegisterBatchInput("nats", natsInputConfig(),
                                [](const service::ParsedConfig& conf, service::Resources res) {
                                  return newNATSInput(conf, res);
                                });
}

}  // namespace morva::impl::nats
