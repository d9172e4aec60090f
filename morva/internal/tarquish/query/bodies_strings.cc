// The string methods: conversions, case, order, search, trimming, splitting and joining,
// replacement, file paths and format.

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "morva/internal/tarquish/query/builtin_bodies.h"
#include "morva/internal/tarquish/query/number_ops.h"
#include "morva/internal/value/coerce.h"
#include "morva/internal/value/type.h"
#include "pkg/core/path.h"
#include "pkg/core/utf8.h"

namespace morva::tarquish::query {

using value::Bytes;
using value::Kind;
using value::Value;

namespace {

// Implements the text operations of the query language and enters them by name into the table of
// method bodies. An operation is either a plain function of the target and the run context, or a
// constructor that reads its arguments once and returns a closure that keeps them for later calls.
// Many bodies accept text or byte strings, read the stored bytes through a view and give a changed
// copy the target's kind through SameKind. Searches for index_of, split and the replacements go
// through Searcher, which charges compared bytes to the run. The constant replaces bytes that do
// not decode.
constexpr char32_t kReplacement = 0xFFFD;

// Both kinds keep their content behind str(), so a body that has passed this check can read
// v.str() without asking which of the two it holds.
bool IsText(const Value& v) { return v.is(Kind::kString) || v.is(Kind::kBytes); }

// A result of the same kind as the target (text or byte string).
Value SameKind(const Value& target, std::string s) {
  if (target.is(Kind::kBytes)) return Value::ByteString(Bytes::Adopt(std::move(s)));
  // Whatever is not a byte string yields text here, so callers check the kind of the target first.
  return Value::String(std::move(s));
}

// The error names only the string type as expected, although the callers accept byte strings as
// well.
Error NotText(const Value& v) { return value::NewTypeError(v, {value::TString}); }

bool IsASCII(std::string_view s) {
  for (char c : s) {
    // Plain char may be signed: without the cast the byte 0xC3 could read as -61 and pass for
    // ASCII.
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// The code points of s, each invalid byte one U+FFFD.
std::vector<char32_t> Runes(std::string_view s) {
  std::vector<char32_t> out;
  // A sequence takes at least one byte, so the byte count is an upper bound and the vector does
  // not grow in the loop.
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    vt::core::DecodedRune r = vt::core::DecodeRune(s, i);
    // A negative rune marks bytes that do not decode. It is replaced before the cast, which would
    // turn -1 into 0xFFFFFFFF.
    out.push_back(r.rune < 0 ? kReplacement : static_cast<char32_t>(r.rune));
    i += r.len;
  }
  return out;
}

// Each code point mapped through map; ASCII-only input byte by byte.
template <class ASCII, class Unicode>
std::string MapRunes(std::string_view s, ASCII ascii, Unicode uni) {
  std::string out;
  out.reserve(s.size());
  // ASCII maps one byte to one byte, so nothing needs decoding. The ascii callback sees only
  // values below 0x80, and an empty input ends here with an empty result.
  if (IsASCII(s)) {
    for (char c : s) out += static_cast<char>(ascii(static_cast<unsigned char>(c)));
    return out;
  }
  // A mapped code point may encode to another length than its source, so the output is appended
  // to, not overwritten in place. An undecodable byte grows from one byte to the three of U+FFFD,
  // in byte strings too.
  for (char32_t r : Runes(s)) vt::core::AppendRune(&out, static_cast<char32_t>(uni(r)));
  return out;
}

// ASCII letters move by 32, as 'a' 97 to 'A' 65. u_toupper maps one code point to one code point,
// so "ß" stays as it is and does not become "SS".
Result<Value> uppercaseOp(const Value& v, const FunctionContext&) {
  if (!IsText(v)) return NotText(v);
  return SameKind(
      v, MapRunes(
             v.str().view(), [](unsigned char c) { return c >= 'a' && c <= 'z' ? c - 32 : c; },
             [](char32_t r) { return u_toupper(static_cast<UChar32>(r)); }));
}

// The mirror of uppercaseOp. u_tolower sees a single code point without its neighbours, so a
// capital sigma at the end of a word becomes the ordinary small sigma, not the final form.
Result<Value> lowercaseOp(const Value& v, const FunctionContext&) {
  if (!IsText(v)) return NotText(v);
  return SameKind(
      v, MapRunes(
             v.str().view(), [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; },
             [](char32_t r) { return u_tolower(static_cast<UChar32>(r)); }));
}

// Goes through ICU's UTF-16 string because title case depends on word boundaries, which a map over
// single code points cannot see. The rest of each word is lowered: "hELLO wORLD" becomes "Hello
// World". The fixed locale keeps the result independent of the machine's default.
Result<Value> capitalizeOp(const Value& v, const FunctionContext&) {
  if (!IsText(v)) return NotText(v);
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(v.str().data(), static_cast<int32_t>(v.str().size())));
  // A null iterator selects the word boundaries of the locale.
  u.toTitle(nullptr, icu::Locale::getEnglish());
  std::string out;
  u.toUTF8String(out);
  return SameKind(v, std::move(out));
}

Result<Value> reverseOp(const Value& v, const FunctionContext&) {
  if (!IsText(v)) return NotText(v);
  std::string_view s = v.str().view();
  std::string out;
  out.reserve(s.size());
  // A byte string is reversed byte by byte, so its length and values are kept. Text has to be
  // decoded first, or the bytes of a multi-byte sequence would come out backwards and no longer be
  // UTF-8.
  if (v.is(Kind::kBytes)) {
    out.assign(s.rbegin(), s.rend());
    return SameKind(v, std::move(out));
  }
  std::vector<char32_t> rs = Runes(s);
  // The unit is the code point, not the visible character: a combining accent that followed its
  // letter comes before it in the result.
  for (auto it = rs.rbegin(); it != rs.rend(); ++it) vt::core::AppendRune(&out, *it);
  return Value::String(std::move(out));
}

// A constructor reading one string argument for an operation on (target text, argument).
template <class Op>
simpleMethodConstructor WithString(std::string param, Op op) {
  // Two closures are nested: the outer one looks up param when the method is constructed, the
  // inner one owns the argument and runs once per target. The view handed to op points into that
  // owned string, so op must not keep it after it returns.
  return [param = std::move(param), op](const ParsedParamsPtr& args) -> Result<simpleMethod> {
    VT_ASSIGN_OR_RETURN(std::string arg, args->FieldString(param));
    return simpleMethod(
        [arg = std::move(arg), op](const Value& v, const FunctionContext& ctx) -> Result<Value> {
          if (!IsText(v)) return NotText(v);
          return op(v, v.str().view(), std::string_view(arg), ctx);
        });
  };
}

// The bytes of comparison a search may read for a step of the run's budget.
constexpr uint64_t kSearchBytesPerStep = 4096;

// The searches of one needle in one text. A search compares the needle at every place its first
// byte occurs, and a comparison may read up to the whole needle, so a long needle that nearly
// matches everywhere makes the work the product of the two lengths: what the comparisons read is
// charged to the run as they read it.
class Searcher {
 public:
  // Keeps views and a reference, not copies: the text, the needle and the context must outlive the
  // searcher.
  Searcher(std::string_view s, std::string_view needle, const FunctionContext& ctx)
      : s_(s), needle_(needle), ctx_(ctx) {}

  // The first occurrence of the needle at or after pos, or npos; a non-empty needle only.
  Result<size_t> Find(size_t pos) {
    const size_t m = needle_.size();
    // The order of the two tests matters: pos below the size keeps the unsigned subtraction from
    // wrapping.
    while (pos < s_.size() && s_.size() - pos >= m) {
      // Only starts that leave room for the whole needle are scanned. With 10 bytes of text, a
      // needle of 3 and pos 2 that is 10 - 2 - 3 + 1 = 6 places, offsets 2 to 7.
      const void* hit = std::memchr(s_.data() + pos, needle_[0], s_.size() - pos - m + 1);
      if (hit == nullptr) break;
      pos = static_cast<size_t>(static_cast<const char*>(hit) - s_.data());
      // Compared in growing pieces, so that what is charged is at most about twice what a
      // comparison up to the first difference reads.
      bool same = true;
      // Starts at 1 because memchr has matched the first byte; a needle of one byte skips the loop
      // and is a hit at once. A needle of 100 bytes is compared in pieces of 16, 32 and 51 bytes,
      // from offsets 1, 17 and 49.
      for (size_t k = 1, piece = 16; k < m; k += piece, piece *= 2) {
        const size_t n = std::min(piece, m - k);
        // Charged before the comparison, so a run without budget left stops here and does not read
        // the piece.
        VT_RETURN_IF_ERROR(Read(n));
        if (std::memcmp(s_.data() + pos + k, needle_.data() + k, n) != 0) {
          same = false;
          break;
        }
      }
      if (same) return pos;
      ++pos;
    }
    return std::string_view::npos;
  }

 private:
  // Turns bytes into whole steps and carries the rest: after 4000 bytes a read of 200 makes 4200,
  // which charges one step and leaves 104.
  Error Read(uint64_t n) {
    read_ += n;
    if (read_ < kSearchBytesPerStep) return {};
    const uint64_t steps = read_ / kSearchBytesPerStep;
    read_ %= kSearchBytesPerStep;
    return ctx_.ChargeSteps(static_cast<int64_t>(steps));
  }

  const std::string_view s_;
  const std::string_view needle_;
  const FunctionContext& ctx_;
  // Lives across Find calls, so that many short comparisons in one text add up to steps. Callers
  // therefore keep one Searcher for a whole pass.
  uint64_t read_ = 0;
};

// The result is a byte offset, not a count of characters: "!" in "é!" is at 2. An empty argument
// is answered here because Find reads needle_[0].
Result<Value> indexOf(const Value&, std::string_view s, std::string_view arg,
                      const FunctionContext& ctx) {
  if (arg.empty()) return Value::Int(0);
  VT_ASSIGN_OR_RETURN(size_t pos, Searcher(s, arg, ctx).Find(0));
  return Value::Int(pos == std::string_view::npos ? -1 : static_cast<int64_t>(pos));
}
Result<Value> hasPrefix(const Value&, std::string_view s, std::string_view arg,
                        const FunctionContext&) {
  // substr cuts the length to what s has, so an argument longer than s compares unequal and needs
  // no size test.
  return Value::Bool(s.substr(0, arg.size()) == arg);
}
Result<Value> hasSuffix(const Value&, std::string_view s, std::string_view arg,
                        const FunctionContext&) {
  // The size test comes first: without it the subtraction would wrap and substr would throw for a
  // start past the end.
  return Value::Bool(s.size() >= arg.size() && s.substr(s.size() - arg.size()) == arg);
}
// Takes off one occurrence only: "aab" without the prefix "a" is "ab". A target that does not
// start with the argument is returned as it came.
Result<Value> trimPrefix(const Value& v, std::string_view s, std::string_view arg,
                         const FunctionContext&) {
  if (s.substr(0, arg.size()) != arg) return v;
  return SameKind(v, std::string(s.substr(arg.size())));
}
Result<Value> trimSuffix(const Value& v, std::string_view s, std::string_view arg,
                         const FunctionContext&) {
  if (s.size() < arg.size() || s.substr(s.size() - arg.size()) != arg) return v;
  return SameKind(v, std::string(s.substr(0, s.size() - arg.size())));
}

// The byte offset after each UTF-8 sequence of s, ascending.
std::vector<size_t> RuneEnds(std::string_view s) {
  // For "aé" this holds 1 and 3. An empty s gives an empty list, which splitOp and ReplaceAll rely
  // on.
  std::vector<size_t> ends;
  for (size_t i = 0; i < s.size();) {
    i += vt::core::DecodeRune(s, i).len;
    ends.push_back(i);
  }
  return ends;
}

// s without the leading and trailing code points that drop selects.
template <class Drop>
std::string_view TrimRunes(std::string_view s, Drop drop) {
  size_t start = 0;
  while (start < s.size()) {
    vt::core::DecodedRune r = vt::core::DecodeRune(s, start);
    if (!drop(r.rune < 0 ? kReplacement : static_cast<char32_t>(r.rune))) break;
    start += r.len;
  }
  // Goes forward to the end and remembers where the last kept code point stopped, since sequences
  // are decoded from their first byte. For "  a b " start is 2, keep_end moves to 3 and then 5,
  // and the result is "a b".
  size_t end = start;
  size_t keep_end = start;
  while (end < s.size()) {
    vt::core::DecodedRune r = vt::core::DecodeRune(s, end);
    end += r.len;
    if (!drop(r.rune < 0 ? kReplacement : static_cast<char32_t>(r.rune))) keep_end = end;
  }
  return s.substr(start, keep_end - start);
}

simpleMethodConstructor trimCtor() {
  return [](const ParsedParamsPtr& args) -> Result<simpleMethod> {
    VT_ASSIGN_OR_RETURN(std::optional<std::string> cutset, args->FieldOptionalString("cutset"));
    // Absent and empty differ: no cutset trims white space, while an empty one selects nothing and
    // gives the target back.
    std::optional<std::vector<char32_t>> set;
    if (cutset) set = Runes(*cutset);
    return simpleMethod([set](const Value& v, const FunctionContext&) -> Result<Value> {
      if (!IsText(v)) return NotText(v);
      std::string_view s = v.str().view();
      std::string_view out;
      if (set) {
        if (set->empty()) return v;
        out = TrimRunes(
            s, [&](char32_t r) { return std::find(set->begin(), set->end(), r) != set->end(); });
      } else {
        out = TrimRunes(s, [](char32_t r) { return u_isUWhiteSpace(static_cast<UChar32>(r)); });
      }
      // An equal size means that nothing was cut, so the target itself is returned and no string
      // is built.
      if (out.size() == s.size()) return v;
      return SameKind(v, std::string(out));
    });
  };
}

// Pieces take the target's kind. An empty delimiter cuts after each UTF-8 sequence, so an empty
// text gives an empty array; with any other delimiter an empty text gives one empty piece.
Result<Value> splitOp(const Value& v, std::string_view s, std::string_view delim,
                      const FunctionContext& ctx) {
  value::Array out;
  auto piece = [&](std::string_view p) { out.push_back(SameKind(v, std::string(p))); };
  if (delim.empty()) {
    size_t start = 0;
    for (size_t end : RuneEnds(s)) {
      piece(s.substr(start, end - start));
      start = end;
    }
    return Value::MakeArray(std::move(out));
  }
  Searcher search(s, delim, ctx);
  size_t start = 0;
  while (true) {
    VT_ASSIGN_OR_RETURN(size_t pos, search.Find(start));
    if (pos == std::string_view::npos) break;
    piece(s.substr(start, pos - start));
    // Continues behind the delimiter, so matches do not overlap: "aaa" split at "aa" gives "" and
    // "a".
    start = pos + delim.size();
  }
  // The rest is added even when it is empty, so "a,b," at "," gives three pieces, the last one
  // empty.
  piece(s.substr(start));
  return Value::MakeArray(std::move(out));
}

// Elements may be text or byte strings, but the result is text in either case. A missing delimiter
// counts as empty, and an empty array gives an empty text.
simpleMethodConstructor joinCtor() {
  return [](const ParsedParamsPtr& args) -> Result<simpleMethod> {
    VT_ASSIGN_OR_RETURN(std::optional<std::string> d, args->FieldOptionalString("delimiter"));
    std::string delim = d.value_or("");
    return simpleMethod([delim](const Value& v, const FunctionContext&) -> Result<Value> {
      if (!v.is(Kind::kArray)) return value::NewTypeError(v, {value::TArray});
      std::string out;
      const value::Array& arr = v.array();
      for (size_t i = 0; i < arr.size(); ++i) {
        if (!IsText(arr[i])) {
          Error te = value::NewTypeError(arr[i], {value::TString});
          return Error::Wrap("failed to join element " + std::to_string(i) + ": " + te.message(),
                             te);
        }
        if (i > 0) out += delim;
        out += arr[i].str().view();
      }
      return Value::String(std::move(out));
    });
  };
}

// s with every non-overlapping old replaced by repl; an empty old matches at the start, after
// every UTF-8 sequence and at the end. The result's size is checked before it is built.
Result<std::string> ReplaceAll(std::string_view s, std::string_view old, std::string_view repl,
                               const FunctionContext& ctx) {
  std::string out;
  if (old.empty()) {
    std::vector<size_t> ends = RuneEnds(s);
    // One replacement goes before the text and one after each sequence: "ab" with "-" is (2 + 1) *
    // 1 + 2 = 5 bytes, "-a-b-". No value means that the sum does not fit.
    std::optional<uint64_t> size = CheckedMulAdd(ends.size() + 1, repl.size(), s.size());
    if (!size) return Error("replace_all result exceeds the size limit");
    VT_RETURN_IF_ERROR(CheckDataDrivenSize(*size, "replace_all result"));
    out.reserve(*size);
    out += repl;
    size_t start = 0;
    for (size_t end : ends) {
      out += s.substr(start, end - start);
      out += repl;
      start = end;
    }
    return out;
  }
  // Counted first, then built, each search charged.
  uint64_t count = 0;
  Searcher counting(s, old, ctx);
  for (size_t pos = 0;; ++count) {
    VT_ASSIGN_OR_RETURN(pos, counting.Find(pos));
    if (pos == std::string_view::npos) break;
    pos += old.size();
  }
  if (count == 0) return std::string(s);
  // Only a longer replacement can make the result larger than s. Each match then adds the
  // difference in length: 3 matches of "a" replaced by "bcd" in 10 bytes give 3 * 2 + 10 = 16.
  if (repl.size() > old.size()) {
    std::optional<uint64_t> size = CheckedMulAdd(count, repl.size() - old.size(), s.size());
    if (!size) return Error("replace_all result exceeds the size limit");
    VT_RETURN_IF_ERROR(CheckDataDrivenSize(*size, "replace_all result"));
  }
  out.reserve(s.size() + count * repl.size());
  // A fresh searcher repeats the same walk from the start, so it finds exactly the matches that
  // were counted.
  Searcher building(s, old, ctx);
  size_t start = 0;
  while (true) {
    VT_ASSIGN_OR_RETURN(size_t pos, building.Find(start));
    if (pos == std::string_view::npos) break;
    out += s.substr(start, pos - start);
    out += repl;
    start = pos + old.size();
  }
  out += s.substr(start);
  return out;
}

simpleMethodConstructor replaceAllImpl() {
  return [](const ParsedParamsPtr& args) -> Result<simpleMethod> {
    VT_ASSIGN_OR_RETURN(std::string old, args->FieldString("old"));
    VT_ASSIGN_OR_RETURN(std::string repl, args->FieldString("new"));
    return simpleMethod([old, repl](const Value& v, const FunctionContext& ctx) -> Result<Value> {
      if (!IsText(v)) return NotText(v);
      VT_ASSIGN_OR_RETURN(std::string out, ReplaceAll(v.str().view(), old, repl, ctx));
      return SameKind(v, std::move(out));
    });
  };
}

// Reads a flat list of old, new, old, new, and converts it when the method is constructed, so a
// bad list fails before any target is seen.
simpleMethodConstructor replaceAllManyImpl() {
  return [](const ParsedParamsPtr& args) -> Result<simpleMethod> {
    VT_ASSIGN_OR_RETURN(value::Array values, args->FieldArray("values"));
    if (values.size() % 2 != 0) {
      return Error("invalid arg, replacements should be in pairs and must therefore be even: " +
                   value::IToString(Value::MakeArray(values)));
    }
    std::vector<std::pair<std::string, std::string>> pairs;
    for (size_t i = 0; i < values.size(); i += 2) {
      std::string two[2];
      for (size_t k = 0; k < 2; ++k) {
        Result<Bytes> s = value::IGetString(values[i + k]);
        if (!s.ok()) {
          return Error::Wrap("invalid replacement value at index " + std::to_string(i + k) + ": " +
                                 s.error().message(),
                             s.error());
        }
        two[k] = s->str();
      }
      pairs.emplace_back(std::move(two[0]), std::move(two[1]));
    }
    return simpleMethod([pairs](const Value& v, const FunctionContext& ctx) -> Result<Value> {
      if (!IsText(v)) return NotText(v);
      std::string cur(v.str().view());
      for (const auto& [old, repl] : pairs) {
        // Pairs apply in order, each to the result of the one before: with a to b and then b to c,
        // "ab" becomes "bb" and then "cc". Reordering the pairs can change the result.
        VT_ASSIGN_OR_RETURN(cur, ReplaceAll(cur, old, repl, ctx));
      }
      return SameKind(v, std::move(cur));
    });
  };
}

Result<Value> filepathJoinOp(const Value& v, const FunctionContext&) {
  if (!v.is(Kind::kArray)) return value::NewTypeError(v, {value::TArray});
  std::string joined;
  bool any = false;
  const value::Array& arr = v.array();
  for (size_t i = 0; i < arr.size(); ++i) {
    Result<Bytes> s = value::IGetString(arr[i]);
    if (!s.ok()) {
      return Error::Wrap("path element " + std::to_string(i) + ": " + s.error().message(),
                         s.error());
    }
    // Empty elements add no separator, so "a", "", "b" joins to "a/b". The flag any, not the
    // index, decides whether a slash is due.
    if (s->empty()) continue;
    if (any) joined += '/';
    joined += s->view();
    any = true;
  }
  // With no usable element the result is the empty text, and CleanPath is not called.
  if (!any) return Value::String("");
  return Value::String(vt::core::CleanPath(joined));
}

Result<Value> filepathSplitOp(const Value& v, const FunctionContext&) {
  VT_ASSIGN_OR_RETURN(Bytes b, value::IGetString(v));
  std::string_view s = b.view();
  size_t slash = s.rfind('/');
  // The slash stays with the directory part: "a/b.txt" gives "a/" and "b.txt". Without a slash the
  // first part is empty, and with a trailing slash the second is.
  size_t cut = slash == std::string_view::npos ? 0 : slash + 1;
  return Value::MakeArray(
      {Value::String(std::string(s.substr(0, cut))), Value::String(std::string(s.substr(cut)))});
}

Result<Value> bytesOp(const Value& v, const FunctionContext& ctx) {
  if (v.is(Kind::kBytes)) return v;
  // The budget is asked before the value is written out, so a refusal comes before the large
  // string is built.
  VT_RETURN_IF_ERROR(AffordWritten(ctx.Budget, v, 0));
  return Value::ByteString(value::IToBytes(v));
}

Result<Value> stringOp(const Value& v, const FunctionContext& ctx) {
  if (v.is(Kind::kString)) return v;
  VT_RETURN_IF_ERROR(AffordWritten(ctx.Budget, v, 0));
  return Value::String(value::IToString(v));
}

simpleMethodConstructor formatCtor() {
  return [](const ParsedParamsPtr& args) -> Result<simpleMethod> {
    // The arguments are kept as values and not converted here; the template is the target, so
    // formatting has to wait for the call.
    std::vector<Value> fmtArgs = args->Raw();
    return simpleMethod([fmtArgs](const Value& v, const FunctionContext& ctx) -> Result<Value> {
      VT_ASSIGN_OR_RETURN(Bytes tmpl, value::IGetString(v));
      // Each argument is checked against the budget on every call, before FormatTemplate writes
      // any of them.
      for (const Value& arg : fmtArgs) VT_RETURN_IF_ERROR(AffordWritten(ctx.Budget, arg, 0));
      VT_ASSIGN_OR_RETURN(std::string out, FormatTemplate(tmpl.view(), fmtArgs));
      return Value::String(std::move(out));
    });
  };
}

}  // namespace

// Entries come in two shapes: plain operations, and constructors for methods with arguments. The
// text passed to WithString is the name under which the argument is looked up, so it has to match
// the method's declared parameter.
void AddStringBodies(Bodies& b) {
  b.simpleMethods.emplace("bytes", SimpleBody(bytesOp));
  b.simpleMethods.emplace("string", SimpleBody(stringOp));
  b.simpleMethods.emplace("capitalize", SimpleBody(capitalizeOp));
  b.simpleMethods.emplace("uppercase", SimpleBody(uppercaseOp));
  b.simpleMethods.emplace("lowercase", SimpleBody(lowercaseOp));
  b.simpleMethods.emplace("reverse", SimpleBody(reverseOp));
  b.simpleMethods.emplace("index_of", SimpleBody(WithString("value", indexOf)));
  b.simpleMethods.emplace("has_prefix", SimpleBody(WithString("value", hasPrefix)));
  b.simpleMethods.emplace("has_suffix", SimpleBody(WithString("value", hasSuffix)));
  b.simpleMethods.emplace("trim", SimpleBody(trimCtor()));
  b.simpleMethods.emplace("trim_prefix", SimpleBody(WithString("prefix", trimPrefix)));
  b.simpleMethods.emplace("trim_suffix", SimpleBody(WithString("suffix", trimSuffix)));
  b.simpleMethods.emplace("split", SimpleBody(WithString("delimiter", splitOp)));
  b.simpleMethods.emplace("join", SimpleBody(joinCtor()));
  b.simpleMethods.emplace("replace_all", SimpleBody(replaceAllImpl()));
  b.simpleMethods.emplace("replace_all_many", SimpleBody(replaceAllManyImpl()));
  b.simpleMethods.emplace("filepath_join", SimpleBody(filepathJoinOp));
  b.simpleMethods.emplace("filepath_split", SimpleBody(filepathSplitOp));
  b.simpleMethods.emplace("format", SimpleBody(formatCtor()));
}

}  // namespace morva::tarquish::query
