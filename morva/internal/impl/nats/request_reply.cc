// The `nats_request_reply` processor: each message is sent as a request and replaced by the
// first reply, whose headers become metadata.

#include <algorithm>
#include <memory>
#include <shared_mutex>
#include <string>
#include <thread>

#include "morva/internal/impl/nats/connection.h"
#include "morva/internal/impl/nats/messages.h"
#include "morva/internal/impl/nats/register.h"
#include "morva/public/service/errors.h"
#include "pkg/core/timefmt.h"

namespace morva::impl::nats {

using vt::core::Context;
using vt::core::Error;
using vt::core::Result;

namespace {

// The spec gives timeout a default of 3s but inbox_prefix none, so Init can read the first
// unconditionally and must test for the second.
service::ConfigSpec natsRequestReplyConfig() {
  std::vector<service::ConfigField> fields = ConnectionHeadFields();
  fields.push_back(
      service::NewInterpolatedStringField("subject").Description("A subject to write to."));
  fields.push_back(service::NewStringField("inbox_prefix")
                       .Description("Set an explicit inbox prefix for the response subject")
                       .Optional()
                       .Advanced());
  for (service::ConfigField& f : HeaderFields()) fields.push_back(std::move(f));
  fields.push_back(service::NewStringField("timeout")
                       .Description("A duration string is a possibly signed sequence of decimal "
                                    "numbers, each with optional fraction and a unit suffix, "
                                    "such as 300ms, -1.5h or 2h45m. Valid time units are ns, us "
                                    "(or µs), ms, s, m, h.")
                       .Optional()
                       .Default("3s"));
  for (service::ConfigField& f : ConnectionTailFields()) fields.push_back(std::move(f));
  return service::NewConfigSpec()
      .Categories({"Services"})
      .Version("1.0.0")
      .Summary(
          "Sends a message to a NATS subject and expects a reply, from a NATS subscriber "
          "acting as a responder, back.")
      .Description(std::string(kConnectionNameDescription) + "\n\n" + kAuthDescription)
      .Fields(fields);
}

// Holds one connection, opened by Init and kept until CloseBlocking. Requests run in parallel
// under a shared lock on connMut_, while connect and CloseBlocking take it exclusively. connect is
// called from Init alone, so a closed processor stays closed.
class requestReplyProcessor : public service::BlockingProcessor {
 public:
  // hardware_concurrency may return 0 when the count is unknown. The floor of 4 covers that: 2
  // cores give 4, 16 cores give 16.
  requestReplyProcessor()
      : BlockingProcessor(static_cast<int>(std::max(4u, std::thread::hardware_concurrency()))) {}

  // Must succeed before any message is processed. The connection is opened last, once every
  // setting it uses has been read, and a failure there fails the whole Init.
  Error Init(const service::ParsedConfig& conf, const service::Resources& res) {
    log_ = res.GetLogger();
    VT_ASSIGN_OR_RETURN(connDetails_, ConnectionDetailsFromParsed(conf, res));
    VT_ASSIGN_OR_RETURN(subject_, service::FieldInterpolatedString(conf, {"subject"}));
    if (conf.Contains({"inbox_prefix"})) {
      VT_ASSIGN_OR_RETURN(inboxPrefix_, conf.FieldString({"inbox_prefix"}));
    }
    VT_ASSIGN_OR_RETURN(headers_, HeaderConfigFromParsed(conf));
    VT_ASSIGN_OR_RETURN(std::string timeout, conf.FieldString({"timeout"}));
    VT_ASSIGN_OR_RETURN(timeout_, vt::core::ParseDuration(timeout));
    return connect();
  }

  // Holds the shared lock through the wait for the reply, so the connection cannot be closed under
  // a running request.
  Result<service::MessageBatch> ProcessBlocking(Context ctx, const service::Message& m) override {
    std::shared_lock lock(connMut_);
    if (!natsConn_) return service::ErrNotConnected();
    Result<std::string> subject = subject_->TryString(m);
    if (!subject.ok()) return subject.error();
    if (Error err = CheckSubject(*subject)) return err;
    service::Message out = m.Copy();
    // This view points into out, so out must keep its body until natsMsg_Create has copied the
    // bytes. SetBytes replaces the body only after the reply is in.
    std::string_view data = out.AsBytes();
    natsMsg* raw = nullptr;
    natsStatus s =
        natsMsg_Create(&raw, subject->c_str(), nullptr, data.data(), static_cast<int>(data.size()));
    if (s != NATS_OK) return StatusError(s);
    MsgPtr req(raw);
    // Decides both directions: without header support no headers are sent and none are read from
    // the reply.
    bool headers = natsConnection_HasHeaderSupport(natsConn_.get()) == NATS_OK;
    if (headers) {
      if (Error err = AddHeaders(req.get(), m, headers_, "header %v interpolation error: %v")) {
        return err;
      }
    }
    std::pair<Context, vt::core::CancelFunc> rctx = vt::core::WithTimeout(ctx, timeout_);
    // Cancels the derived context on every return path below, early errors included.
    struct Cancel {
      vt::core::CancelFunc f;
      ~Cancel() { f(); }
    } cancel{rctx.second};
    log_.Debugf("Sending NATS message to subject %s", *subject);
    // The duration counts nanoseconds, so 3s becomes 3000000000 / 1000000 = 3000 ms. It stands
    // only if the context reports no deadline.
    int64_t waitMs = timeout_.count() / 1000000;
    if (std::optional<vt::core::TimePoint> dl = rctx.first.Deadline()) {
      waitMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                   *dl - std::chrono::steady_clock::now())
                   .count();
    }
    // The conversion truncates: 0.6 ms left becomes 0 and the request is not sent. A timeout of 0s
    // ends here for each message. The caller's own cancellation is reported ahead of the deadline
    // error.
    if (rctx.first.IsDone() || waitMs <= 0) {
      if (ctx.IsDone()) return ctx.Err();
      return vt::core::ErrDeadlineExceeded();
    }
    natsMsg* reply = nullptr;
    // The library gets only a number of milliseconds, not the context. A cancellation during the
    // wait is therefore noticed after the call returns, by the check below.
    s = natsConnection_RequestMsg(&reply, natsConn_.get(), req.get(), waitMs);
    if (s != NATS_OK) {
      if (ctx.IsDone()) return ctx.Err();
      return StatusError(s);
    }
    MsgPtr rep(reply);
    out.SetBytes(
        std::string(natsMsg_GetData(reply), static_cast<size_t>(natsMsg_GetDataLength(reply))));
    // Written onto the copy, so a key it already carries takes the value from the reply.
    if (headers) {
      for (const auto& [k, v] : FirstHeaderValues(reply))
        out.MetaSetMut(k, service::Value::String(v));
    }
    return service::MessageBatch{out};
  }

  // The exclusive lock waits for running requests to finish; later ones find no connection and
  // return the not-connected error.
  Error CloseBlocking(Context) override {
    std::unique_lock lock(connMut_);
    CloseNow(natsConn_);
    natsConn_.reset();
    return Error();
  }

 private:
  Error connect() {
    std::unique_lock lock(connMut_);
    if (natsConn_) return Error();
    std::vector<ExtraOption> extra;
    // The empty check also protects prefix.back() in the option below. As examples, "app.replies"
    // passes the tests for characters, while "app." and "app.*" are refused.
    if (!inboxPrefix_.empty()) {
      std::string prefix = inboxPrefix_;
      extra.push_back([prefix](natsOptions* o) -> Error {
        // The prefix must itself be a subject without wildcards that a token can follow.
        if (prefix.find_first_of("*>") != std::string::npos || prefix.back() == '.' ||
            natsOptions_SetCustomInboxPrefix(o, prefix.c_str()) != NATS_OK) {
          return Error("nats: invalid custom prefix");
        }
        return Error();
      });
    }
    VT_ASSIGN_OR_RETURN(natsConn_, nats::Connect(connDetails_, extra));
    return Error();
  }

  ConnectionDetails connDetails_;
  HeaderConfig headers_;
  std::optional<service::InterpolatedString> subject_;
  std::string inboxPrefix_;
  vt::core::Duration timeout_{};
  service::Logger log_;
  // Guards natsConn_. The settings above are written by Init and only read afterwards, so they
  // need no lock.
  std::shared_mutex connMut_;
  ConnPtr natsConn_;
};

}  // namespace

Error RegisterNATSRequestReply(service::Environment& env) {
  return env.RegisterProcessor(
      "nats_request_reply", natsRequestReplyConfig(),
      [](const service::ParsedConfig& conf,
         service::Resources res) -> Result<std::shared_ptr<service::Processor>> {
        auto p = std::make_shared<requestReplyProcessor>();
        // A failed Init, an unreachable server included, makes the constructor call fail, and the
        // processor is discarded.
        if (Error err = p->Init(conf, res)) return err;
        return std::static_pointer_cast<service::Processor>(p);
      });
}

}  // namespace morva::impl::nats
