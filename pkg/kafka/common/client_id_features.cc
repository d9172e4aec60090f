/*
 * Extracts feature settings from a Kafka client ID such as "my-app,vl_az=us-east-1a".
 * iterateKVPairs splits the text, Lookup maps each key or alias to a Feature, and
 * ParseKafkaClientID stores the value in the matching field. Pairs are applied in order, so a
 * later usable value replaces an earlier one, whichever alias it came under.
 */
#include "pkg/kafka/common/client_id_features.h"

#include <cctype>

namespace vt::kafka::common {
namespace {

enum class Feature {
  kNone,
  kZone,
  kSession,
  kLibrary,
  kProxyTarget,
  kAgentGroup,
  kInterzone,
  kStrategy,
  kHostOverride,
  kKeepTrace,
  kFakeBrokers
};

// Keys match exactly, including case and spaces. A new alias needs only a table entry, a new
// feature also a case in ParseKafkaClientID.
Feature Lookup(std::string_view key) {
  struct Entry {
    std::string_view key;
    Feature f;
  };
  static constexpr Entry kKeys[] = {
      {"vellumtide_az", Feature::kZone},
      {"vl_az", Feature::kZone},
      {"vellumtide_session_id", Feature::kSession},
      {"vl_session_id", Feature::kSession},
      {"vl_si", Feature::kSession},
      {"vellumtide_client_lib", Feature::kLibrary},
      {"vl_client_lib", Feature::kLibrary},
      {"vl_cl", Feature::kLibrary},
      {"vellumtide_proxy_target", Feature::kProxyTarget},
      {"vl_proxy_target", Feature::kProxyTarget},
      {"vl_pt", Feature::kProxyTarget},
      {"vellumtide_agent_group", Feature::kAgentGroup},
      {"vl_agent_group", Feature::kAgentGroup},
      {"vl_ag", Feature::kAgentGroup},
      {"vellumtide_interzone_lb", Feature::kInterzone},
      {"vl_interzone_lb", Feature::kInterzone},
      {"vl_il", Feature::kInterzone},
      {"vellumtide_partition_assignment_strategy", Feature::kStrategy},
      {"vl_partition_assignment_strategy", Feature::kStrategy},
      {"vl_pas", Feature::kStrategy},
      {"vellumtide_hostname_override", Feature::kHostOverride},
      {"vellumtide_ioskh", Feature::kHostOverride},
      {"vl_host_override", Feature::kHostOverride},
      {"vl_ho", Feature::kHostOverride},
      {"vellumtide_keep_trace", Feature::kKeepTrace},
      {"vl_keep_trace", Feature::kKeepTrace},
      {"vl_kt", Feature::kKeepTrace},
      {"vellumtide_fake_brokers", Feature::kFakeBrokers},
      {"vl_fake_brokers", Feature::kFakeBrokers},
      {"vl_fb", Feature::kFakeBrokers},
  };
  for (const Entry& e : kKeys) {
    if (e.key.size() == key.size() && e.key == key) return e.f;
  }
  return Feature::kNone;
}

// Nullopt means "not a boolean", which lets the caller keep the value it has: "vl_il=1,vl_il=yes"
// stays true.
std::optional<bool> ParseBoolText(std::string_view v) {
  if (v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "FALSE" || v == "false" || v == "False")
    return false;
  return std::nullopt;
}

// Case-insensitive equality of a client's text with an ASCII strategy name under Unicode simple
// case folding. Besides the other ASCII case, only two characters fold to an ASCII letter: the
// long s (U+017F) to 's' and the Kelvin sign (U+212A) to 'k'.
bool EqualFold(std::string_view text, std::string_view ascii) {
  // Counts bytes of text, which can run ahead of the letters of ascii: "EQUAL_\xC5\xBFPREAD" is 13
  // bytes against the 12 of "equal_spread". It advances only over matched bytes, so it never
  // passes text.size() and the substr calls below cannot throw.
  size_t i = 0;
  for (char want : ascii) {
    const char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(want)));
    if (i < text.size() && std::tolower(static_cast<unsigned char>(text[i])) == lower) {
      i += 1;
    } else if (lower == 's' && text.substr(i, 2) == "\xC5\xBF") {
      i += 2;
    } else if (lower == 'k' && text.substr(i, 3) == "\xE2\x84\xAA") {
      i += 3;
    } else {
      return false;
    }
  }
  // Bytes left over after the last letter make the texts differ, as in "single_agent\xC5".
  return i == text.size();
}

}  // namespace

void iterateKVPairs(std::string_view text,
                    const std::function<void(std::string_view, std::string_view)>& fn) {
  size_t start = 0;
  // Equality is allowed so that empty text, or the end after a trailing comma, still forms one
  // empty part; having no "=", it is dropped and the loop ends.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    std::string_view part = text.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    size_t eq = part.find('=');
    // "a=b=c" is skipped whole rather than cut at the first "=", while "vl_ag=" passes with an
    // empty value. Both arguments are views into text.
    if (eq != std::string_view::npos && part.find('=', eq + 1) == std::string_view::npos) {
      fn(part.substr(0, eq), part.substr(eq + 1));
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
}

KafkaClientIDFeatures ParseKafkaClientID(std::string_view client_id) {
  KafkaClientIDFeatures f;
  iterateKVPairs(client_id, [&f](std::string_view key, std::string_view value) {
    switch (Lookup(key)) {
      case Feature::kNone:
        break;
      case Feature::kZone:
        f.AvailabilityZone = std::string(value);
        break;
      case Feature::kSession:
        f.SessionID = std::string(value);
        break;
      case Feature::kLibrary:
        f.ClientLibrary = std::string(value);
        break;
      case Feature::kProxyTarget:
        // An unknown value selects "proxy-all" even after a valid pair, unlike the boolean and
        // strategy features, where it changes nothing. The comparison is case-sensitive.
        f.ProxyTargetValue.value = (value == "proxy-consume" || value == "proxy-produce")
                                       ? std::string(value)
                                       : "proxy-all";
        break;
      case Feature::kAgentGroup:
        // An empty group still sets the optional, so "vl_ag=" differs from a client ID without the
        // key.
        f.AgentGroup = std::string(value);
        break;
      case Feature::kInterzone:
        if (auto b = ParseBoolText(value)) f.ForcefulInterzoneLoadBalancing = *b;
        break;
      case Feature::kStrategy:
        for (std::string_view s : {"single_agent", "equal_spread", "range_spread"}) {
          // The listed spelling is stored, not the client's, so "Range_Spread" becomes
          // "range_spread" and readers can compare exactly.
          if (EqualFold(value, s)) f.PartitionAssignmentStrategy = std::string(s);
        }
        break;
      case Feature::kHostOverride:
        f.HostnameOverride = std::string(value);
        break;
      case Feature::kKeepTrace:
        if (auto b = ParseBoolText(value)) f.ForceKeepTrace = *b;
        break;
      case Feature::kFakeBrokers:
        f.FakeBrokers = std::string(value);
        break;
    }
  });
  return f;
}

}  // namespace vt::kafka::common
