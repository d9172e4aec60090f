/*
 * Turns one service-discovery call into a list of peer addresses. Lookup builds the request from
 * the options, awaits the Discover callback under a time limit, and passes each returned heartbeat
 * through ServiceAddress, keeping those that yield an address. The options are only read after
 * construction, so lookups share no changing state of their own.
 */
#include "ivro/virtual/registry/dnsregistry/discovery_resolver.h"

namespace vt::ivro::registry::dnsregistry {

namespace {

constexpr core::Duration kLookupBudget = std::chrono::seconds(10);

class DiscoveryResolver final : public DNSResolver {
 public:
  explicit DiscoveryResolver(DiscoveryResolverOptions opts) : opts_(std::move(opts)) {}

  // The coroutine reaches the options through `this` and does not keep the resolver alive, so the
  // caller must hold it until the lookup has finished.
  core::Task<core::Result<std::vector<Address>>> Lookup(core::Context ctx, std::string) override {
    servicediscoverypb::DiscoverRequest req;
    // A loader that is set wins even when it returns an empty string; there is no fallback to
    // AvailabilityZone.
    const std::string zone = opts_.ZoneLoader ? opts_.ZoneLoader() : opts_.AvailabilityZone;
    // With no zone known the request names none, rather than carrying an empty one.
    if (!zone.empty()) req.add_availability_zones(zone);
    req.set_disable_error_if_insufficient_heartbeats(opts_.DisableErrorIfInsufficientHeartbeats);
    servicediscoverypb::Tags* tags = req.mutable_tags();
    tags->add_tag("proxy-role:proxy-consume");
    if (opts_.Group) tags->add_tag("nodepool-group:" + *opts_.Group);

    // Derived from the caller's context and timed by the configured clock, so a test can supply
    // its own.
    std::pair<core::Context, core::CancelFunc> timed =
        core::WithTimeout(ctx, kLookupBudget, *opts_.Clock);
    core::Result<servicediscoverypb::DiscoverResponse> resp =
        co_await opts_.Discover(timed.first, std::move(req));
    // Cancelled before the result is examined, so the error return and the normal one both release
    // the timer.
    timed.second();
    if (!resp.ok()) {
      opts_.Logger.Error(ctx, "error discovering agents", "error", resp.error().message());
      co_return core::Error::Wrap("error discovering agents: " + resp.error().message(),
                                  resp.error());
    }
    std::vector<Address> out;
    std::vector<std::string> texts;
    for (const servicediscoverypb::Heartbeat& hb : resp->heartbeats()) {
      std::optional<Address> a = ServiceAddress(hb, opts_.Protocol);
      // An agent without a matching service is left out; it does not fail the lookup.
      if (!a) continue;
      // The text is taken first because the next line moves the address away.
      texts.push_back(a->String());
      out.push_back(std::move(*a));
    }
    opts_.Logger.Info(
        ctx, "successfully discovered " + std::to_string(out.size()) + " agent IP addresses",
        "ip_addresses", logging::Value::Strings(texts));
    // An empty list is a success here; the caller decides what having no peers means.
    co_return out;
  }

 private:
  DiscoveryResolverOptions opts_;
};

}  // namespace

std::optional<Address> ServiceAddress(const servicediscoverypb::Heartbeat& hb,
                                      servicediscoverypb::Heartbeat::Protocol protocol) {
  for (const servicediscoverypb::Heartbeat_Service& svc : hb.services()) {
    if (svc.protocol() != protocol) continue;
    return Address{svc.host_override().empty() ? hb.host() : svc.host_override(),
                   static_cast<int>(svc.port())};
  }
  return std::nullopt;
}

std::shared_ptr<DNSResolver> NewDiscoveryResolver(DiscoveryResolverOptions opts) {
  return std::make_shared<DiscoveryResolver>(std::move(opts));
}

}  // namespace vt::ivro::registry::dnsregistry
