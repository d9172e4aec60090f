/*
 * Compiles a regular expression into a small program and searches text with it by backtracking,
 * recording where each group matched. Backtracker::Compile parses the pattern into a tree of nodes
 * and emits instructions from the pattern's end back to its start; it returns null for anything
 * outside the supported subset or over the limits. A Search runs the program over one text and
 * marks each pair of instruction and position it has tried. Those marks outlive a single Next
 * call, so successive calls must move forward, starting at the previous match's end or later.
 */
#include "morva/internal/tarquish/query/regexp_backtrack.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <utility>

#include "pkg/core/utf8.h"

namespace morva::tarquish::query {

using Range = std::pair<char32_t, char32_t>;
using Ranges = std::vector<Range>;

// Only kRunes consumes text. kSplit and kSave leave work on the job stack, the assertions test the
// current position, and kMatch ends the search.
enum class Op : uint8_t { kRunes, kSplit, kSave, kBeginText, kEndText, kWord, kNotWord, kMatch };

// Links are indexes and not pointers, because the program vector may reallocate while it grows.
struct Backtracker::Inst {
  Op op;
  uint32_t x = 0;  // next; for a split, the preferred branch
  uint32_t y = 0;  // a split's other branch; kSave: the slot; kRunes: end of its ranges
  uint32_t r = 0;  // kRunes: start of its ranges
};

// A kConcat without subs matches the empty string; that is how the empty branch of a| is held.
struct Backtracker::Node {
  enum Type { kRunes, kConcat, kAlternate, kRepeat, kCapture, kGroup, kAssert } type = kRunes;
  Ranges ranges;
  std::vector<Node> subs;
  int min = 0, max = 0;  // kRepeat; max -1 for no bound
  bool greedy = true;
  int capture = 0;  // kCapture: the group's number
  Op assertion = Op::kMatch;
};

namespace {

using Node = Backtracker::Node;
using Inst = Backtracker::Inst;

constexpr size_t kMaxPatternBytes = 4096;
// Each group adds a level: 64 nested groups parse and a 65th fails. This also bounds the recursion
// of the functions that walk the finished tree.
constexpr int kMaxNesting = 64;
constexpr int kMaxRepeat = 1000;
constexpr size_t kMaxInstructions = 4096;
constexpr char32_t kMaxRune = 0x10FFFF;

// ASCII only: the bytes of a multi-byte UTF-8 character count as non-word, so \b holds between a
// letter and such a character.
bool IsWordByte(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

// Sorts the ranges and merges those that overlap or touch, as Negate and the binary search in
// TryAt require. For example a-c, b-f and g become the single range a-g.
Ranges Normalize(Ranges r) {
  std::sort(r.begin(), r.end());
  Ranges out;
  for (const Range& x : r) {
    if (!out.empty() && x.first <= out.back().second + 1) {
      out.back().second = std::max(out.back().second, x.second);
    } else {
      out.push_back(x);
    }
  }
  return out;
}

// Emits the gaps between sorted, disjoint ranges. For 0-9 that gives 0 to '/' and ':' to kMaxRune.
// Negating the full set gives no ranges, which matches no character.
Ranges Negate(const Ranges& sorted) {
  Ranges out;
  char32_t next = 0;
  for (const Range& x : sorted) {
    if (x.first > next) out.push_back({next, x.first - 1});
    next = x.second + 1;
  }
  if (next <= kMaxRune) out.push_back({next, kMaxRune});
  return out;
}

// The ranges of a Perl class letter (d, w, s and their capitals), or nullopt.
std::optional<Ranges> PerlClass(char c) {
  Ranges r;
  // Setting bit 0x20 folds a capital to lower case, so \D finds the ranges of \d and is negated
  // below.
  switch (c | 0x20) {
    case 'd':
      r = {{'0', '9'}};
      break;
    case 'w':
      r = {{'0', '9'}, {'A', 'Z'}, {'_', '_'}, {'a', 'z'}};
      break;
    // Tab and newline, form feed and carriage return, and space; the vertical tab between the two
    // pairs is not included.
    case 's':
      r = {{'\t', '\n'}, {'\f', '\r'}, {' ', ' '}};
      break;
    default:
      return std::nullopt;
  }
  if (c >= 'A' && c <= 'Z') return Negate(Normalize(r));
  return r;
}

// A recursive-descent reader of the subset; any construct outside it makes it fail.
class Parser {
 public:
  explicit Parser(std::string_view p) : p_(p) {}

  std::optional<Node> Parse() {
    std::optional<Node> n = Alternation(0);
    // An unmatched ')' ends the outermost concatenation early, so the leftover input is what
    // reveals it.
    if (!n || pos_ != p_.size()) return std::nullopt;
    return n;
  }
  int captures() const { return captures_; }

 private:
  bool AtEnd() const { return pos_ >= p_.size(); }
  // Callers must check AtEnd first.
  char Peek() const { return p_[pos_]; }

  std::optional<char32_t> Rune() {
    const vt::core::DecodedRune r = vt::core::DecodeRune(p_, pos_);
    if (r.rune < 0) return std::nullopt;
    pos_ += r.len;
    return static_cast<char32_t>(r.rune);
  }

  std::optional<Node> Alternation(int depth) {
    if (depth > kMaxNesting) return std::nullopt;
    Node alt;
    alt.type = Node::kAlternate;
    for (;;) {
      std::optional<Node> c = Concatenation(depth);
      if (!c) return std::nullopt;
      alt.subs.push_back(std::move(*c));
      if (AtEnd() || Peek() != '|') break;
      ++pos_;
    }
    // A lone branch is returned without a wrapper, so an alternation node always has at least two
    // subs.
    if (alt.subs.size() == 1) return std::move(alt.subs[0]);
    return alt;
  }

  std::optional<Node> Concatenation(int depth) {
    Node cat;
    cat.type = Node::kConcat;
    while (!AtEnd() && Peek() != '|' && Peek() != ')') {
      std::optional<Node> atom = Atom(depth);
      if (!atom) return std::nullopt;
      // A repetition operator applies to the one atom before it: in ab* only b repeats.
      std::optional<Node> piece = Repetition(std::move(*atom));
      if (!piece) return std::nullopt;
      cat.subs.push_back(std::move(*piece));
    }
    return cat;
  }

  std::optional<int> Count() {
    const size_t start = pos_;
    int n = 0;
    while (!AtEnd() && Peek() >= '0' && Peek() <= '9') {
      n = n * 10 + (Peek() - '0');
      // Testing inside the loop keeps n from overflowing on a long run of digits; 1000 passes and
      // 1001 fails.
      if (n > kMaxRepeat) return std::nullopt;
      ++pos_;
    }
    // A count with a leading zero makes the braces literal text for RE2: left to it.
    if (pos_ == start || (pos_ - start > 1 && p_[start] == '0')) return std::nullopt;
    return n;
  }

  std::optional<Node> Repetition(Node atom) {
    if (AtEnd()) return atom;
    Node rep;
    rep.type = Node::kRepeat;
    const char c = Peek();
    if (c == '*' || c == '+' || c == '?') {
      ++pos_;
      rep.min = c == '+' ? 1 : 0;
      rep.max = c == '?' ? 1 : -1;
    } else if (c == '{') {
      // {2,5} gives min 2 and max 5, {2,} gives max -1, and {2} gives 2 for both. {,5} fails
      // because Count needs at least one digit.
      ++pos_;
      std::optional<int> lo = Count();
      if (!lo || AtEnd()) return std::nullopt;
      rep.min = *lo;
      rep.max = *lo;
      if (Peek() == ',') {
        ++pos_;
        rep.max = -1;
        if (!AtEnd() && Peek() != '}') {
          std::optional<int> hi = Count();
          if (!hi || *hi < *lo) return std::nullopt;
          rep.max = *hi;
        }
      }
      if (AtEnd() || Peek() != '}') return std::nullopt;
      ++pos_;
    } else {
      return atom;
    }
    if (!AtEnd() && Peek() == '?') {
      rep.greedy = false;
      ++pos_;
    }
    // A second repetition operator, or one of something that may match nothing, is left out.
    if (!AtEnd() && (Peek() == '*' || Peek() == '+' || Peek() == '?' || Peek() == '{')) {
      return std::nullopt;
    }
    // An empty pass through the body would return to the loop's split at the same position, where
    // Visit ends the path.
    if (CanBeEmpty(atom)) return std::nullopt;
    rep.subs.push_back(std::move(atom));
    return rep;
  }

  // A sequence can be empty only if all its parts can, an alternation if any branch can: ab?
  // cannot, a|b? can. An empty sequence counts as empty, so ()* is refused.
  static bool CanBeEmpty(const Node& n) {
    switch (n.type) {
      case Node::kRunes:
        return false;
      case Node::kAssert:
        return true;
      case Node::kConcat:
        return std::all_of(n.subs.begin(), n.subs.end(), CanBeEmpty);
      case Node::kAlternate:
        return std::any_of(n.subs.begin(), n.subs.end(), CanBeEmpty);
      case Node::kRepeat:
        return n.min == 0 || CanBeEmpty(n.subs[0]);
      case Node::kCapture:
      case Node::kGroup:
        return CanBeEmpty(n.subs[0]);
    }
    return true;
  }

  static Node Runes(Ranges r) {
    Node n;
    n.type = Node::kRunes;
    n.ranges = Normalize(std::move(r));
    return n;
  }

  static Node Assert(Op op) {
    Node n;
    n.type = Node::kAssert;
    n.assertion = op;
    return n;
  }

  std::optional<Node> Atom(int depth) {
    const char c = Peek();
    switch (c) {
      case '(':
        return Group(depth);
      case '[':
        return Class();
      case '.':
        ++pos_;
        return Runes({{0, '\n' - 1}, {'\n' + 1, kMaxRune}});
      case '^':
        ++pos_;
        return Assert(Op::kBeginText);
      case '$':
        ++pos_;
        return Assert(Op::kEndText);
      case '\\':
        return Escape();
      case '*':
      case '+':
      case '?':
      case '{':
        return std::nullopt;
      default: {
        std::optional<char32_t> r = Rune();
        if (!r) return std::nullopt;
        return Runes({{*r, *r}});
      }
    }
  }

  std::optional<Node> Group(int depth) {
    ++pos_;
    Node g;
    g.type = Node::kCapture;
    if (!AtEnd() && Peek() == '?') {
      const std::string_view rest = p_.substr(pos_);
      if (rest.starts_with("?:")) {
        g.type = Node::kGroup;
        pos_ += 2;
      } else if (rest.starts_with("?P<") || rest.starts_with("?<")) {
        const size_t close = p_.find('>', pos_);
        if (close == std::string_view::npos) return std::nullopt;
        pos_ = close + 1;
      } else {
        return std::nullopt;  // flags
      }
    }
    // The number is taken before the inside is parsed, so groups count by opening parenthesis: in
    // (a(b)) the outer one is 1 and the inner one 2.
    if (g.type == Node::kCapture) g.capture = ++captures_;
    std::optional<Node> inner = Alternation(depth + 1);
    if (!inner || AtEnd() || Peek() != ')') return std::nullopt;
    ++pos_;
    g.subs.push_back(std::move(*inner));
    return g;
  }

  // An escape outside a class: a Perl class, an assertion or one character.
  std::optional<Node> Escape() {
    if (pos_ + 1 >= p_.size()) return std::nullopt;
    const char e = p_[pos_ + 1];
    static constexpr std::pair<char, Op> kAssertions[] = {
        {'b', Op::kWord}, {'B', Op::kNotWord}, {'A', Op::kBeginText}, {'z', Op::kEndText}};
    for (const auto& [letter, op] : kAssertions) {
      if (e == letter) {
        pos_ += 2;
        return Assert(op);
      }
    }
    if (std::optional<Ranges> r = PerlClass(e)) {
      pos_ += 2;
      return Runes(std::move(*r));
    }
    std::optional<char32_t> r = EscapedRune();
    if (!r) return std::nullopt;
    return Runes({{*r, *r}});
  }

  // The character of an escape such as \n, \x41, \x{1F600} or \. (pos_ at the backslash).
  std::optional<char32_t> EscapedRune() {
    if (pos_ + 1 >= p_.size()) return std::nullopt;
    const char e = p_[pos_ + 1];
    pos_ += 2;
    switch (e) {
      case 'a':
        return 7;
      case 'f':
        return '\f';
      case 't':
        return '\t';
      case 'n':
        return '\n';
      case 'r':
        return '\r';
      case 'v':
        return '\v';
      case 'x':
        return Hex();
      default:
        break;
    }
    // Escaped ASCII punctuation stands for itself. Digits and unlisted letters fail, which keeps
    // out back-references such as \1; the visited marks in Search rely on their absence.
    const auto u = static_cast<unsigned char>(e);
    if (u < 0x80 && std::ispunct(u)) return u;
    return std::nullopt;
  }

  std::optional<char32_t> Hex() {
    auto digit = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    char32_t v = 0;
    if (!AtEnd() && Peek() == '{') {
      ++pos_;
      size_t n = 0;
      // Six digits at most, so v cannot overflow before the range check below. \x{1F600} takes
      // five passes, and the loop stops at the closing brace.
      for (; !AtEnd() && Peek() != '}'; ++pos_, ++n) {
        const int d = digit(Peek());
        if (d < 0 || n >= 6) return std::nullopt;
        v = v * 16 + static_cast<char32_t>(d);
      }
      if (AtEnd() || n == 0) return std::nullopt;
      ++pos_;
    } else {
      for (int i = 0; i < 2; ++i, ++pos_) {
        const int d = AtEnd() ? -1 : digit(Peek());
        if (d < 0) return std::nullopt;
        v = v * 16 + static_cast<char32_t>(d);
      }
    }
    // Surrogates are not characters and have no valid UTF-8 form.
    if (v > kMaxRune || (v >= 0xD800 && v < 0xE000)) return std::nullopt;
    return v;
  }

  std::optional<Node> Class() {
    ++pos_;
    bool negated = false;
    if (!AtEnd() && Peek() == '^') {
      negated = true;
      ++pos_;
    }
    // A leading ']' and the POSIX classes are left out.
    if (AtEnd() || Peek() == ']') return std::nullopt;
    Ranges r;
    while (!AtEnd() && Peek() != ']') {
      if (Peek() == '[' && pos_ + 1 < p_.size() && p_[pos_ + 1] == ':') return std::nullopt;
      if (Peek() == '\\' && pos_ + 1 < p_.size()) {
        if (std::optional<Ranges> perl = PerlClass(p_[pos_ + 1])) {
          pos_ += 2;
          r.insert(r.end(), perl->begin(), perl->end());
          continue;
        }
      }
      std::optional<char32_t> lo = ClassRune();
      if (!lo) return std::nullopt;
      char32_t hi = *lo;
      // A '-' right before ']' is an ordinary character, so [a-] holds a and '-'. In [a-f] it
      // joins two ends, which must be in ascending order.
      if (pos_ + 1 < p_.size() && Peek() == '-' && p_[pos_ + 1] != ']') {
        ++pos_;
        std::optional<char32_t> h = ClassRune();
        if (!h || *h < *lo) return std::nullopt;
        hi = *h;
      }
      r.push_back({*lo, hi});
    }
    if (AtEnd()) return std::nullopt;
    ++pos_;
    Ranges sorted = Normalize(std::move(r));
    // Negate needs sorted input, hence the Normalize before it.
    return Runes(negated ? Negate(sorted) : sorted);
  }

  std::optional<char32_t> ClassRune() {
    if (AtEnd()) return std::nullopt;
    if (Peek() == '\\') return EscapedRune();
    if (Peek() == '[') return std::nullopt;
    return Rune();
  }

  std::string_view p_;
  size_t pos_ = 0;
  int captures_ = 0;
};

// Emits the program backwards: each node is compiled with the instruction that follows it.
class Compiler {
 public:
  Compiler(std::vector<Inst>& prog, Ranges& ranges) : prog_(prog), ranges_(ranges) {}

  // The entry of `n` followed by `next`; nullopt when the program grows too large.
  std::optional<uint32_t> Compile(const Node& n, uint32_t next) {
    // Tested on entry only, so the last instructions emitted can pass the limit;
    // Backtracker::Compile tests the size again at the end.
    if (prog_.size() > kMaxInstructions) return std::nullopt;
    switch (n.type) {
      case Node::kRunes: {
        const auto r = static_cast<uint32_t>(ranges_.size());
        ranges_.insert(ranges_.end(), n.ranges.begin(), n.ranges.end());
        return Emit({Op::kRunes, next, static_cast<uint32_t>(ranges_.size()), r});
      }
      case Node::kAssert:
        return Emit({n.assertion, next});
      case Node::kConcat: {
        // Going from the last part to the first gives each part the entry of its successor. With
        // no parts the result is next itself and nothing is emitted.
        uint32_t at = next;
        for (auto it = n.subs.rbegin(); it != n.subs.rend(); ++it) {
          std::optional<uint32_t> e = Compile(*it, at);
          if (!e) return std::nullopt;
          at = *e;
        }
        return at;
      }
      case Node::kAlternate: {
        // For a|b|c this compiles c, then b with a split preferring b over c, then a with a split
        // preferring a over that split. Earlier branches are thus tried first.
        std::optional<uint32_t> at = Compile(n.subs.back(), next);
        for (size_t i = n.subs.size() - 1; at && i-- > 0;) {
          std::optional<uint32_t> e = Compile(n.subs[i], next);
          if (!e) return std::nullopt;
          at = Emit({Op::kSplit, *e, *at});
        }
        return at;
      }
      case Node::kCapture: {
        // Group 1 uses slots 2 and 3; slots 0 and 1 hold the whole match and are written by
        // kMatch. The closing save is emitted first because the body has to lead to it.
        const uint32_t close = Emit({Op::kSave, next, static_cast<uint32_t>(2 * n.capture + 1)});
        std::optional<uint32_t> body = Compile(n.subs[0], close);
        if (!body) return std::nullopt;
        return Emit({Op::kSave, *body, static_cast<uint32_t>(2 * n.capture)});
      }
      case Node::kGroup:
        return Compile(n.subs[0], next);
      case Node::kRepeat:
        return Repeat(n, next);
    }
    return std::nullopt;
  }

 private:
  uint32_t Emit(Inst i) {
    prog_.push_back(i);
    return static_cast<uint32_t>(prog_.size() - 1);
  }

  // A split that prefers `more` when greedy, `next` when not.
  Inst Choice(bool greedy, uint32_t more, uint32_t next) {
    return greedy ? Inst{Op::kSplit, more, next} : Inst{Op::kSplit, next, more};
  }

  // x{n,m} as n copies of x followed by m-n nested optional ones (x(x(x)?)?)?; x{n,} as n-1
  // copies followed by x+ (x* when n is 0).
  std::optional<uint32_t> Repeat(const Node& n, uint32_t next) {
    const Node& x = n.subs[0];
    uint32_t at = next;
    int copies = n.min;
    if (n.max < 0) {
      // The body must jump back to the split, and the split needs the body's entry, so the split
      // is emitted blank and filled in afterwards.
      const uint32_t loop = Emit({Op::kSplit});
      std::optional<uint32_t> body = Compile(x, loop);
      if (!body) return std::nullopt;
      prog_[loop] = Choice(n.greedy, *body, next);
      // Entering at the body makes the first pass compulsory (x+); entering at the split lets it
      // be skipped (x*). For a{3,} two more copies are then put in front.
      at = n.min == 0 ? loop : *body;
      copies = n.min == 0 ? 0 : n.min - 1;
    } else {
      // For a{2,4} this loop emits two optional copies, the second reachable only through the
      // first, and the loop below puts two compulsory copies in front. Each skip goes straight to
      // next.
      for (int i = n.min; i < n.max; ++i) {
        std::optional<uint32_t> body = Compile(x, at);
        if (!body) return std::nullopt;
        at = Emit(Choice(n.greedy, *body, next));
      }
    }
    for (int i = 0; i < copies; ++i) {
      std::optional<uint32_t> body = Compile(x, at);
      if (!body) return std::nullopt;
      at = *body;
    }
    return at;
  }

  std::vector<Inst>& prog_;
  Ranges& ranges_;
};

// True only when every way into the pattern begins with a start-of-text assertion: ^a|^b
// qualifies, ^a|b does not. A false answer is always correct, since it merely gives up the early
// stop in Next.
bool StartsAnchored(const Node& n) {
  switch (n.type) {
    case Node::kAssert:
      return n.assertion == Op::kBeginText;
    case Node::kConcat:
      return !n.subs.empty() && StartsAnchored(n.subs[0]);
    case Node::kCapture:
    case Node::kGroup:
      return StartsAnchored(n.subs[0]);
    case Node::kAlternate:
      return std::all_of(n.subs.begin(), n.subs.end(), StartsAnchored);
    default:
      return false;
  }
}

}  // namespace

// Defined here because destroying the program vector needs the complete Inst type.
Backtracker::~Backtracker() = default;

size_t Backtracker::bytes() const {
  return sizeof(*this) + prog_.size() * sizeof(Inst) + ranges_.size() * sizeof(Range);
}

std::unique_ptr<const Backtracker> Backtracker::Compile(std::string_view pattern) {
  if (pattern.size() > kMaxPatternBytes || !vt::core::IsValidUTF8(pattern)) return nullptr;
  Parser parser(pattern);
  std::optional<Node> tree = parser.Parse();
  if (!tree) return nullptr;
  std::unique_ptr<Backtracker> b(new Backtracker());
  b->groups_ = static_cast<size_t>(parser.captures()) + 1;
  b->anchored_ = StartsAnchored(*tree);
  // The final match sits at index 0, which is why the whole tree is compiled with 0 as its
  // successor.
  b->prog_.push_back({Op::kMatch});
  Compiler c(b->prog_, b->ranges_);
  std::optional<uint32_t> start = c.Compile(*tree, 0);
  if (!start || b->prog_.size() > kMaxInstructions) return nullptr;
  b->start_ = *start;
  return b;
}

// One bit for each instruction at each position, the end of the text included, rounded up to
// 8-byte words. With 20 instructions and 10 bytes of text that is 220 bits, so 4 words or 32
// bytes.
uint64_t Backtracker::Search::MemoryFor(const Backtracker& b, size_t size) {
  const uint64_t bits = (static_cast<uint64_t>(size) + 1) * b.prog_.size();
  return (bits + 63) / 64 * 8;
}

Backtracker::Search::Search(const Backtracker& b, std::string_view text)
    : b_(b), text_(text), seen_(MemoryFor(b, text.size()) / 8) {}

// Marks a pair and returns false if it was already marked. What follows a pair depends on the
// instruction and position alone, not on captures or the starting point, so a pair that failed
// once would fail again.
bool Backtracker::Search::Visit(size_t pc, size_t pos) {
  const size_t bit = pos * b_.prog_.size() + pc;
  uint64_t& word = seen_[bit / 64];
  const uint64_t mask = uint64_t{1} << (bit % 64);
  if ((word & mask) != 0) return false;
  word |= mask;
  ++visits_;
  return true;
}

bool Backtracker::Search::Next(size_t from, std::vector<int64_t>& caps) {
  caps.assign(2 * b_.groups_, -1);
  // The end of the text is a valid start too, since an empty match may lie there.
  for (size_t s = from; s <= text_.size(); ++s) {
    // An anchored pattern can match only from position 0, so a later call returns at once.
    if (b_.anchored_ && s > 0) return false;
    if (TryAt(s, caps)) return true;
  }
  return false;
}

// Explores paths depth first, in order of preference, so the first kMatch reached is the preferred
// match and not necessarily the longest.
bool Backtracker::Search::TryAt(size_t start, std::vector<int64_t>& caps) {
  const std::string_view t = text_;
  jobs_.clear();
  jobs_.push_back({static_cast<uint32_t>(b_.start_), false, static_cast<int64_t>(start)});
  while (!jobs_.empty()) {
    const Job job = jobs_.back();
    jobs_.pop_back();
    // Reaching this entry means everything tried after the save has failed, so the slot gets its
    // old value back. Here pc holds a slot number, not an instruction.
    if (job.restore) {
      caps[job.pc] = job.pos;
      continue;
    }
    size_t pc = job.pc;
    auto pos = static_cast<size_t>(job.pos);
    for (;;) {
      if (!Visit(pc, pos)) break;
      const Inst& in = b_.prog_[pc];
      bool go = true;
      switch (in.op) {
        case Op::kRunes: {
          if (pos >= t.size()) {
            go = false;
            break;
          }
          const vt::core::DecodedRune r = vt::core::DecodeRune(t, pos);
          // A negative rune, as from an undecodable byte, turns into a number above kMaxRune and
          // so lies in no range.
          const auto rune = static_cast<char32_t>(r.rune);
          const Range* lo = b_.ranges_.data() + in.r;
          const Range* hi = b_.ranges_.data() + in.y;
          // Finds the first range that starts after the rune; the one before it is the only
          // candidate. For 'b' in \w that candidate is a-z.
          const Range* it = std::upper_bound(
              lo, hi, rune, [](char32_t v, const Range& x) { return v < x.first; });
          go = it != lo && rune <= (it - 1)->second;
          pos += r.len;
          break;
        }
        case Op::kSplit:
          // The other branch waits on the stack with the current position while the loop goes on
          // with the preferred one.
          jobs_.push_back({in.y, false, static_cast<int64_t>(pos)});
          break;
        case Op::kSave:
          // The undo entry lies above the older alternatives, so the slot is restored before any
          // of them runs.
          jobs_.push_back({in.y, true, caps[in.y]});
          caps[in.y] = static_cast<int64_t>(pos);
          break;
        case Op::kBeginText:
          go = pos == 0;
          break;
        case Op::kEndText:
          go = pos == t.size();
          break;
        case Op::kWord:
        case Op::kNotWord: {
          // Looks at the whole text and not just the part from the search's start, so resuming in
          // mid-word does not create a boundary.
          const bool before = pos > 0 && IsWordByte(static_cast<unsigned char>(t[pos - 1]));
          const bool after = pos < t.size() && IsWordByte(static_cast<unsigned char>(t[pos]));
          // At position 2 of "ab c" the sides differ, so \b holds; at position 1 both are word
          // bytes, so \B holds.
          go = (before != after) == (in.op == Op::kWord);
          break;
        }
        case Op::kMatch: {
          caps[0] = static_cast<int64_t>(start);
          caps[1] = static_cast<int64_t>(pos);
          // The pairs at the match's end may lie on its own path, which did not fail: the next
          // search, which starts there, walks them again.
          const size_t n = b_.prog_.size();
          for (size_t bit = pos * n; bit < (pos + 1) * n; ++bit) {
            seen_[bit / 64] &= ~(uint64_t{1} << (bit % 64));
          }
          return true;
        }
      }
      if (!go) break;
      pc = in.x;
    }
  }
  // By now every undo entry has run, so the slots are back to -1 for the next start.
  return false;
}

}  // namespace morva::tarquish::query
