#pragma once

// What one parse of mapping or interpolation text is allowed to cost, and how much it has spent.
//
// Nesting: brackets, literals, argument lists, tails and the bodies of if, match and lambda
// expressions (and imported files) share one depth counter. Past kMaxParseDepth the parse fails
// at the opening construct with "maximum nesting depth of 128 exceeded". The same bound holds for
// the query trees a parse builds: an operator chain or a chain of tails stands as many levels
// above its terms as it has links, so the deepest tree a parse can build is kMaxParseDepth
// nodes, and whatever walks it (evaluation, comparison, destruction) recurses at most that far.
//
// Steps: every grammar rule applied counts one step. The budget grows with the text parsed
// (imported files included), so an ordinary mapping never meets it, while a text that sends the
// parser around in circles ends with "mapping too complex to parse".
//
// Either failure is final: once a limit is met, every further rule fails the same way, and the
// parse returns that failure whatever the combinators around it made of it.
//
// A parse runs on one thread and is found from the rules through Current(). A parse started
// while another runs on the same thread (a mapping text given as a constant to a method that
// parses it) keeps counting nesting where the outer parse stands, so the two together stay
// within the native stack the bound was measured for.

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "morva/internal/tarquish/parser/error.h"
#include "morva/internal/tarquish/text/runes.h"

namespace morva::tarquish::parser {

// The deepest nesting a parse accepts. The deepest accepted text of every construct parses
// within a quarter of an 8 MiB thread stack (the default stack of a thread, and the smallest a
// parse runs on) in the sanitizer build, where a level of object literals costs about 14 KB;
// a release build needs about 4 KB a level. parse_limits_test measures both.
inline constexpr int64_t kMaxParseDepth = 128;
// The step budget of a parse: a fixed allowance and a number of steps per code point parsed.
inline constexpr uint64_t kStepBase = 20000;
inline constexpr uint64_t kStepsPerRune = 32;
// The most bytes all imports of one parse may read together.
inline constexpr size_t kImportBytesPerParse = size_t{8} << 20;

class ParseState {
 public:
  // Starts a parse of text (its code points count towards the budget) on this thread.
  explicit ParseState(const text::Runes& text);
  ~ParseState();
  ParseState(const ParseState&) = delete;
  ParseState& operator=(const ParseState&) = delete;

  // The parse running on this thread, or nullptr.
  static ParseState* Current();

  // One rule applied at `at`: nullptr, or the failure to return.
  ErrorPtr Step(const text::Runes& at);
  // Enters a nested construct opened at `at`: nullptr, or the failure to return (then the
  // construct was not entered). Leave must follow a successful Enter.
  ErrorPtr Enter(const text::Runes& at);
  void Leave() { --depth_; }
  // The failure for a construct opened at `at` whose tree would stand `levels` above where it is.
  ErrorPtr CheckHeight(const text::Runes& at, int64_t levels);

  // More text to parse (an imported file of `bytes` bytes): more budget, and the file is kept
  // for as long as the parse runs; the error when the imports of the parse read too much.
  vt::core::Error AddImport(size_t bytes, const text::Runes& content);

  // The first limit the parse met, or nullptr.
  const ErrorPtr& aborted() const { return aborted_; }
  // The limit was met while parsing `content`, the file that the import clause at `at` names as
  // `path`: from now on the parse fails at that clause, with the failure inside the file as the
  // import's cause, so it is reported in the file where it happened and at the clause in the
  // text that imported it ("failed to parse import 'lib.tq': line 3 char 9: ...").
  void AbortedInImport(const text::Runes& at, const std::string& path, const text::Runes& content);
  uint64_t steps() const { return steps_; }
  uint64_t budget() const { return budget_; }
  int64_t depth() const { return depth_; }
  // The deepest (nesting plus tree height) any construct reached so far.
  int64_t peak() const { return peak_; }
  void set_peak(int64_t p) { peak_ = p; }
  // The least native stack left at any construct entered so far.
  size_t least_stack() const { return least_stack_; }

  // Failed readings of object literals, by position and by the labels in scope. A reading that
  // failed without a cause fails the same way at any depth (limits fail with a cause, and end
  // the parse), so the depth is no part of the key.
  struct MemoKey {
    const char32_t* at;  // the position, in whichever text it lies
    const void* labels;
    friend bool operator==(const MemoKey&, const MemoKey&) = default;
    template <class H>
    friend H AbslHashValue(H h, const MemoKey& k) {
      return H::combine(std::move(h), k.at, k.labels);
    }
  };
  // A copy of the failure remembered for key, or nullptr.
  ErrorPtr Recall(const MemoKey& key) const;
  void Remember(const MemoKey& key, const Error& failure);

 private:
  ErrorPtr Abort(const text::Runes& at, std::string why);
  ErrorPtr Again() const;

  ParseState* outer_;
  int64_t depth_;
  int64_t peak_;
  uint64_t steps_ = 0;
  uint64_t budget_;
  size_t import_bytes_ = 0;
  size_t least_stack_;
  ErrorPtr aborted_;
  absl::flat_hash_map<MemoKey, Error> memo_;
  std::vector<text::Runes> imported_;
};

// Keeps the depth entered for the life of the guard.
class Nest {
 public:
  Nest(ParseState* st, const text::Runes& at) : st_(st), err_(st->Enter(at)) {}
  ~Nest() {
    if (err_ == nullptr) st_->Leave();
  }
  Nest(const Nest&) = delete;
  Nest& operator=(const Nest&) = delete;
  // The failure to return instead of parsing the construct, or nullptr.
  const ErrorPtr& err() const { return err_; }

 private:
  ParseState* st_;
  ErrorPtr err_;
};

// Measures how deep the trees built while it lives reach; a construct that wraps them in further
// levels (an operator chain, a chain of tails) adds those when the scope ends.
class HeightScope {
 public:
  explicit HeightScope(ParseState* st) : st_(st), saved_(st->peak()) { st->set_peak(st->depth()); }
  ~HeightScope() {
    const int64_t reached = st_->peak() + levels_;
    st_->set_peak(saved_ > reached ? saved_ : reached);
  }
  HeightScope(const HeightScope&) = delete;
  HeightScope& operator=(const HeightScope&) = delete;
  // The construct now stands `levels` above its parts: the failure to return when that is too
  // deep, or nullptr.
  ErrorPtr Wrap(const text::Runes& at, int64_t levels) {
    levels_ = levels;
    return st_->CheckHeight(at, levels);
  }

 private:
  ParseState* st_;
  int64_t saved_;
  int64_t levels_ = 0;
};

}  // namespace morva::tarquish::parser
