// The `nats` input: a core NATS subscription (optionally in a queue group) whose messages a
// callback hands into a bounded queue; acknowledgements are published to the reply subject.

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

// Besides the message count, what may wait in libnats' and in our queue, in bytes.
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

// A message already queued is handed on by ReadBatchNow without a coroutine of its own; each
// message is a transaction of its own.
class natsReader : public Pooled<component::input::Async> {
 public:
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

  // A message waiting now, also after Close; the disconnect and every wait are ReadBatch's.
  std::optional<Result<component::input::ReadResult>> ReadBatchNow(const Context&) override {
    return TakeQueued(Current());
  }

  Task<Result<component::input::ReadResult>> ReadBatch(Context ctx) override {
    const Subscribed sub = Current();
    if (std::optional<Result<component::input::ReadResult>> now = TakeQueued(sub)) {
      co_return std::move(*now);
    }
    const std::shared_ptr<MsgQueue>& queue = sub.queue;
    const ConnPtr& conn = sub.conn;
    if (interrupted_.load()) {
      co_await DisconnectOnPool();
      co_return component::ErrNotConnected();
    }
    if (!queue) {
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
    vt::xsync::Received<MsgPtr> r = co_await queue->Pop(ctx);
    if (!r.ok()) {
      if (ctx.IsDone()) co_return ctx.Err();
      co_await DisconnectOnPool();
      co_return component::ErrNotConnected();
    }
    co_return Convert(std::move(r).value(), *queue, conn);
  }

  // The subscription's queue and connection as they are now (both null while not connected).
  struct Subscribed {
    std::shared_ptr<MsgQueue> queue;
    ConnPtr conn;
  };
  Subscribed Current() {
    std::lock_guard lock(cMut_);
    return {natsChan_, natsConn_};
  }

  // A message already in sub's queue, without waiting.
  std::optional<Result<component::input::ReadResult>> TakeQueued(const Subscribed& sub) {
    if (!sub.queue) return std::nullopt;
    std::optional<MsgPtr> m = sub.queue->TryPop();
    if (!m) return std::nullopt;
    return Convert(std::move(*m), *sub.queue, sub.conn);
  }

  // Returns at once; the disconnect finishes on its own.
  Task<Error> Close(Context) override {
    SpawnDisconnect();
    if (!interrupted_.exchange(true)) {
      std::vector<vt::core::CancelFunc> cancels;
      std::shared_ptr<MsgQueue> queue;
      {
        std::lock_guard lock(cMut_);
        cancels.swap(waitingCancels_);
        queue = natsChan_;
      }
      for (auto& c : cancels) c();
      if (queue) queue->Close();
    }
    co_return Error();
  }

 private:
  Error ConnectBlocking() override {
    std::lock_guard lock(cMut_);
    if (natsConn_) return Error();
    VT_ASSIGN_OR_RETURN(ConnPtr conn, nats::Connect(connDetails_));
    auto queue = std::make_shared<MsgQueue>(static_cast<size_t>(prefetchCount_), kPendingBytes);
    natsSubscription* sub = nullptr;
    natsStatus s = queue_.empty() ? natsConnection_Subscribe(&sub, conn.get(), subject_.c_str(),
                                                             MsgQueue::OnMsg, queue.get())
                                  : natsConnection_QueueSubscribe(&sub, conn.get(),
                                                                  subject_.c_str(), queue_.c_str(),
                                                                  MsgQueue::OnMsg, queue.get());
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
    natsSub_ = sub;
    natsChan_ = std::move(queue);
    if (interrupted_.load()) natsChan_->Close();
    return Error();
  }

  void Disconnect() override {
    std::lock_guard lock(cMut_);
    if (natsChan_) natsChan_->Close();
    if (natsSub_ != nullptr) {
      natsSubscription_Unsubscribe(natsSub_);
      natsSubscription_Destroy(natsSub_);
      natsSub_ = nullptr;
    }
    CloseNow(natsConn_);
    natsConn_.reset();
    natsChan_.reset();
  }

  component::input::ReadResult Convert(MsgPtr m, MsgQueue& queue, const ConnPtr& conn) {
    message::Part part(value::Bytes(std::string_view(
        natsMsg_GetData(m.get()), static_cast<size_t>(natsMsg_GetDataLength(m.get())))));
    const char* subj = natsMsg_GetSubject(m.get());
    const char* reply = natsMsg_GetReply(m.get());
    std::string replyStr = reply != nullptr ? reply : "";
    part.MetaSetMut("nats_subject", value::Value::String(subj != nullptr ? subj : ""));
    part.MetaSetMut("nats_reply_subject", value::Value::String(replyStr));
    std::map<std::string, std::string> headers = FirstHeaderValues(m.get());
    // Asked only of a message with headers: the question takes the connection's lock.
    if (!headers.empty() && conn && natsConnection_HasHeaderSupport(conn.get()) == NATS_OK) {
      for (auto& [k, v] : headers) part.MetaSetMut(k, value::Value::String(std::move(v)));
    }
    queue.Retire(std::move(m));
    component::input::ReadResult out;
    out.batch.Append(std::move(part));
    if (replyStr.empty() || !conn) {
      // Nothing to answer.
      out.ack = message::NoopAck;
    } else {
      std::shared_ptr<natsReader> self = std::static_pointer_cast<natsReader>(shared_from_this());
      out.ack = message::ForwardingAck(
          [self = std::move(self), conn, replyStr = std::move(replyStr)](Context, Error res) {
            return Ack(self, conn, replyStr, std::move(res));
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
  std::mutex cMut_;
  ConnPtr natsConn_;
  natsSubscription* natsSub_ = nullptr;
  std::shared_ptr<MsgQueue> natsChan_;
  std::atomic<bool> interrupted_{false};
  std::vector<vt::core::CancelFunc> waitingCancels_;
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
