#pragma once

// A JSON Schema validator (drafts 4, 6 and 7) over values, reporting every violation with the
// field it concerns. References resolve within the schema document (JSON pointers and "$id"/"id"
// base URIs) and to the embedded metaschemas of the three drafts; any other reference fails the
// compilation, since nothing is ever fetched. "format" is an annotation and is not checked.
//
// A validation is bounded: it spends steps (one per sub-schema applied to a value, per value
// compared or hashed, per list entry of a keyword, per object member walked and per 64 bytes of
// text matched, measured or resolved) from kMaxValidationSteps, its report of violations holds at
// most kMaxReportBytes, and a reference that leads back to itself on the same value fails at
// once. Going past a bound is a failure of the validation, not a violation.
//
// The schema validation on produce (pkg/schemaregistry/jsonschemavalidator) judges raw record
// bytes without reasons and refuses several keywords by design, so it is a different engine.

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "morva/internal/value/value.h"
#include "pkg/core/result.h"

namespace morva::tarquish::query::jsonschema {

enum class Draft { k4, k6, k7 };

// The steps one validation may spend.
inline constexpr uint64_t kMaxValidationSteps = 10'000'000;
// The bytes of field paths and descriptions one validation may report.
inline constexpr size_t kMaxReportBytes = 16u << 20;

struct Violation {
  std::string field;        // "(root)", or the dotted path of the offending value ("a.0.b")
  std::string description;  // "Invalid type. Expected: string, given: integer"
  std::string property;     // the property a violation names (required, additional, names)
};

class Schema {
 public:
  // The draft is the one "$schema" names, draft 7 without one, unless forced.
  static vt::core::Result<std::shared_ptr<const Schema>> Compile(
      std::string_view text, std::optional<Draft> force = std::nullopt);
  // Every violation of v, in document order of the schema; empty when v is valid. Fails when the
  // validation goes past one of its bounds.
  // What it took is added to *cost when cost is given, whatever the outcome.
  struct Cost {
    uint64_t steps = 0;
    uint64_t report_bytes = 0;
  };
  vt::core::Result<std::vector<Violation>> Validate(const value::Value& v,
                                                    Cost* cost = nullptr) const;

  struct Impl;
  ~Schema();

 private:
  std::unique_ptr<Impl> impl_;
};

// Compiled schemas by their text, the least recently used dropped first, bounded in entries and
// in bytes of text. A text that does not compile is not kept, nor one larger than the byte bound.
// Safe for concurrent use.
class SchemaCache {
 public:
  SchemaCache(size_t max_entries, size_t max_bytes);

  // The schema compiled from text (draft from "$schema"), compiling it on a miss.
  vt::core::Result<std::shared_ptr<const Schema>> Get(std::string_view text);

  struct Stats {
    uint64_t hits = 0;
    uint64_t misses = 0;
    size_t entries = 0;
    size_t bytes = 0;
  };
  Stats stats() const;

  // The cache the json_schema method compiles through.
  static SchemaCache& Shared();

 private:
  struct Entry {
    std::string text;
    std::shared_ptr<const Schema> schema;
  };

  const size_t max_entries_;
  const size_t max_bytes_;
  mutable std::mutex mu_;
  std::list<Entry> lru_;  // most recently used first
  absl::flat_hash_map<std::string_view, std::list<Entry>::iterator> by_text_;  // views into lru_
  size_t bytes_ = 0;
  uint64_t hits_ = 0;
  uint64_t misses_ = 0;
};

}  // namespace morva::tarquish::query::jsonschema
