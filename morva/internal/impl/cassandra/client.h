#pragma once

// The connection settings the `cassandra` input and output share: their fields, the settings
// record read from them and the cluster configuration a session is opened with.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "morva/internal/impl/cassandra/protocol.h"
#include "morva/internal/impl/cassandra/retry.h"
#include "morva/public/service/config.h"
#include "morva/public/service/fields.h"
#include "pkg/core/clock.h"
#include "pkg/xhttp/address_guard.h"

namespace morva::impl::cassandra {

namespace service = morva::pub::service;

// What a session is opened with.
struct ClusterConfig {
  std::vector<std::string> hosts;
  int port = 9042;  // for a host without one
  std::string cql_version = "3.0.0";
  Consistency consistency = Consistency::kQuorum;
  int32_t page_size = 5000;
  bool default_timestamp = true;
  service::TLSSettings tls;  // null without TLS
  bool disable_initial_host_lookup = false;
  bool authenticate = false;
  std::string username, password;
  decorator retry;
  vt::core::Duration timeout = std::chrono::milliseconds(600);  // per request
  vt::core::Duration connect_timeout = std::chrono::seconds(5);
  // The addresses a node may be dialled at, when the configuration came from outside; the nodes
  // that the initial host lookup finds are dialled under it too.
  vt::xhttp::AddressGuard guard;
  // Waits between attempts and request time-outs run on this clock.
  vt::core::Clock* clock = &vt::core::SystemClock();
};

struct clientConf {
  std::vector<std::string> addresses;
  bool tlsEnabled = false;
  service::TLSSettings tlsConf;
  bool authEnabled = false;
  std::string authUsername;
  std::string authPassword;
  bool disableIHL = false;
  int64_t maxRetries = 3;
  vt::core::Duration backoffInitInterval = std::chrono::seconds(1);
  vt::core::Duration backoffMaxInterval = std::chrono::seconds(5);
  vt::core::Duration timeout = std::chrono::milliseconds(600);
  vt::xhttp::AddressGuard guard;

  ClusterConfig Create() const;
};

// `addresses`, `tls`, `password_authenticator`, `disable_initial_host_lookup`, `max_retries`,
// `backoff` and `timeout`, in that order.
std::vector<service::ConfigField> clientFields();
vt::core::Result<clientConf> clientConfFromParsed(const service::ParsedConfig& conf);

// The clock the sessions of the components wait on: the system clock, unless a test has put a
// fake one in place for its run.
vt::core::Clock& SessionClock();
class ScopedSessionClock {
 public:
  explicit ScopedSessionClock(vt::core::Clock* c);
  ~ScopedSessionClock();
  ScopedSessionClock(const ScopedSessionClock&) = delete;
  ScopedSessionClock& operator=(const ScopedSessionClock&) = delete;

 private:
  vt::core::Clock* prev_;
};

// Whether the TLS settings skip verifying the server's certificate.
bool SkipsVerification(const service::TLSSettings& tls);

}  // namespace morva::impl::cassandra
