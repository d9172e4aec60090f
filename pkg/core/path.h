#pragma once

#include <string>
#include <string_view>

namespace vt::core {

// A slash-separated path cleaned lexically: empty and "." elements dropped, each ".." taking
// the element before it away (a rooted path's ".." at the root stays at the root, a relative
// one's is kept), "." for a path that ends up empty. The file system is never asked.
std::string CleanPath(std::string_view path);

// The cleaned directory of the fixed part of a path whose rest is computed (from message data,
// say): what lies before its last slash, "." without one.
std::string FixedDir(std::string_view fixed);
// Whether the cleaned path lies under the cleaned directory dir; ".." elements that climb out of
// it do not count as under.
bool PathWithin(const std::string& dir, const std::string& path);

}  // namespace vt::core
