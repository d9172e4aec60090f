#pragma once

// Blocks connectors share: a retry back-off, a batching policy and the output max in flight.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "morva/public/service/config.h"
#include "morva/public/service/environment.h"
#include "pkg/core/clock.h"

struct ssl_ctx_st;
struct ssl_st;

namespace morva::pub::service {

// An exponential back-off: each wait drawn from the current interval ±50 %, growing by 1.5 up
// to the maximum interval; none once the elapsed time would pass a non-zero maximum.
class BackOff {
 public:
  std::optional<vt::core::Duration> NextBackOff();
  void Reset();

  struct Impl;
  explicit BackOff(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

 private:
  std::shared_ptr<Impl> impl_;
};

struct BackOffDefaults {
  vt::core::Duration initialInterval{};
  vt::core::Duration maxInterval{};
  vt::core::Duration maxElapsedTime{};
};

// An object with `initial_interval`, `max_interval` and `max_elapsed_time` (defaults "500ms",
// "10s" and "1m" unless given); with allow_unbounded, a zero `max_elapsed_time` is documented as
// retrying for ever.
ConfigField NewBackOffField(std::string name, bool allow_unbounded,
                            std::optional<BackOffDefaults> defaults = std::nullopt);
// Its times elapse on `clock`, which must outlive the back-off.
vt::core::Result<BackOff> FieldBackOff(const ParsedConfig& conf, const ParsedConfig::Path& path,
                                       vt::core::Clock& clock = vt::core::SystemClock());
struct ToggledBackOff {
  BackOff backoff;
  bool enabled = false;
};
// The bool at path + `enabled` (which the declaring side adds to the block), then the three
// intervals as FieldBackOff reads them, enabled or not.
vt::core::Result<ToggledBackOff> FieldBackOffToggled(const ParsedConfig& conf,
                                                     const ParsedConfig::Path& path);

// The `batching` block: `count` (default 0), `byte_size`, `period`, `check`, `processors`.
ConfigField NewBatchPolicyField(std::string name);
vt::core::Result<BatchPolicy> FieldBatchPolicy(const ParsedConfig& conf,
                                               const ParsedConfig::Path& path);

// `max_in_flight` of outputs, an int defaulting to 64; a value beyond the range of int reads as
// its nearest end.
ConfigField NewOutputMaxInFlightField();
vt::core::Result<int> FieldMaxInFlight(const ParsedConfig& conf);

// Client TLS settings: an OpenSSL client context, null when the block asks for none. Every
// connection made with it names the host it dials through SetTLSServerName.
using TLSSettings = std::shared_ptr<ssl_ctx_st>;

// The `tls` block (`enabled`, `skip_cert_verify`, `enable_renegotiation`, `root_cas`,
// `root_cas_file`, `client_certs`) under the given name.
ConfigField NewTLSToggledField(std::string name);
// The block's settings whatever `enabled` says. Files are read through the component's file
// system; warnings (a skipped verification, unusable root blocks) go to its logger.
vt::core::Result<TLSSettings> FieldTLS(const ParsedConfig& conf, const ParsedConfig::Path& path);
struct ToggledTLS {
  TLSSettings settings;
  bool enabled = false;
};
// No settings and not enabled, without reading anything, when `enabled` is false.
vt::core::Result<ToggledTLS> FieldTLSToggled(const ParsedConfig& conf,
                                             const ParsedConfig::Path& path);
// Sets the server name a connection sends and checks the server's certificate against.
vt::core::Error SetTLSServerName(ssl_st* ssl, std::string_view host);

}  // namespace morva::pub::service
