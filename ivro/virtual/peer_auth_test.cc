/*
 * Exercises signing and both checking steps with the clock passed in as a fixed value, so no
 * result depends on real time. A valid header is accepted first; two tables of altered inputs then
 * expect a refusal, one table for each step.
 */
#include "ivro/virtual/peer_auth.h"

#include <gtest/gtest.h>

namespace vt::ivro::virtual_ {
namespace {

TEST(PeerAuth, AcceptsItsOwnAndRefusesEverythingElse) {
  PeerAuthConfig cfg{"vci-1", PeerSecretFromAgentKey("agent-key")};
  // The secret is the same as in cfg, so only the cluster ID can cause the 403.
  PeerAuthConfig other_cluster{"vci-2", cfg.Secret};
  PeerAuthConfig other_key{"vci-1", PeerSecretFromAgentKey("another-key")};
  const std::string route = "/api/v1/invoke-actor-direct";
  const core::WallTime now{std::chrono::milliseconds(1700000000000)};
  const std::string good = SignPeerRequest(cfg, route, "body", now);

  EXPECT_EQ(CheckPeerAuthHeader(cfg, good, now).status, 0);
  EXPECT_EQ(CheckPeerAuthMAC(cfg, good, route, "body").status, 0);
  // The limit is inclusive: 60 s passes here, while 60,001 ms in the table below does not.
  EXPECT_EQ(CheckPeerAuthHeader(cfg, good, now + std::chrono::seconds(60)).status, 0);

  struct HeaderCase {
    const char* name;
    std::string header;
    core::WallTime at;
    int want;
  } header_cases[] = {
      {"none", "", now, 401},
      {"garbage", "abc", now, 401},
      {"no timestamp", "vci-1::" + std::string(64, 'a'), now, 401},
      {"bad timestamp", "vci-1:12x:" + std::string(64, 'a'), now, 401},
      {"earliest timestamp", "vci-1:-9223372036854775808:" + std::string(64, 'a'), now, 401},
      {"another cluster", SignPeerRequest(other_cluster, route, "body", now), now, 403},
      {"too old", good, now + std::chrono::milliseconds(60001), 401},
      {"from the future", good, now - std::chrono::milliseconds(60001), 401},
  };
  // The MACs made of 'a' are never compared, because this step looks at form, cluster and time
  // only.
  for (const HeaderCase& c : header_cases) {
    EXPECT_EQ(CheckPeerAuthHeader(cfg, c.header, c.at).status, c.want) << c.name;
  }

  struct MACCase {
    const char* name;
    std::string header, route, body;
  } mac_cases[] = {
      {"other body", good, route, "bodx"},
      {"other route", good, "/api/v1/invoke-actor", "body"},
      {"other key", SignPeerRequest(other_key, route, "body", now), route, "body"},
      {"changed timestamp", "vci-1:1700000000001:" + good.substr(good.rfind(':') + 1), route,
       "body"},
  };
  // The changed timestamp is just 1 ms later, well within the skew, so it is the MAC over the
  // timestamp text that refuses it.
  for (const MACCase& c : mac_cases) {
    EXPECT_EQ(CheckPeerAuthMAC(cfg, c.header, c.route, c.body).status, 401) << c.name;
  }
}

}  // namespace
}  // namespace vt::ivro::virtual_
