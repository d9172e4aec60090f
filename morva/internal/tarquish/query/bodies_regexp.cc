// The regular-expression methods: re_match, re_find_all, re_find_all_submatch, re_find_object,
// re_find_all_object and re_replace_all (with its twin re_replace), on RE2.
//
// A literal pattern is compiled once, when its call site is built. A pattern given as a query
// makes the call site be rebuilt at every evaluation, so compilations go through a process-wide
// cache bounded in entries and bytes; each compiled program has an explicit memory budget. The
// successive searches of one text run on the memoising backtracker where the pattern and the
// text allow (see regexp_backtrack.h), else on RE2.

#include <re2/re2.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "morva/internal/tarquish/query/builtin_bodies.h"
#include "morva/internal/tarquish/query/number_ops.h"
#include "morva/internal/tarquish/query/regexp_backtrack.h"
#include "morva/internal/value/type.h"
#include "pkg/core/sprintf.h"
#include "pkg/core/utf8.h"

namespace morva::tarquish::query {

using value::Array;
using value::Bytes;
using value::Kind;
using value::Object;
using value::Value;
using vt::core::Sprintf;

namespace {

constexpr int64_t kProgramMemory = 8 << 20;  // per compiled pattern
constexpr size_t kCacheEntries = 1024;
constexpr size_t kCacheBytes = 64 << 20;

using Regexp = std::shared_ptr<const re2::RE2>;
using Memo = std::shared_ptr<const Backtracker>;

// A pattern compiled for RE2, and for the backtracker when it takes the pattern.
struct Compiled {
  Regexp re;
  Memo memo;
};

std::string_view CompileReason(re2::RE2::ErrorCode code) {
  switch (code) {
    case re2::RE2::ErrorMissingParen:
      return "missing closing )";
    case re2::RE2::ErrorUnexpectedParen:
      return "unexpected )";
    case re2::RE2::ErrorMissingBracket:
      return "missing closing ]";
    case re2::RE2::ErrorBadEscape:
      return "invalid escape sequence";
    case re2::RE2::ErrorBadCharClass:
      return "invalid character class";
    case re2::RE2::ErrorBadCharRange:
      return "invalid character class range";
    case re2::RE2::ErrorRepeatArgument:
      return "missing argument to repetition operator";
    case re2::RE2::ErrorRepeatSize:
      return "invalid repeat count";
    case re2::RE2::ErrorRepeatOp:
      return "invalid nested repetition operator";
    case re2::RE2::ErrorBadPerlOp:
      return "invalid or unsupported Perl syntax";
    case re2::RE2::ErrorBadUTF8:
      return "invalid UTF-8";
    case re2::RE2::ErrorBadNamedCapture:
      return "invalid named capture";
    case re2::RE2::ErrorTrailingBackslash:
      return "trailing backslash at end of expression";
    case re2::RE2::ErrorPatternTooLarge:
      return "expression too large";
    default:
      return "invalid regular expression";
  }
}

Result<Compiled> CompileUncached(const std::string& pattern) {
  re2::RE2::Options opts;
  opts.set_log_errors(false);
  opts.set_max_mem(kProgramMemory);
  auto re = std::make_shared<const re2::RE2>(pattern, opts);
  if (!re->ok()) {
    return Error(Sprintf("error parsing regexp: %v: `%v`", CompileReason(re->error_code()),
                         re->error_arg()));
  }
  Memo memo = Backtracker::Compile(pattern);
  if (memo != nullptr && memo->groups() != static_cast<size_t>(re->NumberOfCapturingGroups()) + 1) {
    memo = nullptr;
  }
  return Compiled{Regexp(std::move(re)), std::move(memo)};
}

class PatternCache {
 public:
  Result<Compiled> Compile(const std::string& pattern) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = entries_.find(pattern);
      if (it != entries_.end()) return it->second;
    }
    // Compiling happens outside the lock; two threads may compile the same pattern once each.
    VT_ASSIGN_OR_RETURN(Compiled re, CompileUncached(pattern));
    const size_t cost = Cost(pattern, re);
    // A pattern compiled for a run (one taken from the message) is the run's to pay for.
    VT_RETURN_IF_ERROR(ChargeConstruction(1, cost));
    if (cost > kCacheBytes) return re;
    std::lock_guard<std::mutex> lock(mu_);
    if (entries_.contains(pattern)) return re;
    while (!order_.empty() && (entries_.size() >= kCacheEntries || bytes_ + cost > kCacheBytes)) {
      auto it = entries_.find(order_.front());
      bytes_ -= Cost(it->first, it->second);
      entries_.erase(it);
      order_.pop_front();
    }
    entries_.emplace(pattern, re);
    order_.push_back(pattern);
    bytes_ += cost;
    return re;
  }

 private:
  // The pattern text, its program (RE2 counts instructions of 16 bytes) and a slack for the
  // lazily built automata, which the memory budget bounds.
  static size_t Cost(const std::string& pattern, const Compiled& c) {
    return 2 * pattern.size() + static_cast<size_t>(c.re->ProgramSize()) * 16 + 1024 +
           (c.memo != nullptr ? c.memo->bytes() : 0);
  }

  std::mutex mu_;
  absl::flat_hash_map<std::string, Compiled> entries_;  // guarded by mu_
  std::deque<std::string> order_;                       // guarded by mu_: oldest first
  size_t bytes_ = 0;                                    // guarded by mu_
};

Result<Compiled> CompilePattern(const ParsedParamsPtr& args) {
  static auto* cache = new PatternCache();
  VT_ASSIGN_OR_RETURN(std::string pattern, args->FieldString("pattern"));
  return cache->Compile(pattern);
}

Result<Bytes> TargetText(const Value& v) {
  if (!v.is(Kind::kString) && !v.is(Kind::kBytes)) return value::NewTypeError(v, {value::TString});
  return v.str();
}

// The byte length of the UTF-8 sequence at s[pos]; 1 for an invalid byte.
size_t RuneWidth(std::string_view s, size_t pos) {
  const unsigned char c = static_cast<unsigned char>(s[pos]);
  size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 1;
  if (pos + n > s.size()) return 1;
  for (size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(s[pos + k]) & 0xc0) != 0x80) return 1;
  }
  return n;
}

// The groups of one match, group 0 the whole match; a group that took no part has a null data
// pointer.
using Groups = std::vector<re2::StringPiece>;

bool MatchAt(const re2::RE2& re, std::string_view s, size_t pos, Groups& groups) {
  return re.Match(re2::StringPiece(s.data(), s.size()), pos, s.size(), re2::RE2::UNANCHORED,
                  groups.data(), static_cast<int>(groups.size()));
}

// The time a search for successive matches on RE2 may take (the backtracker, where it takes the
// pattern and the text, needs no such guard): kScanTimeBase, or kScanTimePerByte for each
// byte of its text when that is more. Each attempt starts where the previous match ended and
// never reads the text before it again, but it may read on up to the end of the text: RE2's
// leftmost-first search reads on for as long as an alternative it prefers to the match found so
// far may still match, and then forgets what it read, as its interface keeps no automaton state
// from one call to the next. A pattern whose preferred alternative looks ahead without matching
// ("a+b|a" on a long run of a's) so reads the rest of the text for every match, which makes the
// search quadratic in the text (80 KiB of a's: 80,000 attempts over 3.2 GB, seconds of work),
// while an ordinary pattern reads little past each match and its search stays linear. The time
// is only checked once the attempts could have read kFreeScanBytes together, so ordinary
// searches never meet the limit.
constexpr uint64_t kFreeScanBytes = uint64_t{64} << 20;
constexpr auto kScanTimeBase = std::chrono::milliseconds(250);
constexpr auto kScanTimePerByte = std::chrono::microseconds(4);

// Charges each attempt of one search as a step, and counts what the attempts may read and, past
// kFreeScanBytes, the time they take. Running out of time ends the whole run, as running out of
// steps does, so that a caught failure cannot repeat the search.
class ScanGuard {
 public:
  ScanGuard(const FunctionContext& ctx, size_t size)
      : ctx_(ctx),
        size_(size),
        limit_(std::max<vt::core::Duration>(kScanTimeBase, kScanTimePerByte * size)),
        start_(BuiltinClock().Now()) {}
  Error Attempt(size_t pos) {
    // An attempt is a call's worth of work.
    VT_RETURN_IF_ERROR(ctx_.ChargeSteps());
    bound_ += size_ - std::min(pos, size_);
    if (bound_ <= kFreeScanBytes) return {};
    if (BuiltinClock().Since(start_) <= limit_) return {};
    return ctx_.ExhaustBudget(Error(
        Sprintf("regular expression search of %v bytes exceeded its time limit of %vms", size_,
                std::chrono::duration_cast<std::chrono::milliseconds>(limit_).count())));
  }

 private:
  const FunctionContext& ctx_;
  const size_t size_;
  const vt::core::Duration limit_;
  const vt::core::TimePoint start_;
  uint64_t bound_ = 0;
};

// The memory of one backtracking search set is at most this, and must fit in the run's byte
// budget. As each (instruction, position) pair is walked about once, it also bounds the work of
// the set (16 Mi pairs: a fraction of a second), and a larger one is left to RE2.
constexpr uint64_t kMaxMemoBytes = 2 << 20;
// A step for each of these pairs the backtracker walks.
constexpr uint64_t kVisitsPerStep = 64;

// The successive searches of one text: on the backtracker when the pattern has one, the text is
// valid UTF-8 and its memory fits; else on RE2, under the scan guard.
class Finder {
 public:
  Finder(const Compiled& c, std::string_view s, size_t ngroups, const FunctionContext& ctx)
      : re_(*c.re), s_(s), ctx_(ctx), guard_(ctx, s.size()) {
    if (c.memo != nullptr && c.memo->groups() == ngroups &&
        Backtracker::Search::MemoryFor(*c.memo, s.size()) <= kMaxMemoBytes &&
        vt::core::IsValidUTF8(s)) {
      memo_ = c.memo.get();
    }
  }

  // Sets up the search; a failure when the run cannot afford its memory.
  Error Start() {
    if (memo_ == nullptr) return {};
    VT_RETURN_IF_ERROR(ctx_.AffordBytes(Backtracker::Search::MemoryFor(*memo_, s_.size())));
    search_.emplace(*memo_, s_);
    return {};
  }

  // The first match at or after pos into groups, each a step; false when there is none.
  Result<bool> Find(size_t pos, Groups& groups) {
    if (!search_) {
      VT_RETURN_IF_ERROR(guard_.Attempt(pos));
      return MatchAt(re_, s_, pos, groups);
    }
    VT_RETURN_IF_ERROR(ctx_.ChargeSteps());
    const bool found = search_->Next(pos, caps_);
    const uint64_t steps = search_->visits() / kVisitsPerStep;
    VT_RETURN_IF_ERROR(ctx_.ChargeSteps(static_cast<int64_t>(steps - charged_)));
    charged_ = steps;
    if (!found) return false;
    for (size_t i = 0; i < groups.size(); ++i) {
      const int64_t a = caps_[2 * i], b = caps_[2 * i + 1];
      groups[i] = a < 0 || b < 0 ? re2::StringPiece()
                                 : re2::StringPiece(s_.data() + a, static_cast<size_t>(b - a));
    }
    return true;
  }

 private:
  const re2::RE2& re_;
  const std::string_view s_;
  const FunctionContext& ctx_;
  ScanGuard guard_;
  const Backtracker* memo_ = nullptr;
  std::optional<Backtracker::Search> search_;
  std::vector<int64_t> caps_;
  uint64_t charged_ = 0;
};

// Calls fn with the groups of every successive match, each searched from where the previous one
// ended (an empty match moves on by one character first, a whole UTF-8 sequence where there is
// one); an empty match right where the previous one ended is skipped. Stops at the first error fn
// returns, or the finder's.
template <class Fn>
Error EachMatch(const Compiled& re, std::string_view s, size_t ngroups, const FunctionContext& ctx,
                Fn fn) {
  Groups groups(ngroups);
  Finder finder(re, s, ngroups, ctx);
  VT_RETURN_IF_ERROR(finder.Start());
  size_t pos = 0;
  int64_t prev_end = -1;
  while (pos <= s.size()) {
    VT_ASSIGN_OR_RETURN(bool found, finder.Find(pos, groups));
    if (!found) break;
    const size_t start = static_cast<size_t>(groups[0].data() - s.data());
    const size_t end = start + groups[0].size();
    bool accept = true;
    if (end == pos) {
      if (static_cast<int64_t>(start) == prev_end) accept = false;
      pos += pos < s.size() ? RuneWidth(s, pos) : 1;
    } else {
      pos = end;
    }
    prev_end = static_cast<int64_t>(end);
    if (accept) VT_RETURN_IF_ERROR(fn(groups));
  }
  return {};
}

// The size of the results a search builds, checked as each match is added, so that a search
// fails before it holds more than one built-in may build or the run may spend.
class OutputSize {
 public:
  explicit OutputSize(const FunctionContext& ctx) : ctx_(ctx) {}
  Error Add(const Groups& g, size_t values) {
    bytes_ += values * sizeof(Value);
    for (const re2::StringPiece& p : g) bytes_ += p.size();
    VT_RETURN_IF_ERROR(CheckDataDrivenSize(bytes_, "regular expression result"));
    return ctx_.AffordBytes(bytes_);
  }

 private:
  const FunctionContext& ctx_;
  uint64_t bytes_ = 0;
};

std::string_view GroupText(const re2::StringPiece& g) {
  return g.data() == nullptr ? std::string_view() : std::string_view(g.data(), g.size());
}

// The key of every group: its name, or its number; "0" for the whole match.
std::vector<std::string> GroupKeys(const re2::RE2& re) {
  std::vector<std::string> keys(static_cast<size_t>(re.NumberOfCapturingGroups()) + 1);
  for (size_t i = 0; i < keys.size(); ++i) keys[i] = std::to_string(i);
  for (const auto& [i, name] : re.CapturingGroupNames()) keys[static_cast<size_t>(i)] = name;
  return keys;
}

Value GroupObject(const Groups& groups, const std::vector<std::string>& keys, bool bytes) {
  Object o;
  for (size_t i = 0; i < keys.size(); ++i) {
    Bytes text(GroupText(groups[i]));
    // A later group under the same key wins.
    o.insert_or_assign(Bytes(keys[i]),
                       bytes ? Value::ByteString(std::move(text)) : Value::String(std::move(text)));
  }
  return Value::MakeObject(std::move(o));
}

Result<simpleMethod> MatchCtor(const ParsedParamsPtr& args) {
  VT_ASSIGN_OR_RETURN(Compiled c, CompilePattern(args));
  Regexp re = c.re;
  return simpleMethod([re](const Value& v, const FunctionContext&) -> Result<Value> {
    VT_ASSIGN_OR_RETURN(Bytes s, TargetText(v));
    Groups none;
    return Value::Bool(MatchAt(*re, s.view(), 0, none));
  });
}

Result<simpleMethod> FindAllCtor(const ParsedParamsPtr& args) {
  VT_ASSIGN_OR_RETURN(Compiled re, CompilePattern(args));
  return simpleMethod([re](const Value& v, const FunctionContext& ctx) -> Result<Value> {
    VT_ASSIGN_OR_RETURN(Bytes s, TargetText(v));
    Array out;
    OutputSize size(ctx);
    VT_RETURN_IF_ERROR(EachMatch(re, s.view(), 1, ctx, [&](const Groups& g) -> Error {
      VT_RETURN_IF_ERROR(size.Add(g, 1));
      out.push_back(Value::String(GroupText(g[0])));
      return {};
    }));
    return Value::MakeArray(std::move(out));
  });
}

Result<simpleMethod> FindAllSubmatchCtor(const ParsedParamsPtr& args) {
  VT_ASSIGN_OR_RETURN(Compiled re, CompilePattern(args));
  const size_t n = static_cast<size_t>(re.re->NumberOfCapturingGroups()) + 1;
  return simpleMethod([re, n](const Value& v, const FunctionContext& ctx) -> Result<Value> {
    VT_ASSIGN_OR_RETURN(Bytes s, TargetText(v));
    Array out;
    OutputSize size(ctx);
    VT_RETURN_IF_ERROR(EachMatch(re, s.view(), n, ctx, [&](const Groups& g) -> Error {
      VT_RETURN_IF_ERROR(size.Add(g, n + 1));
      Array m;
      m.reserve(n);
      for (const re2::StringPiece& p : g) m.push_back(Value::String(GroupText(p)));
      out.push_back(Value::MakeArray(std::move(m)));
      return {};
    }));
    return Value::MakeArray(std::move(out));
  });
}

Result<simpleMethod> FindObjectCtor(const ParsedParamsPtr& args, bool all) {
  VT_ASSIGN_OR_RETURN(Compiled re, CompilePattern(args));
  std::vector<std::string> keys = GroupKeys(*re.re);
  return simpleMethod([re, keys, all](const Value& v, const FunctionContext& ctx) -> Result<Value> {
    VT_ASSIGN_OR_RETURN(Bytes s, TargetText(v));
    const bool bytes = v.is(Kind::kBytes);
    if (!all) {
      Groups g(keys.size());
      if (!MatchAt(*re.re, s.view(), 0, g)) return Value::MakeObject();
      return GroupObject(g, keys, bytes);
    }
    Array out;
    OutputSize size(ctx);
    VT_RETURN_IF_ERROR(EachMatch(re, s.view(), keys.size(), ctx, [&](const Groups& g) -> Error {
      VT_RETURN_IF_ERROR(size.Add(g, 2 * keys.size() + 1));
      out.push_back(GroupObject(g, keys, bytes));
      return {};
    }));
    return Value::MakeArray(std::move(out));
  });
}

// A reference after a "$": a name of letters, digits and underscores, braced or not. A name of
// digits only is a group number (without leading zeros). False when there is no valid name.
struct Ref {
  std::string_view name;
  int num = -1;
  size_t consumed = 0;
};

bool ExtractRef(std::string_view t, Ref* out) {
  size_t i = 0;
  const bool brace = !t.empty() && t[0] == '{';
  if (brace) i = 1;
  const size_t start = i;
  while (i < t.size()) {
    const unsigned char c = static_cast<unsigned char>(t[i]);
    // Bytes of multi-byte characters count as letters.
    if (!(std::isalnum(c) || c == '_' || c >= 0x80)) break;
    ++i;
  }
  if (i == start) return false;
  out->name = t.substr(start, i - start);
  if (brace) {
    if (i >= t.size() || t[i] != '}') return false;
    ++i;
  }
  int num = 0;
  for (char c : out->name) {
    if (c < '0' || c > '9' || num >= 100000000) {
      num = -1;
      break;
    }
    num = num * 10 + (c - '0');
  }
  if (out->name.size() > 1 && out->name[0] == '0') num = -1;
  out->num = num;
  out->consumed = i;
  return true;
}

// A replacement template, read once for its call site: the text between references, and the
// groups the references name ("$1", "${1}", "$name", "${name}"; "$$" is a "$"). A reference to
// no group, or a "$" that starts no reference, stands for nothing and for itself.
class Template {
 public:
  Template(std::string text, const re2::RE2& re) : text_(std::move(text)) {
    std::vector<std::string> names(static_cast<size_t>(re.NumberOfCapturingGroups()) + 1);
    for (const auto& [i, name] : re.CapturingGroupNames()) names[static_cast<size_t>(i)] = name;
    const std::string_view t = text_;
    size_t pos = 0;
    while (pos < t.size()) {
      const size_t dollar = t.find('$', pos);
      if (dollar == std::string_view::npos) break;
      AddText(pos, dollar);
      pos = dollar + 1;
      Ref ref;
      if (pos < t.size() && t[pos] == '$') {
        AddText(pos, pos + 1);
        ++pos;
      } else if (!ExtractRef(t.substr(pos), &ref)) {
        AddText(dollar, pos);
      } else {
        pos += ref.consumed;
        AddGroup(ref, names);
      }
    }
    AddText(pos, t.size());
  }

  // The bytes of the replacement for one match's groups.
  uint64_t Size(const Groups& g) const {
    uint64_t n = 0;
    for (const Piece& p : pieces_) n += p.group < 0 ? p.len : g[p.group].size();
    return n;
  }

  void AppendTo(std::string& dst, const Groups& g) const {
    for (const Piece& p : pieces_) {
      dst.append(p.group < 0 ? std::string_view(text_).substr(p.pos, p.len)
                             : GroupText(g[p.group]));
    }
  }

  size_t pieces() const { return pieces_.size(); }

 private:
  struct Piece {
    size_t pos = 0, len = 0;  // text_[pos, pos + len) when group < 0
    int group = -1;
  };

  void AddText(size_t from, size_t to) {
    if (to > from) pieces_.push_back({from, to - from, -1});
  }

  void AddGroup(const Ref& ref, const std::vector<std::string>& names) {
    if (ref.num >= 0) {
      if (static_cast<size_t>(ref.num) < names.size()) pieces_.push_back({0, 0, ref.num});
      return;
    }
    for (size_t i = 1; i < names.size(); ++i) {
      if (names[i] == ref.name) {
        pieces_.push_back({0, 0, static_cast<int>(i)});
        return;
      }
    }
  }

  std::string text_;
  std::vector<Piece> pieces_;
};

// Putting a template's pieces for one match is a step for each kPiecesPerStep of them, so that a
// long template over many matches spends the run's steps even when it expands to nothing.
constexpr size_t kPiecesPerStep = 16;

Result<simpleMethod> ReplaceAllCtor(const ParsedParamsPtr& args) {
  VT_ASSIGN_OR_RETURN(Compiled re, CompilePattern(args));
  VT_ASSIGN_OR_RETURN(std::string text, args->FieldString("value"));
  auto tmpl = std::make_shared<const Template>(std::move(text), *re.re);
  const size_t ngroups = static_cast<size_t>(re.re->NumberOfCapturingGroups()) + 1;
  return simpleMethod([re, tmpl, ngroups](const Value& v,
                                          const FunctionContext& ctx) -> Result<Value> {
    VT_ASSIGN_OR_RETURN(Bytes src, TargetText(v));
    const std::string_view s = src.view();
    std::string out;
    size_t copied = 0;
    VT_RETURN_IF_ERROR(EachMatch(re, s, ngroups, ctx, [&](const Groups& g) -> Error {
      VT_RETURN_IF_ERROR(ctx.ChargeSteps(static_cast<int64_t>(tmpl->pieces() / kPiecesPerStep)));
      const size_t start = static_cast<size_t>(g[0].data() - s.data());
      // A replacement may repeat every group any number of times: the result's size is
      // checked before it grows, as replace_all checks its result before building it.
      const uint64_t size = out.size() + (start - copied) + tmpl->Size(g);
      VT_RETURN_IF_ERROR(CheckDataDrivenSize(size, "re_replace_all result"));
      VT_RETURN_IF_ERROR(ctx.AffordBytes(size));
      out.append(s.substr(copied, start - copied));
      tmpl->AppendTo(out, g);
      copied = start + g[0].size();
      return {};
    }));
    VT_RETURN_IF_ERROR(
        CheckDataDrivenSize(out.size() + (s.size() - copied), "re_replace_all result"));
    out.append(s.substr(copied));
    return Value::String(std::move(out));
  });
}

}  // namespace

void AddRegexpBodies(Bodies& b) {
  AddSimpleMethod(b, "re_match", MatchCtor);
  AddSimpleMethod(b, "re_find_all", FindAllCtor);
  AddSimpleMethod(b, "re_find_all_submatch", FindAllSubmatchCtor);
  AddSimpleMethod(b, "re_find_object",
                  [](const ParsedParamsPtr& a) { return FindObjectCtor(a, false); });
  AddSimpleMethod(b, "re_find_all_object",
                  [](const ParsedParamsPtr& a) { return FindObjectCtor(a, true); });
  AddSimpleMethod(b, "re_replace_all", ReplaceAllCtor);
}

}  // namespace morva::tarquish::query
