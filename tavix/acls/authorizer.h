#pragma once

// The decision that the control plane takes for a forwarded Kafka request: may the caller that
// the agent names perform an operation on a resource. The agent does not check these requests
// itself, so every service that answers one asks an Authorizer first.

#include <cstdint>
#include <string>

#include "pkg/core/result.h"
#include "pkg/stream/pb/stream.pb.h"

namespace tavix::acls {

// Kafka's ACL codes (the same numbers as the control plane's ACL enumerations).
enum class ResourceType : int8_t {
  kUnknown = 0,
  kAny = 1,
  kTopic = 2,
  kGroup = 3,
  kCluster = 4,
  kTransactionalId = 5,
  kDelegationToken = 6,
  kUser = 7,
};
enum class PatternType : int8_t { kUnknown = 0, kAny = 1, kMatch = 2, kLiteral = 3, kPrefixed = 4 };
enum class Operation : int8_t {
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
enum class PermissionType : int8_t { kUnknown = 0, kAny = 1, kDeny = 2, kAllow = 3 };

// Who sent a forwarded request, as the agent reports it.
struct Caller {
  std::string sasl_username;  // "ANONYMOUS" on a listener without authentication
  std::string mtls_username;
  std::string principal;  // "User:" + the mTLS name when there is one, else the SASL name
  std::string host;       // the client's address without its port
};

// The caller of a forwarded request or of a SASL step.
Caller CallerOf(const streampb::KafkaRequest& req);
// The host part of "host:port" ("[v6]:port" gives v6); the whole text when it has no port.
std::string HostOf(const std::string& address);

class Authorizer {
 public:
  virtual ~Authorizer() = default;
  // True when allowed. An error means no decision could be taken (the store failed).
  virtual vt::core::Result<bool> Authorize(const std::string& vci, const Caller& caller,
                                           ResourceType type, const std::string& name,
                                           Operation op) = 0;
};

// Allows everything: for clusters without ACLs and for tests.
class AllowAll final : public Authorizer {
 public:
  vt::core::Result<bool> Authorize(const std::string&, const Caller&, ResourceType,
                                   const std::string&, Operation) override {
    return true;
  }
};

}  // namespace tavix::acls
