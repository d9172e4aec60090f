/*
 * Turns ACL codes into names, matches filters against bindings, checks bindings and request
 * contexts, and renders request data as log attributes. A binding delegates to its two halves: the
 * resource pattern decides first and may report an error, then the entry is compared field by
 * field. In both, the object the method is called on is the filter, so swapping it with the
 * argument can change the answer. ClientHostOf gives addresses the portless form in which entry
 * hosts are compared.
 */
#include "pkg/acls/model.h"

#include <array>
#include <optional>
#include <tuple>

#include "pkg/core/sprintf.h"
#include "pkg/xnet/ip.h"

namespace vt::acls {

namespace {

// The code is the index into the table, so a table must list its names in the order of the enum
// values. With 8 names, code 7 gives the last one and code 8 gives UNKNOWN instead of reading past
// the end.
template <size_t N>
std::string_view NameOf(const std::array<std::string_view, N>& names, uint8_t code) {
  return code < N ? names[code] : std::string_view("UNKNOWN");
}

}  // namespace

std::string_view ResourceTypeName(ResourceType t) {
  // A new enumerator needs its name at the same index and a larger array size; a larger size
  // without the name would yield an empty string, not UNKNOWN.
  static constexpr std::array<std::string_view, 8> kNames = {
      "UNKNOWN",          "ANY", "TOPIC", "GROUP", "CLUSTER", "TRANSACTIONAL_ID",
      "DELEGATION_TOKEN", "USER"};
  return NameOf(kNames, static_cast<uint8_t>(t));
}

std::string_view PatternTypeName(PatternType t) {
  static constexpr std::array<std::string_view, 5> kNames = {"UNKNOWN", "ANY", "MATCH", "LITERAL",
                                                             "PREFIXED"};
  return NameOf(kNames, static_cast<uint8_t>(t));
}

std::string_view OperationName(OperationType o) {
  static constexpr std::array<std::string_view, 15> kNames = {"UNKNOWN",
                                                              "ANY",
                                                              "ALL",
                                                              "READ",
                                                              "WRITE",
                                                              "CREATE",
                                                              "DELETE",
                                                              "ALTER",
                                                              "DESCRIBE",
                                                              "CLUSTER_ACTION",
                                                              "DESCRIBE_CONFIGS",
                                                              "ALTER_CONFIGS",
                                                              "IDEMPOTENT_WRITE",
                                                              "CREATE_TOKENS",
                                                              "DESCRIBE_TOKENS"};
  return NameOf(kNames, static_cast<uint8_t>(o));
}

std::string_view PermissionTypeName(PermissionType p) {
  static constexpr std::array<std::string_view, 4> kNames = {"UNKNOWN", "ANY", "DENY", "ALLOW"};
  return NameOf(kNames, static_cast<uint8_t>(p));
}

bool ResourcePattern::IsUnknown() const {
  return ResourceType == ResourceType::kUnknown || PatternType == PatternType::kUnknown;
}

std::pair<bool, core::Error> ResourcePattern::Matches(const ResourcePattern& p) const {
  if (ResourceType != ResourceType::kAny && ResourceType != p.ResourceType) return {false, {}};
  if (PatternType != PatternType::kAny && PatternType != PatternType::kMatch &&
      PatternType != p.PatternType) {
    return {false, {}};
  }
  // This comes before the switch, so a MATCH filter without a name accepts even a pattern type
  // that the switch would answer with an error.
  if (Name.empty()) return {true, {}};
  // ANY widens the type but not the name: filter "x" does not match the literal "*". Past this
  // point the filter is MATCH and the pattern is of another type.
  if (PatternType == PatternType::kAny || PatternType == p.PatternType) {
    return {Name == p.Name, {}};
  }
  switch (p.PatternType) {
    case PatternType::kLiteral:
      return {Name == p.Name || p.Name == "*", {}};
    case PatternType::kPrefixed:
      // The pattern's name is the prefix of the filter's name, not the reverse: filter "topic-1"
      // matches prefix "topic", filter "top" does not.
      return {std::string_view(Name).starts_with(p.Name), {}};
    default:
      return {false, core::Errorf("unsupported PatternType: %s", PatternTypeName(p.PatternType))};
  }
}

std::string ResourcePattern::String() const {
  return core::Sprintf("(%s, %s, %s)", ResourceTypeName(ResourceType), core::Quote(Name),
                       PatternTypeName(PatternType));
}

bool AccessControlEntry::IsUnknown() const {
  return Operation == OperationType::kUnknown || PermissionType == PermissionType::kUnknown;
}

bool AccessControlEntry::Matches(const AccessControlEntry& e) const {
  // Only an empty string widens principal or host. "*" is compared as plain text here, and ALL
  // gets no special treatment as an operation: it matches just entries that hold ALL.
  return (Principal.empty() || Principal == e.Principal) && (Host.empty() || Host == e.Host) &&
         (Operation == OperationType::kAny || Operation == e.Operation) &&
         (PermissionType == PermissionType::kAny || PermissionType == e.PermissionType);
}

std::string AccessControlEntry::String() const {
  return core::Sprintf("(principal=%s, host=%s, operation=%s, permission=%s)",
                       core::Quote(Principal), core::Quote(Host), OperationName(Operation),
                       PermissionTypeName(PermissionType));
}

bool AclBinding::IsUnknown() const { return Pattern.IsUnknown() || Entry.IsUnknown(); }

std::pair<bool, core::Error> AclBinding::Matches(const AclBinding& other) const {
  auto [ok, err] = Pattern.Matches(other.Pattern);
  if (err) return {false, err};
  return {ok && Entry.Matches(other.Entry), {}};
}

core::Error AclBinding::Validate() const {
  if (Pattern.ResourceType == ResourceType::kUnknown ||
      Pattern.PatternType == PatternType::kUnknown ||
      Entry.PermissionType == PermissionType::kUnknown ||
      Entry.Operation == OperationType::kUnknown) {
    return core::Error("acl binding contains unknown elements");
  }
  if (Pattern.Name.find('/') != std::string::npos) {
    return core::Errorf("acl binding contains invalid resource name: %s", Pattern.Name);
  }
  if (Entry.Principal.find(':') == std::string::npos) {
    return core::Errorf("expected a string in format principalType:principalName but got %s",
                        Entry.Principal);
  }
  return core::Error();
}

std::string AclBinding::String() const { return Pattern.String() + " " + Entry.String(); }

core::Error AuthorizableRequestContext::Validate() const {
  // "User:" is the prefix with no name behind it, which is what NewMTLSAuthentication builds from
  // an empty username.
  if (KafkaPrincipal.empty() || KafkaPrincipal == "User:") {
    return core::Error("kafka principal cannot be empty");
  }
  if (ClientAddress.empty()) return core::Error("client address (host) cannot be empty");
  if (VirtualClusterID.empty()) return core::Error("virtual cluster idcannot be empty");
  return core::Error();
}

// Two patterns are equivalent under this order exactly when all three fields are equal, so it
// agrees with operator==. Types compare by code: an UNKNOWN pattern type (0) sorts before LITERAL
// (3) and PREFIXED (4) of the same name, which makes it a lower bound for a search.
bool LessResourcePattern(const ResourcePattern& a, const ResourcePattern& b) {
  // std::string compares as unsigned bytes through char_traits<char>::compare (memcmp).
  return std::tie(a.ResourceType, a.Name, a.PatternType) <
         std::tie(b.ResourceType, b.Name, b.PatternType);
}

logging::Attr RequestContextAttr(const AuthorizableRequestContext& rc) {
  std::vector<logging::Attr> attrs;
  attrs.push_back(logging::StringAttr("SASLCredentialsUsername", rc.SASLCredentialsUsername));
  attrs.push_back(logging::StringAttr("MTLSUsername", rc.MTLSUsername));
  attrs.push_back(logging::StringAttr("KafkaPrincipal", rc.KafkaPrincipal));
  attrs.push_back(logging::StringAttr("ClientAddress", rc.ClientAddress));
  attrs.push_back(logging::StringAttr("VirtualClusterID", rc.VirtualClusterID.String()));
  attrs.push_back(logging::StringAttr("TenantID", rc.TenantID.String()));
  attrs.push_back(logging::StringAttr("RSMID", rc.RSMID.String()));
  return logging::GroupAttr("request_context", std::move(attrs));
}

logging::Attr OperationAttr(const Operation& op) {
  std::vector<logging::Attr> attrs;
  attrs.push_back(logging::StringAttr("Pattern", op.Pattern.String()));
  attrs.push_back(logging::StringAttr("Operation", std::string(OperationName(op.Operation))));
  return logging::GroupAttr("operation", std::move(attrs));
}

namespace {

// A dual-stack listener sees an IPv4 client as ::ffff:a.b.c.d; its ACLs name the IPv4 address.
std::string UnmapIPv4(std::string host) {
  std::optional<xnet::IP> ip = xnet::IP::Parse(host);
  // Text that does not parse, or is not IPv4, comes back unchanged rather than normalised.
  return ip && ip->Is4() ? ip->String() : host;
}

}  // namespace

std::string ClientHostOf(const std::string& remote_address) {
  const std::string& a = remote_address;
  if (!a.empty() && a.front() == '[') {
    size_t end = a.find(']');
    // In "[::1]:9092" the bracket closes at index 4, so 3 characters from index 1 give "::1".
    // Without a closing bracket the text is returned whole.
    return end == std::string::npos ? a : UnmapIPv4(a.substr(1, end - 1));
  }
  size_t colon = a.rfind(':');
  if (colon == std::string::npos) return a;
  if (a.find(':') != colon) return UnmapIPv4(a);  // bare IPv6
  return a.substr(0, colon);
}

}  // namespace vt::acls
