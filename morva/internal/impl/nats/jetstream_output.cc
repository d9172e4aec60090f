// The `nats_jetstream` output: each write publishes to JetStream and returns once the stream
// has acknowledged the message.

#include <memory>
#include <mutex>
#include <string>

#include "morva/internal/impl/nats/connection.h"
#include "morva/internal/impl/nats/messages.h"
#include "morva/internal/impl/nats/register.h"
#include "morva/public/service/errors.h"
#include "morva/public/service/tracing.h"

namespace morva::impl::nats {

using vt::core::Context;
using vt::core::Error;
using vt::core::Result;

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

class jetStreamOutput : public service::BlockingOutput {
 public:
  explicit jetStreamOutput(int maxInFlight) : BlockingOutput(maxInFlight) {}

  Error Init(const service::ParsedConfig& conf, const service::Resources& res) {
    log_ = res.GetLogger();
    VT_ASSIGN_OR_RETURN(connDetails_, ConnectionDetailsFromParsed(conf, res));
    VT_ASSIGN_OR_RETURN(subjectStrRaw_, conf.FieldString({"subject"}));
    VT_ASSIGN_OR_RETURN(subjectStr_, service::FieldInterpolatedString(conf, {"subject"}));
    VT_ASSIGN_OR_RETURN(headers_, HeaderConfigFromParsed(conf));
    return Error();
  }

  Error ConnectBlocking(Context) override {
    std::lock_guard lock(connMut_);
    if (natsConn_) return Error();
    VT_ASSIGN_OR_RETURN(ConnPtr conn, nats::Connect(connDetails_));
    jsCtx* js = nullptr;
    natsStatus s = natsConnection_JetStream(&js, conn.get(), nullptr);
    if (s != NATS_OK) return StatusError(s);
    natsConn_ = std::move(conn);
    jCtx_ = std::shared_ptr<jsCtx>(js, JsFree());
    return Error();
  }

  Error WriteBlocking(Context, const service::Message& m) override {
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
    jsPubAck* ack = nullptr;
    jsErrCode jerr = static_cast<jsErrCode>(0);
    s = js_PublishMsg(&ack, js.get(), out.get(), nullptr, &jerr);
    jsPubAck_Destroy(ack);
    return StatusError(s);
  }

  Error CloseBlocking(Context) override {
    std::lock_guard lock(connMut_);
    jCtx_.reset();
    natsConn_.reset();
    return Error();
  }

 private:
  ConnectionDetails connDetails_;
  std::string subjectStrRaw_;
  std::optional<service::InterpolatedString> subjectStr_;
  HeaderConfig headers_;
  service::Logger log_;
  std::mutex connMut_;
  ConnPtr natsConn_;
  std::shared_ptr<jsCtx> jCtx_;
};

}  // namespace

Error RegisterJetStreamOutput(service::Environment& env) {
  return env.RegisterOutput(
      "nats_jetstream", natsJetStreamOutputConfig(),
      [](const service::ParsedConfig& conf,
         service::Resources res) -> Result<service::OutputWithMaxInFlight> {
        VT_ASSIGN_OR_RETURN(int64_t maxInFlight, conf.FieldInt({"max_in_flight"}));
        auto w = std::make_shared<jetStreamOutput>(PoolThreads(maxInFlight));
        if (Error err = w->Init(conf, res)) return err;
        VT_ASSIGN_OR_RETURN(
            std::shared_ptr<service::Output> out,
            service::WrapOutputExtractTracingSpanMapping(conf, "nats_jetstream", w));
        return service::OutputWithMaxInFlight{out, static_cast<int>(maxInFlight)};
      });
}

}  // namespace morva::impl::nats
