/*
 * Declares a tree of checks for JSON values: combining kinds point to child validators, while leaf
 * kinds hold limits, patterns or value sets. Judge is const and reads fields set beforehand; the
 * non-const resolve is overridden by the kinds that hold links to other validators. Children are
 * listed through two separate hooks, one for those that see the same value and one for those that
 * see its elements or members, so a walker can tell whether a step goes deeper into the input.
 * Links are raw pointers held without ownership, so the validators they point to must outlive the
 * ones holding them.
 */
#pragma once

// The validator kinds a compiled JSON schema is made of. Each judges one raw value; a kind that
// constrains values of one JSON type passes values of other types unless its type is enforced
// (the schema's "type" names it).

#include <re2/re2.h>

#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "pkg/schemaregistry/jsonschemavalidator/formats.h"
#include "pkg/schemaregistry/jsonschemavalidator/json_schema.h"

namespace vt::schemaregistry::jsonschemavalidator {

// Validators of a list, judged in order.
class listValidator : public Validator {
 public:
  // Moves only the vector of pointers; the validators themselves stay where they are.
  explicit listValidator(std::vector<const Validator*> v) : validators(std::move(v)) {}
  core::Error resolve() override;
  void SameValueChildren(std::vector<const Validator*>& out) const override {
    // Appends without clearing, so one vector can gather the children of several validators. List
    // order is kept and null entries are not filtered out.
    out.insert(out.end(), validators.begin(), validators.end());
  }
  std::vector<const Validator*> validators;
};

class collectionValidator final : public listValidator {
 public:
  using listValidator::listValidator;
  bool Judge(const RawValue& v, ValidationContext& ctx) const override;
  std::string String() const override;
};

class allOfValidator final : public listValidator {
 public:
  using listValidator::listValidator;
  bool Judge(const RawValue& v, ValidationContext& ctx) const override;
  std::string String() const override { return "AllOfValidator"; }
};

class anyOfValidator final : public listValidator {
 public:
  using listValidator::listValidator;
  bool Judge(const RawValue& v, ValidationContext& ctx) const override;
  std::string String() const override { return "AnyOfValidator"; }
};

// In JSON Schema oneOf means exactly one match, so one passing child does not settle the result:
// with two matches out of three the value fails, where anyOf would accept it.
class oneOfValidator final : public listValidator {
 public:
  using listValidator::listValidator;
  bool Judge(const RawValue& v, ValidationContext& ctx) const override;
  std::string String() const override { return "OneOfValidator"; }
};

class notValidator final : public Validator {
 public:
  explicit notValidator(const Validator* v) : validator(v) {}
  bool Judge(const RawValue& v, ValidationContext& ctx) const override;
  std::string String() const override { return "NotValidator"; }
  core::Error resolve() override;
  void SameValueChildren(std::vector<const Validator*>& out) const override {
    // Pushed without a null check, unlike the optional children of arrays and objects, so the
    // constructor must be given a real validator.
    out.push_back(validator);
  }
  const Validator* validator;
};

class arrayTypesValidator final : public Validator {
 public:
  bool Judge(const RawValue& v, ValidationContext& ctx) const override;
  std::string String() const override { return "ArrayTypesValidator"; }
  // Starts empty and is filled after construction; a type name added twice is kept once.
  absl::flat_hash_set<std::string> types;
};

class arrayValidator final : public Validator {
 public:
  bool Judge(const RawValue& v, ValidationContext& ctx) const override;
  std::string String() const override;
  core::Error resolve() override;
  void NestedValueChildren(std::vector<const Validator*>& out) const override {
    // Null means no item validator was set, and it is left out so that a walker does not meet a
    // null child.
    if (itemValidator) out.push_back(itemValidator);
  }
  const Validator* itemValidator = nullptr;
  bool enforceType = false;
  // An unset limit differs from a limit of 0: a maxItems of 0 is a real bound that only an empty
  // array meets.
  std::optional<int64_t> maxItems, minItems;
};

class tupleValidator final : public Validator {
 public:
  bool Judge(const RawValue& v, ValidationContext& ctx) const override;
  std::string String() const override;
  core::Error resolve() override;
  void NestedValueChildren(std::vector<const Validator*>& out) const override {
    // Positional validators come first and the additional one last, so entry i of this validator's
    // share belongs to element i. With two positions A and B and an additional C the order is A,
    // B, C; without C it ends at B.
    out.insert(out.end(), tupleValidators.begin(), tupleValidators.end());
    if (additionalItemValidator) out.push_back(additionalItemValidator);
  }
  std::vector<const Validator*> tupleValidators;
  const Validator* additionalItemValidator = nullptr;
  bool enforceType = false;
  std::optional<int64_t> maxItems, minItems;
};

class stringValidator final : public Validator {
 public:
  bool Judge(const RawValue& v, ValidationContext& ctx) const override;
  std::string String() const override;
  std::optional<int64_t> maxLength, minLength;
  // RE2 has no lookaround or backreferences, and it reports a bad pattern through ok() instead of
  // throwing. The unique_ptr also makes this class non-copyable.
  std::unique_ptr<re2::RE2> pattern;
  bool enforceType = false;
  FormatPredicate formatValiator = nullptr;
};

class numberValidator final : public Validator {
 public:
  bool Judge(const RawValue& v, ValidationContext& ctx) const override;
  std::string String() const override { return "NumberValidator"; }
  // Exclusive bounds are numbers of their own here, so "greater than 5" is exclusiveMinimum = 5
  // with minimum unset.
  std::optional<double> minimum, maximum, exclusiveMinimum, exclusiveMaximum;
  bool enforceType = false;
};

class numberValidatorDraft4 final : public Validator {
 public:
  bool Judge(const RawValue& v, ValidationContext& ctx) const override;
  std::string String() const override { return "NumberValidatorDraft4"; }
  std::optional<double> minimum, maximum;
  // In draft 4 these are flags that change how minimum and maximum are read, not bounds. "Greater
  // than 5" is minimum = 5 with exclusiveMinimum = true, which is why the two drafts need separate
  // classes.
  std::optional<bool> exclusiveMinimum, exclusiveMaximum;
  bool enforceType = false;
};

class integerValidator final : public Validator {
 public:
  bool Judge(const RawValue& v, ValidationContext& ctx) const override;
  std::string String() const override { return "IntegerValidatorTy"; }
  // Bounds are int64_t because a double cannot hold every integer past 2^53: 9007199254740993
  // would turn into 9007199254740992.
  std::optional<int64_t> minimum, maximum, exclusiveMinimum, exclusiveMaximum;
  bool enforceType = false;
};

class integerValidatorDraft4 final : public Validator {
 public:
  bool Judge(const RawValue& v, ValidationContext& ctx) const override;
  // Gives the same text as integerValidator, so String() cannot tell the two drafts apart.
  std::string String() const override { return "IntegerValidatorTy"; }
  std::optional<int64_t> minimum, maximum;
  std::optional<bool> exclusiveMinimum, exclusiveMaximum;
  bool enforceType = false;
};

class objectValidator final : public Validator {
 public:
  bool Judge(const RawValue& v, ValidationContext& ctx) const override;
  std::string String() const override;
  core::Error resolve() override;
  void NestedValueChildren(std::vector<const Validator*>& out) const override {
    // The hash map has no stable iteration order, so callers must not rely on the order of
    // property children; only the additional one has a fixed place, at the end.
    for (const auto& [name, v] : properties) out.push_back(v);
    if (additionalProperties) out.push_back(additionalProperties);
  }
  absl::flat_hash_map<std::string, const Validator*> properties;
  const Validator* additionalProperties = nullptr;
  // The optional keeps "no required list" apart from "an empty list", and the set drops repeated
  // names.
  std::optional<absl::flat_hash_set<std::string>> requiredKeys;
  bool enforceType = false;
  std::optional<int64_t> maxProperties, minProperties;
};

class enumValidator final : public Validator {
 public:
  bool Judge(const RawValue& v, ValidationContext& ctx) const override;
  std::string String() const override { return "EnumValidator"; }
  // Candidates are grouped by kind, so a lookup with the raw value's kind finds the few worth a
  // deep comparison.
  absl::flat_hash_map<Kind, std::vector<boost::json::value>> values;
};

class stringEnumValidator final : public Validator {
 public:
  bool Judge(const RawValue& v, ValidationContext& ctx) const override;
  std::string String() const override { return "StringEnumValidator"; }
  // With strings only, a hash set is enough and no grouping by kind is needed.
  absl::flat_hash_set<std::string> values;
};

class referenceValidator final : public Validator {
 public:
  // Only stores its arguments and looks nothing up, so a reference can be built before its target,
  // as a schema that refers to itself requires. The registry is not owned and must outlive this
  // object.
  referenceValidator(LocationPtr loc, std::string r, ValidatorCollection* reg)
      : location(std::move(loc)), ref(std::move(r)), registry(reg) {}
  bool Judge(const RawValue& v, ValidationContext& ctx) const override;
  std::string String() const override;
  core::Error resolve() override;
  void SameValueChildren(std::vector<const Validator*>& out) const override;

  LocationPtr location;
  std::string ref;
  // Empty after construction, since the constructor sets only the other three fields.
  std::string resolvedReferenceUrl;
  ValidatorCollection* registry;
};

class nullValidator final : public Validator {
 public:
  bool Judge(const RawValue& v, ValidationContext&) const override { return v.kind == Kind::kNull; }
  std::string String() const override { return "NullValidator"; }
};

class booleanValidator final : public Validator {
 public:
  bool Judge(const RawValue& v, ValidationContext&) const override {
    // The kind alone is not enough: the bytes must also spell the literal exactly, so a value of
    // boolean kind with the bytes "tru" fails.
    return v.kind == Kind::kBoolean && (v.bytes == "true" || v.bytes == "false");
  }
  std::string String() const override { return "BooleanValidator"; }
};

class trueValidator final : public Validator {
 public:
  // Does not look at the value at all, so even malformed bytes pass; jsonValidator is the one that
  // demands well-formed input.
  bool Judge(const RawValue&, ValidationContext&) const override { return true; }
  std::string String() const override { return "TrueValidator"; }
};

class falseValidator final : public Validator {
 public:
  bool Judge(const RawValue&, ValidationContext&) const override { return false; }
  std::string String() const override { return "FalseValidator"; }
};

// Any well-formed value.
class jsonValidator final : public Validator {
 public:
  bool Judge(const RawValue& v, ValidationContext& ctx) const override;
  std::string String() const override { return "JsonValidator"; }
};

// Shared stateless instances.
const Validator* jsonValidatorInstance();
const Validator* trueValidatorInstance();
const Validator* falseValidatorInstance();
const Validator* nullValidatorInstance();
const Validator* booleanValidatorInstance();

// Whether a schema value equals a raw value.
bool deepEqual(const boost::json::value& schema_value, const RawValue& raw);

// The kind of a schema value.
Kind KindOf(const boost::json::value& v);

}  // namespace vt::schemaregistry::jsonschemavalidator
