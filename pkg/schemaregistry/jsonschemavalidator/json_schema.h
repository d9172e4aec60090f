#pragma once

// JSON Schema (drafts 4, 6, 7 and 2019-09) compiled into a tree of validators that judge the raw
// bytes of a JSON value: a record is never parsed into a document. Each validator receives the
// bytes and kind of one value (scanner.h) and answers valid or invalid; the judgement carries no
// reason. The verdicts live here; a rendering of reasons, for callers that want them, can walk
// the same tree.
//
// Every sub-schema is recorded in the collection under one or more reference keys: a base URL, a
// path and a JSON-pointer fragment, such as "#/definitions/address" or "other.json#". A "$ref"
// becomes a reference validator resolved to one of these keys once its document is compiled.
//
// Refused at compile time, by name: "const", "contains", "default", "if", "then", "else",
// "dependencies", "propertyNames", "unevaluatedProperties", "unevaluatedItems", "$anchor",
// "$recursiveRef", "dependentRequired", "dependentSchemas", "multipleOf" (outside integer
// schemas, where it is not enforced), "uniqueItems", "patternProperties", formats other than
// date-time, date, uuid, email and uri, and reference loops that pass no nested value.
//
// Hostile records and schemas are bounded: values nested deeper than kMaxValueDepth are invalid,
// and one judgement may take at most ValidationLimits::maxSteps steps (a validator applied to a
// value, or 64 bytes read by a walk, an unescape or a comparison; a "pattern" match reads its text
// once per instruction of the pattern's program) and nest at most maxFrames
// validators; a record that needs more is invalid with ErrValidationLimit as the reason. The
// verdict of a referenced schema on a value is kept for the rest of the judgement, so schemas that
// share references under "allOf", "anyOf" or "oneOf" cost one evaluation per reference and value,
// not one per path to it.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "pkg/core/error.h"
#include "pkg/core/result.h"
#include "pkg/schemaregistry/jsonschemavalidator/scanner.h"

namespace vt::schemaregistry::jsonschemavalidator {

enum class DraftVersion { draft4 = 0, draft6 = 1, draft7 = 2, draft2019 = 3 };

inline constexpr uint32_t kMaxValueDepth = 500;
// Nesting of a schema document beyond which it is refused as not parsing.
inline constexpr int kMaxDocumentDepth = 1000;
// The work the compilations of one collection may take, in bytes of locations copied, reference
// keys built (a bookkeeping step counts as 16) and patterns' programs: this much per byte of each
// document compiled into it, and the base once. Locations and keys grow with the depth of a
// sub-schema and a pattern's program with its repetitions, so without the budget a short document
// of deep, long or identified paths or of repeated patterns could ask for gigabytes.
inline constexpr int64_t kCompileWorkPerDocumentByte = 64;
inline constexpr int64_t kCompileWorkBase = int64_t{16} << 20;

inline constexpr int64_t kDefaultMaxSteps = 10'000'000;
inline constexpr uint32_t kDefaultMaxFrames = 4000;
// Verdicts of referenced schemas kept per judgement; the memo starts afresh when it is full.
inline constexpr size_t kMaxMemoEntries = size_t{1} << 16;

struct ValidationLimits {
  int64_t maxSteps = kDefaultMaxSteps;
  uint32_t maxFrames = kDefaultMaxFrames;
};

// The cause of every judgement that stopped at a limit of ValidationLimits.
const core::Error& ErrValidationLimit();

class Validator;

// State of one validation; nothing else changes while a record is judged.
struct ValidationContext {
  explicit ValidationContext(const ValidationLimits& l = ValidationLimits())
      : limits(l), stepsLeft(l.maxSteps) {}

  // Charges one step (and, with bytes, one per 64 bytes read); false once a limit is met.
  bool Charge(size_t bytes = 0);
  bool Stopped() const { return violation || limit; }

  struct MemoKey {
    const Validator* validator;
    const char* data;
    size_t size;
    Kind kind;
    bool operator==(const MemoKey&) const = default;
    template <typename H>
    friend H AbslHashValue(H h, const MemoKey& k) {
      return H::combine(std::move(h), k.validator, k.data, k.size, k.kind);
    }
  };

  const ValidationLimits limits;
  uint32_t depth = 0;   // nesting of the value being judged
  uint32_t frames = 0;  // validators under way
  int64_t stepsLeft;
  core::Error violation;  // a broken internal assumption; the verdict is then invalid
  core::Error limit;      // a limit met (wrapping ErrValidationLimit); the verdict is invalid
  // Verdicts of referenced validators by value; a value is identified by its place in the record.
  absl::flat_hash_map<MemoKey, uint8_t> memo;
};

class Validator {
 public:
  virtual ~Validator() = default;
  // The verdict on one value, charged to the judgement's limits.
  bool IsValid(const RawValue& v, ValidationContext& ctx) const;
  // The verdict itself, for each kind.
  virtual bool Judge(const RawValue& v, ValidationContext& ctx) const = 0;
  // A fixed descriptive text, for diagnostics.
  virtual std::string String() const = 0;
  // Completes references after compilation.
  virtual core::Error resolve() { return core::Error(); }
  // The validators that judge the same value as this one (not a nested value).
  virtual void SameValueChildren(std::vector<const Validator*>& /*out*/) const {}
  // The validators that judge nested values (elements and members).
  virtual void NestedValueChildren(std::vector<const Validator*>& /*out*/) const {}
};

struct locationIdentifier {
  std::string baseUrl;
  size_t idx = 0;
  std::vector<std::string> fragment;
  std::vector<std::string> path;
  std::vector<std::shared_ptr<locationIdentifier>> aliases;
};

struct LocationPtr {
  std::vector<std::shared_ptr<locationIdentifier>> locationIdStack;
  std::vector<std::string> absolutePath;

  LocationPtr Extend(std::string segment) const;
  LocationPtr Extend(std::string a, std::string b) const;
};

struct ParsedUrl {
  std::string baseUrl;
  std::string path;
  std::vector<std::string> fragment;
};

core::Result<ParsedUrl> parseUrl(std::string_view text);
std::string referenceKey(const std::string& base, const std::vector<std::string>& path,
                         const std::vector<std::string>& fragment);

class ValidatorCollection {
 public:
  ValidatorCollection();
  ~ValidatorCollection();
  ValidatorCollection(const ValidatorCollection&) = delete;
  ValidatorCollection& operator=(const ValidatorCollection&) = delete;

  // Compiles the schema itself (schema URL "", the draft its "$schema" names, draft 7 without
  // one); its "title" is returned as the record name.
  core::Result<std::optional<std::string>> CompileSchema(std::string_view document);
  // The same with the draft forced ("$schema" is not read); for the conformance suite.
  core::Result<std::optional<std::string>> CompileSchemaWithDraftVersion(std::string_view document,
                                                                         DraftVersion draft);
  // Compiles a referenced document under its URL, for the "$ref" texts of later documents.
  core::Error RegisterSchema(std::string_view url, std::string_view document);
  core::Error RegisterSchemaWithDraftVersion(std::string_view url, std::string_view document,
                                             DraftVersion draft);
  // The verdict and, when the collection was never compiled, an invariant violation; a record
  // that needs more work than the limits allow is invalid with an error wrapping
  // ErrValidationLimit.
  std::pair<bool, core::Error> Validate(std::string_view data) const;
  // The limits of every later Validate.
  void SetLimits(const ValidationLimits& limits) { limits_ = limits; }
  // Removes every key that no reference, compiled schema or registered document uses.
  void GarbageCollect();

  // For the compiler and the reference validators.
  template <class V, class... A>
  V* Own(A&&... args) {
    auto v = std::make_unique<V>(std::forward<A>(args)...);
    V* raw = v.get();
    owned_.push_back(std::move(v));
    return raw;
  }
  template <class V>
  V* Adopt(std::unique_ptr<V> v) {
    V* raw = v.get();
    owned_.push_back(std::move(v));
    return raw;
  }
  void Store(const std::string& key, const Validator* v) { validators_[key] = v; }
  const Validator* Find(std::string_view key) const;
  void AddReferenceKey(std::string key) { referenceKeys_.insert(std::move(key)); }
  // A reference's target, resolved before the compilation of its document ends.
  void DeferResolve(const Validator* v) { pendingResolve_.push_back(v); }
  void registerValidatorWithLocation(const Validator* v, const LocationPtr& loc);
  // The key a reference text names at a location, or nothing.
  core::Result<std::optional<std::string>> resolveValidator(std::string_view ref,
                                                            const LocationPtr& loc) const;
  size_t Size() const { return validators_.size(); }
  // Charges work to the compilation under way; false once the collection's budget is spent.
  bool ChargeCompile(int64_t units);
  // The work charged so far: about the bytes the compiled schemas hold in locations and keys.
  int64_t CompileWorkUsed() const { return compileWorkUsed_; }
  // The error of a compilation that spent its budget.
  static core::Error CompileBudgetError();

 private:
  core::Result<std::pair<const Validator*, std::optional<std::string>>> compileSchema(
      std::string_view document, const std::string& url, std::optional<DraftVersion> draft);
  // Resolves every reference under root and, in turn, under the targets they name.
  core::Error resolveAll(const Validator* root);
  // Resolves the references reachable from root that are still unresolved once every document is
  // compiled (a key resolved earlier may since name a sub-schema of a later document).
  core::Error resolveReachable(const Validator* root);
  core::Result<std::optional<std::string>> CompileTopLevel(std::string_view document,
                                                           std::optional<DraftVersion> draft);

  absl::flat_hash_map<std::string, const Validator*> validators_;
  absl::flat_hash_set<std::string> referenceKeys_;
  absl::flat_hash_set<std::string> schemaKeys_;
  const Validator* validator_ = nullptr;
  ValidationLimits limits_;
  std::vector<const Validator*> pendingResolve_;
  std::vector<std::unique_ptr<Validator>> owned_;
  int64_t compileWorkLeft_ = kCompileWorkBase;
  int64_t compileWorkUsed_ = 0;
};

// The verdict of a validator on the first value of the bytes, with nothing but blanks after it.
bool validateRawBytes(std::string_view data, const Validator& v, ValidationContext& ctx);

}  // namespace vt::schemaregistry::jsonschemavalidator
