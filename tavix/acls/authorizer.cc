#include "tavix/acls/authorizer.h"

namespace tavix::acls {

std::string HostOf(const std::string& address) {
  if (!address.empty() && address.front() == '[') {
    size_t close = address.find(']');
    if (close != std::string::npos) return address.substr(1, close - 1);
    return address;
  }
  size_t colon = address.rfind(':');
  if (colon == std::string::npos || address.find(':') != colon) return address;
  return address.substr(0, colon);
}

Caller CallerOf(const streampb::KafkaRequest& req) {
  Caller c;
  c.sasl_username = req.credentials_username();
  c.mtls_username = req.mtls_username();
  const std::string& user = c.mtls_username.empty() ? c.sasl_username : c.mtls_username;
  c.principal = "User:" + (user.empty() ? std::string("ANONYMOUS") : user);
  c.host = HostOf(req.connection_remote_address());
  return c;
}

}  // namespace tavix::acls
