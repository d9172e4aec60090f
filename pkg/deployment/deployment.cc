/*
 * Decides which environment and region a process runs in and holds the fixed table of production
 * regions. TryNewEnvironment applies the rules and returns an error, while NewEnvironment turns
 * that error into process exit. ProductionDeployment builds the main entry and attaches the
 * sub-regions, whose order SupportedRegions then passes on.
 */
#include "pkg/deployment/deployment.h"

#include <cstdio>
#include <cstdlib>

namespace vt::deployment {
namespace {

// Cuts white space at both ends and lowers the rest, so "  TRUE " gives "true". For blank text b
// reaches e and the result is empty. The casts to unsigned char are needed because isspace and
// tolower are undefined for negative char values.
std::string TrimLower(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) b++;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) e--;
  std::string out(s.substr(b, e - b));
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A variable that is set but empty counts as absent.
bool EnvNonEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0';
}

// Internal services of the control plane that run once per zone; the agent never reads them.
const std::vector<std::string>& ZonalServices() {
  // Built once at the first call; Entry copies it into each deployment, so changing one
  // deployment's list does not affect the others.
  static const std::vector<std::string> services = {"metadata-cache", "file-index", "rsm-leader",
                                                    "zone-router"};
  return services;
}

// Fills one hosted region: on "aws", neither local nor in development mode. SubRegions and
// MainEnvName stay empty and are for the caller to set.
Deployment Entry(const char* env_name, const char* region, bool serverless, bool benchmark,
                 bool agents) {
  Deployment d;
  d.Env = Environment{env_name, false, false, Region{region, CloudProvider("aws")}};
  d.HasServerless = serverless;
  d.HasBenchmark = benchmark;
  d.HasAgents = agents;
  d.ZonalServices = ZonalServices();
  return d;
}

}  // namespace

core::Error CloudProvider::Validate() const {
  // Only emptiness is refused; an unknown provider name passes.
  if (name_.empty()) return core::Error("cannot be empty");
  return {};
}

Region LocalRegion() { return Region{"local", CloudProvider("bare_metal")}; }

core::Result<Environment> TryNewEnvironment(std::string_view name, std::string_view region,
                                            std::string_view dev_mode) {
  // Just "true" in any case and padding turns it on; "1" or "yes" counts as off.
  const bool dev = TrimLower(dev_mode) == "true";
  // Must come before the key check: a local process may use development mode without a test key,
  // and its region argument is ignored.
  if (name.empty()) return Environment{"local", true, dev, LocalRegion()};
  // Either one of the two keys is enough to get past this check.
  if (dev && !EnvNonEmpty("VELLUMTIDE_TEST_ONLY_BILLING_API_KEY") &&
      !EnvNonEmpty("VELLUMTIDE_TEST_ONLY_METERING_API_KEY")) {
    return core::Error("DEV_MODE is not allowed unless you are running things locally");
  }
  // The flag is false even if development mode was requested and let through by a test key.
  return Environment{std::string(name), false, false,
                     Region{std::string(region), CloudProvider("aws")}};
}

Environment NewEnvironment(std::string_view name, std::string_view region,
                           std::string_view dev_mode) {
  auto env = TryNewEnvironment(name, region, dev_mode);
  if (!env.ok()) {
    std::fprintf(stderr, "%s\n", env.error().message().c_str());
    // Exits with status 2, so callers receive a valid environment or do not return at all.
    std::exit(2);
  }
  return *env;
}

Deployment ProductionDeployment() {
  Deployment main = Entry("prod_z", "us-east-1", true, true, true);
  // Each sub is a copy of the list's element, which is why it can be changed and then moved into
  // main.
  for (Deployment sub : {Entry("prod_y", "ap-southeast-1", true, false, false),
                         Entry("prod_x", "us-west-2", false, false, false),
                         Entry("prod_w", "eu-central-1", false, false, false)}) {
    sub.MainEnvName = main.Env.Name;
    main.SubRegions.push_back(std::move(sub));
  }
  return main;
}

// Goes one level deep; sub-regions nested inside a sub-region would not be listed.
std::vector<std::string> SupportedRegions(const Deployment& d) {
  std::vector<std::string> out{d.Env.Region.Name};
  for (const auto& sub : d.SubRegions) out.push_back(sub.Env.Region.Name);
  return out;
}

}  // namespace vt::deployment
