// The `nats` output: publishes each message to a subject computed per message, with configured
// headers and, optionally, selected metadata as headers.

#include <memory>
#include <shared_mutex>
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

class natsWriter : public service::BlockingOutput {
 public:
  explicit natsWriter(int maxInFlight) : BlockingOutput(maxInFlight) {}

  Error Init(const service::ParsedConfig& conf, const service::Resources& res) {
    log_ = res.GetLogger();
    VT_ASSIGN_OR_RETURN(connDetails_, ConnectionDetailsFromParsed(conf, res));
    VT_ASSIGN_OR_RETURN(subjectStr_, service::FieldInterpolatedString(conf, {"subject"}));
    VT_ASSIGN_OR_RETURN(headers_, HeaderConfigFromParsed(conf));
    return Error();
  }

  Error ConnectBlocking(Context) override {
    std::unique_lock lock(connMut_);
    if (natsConn_) return Error();
    VT_ASSIGN_OR_RETURN(natsConn_, nats::Connect(connDetails_));
    return Error();
  }

  Error WriteBlocking(Context, const service::Message& m) override {
    ConnPtr conn;
    {
      std::shared_lock lock(connMut_);
      conn = natsConn_;
    }
    if (!conn) return service::ErrNotConnected();
    Result<std::string> subject = subjectStr_->TryString(m);
    if (!subject.ok()) {
      return Error::Wrap("subject interpolation error: " + subject.error().message(),
                         subject.error());
    }
    log_.Debugf("Writing NATS message to subject %s", *subject);
    std::string_view data = m.AsBytes();
    natsMsg* raw = nullptr;
    natsStatus s =
        natsMsg_Create(&raw, subject->c_str(), nullptr, data.data(), static_cast<int>(data.size()));
    if (s != NATS_OK) return StatusError(s);
    MsgPtr out(raw);
    if (natsConnection_HasHeaderSupport(conn.get()) == NATS_OK) {
      if (Error err = AddHeaders(out.get(), m, headers_, "header %v interpolation error: %v")) {
        return err;
      }
    }
    s = natsConnection_PublishMsg(conn.get(), out.get());
    if (s == NATS_CONNECTION_CLOSED) {
      std::unique_lock lock(connMut_);
      if (natsConn_ == conn) natsConn_.reset();
      CloseNow(conn);
      return service::ErrNotConnected();
    }
    return StatusError(s);
  }

  Error CloseBlocking(Context) override {
    std::unique_lock lock(connMut_);
    CloseNow(natsConn_);
    natsConn_.reset();
    return Error();
  }

 private:
  ConnectionDetails connDetails_;
  HeaderConfig headers_;
  std::optional<service::InterpolatedString> subjectStr_;
  service::Logger log_;
  std::shared_mutex connMut_;
  ConnPtr natsConn_;
};

}  // namespace

Error RegisterNATSOutput(service::Environment& env) {
  return env.RegisterOutput(
      "nats", natsOutputConfig(),
      [](const service::ParsedConfig& conf,
         service::Resources res) -> Result<service::OutputWithMaxInFlight> {
        VT_ASSIGN_OR_RETURN(int64_t maxInFlight, conf.FieldInt({"max_in_flight"}));
        auto w = std::make_shared<natsWriter>(PoolThreads(maxInFlight, false));
        if (Error err = w->Init(conf, res)) return err;
        VT_ASSIGN_OR_RETURN(std::shared_ptr<service::Output> out,
                            service::WrapOutputExtractTracingSpanMapping(conf, "nats", w));
        return service::OutputWithMaxInFlight{out, static_cast<int>(maxInFlight)};
      });
}

}  // namespace morva::impl::nats
