#pragma once

// A tenant signed up through tavix-local's JSON API, with one superuser's SASL credentials, for
// tests that run an agent requiring SASL.

#include <memory>
#include <string>
#include <vector>

#include "pkg/tavix/client/client.h"
#include "tests/e2e/harness.h"

namespace vt::e2e {

struct SaslUser {
  std::string username, password;
};

struct SaslAccount {
  std::shared_ptr<tavix::client::Client> api;
  std::string vci, agentKey;
  SaslUser user;
  // The flags an agent needs to serve the account's virtual cluster and require SASL.
  std::vector<std::string> Flags() const;
};

// Signs up the tenant "<name>-organization" and makes the superuser "<name>-user". Fails the
// current test (check HasFatalFailure) when the control plane refuses.
void SignUpSaslAccount(const Cluster& cluster, const std::string& name, SaslAccount* out);

// Signs up as SignUpSaslAccount does and starts the cluster's agent 0 for the account; the
// superuser it made, empty when the sign-up failed (check HasFatalFailure).
SaslUser StartSaslAgent(Cluster& cluster, const std::string& name);

}  // namespace vt::e2e
