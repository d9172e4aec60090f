#pragma once

// The hosted account's JSON management API, free of HTTP: sign-up of a temporary account, the
// logout of its browser-style session, and the account calls over what the agent and Kafka
// clients need (virtual clusters, their topic and ACL settings, SASL credentials, API keys).
// Every call except sign-up and logout is made as an account: by its session cookie or its API
// key. Operations of the hosted service that this control plane does not have (more virtual
// clusters) answer 501; managed pipelines are in pipelines_api.h.

#include <atomic>
#include <string>
#include <string_view>
#include <vector>

#include "tavix/server/control_plane.h"

namespace tavix::server {

struct AccountRequest {
  std::string method;
  std::string path;
  std::string api_key;  // the vellumtide-api-key header; empty when absent
  std::string session;  // the vellumtide-session-token cookie; empty when absent
  std::string body;
};

struct AccountAnswer {
  int status = 200;
  std::string body;  // JSON: the answer record, or {"code": …, "message": …} on failure
};

}  // namespace tavix::server

#include "tavix/server/pipelines_api.h"

namespace tavix::server {

inline constexpr std::string_view kSessionCookie = "vellumtide-session-token";
inline constexpr vt::core::Duration kSessionLifetime = std::chrono::hours(24 * 7);

class AccountAPI {
 public:
  // `lint` checks managed pipelines' configurations before they are stored.
  explicit AccountAPI(ControlPlane& cp, vt::pipelines::ConfigLinter lint = nullptr)
      : cp_(cp), pipelines_(cp, std::move(lint)) {}

  // Every path answered: the account operations under /api/v1/ and /logout.
  static const std::vector<std::string>& Paths();

  // Answers one call. Runs SQLite work and password hashing, so it belongs on the blocking pool.
  AccountAnswer Handle(const AccountRequest& req);

  // Removes the sessions and cluster credentials whose time is up.
  Error Expire();

 private:
  ControlPlane& cp_;
  // Sign-ups hash a password slowly on the blocking pool that the agents' calls share.
  std::atomic<int> signups_in_flight_{0};
  PipelinesAPI pipelines_;
};

// A failure answer: {"code": code, "message": message} with the status.
AccountAnswer AccountFailure(int status, std::string_view code, std::string_view message);

// The value of the named cookie in Cookie header values ("a=1; b=2"); empty when absent.
std::string CookieValue(const std::vector<std::string>& header_values, std::string_view name);

}  // namespace tavix::server
