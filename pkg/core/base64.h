#pragma once

#include <string>
#include <string_view>

#include "pkg/core/result.h"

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

// Decodes base64 text of the given alphabet. With `pad` every group must be complete, filled up
// with "=" (which may stand only in a group's last two places and ends the data); without it,
// "=" is refused. With `skip_line_breaks`, CR and LF are skipped wherever they stand. Errors
// name the offset of the offending input byte: "illegal base64 data at input byte N".
Result<std::string> Base64Decode(std::string_view text, Base64Alphabet alphabet, bool pad,
                                 bool skip_line_breaks);

}  // namespace vt::core
