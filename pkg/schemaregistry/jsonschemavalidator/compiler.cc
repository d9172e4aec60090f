// The compiler: a JSON schema document (read into generic values) into validators, keyword by
// keyword in a fixed order, every sub-schema recorded under its reference keys.

#include <cmath>

#include "pkg/core/sprintf.h"
#include "pkg/schemaregistry/jsonschemavalidator/location.h"
#include "pkg/schemaregistry/jsonschemavalidator/validators.h"
#include "pkg/schemaregistry/utils/json_reader.h"
#include "pkg/schemaregistry/utils/json_text.h"
#include "pkg/xerrors/invariant.h"

namespace vt::schemaregistry::jsonschemavalidator {

namespace json = boost::json;
using core::Error;
using core::Errorf;
using core::Result;

namespace {

const char* const primitiveTypes[] = {"string", "array",  "boolean", "integer",
                                      "null",   "number", "object"};

// Refused by presence in every draft, even when the value is null, so that a schema is not
// accepted with a constraint silently dropped. The order decides which keyword the error names
// when several are present.
const char* const unsupportedKeywords[] = {"const",
                                           "contains",
                                           "default",
                                           "if",
                                           "then",
                                           "else",
                                           "dependencies",
                                           "propertyNames",
                                           "unevaluatedProperties",
                                           "unevaluatedItems",
                                           "$anchor",
                                           "$recursiveRef",
                                           "dependentRequired",
                                           "dependentSchemas"};

// What one instruction of a compiled pattern holds, with its share of the program's tables and
// of the allocations (about 24 bytes measured), rounded up.
constexpr int64_t kCompileBytesPerPatternInstruction = 32;

bool IsPrimitiveType(std::string_view t) {
  for (const char* p : primitiveTypes) {
    if (t == p) return true;
  }
  return false;
}

Error Unsupported(std::string_view what) { return Error(core::Sprintf("Unsupported: %s", what)); }

// Boost.JSON keeps a number as one of three kinds, so all three have to be tested; is_double alone
// would miss a plain 3.
bool IsNumber(const json::value& v) { return v.is_int64() || v.is_uint64() || v.is_double(); }

// Call only after IsNumber, because the last line assumes a double. Integers beyond 2^53 are
// rounded: 9007199254740993 becomes 9007199254740992.
double AsDouble(const json::value& v) {
  if (v.is_int64()) return static_cast<double>(v.get_int64());
  if (v.is_uint64()) return static_cast<double>(v.get_uint64());
  return v.get_double();
}

// An integer from a number that is integral; "value is a float, needs to be an integer. %w"
// otherwise.
Result<int64_t> castJSONAsInt64(const json::value& v, const Error& type_error) {
  // Integers written as floats are accepted when nothing is lost: 5.0 gives 5, while 5.5 is
  // truncated to 5, differs from the original and is refused. A value that is not a number gets
  // type_error unchanged, so the caller words that message.
  if (v.is_int64()) return v.get_int64();
  if (!IsNumber(v)) return type_error;
  double d = AsDouble(v);
  int64_t i;
  // The range is tested before the cast because converting NaN or an out-of-range double to
  // int64_t is undefined behaviour. NaN takes 0 here and fails the comparison below, since NaN
  // equals nothing.
  if (std::isnan(d)) {
    i = 0;
  } else if (d >= 9223372036854775807.0) {
    i = INT64_MAX;
  } else if (d <= -9223372036854775808.0) {
    i = INT64_MIN;
  } else {
    i = static_cast<int64_t>(d);
  }
  // The unsigned test is needed because of rounding: 9223372036854775808 held as uint64 becomes
  // 2^63 as a double, and so does INT64_MAX, so the comparison alone would let it through.
  if (static_cast<double>(i) != d || (v.is_uint64() && v.get_uint64() > INT64_MAX)) {
    return Errorf("value is a float, needs to be an integer. %w", type_error);
  }
  return i;
}

// The schema object's keys: "present" whatever the value, "given" when not null.
class Keys {
 public:
  // Keeps a reference, not a copy, so the JSON object must outlive the Keys.
  explicit Keys(const json::object& o) : o_(o) {}
  bool Present(std::string_view k) const { return o_.if_contains(k) != nullptr; }
  // Treats a null value like a missing key. The choice between Given and Present is visible to
  // users: "maxLength": null is ignored, while "format": null reaches the type check and is
  // refused.
  const json::value* Given(std::string_view k) const {
    const json::value* v = o_.if_contains(k);
    return v == nullptr || v->is_null() ? nullptr : v;
  }
  // Throws when the key is missing, so call Present first.
  const json::value& At(std::string_view k) const { return o_.at(k); }

 private:
  const json::object& o_;
};

// Compiles one document for one draft. The validators belong to the collection, or are shared
// instances, so the pointers passed around here are plain and must not be deleted. The draft is
// fixed for the whole document: a "$schema" inside a sub-schema is not read.
class Compiler {
 public:
  Compiler(ValidatorCollection& c, DraftVersion draft) : c_(c), draft_(draft) {}

  Result<const Validator*> compileSchemaInternal(const json::value& v, const LocationPtr& loc);
  Result<const Validator*> compileJsonObjectSchema(const json::object& o, const LocationPtr& loc);

 private:
  // Tells three cases apart: no type (present is false), one type (single is set) and a list of
  // types (present is true, single is empty). In the last case the keyword compilers do not
  // enforce a type, as arrayTypesValidator has that job.
  struct TypeInfo {
    bool present = false;
    std::string single;  // the type when given as one text
  };

  // The string, number, object and array compilers return null when the schema holds nothing that
  // calls for their validator; the caller then adds nothing to its list. An error is different and
  // ends the compilation.
  Result<const Validator*> compileStringSchema(const Keys& k, const TypeInfo& t);
  Result<const Validator*> compileNumberSchema(const Keys& k, const TypeInfo& t);
  Result<const Validator*> compileIntegerSchema(const Keys& k);
  Result<const Validator*> compileObjectSchema(const Keys& k, const TypeInfo& t,
                                               const LocationPtr& loc);
  Result<const Validator*> compileArraySchema(const Keys& k, const TypeInfo& t,
                                              const LocationPtr& loc);
  Result<const Validator*> compileEnum(const json::value& v);
  Result<std::vector<const Validator*>> compileList(const json::value& v, std::string_view keyword,
                                                    const LocationPtr& loc);

  ValidatorCollection& c_;
  DraftVersion draft_;
};

Result<const Validator*> Compiler::compileSchemaInternal(const json::value& v,
                                                         const LocationPtr& loc) {
  // Charged before any work on this value. An object is charged a second time in
  // compileJsonObjectSchema, so the budget covers more than the number of schemas.
  if (!c_.ChargeCompile(LocationCost(loc))) return ValidatorCollection::CompileBudgetError();
  if (v.is_bool()) {
    const Validator* b = v.get_bool() ? trueValidatorInstance() : falseValidatorInstance();
    // Boolean schemas share one instance for true and one for false, so the location is what makes
    // this occurrence reachable by a reference.
    c_.registerValidatorWithLocation(b, loc);
    return b;
  }
  if (v.is_object()) return compileJsonObjectSchema(v.get_object(), loc);
  return Error("JSON schema document must be a JSON object or a boolean value");
}

Result<std::vector<const Validator*>> Compiler::compileList(const json::value& v,
                                                            std::string_view keyword,
                                                            const LocationPtr& loc) {
  if (!v.is_array()) return Error(core::Sprintf("%s needs to be a list", keyword));
  const json::array& a = v.get_array();
  if (a.empty()) return Error("non-empty list of schemas");
  std::vector<const Validator*> out;
  for (size_t i = 0; i < a.size(); ++i) {
    // The index becomes part of the location, so the second entry of "allOf" is recorded under
    // "allOf" and "1". The first entry that fails ends the list and its error is returned.
    VT_ASSIGN_OR_RETURN(
        const Validator* e,
        compileSchemaInternal(a[i], loc.Extend(std::string(keyword), std::to_string(i))));
    out.push_back(e);
  }
  return out;
}

Result<const Validator*> Compiler::compileEnum(const json::value& v) {
  if (!v.is_array()) return Error("enum needs to be an array");
  const json::array& a = v.get_array();
  // Starts false for an empty list, which therefore becomes an enumValidator with no values
  // instead of an empty text set.
  bool all_text = !a.empty();
  for (const auto& e : a) all_text = all_text && e.is_string();
  if (all_text) {
    // Texts go into a set, where repeated entries collapse. One entry of another type, as in ["a",
    // 1], sends the whole list to enumValidator, which groups the values by KindOf.
    auto* s = c_.Own<stringEnumValidator>();
    for (const auto& e : a) s->values.insert(std::string(e.get_string()));
    return static_cast<const Validator*>(s);
  }
  auto* en = c_.Own<enumValidator>();
  for (const auto& e : a) en->values[KindOf(e)].push_back(e);
  return static_cast<const Validator*>(en);
}

Result<const Validator*> Compiler::compileJsonObjectSchema(const json::object& o,
                                                           const LocationPtr& enclosing) {
  // Charged here too: some keywords compile their object without compileSchemaInternal.
  if (!c_.ChargeCompile(LocationCost(enclosing))) return ValidatorCollection::CompileBudgetError();
  // From here the keywords are read in a fixed order and each adds its validator to list; the
  // object's result is then the single entry or a collection of them.
  Keys k(o);
  for (const char* kw : unsupportedKeywords) {
    if (k.Present(kw)) return Unsupported(kw);
  }
  std::vector<const Validator*> list;
  TypeInfo type;
  if (k.Present("type")) {
    type.present = true;
    const json::value& t = k.At("type");
    if (t.is_string()) {
      if (!IsPrimitiveType(t.get_string())) return Error("invalid schema type");
      // Only noted here. The compiler for that type enforces it later, so that "type": "string"
      // with "maxLength": 5 gives one validator instead of two.
      type.single = std::string(t.get_string());
    } else if (t.is_array()) {
      auto* types = c_.Own<arrayTypesValidator>();
      for (const auto& e : t.get_array()) {
        if (!e.is_string()) return Error("type in array must be a string");
        std::string name(e.get_string());
        // A repeated name such as ["string", "string"] is an error, not a duplicate to ignore.
        if (types->types.contains(name)) return Error("string schemas in types must be unique");
        if (!IsPrimitiveType(name)) {
          return Error(core::Sprintf("not a valid primitive type: %v", name));
        }
        types->types.insert(std::move(name));
      }
      // An empty list is accepted at this point and leaves the set of types empty.
      list.push_back(types);
    } else {
      return Error("type needs to be a string or array");
    }
  }

  LocationPtr current = enclosing;
  // Draft 4 spells the keyword "id" and later drafts "$id". The other spelling is not looked at,
  // and a null value leaves the enclosing location in force.
  std::string_view id_key = draft_ == DraftVersion::draft4 ? "id" : "$id";
  if (const json::value* id = k.Given(id_key)) {
    auto loc = compileId(*id, enclosing);
    if (!loc.ok()) return Errorf("invalid $id: %w", loc.error());
    current = std::move(*loc);
  }

  const bool has_ref = k.Present("$ref");
  if (has_ref) {
    const json::value& r = k.At("$ref");
    if (!r.is_string()) return Error("$ref must be a string");
    // The target is not looked up yet, since it may sit further on in the document. The validator
    // keeps the current location, the text of the reference and the collection, and is resolved
    // once the whole document has been compiled.
    list.push_back(c_.Own<referenceValidator>(current, std::string(r.get_string()), &c_));
    if (draft_ != DraftVersion::draft2019) {
      // Up to draft 7 a reference replaces every other keyword of its object.
      const Validator* result =
          list.size() == 1 ? list[0] : c_.Own<collectionValidator>(std::move(list));
      c_.registerValidatorWithLocation(result, enclosing);
      return result;
    }
  }

  // Draft 2019-09 renamed "definitions" to "$defs"; only the spelling of the chosen draft is read.
  std::string_view defs_key = draft_ == DraftVersion::draft2019 ? "$defs" : "definitions";
  if (k.Present(defs_key)) {
    const json::value& d = k.At(defs_key);
    if (!d.is_object()) return Error("definitions must be an object");
    for (const auto& member : d.get_object()) {
      VT_ASSIGN_OR_RETURN(
          const Validator* ignored,
          compileSchemaInternal(member.value(),
                                current.Extend(std::string(defs_key), std::string(member.key()))));
      (void)ignored;
    }
  }

  // Tested by presence, so "enum": null is refused as not being an array.
  if (k.Present("enum")) {
    VT_ASSIGN_OR_RETURN(const Validator* e, compileEnum(k.At("enum")));
    list.push_back(e);
  }
  if (k.Present("allOf")) {
    VT_ASSIGN_OR_RETURN(auto l, compileList(k.At("allOf"), "allOf", current));
    list.push_back(c_.Own<allOfValidator>(std::move(l)));
  }
  if (k.Present("anyOf")) {
    VT_ASSIGN_OR_RETURN(auto l, compileList(k.At("anyOf"), "anyOf", enclosing));
    list.push_back(c_.Own<anyOfValidator>(std::move(l)));
  }
  if (k.Present("oneOf")) {
    VT_ASSIGN_OR_RETURN(auto l, compileList(k.At("oneOf"), "oneOf", enclosing));
    list.push_back(c_.Own<oneOfValidator>(std::move(l)));
  }
  if (k.Present("not")) {
    VT_ASSIGN_OR_RETURN(const Validator* n,
                        compileSchemaInternal(k.At("not"), current.Extend("not")));
    list.push_back(c_.Own<notValidator>(n));
  }
  // A null result from this call or the next ones means the schema says nothing about that type.
  // An untyped schema can yield several: "minLength" together with "maxItems" gives both a string
  // and an array validator.
  VT_ASSIGN_OR_RETURN(const Validator* s, compileStringSchema(k, type));
  if (s) list.push_back(s);
  VT_ASSIGN_OR_RETURN(const Validator* obj, compileObjectSchema(k, type, enclosing));
  if (obj) list.push_back(obj);
  VT_ASSIGN_OR_RETURN(const Validator* arr, compileArraySchema(k, type, enclosing));
  if (arr) list.push_back(arr);
  // These two types have no keywords of their own, so the shared instances are enough.
  if (type.single == "null") {
    list.push_back(nullValidatorInstance());
  } else if (type.single == "boolean") {
    list.push_back(booleanValidatorInstance());
  }
  // The integer and number compilers read the same keywords, so just one of them runs. A missing
  // type or a list of types goes to the number compiler, which then applies the bounds without
  // enforcing a type.
  if (type.single == "integer") {
    VT_ASSIGN_OR_RETURN(const Validator* i, compileIntegerSchema(k));
    if (i) list.push_back(i);
  } else {
    VT_ASSIGN_OR_RETURN(const Validator* n, compileNumberSchema(k, type));
    if (n) list.push_back(n);
  }
  // An untyped schema still requires well-formed JSON.
  if (!type.present && !has_ref) list.push_back(jsonValidatorInstance());

  // The list is not empty here: a single type adds its own validator, a list of types or a
  // reference has added one above, and an untyped schema has just received the JSON validator. A
  // collection is built only for two or more, so "type": "null" alone yields the shared null
  // instance.
  const Validator* result =
      list.size() == 1 ? list[0] : c_.Own<collectionValidator>(std::move(list));
  // Recorded under current, so a schema with its own id is found under the location that id gives.
  c_.registerValidatorWithLocation(result, current);
  return result;
}

Result<const Validator*> Compiler::compileStringSchema(const Keys& k, const TypeInfo& t) {
  // Held locally until the end, so an error or a schema without string keywords leaves nothing
  // behind in the collection; Adopt hands it over on success.
  auto v = std::make_unique<stringValidator>();
  bool any = false;
  if (t.single == "string") {
    v->enforceType = true;
    any = true;
  }
  if (const json::value* m = k.Given("maxLength")) {
    VT_ASSIGN_OR_RETURN(int64_t n, castJSONAsInt64(*m, Error("maxLength must be an integer")));
    // Zero is a valid limit, and 3.0 has already become 3; -1 is refused here because the cast
    // accepts negative integers.
    if (n < 0) return Error("maxLength must be a non-negative integer");
    v->maxLength = n;
    any = true;
  }
  if (const json::value* m = k.Given("minLength")) {
    VT_ASSIGN_OR_RETURN(int64_t n, castJSONAsInt64(*m, Error("minLength invalid type")));
    if (n < 0) return Error("minLength cannot be negative");
    v->minLength = n;
    any = true;
  }
  if (const json::value* p = k.Given("pattern")) {
    if (!p->is_string()) return Error("pattern needs to be a string");
    re2::RE2::Options opts;
    // RE2 logs a bad pattern by default. The error is returned to the caller below, so the log
    // line would only repeat it.
    opts.set_log_errors(false);
    std::string_view text = p->get_string();
    // The length is passed along, so a NUL inside the pattern does not cut it short. RE2 has no
    // lookahead or backreferences, and a pattern that uses them is refused below.
    auto re = std::make_unique<re2::RE2>(re2::StringPiece(text.data(), text.size()), opts);
    if (!re->ok()) {
      return Errorf("failed to compile pattern regex. Error: %w", Error(re->error()));
    }
    // A few bytes of pattern can stand for thousands of instructions ("[ab]{999}"): the program is
    // charged like the other bytes a compiled schema holds.
    if (!c_.ChargeCompile(kCompileBytesPerPatternInstruction *
                          static_cast<int64_t>(re->ProgramSize()))) {
      // The size is known only once RE2 has built the program, so the charge follows the
      // compilation. A program of 1000 instructions costs 32000. The pattern is released with the
      // local validator on this return.
      return ValidatorCollection::CompileBudgetError();
    }
    v->pattern = std::move(re);
    any = true;
  }
  if (k.Present("format")) {
    const json::value& f = k.At("format");
    if (!f.is_string()) return Error("format needs to be a string");
    // An error from compileFormat ends the compilation, so a format it refuses is not skipped.
    VT_ASSIGN_OR_RETURN(v->formatValiator, compileFormat(f.get_string()));
    any = true;
  }
  if (!any) return static_cast<const Validator*>(nullptr);
  return static_cast<const Validator*>(c_.Adopt(std::move(v)));
}

// Called for every schema whose single type is not "integer", including schemas of other types.
// With "type": "string" and no bounds it returns null; with bounds it still builds a validator,
// but without enforcing the type.
Result<const Validator*> Compiler::compileNumberSchema(const Keys& k, const TypeInfo& t) {
  const bool enforce = t.single == "number";
  // Optional values keep a bound of 0 apart from no bound at all.
  std::optional<double> minimum, maximum;
  if (const json::value* m = k.Given("minimum")) {
    if (!IsNumber(*m)) return Error("minimum must be a number");
    minimum = AsDouble(*m);
  }
  if (const json::value* m = k.Given("maximum")) {
    if (!IsNumber(*m)) return Error("maxium must be a number");
    maximum = AsDouble(*m);
  }
  if (k.Present("multipleOf")) return Unsupported("multipleOf");
  // The exclusive bounds changed meaning after draft 4: there they are flags on "minimum" and
  // "maximum", later they are limits of their own. "exclusiveMaximum": 10 is valid in draft 6 and
  // an error in draft 4, where "maximum": 10 with "exclusiveMaximum": true says the same.
  if (draft_ != DraftVersion::draft4) {
    std::optional<double> ex_max, ex_min;
    if (const json::value* m = k.Given("exclusiveMaximum")) {
      if (!IsNumber(*m)) return Error("exclusiveMaximum must be a number");
      ex_max = AsDouble(*m);
    }
    if (const json::value* m = k.Given("exclusiveMinimum")) {
      if (!IsNumber(*m)) return Error("exclusiveMinimum must be a number");
      ex_min = AsDouble(*m);
    }
    if (!enforce && !minimum && !maximum && !ex_max && !ex_min) {
      return static_cast<const Validator*>(nullptr);
    }
    auto* v = c_.Own<numberValidator>();
    v->enforceType = enforce;
    v->minimum = minimum;
    v->maximum = maximum;
    v->exclusiveMaximum = ex_max;
    v->exclusiveMinimum = ex_min;
    return static_cast<const Validator*>(v);
  }
  std::optional<bool> ex_max, ex_min;
  if (k.Present("exclusiveMaximum")) {
    const json::value& m = k.At("exclusiveMaximum");
    if (!m.is_bool()) return Error("exclusiveMaximum must be a boolean");
    // A draft 4 flag only qualifies the bound beside it, so it is refused without one, even when
    // it is false.
    if (!maximum) return Error("maximum must be present when exclusiveMaximum is present");
    ex_max = m.get_bool();
  }
  if (k.Present("exclusiveMinimum")) {
    const json::value& m = k.At("exclusiveMinimum");
    if (!m.is_bool()) return Error("exclusiveMinimum must be a boolean");
    if (!minimum) return Error("minimum must be present when exclusiveMinimum is present");
    ex_min = m.get_bool();
  }
  if (!enforce && !minimum && !maximum && !ex_max && !ex_min) {
    return static_cast<const Validator*>(nullptr);
  }
  auto* v = c_.Own<numberValidatorDraft4>();
  v->enforceType = enforce;
  v->minimum = minimum;
  v->maximum = maximum;
  v->exclusiveMaximum = ex_max;
  v->exclusiveMinimum = ex_min;
  return static_cast<const Validator*>(v);
}

// Called only when the single type is "integer", so unlike the other compilers it returns a
// validator even without bounds. The bounds themselves must be integral: a "minimum" of 1.0 is
// taken as 1, while 1.5 is refused.
Result<const Validator*> Compiler::compileIntegerSchema(const Keys& k) {
  std::optional<int64_t> minimum, maximum;
  if (const json::value* m = k.Given("minimum")) {
    VT_ASSIGN_OR_RETURN(minimum, castJSONAsInt64(*m, Error("minimum must be an integer")));
  }
  if (const json::value* m = k.Given("maximum")) {
    VT_ASSIGN_OR_RETURN(maximum, castJSONAsInt64(*m, Error("maxium must be an integer")));
  }
  if (draft_ != DraftVersion::draft4) {
    // The collection owns the validator from the start, so the error returns below do not leak it.
    auto* v = c_.Own<integerValidator>();
    v->enforceType = true;
    v->minimum = minimum;
    v->maximum = maximum;
    if (const json::value* m = k.Given("exclusiveMaximum")) {
      VT_ASSIGN_OR_RETURN(v->exclusiveMaximum,
                          castJSONAsInt64(*m, Error("exclusiveMaximum must be a number")));
    }
    if (const json::value* m = k.Given("exclusiveMinimum")) {
      VT_ASSIGN_OR_RETURN(v->exclusiveMinimum,
                          castJSONAsInt64(*m, Error("exclusiveMinimum must be a number")));
    }
    return static_cast<const Validator*>(v);
  }
  auto* v = c_.Own<integerValidatorDraft4>();
  v->enforceType = true;
  v->minimum = minimum;
  v->maximum = maximum;
  // Presence counts here, so a null flag is refused in draft 4, whereas the later drafts above
  // treat a null limit as not given.
  if (k.Present("exclusiveMaximum")) {
    const json::value& m = k.At("exclusiveMaximum");
    if (!m.is_bool()) return Error("exclusiveMaximum must be a boolean");
    if (!maximum) return Error("maximum must be present when exclusiveMaximum is present");
    v->exclusiveMaximum = m.get_bool();
  }
  if (k.Present("exclusiveMinimum")) {
    const json::value& m = k.At("exclusiveMinimum");
    if (!m.is_bool()) return Error("exclusiveMinimum must be a boolean");
    if (!minimum) return Error("minimum must be present when exclusiveMinimum is present");
    v->exclusiveMinimum = m.get_bool();
  }
  return static_cast<const Validator*>(v);
}

Result<const Validator*> Compiler::compileObjectSchema(const Keys& k, const TypeInfo& t,
                                                       const LocationPtr& loc) {
  // Local until the keywords have been read, as in compileStringSchema. Sub-schemas compiled on
  // the way belong to the collection already and stay there even if a later keyword fails.
  auto v = std::make_unique<objectValidator>();
  bool any = false;
  if (t.single == "object") {
    v->enforceType = true;
    any = true;
  }
  if (const json::value* p = k.Given("properties")) {
    if (!p->is_object()) return Error("properties must be an object");
    for (const auto& member : p->get_object()) {
      std::string name(member.key());
      auto sub = compileSchemaInternal(member.value(), loc.Extend("properties", name));
      // The key is wrapped around the cause at each level, so a fault deep in the document is
      // reported with the chain of properties that leads to it.
      if (!sub.ok()) return Errorf("subSchema for key %s is invalid: %w", name, sub.error());
      v->properties[name] = *sub;
    }
    any = true;
  }
  if (const json::value* a = k.Given("additionalProperties")) {
    // The value true is what a missing keyword means, so it sets nothing: a schema with only
    // "additionalProperties": true gets no object validator. The value false rejects extra
    // properties through the shared false instance.
    if (a->is_bool()) {
      if (!a->get_bool()) {
        v->additionalProperties = falseValidatorInstance();
        any = true;
      }
    } else if (a->is_object()) {
      VT_ASSIGN_OR_RETURN(
          v->additionalProperties,
          compileJsonObjectSchema(a->get_object(), loc.Extend("additionalProperties")));
      any = true;
    } else {
      return Error(core::Sprintf("additionalProperties must be a boolean or an object, not %s",
                                 utils::GoValueText(*a)));
    }
  }
  if (const json::value* r = k.Given("required")) {
    if (!r->is_array()) return Error("required needs to be a JSON array");
    absl::flat_hash_set<std::string> keys;
    for (const auto& e : r->get_array()) {
      if (!e.is_string()) return Error("required key must be a string");
      std::string key(e.get_string());
      // Names must be unique, so ["a", "a"] is an error. An empty list is accepted and still
      // counts as an object keyword.
      if (!keys.insert(key).second) {
        return Error(core::Sprintf("found duplicate key %s in required field", key));
      }
    }
    v->requiredKeys = std::move(keys);
    any = true;
  }
  if (const json::value* m = k.Given("maxProperties")) {
    VT_ASSIGN_OR_RETURN(int64_t n, castJSONAsInt64(*m, Error("maxProperties needs to be an int")));
    if (n < 0) return Error("maxProperties cannot be less than 0");
    v->maxProperties = n;
    any = true;
  }
  if (const json::value* m = k.Given("minProperties")) {
    VT_ASSIGN_OR_RETURN(int64_t n, castJSONAsInt64(*m, Error("minProperties needs to be an int")));
    if (n < 0) return Error("minProperties cannot be less than 0");
    v->minProperties = n;
    any = true;
  }
  if (k.Given("patternProperties")) return Unsupported("patternProperties");
  if (k.Given("dependencies")) return Unsupported("dependencies");
  if (!any) return static_cast<const Validator*>(nullptr);
  // From here the collection owns the validator, and the caller gets a plain pointer.
  return static_cast<const Validator*>(c_.Adopt(std::move(v)));
}

Result<const Validator*> Compiler::compileArraySchema(const Keys& k, const TypeInfo& t,
                                                      const LocationPtr& loc) {
  std::optional<int64_t> max_items, min_items;
  if (const json::value* m = k.Given("maxItems")) {
    VT_ASSIGN_OR_RETURN(int64_t n, castJSONAsInt64(*m, Error("maxItems needs to be an int")));
    if (n < 0) return Error("maxItems cannot be negative");
    max_items = n;
  }
  if (const json::value* m = k.Given("minItems")) {
    VT_ASSIGN_OR_RETURN(int64_t n, castJSONAsInt64(*m, Error("minItems needs to be an int")));
    if (n < 0) return Error("minItems cannot be negative");
    min_items = n;
  }
  if (k.Present("uniqueItems")) return Unsupported("uniqueItems");
  const bool enforce = t.single == "array";
  // Without "additionalItems", or with true, extra elements need only be well-formed JSON. The
  // result is used by the tuple form alone, but an object given here is compiled in either case,
  // so errors in it surface.
  const Validator* additional = jsonValidatorInstance();
  if (const json::value* a = k.Given("additionalItems")) {
    if (a->is_bool()) {
      if (!a->get_bool()) additional = falseValidatorInstance();
    } else if (a->is_object()) {
      VT_ASSIGN_OR_RETURN(additional,
                          compileJsonObjectSchema(a->get_object(), loc.Extend("additionalItems")));
    } else {
      return Error("additionalItems must be an object or a boolean");
    }
  }
  // Stays null when "items" is missing, which the test further down needs in order to tell a
  // missing keyword from one that accepts everything.
  const Validator* item = nullptr;
  if (const json::value* items = k.Given("items")) {
    // A list gives one schema per position and returns from inside this branch. With two schemas
    // in "items" and "additionalItems": false, the first two elements are judged by their own
    // schema and a third by the false validator.
    if (items->is_array()) {
      const json::array& list = items->get_array();
      if (list.empty()) return Error("array items needs at least one schema");
      auto* tuple = c_.Own<tupleValidator>();
      for (size_t i = 0; i < list.size(); ++i) {
        VT_ASSIGN_OR_RETURN(const Validator* e,
                            compileSchemaInternal(list[i], loc.Extend("items", std::to_string(i))));
        tuple->tupleValidators.push_back(e);
      }
      tuple->additionalItemValidator = additional;
      tuple->enforceType = enforce;
      tuple->maxItems = max_items;
      tuple->minItems = min_items;
      return static_cast<const Validator*>(tuple);
    }
    if (items->is_object()) {
      VT_ASSIGN_OR_RETURN(item, compileJsonObjectSchema(items->get_object(), loc.Extend("items")));
    } else if (items->is_bool()) {
      item = items->get_bool() ? trueValidatorInstance() : falseValidatorInstance();
    } else {
      return Error("items must be an object or an array");
    }
  }
  // A schema with only "additionalItems" also ends here, as that keyword has no effect without a
  // list of items.
  if (!enforce && !max_items && !min_items && item == nullptr) {
    return static_cast<const Validator*>(nullptr);
  }
  auto* v = c_.Own<arrayValidator>();
  // Needed when only the type or a size limit was given: "maxItems": 3 alone yields an array
  // validator whose elements may be any well-formed JSON.
  v->itemValidator = item ? item : jsonValidatorInstance();
  v->enforceType = enforce;
  v->maxItems = max_items;
  v->minItems = min_items;
  return static_cast<const Validator*>(v);
}

// A reference loop that passes no nested value would judge one value for ever: every validator
// reachable from the root is checked for a cycle through validators of the same value.
Error CheckReferenceLoops(const Validator* root) {
  // The vector doubles as the queue and grows inside the loop, so it is walked by index; iterators
  // would be invalidated by push_back. The seen set ends the walk on legal recursion, such as
  // "items" that refers back to the root.
  std::vector<const Validator*> reachable{root};
  absl::flat_hash_set<const Validator*> seen{root};
  for (size_t i = 0; i < reachable.size(); ++i) {
    std::vector<const Validator*> next;
    reachable[i]->SameValueChildren(next);
    reachable[i]->NestedValueChildren(next);
    for (const Validator* n : next) {
      if (seen.insert(n).second) reachable.push_back(n);
    }
  }
  // A depth-first search over same-value edges with its own stack, since a chain of references
  // can be as long as the schema.
  enum class Mark { kVisiting, kDone };
  absl::flat_hash_map<const Validator*, Mark> marks;
  struct Frame {
    std::vector<const Validator*> children;
    size_t next = 0;
  };
  const Error loop("schema refused: a reference leads back to itself without a nested value");
  // Each reachable validator is tried as a start, because the search follows same-value edges only
  // and would not get from an array to the schema of its items.
  for (const Validator* start : reachable) {
    if (marks.contains(start)) continue;
    std::vector<std::pair<const Validator*, Frame>> stack;
    marks[start] = Mark::kVisiting;
    stack.emplace_back(start, Frame{});
    start->SameValueChildren(stack.back().second.children);
    while (!stack.empty()) {
      Frame& top = stack.back().second;
      // All children are finished, so the validator leaves the path. Meeting it again from
      // elsewhere is then harmless: two branches of an "allOf" may share a target.
      if (top.next == top.children.size()) {
        marks[stack.back().first] = Mark::kDone;
        stack.pop_back();
        continue;
      }
      // The index moves on before anything is pushed. The emplace_back below can reallocate the
      // stack and leave top dangling, so top must not be used after it.
      const Validator* c = top.children[top.next++];
      auto [it, inserted] = marks.try_emplace(c, Mark::kVisiting);
      if (!inserted) {
        // The child is still on the current path, so the edge closes a loop. "allOf" holding a
        // "$ref" to the root does this: root, allOf, reference, and root again while it is still
        // being visited.
        if (it->second == Mark::kVisiting) return loop;
        continue;
      }
      stack.emplace_back(c, Frame{});
      c->SameValueChildren(stack.back().second.children);
    }
  }
  return Error();
}

}  // namespace

ValidatorCollection::ValidatorCollection() = default;
ValidatorCollection::~ValidatorCollection() = default;

// Reads, compiles, resolves and stores one document, and returns its root validator and title. It
// leaves validator_ alone, so registering a schema does not change what Validate uses.
Result<std::pair<const Validator*, std::optional<std::string>>> ValidatorCollection::compileSchema(
    std::string_view document, const std::string& url, std::optional<DraftVersion> forced) {
  if (document.empty()) return Error("schema is an empty byte array");
  // The compiler recurses once per nested schema, so the depth limit applied while reading also
  // bounds the call stack.
  VT_ASSIGN_OR_RETURN(json::value doc, utils::ReadJSON(document, kMaxDocumentDepth));
  DraftVersion draft = DraftVersion::draft7;
  // A forced draft wins over the document: "$schema" is then not read, so a wrong value in it
  // causes no error.
  if (forced) {
    draft = *forced;
  } else if (doc.is_object()) {
    if (const json::value* s = doc.get_object().if_contains("$schema"); s && !s->is_null()) {
      if (!s->is_string()) return Error("$schema needs to be a string.");
      std::string_view name = s->get_string();
      // The names are matched exactly. Other text, a meta-schema URL included, is refused, while a
      // missing or null "$schema" leaves draft 7.
      if (name == "draft_4") {
        draft = DraftVersion::draft4;
      } else if (name == "draft_6") {
        draft = DraftVersion::draft6;
      } else if (name == "draft_7") {
        draft = DraftVersion::draft7;
      } else if (name == "draft_2019_09") {
        draft = DraftVersion::draft2019;
      } else {
        return Error("Unsupported draft version");
      }
    }
  }
  std::optional<std::string> title;
  if (doc.is_object()) {
    // Only the root's title is read. Null counts as absent, and another non-text value makes the
    // whole document fail.
    if (const json::value* t = doc.get_object().if_contains("title"); t && !t->is_null()) {
      if (!t->is_string()) return Error("title needs to be a string");
      title = std::string(t->get_string());
    }
  }
  // The budget is the collection's: a document's references compile into it too.
  if (compileWorkLeft_ >= 0) {
    // Each document adds work in proportion to its size. Once the budget has gone below zero
    // nothing is added, so a further document cannot revive a collection that has overspent.
    compileWorkLeft_ += kCompileWorkPerDocumentByte * static_cast<int64_t>(document.size());
  }
  Compiler compiler(*this, draft);
  VT_ASSIGN_OR_RETURN(const Validator* result,
                      compiler.compileSchemaInternal(doc, RootLocation(url)));
  // Registration stops storing keys once the budget is spent; what it left out must not pass.
  if (compileWorkLeft_ < 0) return CompileBudgetError();
  // Runs after the whole document is compiled, so a reference may point to a part that comes
  // later. The lines below are reached only when it succeeds, so a document with an unresolved
  // reference is not stored.
  VT_RETURN_IF_ERROR(resolveAll(result));
  Store(url, result);
  AddReferenceKey(url);
  return std::make_pair(result, std::move(title));
}

// Uses pendingResolve_ as an explicit stack instead of recursion, so a long chain of references
// does not deepen the call stack. It is cleared before and after, which keeps leftovers of a
// failed run out of the next one. The const_cast is needed because validators are passed around as
// const while resolving changes them.
Error ValidatorCollection::resolveAll(const Validator* root) {
  pendingResolve_.clear();
  Error err = const_cast<Validator*>(root)->resolve();
  // Targets of references, most recent first, as a recursion through them would take them.
  while (!err && !pendingResolve_.empty()) {
    // Copied and popped before resolve runs, since resolve may add to the same vector.
    const Validator* next = pendingResolve_.back();
    pendingResolve_.pop_back();
    err = const_cast<Validator*>(next)->resolve();
  }
  pendingResolve_.clear();
  return err;
}

// Walks the graph from root and resolves references that still have no target URL. This reaches
// validators that resolveAll on a single document may have left alone.
Error ValidatorCollection::resolveReachable(const Validator* root) {
  std::vector<const Validator*> reachable{root};
  absl::flat_hash_set<const Validator*> seen{root};
  for (size_t i = 0; i < reachable.size(); ++i) {
    const Validator* v = reachable[i];
    if (const auto* ref = dynamic_cast<const referenceValidator*>(v);
        ref != nullptr && ref->resolvedReferenceUrl.empty()) {
      // Has to come before the children are collected below, so that the walk can go on through
      // the resolved target.
      if (Error err = const_cast<referenceValidator*>(ref)->resolve()) return err;
      pendingResolve_.clear();  // the walk reaches the target itself
    }
    std::vector<const Validator*> next;
    v->SameValueChildren(next);
    v->NestedValueChildren(next);
    for (const Validator* n : next) {
      if (seen.insert(n).second) reachable.push_back(n);
    }
  }
  return Error();
}

// The order matters: the loop check follows references, so they must be resolved first. validator_
// is set last, so a failed call leaves the previously compiled schema in use. The empty URL stands
// for the top-level document.
Result<std::optional<std::string>> ValidatorCollection::CompileTopLevel(
    std::string_view document, std::optional<DraftVersion> draft) {
  VT_ASSIGN_OR_RETURN(auto compiled, compileSchema(document, "", draft));
  VT_RETURN_IF_ERROR(resolveReachable(compiled.first));
  VT_RETURN_IF_ERROR(CheckReferenceLoops(compiled.first));
  validator_ = compiled.first;
  return compiled.second;
}

Result<std::optional<std::string>> ValidatorCollection::CompileSchema(std::string_view document) {
  return CompileTopLevel(document, std::nullopt);
}

Result<std::optional<std::string>> ValidatorCollection::CompileSchemaWithDraftVersion(
    std::string_view document, DraftVersion draft) {
  return CompileTopLevel(document, draft);
}

// Does not run CheckReferenceLoops. A loop inside a registered schema is found when a top-level
// schema that reaches it is compiled.
Error ValidatorCollection::RegisterSchema(std::string_view url, std::string_view document) {
  std::string u(url);
  schemaKeys_.insert(u);
  auto compiled = compileSchema(document, u, std::nullopt);
  AddReferenceKey(u + "#");
  return compiled.ok() ? Error() : compiled.error();
}

Error ValidatorCollection::RegisterSchemaWithDraftVersion(std::string_view url,
                                                          std::string_view document,
                                                          DraftVersion draft) {
  // The given draft is passed on as forced, so the document's own "$schema" has no say.
  std::string u(url);
  auto compiled = compileSchema(document, u, draft);
  AddReferenceKey(u + "#");
  return compiled.ok() ? Error() : compiled.error();
}

// Returns true with no error for valid data and false with no error for data that breaks the
// schema. An error means there was no verdict on the data: no schema was compiled, a limit was hit
// or an invariant failed.
std::pair<bool, Error> ValidatorCollection::Validate(std::string_view data) const {
  if (validator_ == nullptr) {
    return {false, xerrors::NewInvariantViolation(Error("no compiled validator"))};
  }
  // Created per call, so limits used up by one document do not count against the next.
  ValidationContext ctx(limits_);
  bool ok = validateRawBytes(data, *validator_, ctx);
  // A violation takes precedence over a limit. When both are set, this line is passed over and the
  // violation is reported below.
  if (ctx.limit && !ctx.violation) return {false, ctx.limit};
  return {ok && !ctx.violation, ctx.violation};
}

}  // namespace vt::schemaregistry::jsonschemavalidator
