/*
 * Builds the leaf nodes of a query tree and evaluates them against a FunctionContext. Literal
 * builders fold at construction: when all parts are constant they return a plain value, otherwise
 * a node that stores constants beside queries and runs the queries in source order on each Exec.
 * Both routes drop delete and nothing markers through the same test, so folding does not change a
 * result. Field references pick a base value from the context and walk it with ResolvePath, which
 * handles wildcards by mutual recursion. QueryTargets is the static counterpart of Exec: it
 * reports which paths a node would read without evaluating it.
 */
#include "morva/internal/tarquish/query/literal.h"

#include <memory>
#include <utility>

#include "morva/internal/message/part.h"
#include "morva/internal/tarquish/query/errors.h"
#include "morva/internal/value/coerce.h"
#include "morva/internal/value/type.h"
#include "pkg/core/sprintf.h"

namespace morva::tarquish::query {

using value::Kind;
using value::Value;

std::string Literal::Annotation() const {
  if (!annotation_.empty()) return annotation_;
  return std::string(value::ITypeOf(Value)) + " literal";
}

std::string Literal::String() const { return FormatValue(Value); }

FunctionPtr NewLiteralFunction(std::string annotation, value::Value v) {
  return std::make_shared<Literal>(std::move(annotation), std::move(v));
}

// The result points into fn and lives no longer than it. A null fn gives nullptr, as dynamic_cast
// passes null through.
const Literal* AsLiteral(const Function* fn) { return dynamic_cast<const Literal*>(fn); }

namespace {

// Markers stand for "no element here". Dropping one closes the gap: an array of 1, delete and 3
// becomes [1,3].
bool IsMarker(const Value& v) { return v.is(Kind::kDelete) || v.is(Kind::kNothing); }

// An object literal with at least one query among its keys and values.
class mapLiteral final : public Function {
 public:
  using Pair = std::pair<MapKey, LiteralOrFunction>;
  explicit mapLiteral(std::vector<Pair> pairs) : keyValues_(std::move(pairs)) {}

  std::string Annotation() const override { return "object literal"; }

  Result<Value> Exec(const FunctionContext& ctx) const override {
    VT_RETURN_IF_ERROR(ctx.ChargeSteps());
    // Charged before the object is filled, at two Values per pair whether or not a pair is later
    // dropped: three pairs cost 6 * sizeof(Value).
    VT_RETURN_IF_ERROR(ctx.ChargeBytes(keyValues_.size() * 2 * sizeof(Value)));
    value::Object obj;
    for (const Pair& kv : keyValues_) {
      value::Bytes key;
      if (const auto* text = std::get_if<std::string>(&kv.first)) {
        key = value::Bytes(*text);
      } else {
        // Each key is evaluated before its value, and the first failure ends the whole literal
        // without a partial object.
        Result<Value> k = std::get<FunctionPtr>(kv.first)->Exec(ctx);
        if (!k.ok()) return vt::core::Errorf("failed to resolve key: %w", k.error());
        // A computed key may be text or bytes, while NewMapLiteral accepts a constant key only
        // when it is a string.
        if (!k->is(Kind::kString) && !k->is(Kind::kBytes)) {
          return vt::core::Errorf("mapping returned invalid key type: %v", RepresentationName(*k));
        }
        key = k->str();
      }
      Value v;
      if (const auto* fn = std::get_if<FunctionPtr>(&kv.second)) {
        Result<Value> r = (*fn)->Exec(ctx);
        if (!r.ok()) {
          return vt::core::Errorf("failed to resolve '%v' value: %w", key.view(), r.error());
        }
        v = std::move(r).value();
      } else {
        v = std::get<Value>(kv.second);
      }
      // Skipping does not erase an earlier pair with the same key: "a" set to 1 and then to a
      // delete marker stays 1.
      if (IsMarker(v)) continue;
      // The last of several equal keys wins, the same rule as in the folding of NewMapLiteral.
      obj.insert_or_assign(std::move(key), std::move(v));
    }
    return Value::MakeObject(std::move(obj));
  }

  // Gathers the paths of queries in both keys and values; constants add none and repeated paths
  // are kept. The incoming context is handed back unchanged.
  TargetsResult QueryTargets(const TargetsContext& ctx) const override {
    TargetsResult out{ctx, {}};
    auto add = [&](const Function& fn) {
      TargetsResult r = fn.QueryTargets(ctx);
      out.paths.insert(out.paths.end(), r.paths.begin(), r.paths.end());
    };
    for (const Pair& kv : keyValues_) {
      if (const auto* fn = std::get_if<FunctionPtr>(&kv.first)) add(**fn);
      if (const auto* fn = std::get_if<FunctionPtr>(&kv.second)) add(**fn);
    }
    return out;
  }

 private:
  std::vector<Pair> keyValues_;
};

// An array literal with at least one query among its elements. The result can be shorter than
// values_, because queries may yield markers when they run.
class arrayLiteral final : public Function {
 public:
  explicit arrayLiteral(std::vector<LiteralOrFunction> values) : values_(std::move(values)) {}

  std::string Annotation() const override { return "array literal"; }

  Result<Value> Exec(const FunctionContext& ctx) const override {
    VT_RETURN_IF_ERROR(ctx.ChargeSteps());
    VT_RETURN_IF_ERROR(ctx.ChargeBytes(values_.size() * sizeof(Value)));
    value::Array out;
    out.reserve(values_.size());
    for (const LiteralOrFunction& e : values_) {
      if (const auto* fn = std::get_if<FunctionPtr>(&e)) {
        Result<Value> r = (*fn)->Exec(ctx);
        // Passed on as it is, without naming the element, unlike the object literal, which adds
        // the key.
        if (!r.ok()) return r.error();
        if (IsMarker(*r)) continue;
        out.push_back(std::move(r).value());
      } else {
        const Value& v = std::get<Value>(e);
        if (!IsMarker(v)) out.push_back(v);
      }
    }
    return Value::MakeArray(std::move(out));
  }

  TargetsResult QueryTargets(const TargetsContext& ctx) const override {
    TargetsResult out{ctx, {}};
    for (const LiteralOrFunction& e : values_) {
      if (const auto* fn = std::get_if<FunctionPtr>(&e)) {
        TargetsResult r = (*fn)->QueryTargets(ctx);
        out.paths.insert(out.paths.end(), r.paths.begin(), r.paths.end());
      }
    }
    return out;
  }

 private:
  std::vector<LiteralOrFunction> values_;
};

// An array index: optional sign and decimal digits, not negative; false otherwise.
bool ParseIndex(std::string_view s, size_t* out) {
  size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  // Rejects the empty string as well as a lone sign.
  if (i == s.size()) return false;
  uint64_t n = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    // The bound is 1844674407370955160, so n * 10 + 9 reaches at most 18446744073709551609 and
    // cannot wrap.
    if (n > (UINT64_MAX - 9) / 10) return false;  // out of range
    n = n * 10 + static_cast<uint64_t>(s[i] - '0');
  }
  // "-0" is accepted as index 0, while "-1" is refused.
  if (negative && n != 0) return false;
  if (n > static_cast<uint64_t>(INT64_MAX)) return false;
  *out = static_cast<size_t>(n);
  return true;
}

// A path into one of three bases. The root flag takes precedence over a lambda name, and an empty
// name means the current value; Annotation, Exec and QueryTargets all keep this order.
class fieldFunction final : public Function {
 public:
  fieldFunction(std::string named_context, bool from_root, std::vector<std::string> path)
      : namedContext_(std::move(named_context)), fromRoot_(from_root), path_(std::move(path)) {}

  std::string Annotation() const override {
    std::string s = "field `";
    if (fromRoot_) {
      s += "root";
    } else if (!namedContext_.empty()) {
      s += namedContext_;
    } else {
      s += "this";
    }
    if (!path_.empty()) {
      s += '.';
      s += SliceToDotPath(path_);
    }
    s += '`';
    return s;
  }

  // A missing base is an error, but a path that does not resolve in an existing base gives a
  // default Value. With {"a":1} as the current value, path "b" therefore succeeds.
  Result<Value> Exec(const FunctionContext& ctx) const override {
    const Value* target;
    if (fromRoot_) {
      if (ctx.NewValue == nullptr) {
        return Error("unable to reference `root` from this context");
      }
      target = ctx.NewValue;
    } else if (!namedContext_.empty()) {
      target = ctx.NamedValue(namedContext_);
      if (target == nullptr) {
        return vt::core::Errorf("named context %v was not found", namedContext_);
      }
    } else {
      target = ctx.Value();
      if (target == nullptr) return NewErrNoContext(SliceToDotPath(path_));
    }
    if (path_.empty()) return *target;
    Value out;
    if (!ResolvePath(*target, path_, &out)) return Value();
    return out;
  }

  // Appends this path to each base path: if the main context is the value path a, a reference to b
  // reports a.b. The extended paths also become the context for whatever is applied to this
  // result.
  TargetsResult QueryTargets(const TargetsContext& ctx) const override {
    static const std::vector<TargetPath> kRoot{NewTargetPath(TargetType::TargetRoot)};
    static const std::vector<TargetPath> kValue{NewTargetPath(TargetType::TargetValue)};
    const std::vector<TargetPath>* bases = &kRoot;
    if (!fromRoot_) {
      bases = namedContext_.empty() ? &ctx.MainContext() : &ctx.NamedContext(namedContext_);
      // With no main context recorded, the reference is taken to start at the message value
      // itself.
      if (namedContext_.empty() && bases->empty()) bases = &kValue;
    }
    // Charged before any copy, so that an exhausted analysis copies nothing more.
    if (!ctx.Charge(bases->size())) return {ctx.WithValues({}), {}};
    std::vector<TargetPath> paths;
    paths.reserve(bases->size());
    for (const TargetPath& b : *bases) {
      TargetPath p = b;
      p.Path.insert(p.Path.end(), path_.begin(), path_.end());
      paths.push_back(std::move(p));
    }
    // The context must be made before paths is moved into the result; the other order would hand
    // it an emptied vector.
    TargetsContext next = ctx.WithValues(paths);
    return {std::move(next), std::move(paths)};
  }

  const std::string& named_context() const { return namedContext_; }
  bool from_root() const { return fromRoot_; }
  const std::vector<std::string>& path() const { return path_; }

 private:
  std::string namedContext_;
  bool fromRoot_;
  std::vector<std::string> path_;
};

}  // namespace

// One pass prepares both outcomes. Constant pairs go into folded until the first query appears,
// while rewritten receives every pair, so constants seen before that query are not lost. For
// {"a":1,"b":this.x}, folded holds "a" but is discarded, and the node gets both pairs. No pairs at
// all gives an empty object.
Result<LiteralOrFunction> NewMapLiteral(std::vector<std::pair<MapKey, FunctionPtr>> pairs) {
  bool dynamic = false;
  value::Object folded;
  std::vector<mapLiteral::Pair> rewritten;
  rewritten.reserve(pairs.size());
  for (auto& [key, fn] : pairs) {
    MapKey k = std::move(key);
    if (const auto* kf = std::get_if<FunctionPtr>(&k)) {
      if (const Literal* lit = AsLiteral(kf->get())) {
        // Checked here even when other pairs are dynamic, so a bad constant key fails at
        // construction rather than on each Exec.
        if (!lit->Value.is(Kind::kString)) {
          return vt::core::Errorf("object keys must be strings, received: %v",
                                  RepresentationName(lit->Value));
        }
        k = lit->Value.str().str();
      } else {
        dynamic = true;
      }
    }
    LiteralOrFunction v = fn;
    if (const Literal* lit = AsLiteral(fn.get())) {
      v = lit->Value;
    } else {
      dynamic = true;
    }
    // While dynamic is false, this pair's key and value are both constants, which is what makes
    // the two std::get calls below valid.
    if (!dynamic) {
      const Value& cv = std::get<Value>(v);
      if (!IsMarker(cv)) folded.insert_or_assign(value::Bytes(std::get<std::string>(k)), cv);
    }
    rewritten.emplace_back(std::move(k), std::move(v));
  }
  if (!dynamic) return LiteralOrFunction(Value::MakeObject(std::move(folded)));
  return LiteralOrFunction(FunctionPtr(std::make_shared<mapLiteral>(std::move(rewritten))));
}

// For 1, delete and this.x, the node stores the constant 1 and the query; without the query the
// result would be the array [1].
LiteralOrFunction NewArrayLiteral(std::vector<FunctionPtr> elements) {
  bool dynamic = false;
  std::vector<LiteralOrFunction> mixed;
  mixed.reserve(elements.size());
  for (FunctionPtr& fn : elements) {
    if (const Literal* lit = AsLiteral(fn.get())) {
      // A constant marker can never yield an element, so it is left out even when the array turns
      // out dynamic.
      if (IsMarker(lit->Value)) continue;
      mixed.emplace_back(lit->Value);
    } else {
      dynamic = true;
      mixed.emplace_back(std::move(fn));
    }
  }
  if (dynamic) return FunctionPtr(std::make_shared<arrayLiteral>(std::move(mixed)));
  value::Array arr;
  arr.reserve(mixed.size());
  // No query was stored if this point is reached, so each entry holds a Value.
  for (LiteralOrFunction& e : mixed) arr.push_back(std::move(std::get<Value>(e)));
  return Value::MakeArray(std::move(arr));
}

FunctionPtr NewFieldFunctionFromSegments(std::string named_context, bool from_root,
                                         std::vector<std::string> path) {
  return std::make_shared<fieldFunction>(std::move(named_context), from_root, std::move(path));
}

FunctionPtr NewFieldFunction(std::string_view path) {
  return NewFieldFunctionFromSegments("", false, DotPathToSlice(path));
}

FunctionPtr NewRootFieldFunction(std::string_view path) {
  return NewFieldFunctionFromSegments("", true, DotPathToSlice(path));
}

// An empty name acts as no name: the reference then reads the current value, as NewFieldFunction
// does.
FunctionPtr NewNamedContextFieldFunction(std::string_view name, std::string_view path) {
  return NewFieldFunctionFromSegments(std::string(name), false, DotPathToSlice(path));
}

// The returned name and path refer to the function's own members, so a FieldRef must not outlive
// fn. A null fn, or another kind of function, gives nullopt.
std::optional<FieldRef> AsFieldFunction(const Function* fn) {
  const auto* f = dynamic_cast<const fieldFunction*>(fn);
  if (f == nullptr) return std::nullopt;
  return FieldRef{f->named_context(), f->from_root(), &f->path()};
}

// The key is copied into a string that the closures capture by value, since the caller's view may
// be gone when they run.
FunctionPtr NewMetaFunction(std::string_view key) {
  std::string k(key);
  if (k.empty()) {
    return ClosureFunction(
        "meta object",
        [](const FunctionContext& ctx) -> Result<Value> {
          if (ctx.NewMeta == nullptr) return Error("metadata cannot be queried in this context");
          value::Object obj;
          // Copies each entry into a fresh object on every call. If the iteration fails, the
          // partly filled object is discarded.
          Error err = ctx.NewMeta->MetaIterMut([&](std::string_view k, const Value& v) {
            obj.insert_or_assign(value::Bytes(k), v);
            return Error();
          });
          if (err) return err;
          return Value::MakeObject(std::move(obj));
        },
        [](const TargetsContext& ctx) {
          std::vector<TargetPath> paths{NewTargetPath(TargetType::TargetMetadata)};
          return TargetsResult{ctx.WithValues(paths), paths};
        });
  }
  return ClosureFunction(
      "meta field " + k,
      [k](const FunctionContext& ctx) -> Result<Value> {
        if (ctx.NewMeta == nullptr) return Error("metadata cannot be queried in this context");
        const Value* v = ctx.NewMeta->MetaGet(k);
        // An absent key gives a default Value; only absent metadata is an error.
        return v == nullptr ? Value() : *v;
      },
      [k](const TargetsContext& ctx) {
        std::vector<TargetPath> paths{NewTargetPath(TargetType::TargetMetadata, {k})};
        return TargetsResult{ctx.WithValues(paths), paths};
      });
}

FunctionPtr NewVarFunction(std::string_view name) {
  std::string n(name);
  return ClosureFunction(
      "variable " + n,
      [n](const FunctionContext& ctx) -> Result<Value> {
        if (ctx.Vars == nullptr) return Error("variables were undefined");
        auto it = ctx.Vars->find(n);
        // Unlike a missing field or metadata key, an unknown variable is an error.
        if (it == ctx.Vars->end()) return vt::core::Errorf("variable '%v' undefined", n);
        return it->second;
      },
      [n](const TargetsContext& ctx) {
        std::vector<TargetPath> paths{NewTargetPath(TargetType::TargetVariable, {n})};
        return TargetsResult{ctx.WithValues(paths), paths};
      });
}

namespace {

// Elements where the rest does not resolve are skipped: [{"a":1},{},{"a":2}] with rest "a" gives
// [1,2]. If none resolves, the wildcard fails instead of giving an empty array. Results of nested
// wildcards stay nested, not flattened.
bool ResolveWildcard(const value::Array& arr, std::span<const std::string> rest, Value* out) {
  value::Array collected;
  for (const Value& e : arr) {
    Value r;
    if (ResolvePath(e, rest, &r)) collected.push_back(std::move(r));
  }
  if (collected.empty()) return false;
  *out = Value::MakeArray(std::move(collected));
  return true;
}

}  // namespace

// Walks by pointer and copies only the final value, so v must stay unchanged during the call. On
// failure out is left untouched, and an empty path copies v itself. On an object, "*" and digits
// are ordinary keys.
bool ResolvePath(const Value& v, std::span<const std::string> path, Value* out) {
  const Value* cur = &v;
  for (size_t i = 0; i < path.size(); ++i) {
    const std::string& seg = path[i];
    switch (cur->kind()) {
      case Kind::kObject: {
        // A lookup that leaves an object read from JSON in its light form.
        const Value* member = cur->Find(seg);
        if (member == nullptr) return false;
        cur = member;
        break;
      }
      case Kind::kArray: {
        const value::Array& arr = cur->array();
        if (seg == "*") {
          // A trailing "*" returns the array whole, with no element filtered, but an empty array
          // counts as unresolved, in line with ResolveWildcard.
          if (i + 1 == path.size()) {
            if (arr.empty()) return false;
            *out = *cur;
            return true;
          }
          // The recursion consumes all the remaining segments, so the loop ends here.
          return ResolveWildcard(arr, path.subspan(i + 1), out);
        }
        size_t idx;
        if (!ParseIndex(seg, &idx) || idx >= arr.size()) return false;
        cur = &arr[idx];
        break;
      }
      // A scalar cannot be entered while segments remain.
      default:
        return false;
    }
  }
  *out = *cur;
  return true;
}

}  // namespace morva::tarquish::query
