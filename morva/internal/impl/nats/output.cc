// The `nats` output: publishes each message to a subject computed per message, with configured
// headers and, optionally, selected metadata as headers.

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <tuple>

#include "morva/internal/batch/error.h"
#include "morva/internal/component/component.h"
#include "morva/internal/component/output/async_writer.h"
#include "morva/internal/impl/nats/connection.h"
#include "morva/internal/impl/nats/gather.h"
#include "morva/internal/impl/nats/messages.h"
#include "morva/internal/impl/nats/register.h"
#include "morva/public/service/errors.h"
#include "morva/public/service/impl.h"
#include "morva/public/service/interop.h"
#include "morva/public/service/tracing.h"

namespace morva::impl::nats {

using vt::core::Context;
using vt::core::Error;
using vt::core::Result;
using vt::core::Task;

namespace {

service::ConfigSpec natsOutputConfig() {
  std::vector<service::ConfigField> fields = ConnectionHeadFields();
  fields.push_back(
      service::NewInterpolatedStringField("subject").Description("The subject to publish to."));
  for (service::ConfigField& f : HeaderFields()) fields.push_back(std::move(f));
  fields.push_back(service::NewOutputMaxInFlightField());
  for (service::ConfigField& f : ConnectionTailFields()) fields.push_back(std::move(f));
  fields.push_back(service::NewInjectTracingSpanMappingField().Version("4.23.0"));
  return service::NewConfigSpec()
      .Categories({"Services"})
      .Summary("Publish to an NATS subject.")
      .Description(std::string("This output will interpolate functions within the subject "
                               "field, you can find a list of functions in the interpolation "
                               "documentation.\n\n") +
                   kConnectionNameDescription + "\n\n" + kAuthDescription)
      .Fields(fields);
}

// How long Close waits for the server to have taken what was published.
constexpr vt::core::Duration kCloseFlush = std::chrono::seconds(5);
constexpr vt::core::Duration kMinCloseFlush = std::chrono::milliseconds(1);

// Registered as a batch output without a batching policy: the transactions arrive as the stream
// makes them, and a transaction of many messages is published in one call on the pool rather
// than one call per message. Each message is still interpolated on its own, and a message that
// fails does not stop the others. The stream's writer hands it its batches as they are
// (natsSink); only with a tracing mapping, which works on plug-in messages, do they arrive as
// plug-in messages.
//
// A publish may block: when libnats' write buffer is full it writes to the socket in the
// caller's thread, with no deadline, so publishes never run on the stream's threads. The
// transactions that arrive while one publishes are gathered into the next pool turn instead,
// each answered with its own outcome, so that a stream of small transactions does not pay a
// hop to the pool and back for each.
class natsWriter : public service::BatchOutput, public std::enable_shared_from_this<natsWriter> {
 public:
  explicit natsWriter(int threads) : calls_(std::make_shared<GatheredCalls>(threads)) {}

  Error Init(const service::ParsedConfig& conf, const service::Resources& res) {
    log_ = res.GetLogger();
    VT_ASSIGN_OR_RETURN(connDetails_, ConnectionDetailsFromParsed(conf, res));
    VT_ASSIGN_OR_RETURN(subjectStr_, service::FieldInterpolatedString(conf, {"subject"}));
    VT_ASSIGN_OR_RETURN(headers_, HeaderConfigFromParsed(conf));
    std::tie(staticSubject_, subjectIsStatic_) = subjectStr_->Static();
    return Error();
  }

  Task<Error> Connect(Context) override {
    std::shared_ptr<natsWriter> self = shared_from_this();
    std::function<Error()> fn = [self] { return self->ConnectBlocking(); };
    co_return co_await calls_->Pool().Run<Error>(std::move(fn));
  }

  // The plug-in path, with the runtime's "not connected" given back as the plug-in one.
  Task<Error> WriteBatch(Context, service::MessageBatch b) override {
    message::Batch parts = service::ToBatch(b);
    Error err = co_await WriteParts(parts);
    if (vt::core::Is(err, component::ErrNotConnected())) co_return service::ErrNotConnected();
    co_return err;
  }

  // Publishes the batch in a pool turn; a batch of several messages that fails in part gives a
  // batch error naming the messages that failed.
  Task<Error> WriteParts(message::Batch& b) {
    std::shared_ptr<natsWriter> self = shared_from_this();
    std::function<Error()> fn = [self, &b] { return self->WriteBatchBlocking(b); };
    co_return co_await calls_->Run(std::move(fn));
  }

  Task<Error> Close(Context ctx) override {
    std::shared_ptr<natsWriter> self = shared_from_this();
    std::function<Error()> fn = [self, ctx] { return self->CloseBlocking(ctx); };
    co_return co_await calls_->Pool().Run<Error>(std::move(fn));
  }

 private:
  Error ConnectBlocking() {
    std::unique_lock lock(connMut_);
    if (natsConn_) return Error();
    VT_ASSIGN_OR_RETURN(natsConn_, nats::Connect(connDetails_));
    return Error();
  }

  Error WriteBatchBlocking(message::Batch& b) {
    ConnPtr conn;
    {
      std::shared_lock lock(connMut_);
      conn = natsConn_;
    }
    if (!conn) return component::ErrNotConnected();
    // A filter without prefixes or patterns adds nothing.
    const bool withHeaders =
        (!headers_.headers.empty() || (headers_.metaFilter && !headers_.metaFilter->IsEmpty())) &&
        natsConnection_HasHeaderSupport(conn.get()) == NATS_OK;
    std::optional<batch::Error> failed;
    bool closed = false;
    b.Iter([&](size_t i, message::Part& p) -> Error {
      natsStatus s = NATS_OK;
      Error err = Publish(conn.get(), p, withHeaders, &s);
      if (!err) return Error();
      if (s == NATS_CONNECTION_CLOSED) {
        closed = true;
        return err;
      }
      if (!failed) failed.emplace(b, err);
      failed->Failed(static_cast<int64_t>(i), std::move(err));
      return Error();
    });
    if (closed) {
      std::unique_lock lock(connMut_);
      if (natsConn_ == conn) natsConn_.reset();
      CloseNow(conn);
      return component::ErrNotConnected();
    }
    if (!failed) return Error();
    if (b.Len() == 1) return failed->Unwrap();
    return failed->ToError();
  }

  // The publishes acknowledged so far may still sit in libnats' buffer or on the way to the
  // server: a round trip to the server first sees them through, so that closing loses none.
  Error CloseBlocking(const Context& ctx) {
    std::unique_lock lock(connMut_);
    if (natsConn_) {
      std::optional<vt::core::Duration> left = ctx.Remaining();
      vt::core::Duration wait =
          left ? std::clamp<vt::core::Duration>(*left, kMinCloseFlush, kCloseFlush) : kCloseFlush;
      natsStatus s = natsConnection_FlushTimeout(
          natsConn_.get(), std::chrono::duration_cast<std::chrono::milliseconds>(wait).count());
      if (s != NATS_OK && s != NATS_CONNECTION_CLOSED) {
        log_.Warnf("Failed to flush NATS connection on close: %v", StatusError(s).message());
      }
    }
    CloseNow(natsConn_);
    natsConn_.reset();
    return Error();
  }

  // One message; s is the library's status when it refused the message. The message is seen as
  // a plug-in message only by an interpolated subject and by the headers.
  Error Publish(natsConnection* conn, const message::Part& p, bool withHeaders, natsStatus* s) {
    std::optional<service::Message> wrapped;
    auto m = [&]() -> const service::Message& {
      if (!wrapped) wrapped.emplace(service::WrapPart(p));
      return *wrapped;
    };
    std::string subject;
    if (subjectIsStatic_) {
      log_.Debugf("Writing NATS message to subject %s", staticSubject_);
    } else {
      Result<std::string> r = subjectStr_->TryString(m());
      if (!r.ok()) {
        return Error::Wrap("subject interpolation error: " + r.error().message(), r.error());
      }
      subject = std::move(*r);
      if (Error err = CheckSubject(subject)) return err;
      log_.Debugf("Writing NATS message to subject %s", subject);
    }
    const char* subj = subjectIsStatic_ ? staticSubject_.c_str() : subject.c_str();
    // In place: a handle on the bytes would count a reference on a buffer that every message of
    // a constant mapping shares, a line the stream's threads would pass between them.
    const std::string_view data = p.AsBytesView();
    if (!withHeaders) {
      // Without headers the library copies the payload straight into its write buffer.
      *s = natsConnection_Publish(conn, subj, data.data(), static_cast<int>(data.size()));
      return StatusError(*s);
    }
    natsMsg* raw = nullptr;
    *s = natsMsg_Create(&raw, subj, nullptr, data.data(), static_cast<int>(data.size()));
    if (*s != NATS_OK) return StatusError(*s);
    MsgPtr out(raw);
    if (Error err = AddHeaders(out.get(), m(), headers_, "header %v interpolation error: %v")) {
      return err;
    }
    *s = natsConnection_PublishMsg(conn, out.get());
    return StatusError(*s);
  }

  ConnectionDetails connDetails_;
  HeaderConfig headers_;
  std::optional<service::InterpolatedString> subjectStr_;
  std::string staticSubject_;
  bool subjectIsStatic_ = false;
  service::Logger log_;
  std::shared_ptr<GatheredCalls> calls_;
  std::shared_mutex connMut_;
  ConnPtr natsConn_;
};

// The writer as the stream's own sink: the batches arrive as they are, with no plug-in message
// made for each.
class natsSink final : public component::output::AsyncSink {
 public:
  explicit natsSink(std::shared_ptr<natsWriter> w) : w_(std::move(w)) {}

  Task<Error> Connect(Context ctx) override {
    Error err = co_await w_->Connect(ctx);
    co_return service::publicToInternalErr(err);
  }

  Task<Error> WriteBatch(Context, message::Batch batch) override {
    co_return co_await w_->WriteParts(batch);
  }

  // Closing runs to its end whatever the caller's context says.
  Task<Error> Close(Context) override { co_return co_await w_->Close(Context::Background()); }

 private:
  std::shared_ptr<natsWriter> w_;
};

}  // namespace

Error RegisterNATSOutput(service::Environment& env) {
  return env.RegisterBatchOutput(
      "nats", natsOutputConfig(),
      [](const service::ParsedConfig& conf,
         service::Resources res) -> Result<service::BatchOutputWithPolicy> {
        VT_ASSIGN_OR_RETURN(int64_t maxInFlight, conf.FieldInt({"max_in_flight"}));
        auto w = std::make_shared<natsWriter>(PoolThreads(maxInFlight, false));
        if (Error err = w->Init(conf, res)) return err;
        if (!conf.Contains({"inject_tracing_map"})) {
          if (maxInFlight <= 0) {
            return vt::core::Errorf("invalid maxInFlight parameter: %v", maxInFlight);
          }
          service::BatchOutputWithPolicy o;
          o.output = service::UnwrapInternalOutput(component::output::NewAsyncWriter(
              "nats", static_cast<int>(maxInFlight), std::make_shared<natsSink>(std::move(w)),
              service::InternalManagement(res)));
          return o;
        }
        VT_ASSIGN_OR_RETURN(std::shared_ptr<service::BatchOutput> out,
                            service::WrapBatchOutputExtractTracingSpanMapping(conf, "nats", w));
        return service::BatchOutputWithPolicy{out, service::BatchPolicy{},
                                              static_cast<int>(maxInFlight)};
      });
}

}  // namespace morva::impl::nats
