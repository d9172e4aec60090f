#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vt::kafka::common {

// The proxy role of the agents a client asks for.
struct ProxyTarget {
  std::string value = "proxy-all";
  // The discovery role tag, e.g. "proxy-role:proxy-consume".
  std::string ProxyRoleTag() const { return "proxy-role:" + value; }
  bool operator==(const ProxyTarget&) const = default;
};

// Features a client announces inside its client ID as comma-separated key=value pairs.
struct KafkaClientIDFeatures {
  std::string AvailabilityZone;
  std::string SessionID;
  std::string ClientLibrary;
  ProxyTarget ProxyTargetValue;
  std::optional<std::string> AgentGroup;
  bool ForcefulInterzoneLoadBalancing = false;
  std::string PartitionAssignmentStrategy = "single_agent";
  std::string HostnameOverride;
  bool ForceKeepTrace = false;
  std::optional<std::string> FakeBrokers;
};

// Never fails: unknown keys and malformed parts are ignored.
KafkaClientIDFeatures ParseKafkaClientID(std::string_view client_id);

// Calls fn for each part holding exactly one "=", in order; nothing is trimmed.
void iterateKVPairs(std::string_view text,
                    const std::function<void(std::string_view, std::string_view)>& fn);

}  // namespace vt::kafka::common
