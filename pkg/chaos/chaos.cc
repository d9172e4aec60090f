/*
 * Injects delays and failures at named points of the program, as an active scenario prescribes.
 * Callers go through MaybeFault or Decide, which do nothing while the global switch is off or no
 * scenario is active. A scenario arrives through ActivateScenario, either directly or built from
 * environment variables, and is validated and given a random generator before it is published. One
 * mutex guards the pointer to the active scenario, another the draws from its generator.
 */
#include "pkg/chaos/chaos.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

#include "absl/strings/ascii.h"
#include "pkg/core/sprintf.h"
#include "pkg/envvars/envvars.h"

extern char** environ;

namespace vt::chaos {
namespace {

// The switch variable reads FAULTS_ where this reads FAULT_, so it does not match the prefix and
// is not taken for a fault.
constexpr std::string_view kPrefix = "VELLUMTIDE_CHAOS_FAULT_";

// Ignores case and surrounding spaces: " True " enables faults, "1" does not.
bool EnabledFromEnv() {
  return absl::AsciiStrToLower(
             absl::StripAsciiWhitespace(envvars::Get("VELLUMTIDE_CHAOS_FAULTS_ENABLED"))) == "true";
}

std::atomic<bool> g_enabled{EnabledFromEnv()};
std::mutex g_mu;
std::shared_ptr<Scenario> g_active;
std::mutex g_rng_mu;  // guards the active scenario's generator

[[noreturn]] void Stop(const std::string& msg) { envvars::Fatal(msg); }

}  // namespace

bool IsAllowedFaultName(std::string_view name) {
  static const std::string_view kNames[] = {EmptyFault,
                                            FaultLogStore,
                                            FaultSnapshotStore,
                                            FaultStreamClient,
                                            FaultQelpClient,
                                            FaultTavixServer,
                                            FaultBlobStorage,
                                            FaultBlobStorageWrite,
                                            FaultBlobStorageRead,
                                            FaultBlobStorageReadReset,
                                            FaultBlobStorageDelete,
                                            FaultFileCache,
                                            FaultResultStore,
                                            FaultKafkaProduce,
                                            FaultKafkaFetchReadBatch,
                                            FaultMergerPageIter,
                                            FaultStreamMetadataCache,
                                            FaultBatcherSubmit};
  for (auto n : kNames) {
    if (n == name) return true;
  }
  return false;
}

const core::Error& Error() {
  // Allocated once and never freed, so the reference stays valid even during process shutdown.
  static const core::Error* e = new core::Error("chaos failure");
  return *e;
}

core::Error Scenario::Validate() const {
  for (const auto& [name, f] : Faults) {
    if (f.FailurePercent < 0 || f.FailurePercent > 1) {
      return core::Errorf("error validating fault(%s): %w", name,
                          core::Error("FailurePercent must be >= 0.0f and <= 1.0f"));
    }
  }
  return {};
}

bool Enabled() { return g_enabled.load(std::memory_order_relaxed); }
void SetEnabledForTest(bool on) { g_enabled = on; }

Decision Decide(std::string_view name) {
  Decision d;
  // Comes before the name check, so an unknown name stops the process only while faults are
  // enabled.
  if (!g_enabled.load(std::memory_order_relaxed)) return d;
  if (!IsAllowedFaultName(name)) Stop(core::Sprintf("unknown fault: %s", name));
  std::shared_ptr<Scenario> s;
  Fault fault;
  {
    std::lock_guard lock(g_mu);
    // The copy keeps the scenario and its generator alive if another thread deactivates it once
    // g_mu is released.
    s = g_active;
    if (!s) return d;
    auto it = s->Faults.find(name);
    // FaultAll is a fallback only: a fault listed under its own name replaces it entirely, delay
    // included.
    if (it == s->Faults.end()) it = s->Faults.find(FaultAll);
    if (it == s->Faults.end()) return d;
    fault = it->second;
  }
  std::lock_guard lock(g_rng_mu);
  if (fault.DelayJitter > core::Duration(0)) {
    // Both bounds are inclusive, so a jitter of 5 ticks yields a delay of 0 to 4. The check above
    // keeps the upper bound from going negative.
    std::uniform_int_distribution<int64_t> dist(0, fault.DelayJitter.count() - 1);
    d.delay = core::Duration(dist(*s->Rng));
  }
  if (fault.FailurePercent > 0) {
    std::uniform_real_distribution<double> dist(0.0, 1.0);
    // The draw lies in [0, 1), so a FailurePercent of 1 always fails and 0.25 fails about one time
    // in four. It is a fraction, despite its name.
    d.fail = dist(*s->Rng) < fault.FailurePercent;
  }
  return d;
}

core::Error MaybeFault(std::string_view name) {
  Decision d = Decide(name);
  // Blocks the calling thread, and does so before a failure is returned as well.
  if (d.delay > core::Duration(0)) std::this_thread::sleep_for(d.delay);
  return d.fail ? Error() : core::Error();
}

void DeactivateScenario() {
  std::lock_guard lock(g_mu);
  g_active.reset();
}

Deactivate ActivateScenario(std::shared_ptr<Scenario> scenario) {
  if (core::Error e = scenario->Validate()) Stop(e.message());
  std::lock_guard lock(g_mu);
  // A generator supplied by the caller is kept, which allows repeatable decisions from a fixed
  // seed.
  if (!scenario->Rng) {
    uint64_t seed;
    if (envvars::Get("AWS_REGION") == "simulation") {
      std::ifstream urandom("/dev/urandom", std::ios::binary);
      int64_t v = 0;
      if (!urandom.read(reinterpret_cast<char*>(&v), sizeof(v)))
        Stop("reading /dev/urandom failed");
      seed = static_cast<uint64_t>(v);
    } else {
      seed = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count());
    }
    scenario->Rng.emplace(seed);
  }
  g_active = std::move(scenario);
  // The returned function clears whichever scenario is active when it is called.
  return &DeactivateScenario;
}

core::Error LoadChaosFromEnvironmentOrError(void (*log_info)(const std::string&)) {
  auto scenario = std::make_shared<Scenario>();
  std::vector<std::string> entries;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) entries.emplace_back(*e);
  for (const std::string& entry : entries) {
    if (entry.rfind(kPrefix, 0) != 0) continue;
    if (!EnabledFromEnv()) {
      return core::Errorf(
          "found VELLUMTIDE_CHAOS_FAULT environment variable: %s, but faults are not enabled",
          entry);
    }
    size_t eq = entry.find('=');
    // Exactly one '=' is accepted: a value such as "0.5=1" is rejected.
    if (eq == std::string::npos || entry.find('=', eq + 1) != std::string::npos) {
      return core::Errorf("illegal format for VELLUMTIDE_CHAOS_FAULT environment variable: %s",
                          entry);
    }
    std::string name = entry.substr(kPrefix.size(), eq - kPrefix.size());
    std::string value = entry.substr(eq + 1);
    char* end = nullptr;
    errno = 0;
    double p = std::strtod(value.c_str(), &end);
    // strtod skips leading whitespace and stops at the first character it cannot use, so both are
    // checked here: " 0.5" and "0.5x" are errors.
    if (value.empty() || std::isspace(static_cast<unsigned char>(value[0])) ||
        end != value.c_str() + value.size() || errno == ERANGE) {
      return core::Errorf(
          "illegal format for VELLUMTIDE_CHAOS_FAULT environment variable: %s",
          core::Sprintf("strconv.ParseFloat: parsing %s: invalid syntax", core::Quote(value)));
    }
    // strtod also accepts "nan" and "inf", which get this far and are refused here.
    if (std::isnan(p) || p < 0 || p > 1) {
      return core::Errorf(
          "illegal value for VELLUMTIDE_CHAOS_FAULT environment variable fault percent: %s", entry);
    }
    if (log_info) {
      log_info(core::Sprintf("vellumtide chaos fault enabled from environment variable: %s[%f]",
                             name, p));
    }
    if (!IsAllowedFaultName(name)) return core::Errorf("unknown fault name: %s", name);
    scenario->Faults[name] = Fault{p, core::Duration(0)};
  }
  // Without any fault variable, the switch and any active scenario stay as they are.
  if (!scenario->Faults.empty()) {
    ActivateScenario(scenario);
    g_enabled = true;
  }
  return {};
}

void LoadChaosFromEnvironment(void (*log_info)(const std::string&)) {
  if (core::Error e = LoadChaosFromEnvironmentOrError(log_info)) Stop(e.message());
}

}  // namespace vt::chaos
