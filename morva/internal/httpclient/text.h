#pragma once

// ASCII text helpers of the client's header, media type and level handling.

#include <cctype>
#include <string>
#include <string_view>

namespace morva::httpclient {

inline std::string LowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

inline std::string TrimSpace(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return "";
  return std::string(s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1));
}

}  // namespace morva::httpclient
