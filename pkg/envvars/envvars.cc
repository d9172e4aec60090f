/*
 * Reads the process's settings from environment variables and turns them into typed values. The
 * Try functions return a parse error, while their plain counterparts pass it to Fatal, which
 * prints it and exits, so their callers see valid values only. An unset variable and an empty one
 * are treated alike throughout. Variables are read afresh at each call, with nothing cached.
 */
#include "pkg/envvars/envvars.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "pkg/build/build_info.h"
#include "pkg/core/sprintf.h"
#include "pkg/logging/logger.h"

namespace vt::envvars {
namespace {

// Removes white space at both ends only; blank text becomes empty, which the callers treat as
// unset.
std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) b++;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) e--;
  return std::string(s.substr(b, e - b));
}

// getenv returns null for an unset variable, and building a string from null is undefined, hence
// the check.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

// For values where case does not matter. Error messages built from the result show this cleaned
// form, not the text as it was set.
std::string TrimmedLower(const char* name) {
  std::string v = Trim(Env(name));
  for (char& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return v;
}

core::Error ParseError(const char* name, const std::string& value, const char* as) {
  return core::Error(
      core::Sprintf("unable to parse environment variable %s value: %s as %s", name, value, as));
}

// A base-10 signed 64-bit integer with at most one leading sign: std::errc() on success,
// invalid_argument for bad syntax, result_out_of_range beyond 64 bits.
std::errc ParseInt64(std::string_view text, int64_t& out) {
  std::string_view digits = text;
  // from_chars does not accept a leading plus, so it is removed here: "+5" is read as "5".
  if (!digits.empty() && digits[0] == '+') {
    digits.remove_prefix(1);
    // from_chars takes a minus of its own; after a plus it would be a second sign.
    if (!digits.empty() && digits[0] == '-') return std::errc::invalid_argument;
  }
  // Catches both empty text and a lone "+".
  if (digits.empty()) return std::errc::invalid_argument;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  if (ec != std::errc()) return ec;
  // from_chars stops at the first character it cannot use and still reports success: "12x" would
  // give 12 with the x left over.
  if (p != digits.data() + digits.size()) return std::errc::invalid_argument;
  return std::errc();
}

// Fatal does not return, so the dereference is reached only with a value present.
template <class T>
T OrStop(core::Result<T> r) {
  if (!r.ok()) Fatal(r.error().message());
  return *r;
}

}  // namespace

// The text exactly as set, without trimming.
std::string Get(const std::string& name) { return Env(name.c_str()); }

void Fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::exit(2);
}

// The value is not trimmed, so a variable holding only spaces replaces the default here, whereas
// the bool, integer and duration readers would fall back to it.
std::string DefaultStringOrEnv(const std::string& def, const char* name) {
  std::string v = Env(name);
  return v.empty() ? def : v;
}

core::Result<bool> TryDefaultBoolOrEnv(bool def, const char* name) {
  std::string v = TrimmedLower(name);
  if (v.empty()) return def;
  // Only the two words are accepted; "1" or "yes" is an error rather than a silent default.
  if (v == "true") return true;
  if (v == "false") return false;
  return ParseError(name, v, "bool");
}

core::Result<int64_t> TryDefaultIntOrEnv(int64_t def, const char* name) {
  std::string v = TrimmedLower(name);
  if (v.empty()) return def;
  int64_t out = 0;
  // Bad syntax and overflow give the same error here, unlike in the Kafka port reader below.
  if (ParseInt64(v, out) != std::errc()) return ParseError(name, v, "integer");
  return out;
}

core::Result<core::Duration> TryDefaultDurationOrEnv(core::Duration def, const char* name) {
  std::string v = TrimmedLower(name);
  if (v.empty()) return def;
  // The text has been lowered already, so "1H30M" is parsed as "1h30m".
  auto d = core::ParseDuration(v);
  if (!d.ok()) return ParseError(name, v, "duration");
  return *d;
}

bool DefaultBoolOrEnv(bool def, const char* name) { return OrStop(TryDefaultBoolOrEnv(def, name)); }
int64_t DefaultIntOrEnv(int64_t def, const char* name) {
  return OrStop(TryDefaultIntOrEnv(def, name));
}
core::Duration DefaultDurationOrEnv(core::Duration def, const char* name) {
  return OrStop(TryDefaultDurationOrEnv(def, name));
}

// The texts go in untrimmed; the development mode flag is cleaned up by the callee. A refused
// combination ends the process.
deployment::Environment GetEnvironment() {
  return deployment::NewEnvironment(Env("ENVIRONMENT"), Env("AWS_REGION"), Env("DEV_MODE"));
}

// The hostname and secret readers trim but keep the case. Empty means that nothing is set.
std::string VellumtideDiscoveryHostnameOverride() {
  return Trim(Env("VELLUMTIDE_DISCOVERY_HOSTNAME_OVERRIDE"));
}
std::string VellumtideDiscoveryKafkaHostnameOverride() {
  return Trim(Env("VELLUMTIDE_DISCOVERY_KAFKA_HOSTNAME_OVERRIDE"));
}
// Trimming drops a trailing newline, such as one left over from a file, which would otherwise
// become part of the secret.
std::string VellumtidePeerSecret() { return Trim(Env("VELLUMTIDE_PEER_SECRET")); }

core::Result<int64_t> TryVellumtideDiscoveryKafkaPortOverride() {
  const char* name = "VELLUMTIDE_DISCOVERY_KAFKA_PORT_OVERRIDE";
  // The raw text is kept for the messages, so they show what was actually set; parsing uses the
  // cleaned form.
  const std::string raw = Env(name);
  std::string v = TrimmedLower(name);
  // Zero stands for "no override", so setting the variable to "0" has the same result as leaving
  // it unset.
  if (v.empty()) return 0;
  int64_t out = 0;
  std::errc ec = ParseInt64(v, out);
  if (ec != std::errc()) {
    const char* why =
        ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax";
    return core::Error(core::Sprintf(
        "illegal value for: VELLUMTIDE_DISCOVERY_KAFKA_PORT_OVERRIDE, value: %v cannot be parsed "
        "as int, err: strconv.ParseInt: parsing %q: %s",
        raw, v, why));
  }
  // The largest accepted value is 2147483647; 2147483648 still parses as 64 bits but is refused
  // here.
  if (out > 2147483647) {
    return core::Error(core::Sprintf(
        "illegal value for: VELLUMTIDE_DISCOVERY_KAFKA_PORT_OVERRIDE, value: %v overflows "
        "math.MaxInt32",
        raw));
  }
  return out;
}

int64_t VellumtideDiscoveryKafkaPortOverride() {
  return OrStop(TryVellumtideDiscoveryKafkaPortOverride());
}

namespace {

// An empty ID is not fatal: it is logged as an error unless this is a public binary, and the empty
// text is returned. The log line is written at each such call, so read the ID once rather than in
// a loop.
std::string CurrentID(const char* name) {
  std::string v = Trim(Env(name));
  if (v.empty() && !build::IsPublicBinary()) {
    logging::NewDefaultContextLogger().Error(
        core::Context::Background(),
        core::Sprintf("%s is empty, meaning we will not treat it as a special case with feature "
                      "flags and other configuration knobs",
                      name));
  }
  return v;
}

}  // namespace

std::string VellumtideCurrentVCI() { return CurrentID("VELLUMTIDE_CURRENT_VIRTUAL_CLUSTER_ID"); }
std::string VellumtideCurrentRSMI() { return CurrentID("VELLUMTIDE_CURRENT_RSM_ID"); }
std::string VellumtideCurrentServerlessVCI() {
  return CurrentID("VELLUMTIDE_CURRENT_SERVERLESS_VIRTUAL_CLUSTER_ID");
}
std::string VellumtideCurrentServerlessRSMI() {
  return CurrentID("VELLUMTIDE_CURRENT_SERVERLESS_RSM_ID");
}

}  // namespace vt::envvars
