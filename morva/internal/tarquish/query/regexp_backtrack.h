#pragma once

// A backtracking matcher for the successive searches of one text (find all, replace all), whose
// total work is linear in the text.
//
// RE2 keeps nothing from one search to the next, so a pattern whose preferred alternative looks
// ahead without matching ("a+b|a" on a long run of a's) makes each search read to the end of the
// text again. This matcher runs the same leftmost-first search as a depth-first walk over
// (instruction, position) pairs and remembers every pair from which no match can be reached:
// whether a match can be reached from a pair depends only on the text, never on where the search
// started, so the memory holds for every later search of the same text. Each pair is then walked
// at most once per search set, plus once more for the pairs at each match's end.
//
// It takes a subset of the syntax: literals, `.`, classes with ranges and negation, the Perl
// classes \d \w \s and their negations, groups (capturing, named, non-capturing), alternation,
// greedy and lazy repetition (* + ? {n} {n,} {n,m}), ^ $ \A \z \b \B, on valid UTF-8 text. A
// pattern with anything else (flags, Unicode classes, a repetition of what can match nothing,
// ...) is left to RE2, as is a text that is not valid UTF-8 or whose memory would be too large.
// Within the subset its matches and groups are RE2's.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace morva::tarquish::query {

class Backtracker {
 public:
  // The matcher of `pattern`, which RE2 has already accepted, or nullptr when the pattern is
  // outside the subset.
  static std::unique_ptr<const Backtracker> Compile(std::string_view pattern);

  // The capturing groups, plus one for the whole match.
  size_t groups() const { return groups_; }
  // The bytes the program takes.
  size_t bytes() const;

  // The successive searches of one text.
  class Search {
   public:
    // Bytes of memory a search of a text of `size` bytes needs.
    static uint64_t MemoryFor(const Backtracker& b, size_t size);

    Search(const Backtracker& b, std::string_view text);

    // The leftmost-first match that starts at or after `from` (at most the text's size): true
    // and the byte offsets of each group in caps (start and end; -1 for a group that took no
    // part), or false. Every call must start at or after the end of the previous match.
    bool Next(size_t from, std::vector<int64_t>& caps);

    // The (instruction, position) pairs walked so far.
    uint64_t visits() const { return visits_; }

   private:
    bool TryAt(size_t start, std::vector<int64_t>& caps);
    bool Visit(size_t pc, size_t pos);

    const Backtracker& b_;
    std::string_view text_;
    std::vector<uint64_t> seen_;  // a bit per (position, instruction)
    struct Job {
      uint32_t pc;  // explore pc at pos; or, for a restore, the group slot
      bool restore;
      int64_t pos;  // or, for a restore, the slot's former value
    };
    std::vector<Job> jobs_;
    uint64_t visits_ = 0;
  };

  struct Inst;
  struct Node;
  ~Backtracker();

 private:
  Backtracker() = default;

  std::vector<Inst> prog_;
  std::vector<std::pair<char32_t, char32_t>> ranges_;  // the classes' ranges, each class sorted
  size_t start_ = 0;
  size_t groups_ = 1;
  bool anchored_ = false;  // every match starts at the text's start
};

}  // namespace morva::tarquish::query
