#pragma once

// For the tests and the fuzz target of the backtracking matcher: every match of the successive
// searches of a text, by the matcher and by RE2, to be compared.

#include <re2/re2.h>

#include <cstdint>
#include <string_view>
#include <vector>

#include "morva/internal/tarquish/query/regexp_backtrack.h"

namespace morva::tarquish::query {

// Each match as its groups' offsets, the successive searches moving on as the find-all methods do
// (an empty match moves one character on, and one right after the previous match is dropped).
using Matches = std::vector<std::vector<int64_t>>;

inline size_t Width(std::string_view s, size_t pos) {
  const auto c = static_cast<unsigned char>(s[pos]);
  return c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
}

template <class Find>
Matches All(std::string_view s, Find find) {
  Matches out;
  std::vector<int64_t> caps;
  size_t pos = 0;
  int64_t prev_end = -1;
  while (pos <= s.size() && find(pos, caps)) {
    const int64_t start = caps[0], end = caps[1];
    const bool accept = !(end == static_cast<int64_t>(pos) && start == prev_end);
    pos = end == static_cast<int64_t>(pos) ? pos + (pos < s.size() ? Width(s, pos) : 1)
                                           : static_cast<size_t>(end);
    prev_end = end;
    if (accept) out.push_back(caps);
  }
  return out;
}

inline Matches WithRE2(const re2::RE2& re, std::string_view s) {
  const int n = re.NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> g(static_cast<size_t>(n));
  return All(s, [&](size_t pos, std::vector<int64_t>& caps) {
    if (!re.Match(re2::StringPiece(s.data(), s.size()), pos, s.size(), re2::RE2::UNANCHORED,
                  g.data(), n)) {
      return false;
    }
    caps.clear();
    for (const re2::StringPiece& p : g) {
      caps.push_back(p.data() == nullptr ? -1 : p.data() - s.data());
      caps.push_back(p.data() == nullptr ? -1 : p.data() - s.data() + p.size());
    }
    return true;
  });
}

inline Matches WithBacktracker(const Backtracker& b, std::string_view s,
                               uint64_t* visits = nullptr) {
  Backtracker::Search search(b, s);
  Matches m =
      All(s, [&](size_t pos, std::vector<int64_t>& caps) { return search.Next(pos, caps); });
  if (visits != nullptr) *visits = search.visits();
  return m;
}

}  // namespace morva::tarquish::query
