#include "morva/internal/filepath/glob.h"

#include <algorithm>
#include <set>
#include <unordered_set>

#include "pkg/config/env_files.h"
#include "pkg/core/utf8.h"

namespace morva::filepath {

namespace {

using vt::core::Error;
using vt::core::Result;

const Error& ErrBadPattern() {
  static const Error e("syntax error in pattern");
  return e;
}

bool HasMeta(std::string_view p) { return p.find_first_of("*?[\\") != std::string_view::npos; }

// One character class starting after '[' at `p[i]`; sets `i` past its ']'. `c` is the code
// point matched against; a malformed class fails.
Result<bool> MatchClass(std::string_view p, size_t& i, int32_t c) {
  bool negated = false;
  if (i < p.size() && p[i] == '^') {
    negated = true;
    ++i;
  }
  bool matched = false;
  bool first = true;
  for (;;) {
    if (i >= p.size()) return ErrBadPattern();
    if (p[i] == ']' && !first) {
      ++i;
      break;
    }
    first = false;
    auto one = [&](int32_t& out) -> bool {
      if (i >= p.size()) return false;
      if (p[i] == '\\') {
        ++i;
        if (i >= p.size()) return false;
      } else if (p[i] == '-' || p[i] == ']') {
        return false;
      }
      vt::core::DecodedRune r = vt::core::DecodeRune(p, i);
      out = r.rune;
      i += r.len;
      return true;
    };
    int32_t lo, hi;
    if (!one(lo)) return ErrBadPattern();
    hi = lo;
    if (i < p.size() && p[i] == '-') {
      ++i;
      if (!one(hi)) return ErrBadPattern();
    }
    if (lo <= c && c <= hi) matched = true;
  }
  return matched != negated;
}

// Checks the rest of a pattern for errors once the name is used up or a mismatch is certain.
Error CheckPattern(std::string_view p, size_t i) {
  while (i < p.size()) {
    if (p[i] == '\\') {
      if (i + 1 >= p.size()) return ErrBadPattern();
      i += 2;
    } else if (p[i] == '[') {
      ++i;
      Result<bool> r = MatchClass(p, i, U'a');
      if (!r.ok()) return r.error();
    } else {
      ++i;
    }
  }
  return Error();
}

// Checks the pattern and every directory part that is globbed level by level (the pattern up to
// each separator after its first pattern character), which is well formed unless an escape or a
// class spans its separator. One pass, however many levels the pattern has.
Error CheckGlobPattern(std::string_view p) {
  if (Error e = CheckPattern(p, 0)) return e;
  size_t i = 0;
  while (i < p.size()) {
    const size_t start = i;
    if (p[i] == '\\') {
      i += 2;
    } else if (p[i] == '[') {
      ++i;
      (void)MatchClass(p, i, U'a');
    } else {
      ++i;
      continue;
    }
    // Escapes and classes are pattern characters themselves, so their separators split levels.
    if (p.substr(start, i - start).find('/') != std::string_view::npos) return ErrBadPattern();
  }
  return Error();
}

}  // namespace

Result<bool> Match(std::string_view p, std::string_view name) {
  // Iterative matching with one back-track point for the last '*'.
  size_t pi = 0, ni = 0;
  size_t star_p = std::string_view::npos, star_n = 0;
  while (ni < name.size() || pi < p.size()) {
    if (pi < p.size()) {
      char pc = p[pi];
      if (pc == '*') {
        star_p = ++pi;
        star_n = ni;
        continue;
      }
      if (ni < name.size()) {
        char c = name[ni];
        vt::core::DecodedRune rune = vt::core::DecodeRune(name, ni);
        if (pc == '?' && c != '/') {
          ++pi;
          ni += rune.len;
          continue;
        }
        if (pc == '[') {
          size_t i = pi + 1;
          Result<bool> r = MatchClass(p, i, rune.rune);
          if (!r.ok()) return r.error();
          if (*r && c != '/') {
            pi = i;
            ni += rune.len;
            continue;
          }
        } else if (pc == '\\') {
          if (pi + 1 >= p.size()) return ErrBadPattern();
          if (p[pi + 1] == c) {
            pi += 2;
            ++ni;
            continue;
          }
        } else if (pc != '?' && pc == c) {
          ++pi;
          ++ni;
          continue;
        }
      }
    }
    // Mismatch: let the last '*' take one more character, unless that would cross a '/'.
    if (star_p != std::string_view::npos && star_n < name.size() && name[star_n] != '/') {
      star_n += vt::core::DecodeRune(name, star_n).len;
      pi = star_p;
      ni = star_n;
      continue;
    }
    if (Error e = CheckPattern(p, pi)) return e;
    return false;
  }
  return true;
}

namespace {

// dir joined with name, cleaned, as the matches of a pattern are given.
std::string Join(const std::string& dir, const std::string& name) {
  return vt::config::JoinClean({dir, name});
}

bool Exists(ifs::ReadOnlyFS& fs, const std::string& path) {
  if (path.empty()) return false;
  if (ifs::FS* full = fs.AsFS()) return full->Stat(path).ok();
  auto f = fs.Open(path);
  if (!f.ok()) return false;
  (void)(*f)->Close();
  return true;
}

// The entries of a directory in lexical order.
Result<std::vector<ifs::DirEntry>> ReadDirSorted(ifs::ReadOnlyFS& fs, const std::string& dir) {
  auto f = fs.Open(dir);
  if (!f.ok()) return f.error();
  Result<std::vector<ifs::DirEntry>> entries = (*f)->ReadDir();
  (void)(*f)->Close();
  if (!entries.ok()) return entries.error();
  std::sort(entries->begin(), entries->end(), [](auto& a, auto& b) { return a.name < b.name; });
  return entries;
}

// The same, or none when the directory cannot be read: a glob skips what it cannot list.
std::vector<ifs::DirEntry> List(ifs::ReadOnlyFS& fs, const std::string& dir) {
  Result<std::vector<ifs::DirEntry>> entries = ReadDirSorted(fs, dir);
  return entries.ok() ? std::move(*entries) : std::vector<ifs::DirEntry>{};
}

Error GlobInto(ifs::ReadOnlyFS& fs, const std::string& dir, std::string_view pattern,
               std::vector<std::string>& out) {
  for (const ifs::DirEntry& e : List(fs, dir)) {
    Result<bool> m = Match(pattern, e.name);
    if (!m.ok()) return m.error();
    if (*m) out.push_back(Join(dir, e.name));
  }
  return Error();
}

// "a/b/" → "a/b"; "/" stays; "" → ".".
std::string CleanGlobDir(const std::string& dir) {
  if (dir.empty()) return ".";
  if (dir == "/") return dir;
  return dir.substr(0, dir.size() - 1);
}

// Walks the tree below root: root first, then everything beneath in lexical order. Symbolic
// links are listed but not followed. A root that cannot be read is an error.
Error Walk(ifs::ReadOnlyFS& fs, const std::string& root, bool dirs, std::set<std::string>& into) {
  bool root_is_dir;
  if (ifs::FS* full = fs.AsFS()) {
    auto st = full->Stat(root);
    if (!st.ok()) return st.error();
    root_is_dir = st->IsDir();
  } else {
    auto f = fs.Open(root);
    if (!f.ok()) return f.error();
    auto st = (*f)->Stat();
    (void)(*f)->Close();
    if (!st.ok()) return st.error();
    root_is_dir = st->IsDir();
  }
  if (!root_is_dir || dirs) into.insert(root);
  if (!root_is_dir) return Error();
  // Depth first, children in lexical order.
  std::vector<std::pair<std::string, bool>> stack;
  auto push_children = [&](const std::string& dir) -> Error {
    Result<std::vector<ifs::DirEntry>> entries = ReadDirSorted(fs, dir);
    if (!entries.ok()) return entries.error();
    for (auto it = entries->rbegin(); it != entries->rend(); ++it) {
      stack.emplace_back(Join(dir, it->name), it->is_dir && !it->is_symlink);
    }
    return Error();
  };
  if (Error e = push_children(root)) return e;
  while (!stack.empty()) {
    auto [path, is_dir] = stack.back();
    stack.pop_back();
    if (!is_dir || dirs) into.insert(path);
    if (is_dir) {
      if (Error e = push_children(path)) return e;
    }
  }
  return Error();
}

Result<std::vector<std::string>> SuperGlobs(ifs::ReadOnlyFS& fs,
                                            const std::vector<std::string>& segments) {
  std::set<std::string> current = {""};
  for (size_t s = 0; s < segments.size(); ++s) {
    const bool last = s + 1 == segments.size();
    std::set<std::string> next;
    for (const std::string& m : current) {
      Result<std::vector<std::string>> found = Glob(fs, m + segments[s]);
      if (!found.ok()) return found.error();
      for (const std::string& path : *found) {
        if (Error e = Walk(fs, path, !last, next)) return e;
      }
    }
    current = std::move(next);
  }
  return std::vector<std::string>(current.begin(), current.end());
}

}  // namespace

Result<std::vector<std::string>> Glob(ifs::ReadOnlyFS& fs, const std::string& pattern) {
  // Check the whole pattern first, so a malformed one fails even where nothing exists.
  if (Error e = CheckGlobPattern(pattern)) return e;
  const size_t meta = pattern.find_first_of("*?[\\");
  if (meta == std::string::npos) {
    if (Exists(fs, pattern)) return std::vector<std::string>{pattern};
    return std::vector<std::string>{};
  }
  // The directory before the first pattern character is read as it is; from there on each
  // element is matched in the directories the elements before it matched, level by level.
  const size_t slash = pattern.rfind('/', meta);
  std::vector<std::string> matches = {
      CleanGlobDir(slash == std::string::npos ? "" : pattern.substr(0, slash + 1))};
  size_t start = slash == std::string::npos ? 0 : slash + 1;
  for (;;) {
    const size_t end = pattern.find('/', start);
    std::string_view element = std::string_view(pattern).substr(
        start, end == std::string::npos ? std::string::npos : end - start);
    std::vector<std::string> next;
    for (const std::string& dir : matches) {
      if (Error e = GlobInto(fs, dir, element, next)) return e;
    }
    matches = std::move(next);
    if (end == std::string::npos || matches.empty()) return matches;
    start = end + 1;
  }
}

Result<std::vector<std::string>> Globs(ifs::ReadOnlyFS& fs, const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const std::string& path : paths) {
    std::vector<std::string> segments;
    size_t start = 0;
    for (;;) {
      size_t at = path.find("**", start);
      if (at == std::string::npos) {
        segments.push_back(path.substr(start));
        break;
      }
      segments.push_back(path.substr(start, at - start));
      start = at + 2;
    }
    Result<std::vector<std::string>> expanded =
        segments.size() == 1 ? Glob(fs, path) : SuperGlobs(fs, segments);
    if (!expanded.ok()) return expanded.error();
    for (const std::string& p : *expanded) {
      if (seen.insert(p).second) out.push_back(p);
    }
    if (expanded->empty() && !HasMeta(path) && seen.insert(path).second) out.push_back(path);
  }
  return out;
}

}  // namespace morva::filepath
