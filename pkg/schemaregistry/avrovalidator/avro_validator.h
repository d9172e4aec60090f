#pragma once

// Decides whether a payload is exactly one datum of an Avro schema in the Avro binary encoding,
// without building values: the compiled validators walk the bytes, check lengths, ranges, enum
// indexes, union branches and UUID texts, and the datum must end at the end of the payload.
//
// Binary encoding, as read here:
//   int, long       zig-zag varints, 7 bits per byte, least significant group first, the high bit
//                   set on every byte but the last; an int takes at most 5 bytes (its low 32 bits
//                   count), a long at most 10.
//   float, double   4 and 8 bytes.
//   bytes, string   a long length, then that many bytes (a string's content is not checked).
//   fixed           exactly its size in bytes.
//   enum            an int index below the number of symbols.
//   union           an int branch index, then the datum of that branch.
//   array, map      blocks: a long count (0 ends the list; a negative count -n means n items
//                   followed by a long byte size of the block), then the items; a map item is a
//                   string key and a value.
//   record          its fields in order.
//
// Hostile payloads are bounded: nesting deeper than maxValidationDepth is invalid, an array block
// may not claim more items than the bytes left can hold, and validations that read no bytes at
// all (nulls, empty records, however they nest) are capped per datum.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "pkg/core/error.h"
#include "pkg/core/result.h"
#include "pkg/schemaregistry/avrotype/avro_type.h"

namespace vt::schemaregistry::avrovalidator {

inline constexpr uint16_t maxValidationDepth = 500;
// Validations that read no bytes (array items, record fields and records that are nulls, empty
// records or nest only such) one datum may hold; union members and map values are not counted.
inline constexpr int64_t kMaxZeroByteItemsPerDatum = int64_t{1} << 20;

// The reading position of one validation.
class BinaryReader {
 public:
  explicit BinaryReader(std::string_view bytes) : bytes_(bytes), offset_(0), len_(bytes.size()) {}

  bool ReadLong(int64_t& out);
  bool ReadInt(int32_t& out);
  bool ReadByte(uint8_t& out);
  bool Skip(size_t n);
  // A length-prefixed content (bytes, string): false for a negative length or one past the end.
  bool ReadBytes(std::string_view& out);
  // The item count of the next block (0 at the end of the list).
  bool ReadBlockCount(int64_t& count);

  size_t Remaining() const { return len_ - offset_; }
  bool AtEnd() const { return offset_ == len_; }
  // Spends n zero-byte items of the datum's allowance; false once it is used up.
  bool SpendZeroByteItems(int64_t n);
  int64_t ZeroByteItemsLeft() const { return zero_byte_items_left_; }

 private:
  std::string_view bytes_;
  size_t offset_;
  size_t len_;
  int64_t zero_byte_items_left_ = kMaxZeroByteItemsPerDatum;
};

class Validator {
 public:
  virtual ~Validator() = default;
  // Identity for union uniqueness.
  virtual const std::string& ID() const = 0;
  // Reads one datum; any read failure is an invalid verdict.
  virtual bool IsValid(BinaryReader& r, uint16_t depth) const = 0;
  virtual std::string String() const = 0;
  // The least number of bytes one datum of this validator reads.
  virtual int64_t MinBytes() const = 0;
};

// The compiled form of one registry schema and the documents it references. Built by one task;
// afterwards read-only and safe for any number of concurrent Validate calls, each of which reads
// through a reader of its own.
class ValidatorCollection {
 public:
  ValidatorCollection();
  ~ValidatorCollection();
  ValidatorCollection(const ValidatorCollection&) = delete;
  ValidatorCollection& operator=(const ValidatorCollection&) = delete;

  // Compiles the top-level document; the record name is the full name of the top-level record
  // (also when the top level names a record), absent otherwise.
  core::Result<std::optional<std::string>> CompileSchema(std::string_view document);
  // Compiles a referenced document and makes it known under the reference's name.
  core::Error RegisterSchema(std::string_view reference_name, std::string_view document);
  // The verdict and, when the collection was never compiled, an invariant violation.
  std::pair<bool, core::Error> Validate(std::string_view payload) const;

  const Validator* TopLevel() const { return Validator_; }

  // For the compiler.
  core::Result<const Validator*> schemaToValidator(const avrotype::AvroSchema& node,
                                                   const std::string& ns);

 private:
  template <class V, class... A>
  V* Own(A&&... args);
  void ComputeMinBytes();

  absl::flat_hash_map<avrotype::Name, const Validator*> validatorsMap_;
  avrotype::SchemaCollection schemasMap_;
  std::vector<std::unique_ptr<Validator>> owned_;
  const Validator* Validator_ = nullptr;
  size_t minBytesScanned_ = 0;  // owned_ before this index have their least byte counts
};

// Compiles one node in the empty namespace into the collection.
core::Result<std::pair<const Validator*, std::optional<std::string>>> CompileSchema(
    const avrotype::AvroSchema& node, ValidatorCollection& collection);

}  // namespace vt::schemaregistry::avrovalidator
