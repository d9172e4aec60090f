/*
 * Judges framed records against compiled schemas and builds those compiled schemas. ValidateRecord
 * checks the frame head before it asks the caller's lookup for a validator, then turns that
 * validator's answer into one outcome. SchemaToValidator makes such a validator: it puts the
 * references and then the top-level document into one collection and wraps it with a record name
 * and a memory estimate. Both schema languages sit behind one internal interface, so only the
 * choice of collection and its limits depend on the type.
 */
#include "pkg/schemaregistry/schema_registry.h"

#include <algorithm>
#include <cctype>

#include "pkg/core/sprintf.h"
#include "pkg/schemaregistry/avrovalidator/avro_validator.h"
#include "pkg/schemaregistry/jsonschemavalidator/json_schema.h"
#include "pkg/xerrors/invariant.h"

namespace vt::schemaregistry {

std::string String(SchemaType t) {
  switch (t) {
    case SchemaType::TypeAvro:
      return "AVRO";
    case SchemaType::TypeProtobuf:
      return "PROTOBUF";
    case SchemaType::TypeJSON:
      return "JSON";
  }
  // Reached only by a value outside the enumerators, such as 7 cast to the type; MarshalText
  // relies on the empty text to detect it.
  return "";
}

core::Result<std::string> MarshalText(SchemaType t) {
  std::string text = String(t);
  if (text.empty()) return core::Errorf("unknown schema type %d", static_cast<int>(t));
  return text;
}

core::Result<SchemaType> UnmarshalText(std::string_view text) {
  std::string upper(text);
  // toupper is undefined for negative values other than EOF, and char may be signed, hence the
  // detour through unsigned char.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (upper.empty() || upper == "AVRO") return SchemaType::TypeAvro;
  if (upper == "PROTOBUF") return SchemaType::TypeProtobuf;
  if (upper == "JSON") return SchemaType::TypeJSON;
  // The message carries the upper-cased text: "xml" is reported as "XML".
  return core::Errorf("unknown schema type %q", upper);
}

// Strategies are compared with exact case. A missing record name is an error only for the two
// strategies that build the subject from it.
core::Result<std::string> SubjectLookup::SubjectName(
    const std::optional<std::string>& record_name) const {
  if (SubjectNameStrategy == RecordNameStrategy) {
    if (!record_name) return core::Error("no record name for schema");
    return *record_name;
  }
  if (SubjectNameStrategy == TopicRecordNameStrategy) {
    if (!record_name) return core::Error("no record name for schema");
    return Topic + "-" + *record_name;
  }
  if (SubjectNameStrategy == TopicNameStrategy) return Topic + (IsKey ? "-key" : "-value");
  return core::Error("unexpected subject name strategy");
}

namespace {
// Bytes 1 to 4 of a frame, big-endian.
uint32_t SchemaIDOf(std::string_view frame) {
  uint32_t id = 0;
  // Without the cast a signed char such as 0xFF would sign-extend and overwrite the higher bytes
  // with ones. Bytes 01 02 03 04 give 0x01020304. The frame must hold at least five bytes.
  for (size_t i = 1; i <= 4; ++i) id = id << 8 | static_cast<uint8_t>(frame[i]);
  return id;
}
}  // namespace

core::Task<ValidateRecordOutcome> ValidateRecord(core::Context ctx, SubjectNameStrategy strategy,
                                                 std::string topic, bool is_key,
                                                 GetValidatorFunc get_validator,
                                                 std::string_view data) {
  ValidateRecordOutcome out;
  // Must precede the reads of bytes 0 to 4. Exactly five bytes pass: the payload is then empty and
  // the schema decides whether that is valid.
  if (data.size() < 5) {
    out.Result = NoSchemaID;
    co_return out;
  }
  if (data[0] != 0) {
    out.Result = InvalidMagicByte;
    co_return out;
  }
  const uint32_t id = SchemaIDOf(data);
  SubjectLookup lookup;
  // Widened from unsigned, so an ID of 0xFFFFFFFF becomes 4294967295 and not -1.
  lookup.SchemaId = static_cast<int64_t>(id);
  lookup.IsKey = is_key;
  lookup.SubjectNameStrategy = std::move(strategy);
  lookup.Topic = std::move(topic);

  core::Result<std::optional<SubjectValidator>> found =
      co_await get_validator(std::move(ctx), std::move(lookup));
  if (!found.ok()) {
    out.Result = SchemaRegistryRequestError;
    out.Err = found.error();
    co_return out;
  }
  if (!found->has_value()) {
    out.Result = SchemaNotFoundResult;
    co_return out;
  }

  // Refers into `found`, which lives in the coroutine frame until the subject has been copied into
  // the outcome. A found entry must carry a non-null validator.
  const SubjectValidator& sv = **found;
  std::pair<bool, core::Error> verdict = sv.Validator->Validate(data.substr(5));
  // Tested before the general error check, which would otherwise report an exceeded limit as a
  // platform error.
  if (core::Is(verdict.second, jsonschemavalidator::ErrValidationLimit())) {
    co_return ValidateRecordOutcome{ValidationLimitExceeded, {}, sv.Subject};
  }
  // Any other error overrides the boolean verdict, so even a true verdict with an error is not
  // reported as valid.
  if (verdict.second) {
    core::Error violation = xerrors::NewInvariantViolation(
        core::Errorf("unexpected error when validating record: %s", verdict.second.message()));
    co_return ValidateRecordOutcome{PlatformError, violation, sv.Subject};
  }
  co_return ValidateRecordOutcome{verdict.first ? ValidRecord : InvalidRecord, {}, sv.Subject};
}

namespace {

// What both schema languages offer the entry.
class validatorCollection {
 public:
  virtual ~validatorCollection() = default;
  virtual core::Result<std::optional<std::string>> CompileSchema(std::string_view document) = 0;
  virtual core::Error RegisterSchema(std::string_view name, std::string_view document) = 0;
  virtual std::pair<bool, core::Error> Validate(std::string_view payload) const = 0;
  // The bytes the compiled schemas hold beyond what their source size suggests, when the
  // collection counts them; 0 otherwise.
  virtual int64_t CompiledBytes() const = 0;
};

// Adapts a concrete collection by holding it as a member; the collection needs matching methods
// but no common base class.
template <class C>
class collectionOf final : public validatorCollection {
 public:
  core::Result<std::optional<std::string>> CompileSchema(std::string_view document) override {
    return c_.CompileSchema(document);
  }
  core::Error RegisterSchema(std::string_view name, std::string_view document) override {
    return c_.RegisterSchema(name, document);
  }
  std::pair<bool, core::Error> Validate(std::string_view payload) const override {
    return c_.Validate(payload);
  }
  int64_t CompiledBytes() const override {
    // Decided at compile time. A collection without this counter reports 0, which leaves the
    // text-based estimate in force.
    if constexpr (requires(const C& c) { c.CompileWorkUsed(); }) {
      return c_.CompileWorkUsed();
    } else {
      return 0;
    }
  }
  C& collection() { return c_; }

 private:
  C c_;
};

// A compiled schema holds its validators' nodes, names, enum and string tables, each born of a
// few bytes of schema text: it is charged generously per byte of text (references included),
// plus a fixed part for the collection itself, or what the collection counts its locations and
// keys and patterns' programs at when that is more (a JSON schema's identifiers, paths and
// patterns can hold far more than its text). The lazily grown matching caches of "pattern" regular
// expressions are bounded by the regex library per pattern and are not charged.
constexpr int64_t kCompiledBytesPerSchemaByte = 32;
constexpr int64_t kCompiledFixedBytes = 4096;

class validator final : public Validator {
 public:
  // The estimate is taken once, so the collection must already be fully compiled. With 100 source
  // bytes the text side is 4096 + 32 * 100 = 7296; a larger count from the collection replaces it.
  validator(std::unique_ptr<validatorCollection> registry, std::optional<std::string> name,
            int64_t source_bytes)
      : registry_(std::move(registry)),
        fullyQualifiedRecordName_(std::move(name)),
        approxBytes_(std::max(kCompiledFixedBytes + kCompiledBytesPerSchemaByte * source_bytes,
                              registry_->CompiledBytes())) {}
  std::optional<std::string> GetRecordName() const override { return fullyQualifiedRecordName_; }
  std::pair<bool, core::Error> Validate(std::string_view payload) const override {
    return registry_->Validate(payload);
  }
  int64_t ApproxBytes() const override { return approxBytes_; }

 private:
  // Must stay declared before approxBytes_, whose initializer calls through this pointer; members
  // are initialized in declaration order.
  std::unique_ptr<validatorCollection> registry_;
  std::optional<std::string> fullyQualifiedRecordName_;
  int64_t approxBytes_;
};

// Sums text and reference names over the whole tree; a document that occurs in two places counts
// twice.
int64_t SourceBytes(const std::vector<SchemaReference>& refs) {
  int64_t n = 0;
  for (const SchemaReference& ref : refs) {
    n += static_cast<int64_t>(ref.Schema.size() + ref.Metadata.Name.size()) +
         SourceBytes(ref.References);
  }
  return n;
}

// Registers children before their parent: if A references C and B follows A, the order is C, A, B.
// The first error ends the walk and leaves the earlier documents registered, so the collection
// should then be dropped.
core::Error RegisterReferences(validatorCollection& c, const std::vector<SchemaReference>& refs) {
  for (const SchemaReference& ref : refs) {
    if (core::Error err = RegisterReferences(c, ref.References)) return err;
    if (core::Error err = c.RegisterSchema(ref.Metadata.Name, ref.Schema)) return err;
  }
  return {};
}

}  // namespace

core::Result<std::shared_ptr<const Validator>> SchemaToValidator(const HydratedSchema& schema,
                                                                 SchemaType type,
                                                                 const ValidationLimits& limits) {
  std::unique_ptr<validatorCollection> c;
  switch (type) {
    case SchemaType::TypeAvro:
      c = std::make_unique<collectionOf<avrovalidator::ValidatorCollection>>();
      break;
    case SchemaType::TypeJSON: {
      auto json = std::make_unique<collectionOf<jsonschemavalidator::ValidatorCollection>>();
      // Set before anything is registered or compiled, and while the concrete type is at hand: the
      // base interface has no way to pass limits.
      json->collection().SetLimits(limits);
      c = std::move(json);
      break;
    }
    default:
      return core::Errorf("Unsupported schema type: %s", String(type));
  }
  if (core::Error err = RegisterReferences(*c, schema.References)) return err;
  // Uses the same collection as the references, so their names can be resolved. An absent record
  // name is still a success.
  core::Result<std::optional<std::string>> name = c->CompileSchema(schema.Schema);
  if (!name.ok()) return name.error();
  const int64_t source_bytes =
      static_cast<int64_t>(schema.Schema.size()) + SourceBytes(schema.References);
  return std::shared_ptr<const Validator>(
      std::make_shared<validator>(std::move(c), *name, source_bytes));
}

}  // namespace vt::schemaregistry
