// The `nats_jetstream` output: each write publishes to JetStream and returns once the stream
// has acknowledged the message.

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "morva/internal/impl/nats/connection.h"
#include "morva/internal/impl/nats/messages.h"
#include "morva/internal/impl/nats/register.h"
#include "morva/public/service/errors.h"
#include "morva/public/service/tracing.h"
#include "pkg/core/event.h"

namespace morva::impl::nats {

using vt::core::Context;
using vt::core::Error;
using vt::core::Result;
using vt::core::Task;

namespace {

service::ConfigSpec natsJetStreamOutputConfig() {
  std::vector<service::ConfigField> fields = ConnectionHeadFields();
  fields.push_back(
      service::NewInterpolatedStringField("subject").Description("A subject to write to."));
  std::vector<service::ConfigField> headers = HeaderFields();
  headers[0].Version("1.0.0");
  for (service::ConfigField& f : headers) fields.push_back(std::move(f));
  fields.push_back(service::NewIntField("max_in_flight")
                       .Description("The maximum number of messages to have in flight at a given "
                                    "time. Increase this to improve throughput.")
                       .Default(1024));
  for (service::ConfigField& f : ConnectionTailFields()) fields.push_back(std::move(f));
  fields.push_back(service::NewInjectTracingSpanMappingField().Version("4.23.0"));
  return service::NewConfigSpec()
      .Stable()
      .Categories({"Services"})
      .Version("1.0.0")
      .Summary("Write messages to a NATS JetStream subject.")
      .Description(std::string(kConnectionNameDescription) + "\n\n" + kAuthDescription)
      .Fields(fields);
}

struct JsFree {
  void operator()(jsCtx* js) const { jsCtx_Destroy(js); }
};

// How long a write waits for its acknowledgement, as a synchronous publish of libnats would.
constexpr vt::core::Duration kAckWait = std::chrono::seconds(5);

// Publishes are asynchronous: a pool thread hands the message to libnats and the write then
// awaits its acknowledgement, which libnats' callback delivers, without holding a thread.
class jetStreamOutput : public service::Output,
                        public std::enable_shared_from_this<jetStreamOutput> {
 public:
  explicit jetStreamOutput(int maxInFlight) : pool_(4), maxInFlight_(maxInFlight) {}
  ~jetStreamOutput() override {
    // The context's callbacks use this object: it goes first.
    jCtx_.reset();
    natsConn_.reset();
  }

  Error Init(const service::ParsedConfig& conf, const service::Resources& res) {
    log_ = res.GetLogger();
    VT_ASSIGN_OR_RETURN(connDetails_, ConnectionDetailsFromParsed(conf, res));
    VT_ASSIGN_OR_RETURN(subjectStrRaw_, conf.FieldString({"subject"}));
    VT_ASSIGN_OR_RETURN(subjectStr_, service::FieldInterpolatedString(conf, {"subject"}));
    VT_ASSIGN_OR_RETURN(headers_, HeaderConfigFromParsed(conf));
    return Error();
  }

  Task<Error> Connect(Context) override {
    std::shared_ptr<jetStreamOutput> self = shared_from_this();
    std::function<Error()> fn = [self] { return self->ConnectBlocking(); };
    co_return co_await pool_.Run<Error>(std::move(fn));
  }

  Task<Error> Write(Context ctx, service::Message m) override {
    std::shared_ptr<jetStreamOutput> self = shared_from_this();
    auto pending = std::make_shared<Pending>();
    std::function<Error()> fn = [self, m, pending] { return self->Publish(m, pending); };
    Error err = co_await pool_.Run<Error>(std::move(fn));
    if (err) co_return err;
    std::pair<Context, vt::core::CancelFunc> wait = vt::core::WithTimeout(ctx, kAckWait);
    Error waited = co_await vt::core::WaitEvent(pending->done, wait.first);
    wait.second();
    if (waited) {
      Forget(pending);
      if (ctx.IsDone()) co_return ctx.Err();
      co_return Error("nats: timeout", vt::core::Kind::kDeadlineExceeded);
    }
    co_return pending->err;
  }

  Task<Error> Close(Context) override {
    std::shared_ptr<jetStreamOutput> self = shared_from_this();
    std::function<Error()> fn = [self] {
      std::shared_ptr<jsCtx> js;
      ConnPtr conn;
      {
        std::lock_guard lock(self->connMut_);
        js = std::move(self->jCtx_);
        conn = std::move(self->natsConn_);
      }
      js.reset();
      CloseNow(conn);
      return Error();
    };
    co_return co_await pool_.Run<Error>(std::move(fn));
  }

 private:
  struct Pending {
    vt::core::Event done;
    Error err;
    natsMsg* msg = nullptr;
  };

  Error ConnectBlocking() {
    std::lock_guard lock(connMut_);
    if (natsConn_) return Error();
    VT_ASSIGN_OR_RETURN(ConnPtr conn, nats::Connect(connDetails_));
    jsOptions opts;
    jsOptions_Init(&opts);
    opts.PublishAsync.MaxPending = std::max(1, maxInFlight_);
    opts.PublishAsync.AckHandler = OnAck;
    opts.PublishAsync.AckHandlerClosure = this;
    jsCtx* js = nullptr;
    natsStatus s = natsConnection_JetStream(&js, conn.get(), &opts);
    if (s != NATS_OK) return StatusError(s);
    natsConn_ = std::move(conn);
    jCtx_ = std::shared_ptr<jsCtx>(js, JsFree());
    return Error();
  }

  Error Publish(const service::Message& m, const std::shared_ptr<Pending>& pending) {
    std::shared_ptr<jsCtx> js;
    {
      std::lock_guard lock(connMut_);
      js = jCtx_;
    }
    if (!js) return service::ErrNotConnected();
    Result<std::string> subject = subjectStr_->TryString(m);
    if (!subject.ok()) {
      return Error::Wrap(
          "failed string interpolation on field \"subject\": " + subject.error().message(),
          subject.error());
    }
    std::string_view data = m.AsBytes();
    natsMsg* raw = nullptr;
    natsStatus s =
        natsMsg_Create(&raw, subject->c_str(), nullptr, data.data(), static_cast<int>(data.size()));
    if (s != NATS_OK) return StatusError(s);
    MsgPtr out(raw);
    if (Error err =
            AddHeaders(out.get(), m, headers_, "failed string interpolation on header %q: %v")) {
      return err;
    }
    {
      std::lock_guard lock(pendMu_);
      pending->msg = raw;
      pending_[raw] = pending;
    }
    natsMsg* handed = out.release();
    s = js_PublishMsgAsync(js.get(), &handed, nullptr);
    if (s != NATS_OK) {
      Error err = StatusError(s);
      {
        std::lock_guard lock(pendMu_);
        pending_.erase(raw);
      }
      // On failure the message stays the caller's.
      if (handed != nullptr) natsMsg_Destroy(handed);
      return err;
    }
    return Error();
  }

  void Forget(const std::shared_ptr<Pending>& p) {
    std::lock_guard lock(pendMu_);
    auto it = pending_.find(p->msg);
    if (it != pending_.end() && it->second == p) pending_.erase(it);
  }

  static void OnAck(jsCtx*, natsMsg* msg, jsPubAck*, jsPubAckErr* pae, void* closure) {
    auto* self = static_cast<jetStreamOutput*>(closure);
    std::shared_ptr<Pending> p;
    {
      std::lock_guard lock(self->pendMu_);
      auto it = self->pending_.find(msg);
      if (it != self->pending_.end()) {
        p = std::move(it->second);
        self->pending_.erase(it);
      }
    }
    if (p) {
      if (pae != nullptr) {
        if (pae->Err == NATS_NO_RESPONDERS || pae->ErrText == nullptr) {
          p->err = StatusError(pae->Err);
        } else {
          p->err = Error(std::string("nats: ") + pae->ErrText);
        }
      }
      p->done.Set();
    }
    natsMsg_Destroy(msg);
  }

  service::BlockingPool pool_;
  int maxInFlight_;
  ConnectionDetails connDetails_;
  std::string subjectStrRaw_;
  std::optional<service::InterpolatedString> subjectStr_;
  HeaderConfig headers_;
  service::Logger log_;
  std::mutex connMut_;
  ConnPtr natsConn_;
  std::shared_ptr<jsCtx> jCtx_;
  std::mutex pendMu_;
  std::unordered_map<natsMsg*, std::shared_ptr<Pending>> pending_;
};

}  // namespace

Error RegisterJetStreamOutput(service::Environment& env) {
  return env.RegisterOutput(
      "nats_jetstream", natsJetStreamOutputConfig(),
      [](const service::ParsedConfig& conf,
         service::Resources res) -> Result<service::OutputWithMaxInFlight> {
        VT_ASSIGN_OR_RETURN(int64_t maxInFlight, conf.FieldInt({"max_in_flight"}));
        auto w = std::make_shared<jetStreamOutput>(static_cast<int>(maxInFlight));
        if (Error err = w->Init(conf, res)) return err;
        VT_ASSIGN_OR_RETURN(
            std::shared_ptr<service::Output> out,
            service::WrapOutputExtractTracingSpanMapping(conf, "nats_jetstream", w));
        return service::OutputWithMaxInFlight{out, static_cast<int>(maxInFlight)};
      });
}

}  // namespace morva::impl::nats
