#pragma once

// The vocabulary of access control: Kafka ACL bindings, the question put to the authorizer and
// the request context that says who asks. Codes are the Kafka protocol's numbers, which the
// control plane's ACL message shares.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/core/error.h"
#include "pkg/ids/ids.h"
#include "pkg/instrumentation/scope.h"
#include "pkg/logging/attr.h"

namespace vt::acls {

enum class ResourceType : uint8_t {
  kUnknown = 0,
  kAny = 1,
  kTopic = 2,
  kGroup = 3,
  kCluster = 4,
  kTransactionalID = 5,
  kDelegationToken = 6,
  kUser = 7,
};

enum class PatternType : uint8_t {
  kUnknown = 0,
  kAny = 1,
  kMatch = 2,
  kLiteral = 3,
  kPrefixed = 4,
};

enum class OperationType : uint8_t {
  kUnknown = 0,
  kAny = 1,
  kAll = 2,
  kRead = 3,
  kWrite = 4,
  kCreate = 5,
  kDelete = 6,
  kAlter = 7,
  kDescribe = 8,
  kClusterAction = 9,
  kDescribeConfigs = 10,
  kAlterConfigs = 11,
  kIdempotentWrite = 12,
  kCreateTokens = 13,
  kDescribeTokens = 14,
};

enum class PermissionType : uint8_t {
  kUnknown = 0,
  kAny = 1,
  kDeny = 2,
  kAllow = 3,
};

// Kafka's names ("TOPIC", "PREFIXED", "DESCRIBE_CONFIGS", "ALLOW"); "UNKNOWN" for a code
// without a name.
std::string_view ResourceTypeName(ResourceType t);
std::string_view PatternTypeName(PatternType t);
std::string_view OperationName(OperationType o);
std::string_view PermissionTypeName(PermissionType p);

// What an ACL applies to. In a LITERAL pattern the name "*" is the wildcard; in a PREFIXED one
// the name is the prefix.
struct ResourcePattern {
  acls::ResourceType ResourceType = acls::ResourceType::kUnknown;
  std::string Name;
  acls::PatternType PatternType = acls::PatternType::kUnknown;

  bool IsUnknown() const;
  // The receiver is a filter (ANY / MATCH / empty name widen it). An error only for a MATCH
  // filter against a pattern that is neither LITERAL nor PREFIXED.
  std::pair<bool, core::Error> Matches(const ResourcePattern& pattern) const;

  bool operator==(const ResourcePattern&) const = default;
  std::string String() const;
};

// Who may or may not do what: principal "User:<name>" ("User:*" is every user), host an IP
// address text ("*" is every client).
struct AccessControlEntry {
  std::string Principal;
  std::string Host;
  acls::OperationType Operation = acls::OperationType::kUnknown;
  acls::PermissionType PermissionType = acls::PermissionType::kUnknown;

  bool IsUnknown() const;
  // The receiver is a filter: an empty principal or host, operation ANY and permission ANY
  // match anything.
  bool Matches(const AccessControlEntry& entry) const;

  bool operator==(const AccessControlEntry&) const = default;
  std::string String() const;
};

struct AclBinding {
  ResourcePattern Pattern;
  AccessControlEntry Entry;

  bool IsUnknown() const;
  std::pair<bool, core::Error> Matches(const AclBinding& other) const;
  // The first violated rule: unknown elements, a "/" in the name, a principal without ":".
  core::Error Validate() const;

  bool operator==(const AclBinding&) const = default;
  std::string String() const;
};

// The question put to the authorizer.
struct Operation {
  ResourcePattern Pattern;
  acls::OperationType Operation = acls::OperationType::kUnknown;
};

// Who asks, from which address, in which virtual cluster.
struct AuthorizableRequestContext {
  std::string SASLCredentialsUsername;
  std::string MTLSUsername;
  std::string KafkaPrincipal;
  // The remote IP address without its port.
  std::string ClientAddress;
  ids::VirtualClusterID VirtualClusterID;
  ids::TenantID TenantID;
  ids::RSMID RSMID;
  instrumentation::RequestAttributes RequestAttrs;

  // Principal neither empty nor "User:", client address and virtual cluster ID present.
  core::Error Validate() const;
};

// ACL hosts are addresses without a port: the host of a connection's "host:port" or
// "[v6]:port"; an address without a port stays as it is. An IPv4-mapped IPv6 address gives its
// IPv4 address, the one the client connected from.
std::string ClientHostOf(const std::string& remote_address);

// Order of the ACL trees: resource type, then name byte by byte, then pattern type.
bool LessResourcePattern(const ResourcePattern& a, const ResourcePattern& b);

// Log attributes.
logging::Attr RequestContextAttr(const AuthorizableRequestContext& rc);
logging::Attr OperationAttr(const Operation& op);

}  // namespace vt::acls
