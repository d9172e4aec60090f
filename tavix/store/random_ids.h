#pragma once

// Random secrets and identifiers from the operating system's secure generator.

#include <cstddef>
#include <string>
#include <string_view>

namespace tavix::store {

// `bytes` random bytes written as lower-case hexadecimal.
std::string RandomHex(size_t bytes);
// A prefixed identifier: the prefix and a random version-4 UUID written with underscores.
std::string NewTypedID(const char* prefix);

}  // namespace tavix::store
