#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/core/result.h"
#include "pkg/ids/uuid.h"

namespace vt::ids {

// The prefix of every API-key secret that the control plane issues.
inline constexpr std::string_view kAPIKeyPrefix = "vtk_";

namespace detail {

// A distinct text type: compared and hashed as its text; the empty text is its empty value.
// Construction from a text is the trusted path (answers of the control plane); text from
// outside the agent goes through the validating constructors below.
template <class Tag, bool kSecret = false>
class Text {
 public:
  Text() = default;
  explicit Text(std::string text) : text_(std::move(text)) {}

  bool empty() const { return text_.empty(); }
  auto operator<=>(const Text&) const = default;
  bool operator==(const Text&) const = default;

  template <typename H>
  friend H AbslHashValue(H h, const Text& t) {
    return H::combine(std::move(h), t.text_);
  }
  friend std::ostream& operator<<(std::ostream& os, const Text& t) { return os << t.String(); }

  // Secrets print as "REDACTED" whatever they hold.
  std::string String() const {
    if constexpr (kSecret) {
      return "REDACTED";
    } else {
      return text_;
    }
  }

 protected:
  std::string text_;
};

}  // namespace detail

struct AgentPoolIDTag {};
struct AgentPoolNameTag {};
struct APIKeyIDTag {};
struct APIKeyNameTag {};
struct APIKeySecretTag {};
struct ClusterCredentialsIDTag {};
struct RSMIDTag {};
struct SessionKeySecretTag {};
struct TenantIDTag {};
struct VirtualClusterIDTag {};
struct VirtualClusterNameTag {};

using AgentPoolID = detail::Text<AgentPoolIDTag>;
using AgentPoolName = detail::Text<AgentPoolNameTag>;
using APIKeyID = detail::Text<APIKeyIDTag>;
using APIKeyName = detail::Text<APIKeyNameTag>;
using ClusterCredentialsID = detail::Text<ClusterCredentialsIDTag>;
using TenantID = detail::Text<TenantIDTag>;

class APIKeySecret : public detail::Text<APIKeySecretTag, true> {
 public:
  using Text::Text;
  // The secret itself, for the places that must send it.
  const std::string& StringUnredacted() const { return text_; }
};

class SessionKeySecret : public detail::Text<SessionKeySecretTag, true> {
 public:
  using Text::Text;
  const std::string& StringUnredacted() const { return text_; }
};

class RSMID : public detail::Text<RSMIDTag> {
 public:
  using Text::Text;
  std::string StringNoPrefix() const;
};

class VirtualClusterName : public detail::Text<VirtualClusterNameTag> {
 public:
  using Text::Text;
  std::string StringNoPrefix() const;
};

// The 16 bytes of a virtual cluster ID's UUID, as segment records and the produce, fetch and
// compaction paths carry them.
struct FastVirtualClusterID {
  std::vector<uint8_t> bytes;

  bool operator==(const FastVirtualClusterID&) const = default;
  // The identifier text, or "<raw bytes> (failed to convert <error>)" when not 16 bytes long.
  std::string ToReadableString() const;
};

class VirtualClusterID : public detail::Text<VirtualClusterIDTag> {
 public:
  using Text::Text;
  std::string StringNoPrefix() const;
  // The UUID part as 16 fresh bytes; accepts "-" as well as "_" and a missing "vci_" prefix.
  core::Result<FastVirtualClusterID> GetFastClusterID() const;
};

// Validating constructors for text from outside the agent (flags, environment, hosted-account
// answers): each refuses a text without its prefix, with the empty identifier.
core::Result<AgentPoolID> NewAgentPoolIDFromUntrusted(std::string_view text);
core::Result<APIKeySecret> NewAPIKeySecretFromUntrusted(std::string_view text);
core::Result<RSMID> NewRSMIDFromUntrusted(std::string_view text);
core::Result<TenantID> NewTenantIDFromUntrusted(std::string_view text);
// A virtual cluster ID ends up inside object keys and local-file paths, so from outside it is
// accepted only in its full form: "vci_" and a lower-case UUID written with underscores.
core::Result<VirtualClusterID> NewVirtualClusterIDFromUntrusted(std::string_view text);

VirtualClusterID NewVirtualClusterFromUUID(const UUID& uuid);
core::Result<VirtualClusterID> NewVirtualClusterFromFastClusterID(const FastVirtualClusterID& id);

}  // namespace vt::ids
