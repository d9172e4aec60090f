/*
 * Checks UUID text without decoding it. The length alone selects the accepted form, and the longer
 * forms are cut down to the hyphenated one and passed to the same check. An empty error means the
 * text is valid.
 */
#include "pkg/schemaregistry/utils/uuid.h"

#include "pkg/core/sprintf.h"

namespace vt::schemaregistry::utils {

namespace {

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Reads exactly the first 36 characters, so callers must make sure that many exist; anything after
// them is ignored.
bool Canonical(std::string_view s) {
  for (size_t i = 0; i < 36; ++i) {
    bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? s[i] != '-' : !IsHex(s[i])) return false;
  }
  return true;
}

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

const core::Error& ErrFormat() {
  static const core::Error e("invalid UUID format");
  return e;
}

}  // namespace

bool IsCanonicalUuid(std::string_view b) { return b.size() == 36 && Canonical(b); }

core::Error ParseUuidBytes(std::string_view b) {
  switch (b.size()) {
    case 36:
      return Canonical(b) ? core::Error() : ErrFormat();
    case 45:
      // The prefix takes 9 characters, which leaves 36 of the 45 for the canonical form.
      if (!EqualFoldAscii(b.substr(0, 9), "urn:uuid:")) {
        return core::Error(core::Sprintf("invalid urn prefix: %q", b.substr(0, 9)));
      }
      return Canonical(b.substr(9)) ? core::Error() : ErrFormat();
    case 38:
      // The view passed on has 37 characters; the last is never looked at, just as the first is
      // skipped.
      return Canonical(b.substr(1)) ? core::Error() : ErrFormat();
    case 32:
      for (char c : b) {
        if (!IsHex(c)) return ErrFormat();
      }
      return core::Error();
    default:
      return core::Error(core::Sprintf("invalid UUID length: %d", b.size()));
  }
}

}  // namespace vt::schemaregistry::utils
