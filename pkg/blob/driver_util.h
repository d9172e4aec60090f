#pragma once

#include <string>
#include <string_view>

namespace vt::blob {

// The raw 16-byte MD5 digest.
std::string MD5Digest(std::string_view data);

}  // namespace vt::blob
