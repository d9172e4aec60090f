/*
 * Turns the connection section of a parsed component configuration into the ClusterConfig a
 * session is opened with. The field list defines what users may write, clientConfFromParsed reads
 * those fields into a clientConf, and Create turns that record into cluster settings. Parsing
 * stops at the first failed required read and returns its error. The one piece of shared state is
 * a process-wide clock override, which Create consults when it fills in the clock.
 */
#include "morva/internal/impl/cassandra/client.h"

#include <openssl/ssl.h>

#include <atomic>
#include <string_view>

#include "morva/public/service/resources.h"

namespace morva::impl::cassandra {

using vt::core::Result;

// Names and nesting here must match the paths clientConfFromParsed looks up, so renaming a field
// means changing both. The defaults for retries, backoff and timeout repeat the initial values in
// clientConf.
std::vector<service::ConfigField> clientFields() {
  return {
      service::NewStringListField("addresses")
          .Description("A list of Cassandra nodes to connect to. Multiple comma separated "
                       "addresses can be specified on a single line."),
      service::NewTLSToggledField("tls").Advanced(),
      service::NewObjectField("password_authenticator",
                              {
                                  service::NewBoolField("enabled")
                                      .Description("Whether to use password authentication")
                                      .Default(false),
                                  service::NewStringField("username")
                                      .Description("The username to authenticate as.")
                                      .Default(""),
                                  service::NewStringField("password")
                                      .Description("The password to authenticate with.")
                                      .Secret()
                                      .Default(""),
                              })
          .Description("Optional configuration of Cassandra authentication parameters.")
          .Advanced(),
      service::NewBoolField("disable_initial_host_lookup")
          .Description("If enabled the driver will not attempt to get host info from the "
                       "system.peers table. This can speed up queries but will mean that "
                       "data_centre, rack and token information will not be available.")
          .Default(false)
          .Advanced(),
      service::NewIntField("max_retries")
          .Description("The maximum number of retries before giving up on a request.")
          .Default(3)
          .Advanced(),
      service::NewObjectField(
          "backoff",
          {
              service::NewDurationField("initial_interval")
                  .Description("The initial period to wait between retry attempts.")
                  .Default("1s"),
              service::NewDurationField("max_interval")
                  .Description("The maximum period to wait between retry attempts.")
                  .Default("5s"),
          })
          .Description("Control time intervals between retry attempts.")
          .Advanced(),
      service::NewDurationField("timeout")
          .Description("The client connection timeout.")
          .Default("600ms"),
  };
}

Result<clientConf> clientConfFromParsed(const service::ParsedConfig& conf) {
  clientConf c;
  VT_ASSIGN_OR_RETURN(std::vector<std::string> entries, conf.FieldStringList({"addresses"}));
  for (const std::string& e : entries) {
    size_t start = 0;
    // The bound is inclusive so that an empty entry or a trailing comma ends through the same path
    // as the rest. For "a,,b" (size 4), start goes 0, 2, 3, 5: "a" is added, the piece at 2 is
    // empty and skipped, "b" is added, and 5 ends the loop.
    while (start <= e.size()) {
      size_t comma = e.find(',', start);
      if (comma == std::string::npos) comma = e.size();
      // An empty piece (a trailing or doubled comma) names no host.
      if (comma > start) c.addresses.push_back(e.substr(start, comma - start));
      start = comma + 1;
    }
  }
  VT_ASSIGN_OR_RETURN(service::ToggledTLS tls, service::FieldTLSToggled(conf, {"tls"}));
  c.tlsEnabled = tls.enabled;
  c.tlsConf = tls.settings;
  service::ParsedConfig auth = conf.Namespace({"password_authenticator"});
  c.authEnabled = auth.FieldBool({"enabled"}).value_or(false);
  c.authUsername = auth.FieldString({"username"}).value_or("");
  c.authPassword = auth.FieldString({"password"}).value_or("");
  VT_ASSIGN_OR_RETURN(c.disableIHL, conf.FieldBool({"disable_initial_host_lookup"}));
  VT_ASSIGN_OR_RETURN(c.maxRetries, conf.FieldInt({"max_retries"}));
  VT_ASSIGN_OR_RETURN(c.backoffInitInterval, conf.FieldDuration({"backoff", "initial_interval"}));
  VT_ASSIGN_OR_RETURN(c.backoffMaxInterval, conf.FieldDuration({"backoff", "max_interval"}));
  VT_ASSIGN_OR_RETURN(c.timeout, conf.FieldDuration({"timeout"}));
  // Carried through Create into ClusterConfig, where each resolved address is checked against it
  // before a connection is tried.
  c.guard = service::ClientAddressGuard(conf);
  return c;
}

namespace {
std::atomic<vt::core::Clock*> sessionClock{nullptr};
}  // namespace

// Loads the pointer once, so the null test and the dereference see the same value even if an
// override ends in between.
vt::core::Clock& SessionClock() {
  vt::core::Clock* c = sessionClock.load();
  return c ? *c : vt::core::SystemClock();
}

// Saves the previous override while installing the new one, so nested scopes must end in reverse
// order. The clock is not owned and must outlive every ClusterConfig created meanwhile.
ScopedSessionClock::ScopedSessionClock(vt::core::Clock* c) : prev_(sessionClock.exchange(c)) {}
ScopedSessionClock::~ScopedSessionClock() { sessionClock.store(prev_); }

bool SkipsVerification(const service::TLSSettings& tls) {
  // The mode is a bit mask: SSL_VERIFY_PEER combined with other flags still counts as verifying,
  // and null settings give false.
  return tls && (SSL_CTX_get_verify_mode(tls.get()) & SSL_VERIFY_PEER) == 0;
}

// Whatever is not assigned here, such as port, consistency and connect_timeout, keeps its
// ClusterConfig default.
ClusterConfig clientConf::Create() const {
  ClusterConfig cfg;
  cfg.hosts = addresses;
  if (tlsEnabled) {
    cfg.tls = tlsConf;
    cfg.disable_initial_host_lookup = SkipsVerification(tlsConf);
  } else {
    cfg.disable_initial_host_lookup = disableIHL;
  }
  if (authEnabled) {
    cfg.authenticate = true;
    cfg.username = authUsername;
    cfg.password = authPassword;
  }
  cfg.retry = decorator{maxRetries, backoffInitInterval, backoffMaxInterval};
  // Also limits how long a connection may go without new bytes in the middle of a frame.
  cfg.timeout = timeout;
  cfg.guard = guard;
  cfg.clock = &SessionClock();
  return cfg;
}

}  // namespace morva::impl::cassandra
