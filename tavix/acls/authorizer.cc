/*
 * Turns the credentials and client address of a forwarded request into the Caller that an
 * Authorizer judges.
 */
#include "tavix/acls/authorizer.h"

#include "pkg/acls/model.h"

namespace tavix::acls {

std::string HostOf(const std::string& address) { return vt::acls::ClientHostOf(address); }

Caller CallerOf(const streampb::KafkaRequest& req) {
  Caller c;
  c.sasl_username = req.credentials_username();
  c.mtls_username = req.mtls_username();
  // The mTLS name wins over the SASL name; with neither, the principal becomes "User:ANONYMOUS".
  const std::string& user = c.mtls_username.empty() ? c.sasl_username : c.mtls_username;
  c.principal = "User:" + (user.empty() ? std::string("ANONYMOUS") : user);
  c.host = HostOf(req.connection_remote_address());
  return c;
}

}  // namespace tavix::acls
