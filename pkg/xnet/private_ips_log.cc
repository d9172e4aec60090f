/*
 * Runs the search for one family, logs its outcome and returns just the addresses; a failed search
 * returns its error before anything is logged.
 */
#include "pkg/build/build_info.h"
#include "pkg/xnet/netlog.h"
#include "pkg/xnet/private_ips.h"

namespace vt::xnet {
namespace {

core::Result<std::vector<IP>> Search(bool ip6) {
  VT_ASSIGN_OR_RETURN(auto found, SearchSelfPrivateIPs(ip6));
  // A public binary leaves detected addresses out of the log. An override sets neither flag, so it
  // logs nothing.
  if (found.detected && !build::IsPublicBinary()) {
    std::string text = "[";
    for (size_t i = 0; i < found.ips.size(); ++i) {
      if (i > 0) text += " ";
      text += found.ips[i].String();
    }
    text += "]";
    LogDefaultInfo("detected self private IP addresses", {{"private_ips", text}});
  } else if (found.defaulted) {
    LogDefaultWarn("no self IP addresses detected, defaulting to localhost", {});
  }
  return std::move(found.ips);
}

}  // namespace

core::Result<std::vector<IP>> GetSelfPrivateIPsIP4() { return Search(false); }
core::Result<std::vector<IP>> GetSelfPrivateIPsIP6() { return Search(true); }

}  // namespace vt::xnet
