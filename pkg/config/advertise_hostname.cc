#include "pkg/config/advertise_hostname.h"

#include "pkg/core/sprintf.h"
#include "pkg/xnet/private_ips.h"

namespace vt::config {

using core::Errorf;

core::Result<std::string> GetAdvertiseHostname(const logging::Logger& logger,
                                               const std::string& strategy,
                                               const std::string& custom) {
  core::Context ctx;
  if (strategy == "custom") {
    if (custom.empty()) {
      return core::Error("advertiseHostnameCustom must be set when using the custom strategy");
    }
    return custom;
  }
  if (strategy == "auto-ip4" || strategy == "auto-ip6") {
    bool v6 = strategy == "auto-ip6";
    const char* family = v6 ? "IPv6" : "IPv4";
    logger.Info(ctx, core::Sprintf("getting self %s", family));
    auto ips = v6 ? xnet::GetSelfPrivateIPsIP6() : xnet::GetSelfPrivateIPsIP4();
    if (!ips.ok()) return Errorf("error getting self %s: %w", family, ips.error());
    for (size_t i = 0; i < ips->size(); ++i) {
      logger.Info(ctx, core::Sprintf("self %s(%d): %s", family, i, (*ips)[i].String()));
    }
    if (ips->empty()) {
      return Errorf(
          "discovered 0 self IPs while using %s strategy, is a network interface attached?",
          strategy);
    }
    return (*ips)[0].String();
  }
  if (strategy == "local") {
    logger.Info(ctx,
                "running in local mode (advertising the agent as localhost) - you can use the "
                "advertiseHostnameStrategy flag to change the behavior");
    return std::string("localhost");
  }
  return Errorf("unhandled cluster node advertised hostname strategy: %s", strategy);
}

}  // namespace vt::config
