/*
 * Turns the arguments of a call into checked, typed slots. Params describes what is accepted;
 * PopulateNameless and PopulateNamed match arguments to definitions, convert constants at once and
 * pass the slots to Build, which notes the ones still holding a query. For each evaluation
 * ResolveDynamic runs those queries and gives a new ParsedParams with plain values, and the Field
 * methods then read a slot by name and kind. Constants are thus checked once, when the call is
 * built, and only dynamic arguments are converted again and again.
 */
#include "morva/internal/tarquish/query/params.h"

#include <algorithm>
#include <utility>

#include "morva/internal/tarquish/query/errors.h"
#include "morva/internal/tarquish/query/literal.h"
#include "morva/internal/value/coerce.h"
#include "morva/internal/value/json.h"
#include "morva/internal/value/type.h"
#include "pkg/core/sprintf.h"

namespace morva::tarquish::query {

using value::Kind;
using value::Value;
using vt::core::Errorf;

// Accepts lower-case ASCII letters, digits and single underscores between them: "a_b" passes,
// while "_a", "a_", "a__b" and "A" do not. The empty name is turned away first, because front and
// back need at least one character.
bool MatchesNameRule(std::string_view name) {
  if (name.empty() || name.front() == '_' || name.back() == '_') return false;
  char prev = 0;
  for (char c : name) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!alnum && c != '_') return false;
    if (c == '_' && prev == '_') return false;
    prev = c;
  }
  return true;
}

// This and the two methods below change a copy and return it, so they can be chained on a fresh
// definition and leave a shared one as it was.
ParamDefinition ParamDefinition::DisableDynamic() const {
  ParamDefinition d = *this;
  d.NoDynamic = true;
  return d;
}

ParamDefinition ParamDefinition::Optional() const {
  ParamDefinition d = *this;
  d.IsOptional = true;
  return d;
}

ParamDefinition ParamDefinition::Default(value::Value v) const {
  ParamDefinition d = *this;
  d.DefaultValue = std::move(v);
  return d;
}

// The empty string means either that there is no default or that the default cannot be written as
// JSON; a default of null gives "null" and an empty text gives two quotes.
std::string ParamDefinition::PrettyDefault() const {
  if (!DefaultValue.has_value()) return "";
  Result<std::string> s = value::EncodeJSON(*DefaultValue);
  return s.ok() ? *s : "";
}

Error ParamDefinition::validate() const {
  if (!MatchesNameRule(Name)) {
    return Errorf("parameter name '%v' does not match the required regular expression /%v/", Name,
                  nameRegexpRaw);
  }
  return {};
}

namespace {

Error WrongType(std::string_view expected, const Value& v) {
  return Errorf("wrong argument type, expected %v, got %v", expected, TypeName(v));
}

bool IsQuery(const Value& v) { return AsFunction(v) != nullptr; }

}  // namespace

// Converts one value to the declared type, for constants at build time and for query results at
// run time. The kind it returns is the kind the matching Field method asks for, so a change here
// has to be made there too.
Result<Value> ParamDefinition::parseArgValue(const Value& v) const {
  const std::string& t = ValueType;
  if (t == value::TInt) {
    Result<int64_t> i = value::IGetInt(v);
    if (!i.ok()) return i.error();
    return Value::Int(*i);
  }
  // Both numeric types are stored as a float, so an integer 3 is kept as 3.0 and FieldFloat finds
  // the kind it expects.
  if (t == value::TFloat || t == value::TNumber) {
    Result<double> f = value::IGetNumber(v);
    if (!f.ok()) return f.error();
    return Value::Float(*f);
  }
  if (t == value::TString) {
    if (v.is(Kind::kString)) return v;
    // Bytes are accepted as text, but other kinds are refused and not rendered: a number 5 is an
    // error here and does not become "5".
    if (v.is(Kind::kBytes)) return Value::String(v.str());
    return WrongType(t, v);
  }
  if (t == value::TTimestamp) {
    Result<value::Timestamp> ts = value::IGetTimestamp(v);
    if (!ts.ok()) return ts.error();
    return Value::Time(*ts);
  }
  if (t == value::TBool) {
    Result<bool> b = value::IGetBool(v);
    if (!b.ok()) return b.error();
    return Value::Bool(*b);
  }
  if (t == value::TArray) {
    if (v.is(Kind::kArray)) return v;
    return WrongType(t, v);
  }
  if (t == value::TObject) {
    if (v.is(Kind::kObject)) return v;
    return WrongType(t, v);
  }
  if (t == value::TQuery) {
    if (IsQuery(v)) return v;
    // With this option a plain value is wrapped as a literal function, so the reader of the slot
    // gets a query in both cases.
    if (ScalarsToLiteral) return FunctionValue(NewLiteralFunction("", v));
    return WrongType(t, v);
  }
  if (t == value::TUnknown) return v;
  // A type name that none of the branches above knows refuses every value.
  return WrongType(t, v);
}

ParamDefinition ParamString(std::string name, std::string description) {
  return ParamDefinition(std::move(name), std::move(description), std::string(value::TString));
}
ParamDefinition ParamInt64(std::string name, std::string description) {
  return ParamDefinition(std::move(name), std::move(description), std::string(value::TInt));
}
ParamDefinition ParamFloat(std::string name, std::string description) {
  return ParamDefinition(std::move(name), std::move(description), std::string(value::TFloat));
}
ParamDefinition ParamBool(std::string name, std::string description) {
  return ParamDefinition(std::move(name), std::move(description), std::string(value::TBool));
}
ParamDefinition ParamTimestamp(std::string name, std::string description) {
  return ParamDefinition(std::move(name), std::move(description), std::string(value::TTimestamp));
}
ParamDefinition ParamArray(std::string name, std::string description) {
  return ParamDefinition(std::move(name), std::move(description), std::string(value::TArray));
}
ParamDefinition ParamObject(std::string name, std::string description) {
  return ParamDefinition(std::move(name), std::move(description), std::string(value::TObject));
}
ParamDefinition ParamAny(std::string name, std::string description) {
  return ParamDefinition(std::move(name), std::move(description), std::string(value::TUnknown));
}
ParamDefinition ParamQuery(std::string name, std::string description, bool scalars_to_literal) {
  return ParamDefinition(std::move(name), std::move(description), std::string(value::TQuery),
                         scalars_to_literal);
}

Params Params::Add(ParamDefinition def) const {
  Params p = *this;
  // The size before the push is the index the definition will get, and the name has to be read
  // before def is moved. With a repeated name the index points at the later definition; validate
  // reports such a repeat.
  p.nameToIndex[def.Name] = p.Definitions.size();
  p.Definitions.push_back(std::move(def));
  return p;
}

Error Params::validate() const {
  // Variadic arguments have no definitions to be matched with, so the two ways of declaring
  // parameters exclude each other.
  if (Variadic && !Definitions.empty()) {
    return Error("cannot add named parameters to a variadic parameter definition");
  }
  absl::flat_hash_map<std::string, bool> seen;
  for (const ParamDefinition& d : Definitions) {
    VT_RETURN_IF_ERROR(d.validate());
    if (!seen.emplace(d.Name, true).second) return Errorf("duplicate parameter name: %v", d.Name);
  }
  return {};
}

namespace {

// A literal taken for a parameter that does not take queries becomes its value.
Value Unliteral(const ParamDefinition& def, Value taken) {
  // A query parameter wants the function itself, so even a literal stays wrapped.
  if (def.ValueType == value::TQuery) return taken;
  if (FunctionPtr fn = AsFunction(taken)) {
    // The literal pointer refers into the object held by fn, so the value is copied out while fn
    // is still in scope.
    if (const Literal* lit = AsLiteral(fn.get())) return lit->Value;
  }
  return taken;
}

// Stores a taken argument in its slot: queries unchanged, anything else converted.
Error Store(const ParamDefinition& def, Value taken, Value* slot) {
  taken = Unliteral(def, std::move(taken));
  // A function still present here either belongs to a query parameter or is a dynamic argument,
  // whose type can be checked only after it has run.
  if (!taken.is_null() && IsQuery(taken)) {
    *slot = std::move(taken);
    return {};
  }
  Result<Value> conv = def.parseArgValue(taken);
  // Constants are converted now, so a wrong one fails when the call is built: 5 given for a string
  // parameter "path" reads "field path: wrong argument type, expected string, got number".
  if (!conv.ok()) return Errorf("field %v: %w", def.Name, conv.error());
  *slot = std::move(conv).value();
  return {};
}

std::string Join(const std::vector<std::string>& names) {
  std::string s;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) s += ", ";
    s += names[i];
  }
  return s;
}

Error Missing(const std::vector<std::string>& missing) {
  if (missing.size() == 1) return Errorf("missing parameter: %v", missing[0]);
  return Errorf("missing parameters: %v", Join(missing));
}

}  // namespace

// Records which slots must be evaluated for each execution. Without the variadic flag, values must
// have one entry per definition in the same order, which both populate methods ensure by sizing it
// from Definitions.
Result<ParsedParamsPtr> Params::Build(std::vector<Value> values) const {
  std::vector<ParsedParams::dynamicArgIndex> dyn;
  if (Variadic) {
    for (size_t i = 0; i < values.size(); ++i) {
      if (FunctionPtr fn = AsFunction(values[i])) dyn.push_back({i, std::move(fn)});
    }
  } else {
    for (size_t i = 0; i < Definitions.size(); ++i) {
      const ParamDefinition& def = Definitions[i];
      // The function in such a slot is the argument itself, to be run by the method that receives
      // it, so it must not be evaluated beforehand.
      if (def.ValueType == value::TQuery) continue;
      FunctionPtr fn = AsFunction(values[i]);
      if (fn == nullptr) continue;
      // Literals were already reduced to values, so this refuses only real queries.
      if (def.NoDynamic) return Errorf("param %v must not be dynamic", def.Name);
      dyn.push_back({i, std::move(fn)});
    }
  }
  // The parsed arguments get their own shared copy of the definitions and so do not depend on how
  // long this object lives.
  return ParsedParamsPtr(std::make_shared<const ParsedParams>(std::make_shared<const Params>(*this),
                                                              std::move(dyn), std::move(values)));
}

Result<ParsedParamsPtr> Params::PopulateNameless(std::vector<Value>& args) const {
  if (Variadic) {
    // Literals are unwrapped in the caller's own vector. There are no definitions, so nothing is
    // converted and any number of arguments is accepted.
    for (Value& a : args) {
      if (FunctionPtr fn = AsFunction(a)) {
        if (const Literal* lit = AsLiteral(fn.get())) a = lit->Value;
      }
    }
    return Build(args);
  }
  if (args.size() > Definitions.size()) {
    return Errorf("wrong number of arguments, expected %v, got %v", Definitions.size(),
                  args.size());
  }
  // Slots start as null, and an optional parameter that is left out stays null; the optional
  // readers turn that into an empty optional.
  std::vector<Value> values(Definitions.size());
  std::vector<std::string> missing;
  for (size_t i = 0; i < Definitions.size(); ++i) {
    const ParamDefinition& def = Definitions[i];
    Value taken;
    if (i < args.size()) {
      // The argument is copied, so in this branch the caller's vector stays unchanged.
      taken = args[i];
    } else if (def.DefaultValue.has_value()) {
      taken = *def.DefaultValue;
    } else if (def.IsOptional) {
      continue;
    } else {
      // The loop goes on after a missing parameter so that the error can list all of them, unless
      // converting a later argument fails first.
      missing.push_back(def.Name);
      continue;
    }
    VT_RETURN_IF_ERROR(Store(def, std::move(taken), &values[i]));
  }
  if (!missing.empty()) return Missing(missing);
  return Build(std::move(values));
}

Result<ParsedParamsPtr> Params::PopulateNamed(std::map<std::string, Value>& args) const {
  if (Variadic) return Error("named arguments are not supported");
  std::vector<Value> values(Definitions.size());
  std::vector<std::string> missing;
  for (size_t i = 0; i < Definitions.size(); ++i) {
    const ParamDefinition& def = Definitions[i];
    auto it = args.find(def.Name);
    Value taken;
    if (it != args.end()) {
      taken = std::move(it->second);
      // Used arguments are removed from the caller's map, so whatever is left after the loop has a
      // name no definition knows.
      args.erase(it);
    } else if (def.IsOptional) {
      continue;
    } else if (def.DefaultValue.has_value()) {
      taken = *def.DefaultValue;
    } else {
      missing.push_back(def.Name);
      continue;
    }
    VT_RETURN_IF_ERROR(Store(def, std::move(taken), &values[i]));
  }
  // Unknown names are reported before missing ones, because a misspelt name causes both. With
  // "path" required and "pth" given, the text is "unknown parameter pth, did you mean path?"; with
  // several missing parameters the hint lists them after "expected".
  if (!args.empty()) {
    std::vector<std::string> unknown;
    for (const auto& [name, v] : args) unknown.push_back(name);  // std::map: byte order
    std::string hint;
    if (missing.size() == 1) {
      hint = vt::core::Sprintf(", did you mean %v?", missing[0]);
    } else if (missing.size() > 1) {
      hint = ", expected " + Join(missing);
    }
    if (unknown.size() == 1) return Errorf("unknown parameter %v%v", unknown[0], hint);
    return Errorf("unknown parameters %v%v", Join(unknown), hint);
  }
  if (!missing.empty()) return Missing(missing);
  return Build(std::move(values));
}

// Gives arguments in which each dynamic slot holds the converted result of its query. This object
// is not changed, so it can be kept and resolved again for another context. The first query that
// fails, or whose result does not convert, ends the call.
Result<ParsedParamsPtr> ParsedParams::ResolveDynamic(const FunctionContext& ctx) const {
  // With nothing to evaluate the same object is shared and no values are copied; this needs the
  // object to be owned by a shared pointer.
  if (dynArgs_.empty()) return shared_from_this();
  std::vector<Value> values = values_;
  for (size_t k = 0; k < dynArgs_.size(); ++k) {
    const dynamicArgIndex& d = dynArgs_[k];
    ParamDefinition substitute;
    const ParamDefinition* def;
    if (d.index < source_->Definitions.size()) {
      def = &source_->Definitions[d.index];
    } else {
      substitute = ParamDefinition(std::to_string(k), "", std::string(value::TUnknown));
      def = &substitute;
    }
    Result<Value> r = d.fn->Exec(ctx);
    if (!r.ok()) return Errorf("failed to extract input arg '%v': %w", def->Name, r.error());
    // Only now is the result's type known, so a query for an int parameter that gives text fails
    // here and not at build time.
    Result<Value> conv = def->parseArgValue(*r);
    if (!conv.ok()) return Errorf("failed to extract input arg '%v': %w", def->Name, conv.error());
    values[d.index] = std::move(conv).value();
  }
  // The list of dynamic slots is left empty, so resolving the result once more just returns it.
  return ParsedParamsPtr(std::make_shared<const ParsedParams>(
      source_, std::vector<dynamicArgIndex>(), std::move(values)));
}

Result<Value> ParsedParams::Index(int64_t i) const {
  // The sign is checked before the cast, as a negative index would turn into a huge unsigned one.
  if (i < 0 || static_cast<uint64_t>(i) >= values_.size()) {
    return Errorf("parameter index %v out of bounds", i);
  }
  return values_[static_cast<size_t>(i)];
}

Result<Value> ParsedParams::Field(std::string_view name) const {
  auto it = source_->nameToIndex.find(absl::string_view(name.data(), name.size()));
  if (it == source_->nameToIndex.end()) return Errorf("parameter %v not found", name);
  return Index(static_cast<int64_t>(it->second));
}

namespace {

// Reads a slot strictly: the kind must match exactly and nothing is converted, since that was done
// when the slot was filled. A failed lookup arrives inside slot and is passed on, so the callers
// need no check of their own. A slot filled by a dynamic argument has to be resolved before it is
// read this way.
template <class T, class Get>
Result<T> Typed(const Result<Value>& slot, Kind kind, value::Type expected, Get get) {
  if (!slot.ok()) return slot.error();
  if (!slot->is(kind)) return value::NewTypeErrorFrom("", *slot, {expected});
  return get(*slot);
}

// Differs from Typed only for null, which gives an empty optional; a value of another kind is
// still an error and is not treated as absent.
template <class T, class Get>
Result<std::optional<T>> OptionalTyped(const Result<Value>& slot, Kind kind, value::Type expected,
                                       Get get) {
  if (!slot.ok()) return slot.error();
  if (slot->is_null()) return std::optional<T>();
  if (!slot->is(kind)) return value::NewTypeErrorFrom("", *slot, {expected});
  return std::optional<T>(get(*slot));
}

// These readers return copies, so a result stays valid after the parsed arguments are gone. Each
// may be called only once the kind has been checked.
value::Array GetArray(const Value& v) { return v.array(); }
std::string GetString(const Value& v) { return v.str().str(); }
value::Timestamp GetTime(const Value& v) { return v.timestamp(); }
int64_t GetInt(const Value& v) { return v.int_value(); }
double GetFloat(const Value& v) { return v.float_value(); }
bool GetBool(const Value& v) { return v.bool_value(); }

}  // namespace

Result<value::Array> ParsedParams::FieldArray(std::string_view name) const {
  return Typed<value::Array>(Field(name), Kind::kArray, value::TArray, GetArray);
}
Result<std::string> ParsedParams::FieldString(std::string_view name) const {
  return Typed<std::string>(Field(name), Kind::kString, value::TString, GetString);
}
Result<value::Timestamp> ParsedParams::FieldTimestamp(std::string_view name) const {
  return Typed<value::Timestamp>(Field(name), Kind::kTimestamp, value::TTimestamp, GetTime);
}
Result<int64_t> ParsedParams::FieldInt64(std::string_view name) const {
  // Only the int kind passes, so a parameter declared with an unknown type can hold a number that
  // this reader refuses.
  return Typed<int64_t>(Field(name), Kind::kInt, value::TInt, GetInt);
}
Result<double> ParsedParams::FieldFloat(std::string_view name) const {
  return Typed<double>(Field(name), Kind::kFloat, value::TFloat, GetFloat);
}
Result<bool> ParsedParams::FieldBool(std::string_view name) const {
  return Typed<bool>(Field(name), Kind::kBool, value::TBool, GetBool);
}
Result<FunctionPtr> ParsedParams::FieldQuery(std::string_view name) const {
  Result<Value> slot = Field(name);
  if (!slot.ok()) return slot.error();
  // Functions are recognised through AsFunction and not by a kind, which is why the query readers
  // do not use the templates above. The function is returned without being run.
  FunctionPtr fn = AsFunction(*slot);
  if (fn == nullptr) return value::NewTypeErrorFrom("", *slot, {value::TQuery});
  return fn;
}

Result<std::optional<value::Array>> ParsedParams::FieldOptionalArray(std::string_view name) const {
  return OptionalTyped<value::Array>(Field(name), Kind::kArray, value::TArray, GetArray);
}
Result<std::optional<std::string>> ParsedParams::FieldOptionalString(std::string_view name) const {
  return OptionalTyped<std::string>(Field(name), Kind::kString, value::TString, GetString);
}
Result<std::optional<value::Timestamp>> ParsedParams::FieldOptionalTimestamp(
    std::string_view name) const {
  return OptionalTyped<value::Timestamp>(Field(name), Kind::kTimestamp, value::TTimestamp, GetTime);
}
Result<std::optional<int64_t>> ParsedParams::FieldOptionalInt64(std::string_view name) const {
  return OptionalTyped<int64_t>(Field(name), Kind::kInt, value::TInt, GetInt);
}
Result<std::optional<double>> ParsedParams::FieldOptionalFloat(std::string_view name) const {
  return OptionalTyped<double>(Field(name), Kind::kFloat, value::TFloat, GetFloat);
}
Result<std::optional<bool>> ParsedParams::FieldOptionalBool(std::string_view name) const {
  return OptionalTyped<bool>(Field(name), Kind::kBool, value::TBool, GetBool);
}
Result<std::optional<FunctionPtr>> ParsedParams::FieldOptionalQuery(std::string_view name) const {
  Result<Value> slot = Field(name);
  if (!slot.ok()) return slot.error();
  // The null test comes first, so that an omitted query is an empty optional and not a type error.
  if (slot->is_null()) return std::optional<FunctionPtr>();
  FunctionPtr fn = AsFunction(*slot);
  if (fn == nullptr) return value::NewTypeErrorFrom("", *slot, {value::TQuery});
  return std::optional<FunctionPtr>(std::move(fn));
}

}  // namespace morva::tarquish::query
