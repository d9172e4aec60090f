// The `nats` input: a synchronous core NATS subscription (optionally in a queue group), bounded
// by libnats' pending limits; acknowledgements are published to the reply subject.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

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

// A synchronous subscription: a read takes the next message from libnats' own list of the
// subscription, which its reading thread fills, so there is no delivery thread and no queue of
// ours between them. A message already there is handed on by ReadBatchNow without a coroutine
// of its own; a read that finds none waits in the library on the pool. Each message is a
// transaction of its own.
class natsReader : public Pooled<component::input::Async> {
 public:
  // A wait in the library, an acknowledgement and a disconnect at once.
  natsReader() : Pooled(3) {}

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

  // A message waiting now; the disconnect and every wait are ReadBatch's.
  std::optional<Result<component::input::ReadResult>> ReadBatchNow(const Context&) override {
    return TakeReady(Current());
  }

  Task<Result<component::input::ReadResult>> ReadBatch(Context ctx) override {
    for (;;) {
      const Subscribed sub = Current();
      if (std::optional<Result<component::input::ReadResult>> now = TakeReady(sub)) {
        co_return std::move(*now);
      }
      if (interrupted_.load()) {
        co_await DisconnectOnPool();
        co_return component::ErrNotConnected();
      }
      if (!sub.sub) {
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
      // One wait in the library at a time; a read whose context ends leaves it running, and
      // what it takes is the next read's. Close wakes it by unsubscribing.
      retired_.Drop();  // nothing is held while the read waits
      std::shared_ptr<PoolWait> w = StartWait(sub.sub);
      if (!w) continue;  // a message arrived in the stash meanwhile
      Error err = co_await vt::core::WaitEvent(w->done, ctx);
      if (ctx.IsDone()) co_return ctx.Err();
      (void)err;
      if (w->status != NATS_OK && w->status != NATS_TIMEOUT && w->status != NATS_SLOW_CONSUMER) {
        co_await DisconnectOnPool();
        co_return component::ErrNotConnected();
      }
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
  // The subscription, destroyed once the last call that uses it has returned.
  struct SyncSub {
    natsSubscription* sub = nullptr;
    ~SyncSub() {
      if (sub != nullptr) natsSubscription_Destroy(sub);
    }
  };
  using SubPtr = std::shared_ptr<SyncSub>;

  // The subscription and connection as they are now (both null while not connected).
  struct Subscribed {
    SubPtr sub;
    ConnPtr conn;
  };
  Subscribed Current() {
    std::lock_guard lock(cMut_);
    return {natsSub_, natsConn_};
  }

  // A wait for the next message on the pool; done is set once status is.
  struct PoolWait {
    vt::core::Event done;
    natsStatus status = NATS_OK;
  };

  // The message the pool's wait took, else the next in the library's list, without waiting.
  // Nothing is taken from the list while a wait on the pool may still take one, so the order
  // holds.
  std::optional<Result<component::input::ReadResult>> TakeReady(const Subscribed& sub) {
    MsgPtr m;
    {
      std::lock_guard lock(sMu_);
      if (stash_) {
        m = std::move(stash_);
      } else if (waiting_ || !sub.sub) {
        return std::nullopt;
      } else {
        natsMsg* raw = nullptr;
        natsStatus s = natsSubscription_NextMsg(&raw, sub.sub->sub, 0);
        // Messages the library dropped are reported by the connection's error handler; the
        // list goes on after them.
        if (s == NATS_SLOW_CONSUMER) s = natsSubscription_NextMsg(&raw, sub.sub->sub, 0);
        if (s != NATS_OK) return std::nullopt;
        m.reset(raw);
      }
    }
    return Convert(std::move(m), sub.conn);
  }

  // Starts the wait on the pool, or joins the one running; null when a message is in the
  // stash already.
  std::shared_ptr<PoolWait> StartWait(const SubPtr& sub) {
    std::lock_guard lock(sMu_);
    if (stash_) return nullptr;
    if (waiting_) return waiting_;
    waiting_ = std::make_shared<PoolWait>();
    std::shared_ptr<natsReader> self = std::static_pointer_cast<natsReader>(shared_from_this());
    vt::core::Spawn(WaitOnPool(std::move(self), sub, waiting_));
    return waiting_;
  }

  static Task<void> WaitOnPool(std::shared_ptr<natsReader> self, SubPtr sub,
                               std::shared_ptr<PoolWait> w) {
    std::function<natsStatus()> fn = [self = self.get(), sub, w] {
      natsMsg* raw = nullptr;
      natsStatus s = natsSubscription_NextMsg(&raw, sub->sub, kWaitMs);
      std::lock_guard lock(self->sMu_);
      if (s == NATS_OK) self->stash_.reset(raw);
      self->waiting_.reset();
      return s;
    };
    w->status = co_await self->OnPool(std::move(fn));
    w->done.Set();
  }

  Error ConnectBlocking() override {
    std::lock_guard lock(cMut_);
    if (natsConn_) return Error();
    VT_ASSIGN_OR_RETURN(ConnPtr conn, nats::Connect(connDetails_));
    natsSubscription* sub = nullptr;
    natsStatus s = queue_.empty() ? natsConnection_SubscribeSync(&sub, conn.get(), subject_.c_str())
                                  : natsConnection_QueueSubscribeSync(
                                        &sub, conn.get(), subject_.c_str(), queue_.c_str());
    if (s == NATS_OK) {
      int limit =
          prefetchCount_ > 0 ? static_cast<int>(std::min<int64_t>(prefetchCount_, 1 << 30)) : 1;
      s = natsSubscription_SetPendingLimits(sub, limit, kPendingBytes);
    }
    if (s != NATS_OK) {
      Error err = StatusError(s);
      if (sub != nullptr) {
        natsSubscription_Unsubscribe(sub);
        natsSubscription_Destroy(sub);
      }
      return err;
    }
    natsConn_ = std::move(conn);
    natsSub_ = std::make_shared<SyncSub>();
    natsSub_->sub = sub;
    return Error();
  }

  void Disconnect() override {
    SubPtr sub;
    {
      std::lock_guard lock(cMut_);
      sub = std::move(natsSub_);
      // Wakes a wait in the library; the subscription is destroyed once that has returned.
      if (sub) natsSubscription_Unsubscribe(sub->sub);
      CloseNow(natsConn_);
      natsConn_.reset();
    }
    std::lock_guard lock(sMu_);
    stash_.reset();
    retired_.Drop();
  }

  // The message as a transaction of its own, acknowledged to its reply subject.
  component::input::ReadResult Convert(MsgPtr m, const ConnPtr& conn) {
    Delivered d = FromMsg(conn.get(), m.get());
    retired_.Add(std::move(m));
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

  // How long a wait on the pool stays in the library before it looks again (a read whose
  // context ended meanwhile no longer asks).
  static constexpr int64_t kWaitMs = 1000;

  ConnectionDetails connDetails_;
  std::string subject_;
  std::string queue_;
  int64_t prefetchCount_ = 0;
  vt::core::Duration nakDelay_{};
  service::Logger log_;
  std::mutex cMut_;
  ConnPtr natsConn_;
  SubPtr natsSub_;
  std::atomic<bool> interrupted_{false};
  std::vector<vt::core::CancelFunc> waitingCancels_;
  // The message a wait on the pool took for a read that had gone, and that wait.
  std::mutex sMu_;
  MsgPtr stash_;
  std::shared_ptr<PoolWait> waiting_;
  // Messages read, destroyed in groups.
  RetiredMsgs retired_;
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
