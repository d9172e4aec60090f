#pragma once

#include <string>
#include <string_view>

namespace vt::core {

// A slash-separated path cleaned lexically: empty and "." elements dropped, each ".." taking
// the element before it away (a rooted path's ".." at the root stays at the root, a relative
// one's is kept), "." for a path that ends up empty. The file system is never asked.
std::string CleanPath(std::string_view path);

}  // namespace vt::core
