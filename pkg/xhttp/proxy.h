#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vt::xhttp {

// Proxy selection from HTTP_PROXY, HTTPS_PROXY and NO_PROXY (upper case first, then lower
// case). Requests to localhost and loopback addresses never use a proxy. NO_PROXY is a comma
// list of "*", host names (matching the name and its subdomains; a leading "." or "*." matches
// subdomains only), IP addresses and CIDR ranges, each optionally with ":port".
class ProxyConfig {
 public:
  ProxyConfig() = default;
  ProxyConfig(std::string http_proxy, std::string https_proxy, std::string no_proxy);
  static ProxyConfig FromEnvironment();
  // Every request through the one proxy, loopback destinations included.
  static ProxyConfig Always(std::string proxy_url);

  // The proxy URL for a request to scheme://host:port, none for a direct connection. A proxy
  // value without a scheme is taken as http://.
  std::optional<std::string> ProxyFor(std::string_view scheme, std::string_view host,
                                      uint16_t port) const;

 private:
  struct Rule {
    std::string host;  // lower case, without leading "." or "*."
    bool subdomains_only = false;
    std::optional<uint16_t> port;
  };
  bool UseProxy(std::string_view host, uint16_t port) const;

  std::string http_;
  std::string https_;
  std::string always_;
  bool no_proxy_all_ = false;
  std::vector<Rule> rules_;
  std::vector<std::string> cidrs_;
};

}  // namespace vt::xhttp
