/*
 * Parses the proxy settings once, at construction, and answers each lookup from the result. The
 * constructor sorts the exclusion list into a match-all flag, CIDR strings and host rules.
 * ProxyFor picks the proxy by scheme and then asks UseProxy whether the target is excluded; a
 * proxy set through Always skips that check. Lookups are const and change no state.
 */
#include "pkg/xhttp/proxy.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>

#include "pkg/xnet/ip.h"

namespace vt::xhttp {
namespace {

std::string Env(const char* upper, const char* lower) {
  const char* v = std::getenv(upper);
  // A variable set to the empty string counts as unset, so the lower-case name still gets its
  // turn.
  if (v == nullptr || *v == '\0') v = std::getenv(lower);
  return v == nullptr ? "" : v;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Splits "host:port", "[v6]:port", "v6" or "host"; the port is absent when not given.
void SplitHostPort(std::string_view in, std::string& host, std::optional<uint16_t>& port) {
  port.reset();
  if (!in.empty() && in.front() == '[') {
    auto close = in.find(']');
    if (close != std::string_view::npos) {
      host = std::string(in.substr(1, close - 1));
      std::string_view rest = in.substr(close + 1);
      // Leaves only the digits in `in`: for "[::1]:8080" the host is "::1" and `in` becomes
      // "8080".
      if (rest.size() > 1 && rest.front() == ':')
        in = rest, in.remove_prefix(1);
      else
        return;
      unsigned v = 0;
      if (std::from_chars(in.data(), in.data() + in.size(), v).ec == std::errc() && v < 65536) {
        port = static_cast<uint16_t>(v);
      }
      return;
    }
  }
  auto colon = in.rfind(':');
  // Exactly one colon means host:port. An unbracketed IPv6 address such as "fe80::1" has several
  // and falls through to be kept whole as the host.
  if (colon != std::string_view::npos && in.find(':') == colon) {
    host = std::string(in.substr(0, colon));
    std::string_view p = in.substr(colon + 1);
    unsigned v = 0;
    if (std::from_chars(p.data(), p.data() + p.size(), v).ec == std::errc() && v < 65536) {
      port = static_cast<uint16_t>(v);
    }
    return;
  }
  host = std::string(in);
}

bool InCIDR(const xnet::IP& ip, std::string_view cidr) {
  auto slash = cidr.find('/');
  auto net = xnet::IP::Parse(cidr.substr(0, slash));
  // A malformed range matches nothing, so a bad entry excludes no target.
  if (!net) return false;
  std::string_view b = cidr.substr(slash + 1);
  int bits = 0;
  if (std::from_chars(b.data(), b.data() + b.size(), bits).ec != std::errc()) return false;
  if (bits < 0 || bits > (net->Is4() ? 32 : 128)) return false;
  return ip.InNetwork(*net, bits);
}

}  // namespace

ProxyConfig::ProxyConfig(std::string http_proxy, std::string https_proxy, std::string no_proxy)
    : http_(std::move(http_proxy)), https_(std::move(https_proxy)) {
  std::string_view rest = no_proxy;
  while (!rest.empty()) {
    auto comma = rest.find(',');
    std::string entry = Lower(Trim(rest.substr(0, comma)));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") {
      no_proxy_all_ = true;
      continue;
    }
    // Ranges are tested before SplitHostPort, since a v6 range contains colons. They stay as text
    // and are parsed by InCIDR on each lookup.
    if (entry.find('/') != std::string::npos) {
      cidrs_.push_back(entry);
      continue;
    }
    Rule r;
    SplitHostPort(entry, r.host, r.port);
    // "*.example.com" and ".example.com" both end up as host "example.com" with subdomains_only
    // set.
    if (r.host.rfind("*.", 0) == 0) {
      r.host = r.host.substr(2);
      r.subdomains_only = true;
    } else if (r.host.rfind('.', 0) == 0) {
      r.host = r.host.substr(1);
      r.subdomains_only = true;
    }
    if (!r.host.empty()) rules_.push_back(std::move(r));
  }
}

ProxyConfig ProxyConfig::FromEnvironment() {
  return ProxyConfig(Env("HTTP_PROXY", "http_proxy"), Env("HTTPS_PROXY", "https_proxy"),
                     Env("NO_PROXY", "no_proxy"));
}

ProxyConfig ProxyConfig::Always(std::string proxy_url) {
  ProxyConfig c;
  c.always_ = std::move(proxy_url);
  return c;
}

bool ProxyConfig::UseProxy(std::string_view host_in, uint16_t port) const {
  std::string host = Lower(host_in);
  if (host == "localhost") return false;
  auto ip = xnet::IP::Parse(host);
  if (ip && ip->IsLoopback()) return false;
  if (no_proxy_all_) return false;
  // Names are not resolved here, so ranges apply only when the host is itself an IP address.
  if (ip) {
    for (const auto& c : cidrs_) {
      if (InCIDR(*ip, c)) return false;
    }
  }
  for (const Rule& r : rules_) {
    if (r.port && *r.port != port) continue;
    if (ip) {
      // Addresses are compared parsed rather than as text, so different spellings of one IPv6
      // address still match.
      auto rip = xnet::IP::Parse(r.host);
      if (rip && *rip == *ip) return false;
      continue;
    }
    // The dot check keeps matches on label boundaries: for rule "example.com", "api.example.com"
    // has '.' at index 3 and matches, while "badexample.com" has 'd' at index 2 and does not.
    bool suffix = host.size() > r.host.size() &&
                  host.compare(host.size() - r.host.size(), r.host.size(), r.host) == 0 &&
                  host[host.size() - r.host.size() - 1] == '.';
    if (suffix || (!r.subdomains_only && host == r.host)) return false;
  }
  return true;
}

std::optional<std::string> ProxyConfig::ProxyFor(std::string_view scheme, std::string_view host,
                                                 uint16_t port) const {
  if (!always_.empty()) {
    if (always_.find("://") == std::string::npos) return "http://" + always_;
    return always_;
  }
  // Any scheme other than "https" uses the HTTP proxy.
  const std::string& p = scheme == "https" ? https_ : http_;
  if (p.empty() || !UseProxy(host, port)) return std::nullopt;
  if (p.find("://") == std::string::npos) return "http://" + p;
  return p;
}

}  // namespace vt::xhttp
