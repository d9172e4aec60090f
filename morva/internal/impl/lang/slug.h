#pragma once

#include <string>
#include <string_view>

namespace morva::impl::lang {

// The URL slug of a text: surrounding blanks trimmed, the substitutions of the language (matched
// case-insensitively; unknown codes take the English ones) applied, transliterated to ASCII,
// lower-cased, every run of characters other than letters, digits, "-" and "_" made one "-",
// and "-" and "_" stripped from both ends.
std::string Slug(std::string_view text, std::string_view lang);

}  // namespace morva::impl::lang
