#pragma once

#include <string>
#include <string_view>

#include "pkg/core/result.h"

namespace vt::xhttp {

// The parts of an absolute http or https URL that a client needs.
struct URLParts {
  std::string scheme;    // "http" or "https", lower case
  std::string host;      // without brackets for IPv6 literals
  uint16_t port = 0;     // the explicit port or the scheme's default
  std::string target;    // path and query as sent in the request line; "/" when empty
  std::string userinfo;  // "user:password" as written (percent-encoded), empty when absent

  // "host:port" with brackets around IPv6 literals.
  std::string HostPort() const;
  // The Host header value: the host, with the port when it is not the scheme's default.
  std::string HostHeader() const;
};

// Decodes %XX escapes (and "+" as a blank when plus_as_space); malformed escapes stay as they
// are.
std::string PercentDecode(std::string_view s, bool plus_as_space = false);
// The same, except that a "%" without two hexadecimal digits after it fails with
// `invalid URL escape "%zz"`.
core::Result<std::string> PercentDecodeStrict(std::string_view s, bool plus_as_space = false);

// The value of an Authorization (or Proxy-Authorization) field for a URL's user information:
// "Basic " and the base64 of its percent-decoded "user:password".
std::string BasicCredentials(std::string_view userinfo);

// The URL without the user information of its authority, as requests, errors and logs carry
// it; text without "://" comes back as it is.
std::string WithoutUserinfo(std::string_view url);

// Parses an absolute URL; other schemes than http and https fail.
core::Result<URLParts> ParseURL(std::string_view url);

// Whether credentials sent to url would cross the network unencrypted: a plain http URL whose
// host is not this machine's loopback interface (an http URL whose host cannot be read, such as
// one still holding an interpolation, counts as crossing it). Other text gives false.
bool SendsInTheClear(std::string_view url);

}  // namespace vt::xhttp
