/*
 * Turns prefixed identifier texts into distinct types and converts virtual cluster IDs between
 * text and 16 raw bytes. The constructors for outside text return either an error or the typed
 * value, and only the virtual cluster one checks more than the prefix. GetFastClusterID goes from
 * text through ParseUUID to bytes; the way back runs through UUIDFromBytes, FormatUUID and the
 * "vci_" prefix. Nothing here keeps state between calls.
 */
#include "pkg/ids/ids.h"

#include <algorithm>

#include "pkg/core/sprintf.h"

namespace vt::ids {
namespace {

constexpr std::string_view kAgentPoolPrefix = "api_";
constexpr std::string_view kRSMPrefix = "rsmi_";
constexpr std::string_view kTenantPrefix = "ti_";
constexpr std::string_view kVirtualClusterPrefix = "vci_";
constexpr std::string_view kVirtualClusterNamePrefix = "vcn_";

// Searches the whole text, not just its start, and removes one occurrence: "x_vci_y" becomes "x_y"
// and "vci_vci_" becomes "vci_".
std::string RemoveFirst(const std::string& text, std::string_view prefix) {
  size_t at = text.find(prefix);
  if (at == std::string::npos) return text;
  std::string out = text;
  out.erase(at, prefix.size());
  return out;
}

bool IsLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// "vci_" followed by 8-4-4-4-12 lower-case hexadecimal digits with "_" between the groups.
bool IsFullVirtualClusterID(std::string_view s) {
  // Only the length (4 + 36) and the part after the prefix are tested; the caller must already
  // have checked the prefix itself.
  if (s.size() != kVirtualClusterPrefix.size() + 36) return false;
  s.remove_prefix(kVirtualClusterPrefix.size());
  for (size_t i = 0; i < s.size(); ++i) {
    bool sep = i == 8 || i == 13 || i == 18 || i == 23;
    if (sep ? s[i] != '_' : !IsLowerHex(s[i])) return false;
  }
  return true;
}

}  // namespace

std::string RSMID::StringNoPrefix() const { return RemoveFirst(text_, kRSMPrefix); }
std::string VirtualClusterName::StringNoPrefix() const {
  return RemoveFirst(text_, kVirtualClusterNamePrefix);
}
std::string VirtualClusterID::StringNoPrefix() const {
  return RemoveFirst(text_, kVirtualClusterPrefix);
}

// The object may hold unchecked text, so parsing can fail. Underscores become dashes first because
// ParseUUID accepts only dashes as separators.
core::Result<FastVirtualClusterID> VirtualClusterID::GetFastClusterID() const {
  std::string_view rest = text_;
  if (rest.starts_with(kVirtualClusterPrefix)) rest.remove_prefix(kVirtualClusterPrefix.size());
  std::string dashed(rest);
  std::replace(dashed.begin(), dashed.end(), '_', '-');
  auto uuid = ParseUUID(dashed);
  if (!uuid.ok()) {
    return core::Errorf("invalid uuid as part of the virtual cluster id: %s", uuid.error());
  }
  return FastVirtualClusterID{std::vector<uint8_t>(uuid->begin(), uuid->end())};
}

std::string FastVirtualClusterID::ToReadableString() const {
  auto id = NewVirtualClusterFromFastClusterID(*this);
  if (id.ok()) return id->String();
  std::string raw(bytes.begin(), bytes.end());
  return core::Sprintf("%s (failed to convert %s)", raw, id.error());
}

// The prefix alone is enough: "api_" passes. The view is copied, so the result does not depend on
// the caller's buffer.
core::Result<AgentPoolID> NewAgentPoolIDFromUntrusted(std::string_view text) {
  if (!text.starts_with(kAgentPoolPrefix)) {
    return core::Error("agent pool ID is missing api_ prefix");
  }
  return AgentPoolID(std::string(text));
}

core::Result<APIKeySecret> NewAPIKeySecretFromUntrusted(std::string_view text) {
  if (!text.starts_with(kAPIKeyPrefix)) {
    // The message names the expected prefix and leaves out the rejected text, which may be a
    // secret.
    return core::Error(core::Sprintf("API key secret is missing %s prefix", kAPIKeyPrefix));
  }
  return APIKeySecret(std::string(text));
}

core::Result<RSMID> NewRSMIDFromUntrusted(std::string_view text) {
  if (!text.starts_with(kRSMPrefix)) return core::Error("rsm ID is missing rsmi_ prefix");
  return RSMID(std::string(text));
}

core::Result<TenantID> NewTenantIDFromUntrusted(std::string_view text) {
  if (!text.starts_with(kTenantPrefix)) return core::Error("tenant ID is missing ti_ prefix");
  return TenantID(std::string(text));
}

core::Result<VirtualClusterID> NewVirtualClusterIDFromUntrusted(std::string_view text) {
  if (!text.starts_with(kVirtualClusterPrefix)) {
    return core::Error("virtual cluster ID is missing vci_ prefix");
  }
  if (!IsFullVirtualClusterID(text)) {
    return core::Error(core::Sprintf(
        "virtual cluster ID %q is not vci_ followed by a lower-case UUID written with underscores",
        text));
  }
  return VirtualClusterID(std::string(text));
}

// FormatUUID writes lower-case digits, so with dashes replaced the result also passes
// IsFullVirtualClusterID.
VirtualClusterID NewVirtualClusterFromUUID(const UUID& uuid) {
  std::string text = FormatUUID(uuid);
  std::replace(text.begin(), text.end(), '-', '_');
  return VirtualClusterID(std::string(kVirtualClusterPrefix) + text);
}

core::Result<VirtualClusterID> NewVirtualClusterFromFastClusterID(const FastVirtualClusterID& id) {
  auto uuid = UUIDFromBytes(id.bytes);
  if (!uuid.ok()) return core::Errorf("invalid uuid: %w", uuid.error());
  return NewVirtualClusterFromUUID(*uuid);
}

}  // namespace vt::ids
