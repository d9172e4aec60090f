/*
 * Cuts an address at its last colon and returns host and port as owned strings, the host without
 * its brackets. The port is not checked further, so "host:" gives an empty port and ":80" an empty
 * host.
 */
#include "pkg/xnet/hostport.h"

#include "pkg/core/sprintf.h"

namespace vt::xnet {

core::Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address) {
  auto fail = [&](const char* why) { return core::Errorf("address %s: %s", address, why); };
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string_view host;
  if (!address.empty() && address.front() == '[') {
    const size_t end = address.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    // In "[::1]" the last colon is inside the brackets, so this test must precede the next one to
    // report a missing port.
    if (end + 1 == address.size()) return fail("missing port in address");
    if (end + 1 != colon) return fail("unexpected ']' in address");
    // "[::1]:80" has end 4 and colon 5, giving host "::1".
    host = address.substr(1, end - 1);
  } else {
    host = address.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
  }
  if (host.find_first_of("[]") != std::string_view::npos) return fail("unexpected '[' in address");
  std::string_view port = address.substr(colon + 1);
  if (port.find_first_of("[]") != std::string_view::npos) return fail("unexpected ']' in address");
  return std::make_pair(std::string(host), std::string(port));
}

}  // namespace vt::xnet
