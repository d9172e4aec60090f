// The `nats_stream` output: publishes every message to one subject of a NATS Streaming server
// and waits for the server's acknowledgement.

#include <memory>
#include <shared_mutex>
#include <string>

#include "morva/internal/impl/nats/messages.h"
#include "morva/internal/impl/nats/register.h"
#include "morva/internal/impl/nats/streaming.h"
#include "morva/public/service/errors.h"
#include "morva/public/service/tracing.h"

namespace morva::impl::nats {

using vt::core::Context;
using vt::core::Error;
using vt::core::Result;

// A const array at namespace scope has internal linkage by default. This prior extern declaration
// gives it external linkage, without which stream_input.cc would not link against it.
extern const char kStreamingDeprecation[];
const char kStreamingDeprecation[] =
    "### Deprecation notice\n\nThe NATS Streaming Server is being deprecated. Critical bug fixes "
    "and security fixes will be applied until June of 2023. NATS-enabled applications requiring "
    "persistence should use JetStream.";

namespace {

// The in-flight limit declared here is read by the registration function, not by Init, because it
// must be known before the writer is built.
service::ConfigSpec soSpec() {
  std::vector<service::ConfigField> fields = ConnectionHeadFields();
  fields.push_back(
      service::NewStringField("cluster_id").Description("The cluster ID to publish to."));
  fields.push_back(service::NewStringField("subject").Description("The subject to publish to."));
  fields.push_back(service::NewStringField("client_id")
                       .Description("The client ID to connect with.")
                       .Default(""));
  fields.push_back(service::NewOutputMaxInFlightField());
  for (service::ConfigField& f : ConnectionTailFields()) fields.push_back(std::move(f));
  fields.push_back(service::NewInjectTracingSpanMappingField().Version("4.23.0"));
  return service::NewConfigSpec()
      .Stable()
      .Categories({"Services"})
      .Summary("Publish to a NATS Stream subject.")
      .Description(std::string(kStreamingDeprecation) + "\n\n" + kAuthDescription +
                   "\n\n### Performance\n\nThis output benefits from sending multiple messages "
                   "in flight in parallel for improved performance. You can tune the max number "
                   "of in flight messages (or message batches) with the field `max_in_flight`.")
      .Fields(fields);
}

// Writers share one connection. Each takes its own reference under a shared lock and publishes
// without the lock, so parallel writes do not hold each other up.
class natsStreamWriter : public service::BlockingOutput {
 public:
  explicit natsStreamWriter(int threads) : BlockingOutput(threads) {}

  Error Init(const service::ParsedConfig& conf, const service::Resources& res) {
    log_ = res.GetLogger();
    VT_ASSIGN_OR_RETURN(connDetails_, ConnectionDetailsFromParsed(conf, res));
    VT_ASSIGN_OR_RETURN(clusterID_, conf.FieldString({"cluster_id"}));
    VT_ASSIGN_OR_RETURN(clientID_, conf.FieldString({"client_id"}));
    VT_ASSIGN_OR_RETURN(subject_, conf.FieldString({"subject"}));
    // Chosen once per writer, so reconnecting uses the same ID.
    if (clientID_.empty()) {
      VT_ASSIGN_OR_RETURN(clientID_, RandomClientID());
    }
    return Error();
  }

  // Returns success if a connection is already there. The exclusive lock keeps two calls from
  // opening one each.
  Error ConnectBlocking(Context) override {
    std::unique_lock lock(connMut_);
    if (stanConn_) return Error();
    VT_ASSIGN_OR_RETURN(stanConn_, ConnectStreaming(connDetails_, clusterID_, clientID_));
    return Error();
  }

  Error WriteBlocking(Context, const service::Message& m) override {
    // This reference keeps the connection object alive through the publish, even if CloseBlocking
    // resets stanConn_ meanwhile.
    StanPtr sc;
    {
      std::shared_lock lock(connMut_);
      sc = stanConn_;
    }
    if (!sc) return service::ErrNotConnected();
    std::string_view data = m.AsBytes();
    natsStatus s = stanConnection_Publish(sc->sc, subject_.c_str(), data.data(),
                                          static_cast<int>(data.size()));
    // Only a closed connection is dropped; other failures go back through StatusError and leave it
    // in place for the next write.
    if (s == NATS_CONNECTION_CLOSED) {
      sc->Close();
      std::unique_lock lock(connMut_);
      // Several writers may fail on the same connection. If A resets it and a reconnect stores a
      // new one before B gets here, B's comparison fails and the new connection survives. The
      // shared lock was released above, so taking the exclusive one cannot deadlock with this
      // call's own.
      if (stanConn_ == sc) stanConn_.reset();
      return service::ErrNotConnected();
    }
    return StatusError(s);
  }

  // The connection is forgotten even if closing it reports an error, so a second call returns
  // success without closing again.
  Error CloseBlocking(Context) override {
    std::unique_lock lock(connMut_);
    if (!stanConn_) return Error();
    Error err = stanConn_->Close();
    stanConn_.reset();
    return err;
  }

 private:
  ConnectionDetails connDetails_;
  std::string clusterID_;
  std::string clientID_;
  std::string subject_;
  service::Logger log_;
  // Guards the stanConn_ pointer, not the publishes made through it.
  std::shared_mutex connMut_;
  StanPtr stanConn_;
};

}  // namespace

Error RegisterStreamOutput(service::Environment& env) {
  return env.RegisterOutput(
      "nats_stream", soSpec(),
      [](const service::ParsedConfig& conf,
         service::Resources res) -> Result<service::OutputWithMaxInFlight> {
        VT_ASSIGN_OR_RETURN(int maxInFlight, service::FieldMaxInFlight(conf));
        // The pool is sized from the in-flight limit because each write occupies a thread until
        // its acknowledgement comes back.
        auto w = std::make_shared<natsStreamWriter>(PoolThreads(maxInFlight, true));
        if (Error err = w->Init(conf, res)) return err;
        VT_ASSIGN_OR_RETURN(std::shared_ptr<service::Output> out,
                            service::WrapOutputExtractTracingSpanMapping(conf, "nats_stream", w));
        // The limit is returned beside the output so that the caller can apply the same number the
        // pool was sized from.
        return service::OutputWithMaxInFlight{out, maxInFlight};
      });
}

}  // namespace morva::impl::nats
