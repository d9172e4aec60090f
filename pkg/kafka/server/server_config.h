#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/core/error.h"
#include "pkg/core/result.h"
#include "pkg/core/timefmt.h"

namespace re2 {
class RE2;
}

namespace vt::kafka::server {

// TLS material of an endpoint, read unparsed from PEM files; parsed where it is used.
struct TLSState {
  std::optional<std::string> PublicPEM;
  std::optional<std::string> PrivatePEM;
  std::optional<std::string> CertAuthorityPEM;
  bool VerifyClientCert = false;
};

// With TLS enabled, reads each named file (certificate, key, CA, in that order); none when TLS is
// disabled.
core::Result<std::optional<TLSState>> MaybeParseTLSState(bool enabled, const std::string& cert_path,
                                                         const std::string& key_path,
                                                         const std::string& ca_path,
                                                         bool verify_client_cert);

// Ordered regular expressions that turn a client certificate's distinguished name into a user
// name: the first pattern that matches and has a capture group gives group 1.
class TLSMappingRules {
 public:
  ~TLSMappingRules();
  TLSMappingRules(TLSMappingRules&&) noexcept;
  TLSMappingRules& operator=(TLSMappingRules&&) noexcept;
  std::optional<std::string> Match(const std::string& dn) const;

 private:
  friend core::Result<TLSMappingRules> NewTLSMappingRules(const std::vector<std::string>&);
  TLSMappingRules() = default;
  std::vector<std::unique_ptr<re2::RE2>> patterns_;
};

core::Result<TLSMappingRules> NewTLSMappingRules(const std::vector<std::string>& patterns);

}  // namespace vt::kafka::server
namespace vt::authenticate {
class AuthState;
}  // namespace vt::authenticate
namespace vt::kafka::server {
using authenticate::AuthState;

// Settings of the Kafka listener.
struct ServerConfig {
  std::string ServerHost;
  int64_t ServerPort = 0;
  std::function<std::string()> AvailabilityZoneLoader;
  int64_t MaxConcurrentRequests = 0;
  core::Duration LoadBalancingInterval{0};
  core::Duration InterzoneLoadBalancingInterval{0};
  int64_t InterzoneLoadBalancingIntervalMaxJitterMs = 0;
  bool TestMode = false;
  core::Duration LoadBalancingDrainingTime{0};
  core::Duration MetadataRefreshInterval{0};
  int64_t MaxMessageSizeBytes = 0;
  std::function<core::Duration(const AuthState*)> CloseIdeConnAfter;
  std::optional<TLSState> ValidatedTLSState;
  std::shared_ptr<const TLSMappingRules> TLSMappingRulesPtr;
  // Set when every connection must authenticate (SASL or client certificate). Until a connection
  // has, its frames are limited to MaxUnauthenticatedMessageSizeBytes (default 1 MiB) and each
  // body must arrive within UnauthenticatedBodyTimeout (default 10 s).
  bool AuthenticationRequired = false;
  int64_t MaxUnauthenticatedMessageSizeBytes = 0;
  core::Duration UnauthenticatedBodyTimeout{0};
  // The bytes of request bodies the agent holds at once, over all connections (default 64 MiB
  // per usable CPU, at least MaxMessageSizeBytes), charged as they arrive. A body is read on
  // only while what is free covers the rest of it; until then its connection reads nothing
  // more. Every body must arrive whole within CloseIdeConnAfter of its size (before
  // authentication, UnauthenticatedBodyTimeout), or its connection is closed.
  int64_t MaxInflightRequestBodyBytes = 0;

  // Fills zero or negative fields with their defaults; `num_vcpu` scales the per-CPU ones.
  void SetDefaults(int num_vcpu);
  core::Error Validate() const;
};

}  // namespace vt::kafka::server
