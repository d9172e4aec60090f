#pragma once

// The entry of record validation against schemas of a schema registry. A validated key or value
// is framed: magic byte 0, a 4-byte big-endian schema ID, then the payload in the schema's
// encoding (Avro binary or JSON text). ValidateRecord reads the frame and asks a lookup for the
// compiled validator of the ID; SubjectName gives the subject a topic's strategy demands;
// HydrateSchema fetches the documents a schema references so that SchemaToValidator can compile
// it without further registry calls.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/core/executor.h"
#include "pkg/core/result.h"
#include "pkg/schemaregistry/jsonschemavalidator/json_schema.h"

namespace vt::schemaregistry {

enum class SchemaType : int { TypeAvro = 0, TypeProtobuf = 1, TypeJSON = 2 };

// "AVRO", "PROTOBUF", "JSON"; the empty text for any other value.
std::string String(SchemaType t);
core::Result<std::string> MarshalText(SchemaType t);
// Case-insensitive; the empty text is Avro.
core::Result<SchemaType> UnmarshalText(std::string_view text);

using SubjectNameStrategy = std::string;
inline constexpr std::string_view TopicNameStrategy = "TopicNameStrategy";
inline constexpr std::string_view RecordNameStrategy = "RecordNameStrategy";
inline constexpr std::string_view TopicRecordNameStrategy = "TopicRecordNameStrategy";

// The key of the validator cache; all four fields form its identity.
struct SubjectLookup {
  int64_t SchemaId = 0;
  bool IsKey = false;
  schemaregistry::SubjectNameStrategy SubjectNameStrategy;
  std::string Topic;

  // The subject under which the schema must be registered for this lookup.
  core::Result<std::string> SubjectName(const std::optional<std::string>& record_name) const;

  bool operator==(const SubjectLookup&) const = default;
  template <typename H>
  friend H AbslHashValue(H h, const SubjectLookup& l) {
    return H::combine(std::move(h), l.SchemaId, l.IsKey, l.SubjectNameStrategy, l.Topic);
  }
};

// One reference as the registry lists it.
struct SchemaRef {
  std::string Name;
  std::string Subject;
  int64_t Version = 0;
  bool operator==(const SchemaRef&) const = default;
};

// A schema as fetched from the registry.
struct Schema {
  std::string Schema;
  schemaregistry::SchemaType Type = schemaregistry::SchemaType::TypeAvro;
  std::vector<SchemaRef> References;
};

// A resolved reference with its own resolved references.
struct SchemaReference {
  std::string Schema;
  std::vector<SchemaReference> References;
  SchemaRef Metadata;
};

struct HydratedSchema {
  std::string Schema;
  std::vector<SchemaReference> References;  // one per reference of the input, in its order
};

// A compiled schema, shared by concurrent callers.
class Validator {
 public:
  virtual ~Validator() = default;
  // The record name compilation reported: the top-level record's full name for Avro, the
  // "title" for JSON Schema.
  virtual std::optional<std::string> GetRecordName() const = 0;
  // The verdict, and an invariant violation that is absent in normal operation; a payload that
  // needs more work than the validator's limits allow is invalid with an error wrapping
  // jsonschemavalidator::ErrValidationLimit().
  virtual std::pair<bool, core::Error> Validate(std::string_view payload) const = 0;
  // A conservative estimate of the memory the compiled schema holds, in bytes; caches charge
  // it against their byte bound.
  virtual int64_t ApproxBytes() const = 0;
};

struct SubjectValidator {
  std::string Subject;
  std::shared_ptr<const schemaregistry::Validator> Validator;
};

// The outcome of ValidateRecord; the texts are the `reason` tag of the invalid-record counter.
using ValidationResult = std::string_view;
inline constexpr ValidationResult NoSchemaID = "no schema ID";
inline constexpr ValidationResult InvalidMagicByte = "invalid magic byte";
inline constexpr ValidationResult SchemaRegistryRequestError = "schema registry request error";
inline constexpr ValidationResult SchemaNotFoundResult = "schema not found";
inline constexpr ValidationResult PlatformError = "platform error";
inline constexpr ValidationResult ValidRecord = "valid record";
inline constexpr ValidationResult InvalidRecord = "invalid record";
// The record needed more work than its validator's limits allow; it is judged invalid.
inline constexpr ValidationResult ValidationLimitExceeded = "validation limit exceeded";

// The registry's error code for an unknown schema or subject version.
inline constexpr int SchemaNotFound = 40403;

// A found validator, nothing (no schema fits, not an error), or an error.
using GetValidatorFunc = std::function<core::Task<core::Result<std::optional<SubjectValidator>>>(
    core::Context, SubjectLookup)>;

struct ValidateRecordOutcome {
  ValidationResult Result;
  core::Error Err;      // the lookup's error, or an invariant violation
  std::string Subject;  // the found validator's subject
};

// Validates one framed key or value. `data` must stay alive until the call returns.
core::Task<ValidateRecordOutcome> ValidateRecord(core::Context ctx, SubjectNameStrategy strategy,
                                                 std::string topic, bool is_key,
                                                 GetValidatorFunc get_validator,
                                                 std::string_view data);

// The registered schema of a subject version, or an error.
using SchemaByVersionFunc = std::function<core::Task<core::Result<Schema>>(
    core::Context, std::string subject, int64_t version)>;

// Registries are outside input: hydration refuses reference trees deeper or larger than these,
// and a (subject, version) that references itself along one path.
inline constexpr int kMaxReferenceDepth = 32;
inline constexpr int64_t kMaxReferencesPerSchema = 1000;
// The bytes of one schema's documents in all: its own text and every document its references
// reach (charged wherever one occurs), with their reference names and subjects. Each is charged
// as its answer arrives; a schema above the bound is refused.
inline constexpr int64_t kMaxSchemaBytes = int64_t{8} << 20;
// Fetches in flight at once for one hydration.
inline constexpr int64_t kMaxParallelReferenceFetches = 16;

// The refusal of a schema whose documents exceed kMaxSchemaBytes.
const core::Error& ErrSchemaTooLarge();

// Fetches every reference of `schema`, recursively and in parallel; the first failure cancels
// the other fetches and is returned.
core::Task<core::Result<HydratedSchema>> HydrateSchema(core::Context ctx,
                                                       SchemaByVersionFunc schema_by_version,
                                                       Schema schema);

// The work one JSON Schema judgement may take (steps and nesting of validators).
using ValidationLimits = jsonschemavalidator::ValidationLimits;

// Compiles a hydrated schema: references first, depth first, then the top level. Protobuf and
// unknown types are refused. A JSON schema's judgements are held to `limits`.
core::Result<std::shared_ptr<const Validator>> SchemaToValidator(
    const HydratedSchema& schema, SchemaType type, const ValidationLimits& limits = {});

}  // namespace vt::schemaregistry
