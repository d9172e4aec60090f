/*
 * Judges a JSON record against a tree of compiled validators, reading the raw bytes in place.
 * validateRawBytes scans the record into one RawValue and gives it to the root's IsValid, which
 * charges a step, limits the nesting and calls the type's own Judge; containers send their
 * children back through IsValid by way of Nested. Steps, depths, the memo and the reason for a
 * stop live in the ValidationContext, not in the validators. References have to be resolved before
 * the first judgement. Once the context has stopped, IsValid returns false, so a caller has to
 * consult the context before trusting a negative verdict.
 */
#include "pkg/schemaregistry/jsonschemavalidator/validators.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "pkg/core/sprintf.h"
#include "pkg/xerrors/invariant.h"

namespace vt::schemaregistry::jsonschemavalidator {

namespace json = boost::json;
using core::Error;

namespace {

// Judges a nested value one level deeper.
bool Nested(const Validator* v, const RawValue& raw, ValidationContext& ctx) {
  // This depth counts levels of the value, while ctx.frames counts validators calling each other;
  // several validators on one value raise only the latter.
  ++ctx.depth;
  bool ok = v->IsValid(raw, ctx);
  --ctx.depth;
  return ok;
}

bool TooDeep(const ValidationContext& ctx) { return ctx.depth > kMaxValueDepth; }

void Violate(ValidationContext& ctx, std::string_view text) {
  // The first violation is kept, since later ones may only follow from it.
  if (!ctx.violation) ctx.violation = xerrors::NewInvariantViolation(Error(std::string(text)));
}

// Unicode code points of UTF-8 text; each byte of an invalid sequence counts as one.
int64_t CodePoints(std::string_view s) {
  int64_t n = 0;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len = c < 0x80             ? 1
                 : (c & 0xE0) == 0xC0 ? 2
                 : (c & 0xF0) == 0xE0 ? 3
                 : (c & 0xF8) == 0xF0 ? 4
                                      : 0;
    // A sequence cut short or with a wrong continuation byte advances by one byte, so its
    // remaining bytes are counted singly: E2 82 AC is one code point, but E2 82 at the end of the
    // text counts as two.
    bool ok = len > 0 && i + len <= s.size();
    for (size_t k = 1; ok && k < len; ++k)
      ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    i += ok ? len : 1;
    ++n;
  }
  return n;
}

// An integer in strict syntax: an optional "-", decimal digits without a leading zero before
// another digit, within the signed 64-bit range.
bool StrictInteger(std::string_view s) {
  // The sign is set aside only for the digit checks; from_chars reads it again for the range. "-0"
  // passes, while "01", "1.0" and "1e3" do not.
  std::string_view digits = s.substr(s.size() > 0 && s[0] == '-' ? 1 : 0);
  if (digits.empty()) return false;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  if (digits.size() > 1 && digits[0] == '0') return false;
  int64_t v;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// The integer a literal denotes, when it is integral.
bool IntegerOf(std::string_view literal, int64_t& out) {
  // Digits that fit are read exactly: past 2^53 the nearest double stands for several integers.
  auto exact = std::from_chars(literal.data(), literal.data() + literal.size(), out);
  // Both conditions matter: for "1e3" the integer parse succeeds but stops after "1", and the
  // literal goes on to the double path, which yields 1000. That first parse writes to `out`, so
  // its value means nothing when the function returns false.
  if (exact.ec == std::errc() && exact.ptr == literal.data() + literal.size()) return true;
  double d;
  if (!ParseNumber(literal, d)) return false;
  int64_t i;
  // Converting a double outside the int64 range is undefined, so the ends are clamped before the
  // cast. The comparison below then refuses values far outside, such as 1e30, together with
  // fractions: 1.5 is cut to 1, which differs.
  if (d >= 9223372036854775807.0) {
    i = INT64_MAX;
  } else if (d <= -9223372036854775808.0) {
    i = INT64_MIN;
  } else {
    i = static_cast<int64_t>(d);
  }
  if (static_cast<double>(i) != d) return false;
  out = i;
  return true;
}

// Expects a number; any kind but the two integer ones is read as a double.
double AsDouble(const json::value& v) {
  if (v.is_int64()) return static_cast<double>(v.get_int64());
  if (v.is_uint64()) return static_cast<double>(v.get_uint64());
  return v.get_double();
}

template <class List>
std::string ListText(const List& l) {
  std::string s = "[";
  bool first = true;
  for (const Validator* v : l) {
    if (!first) s += " ";
    first = false;
    s += v ? v->String() : "<nil>";
  }
  return s + "]";
}

// Memo entries: a verdict, or a verdict being found.
constexpr uint8_t kInvalid = 0, kValid = 1, kUnderWay = 2;

// Stops the judgement at a limit; the first limit met is the reason.
void Stop(ValidationContext& ctx, std::string text) {
  // The limit error is wrapped around ErrValidationLimit, which ties the specific text to the one
  // shared error.
  if (!ctx.limit) ctx.limit = Error::Wrap(std::move(text), ErrValidationLimit());
}

}  // namespace

const Error& ErrValidationLimit() {
  // Allocated once and never freed, so the reference stays valid even while other statics are
  // destroyed at exit.
  static const Error* e = new Error("schema validation limit exceeded");
  return *e;
}

bool ValidationContext::Charge(size_t bytes) {
  // One step per call and one more for each full 64 bytes: 200 bytes cost 1 + 3 = 4. A balance of
  // exactly 0 still passes.
  stepsLeft -= 1 + static_cast<int64_t>(bytes / 64);
  if (stepsLeft >= 0) return true;
  Stop(*this, core::Sprintf("schema validation limit exceeded: the record needs more than %d steps",
                            limits.maxSteps));
  return false;
}

// The gate in front of each Judge. The frame limit bounds the recursion of the native stack, which
// the value's depth alone does not, as validators can nest on one value without descending into
// it.
bool Validator::IsValid(const RawValue& v, ValidationContext& ctx) const {
  if (ctx.Stopped() || !ctx.Charge()) return false;
  if (ctx.frames >= ctx.limits.maxFrames) {
    Stop(ctx, core::Sprintf("schema validation limit exceeded: validators nest deeper than %d",
                            ctx.limits.maxFrames));
    return false;
  }
  ++ctx.frames;
  bool ok = Judge(v, ctx);
  --ctx.frames;
  // A verdict reached while the context stopped further down is worthless, so it is turned into
  // false.
  return ok && !ctx.Stopped();
}

Kind KindOf(const json::value& v) {
  switch (v.kind()) {
    case json::kind::string:
      return Kind::kString;
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_:
      // The three numeric kinds fold into one, because a scanned number is not told apart further;
      // enum values have to land under the same kind as the record's.
      return Kind::kNumber;
    case json::kind::bool_:
      return Kind::kBoolean;
    case json::kind::object:
      return Kind::kObject;
    case json::kind::array:
      return Kind::kArray;
    case json::kind::null:
      return Kind::kNull;
  }
  return Kind::kNull;
}

Error listValidator::resolve() {
  for (const Validator* v : validators) {
    // Validators are held as const pointers for judging, but resolving changes them, hence the
    // cast. The first error ends the pass and leaves later validators unresolved.
    if (Error e = const_cast<Validator*>(v)->resolve()) return e;
  }
  return Error();
}

bool collectionValidator::Judge(const RawValue& v, ValidationContext& ctx) const {
  for (const Validator* c : validators) {
    bool ok = c->IsValid(v, ctx);
    if (ctx.Stopped() || !ok) return false;
  }
  return true;
}

std::string collectionValidator::String() const {
  return core::Sprintf("Validators: {\n\t%v}", ListText(validators));
}

bool allOfValidator::Judge(const RawValue& v, ValidationContext& ctx) const {
  for (const Validator* c : validators) {
    bool ok = c->IsValid(v, ctx);
    if (ctx.Stopped() || !ok) return false;
  }
  return true;
}

bool anyOfValidator::Judge(const RawValue& v, ValidationContext& ctx) const {
  for (const Validator* c : validators) {
    bool ok = c->IsValid(v, ctx);
    // Asked before the verdict is used: after a stop there is no point in trying the other
    // alternatives.
    if (ctx.Stopped()) return false;
    if (ok) return true;
  }
  return false;
}

bool oneOfValidator::Judge(const RawValue& v, ValidationContext& ctx) const {
  int valid = 0;
  // There is no early exit on success, since a later match can still spoil the result: two valid
  // alternatives give 2 and fail just as none does.
  for (const Validator* c : validators) {
    bool ok = c->IsValid(v, ctx);
    if (ctx.Stopped()) return false;
    if (ok) ++valid;
  }
  return valid == 1;
}

bool notValidator::Judge(const RawValue& v, ValidationContext& ctx) const {
  bool ok = validator->IsValid(v, ctx);
  // A false caused by a stop says nothing about the value and must not be inverted into a pass.
  if (ctx.Stopped()) return false;
  return !ok;
}

Error notValidator::resolve() { return const_cast<Validator*>(validator)->resolve(); }

bool arrayTypesValidator::Judge(const RawValue& v, ValidationContext&) const {
  switch (v.kind) {
    case Kind::kString:
      return types.contains("string");
    case Kind::kNumber:
      // "number" takes any number token, unparsed. With "integer" alone the spelling decides: 5
      // passes and 5.0 does not, whereas integerValidator takes both.
      return types.contains("number") || (types.contains("integer") && StrictInteger(v.bytes));
    case Kind::kObject:
      return types.contains("object");
    case Kind::kArray:
      return types.contains("array");
    case Kind::kBoolean:
      return types.contains("boolean");
    case Kind::kNull:
      return types.contains("null");
  }
  return false;
}

bool arrayValidator::Judge(const RawValue& v, ValidationContext& ctx) const {
  // Without enforceType the array keywords do not apply to other kinds, so such values pass. The
  // same rule opens the tuple, string, number, integer and object validators.
  if (v.kind != Kind::kArray) return !enforceType;
  // The walk reads the bytes of this array again although an outer container already scanned them,
  // so each nesting level pays for its own pass.
  if (!ctx.Charge(v.bytes.size())) return false;
  if (itemValidator == nullptr) {
    Violate(ctx, "itemValidator is not present");
    return false;
  }
  if (TooDeep(ctx)) return false;
  int64_t count = 0;
  // Kept apart from the walk's result, because WalkArray reports an early stop as success and only
  // malformed content as failure.
  bool items_ok = true;
  bool walked = WalkArray(v.bytes, [&](const RawValue& e) {
    ++count;
    if (!Nested(itemValidator, e, ctx) || ctx.Stopped()) {
      items_ok = false;
      return false;
    }
    return true;
  });
  if (ctx.Stopped() || !walked || !items_ok) return false;
  // The count is complete only after a full walk, so the size bounds come last.
  if (maxItems && count > *maxItems) return false;
  if (minItems && count < *minItems) return false;
  return true;
}

std::string arrayValidator::String() const {
  return core::Sprintf("ArrayValidator {\n\titemValidator: %v",
                       itemValidator ? itemValidator->String() : std::string("<nil>"));
}

Error arrayValidator::resolve() {
  return itemValidator ? const_cast<Validator*>(itemValidator)->resolve() : Error();
}

bool tupleValidator::Judge(const RawValue& v, ValidationContext& ctx) const {
  if (v.kind != Kind::kArray) return !enforceType;
  if (!ctx.Charge(v.bytes.size())) return false;
  if (TooDeep(ctx)) return false;
  size_t i = 0;
  bool items_ok = true;
  bool walked = WalkArray(v.bytes, [&](const RawValue& e) {
    // Elements are judged by position: with two tuple validators and four elements, 0 and 1 get
    // their own and 2 and 3 share additionalItemValidator.
    const Validator* judge =
        i < tupleValidators.size() ? tupleValidators[i] : additionalItemValidator;
    ++i;
    if (!Nested(judge, e, ctx) || ctx.Stopped()) {
      items_ok = false;
      return false;
    }
    return true;
  });
  if (ctx.Stopped() || !walked || !items_ok) return false;
  // The index went up once per element, so after a full walk it equals the element count.
  int64_t count = static_cast<int64_t>(i);
  if (maxItems && count > *maxItems) return false;
  if (minItems && count < *minItems) return false;
  return true;
}

std::string tupleValidator::String() const {
  return core::Sprintf("TupleValidator:\n\tvalidators:%v,\n\tadditionalItemValidator:%v",
                       ListText(tupleValidators),
                       additionalItemValidator ? additionalItemValidator->String() : "<nil>");
}

Error tupleValidator::resolve() {
  for (const Validator* t : tupleValidators) {
    if (Error e = const_cast<Validator*>(t)->resolve()) return e;
  }
  return additionalItemValidator ? const_cast<Validator*>(additionalItemValidator)->resolve()
                                 : Error();
}

bool stringValidator::Judge(const RawValue& v, ValidationContext& ctx) const {
  if (v.kind != Kind::kString) return !enforceType;
  // Unescaping, then up to three reads of the text (length, format, pattern).
  if (!ctx.Charge(4 * v.bytes.size())) return false;
  std::string scratch;
  std::string_view text;
  if (!Unescape(v.bytes, scratch, text)) return false;
  if (maxLength || minLength) {
    int64_t n = CodePoints(text);
    if (maxLength && n > *maxLength) return false;
    if (minLength && n < *minLength) return false;
  }
  if (formatValiator && !formatValiator(text)) return false;
  if (!pattern) return true;
  // A search whose automaton outgrows the regex library's memory falls back to one that takes a
  // step per byte of text and instruction of the pattern's program: it is charged for that.
  if (!ctx.Charge(text.size() * static_cast<size_t>(std::max(pattern->ProgramSize(), 1)))) {
    return false;
  }
  // An unanchored search: the pattern may match anywhere in the text unless it carries its own
  // anchors.
  return re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *pattern);
}

std::string stringValidator::String() const {
  return core::Sprintf("StringValidator {\n\tMaxLength: %d,\n\tMinLength: %d,\n\t}",
                       maxLength.value_or(0), minLength.value_or(0));
}

bool numberValidator::Judge(const RawValue& v, ValidationContext&) const {
  if (v.kind != Kind::kNumber) return !enforceType;
  double d;
  // ParseNumber admits finite values only, so the comparisons below never meet a NaN, which would
  // slip through each of them.
  if (!ParseNumber(v.bytes, d)) return false;
  if (minimum && d < *minimum) return false;
  if (exclusiveMinimum && d <= *exclusiveMinimum) return false;
  if (maximum && d > *maximum) return false;
  if (exclusiveMaximum && d >= *exclusiveMaximum) return false;
  return true;
}

bool numberValidatorDraft4::Judge(const RawValue& v, ValidationContext& ctx) const {
  if (v.kind != Kind::kNumber) return !enforceType;
  double d;
  if (!ParseNumber(v.bytes, d)) return false;
  // Here the exclusive keywords are flags that sharpen maximum and minimum, not bounds of their
  // own: with maximum 10 and the flag set, 10 fails and 9.5 passes. A flag without its bound
  // cannot be judged and is reported as a violation.
  if (exclusiveMaximum.value_or(false)) {
    if (!maximum) {
      Violate(ctx, "maximum must be present when exclusiveMaximum is present");
      return false;
    }
    if (!(d < *maximum)) return false;
  } else if (maximum && d > *maximum) {
    return false;
  }
  if (exclusiveMinimum.value_or(false)) {
    if (!minimum) {
      Violate(ctx, "minimum must be present when exclusiveMinimum is present");
      return false;
    }
    if (!(d > *minimum)) return false;
  } else if (minimum && d < *minimum) {
    return false;
  }
  return true;
}

bool integerValidator::Judge(const RawValue& v, ValidationContext&) const {
  if (v.kind != Kind::kNumber) return !enforceType;
  int64_t i;
  // The value counts and not its spelling, so 5.0 and 5e0 are judged as 5; a fraction fails
  // whatever the bounds are.
  if (!IntegerOf(v.bytes, i)) return false;
  if (minimum && i < *minimum) return false;
  if (exclusiveMinimum && i <= *exclusiveMinimum) return false;
  if (maximum && i > *maximum) return false;
  if (exclusiveMaximum && i >= *exclusiveMaximum) return false;
  return true;
}

bool integerValidatorDraft4::Judge(const RawValue& v, ValidationContext& ctx) const {
  if (v.kind != Kind::kNumber) return !enforceType;
  int64_t i;
  if (!IntegerOf(v.bytes, i)) return false;
  // The same flag scheme as in numberValidatorDraft4, compared as int64 so that large bounds keep
  // their exact value.
  if (exclusiveMaximum.value_or(false)) {
    if (!maximum) {
      Violate(ctx, "maximum must be present when exclusiveMaximum is present");
      return false;
    }
    if (!(i < *maximum)) return false;
  } else if (maximum && i > *maximum) {
    return false;
  }
  if (exclusiveMinimum.value_or(false)) {
    if (!minimum) {
      Violate(ctx, "minimum must be present when exclusiveMinimum is present");
      return false;
    }
    if (!(i > *minimum)) return false;
  } else if (minimum && i < *minimum) {
    return false;
  }
  return true;
}

bool objectValidator::Judge(const RawValue& v, ValidationContext& ctx) const {
  if (v.kind != Kind::kObject) return !enforceType;
  if (!ctx.Charge(v.bytes.size())) return false;
  if (TooDeep(ctx)) return false;
  int64_t members = 0;
  bool valid = true;
  // A set and not a counter, so a repeated name cannot stand in for a missing one: with "a" and
  // "b" required, {"a":1,"a":2} has two members but one match and fails.
  std::optional<absl::flat_hash_set<std::string>> matched;
  if (requiredKeys) {
    matched.emplace();
    matched->reserve(requiredKeys->size());
  }
  bool walked = WalkObject(v.bytes, [&](std::string_view name, const RawValue& value) {
    ++members;
    absl::string_view key(name.data(), name.size());
    // The name is copied because the walker reuses its buffer for the next member.
    if (requiredKeys && requiredKeys->contains(key)) matched->insert(std::string(name));
    if (auto it = properties.find(key); it != properties.end()) {
      valid = Nested(it->second, value, ctx);
    } else if (additionalProperties != nullptr) {
      valid = Nested(additionalProperties, value, ctx);
    } else {
      // A member the schema says nothing about still has to be well-formed JSON, which the scan of
      // the outer brackets did not establish.
      valid = Nested(jsonValidatorInstance(), value, ctx);
    }
    return valid && !ctx.Stopped();
  });
  if (ctx.Stopped() || !walked || !valid) return false;
  if (requiredKeys && matched->size() != requiredKeys->size()) return false;
  if (maxProperties && members > *maxProperties) return false;
  if (minProperties && members < *minProperties) return false;
  return true;
}

std::string objectValidator::String() const {
  std::string props = "map[";
  bool first = true;
  for (const auto& [k, p] : properties) {
    if (!first) props += " ";
    first = false;
    props += k + ":" + p->String();
  }
  return core::Sprintf("ObjectValidator {\n\tproperties: %v}", props + "]");
}

Error objectValidator::resolve() {
  for (const auto& [k, p] : properties) {
    if (Error e = const_cast<Validator*>(p)->resolve()) return e;
  }
  return additionalProperties ? const_cast<Validator*>(additionalProperties)->resolve() : Error();
}

bool enumValidator::Judge(const RawValue& v, ValidationContext& ctx) const {
  // Values are grouped by kind, so a record value of a kind the enum lacks fails without a
  // comparison.
  auto it = values.find(v.kind);
  if (it == values.end()) return false;
  // Each comparison is charged what it may read: a text of another length is unequal at once, but
  // a number literal is parsed and a container walked anew for every value of the enum.
  for (const json::value& candidate : it->second) {
    const bool reads = !candidate.is_string() || candidate.get_string().size() == v.bytes.size();
    if (!ctx.Charge(reads ? v.bytes.size() : 0)) return false;
    if (deepEqual(candidate, v)) return true;
  }
  return false;
}

bool stringEnumValidator::Judge(const RawValue& v, ValidationContext& ctx) const {
  if (v.kind != Kind::kString) return false;
  if (!ctx.Charge(v.bytes.size())) return false;
  std::string scratch;
  std::string_view text;
  // Unescaping comes first so that differently escaped spellings of one text find the same entry;
  // the set then takes one lookup however many values there are.
  if (!Unescape(v.bytes, scratch, text)) return false;
  return values.contains(absl::string_view(text.data(), text.size()));
}

bool referenceValidator::Judge(const RawValue& v, ValidationContext& ctx) const {
  if (resolvedReferenceUrl.empty()) {
    Violate(ctx, "Unresolved reference. This should never happen");
    return false;
  }
  const Validator* target = registry->Find(resolvedReferenceUrl);
  if (target == nullptr) {
    Violate(ctx, "Referenced Validator is nil. This should never happen.");
    return false;
  }
  // Every validator is a function of the value alone, so a verdict found once holds for every
  // later path to the same target and value. A value is identified by where its bytes lie.
  const ValidationContext::MemoKey key{target, v.bytes.data(), v.bytes.size(), v.kind};
  // Entries are keyed by address, so the record's bytes have to stay in place and unchanged for as
  // long as the memo is used.
  if (auto it = ctx.memo.find(key); it != ctx.memo.end()) {
    if (it->second != kUnderWay) return it->second == kValid;
    // Judging the value again while its verdict is being found: a loop that makes no progress.
    // Compilation refuses such schemas; the judgement stops rather than loop.
    Stop(ctx, "schema validation limit exceeded: a reference leads back to itself on one value");
    return false;
  }
  // Clearing bounds the memory at the cost of judging some values again. It can also drop marks of
  // verdicts under way; a loop that this hides still ends at the frame or step limit.
  if (ctx.memo.size() >= kMaxMemoEntries) ctx.memo.clear();
  ctx.memo[key] = kUnderWay;
  bool ok = target->IsValid(v, ctx);
  if (ctx.Stopped()) return false;
  // Looked up afresh, because judging the target may have added entries or cleared the memo. A
  // stopped judgement returns before this and leaves no verdict behind.
  ctx.memo[key] = ok ? kValid : kInvalid;
  return ok;
}

void referenceValidator::SameValueChildren(std::vector<const Validator*>& out) const {
  if (const Validator* t =
          resolvedReferenceUrl.empty() ? nullptr : registry->Find(resolvedReferenceUrl)) {
    // The target is judged on the very value the reference gets, without descending into it. An
    // unresolved reference adds nothing.
    out.push_back(t);
  }
}

// Accepts any well-formed value. The scanner only paired up brackets and quotes, so this descends
// to the leaves to check separators, escapes and number syntax.
bool jsonValidator::Judge(const RawValue& v, ValidationContext& ctx) const {
  if (v.kind == Kind::kString || v.kind == Kind::kObject || v.kind == Kind::kArray) {
    if (!ctx.Charge(v.bytes.size())) return false;
  }
  switch (v.kind) {
    case Kind::kString: {
      std::string scratch;
      std::string_view text;
      return Unescape(v.bytes, scratch, text);
    }
    case Kind::kNull:
      return true;
    case Kind::kNumber: {
      double d;
      return ParseNumber(v.bytes, d);
    }
    case Kind::kBoolean:
      return v.bytes == "true" || v.bytes == "false";
    case Kind::kObject: {
      if (TooDeep(ctx)) return false;
      bool ok = true;
      bool walked = WalkObject(v.bytes, [&](std::string_view, const RawValue& m) {
        ok = Nested(this, m, ctx);
        return ok;
      });
      return walked && ok;
    }
    case Kind::kArray: {
      if (TooDeep(ctx)) return false;
      bool ok = true;
      bool walked = WalkArray(v.bytes, [&](const RawValue& e) {
        ok = Nested(this, e, ctx);
        return ok;
      });
      return walked && ok;
    }
  }
  return false;
}

const Validator* jsonValidatorInstance() {
  // One shared instance, made on first use and never destroyed, so pointers to it need no owner.
  // The other instance functions below work the same way.
  static const jsonValidator* v = new jsonValidator();
  return v;
}
const Validator* trueValidatorInstance() {
  static const trueValidator* v = new trueValidator();
  return v;
}
const Validator* falseValidatorInstance() {
  static const falseValidator* v = new falseValidator();
  return v;
}
const Validator* nullValidatorInstance() {
  static const nullValidator* v = new nullValidator();
  return v;
}
const Validator* booleanValidatorInstance() {
  static const booleanValidator* v = new booleanValidator();
  return v;
}

bool deepEqual(const json::value& s, const RawValue& raw) {
  switch (s.kind()) {
    case json::kind::null:
      return raw.kind == Kind::kNull;
    case json::kind::bool_:
      return raw.kind == Kind::kBoolean && raw.bytes == (s.get_bool() ? "true" : "false");
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_: {
      double d;
      // Numbers are equal by value and not by spelling: 1, 1.0 and 1e0 all match a schema value of
      // 1.
      return raw.kind == Kind::kNumber && ParseNumber(raw.bytes, d) && d == AsDouble(s);
    }
    case json::kind::string:
      return raw.kind == Kind::kString && raw.bytes == std::string_view(s.get_string());
    case json::kind::array: {
      if (raw.kind != Kind::kArray) return false;
      const json::array& a = s.get_array();
      size_t i = 0;
      bool equal = true;
      bool walked = WalkArray(raw.bytes, [&](const RawValue& e) {
        // The bound is tested before a[i] is touched, so a longer raw array fails; a shorter one
        // fails at the final i == a.size(). Recursion goes no deeper than the schema value itself.
        equal = i < a.size() && deepEqual(a[i], e);
        ++i;
        return equal;
      });
      return walked && equal && i == a.size();
    }
    case json::kind::object: {
      if (raw.kind != Kind::kObject) return false;
      const json::object& o = s.get_object();
      size_t n = 0;
      bool equal = true;
      // A name the raw object repeats would count twice against the map's size and hide a
      // member it lacks.
      std::vector<bool> matched(o.size());
      bool walked = WalkObject(raw.bytes, [&](std::string_view name, const RawValue& m) {
        ++n;
        auto want = o.find(name);
        equal = want != o.end() && !matched[static_cast<size_t>(want - o.begin())] &&
                deepEqual(want->value(), m);
        if (equal) matched[static_cast<size_t>(want - o.begin())] = true;
        return equal;
      });
      // Each counted member matched a different name, so equal counts mean that none is lacking;
      // the order of members plays no part.
      return walked && equal && n == o.size();
    }
  }
  return false;
}

bool validateRawBytes(std::string_view data, const Validator& v, ValidationContext& ctx) {
  RawValue raw;
  // False stands for malformed input as well as for a refused or unfinished record; a limit or
  // violation is told apart through ctx.
  if (!ScanDocument(data, raw)) return false;
  bool ok = v.IsValid(raw, ctx);
  return ok && !ctx.Stopped();
}

}  // namespace vt::schemaregistry::jsonschemavalidator
