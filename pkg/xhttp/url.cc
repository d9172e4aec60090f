/*
 * Splits http and https URLs into the parts a client connects and sends with, and decodes percent
 * escapes. ParseURL leaves the syntax to Boost.URL, then applies its own checks on scheme, host,
 * port and path, so a URLParts it returns has a non-empty host and a target beginning with "/".
 * SendsInTheClear builds on it, BasicCredentials turns the still-encoded user information into a
 * header value, and WithoutUserinfo keeps that information out of error text. The functions share
 * no state.
 */
#include "pkg/xhttp/url.h"

#include <algorithm>
#include <boost/beast/core/detail/base64.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <cctype>
#include <charconv>

#include "pkg/core/hex.h"
#include "pkg/core/sprintf.h"
#include "pkg/xnet/ip.h"

namespace vt::xhttp {

// The host is stored without brackets, so a colon in it is taken as the mark of an IPv6 literal:
// "::1" with port 443 gives "[::1]:443".
std::string URLParts::HostPort() const {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return h + ":" + std::to_string(port);
}

std::string URLParts::HostHeader() const {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  bool default_port = (scheme == "http" && port == 80) || (scheme == "https" && port == 443);
  return default_port ? h : h + ":" + std::to_string(port);
}

namespace {

// Decodes into out; with strict, the position of the first malformed escape, else npos.
size_t DecodePercent(std::string_view s, bool plus_as_space, bool strict, std::string& out) {
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      // Both digits must lie inside the text: "%41" gives 4 * 16 + 1 = 65, an "A". Without strict,
      // a malformed "%" is copied and scanning goes on at the next character, so "%%41" becomes
      // "%A".
      if (i + 2 < s.size() && core::HexDigitValue(s[i + 1]) >= 0 &&
          core::HexDigitValue(s[i + 2]) >= 0) {
        out.push_back(
            static_cast<char>(core::HexDigitValue(s[i + 1]) * 16 + core::HexDigitValue(s[i + 2])));
        i += 2;
        continue;
      }
      if (strict) return i;
    } else if (plus_as_space && c == '+') {
      out.push_back(' ');
      continue;
    }
    out.push_back(c);
  }
  return std::string_view::npos;
}

}  // namespace

std::string PercentDecode(std::string_view s, bool plus_as_space) {
  std::string out;
  DecodePercent(s, plus_as_space, false, out);
  return out;
}

core::Result<std::string> PercentDecodeStrict(std::string_view s, bool plus_as_space) {
  std::string out;
  size_t bad = DecodePercent(s, plus_as_space, true, out);
  // The excerpt stops at the end of the text, so "a%4" reports "%4".
  if (bad != std::string_view::npos) {
    return core::Error("invalid URL escape " + core::Quote(s.substr(bad, 3)));
  }
  return out;
}

core::Result<URLParts> ParseURL(std::string_view url) {
  // Errors name the URL without its user information: they are logged, and a configured URL's
  // password must not be.
  auto shown = [url] { return core::Quote(WithoutUserinfo(url)); };
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) {
    return core::Errorf("parse %s: %s", shown(), parsed.error().message());
  }
  boost::urls::url_view u = *parsed;
  URLParts out;
  out.scheme = std::string(u.scheme());
  std::transform(out.scheme.begin(), out.scheme.end(), out.scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (out.scheme != "http" && out.scheme != "https") {
    return core::Errorf("unsupported protocol scheme %s", core::Quote(out.scheme));
  }
  if (u.host_type() == boost::urls::host_type::ipv6 ||
      u.host_type() == boost::urls::host_type::ipv4) {
    out.host = std::string(u.host_address());
  } else {
    out.host = std::string(u.host_name());
  }
  if (out.host.empty()) return core::Errorf("parse %s: no host in URL", shown());
  if (u.has_port() && !u.port().empty()) {
    unsigned value = 0;
    auto p = u.port();
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), value);
    // The range is checked before the value is narrowed to 16 bits, where 65536 would turn into 0.
    // The end check refuses text left over after the digits.
    if (ec != std::errc() || end != p.data() + p.size() || value > 65535) {
      return core::Errorf("parse %s: invalid port %s", shown(), core::Quote(p));
    }
    out.port = static_cast<uint16_t>(value);
  } else {
    out.port = out.scheme == "https" ? 443 : 80;
  }
  out.target = std::string(u.encoded_path());
  // After an authority the path is empty or begins with "/". The URL parser lets an IPv4 host
  // run on into text it then takes as the path ("http://127.0.0.1.example.com" would reach
  // 127.0.0.1), so anything else is refused here.
  if (!out.target.empty() && out.target[0] != '/') {
    return core::Errorf("parse %s: invalid host", shown());
  }
  if (out.target.empty()) out.target = "/";
  if (u.has_query()) out.target += "?" + std::string(u.encoded_query());
  if (u.has_userinfo()) out.userinfo = std::string(u.encoded_userinfo());
  return out;
}

bool SendsInTheClear(std::string_view url) {
  constexpr std::string_view kPlain = "http://";
  if (url.size() < kPlain.size()) return false;
  for (size_t i = 0; i < kPlain.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(url[i])) != kPlain[i]) return false;
  }
  core::Result<URLParts> parts = ParseURL(url);
  return !parts.ok() || !xnet::IsLoopbackHost(parts->host);
}

std::string BasicCredentials(std::string_view userinfo) {
  namespace base64 = boost::beast::detail::base64;
  const std::string plain = PercentDecode(userinfo);
  std::string out;
  out.resize(base64::encoded_size(plain.size()));
  // The first resize makes room and this one cuts the string to the count encode returns; "a:b"
  // becomes "YTpi".
  out.resize(base64::encode(out.data(), plain.data(), plain.size()));
  return "Basic " + out;
}

std::string WithoutUserinfo(std::string_view url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  const size_t authority = scheme + 3;
  const size_t end = std::min(url.find_first_of("/?#", authority), url.size());
  const size_t at = url.substr(0, end).rfind('@');
  if (at == std::string_view::npos || at < authority) return std::string(url);
  std::string out(url.substr(0, authority));
  out += url.substr(at + 1);
  return out;
}

}  // namespace vt::xhttp
