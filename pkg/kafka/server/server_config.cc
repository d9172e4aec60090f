/*
 * Prepares the Kafka listener's settings: fills defaults, rejects unusable values, reads TLS files
 * into memory and compiles the patterns that map certificate names to users. SetDefaults belongs
 * before Validate, which refuses several zero values that SetDefaults replaces. Failures come back
 * as error values for the caller to inspect, and the PEM bytes are passed on without being parsed.
 */
#include "pkg/kafka/server/server_config.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "pkg/core/sprintf.h"

namespace vt::kafka::server {
namespace {

using core::Errorf;

core::Result<std::string> ReadWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Errorf("open %s: %s", path, std::strerror(errno));
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0) {
      // A signal can interrupt read before any byte arrives; the call is then repeated.
      if (errno == EINTR) continue;
      // close may overwrite errno, so the read's code is saved for the message.
      int err = errno;
      ::close(fd);
      return Errorf("read %s: %s", path, std::strerror(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

// An empty path leaves its field unset, whereas an empty file yields a set but empty string. The
// first unreadable file ends the call, so later ones are not opened.
core::Result<std::optional<TLSState>> MaybeParseTLSState(bool enabled, const std::string& cert_path,
                                                         const std::string& key_path,
                                                         const std::string& ca_path,
                                                         bool verify_client_cert) {
  if (!enabled) return std::optional<TLSState>();
  TLSState st;
  st.VerifyClientCert = verify_client_cert;
  if (!cert_path.empty()) {
    auto r = ReadWholeFile(cert_path);
    if (!r.ok()) return Errorf("error reading certificate file '%s': %w", cert_path, r.error());
    st.PublicPEM = std::move(*r);
  }
  if (!key_path.empty()) {
    auto r = ReadWholeFile(key_path);
    if (!r.ok()) return Errorf("error reading private key file '%s': %w", key_path, r.error());
    st.PrivatePEM = std::move(*r);
  }
  if (!ca_path.empty()) {
    auto r = ReadWholeFile(ca_path);
    if (!r.ok()) return Errorf("error reading CA certificate file '%s': %w", ca_path, r.error());
    st.CertAuthorityPEM = std::move(*r);
  }
  return std::optional<TLSState>(std::move(st));
}

// Defined here, where RE2 is a complete type: the header only forward-declares it, and destroying
// the unique_ptrs in patterns_ needs the full definition.
TLSMappingRules::~TLSMappingRules() = default;
TLSMappingRules::TLSMappingRules(TLSMappingRules&&) noexcept = default;
TLSMappingRules& TLSMappingRules::operator=(TLSMappingRules&&) noexcept = default;

// One pattern that does not compile fails the whole list. Order is kept because Match tries the
// patterns in turn; an empty list gives rules that match nothing.
core::Result<TLSMappingRules> NewTLSMappingRules(const std::vector<std::string>& patterns) {
  TLSMappingRules rules;
  for (const std::string& p : patterns) {
    RE2::Options opts;
    // RE2 would otherwise also log the parse error that is returned below.
    opts.set_log_errors(false);
    auto re = std::make_unique<RE2>(p, opts);
    if (!re->ok()) return core::Error(re->error());
    rules.patterns_.push_back(std::move(re));
  }
  return rules;
}

std::optional<std::string> TLSMappingRules::Match(const std::string& dn) const {
  for (const auto& re : patterns_) {
    if (re->NumberOfCapturingGroups() < 1) continue;
    re2::StringPiece group;
    if (RE2::PartialMatch(dn, *re, &group)) {
      // A group that took no part in the match has null data, as when CN=x|OU=(.*) matches by its
      // left branch. The result is then an empty name, not nullopt, and later patterns are not
      // tried.
      return group.data() == nullptr ? std::string() : std::string(group.data(), group.size());
    }
  }
  return std::nullopt;
}

void ServerConfig::SetDefaults(int num_vcpu) {
  if (MaxConcurrentRequests <= 0) MaxConcurrentRequests = int64_t{16384} * num_vcpu;
  if (LoadBalancingInterval <= core::Duration(0)) LoadBalancingInterval = std::chrono::hours(8760);
  if (InterzoneLoadBalancingInterval <= core::Duration(0)) {
    InterzoneLoadBalancingInterval = std::chrono::seconds(60);
  }
  // Only exactly zero is replaced here; a negative jitter stays as given.
  if (InterzoneLoadBalancingIntervalMaxJitterMs == 0) {
    InterzoneLoadBalancingIntervalMaxJitterMs = 10000;
  }
  if (LoadBalancingDrainingTime <= core::Duration(0)) {
    LoadBalancingDrainingTime = std::chrono::milliseconds(100);
  }
  if (MaxMessageSizeBytes <= 0) MaxMessageSizeBytes = 134217728;
  if (MaxUnauthenticatedMessageSizeBytes <= 0) MaxUnauthenticatedMessageSizeBytes = 1 << 20;
  // Must follow the MaxMessageSizeBytes default, which it reads. With that default, one CPU gives
  // 64 MiB, raised to the 128 MiB message limit; four give 256 MiB.
  if (MaxInflightRequestBodyBytes <= 0) {
    MaxInflightRequestBodyBytes =
        std::max<int64_t>(MaxMessageSizeBytes, int64_t{64 << 20} * num_vcpu);
  }
  if (UnauthenticatedBodyTimeout <= core::Duration(0)) {
    UnauthenticatedBodyTimeout = std::chrono::seconds(10);
  }
  if (!CloseIdeConnAfter) {
    CloseIdeConnAfter = [](const AuthState*) -> core::Duration { return std::chrono::minutes(10); };
  }
}

// Returns the first broken rule; an empty Error, which tests false, means the settings hold.
core::Error ServerConfig::Validate() const {
  if (ServerPort <= 0) return core::Error("ServerPort must be > 0");
  if (MaxConcurrentRequests <= 0) return core::Error("MaxConcurrentRequests must be > 0");
  // A positive interval under a second, such as 500 ms, passes through SetDefaults unchanged and
  // is refused here.
  if (LoadBalancingInterval < std::chrono::seconds(1)) {
    return core::Error("LoadBalancingInterval is too low, must be >= 1s");
  }
  if (LoadBalancingDrainingTime < core::Duration(0)) {
    return core::Error("LoadBalancingDrainingTime is too low, must be >= 0");
  }
  if (MetadataRefreshInterval <= core::Duration(0)) {
    return core::Error("MetadataRefreshInterval must be > 0");
  }
  if (!CloseIdeConnAfter) return core::Error("CloseIdeConnAfter cannot be nil");
  // A body larger than the whole budget could never fit in it, so the largest allowed frame sets
  // the floor.
  if (MaxInflightRequestBodyBytes < MaxMessageSizeBytes) {
    return core::Error("MaxInflightRequestBodyBytes must be at least MaxMessageSizeBytes");
  }
  return {};
}

}  // namespace vt::kafka::server
