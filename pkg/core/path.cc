/*
 * Works on slash-separated paths as text alone. CleanPath splits a path into elements and resolves
 * them on a stack; FixedDir cleans the part it cuts off, and PathWithin compares prefixes, which
 * works only when both its arguments are already cleaned.
 */
#include "pkg/core/path.h"

#include <vector>

namespace vt::core {

std::string CleanPath(std::string_view path) {
  const bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> kept;
  size_t i = 0;
  // The bound is inclusive, so "" and the end of "a/" each give one last empty element, which is
  // skipped.
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view e = path.substr(i, j - i);
    i = j + 1;
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      // A kept ".." is not taken away by the next one: "../../b" keeps both.
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!rooted) {
        kept.push_back(e);
      }
      continue;
    }
    kept.push_back(e);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < kept.size(); ++k) {
    if (k > 0) out += '/';
    out.append(kept[k]);
  }
  return out.empty() ? "." : out;
}

std::string FixedDir(std::string_view fixed) {
  size_t slash = fixed.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // For "/name" the part before the slash is empty and would clean to ".", not the root.
  if (slash == 0) return "/";
  return CleanPath(fixed.substr(0, slash));
}

bool PathWithin(const std::string& dir, const std::string& path) {
  if (dir == "/") return path.rfind('/', 0) == 0;
  std::string_view rest = path;
  if (dir == ".") {
    if (path.rfind('/', 0) == 0) return false;
  } else {
    // The slash after the prefix is required, so "/a/bc" is not under "/a/b", nor is a directory
    // under itself.
    if (path.size() <= dir.size() || path.compare(0, dir.size(), dir) != 0 ||
        path[dir.size()] != '/') {
      return false;
    }
    rest.remove_prefix(dir.size() + 1);
  }
  // A cleaned path holds ".." elements only at its start; below a relative directory that
  // begins with them (as "../out" does), more of them climb out of it.
  return rest != ".." && rest.rfind("../", 0) != 0;
}

}  // namespace vt::core
