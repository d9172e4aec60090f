/*
 * Signs a new tenant up over the control plane's HTTP API and turns its answers into agent flags
 * and Kafka credentials. The sign-up has to come first, because the virtual cluster ID and agent
 * key that the flags carry are known only from its answer.
 */
#include "tests/e2e/accounts.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "pkg/core/context.h"
#include "pkg/xhttp/test_util.h"

namespace vt::e2e {

std::vector<std::string> SaslAccount::Flags() const {
  return {"-defaultVirtualClusterID=" + vci, "-agentKey=" + agentKey,
          "-requireSASLAuthentication=true"};
}

// Fills `out` step by step: when only the second call is refused, the client, ID and key are
// already set while the user is still empty.
void SignUpSaslAccount(const Cluster& cluster, const std::string& name, SaslAccount* out) {
  out->api = *tavix::client::Client::NewClient("http://" + cluster.ControlPlane());
  tavix::client::HTTPSignupRequest req;
  req.TenantName = name + "-organization";
  req.PrimaryUserFirstName = name;
  req.PrimaryUserLastName = "Account";
  req.PrimaryUserEmail = name + "-email-@e2e";
  req.PrimaryUserPassword = name + "-password-e2e-0001";
  req.IsDemo = true;
  auto up = xhttp::testing::Await(out->api->Signup(core::Context(), req));
  ASSERT_TRUE(up.ok()) << up.error().message() << cluster.TavixLog();
  out->vci = up->DefaultVirtualClusterID.String();
  out->agentKey = up->DefaultVirtualClusterAgentKeySecret.StringUnredacted();
  boost::json::object b;
  b["credentials_name"] = name + "-user";
  b["agent_pool_id"] = nullptr;
  b["virtual_cluster_id"] = out->vci;
  b["is_cluster_superuser"] = true;
  b["expires_in_seconds"] = 0;
  auto r = xhttp::testing::Await(out->api->Call(
      core::Context(), tavix::client::AccountOperation::kCreateClusterCredentials, b));
  ASSERT_TRUE(r.ok()) << r.error().message();
  out->user = {std::string(r->at("username").as_string()),
               std::string(r->at("password").as_string())};
}

SaslUser StartSaslAgent(Cluster& cluster, const std::string& name) {
  SaslAccount account;
  SignUpSaslAccount(cluster, name, &account);
  // A failed ASSERT leaves only the function it stands in, so without this check the agent would
  // start with empty flags.
  if (::testing::Test::HasFatalFailure()) return {};
  AgentOptions opts;
  opts.flags = account.Flags();
  cluster.StartAgent(0, opts);
  return account.user;
}

}  // namespace vt::e2e
