#pragma once

#include <string>
#include <string_view>

namespace vt::core {

// The two base64 alphabets: the standard one ("+/") and the URL- and file-name-safe one ("-_").
enum class Base64Alphabet { kStd, kURL };

// Appends the base64 form of `raw` to `out`; with `pad`, a last group of one or two bytes is
// filled up with "=".
void AppendBase64(std::string* out, std::string_view raw,
                  Base64Alphabet alphabet = Base64Alphabet::kStd, bool pad = true);

inline std::string Base64Encode(std::string_view raw,
                                Base64Alphabet alphabet = Base64Alphabet::kStd, bool pad = true) {
  std::string out;
  AppendBase64(&out, raw, alphabet, pad);
  return out;
}

}  // namespace vt::core
