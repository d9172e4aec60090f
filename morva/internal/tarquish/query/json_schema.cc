#include "morva/internal/tarquish/query/json_schema.h"

#include <re2/re2.h>

#include <cmath>
#include <utility>

#include "absl/container/flat_hash_map.h"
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

extern const char kDraft4Metaschema[];
extern const char kDraft6Metaschema[];
extern const char kDraft7Metaschema[];

namespace {

constexpr size_t kMaxDepth = 1000;

std::string StripEmptyFragment(std::string uri) {
  if (!uri.empty() && uri.back() == '#') uri.pop_back();
  return uri;
}

// Resolves ref against base (RFC 3986, enough for schema identifiers).
std::string ResolveURI(const std::string& base, const std::string& ref) {
  if (ref.find("://") != std::string::npos || ref.rfind("urn:", 0) == 0) return ref;
  const std::string no_frag = base.substr(0, base.find('#'));
  if (ref.empty()) return no_frag;
  if (ref[0] == '#') return no_frag + ref;
  const size_t scheme_end = no_frag.find("://");
  if (ref[0] == '/') {
    if (scheme_end == std::string::npos) return ref;
    const size_t path = no_frag.find('/', scheme_end + 3);
    return no_frag.substr(0, path) + ref;
  }
  const size_t slash = no_frag.rfind('/');
  if (slash == std::string::npos || (scheme_end != std::string::npos && slash < scheme_end + 3)) {
    return scheme_end == std::string::npos ? ref : no_frag + "/" + ref;
  }
  return no_frag.substr(0, slash + 1) + ref;
}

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
  std::string p = PercentDecode(pointer);
  if (p.empty()) return root;
  if (p[0] != '/') return nullptr;
  const Value* at = root;
  size_t pos = 1;
  while (true) {
    const size_t next = p.find('/', pos);
    std::string seg = p.substr(pos, next == std::string::npos ? std::string::npos : next - pos);
    std::string unescaped;
    for (size_t i = 0; i < seg.size(); ++i) {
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
      if (unescaped.empty() || *end != '\0' || i >= at->array().size()) return nullptr;
      at = &at->array()[i];
    } else {
      return nullptr;
    }
    if (next == std::string::npos) return at;
    pos = next + 1;
  }
}

const Value* Member(const Value& schema, std::string_view key) {
  if (!schema.is(Kind::kObject)) return nullptr;
  auto it = schema.object().find(key);
  return it == schema.object().end() ? nullptr : &it->second;
}

bool IsNumber(const Value& v) {
  return v.is(Kind::kInt) || v.is(Kind::kUint) || v.is(Kind::kFloat) ||
         (v.is(Kind::kNumber) && v.number_form() != value::NumberForm::kInvalid);
}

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
      return "unknown";
  }
}

// Equality as JSON sees it: numbers by value, no coercion between kinds. Past the depth bound the
// value model's comparison, which keeps no stack, decides in both directions.
bool JSONEqual(const Value& a, const Value& b, size_t depth = 0) {
  if (depth > kMaxDepth) return value::ICompare(a, b) && value::ICompare(b, a);
  if (IsNumber(a) || IsNumber(b)) {
    if (!IsNumber(a) || !IsNumber(b)) return false;
    return CompareExact(*ReadExactNumber(a), *ReadExactNumber(b)) ==
           std::partial_ordering::equivalent;
  }
  const bool as = a.is(Kind::kString) || a.is(Kind::kBytes);
  const bool bs = b.is(Kind::kString) || b.is(Kind::kBytes);
  if (as || bs) return as && bs && a.str() == b.str();
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Kind::kNull:
      return true;
    case Kind::kBool:
      return a.bool_value() == b.bool_value();
    case Kind::kArray: {
      if (a.array().size() != b.array().size()) return false;
      for (size_t i = 0; i < a.array().size(); ++i) {
        if (!JSONEqual(a.array()[i], b.array()[i], depth + 1)) return false;
      }
      return true;
    }
    case Kind::kObject: {
      if (a.object().size() != b.object().size()) return false;
      for (const auto& [k, x] : a.object()) {
        auto it = b.object().find(k.view());
        if (it == b.object().end() || !JSONEqual(x, it->second, depth + 1)) return false;
      }
      return true;
    }
    default:
      return false;
  }
}

std::string Compact(const Value& v) {
  Result<std::string> s = value::EncodeJSON(v);
  return s.ok() ? *s : std::string("?");
}

size_t CodePoints(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xc0) != 0x80;
  return n;
}

}  // namespace

struct Schema::Impl {
  Draft draft = Draft::k7;
  Value root;
  std::vector<Value> metaschemas;
  // Schema nodes by absolute identifier (without an empty fragment), with their base URI.
  absl::flat_hash_map<std::string, const Value*> ids;
  absl::flat_hash_map<std::string, std::shared_ptr<const re2::RE2>> patterns;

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
      ids.emplace(StripEmptyFragment(here), &node);
    }
    if (const Value* p = Member(node, "pattern"); p != nullptr && p->is(Kind::kString)) {
      VT_RETURN_IF_ERROR(AddPattern(p->str().str()));
    }
    if (const Value* pp = Member(node, "patternProperties");
        pp != nullptr && pp->is(Kind::kObject)) {
      for (const auto& [k, s] : pp->object()) VT_RETURN_IF_ERROR(AddPattern(k.str()));
    }
    for (const auto& [k, v] : node.object()) {
      // Data, not schemas.
      if (k == "enum" || k == "const" || k == "default" || k == "examples") continue;
      VT_RETURN_IF_ERROR(Index(v, here, depth + 1));
    }
    return {};
  }

  Error AddPattern(const std::string& p) {
    if (patterns.contains(p)) return {};
    re2::RE2::Options opts;
    opts.set_log_errors(false);
    opts.set_max_mem(8 << 20);
    auto re = std::make_shared<const re2::RE2>(p, opts);
    if (!re->ok()) return Error(Sprintf("invalid pattern %q: %v", p, re->error()));
    patterns.emplace(p, std::move(re));
    return {};
  }

  // The node a reference names, and the base to validate it with; nullptr when it is unknown.
  const Value* Resolve(const std::string& base, const std::string& ref,
                       std::string* new_base) const {
    const std::string uri = ResolveURI(base, ref);
    if (auto it = ids.find(StripEmptyFragment(uri)); it != ids.end()) {
      *new_base = uri;
      return it->second;
    }
    const size_t hash = uri.find('#');
    const std::string doc = uri.substr(0, hash);
    auto it = ids.find(doc);
    if (it == ids.end()) return nullptr;
    *new_base = doc;
    return FollowPointer(it->second, hash == std::string::npos ? "" : uri.substr(hash + 1));
  }

  // Checks that every reference resolves, so that validation never meets an unknown one.
  Error CheckRefs(const Value& node, const std::string& base, size_t depth) const {
    if (depth > kMaxDepth) return Error("the schema is nested too deeply");
    if (node.is(Kind::kArray)) {
      for (const Value& e : node.array()) VT_RETURN_IF_ERROR(CheckRefs(e, base, depth + 1));
      return {};
    }
    if (!node.is(Kind::kObject)) return {};
    std::string here = base;
    const Value* id = Member(node, draft == Draft::k4 ? "id" : "$id");
    if (id != nullptr && id->is(Kind::kString)) here = ResolveURI(base, id->str().str());
    if (const Value* ref = Member(node, "$ref"); ref != nullptr && ref->is(Kind::kString)) {
      std::string nb;
      if (Resolve(here, ref->str().str(), &nb) == nullptr) {
        return Error(
            Sprintf("reference %q cannot be resolved: references outside the schema are "
                    "never fetched",
                    ref->str().view()));
      }
    }
    for (const auto& [k, v] : node.object()) {
      if (k == "enum" || k == "const" || k == "default" || k == "examples") continue;
      VT_RETURN_IF_ERROR(CheckRefs(v, here, depth + 1));
    }
    return {};
  }

  struct Run {
    const Impl& s;
    std::vector<std::string> path;
    std::vector<Violation>* out;
    size_t depth = 0;

    std::string Field() const {
      if (path.empty()) return "(root)";
      std::string f;
      for (const std::string& p : path) f += (f.empty() ? "" : ".") + p;
      return f;
    }
    void Add(std::string description, std::string property = {}) {
      if (out != nullptr) out->push_back({Field(), std::move(description), std::move(property)});
    }
    // Whether v passes schema, without recording anything.
    bool Passes(const Value& schema, const Value& v, const std::string& base) {
      Run probe{s, path, nullptr, depth};
      return probe.Check(schema, v, base);
    }
    bool Child(const Value& schema, const Value& v, const std::string& base, std::string seg) {
      path.push_back(std::move(seg));
      const bool ok = Check(schema, v, base);
      path.pop_back();
      return ok;
    }

    bool Check(const Value& schema, const Value& v, const std::string& base_in);
  };
};

bool Schema::Impl::Run::Check(const Value& schema, const Value& v, const std::string& base_in) {
  if (++depth > kMaxDepth) {
    Add("The schema or value is nested too deeply");
    --depth;
    return false;
  }
  struct Leave {
    size_t& d;
    ~Leave() { --d; }
  } leave{depth};
  if (schema.is(Kind::kBool)) {
    if (schema.bool_value()) return true;
    Add("False always fails validation");
    return false;
  }
  if (!schema.is(Kind::kObject)) return true;
  const Draft draft = s.draft;
  std::string base = base_in;
  if (const Value* id = Member(schema, draft == Draft::k4 ? "id" : "$id");
      id != nullptr && id->is(Kind::kString)) {
    base = ResolveURI(base_in, id->str().str());
  }
  // A reference replaces its siblings.
  if (const Value* ref = Member(schema, "$ref"); ref != nullptr && ref->is(Kind::kString)) {
    std::string nb;
    const Value* target = s.Resolve(base, ref->str().str(), &nb);
    if (target == nullptr) {
      Add(Sprintf("Reference %v cannot be resolved", ref->str().view()));
      return false;
    }
    return Check(*target, v, nb);
  }
  bool ok = true;
  auto fail = [&](std::string d, std::string prop = {}) {
    Add(std::move(d), std::move(prop));
    ok = false;
  };

  if (const Value* t = Member(schema, "type")) {
    const std::string actual = JSONType(v);
    auto matches = [&](std::string_view want) {
      return want == actual || (want == "number" && actual == "integer");
    };
    bool any = false;
    std::string names;
    if (t->is(Kind::kString)) {
      any = matches(t->str().view());
      names = t->str().str();
    } else if (t->is(Kind::kArray)) {
      for (const Value& e : t->array()) {
        if (!e.is(Kind::kString)) continue;
        any = any || matches(e.str().view());
        names += (names.empty() ? "" : ",") + e.str().str();
      }
    } else {
      any = true;
    }
    if (!any) fail(Sprintf("Invalid type. Expected: %v, given: %v", names, actual));
  }
  if (const Value* e = Member(schema, "enum"); e != nullptr && e->is(Kind::kArray)) {
    bool found = false;
    for (const Value& x : e->array()) found = found || JSONEqual(x, v);
    if (!found) fail("Must be one of the following: " + Compact(*e));
  }
  if (draft != Draft::k4) {
    if (const Value* c = Member(schema, "const"); c != nullptr && !JSONEqual(*c, v)) {
      fail("Does not match: " + Compact(*c));
    }
  }

  if (IsNumber(v)) {
    const std::optional<ExactNumber> n = ReadExactNumber(v);
    auto cmp = [&](const Value& limit) { return CompareExact(*n, *ReadExactNumber(limit)); };
    if (const Value* m = Member(schema, "multipleOf"); m != nullptr && IsNumber(*m)) {
      const std::optional<ExactNumber> d = ReadExactNumber(*m);
      bool multiple;
      if (n->form == ExactNumber::Form::kInt && d->form == ExactNumber::Form::kInt && d->i != 0) {
        multiple = d->i == -1 || n->i % d->i == 0;
      } else {
        const double q = AsDouble(v) / AsDouble(*m);
        multiple = std::isfinite(q) && std::abs(q - std::round(q)) < 1e-9;
      }
      if (!multiple) fail("Must be a multiple of " + Compact(*m));
    }
    const Value* max = Member(schema, "maximum");
    const Value* min = Member(schema, "minimum");
    const Value* xmax = Member(schema, "exclusiveMaximum");
    const Value* xmin = Member(schema, "exclusiveMinimum");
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
      if (xmax != nullptr && IsNumber(*xmax) && cmp(*xmax) != std::partial_ordering::less) {
        fail("Must be less than " + Compact(*xmax));
      }
      if (xmin != nullptr && IsNumber(*xmin) && cmp(*xmin) != std::partial_ordering::greater) {
        fail("Must be greater than " + Compact(*xmin));
      }
    }
  }

  if (v.is(Kind::kString) || v.is(Kind::kBytes)) {
    const size_t len = CodePoints(v.str().view());
    if (const Value* m = Member(schema, "maxLength");
        m != nullptr && IsNumber(*m) && static_cast<double>(len) > AsDouble(*m)) {
      fail("String length must be less than or equal to " + Compact(*m));
    }
    if (const Value* m = Member(schema, "minLength");
        m != nullptr && IsNumber(*m) && static_cast<double>(len) < AsDouble(*m)) {
      fail("String length must be greater than or equal to " + Compact(*m));
    }
    if (const Value* p = Member(schema, "pattern"); p != nullptr && p->is(Kind::kString)) {
      auto it = s.patterns.find(p->str().str());
      if (it != s.patterns.end() && !re2::RE2::PartialMatch(v.str().view(), *it->second)) {
        fail(Sprintf("Does not match pattern '%v'", p->str().view()));
      }
    }
  }

  if (v.is(Kind::kArray)) {
    const value::Array& arr = v.array();
    if (const Value* items = Member(schema, "items")) {
      if (items->is(Kind::kArray)) {
        const size_t n = std::min(items->array().size(), arr.size());
        for (size_t i = 0; i < n; ++i) {
          if (!Child(items->array()[i], arr[i], base, std::to_string(i))) ok = false;
        }
        if (const Value* extra = Member(schema, "additionalItems");
            extra != nullptr && arr.size() > items->array().size()) {
          if (extra->is(Kind::kBool) && !extra->bool_value()) {
            fail("No additional items allowed on array");
          } else if (extra->is(Kind::kObject)) {
            for (size_t i = items->array().size(); i < arr.size(); ++i) {
              if (!Child(*extra, arr[i], base, std::to_string(i))) ok = false;
            }
          }
        }
      } else {
        for (size_t i = 0; i < arr.size(); ++i) {
          if (!Child(*items, arr[i], base, std::to_string(i))) ok = false;
        }
      }
    }
    if (const Value* m = Member(schema, "maxItems");
        m != nullptr && IsNumber(*m) && static_cast<double>(arr.size()) > AsDouble(*m)) {
      fail("Array must have at most " + Compact(*m) + " items");
    }
    if (const Value* m = Member(schema, "minItems");
        m != nullptr && IsNumber(*m) && static_cast<double>(arr.size()) < AsDouble(*m)) {
      fail("Array must have at least " + Compact(*m) + " items");
    }
    if (const Value* u = Member(schema, "uniqueItems");
        u != nullptr && u->is(Kind::kBool) && u->bool_value()) {
      for (size_t i = 0; i < arr.size(); ++i) {
        for (size_t j = i + 1; j < arr.size(); ++j) {
          if (JSONEqual(arr[i], arr[j])) {
            fail(Sprintf("array items[%v,%v] must be unique", i, j));
            i = j = arr.size();
          }
        }
      }
    }
    if (draft != Draft::k4) {
      if (const Value* c = Member(schema, "contains")) {
        bool any = false;
        for (const Value& e : arr) any = any || Passes(*c, e, base);
        if (!any) fail("At least one of the items must match");
      }
    }
  }

  if (v.is(Kind::kObject)) {
    const value::Object& obj = v.object();
    if (const Value* m = Member(schema, "maxProperties");
        m != nullptr && IsNumber(*m) && static_cast<double>(obj.size()) > AsDouble(*m)) {
      fail("Must have at most " + Compact(*m) + " properties");
    }
    if (const Value* m = Member(schema, "minProperties");
        m != nullptr && IsNumber(*m) && static_cast<double>(obj.size()) < AsDouble(*m)) {
      fail("Must have at least " + Compact(*m) + " properties");
    }
    if (const Value* r = Member(schema, "required"); r != nullptr && r->is(Kind::kArray)) {
      for (const Value& name : r->array()) {
        if (name.is(Kind::kString) && !obj.contains(name.str().view())) {
          fail(name.str().str() + " is required", name.str().str());
        }
      }
    }
    const Value* props = Member(schema, "properties");
    const Value* pattern_props = Member(schema, "patternProperties");
    const Value* additional = Member(schema, "additionalProperties");
    for (const auto& [k, x] : obj) {
      bool matched = false;
      if (props != nullptr && props->is(Kind::kObject)) {
        if (auto it = props->object().find(k.view()); it != props->object().end()) {
          matched = true;
          if (!Child(it->second, x, base, k.str())) ok = false;
        }
      }
      if (pattern_props != nullptr && pattern_props->is(Kind::kObject)) {
        for (const auto& [p, ps] : pattern_props->object()) {
          auto it = s.patterns.find(p.str());
          if (it != s.patterns.end() && re2::RE2::PartialMatch(k.view(), *it->second)) {
            matched = true;
            if (!Child(ps, x, base, k.str())) ok = false;
          }
        }
      }
      if (!matched && additional != nullptr) {
        if (additional->is(Kind::kBool) && !additional->bool_value()) {
          fail("Additional property " + k.str() + " is not allowed", k.str());
        } else if (additional->is(Kind::kObject)) {
          if (!Child(*additional, x, base, k.str())) ok = false;
        }
      }
    }
    if (const Value* deps = Member(schema, "dependencies");
        deps != nullptr && deps->is(Kind::kObject)) {
      for (const auto& [k, d] : deps->object()) {
        if (!obj.contains(k.view())) continue;
        if (d.is(Kind::kArray)) {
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
      if (const Value* names = Member(schema, "propertyNames")) {
        for (const auto& [k, x] : obj) {
          Value key = Value::String(k);
          if (!Passes(*names, key, base)) {
            fail(Sprintf("Property name of \"%v\" does not match", k.view()), k.str());
          }
        }
      }
    }
  }

  if (const Value* all = Member(schema, "allOf"); all != nullptr && all->is(Kind::kArray)) {
    bool all_ok = true;
    for (const Value& sub : all->array()) all_ok = Check(sub, v, base) && all_ok;
    if (!all_ok) fail("Must validate all the schemas (allOf)");
  }
  if (const Value* any = Member(schema, "anyOf"); any != nullptr && any->is(Kind::kArray)) {
    bool some = false;
    for (const Value& sub : any->array()) some = some || Passes(sub, v, base);
    if (!some) fail("Must validate at least one schema (anyOf)");
  }
  if (const Value* one = Member(schema, "oneOf"); one != nullptr && one->is(Kind::kArray)) {
    int passing = 0;
    for (const Value& sub : one->array()) passing += Passes(sub, v, base) ? 1 : 0;
    if (passing != 1) fail("Must validate one and only one schema (oneOf)");
  }
  if (const Value* n = Member(schema, "not"); n != nullptr && Passes(*n, v, base)) {
    fail("Must not validate the schema (not)");
  }
  if (draft == Draft::k7) {
    if (const Value* cond = Member(schema, "if")) {
      const Value* then_s = Member(schema, "then");
      const Value* else_s = Member(schema, "else");
      if (Passes(*cond, v, base)) {
        if (then_s != nullptr && !Passes(*then_s, v, base)) {
          fail("Must validate \"then\" as \"if\" was valid");
        }
      } else if (else_s != nullptr && !Passes(*else_s, v, base)) {
        fail("Must validate \"else\" as \"if\" was not valid");
      }
    }
  }
  return ok;
}

Schema::~Schema() = default;

Result<std::shared_ptr<const Schema>> Schema::Compile(std::string_view text,
                                                      std::optional<Draft> force) {
  value::DecodeOptions opts;
  opts.use_number = true;
  opts.max_depth = kMaxDepth;
  VT_ASSIGN_OR_RETURN(Value root, value::DecodeJSON(text, opts));
  auto schema = std::shared_ptr<Schema>(new Schema());
  schema->impl_ = std::make_unique<Impl>();
  Impl& impl = *schema->impl_;
  impl.root = std::move(root);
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
  impl.metaschemas.reserve(3);
  for (const auto& [meta, meta_draft] : metas) {
    VT_ASSIGN_OR_RETURN(Value m, value::DecodeJSON(meta, opts));
    impl.metaschemas.push_back(std::move(m));
    impl.draft = meta_draft;
    VT_RETURN_IF_ERROR(impl.Index(impl.metaschemas.back(), "", 0));
  }
  impl.draft = draft;
  impl.ids.emplace("", &impl.root);
  VT_RETURN_IF_ERROR(impl.Index(impl.root, "", 0));
  VT_RETURN_IF_ERROR(impl.CheckRefs(impl.root, "", 0));
  return std::shared_ptr<const Schema>(std::move(schema));
}

std::vector<Violation> Schema::Validate(const Value& v) const {
  std::vector<Violation> out;
  Impl::Run run{*impl_, {}, &out};
  run.Check(impl_->root, v, "");
  return out;
}

}  // namespace morva::tarquish::query::jsonschema
