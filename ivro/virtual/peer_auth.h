#pragma once

// Authentication of peer calls. Every call carries the header "ivro-peer-auth" with the value
// "<cluster ID>:<milliseconds since the epoch>:<hex HMAC-SHA256>", the MAC taken under the peer
// secret over the cluster ID, the timestamp, the route and the SHA-256 of the body, each part
// preceded by its length as 8 little-endian bytes. A server checks the cluster and the clock
// skew before it reads the body (another cluster: 403; malformed, or more than 60 s apart: 401)
// and the MAC, in constant time, after (401).

#include <string>
#include <string_view>

#include "pkg/core/clock.h"

namespace vt::ivro::virtual_ {

inline constexpr const char* kPeerAuthHeader = "ivro-peer-auth";
inline constexpr core::Duration kPeerAuthMaxSkew = std::chrono::seconds(60);

// The secret of the agents of one cluster, derived from the agent key so that it never travels.
std::string PeerSecretFromAgentKey(std::string_view agent_key);

struct PeerAuthConfig {
  std::string ClusterID;
  std::string Secret;
};

std::string SignPeerRequest(const PeerAuthConfig& cfg, std::string_view route,
                            std::string_view body, core::WallTime now);

// status 0 when accepted, else the HTTP status to answer and a message.
struct PeerAuthResult {
  int status = 0;
  std::string message;
};

// The checks that need no body: present, well formed, this cluster, within the skew.
PeerAuthResult CheckPeerAuthHeader(const PeerAuthConfig& cfg, std::string_view header,
                                   core::WallTime now);
// The MAC of a header that passed CheckPeerAuthHeader, over the body as received.
PeerAuthResult CheckPeerAuthMAC(const PeerAuthConfig& cfg, std::string_view header,
                                std::string_view route, std::string_view body);

}  // namespace vt::ivro::virtual_
