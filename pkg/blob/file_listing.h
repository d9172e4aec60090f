#pragma once

#include <filesystem>
#include <string>

namespace vt::blob {

// The directory under `root` where a file bucket's listing of `prefix` starts walking: the
// prefix's directory part when it names a plain path inside the root, otherwise the root itself
// (prefixes with empty, "." or ".." segments, which keys resolve lexically).
std::filesystem::path FileListingStart(const std::filesystem::path& root,
                                       const std::string& prefix);

}  // namespace vt::blob
