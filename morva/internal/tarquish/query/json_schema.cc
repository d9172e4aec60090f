/*
 * Compiles JSON Schema text of drafts 4, 6 and 7 and checks values against it within fixed limits
 * on work and report size. Compile indexes identifiers and patterns first and resolves references
 * afterwards, since a reference may name a node that comes later. Validate creates one budget and
 * one Run, whose Check walks schema and value together and calls itself for subschemas. Probes
 * share that budget but record nothing, so they only answer pass or fail. Validation only reads
 * the compiled schema, and SchemaCache keeps recently used ones by their text.
 */
#include "morva/internal/tarquish/query/json_schema.h"

#include <re2/re2.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/hash/hash.h"
#include "morva/internal/tarquish/query/value_ops.h"
#include "morva/internal/value/coerce.h"
#include "morva/internal/value/json.h"
#include "pkg/core/sprintf.h"

namespace morva::tarquish::query::jsonschema {

using value::Kind;
using value::Value;
using vt::core::Error;
using vt::core::Result;
using vt::core::Sprintf;

// The extern is needed in C++: a const array at namespace scope would otherwise be private to this
// source file. Compile indexes these texts, so a schema can refer to a metaschema without anything
// being fetched.
extern const char kDraft4Metaschema[];
extern const char kDraft6Metaschema[];
extern const char kDraft7Metaschema[];

namespace {

// Bounds the recursion of parsing, Index, CheckRefs, Check, Equal and Hash, so that deep nesting
// ends in an answer instead of using up the stack.
constexpr size_t kMaxDepth = 1000;

// A trailing "#" names the same document as no fragment at all. Registration and lookup both strip
// it, so the two spellings meet, and a bare "#" becomes the empty key of the root schema.
std::string StripEmptyFragment(std::string uri) {
  if (!uri.empty() && uri.back() == '#') uri.pop_back();
  return uri;
}

// Resolves ref against base (RFC 3986, enough for schema identifiers).
std::string ResolveURI(const std::string& base, const std::string& ref) {
  // An absolute reference ignores the base and keeps its fragment.
  if (ref.find("://") != std::string::npos || ref.rfind("urn:", 0) == 0) return ref;
  // Without a "#", find gives npos and substr keeps the whole base.
  const std::string no_frag = base.substr(0, base.find('#'));
  if (ref.empty()) return no_frag;
  if (ref[0] == '#') return no_frag + ref;
  const size_t scheme_end = no_frag.find("://");
  if (ref[0] == '/') {
    if (scheme_end == std::string::npos) return ref;
    const size_t path = no_frag.find('/', scheme_end + 3);
    // When the base has a host but no path, path is npos and the whole base is kept in front of
    // ref.
    return no_frag.substr(0, path) + ref;
  }
  const size_t slash = no_frag.rfind('/');
  // A last slash that belongs to the scheme separator is not a path, so a slash is added after the
  // host instead of cutting the host off.
  if (slash == std::string::npos || (scheme_end != std::string::npos && slash < scheme_end + 3)) {
    return scheme_end == std::string::npos ? ref : no_frag + "/" + ref;
  }
  // Replaces the last path segment: base "dir/a.json" has its slash at 3, so ref "b.json" gives
  // "dir/b.json".
  return no_frag.substr(0, slash + 1) + ref;
}

// Decodes "%41" to "A". A "%" without two hex digits after it is copied as it stands; the digits
// are checked first because std::stoi throws on text it cannot read.
std::string PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The node a JSON pointer names below root, or nullptr.
const Value* FollowPointer(const Value* root, std::string_view pointer) {
  // Decoding comes before splitting, so "%2F" acts as a separator, while "~1" puts a slash inside
  // a segment.
  std::string p = PercentDecode(pointer);
  if (p.empty()) return root;
  // A fragment without a leading slash is a plain name, not a pointer. Such names are found
  // through the identifier index only.
  if (p[0] != '/') return nullptr;
  const Value* at = root;
  size_t pos = 1;
  while (true) {
    const size_t next = p.find('/', pos);
    std::string seg = p.substr(pos, next == std::string::npos ? std::string::npos : next - pos);
    std::string unescaped;
    for (size_t i = 0; i < seg.size(); ++i) {
      // Both escapes are decoded in one pass, so "~01" gives "~1". Replacing one escape after the
      // other could decode the result a second time and give "/".
      if (seg[i] == '~' && i + 1 < seg.size() && (seg[i + 1] == '0' || seg[i + 1] == '1')) {
        unescaped += seg[i + 1] == '0' ? '~' : '/';
        ++i;
      } else {
        unescaped += seg[i];
      }
    }
    if (at->is(Kind::kObject)) {
      auto it = at->object().find(std::string_view(unescaped));
      if (it == at->object().end()) return nullptr;
      at = &it->second;
    } else if (at->is(Kind::kArray)) {
      char* end = nullptr;
      const unsigned long i = std::strtoul(unescaped.c_str(), &end, 10);
      // The whole segment must be consumed, so "1x" names nothing. A number too large for strtoul
      // comes back as the largest value and fails the size test.
      if (unescaped.empty() || *end != '\0' || i >= at->array().size()) return nullptr;
      at = &at->array()[i];
    } else {
      return nullptr;
    }
    if (next == std::string::npos) return at;
    pos = next + 1;
  }
}

// A schema that is not an object has no members, so callers need not test its kind first.
const Value* Member(const Value& schema, std::string_view key) {
  if (!schema.is(Kind::kObject)) return nullptr;
  auto it = schema.object().find(key);
  return it == schema.object().end() ? nullptr : &it->second;
}

// A kNumber value may hold a form that is not a number. Equal, Hash and the numeric part of Check
// dereference ReadExactNumber on the strength of this test, so it must not accept a value that
// function cannot read.
bool IsNumber(const Value& v) {
  return v.is(Kind::kInt) || v.is(Kind::kUint) || v.is(Kind::kFloat) ||
         (v.is(Kind::kNumber) && v.number_form() != value::NumberForm::kInvalid);
}

// Judged by the exact reading, not by the kind the value is stored as; a value without an exact
// reading is no integer.
bool IsInteger(const Value& v) {
  std::optional<ExactNumber> n = ReadExactNumber(v);
  return n && n->form != ExactNumber::Form::kFloat;
}

double AsDouble(const Value& v) { return value::IGetNumber(v).value_or(0); }

std::string JSONType(const Value& v) {
  switch (v.kind()) {
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return "boolean";
    case Kind::kString:
    case Kind::kBytes:
    case Kind::kTimestamp:
      return "string";
    case Kind::kArray:
      return "array";
    case Kind::kObject:
      return "object";
    default:
      if (IsNumber(v)) return IsInteger(v) ? "integer" : "number";
      // This matches none of the JSON type names, so a schema that asks for one of those rejects
      // the value.
      return "unknown";
  }
}

// The fallback keeps a violation reportable when the value it quotes cannot be encoded.
std::string Compact(const Value& v) {
  Result<std::string> s = value::EncodeJSON(v);
  return s.ok() ? *s : std::string("?");
}

// Counts the bytes that do not continue a UTF-8 sequence: "é" is 0xC3 0xA9, and only the first
// counts, so its length is 1.
size_t CodePoints(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xc0) != 0x80;
  return n;
}

// The keywords a validation reads.
enum class Key : uint8_t {
  // The enumerators index Keywords::at_, so they must stay contiguous from zero. A new keyword
  // needs an enumerator here and an entry in the name table below; without the entry its slot
  // stays null.
  kDollarId,
  kRef,
  kAdditionalItems,
  kAdditionalProperties,
  kAllOf,
  kAnyOf,
  kConst,
  kContains,
  kDependencies,
  kElse,
  kEnum,
  kExclusiveMaximum,
  kExclusiveMinimum,
  kId,
  kIf,
  kItems,
  kMaxItems,
  kMaxLength,
  kMaxProperties,
  kMaximum,
  kMinItems,
  kMinLength,
  kMinProperties,
  kMinimum,
  kMultipleOf,
  kNot,
  kOneOf,
  kPattern,
  kPatternProperties,
  kProperties,
  kPropertyNames,
  kRequired,
  kThen,
  kType,
  kUniqueItems,
  // The size of Keywords::at_, not a keyword; it must stay last.
  kCount,
};

// The keywords of a schema object, found in one pass over its members.
class Keywords {
 public:
  // The table is built on first use and deliberately not freed, so no destructor runs on it at
  // exit. The stored pointers lead into schema, which must outlive this object.
  explicit Keywords(const value::Object& schema) {
    static const auto* const by_name = new absl::flat_hash_map<std::string_view, Key>(
        {{"$id", Key::kDollarId},
         {"$ref", Key::kRef},
         {"additionalItems", Key::kAdditionalItems},
         {"additionalProperties", Key::kAdditionalProperties},
         {"allOf", Key::kAllOf},
         {"anyOf", Key::kAnyOf},
         {"const", Key::kConst},
         {"contains", Key::kContains},
         {"dependencies", Key::kDependencies},
         {"else", Key::kElse},
         {"enum", Key::kEnum},
         {"exclusiveMaximum", Key::kExclusiveMaximum},
         {"exclusiveMinimum", Key::kExclusiveMinimum},
         {"id", Key::kId},
         {"if", Key::kIf},
         {"items", Key::kItems},
         {"maxItems", Key::kMaxItems},
         {"maxLength", Key::kMaxLength},
         {"maxProperties", Key::kMaxProperties},
         {"maximum", Key::kMaximum},
         {"minItems", Key::kMinItems},
         {"minLength", Key::kMinLength},
         {"minProperties", Key::kMinProperties},
         {"minimum", Key::kMinimum},
         {"multipleOf", Key::kMultipleOf},
         {"not", Key::kNot},
         {"oneOf", Key::kOneOf},
         {"pattern", Key::kPattern},
         {"patternProperties", Key::kPatternProperties},
         {"properties", Key::kProperties},
         {"propertyNames", Key::kPropertyNames},
         {"required", Key::kRequired},
         {"then", Key::kThen},
         {"type", Key::kType},
         {"uniqueItems", Key::kUniqueItems}});
    for (const auto& [k, x] : schema) {
      if (auto it = by_name->find(k.view()); it != by_name->end()) {
        at_[static_cast<size_t>(it->second)] = &x;
      }
    }
  }
  // Gives nullptr for an absent keyword. One that is present with the value null gives a pointer
  // to that null.
  const Value* operator[](Key k) const { return at_[static_cast<size_t>(k)]; }

 private:
  const Value* at_[static_cast<size_t>(Key::kCount)] = {};
};

// Steps for work over n bytes of text.
uint64_t TextSteps(size_t n) { return n / 64; }

// What one validation may still spend, shared by the validation and every probe it runs.
struct Budget {
  uint64_t steps_left = kMaxValidationSteps;
  size_t report_bytes_left = kMaxReportBytes;
  Error failure;  // set once, when a bound is passed; everything after it is moot
  // The references being followed, by target and value: meeting one again before it is done means
  // it would recurse for ever.
  absl::flat_hash_set<std::pair<const Value*, const Value*>> following;
};

// One step of the path to the value being checked: a key of the value's object, or an index.
struct Segment {
  // A view of the key inside the value being checked, so a path must not outlive that value.
  std::string_view key;
  size_t index = 0;
  bool is_index = false;
};

}  // namespace

struct Schema::Impl {
  // Says whether identifiers are read from "id" or "$id". During Compile it changes to the draft
  // of the text being walked; afterwards it is the schema's own.
  Draft draft = Draft::k7;
  // The maps below point at nodes in this tree and in the metaschemas, so neither may be moved or
  // changed once Index has run.
  Value root;
  std::vector<Value> metaschemas;
  // Schema nodes by absolute identifier (without an empty fragment), with their base URI.
  absl::flat_hash_map<std::string, const Value*> ids;
  // Keyed by the pattern's text, so nodes with the same pattern share one compiled expression.
  absl::flat_hash_map<std::string, std::shared_ptr<const re2::RE2>> patterns;
  // Where the reference of a schema object leads, when met with the base it has in the document.
  struct ResolvedRef {
    std::string base;
    const Value* target;
    std::string target_base;
  };
  // Keyed by the schema object that holds the reference. Check uses an entry only when it arrives
  // with the same base.
  absl::flat_hash_map<const Value*, ResolvedRef> refs;

  // Registers the identified nodes under root, and compiles the patterns.
  Error Index(const Value& node, const std::string& base, size_t depth) {
    if (depth > kMaxDepth) return Error("the schema is nested too deeply");
    if (node.is(Kind::kArray)) {
      for (const Value& e : node.array()) VT_RETURN_IF_ERROR(Index(e, base, depth + 1));
      return {};
    }
    if (!node.is(Kind::kObject)) return {};
    std::string here = base;
    const Value* id = Member(node, draft == Draft::k4 ? "id" : "$id");
    if (id != nullptr && id->is(Kind::kString)) {
      here = ResolveURI(base, id->str().str());
      // The first registration wins, because emplace leaves an existing key alone. The metaschemas
      // are indexed before the user's schema, which therefore cannot take over their identifiers.
      ids.emplace(StripEmptyFragment(here), &node);
    }
    // The kind test matters: under "properties" a member called "pattern" is a property with a
    // schema of its own, not an expression.
    if (const Value* p = Member(node, "pattern"); p != nullptr && p->is(Kind::kString)) {
      VT_RETURN_IF_ERROR(AddPattern(p->str().str()));
    }
    if (const Value* pp = Member(node, "patternProperties");
        pp != nullptr && pp->is(Kind::kObject)) {
      // Here the member names are the expressions; their schemas are reached by the general walk
      // below.
      for (const auto& [k, s] : pp->object()) VT_RETURN_IF_ERROR(AddPattern(k.str()));
    }
    for (const auto& [k, v] : node.object()) {
      // Data, not schemas.
      if (k == "enum" || k == "const" || k == "default" || k == "examples") continue;
      // Passes on the base as changed by this node's identifier, so nested identifiers resolve
      // against their nearest enclosing one.
      VT_RETURN_IF_ERROR(Index(v, here, depth + 1));
    }
    return {};
  }

  Error AddPattern(const std::string& p) {
    if (patterns.contains(p)) return {};
    re2::RE2::Options opts;
    // RE2 logs a bad pattern by default; here the failure is returned instead.
    opts.set_log_errors(false);
    // Limits what one expression may use to 8 MiB.
    opts.set_max_mem(8 << 20);
    auto re = std::make_shared<const re2::RE2>(p, opts);
    // A bad pattern fails the compilation, so it is reported before a value is checked.
    if (!re->ok()) return Error(Sprintf("invalid pattern %q: %v", p, re->error()));
    patterns.emplace(p, std::move(re));
    return {};
  }

  // The node a reference names, and the base to validate it with; nullptr when it is unknown.
  const Value* Resolve(const std::string& base, const std::string& ref,
                       std::string* new_base) const {
    const std::string uri = ResolveURI(base, ref);
    // The full identifier is tried first, so a node registered under a plain fragment such as
    // "#item" is found without reading the fragment as a pointer.
    if (auto it = ids.find(StripEmptyFragment(uri)); it != ids.end()) {
      *new_base = uri;
      return it->second;
    }
    const size_t hash = uri.find('#');
    // With an empty base, "#/definitions/a" splits into the document "", which is the root schema,
    // and the pointer "/definitions/a".
    const std::string doc = uri.substr(0, hash);
    auto it = ids.find(doc);
    if (it == ids.end()) return nullptr;
    *new_base = doc;
    return FollowPointer(it->second, hash == std::string::npos ? "" : uri.substr(hash + 1));
  }

  // Checks that every reference resolves, so that validation never meets an unknown one, and
  // keeps where each leads from the base it has in place.
  Error CheckRefs(const Value& node, const std::string& base, size_t depth) {
    if (depth > kMaxDepth) return Error("the schema is nested too deeply");
    if (node.is(Kind::kArray)) {
      for (const Value& e : node.array()) VT_RETURN_IF_ERROR(CheckRefs(e, base, depth + 1));
      return {};
    }
    if (!node.is(Kind::kObject)) return {};
    std::string here = base;
    const Value* id = Member(node, draft == Draft::k4 ? "id" : "$id");
    if (id != nullptr && id->is(Kind::kString)) here = ResolveURI(base, id->str().str());
    // Only a string is a reference; a property named "$ref" holds a schema and is walked like
    // other members.
    if (const Value* ref = Member(node, "$ref"); ref != nullptr && ref->is(Kind::kString)) {
      std::string nb;
      const Value* target = Resolve(here, ref->str().str(), &nb);
      if (target == nullptr) {
        return Error(
            Sprintf("reference %q cannot be resolved: references outside the schema are "
                    "never fetched",
                    ref->str().view()));
      }
      refs.emplace(&node, ResolvedRef{here, target, std::move(nb)});
    }
    for (const auto& [k, v] : node.object()) {
      if (k == "enum" || k == "const" || k == "default" || k == "examples") continue;
      VT_RETURN_IF_ERROR(CheckRefs(v, here, depth + 1));
    }
    return {};
  }

  // The state of one walk. Schema and budget are held by reference, so a probe draws on the same
  // allowance; path and depth belong to the walk itself.
  struct Run {
    const Impl& s;
    Budget& b;
    std::vector<Violation>* out;  // nullptr in a probe, which only answers pass or fail
    size_t depth = 0;
    std::vector<Segment> path = {};

    bool Stopped() const { return static_cast<bool>(b.failure); }
    // The first failure is kept, as later ones only follow from it.
    void Stop(Error e) {
      if (!b.failure) b.failure = std::move(e);
    }
    // Spends n steps; false, with the budget's failure, when fewer are left.
    bool Spend(uint64_t n) {
      if (Stopped()) return false;
      // Compared before subtracting, since the unsigned counter would wrap around. With 3 steps
      // left and 5 asked for, the rest is forfeited and the validation ends.
      if (n > b.steps_left) {
        b.steps_left = 0;
        Stop(Error("json schema validation exceeded its step budget"));
        return false;
      }
      b.steps_left -= n;
      return true;
    }
    // Whether violations are being recorded, so that their descriptions are worth building.
    bool Recording() const { return out != nullptr && !Stopped(); }

    // Joins keys and indexes with dots: key "items", index 2 and key "name" give "items.2.name".
    std::string Field() const {
      if (path.empty()) return "(root)";
      std::string f;
      for (const Segment& p : path) {
        if (!f.empty()) f += '.';
        if (p.is_index) {
          f += std::to_string(p.index);
        } else {
          f += p.key;
        }
      }
      return f;
    }
    void Add(std::string description, std::string property = {}) {
      if (!Recording()) return;
      std::string field = Field();
      // The path counts too, so many short messages about deeply nested values also reach the
      // limit.
      const size_t bytes = field.size() + description.size() + property.size();
      if (bytes > b.report_bytes_left) {
        // Passing the limit ends the whole validation with an error instead of cutting the list
        // short.
        Stop(Error(Sprintf("json schema validation reported more than %v bytes of violations",
                           kMaxReportBytes)));
        return;
      }
      b.report_bytes_left -= bytes;
      out->push_back({std::move(field), std::move(description), std::move(property)});
    }
    // Whether v passes schema, without recording anything.
    bool Passes(const Value& schema, const Value& v, const std::string& base) {
      // The probe starts at the current depth, so nesting through probes is bounded as well. It
      // shares the set of references being followed, so a loop that runs through "not" or "anyOf"
      // is also noticed.
      Run probe{s, b, nullptr, depth};
      return probe.Check(schema, v, base);
    }
    bool Child(const Value& schema, const Value& v, const std::string& base, Segment seg) {
      // Tests out and not Recording(): the run may stop inside Check, and the segment pushed here
      // would then never be popped.
      if (out != nullptr) path.push_back(seg);
      const bool ok = Check(schema, v, base);
      if (out != nullptr) path.pop_back();
      return ok;
    }
    bool ChildAt(const Value& schema, const Value& v, const std::string& base, size_t i) {
      return Child(schema, v, base, Segment{{}, i, true});
    }
    bool ChildNamed(const Value& schema, const Value& v, const std::string& base,
                    std::string_view key) {
      return Child(schema, v, base, Segment{key, 0, false});
    }

    // Equality as JSON sees it: numbers by value, no coercion between kinds. Past the depth bound
    // the value model's comparison, which keeps no stack, decides in both directions.
    bool Equal(const Value& a, const Value& c, size_t d = 0);
    // A hash under which values Equal calls equal meet (1 and 1.0 included).
    size_t Hash(const Value& v, size_t d = 0);
    // The first pair of equal items, in the order of a nested walk, as {i, j}; nullopt if none.
    std::optional<std::pair<size_t, size_t>> FirstDuplicate(const value::Array& arr);

    bool Check(const Value& schema, const Value& v, const std::string& base_in);
  };
};

// False is also the answer when the budget runs out, so callers must ask Stopped() before they
// take it as a difference.
bool Schema::Impl::Run::Equal(const Value& a, const Value& c, size_t d) {
  if (!Spend(1)) return false;
  if (d > kMaxDepth) return value::ICompare(a, c) && value::ICompare(c, a);
  if (IsNumber(a) || IsNumber(c)) {
    // A number never equals a value of another kind: 1 and "1" differ, while 1 and 1.0 are
    // compared by value.
    if (!IsNumber(a) || !IsNumber(c)) return false;
    return CompareExact(*ReadExactNumber(a), *ReadExactNumber(c)) ==
           std::partial_ordering::equivalent;
  }
  const bool as = a.is(Kind::kString) || a.is(Kind::kBytes);
  const bool cs = c.is(Kind::kString) || c.is(Kind::kBytes);
  // Strings and bytes with the same content are equal, though their kinds differ. The cost is
  // charged before the texts are compared.
  if (as || cs) return as && cs && Spend(TextSteps(a.str().size())) && a.str() == c.str();
  if (a.kind() != c.kind()) return false;
  switch (a.kind()) {
    case Kind::kNull:
      return true;
    case Kind::kBool:
      return a.bool_value() == c.bool_value();
    case Kind::kArray: {
      if (a.array().size() != c.array().size()) return false;
      for (size_t i = 0; i < a.array().size(); ++i) {
        if (!Equal(a.array()[i], c.array()[i], d + 1)) return false;
      }
      return true;
    }
    case Kind::kObject: {
      // Keys are unique, so with equal sizes it is enough to find each key of a in c.
      if (a.object().size() != c.object().size()) return false;
      for (const auto& [k, x] : a.object()) {
        auto it = c.object().find(k.view());
        if (it == c.object().end() || !Equal(x, it->second, d + 1)) return false;
      }
      return true;
    }
    default:
      return false;
  }
}

// Mirrors Equal: whatever that calls equal must hash alike here, or duplicates would be missed.
// The reverse is not needed, because FirstDuplicate confirms a match with Equal. A zero after the
// budget ran out means nothing.
size_t Schema::Impl::Run::Hash(const Value& v, size_t d) {
  // Below the depth bound Equal no longer looks at the structure, so neither does the hash.
  if (d > kMaxDepth || !Spend(1)) return 0;
  // The leading letter keeps the hashes of different kinds apart, so values such as 0 and false do
  // not meet by design.
  if (IsNumber(v)) return absl::HashOf('n', KeyOf(*ReadExactNumber(v)));
  switch (v.kind()) {
    case Kind::kNull:
      return absl::HashOf('z');
    case Kind::kBool:
      return absl::HashOf('b', v.bool_value());
    case Kind::kString:
    case Kind::kBytes:
      if (!Spend(TextSteps(v.str().size()))) return 0;
      // One tag serves strings and bytes, as Equal treats them alike.
      return absl::HashOf('s', v.str().view());
    case Kind::kArray: {
      size_t h = absl::HashOf('a', v.array().size());
      // Chaining makes the order count, so [1,2] and [2,1] hash differently.
      for (const Value& e : v.array()) h = absl::HashOf(h, Hash(e, d + 1));
      return h;
    }
    case Kind::kObject: {
      // Members in key order, so equal objects hash alike.
      size_t h = absl::HashOf('o', v.object().size());
      for (const auto& [k, x] : v.object()) {
        if (!Spend(TextSteps(k.size()))) return 0;
        h = absl::HashOf(h, k.view(), Hash(x, d + 1));
      }
      return h;
    }
    default:
      // Values of other kinds are equal to nothing.
      return absl::HashOf('?', static_cast<int>(v.kind()));
  }
}

// Hashing and sorting avoid comparing all pairs. For [5,7,7,5] the equal pairs are {0,3} and
// {1,2}, and the answer is {0,3} whichever hash sorts first, because a pair is replaced only by
// one with a lower first index.
std::optional<std::pair<size_t, size_t>> Schema::Impl::Run::FirstDuplicate(
    const value::Array& arr) {
  // Items sorted by hash, then index: only items of one run of equal hashes can be equal.
  std::vector<std::pair<size_t, size_t>> keyed;
  keyed.reserve(arr.size());
  for (size_t i = 0; i < arr.size(); ++i) {
    keyed.emplace_back(Hash(arr[i]), i);
    if (Stopped()) return std::nullopt;
  }
  std::sort(keyed.begin(), keyed.end());
  std::optional<std::pair<size_t, size_t>> first;
  for (size_t run = 0; run < keyed.size();) {
    size_t end = run + 1;
    while (end < keyed.size() && keyed[end].first == keyed[run].first) ++end;
    // The lowest index with an equal item after it, and the lowest such item: within a run,
    // indexes ascend.
    for (size_t x = run; x + 1 < end && (!first || keyed[x].second < first->first); ++x) {
      // Equal hashes may be a collision, so items are still compared.
      size_t y = x + 1;
      while (y < end && !Equal(arr[keyed[x].second], arr[keyed[y].second])) {
        // A stopped Equal returns false, which would otherwise be taken for a real difference.
        if (Stopped()) return std::nullopt;
        ++y;
      }
      if (y < end) {
        first = std::make_pair(keyed[x].second, keyed[y].second);
        // Later items of this run have higher indexes and cannot improve the result.
        break;
      }
    }
    // The scan above stopped at the first different hash, which starts the next run.
    run = end;
  }
  return first;
}

// Applies one schema node to one value. Most keywords do not return on failure, so one walk can
// report several violations. A false result may also mean that the budget ran out; Validate tells
// the two apart by the budget's failure.
bool Schema::Impl::Run::Check(const Value& schema, const Value& v, const std::string& base_in) {
  if (!Spend(1)) return false;
  if (++depth > kMaxDepth) {
    Add("The schema or value is nested too deeply");
    // Undone by hand, as the guard that does it for the returns below does not exist yet.
    --depth;
    return false;
  }
  struct Leave {
    size_t& d;
    ~Leave() { --d; }
  } leave{depth};
  if (schema.is(Kind::kBool)) {
    // A boolean schema accepts or rejects whatever it is given.
    if (schema.bool_value()) return true;
    Add("False always fails validation");
    return false;
  }
  if (!schema.is(Kind::kObject)) return true;
  // Finding the keywords reads all members of the schema: 40 members cost 5 steps, fewer than 8
  // cost none.
  if (!Spend(schema.object().size() / 8)) return false;
  const Keywords kw(schema.object());
  const Draft draft = s.draft;
  // The base is copied only where an identifier changes it.
  std::string own_base;
  const std::string* base_at = &base_in;
  if (const Value* id = kw[draft == Draft::k4 ? Key::kId : Key::kDollarId];
      id != nullptr && id->is(Kind::kString)) {
    if (!Spend(TextSteps(base_in.size() + id->str().size()))) return false;
    own_base = ResolveURI(base_in, id->str().str());
    base_at = &own_base;
  }
  const std::string& base = *base_at;
  // A reference replaces its siblings.
  if (const Value* ref = kw[Key::kRef]; ref != nullptr && ref->is(Kind::kString)) {
    if (!Spend(TextSteps(base.size()))) return false;
    const Value* target;
    const std::string* target_base;
    std::string nb;
    // The same node can be reached with another base than the one it has in the document. The
    // stored target is then no answer, and the reference is resolved again.
    if (auto it = s.refs.find(&schema); it != s.refs.end() && it->second.base == base) {
      target = it->second.target;
      target_base = &it->second.target_base;
    } else {
      if (!Spend(TextSteps(ref->str().size()))) return false;
      target = s.Resolve(base, ref->str().str(), &nb);
      target_base = &nb;
    }
    if (target == nullptr) {
      Add(Sprintf("Reference %v cannot be resolved", ref->str().view()));
      return false;
    }
    // Identified by address, so a recursive schema may be applied to a child value. It counts as a
    // loop only when target and value are both the same: a root schema {"$ref":"#"} enters the
    // pair once and is stopped on the second visit.
    const std::pair<const Value*, const Value*> key(target, &v);
    if (!b.following.insert(key).second) {
      // Ends the validation instead of adding a violation, because the loop lies in the schema and
      // says nothing about the value.
      Stop(Error(Sprintf("json schema reference %q leads back to itself on the same value",
                         ref->str().view())));
      return false;
    }
    const bool ok = Check(*target, v, *target_base);
    // Removed once done, so that siblings, such as two allOf branches, may apply the same target
    // to the same value.
    b.following.erase(key);
    return ok;
  }
  bool ok = true;
  // Marks the node as failed and lets the walk go on to the remaining keywords.
  auto fail = [&](std::string d, std::string prop = {}) {
    Add(std::move(d), std::move(prop));
    ok = false;
  };

  if (const Value* t = kw[Key::kType]) {
    const std::string actual = JSONType(v);
    auto matches = [&](std::string_view want) {
      // An integer satisfies "number", but a number with a fraction does not satisfy "integer".
      return want == actual || (want == "number" && actual == "integer");
    };
    bool any = false;
    if (t->is(Kind::kString)) {
      any = matches(t->str().view());
    } else if (t->is(Kind::kArray)) {
      if (!Spend(t->array().size())) return false;
      for (const Value& e : t->array())
        any = any || (e.is(Kind::kString) && matches(e.str().view()));
    } else {
      // A type that is neither a name nor a list restricts nothing.
      any = true;
    }
    if (!any) {
      std::string names;
      // A probe discards the message, so the list of names is not built for it.
      if (Recording()) {
        if (t->is(Kind::kString)) {
          names = t->str().str();
        } else {
          for (const Value& e : t->array()) {
            if (e.is(Kind::kString)) names += (names.empty() ? "" : ",") + e.str().str();
          }
        }
      }
      fail(Sprintf("Invalid type. Expected: %v, given: %v", names, actual));
    }
  }
  if (const Value* e = kw[Key::kEnum]; e != nullptr && e->is(Kind::kArray)) {
    bool found = false;
    // Once a match is found, the || skips further comparisons, so the remaining entries cost
    // nothing.
    for (const Value& x : e->array()) found = found || Equal(x, v);
    // Without this, a comparison cut off by the budget would look like a missing entry.
    if (Stopped()) return false;
    if (!found) fail(Recording() ? "Must be one of the following: " + Compact(*e) : "");
  }
  // The "const" keyword came with draft 6, so draft 4 ignores it.
  if (draft != Draft::k4) {
    if (const Value* c = kw[Key::kConst]; c != nullptr && !Equal(*c, v)) {
      if (Stopped()) return false;
      fail(Recording() ? "Does not match: " + Compact(*c) : "");
    }
  }

  if (IsNumber(v)) {
    const std::optional<ExactNumber> n = ReadExactNumber(v);
    // The limit must have passed IsNumber, since its reading is dereferenced unchecked; each use
    // below tests it first.
    auto cmp = [&](const Value& limit) { return CompareExact(*n, *ReadExactNumber(limit)); };
    if (const Value* m = kw[Key::kMultipleOf]; m != nullptr && IsNumber(*m)) {
      const std::optional<ExactNumber> d = ReadExactNumber(*m);
      bool multiple;
      if (n->form == ExactNumber::Form::kInt && d->form == ExactNumber::Form::kInt && d->i != 0) {
        // Every integer is a multiple of -1. It is answered separately because the remainder of
        // the smallest integer by -1 overflows.
        multiple = d->i == -1 || n->i % d->i == 0;
      } else {
        const double q = AsDouble(v) / AsDouble(*m);
        // The tolerance absorbs binary rounding: 0.3 / 0.1 gives 2.9999999999999996, close enough
        // to 3 to pass, while 0.35 / 0.1 is near 3.5 and fails. A zero divisor gives a quotient
        // that is not finite, which also fails.
        multiple = std::isfinite(q) && std::abs(q - std::round(q)) < 1e-9;
      }
      if (!multiple) fail("Must be a multiple of " + Compact(*m));
    }
    const Value* max = kw[Key::kMaximum];
    const Value* min = kw[Key::kMinimum];
    const Value* xmax = kw[Key::kExclusiveMaximum];
    const Value* xmin = kw[Key::kExclusiveMinimum];
    // In draft 4 the exclusive keywords are booleans that sharpen maximum and minimum; from draft
    // 6 on they are limits of their own. With maximum 10 and exclusiveMaximum true, the value 10
    // compares equivalent and fails.
    if (draft == Draft::k4) {
      const bool ex_max = xmax != nullptr && xmax->is(Kind::kBool) && xmax->bool_value();
      const bool ex_min = xmin != nullptr && xmin->is(Kind::kBool) && xmin->bool_value();
      if (max != nullptr && IsNumber(*max)) {
        std::partial_ordering c = cmp(*max);
        if (c == std::partial_ordering::greater ||
            (ex_max && c == std::partial_ordering::equivalent)) {
          fail((ex_max ? "Must be less than " : "Must be less than or equal to ") + Compact(*max));
        }
      }
      if (min != nullptr && IsNumber(*min)) {
        std::partial_ordering c = cmp(*min);
        if (c == std::partial_ordering::less ||
            (ex_min && c == std::partial_ordering::equivalent)) {
          fail((ex_min ? "Must be greater than " : "Must be greater than or equal to ") +
               Compact(*min));
        }
      }
    } else {
      if (max != nullptr && IsNumber(*max) && cmp(*max) == std::partial_ordering::greater) {
        fail("Must be less than or equal to " + Compact(*max));
      }
      if (min != nullptr && IsNumber(*min) && cmp(*min) == std::partial_ordering::less) {
        fail("Must be greater than or equal to " + Compact(*min));
      }
      // The value 10 against exclusiveMaximum 10 is equivalent, not less, so it fails here
      // although it would pass maximum 10.
      if (xmax != nullptr && IsNumber(*xmax) && cmp(*xmax) != std::partial_ordering::less) {
        fail("Must be less than " + Compact(*xmax));
      }
      if (xmin != nullptr && IsNumber(*xmin) && cmp(*xmin) != std::partial_ordering::greater) {
        fail("Must be greater than " + Compact(*xmin));
      }
    }
  }

  if (v.is(Kind::kString) || v.is(Kind::kBytes)) {
    const Value* max_len = kw[Key::kMaxLength];
    const Value* min_len = kw[Key::kMinLength];
    // Counting characters reads the whole text, so it is done only when a limit is present.
    if ((max_len != nullptr && IsNumber(*max_len)) || (min_len != nullptr && IsNumber(*min_len))) {
      if (!Spend(TextSteps(v.str().size()))) return false;
      const size_t len = CodePoints(v.str().view());
      if (max_len != nullptr && IsNumber(*max_len) &&
          static_cast<double>(len) > AsDouble(*max_len)) {
        fail("String length must be less than or equal to " + Compact(*max_len));
      }
      if (min_len != nullptr && IsNumber(*min_len) &&
          static_cast<double>(len) < AsDouble(*min_len)) {
        fail("String length must be greater than or equal to " + Compact(*min_len));
      }
    }
    if (const Value* p = kw[Key::kPattern]; p != nullptr && p->is(Kind::kString)) {
      if (!Spend(TextSteps(v.str().size()))) return false;
      auto it = s.patterns.find(absl::string_view(p->str().data(), p->str().size()));
      // The match may lie anywhere in the text, so pattern "b" accepts "abc"; a schema has to
      // anchor its pattern itself.
      if (it != s.patterns.end() && !re2::RE2::PartialMatch(v.str().view(), *it->second)) {
        fail(Sprintf("Does not match pattern '%v'", p->str().view()));
      }
    }
  }

  if (v.is(Kind::kArray)) {
    const value::Array& arr = v.array();
    if (const Value* items = kw[Key::kItems]) {
      if (items->is(Kind::kArray)) {
        // Schemas in a list apply by position, and a short array is no failure: three schemas and
        // two items check two pairs.
        const size_t n = std::min(items->array().size(), arr.size());
        for (size_t i = 0; i < n && !Stopped(); ++i) {
          // Keeps going after a failure so that the other items are reported too.
          if (!ChildAt(items->array()[i], arr[i], base, i)) ok = false;
        }
        if (const Value* extra = kw[Key::kAdditionalItems];
            extra != nullptr && arr.size() > items->array().size()) {
          // Covers only the items past the list. A value of true allows them unchecked.
          if (extra->is(Kind::kBool) && !extra->bool_value()) {
            fail("No additional items allowed on array");
          } else if (extra->is(Kind::kObject)) {
            for (size_t i = items->array().size(); i < arr.size() && !Stopped(); ++i) {
              if (!ChildAt(*extra, arr[i], base, i)) ok = false;
            }
          }
        }
      } else {
        for (size_t i = 0; i < arr.size() && !Stopped(); ++i) {
          if (!ChildAt(*items, arr[i], base, i)) ok = false;
        }
      }
    }
    if (const Value* m = kw[Key::kMaxItems];
        m != nullptr && IsNumber(*m) && static_cast<double>(arr.size()) > AsDouble(*m)) {
      fail("Array must have at most " + Compact(*m) + " items");
    }
    if (const Value* m = kw[Key::kMinItems];
        m != nullptr && IsNumber(*m) && static_cast<double>(arr.size()) < AsDouble(*m)) {
      fail("Array must have at least " + Compact(*m) + " items");
    }
    if (const Value* u = kw[Key::kUniqueItems];
        u != nullptr && u->is(Kind::kBool) && u->bool_value()) {
      std::optional<std::pair<size_t, size_t>> dup = FirstDuplicate(arr);
      // No duplicate was found, but after a stop that proves nothing.
      if (Stopped()) return false;
      if (dup) fail(Sprintf("array items[%v,%v] must be unique", dup->first, dup->second));
    }
    if (draft != Draft::k4) {
      if (const Value* c = kw[Key::kContains]) {
        bool any = false;
        // Items are probed, because one that does not match is no violation in itself. An empty
        // array never sets any and so fails.
        for (const Value& e : arr) any = any || Passes(*c, e, base);
        if (Stopped()) return false;
        if (!any) fail("At least one of the items must match");
      }
    }
  }

  if (v.is(Kind::kObject)) {
    const value::Object& obj = v.object();
    if (const Value* m = kw[Key::kMaxProperties];
        m != nullptr && IsNumber(*m) && static_cast<double>(obj.size()) > AsDouble(*m)) {
      fail("Must have at most " + Compact(*m) + " properties");
    }
    if (const Value* m = kw[Key::kMinProperties];
        m != nullptr && IsNumber(*m) && static_cast<double>(obj.size()) < AsDouble(*m)) {
      fail("Must have at least " + Compact(*m) + " properties");
    }
    if (const Value* r = kw[Key::kRequired]; r != nullptr && r->is(Kind::kArray)) {
      if (!Spend(r->array().size())) return false;
      for (const Value& name : r->array()) {
        if (name.is(Kind::kString) && !obj.contains(name.str().view())) {
          fail(name.str().str() + " is required", name.str().str());
        }
      }
    }
    const Value* props = kw[Key::kProperties];
    const Value* pattern_props = kw[Key::kPatternProperties];
    const Value* additional = kw[Key::kAdditionalProperties];
    if (props != nullptr || pattern_props != nullptr || additional != nullptr) {
      for (const auto& [k, x] : obj) {
        if (!Spend(1)) return false;
        // Set by both properties and patternProperties, which may apply to the same key;
        // additionalProperties sees only keys neither of them took. With property "a" and pattern
        // "^a", key "a" is checked twice, "ab" once, and "b" is left to additionalProperties.
        bool matched = false;
        if (props != nullptr && props->is(Kind::kObject)) {
          if (auto it = props->object().find(k.view()); it != props->object().end()) {
            matched = true;
            if (!ChildNamed(it->second, x, base, k.view())) ok = false;
          }
        }
        if (pattern_props != nullptr && pattern_props->is(Kind::kObject)) {
          for (const auto& [p, ps] : pattern_props->object()) {
            if (!Spend(1 + TextSteps(k.size()))) return false;
            auto it = s.patterns.find(absl::string_view(p.data(), p.size()));
            if (it != s.patterns.end() && re2::RE2::PartialMatch(k.view(), *it->second)) {
              matched = true;
              if (!ChildNamed(ps, x, base, k.view())) ok = false;
            }
          }
        }
        if (!matched && additional != nullptr) {
          if (additional->is(Kind::kBool) && !additional->bool_value()) {
            fail("Additional property " + k.str() + " is not allowed", k.str());
          } else if (additional->is(Kind::kObject)) {
            if (!ChildNamed(*additional, x, base, k.view())) ok = false;
          }
        }
      }
    }
    if (const Value* deps = kw[Key::kDependencies]; deps != nullptr && deps->is(Kind::kObject)) {
      for (const auto& [k, d] : deps->object()) {
        if (!Spend(1)) return false;
        // A dependency binds only when the property that triggers it is present.
        if (!obj.contains(k.view())) continue;
        // A list names properties that must also be present. Anything else is a schema for the
        // whole object, so its violations are recorded at the object's own path.
        if (d.is(Kind::kArray)) {
          if (!Spend(d.array().size())) return false;
          for (const Value& need : d.array()) {
            if (need.is(Kind::kString) && !obj.contains(need.str().view())) {
              fail("Has a dependency on " + need.str().str());
            }
          }
        } else if (!Check(d, v, base)) {
          ok = false;
        }
      }
    }
    if (draft != Draft::k4) {
      if (const Value* names = kw[Key::kPropertyNames]) {
        for (const auto& [k, x] : obj) {
          if (!Spend(TextSteps(k.size()))) return false;
          // The name is wrapped as a string value so that an ordinary schema can judge it. It
          // lives only for this turn of the loop, which is enough because the probe keeps nothing.
          Value key = Value::String(k);
          if (!Passes(*names, key, base)) {
            fail(Sprintf("Property name of \"%v\" does not match", k.view()), k.str());
          }
        }
      }
    }
  }

  if (const Value* all = kw[Key::kAllOf]; all != nullptr && all->is(Kind::kArray)) {
    bool all_ok = true;
    // Check stands to the left of && so that it runs for each branch even after one failed. It
    // records, so a branch's own violations appear beside the summary.
    for (const Value& sub : all->array()) all_ok = Check(sub, v, base) && all_ok;
    if (!all_ok) fail("Must validate all the schemas (allOf)");
  }
  if (const Value* any = kw[Key::kAnyOf]; any != nullptr && any->is(Kind::kArray)) {
    bool some = false;
    // Branches are probed, since a failing one is normal here, and the || stops at the first that
    // passes.
    for (const Value& sub : any->array()) some = some || Passes(sub, v, base);
    if (!some) fail("Must validate at least one schema (anyOf)");
  }
  if (const Value* one = kw[Key::kOneOf]; one != nullptr && one->is(Kind::kArray)) {
    int passing = 0;
    // No early exit on the first success: a second passing branch must be noticed, as it makes the
    // value fail. An empty list counts 0 and fails too.
    for (const Value& sub : one->array()) passing += Passes(sub, v, base) ? 1 : 0;
    if (passing != 1) fail("Must validate one and only one schema (oneOf)");
  }
  // A probe cut off by the budget also returns false, which would look like success here; the
  // final test of Stopped() prevents that.
  if (const Value* n = kw[Key::kNot]; n != nullptr && Passes(*n, v, base)) {
    fail("Must not validate the schema (not)");
  }
  if (draft == Draft::k7) {
    // Without "if", the keywords "then" and "else" have no effect. A missing branch accepts the
    // value.
    if (const Value* cond = kw[Key::kIf]) {
      const Value* then_s = kw[Key::kThen];
      const Value* else_s = kw[Key::kElse];
      if (Passes(*cond, v, base)) {
        if (then_s != nullptr && !Passes(*then_s, v, base)) {
          fail("Must validate \"then\" as \"if\" was valid");
        }
      } else if (else_s != nullptr && !Passes(*else_s, v, base)) {
        fail("Must validate \"else\" as \"if\" was not valid");
      }
    }
  }
  // A stopped run never passes, whatever the keywords seemed to say.
  return ok && !Stopped();
}

// Defined here, where Impl is a complete type, as destroying a std::unique_ptr to it requires.
Schema::~Schema() = default;

Result<std::shared_ptr<const Schema>> Schema::Compile(std::string_view text,
                                                      std::optional<Draft> force) {
  value::DecodeOptions opts;
  opts.use_number = true;
  // The parser uses the same depth bound as the walks over the parsed tree.
  opts.max_depth = kMaxDepth;
  VT_ASSIGN_OR_RETURN(Value root, value::DecodeJSON(text, opts));
  auto schema = std::shared_ptr<Schema>(new Schema());
  schema->impl_ = std::make_unique<Impl>();
  Impl& impl = *schema->impl_;
  // Moved to its final place before Index takes the addresses of its nodes.
  impl.root = std::move(root);
  // A draft given by the caller overrides "$schema". Without either, or with a "$schema" that
  // names neither draft 4 nor draft 6, the default of draft 7 stays.
  if (force) {
    impl.draft = *force;
  } else if (const Value* s = Member(impl.root, "$schema"); s != nullptr && s->is(Kind::kString)) {
    if (s->str().view().find("draft-04") != std::string_view::npos) impl.draft = Draft::k4;
    if (s->str().view().find("draft-06") != std::string_view::npos) impl.draft = Draft::k6;
  }
  // The metaschemas are indexed under their own identifiers, with the draft they are written in.
  const Draft draft = impl.draft;
  const std::pair<const char*, Draft> metas[] = {{kDraft4Metaschema, Draft::k4},
                                                 {kDraft6Metaschema, Draft::k6},
                                                 {kDraft7Metaschema, Draft::k7}};
  // Without the reserve, a later push_back could reallocate and leave the index pointing at moved
  // values.
  impl.metaschemas.reserve(3);
  for (const auto& [meta, meta_draft] : metas) {
    VT_ASSIGN_OR_RETURN(Value m, value::DecodeJSON(meta, opts));
    impl.metaschemas.push_back(std::move(m));
    impl.draft = meta_draft;
    VT_RETURN_IF_ERROR(impl.Index(impl.metaschemas.back(), "", 0));
  }
  // A second loop, so that all metaschemas are indexed before the references of any are resolved.
  for (size_t i = 0; i < impl.metaschemas.size(); ++i) {
    impl.draft = metas[i].second;
    VT_RETURN_IF_ERROR(impl.CheckRefs(impl.metaschemas[i], "", 0));
  }
  impl.draft = draft;
  // Lets "#" and "#/..." resolve in a schema without an identifier. Entered before Index, so a
  // nested node cannot claim the empty key.
  impl.ids.emplace("", &impl.root);
  VT_RETURN_IF_ERROR(impl.Index(impl.root, "", 0));
  VT_RETURN_IF_ERROR(impl.CheckRefs(impl.root, "", 0));
  return std::shared_ptr<const Schema>(std::move(schema));
}

Result<std::vector<Violation>> Schema::Validate(const Value& v, Cost* cost) const {
  std::vector<Violation> out;
  Budget budget;
  Impl::Run run{*impl_, budget, &out};
  // The result is not needed: violations are in out, and a stopped run shows in the budget.
  run.Check(impl_->root, v, "");
  if (cost != nullptr) {
    // Added to what the caller already has, so one Cost can sum several validations; it is filled
    // in even when the validation fails.
    cost->steps += kMaxValidationSteps - budget.steps_left;
    cost->report_bytes += kMaxReportBytes - budget.report_bytes_left;
  }
  // Violations found before the budget ran out are dropped, as the list would be incomplete.
  if (budget.failure) return budget.failure;
  return out;
}

SchemaCache::SchemaCache(size_t max_entries, size_t max_bytes)
    : max_entries_(max_entries), max_bytes_(max_bytes) {}

Result<std::shared_ptr<const Schema>> SchemaCache::Get(std::string_view text) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (auto it = by_text_.find(text); it != by_text_.end()) {
      ++hits_;
      // splice moves the entry to the front without copying it or invalidating iterators, so the
      // one in by_text_ stays good.
      lru_.splice(lru_.begin(), lru_, it->second);
      return it->second->schema;
    }
    ++misses_;
  }
  // Compiled without the lock; a text compiled twice at once is kept once.
  VT_ASSIGN_OR_RETURN(std::shared_ptr<const Schema> schema, Schema::Compile(text));
  // A text larger than the whole cache would push out all other entries and still not fit, so it
  // is returned uncached.
  if (text.size() > max_bytes_ || max_entries_ == 0) return schema;
  std::lock_guard<std::mutex> lock(mu_);
  // Another thread may have stored the same text meanwhile. Its schema is returned and the one
  // compiled here is dropped.
  if (auto it = by_text_.find(text); it != by_text_.end()) return it->second->schema;
  lru_.push_front(Entry{std::string(text), schema});
  by_text_.emplace(lru_.front().text, lru_.begin());
  bytes_ += text.size();
  // Evicts from the least recently used end. The new entry survives: it fits the byte limit alone,
  // and at least one entry is allowed.
  while (lru_.size() > max_entries_ || bytes_ > max_bytes_) {
    bytes_ -= lru_.back().text.size();
    // The key is read from the entry itself, so it must be erased before the entry is popped.
    by_text_.erase(lru_.back().text);
    lru_.pop_back();
  }
  return schema;
}

SchemaCache::Stats SchemaCache::stats() const {
  // Held so that the four numbers describe the same moment.
  std::lock_guard<std::mutex> lock(mu_);
  return Stats{hits_, misses_, lru_.size(), bytes_};
}

SchemaCache& SchemaCache::Shared() {
  // Schemas of a few hundred bytes to a few hundred kilobytes: enough for every schema of a
  // pipeline, and for the few texts a dynamic argument alternates between.
  static constexpr size_t kEntries = 128;
  // 8 MiB of schema text; the compiled form is not counted.
  static constexpr size_t kBytes = 8u << 20;
  // Never deleted, so the cache stays usable while other static objects are destroyed at exit.
  static SchemaCache* cache = new SchemaCache(kEntries, kBytes);
  return *cache;
}

}  // namespace morva::tarquish::query::jsonschema
