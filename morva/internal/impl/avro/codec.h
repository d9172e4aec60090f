#pragma once

// One Avro schema compiled for converting datums between Avro's encodings and structured values.
//
// Schemas are parsed by pkg/schemaregistry/avrotype. Binary is read by the rules written at the
// top of pkg/schemaregistry/avrovalidator/avro_validator.h, with the same bounds: nesting deeper
// than kMaxDepth is refused, an array or map block may not claim more items than the bytes left
// can hold at the items' smallest encoding, and items that read no bytes at all are capped per
// datum. Exceeding a bound is an error of that datum, never an allocation.
//
// Values, both ways:
//   null, boolean    null, bool
//   int, long        integers (an int carries the native width hint, a long the 64-bit one)
//   float, double    float64
//   string, enum     strings (an enum its symbol)
//   bytes, fixed     strings whose code points 0-255 are the bytes, as Avro's JSON encoding
//                    writes them
//   array, map       arrays and objects; a record is an object of its fields
//   union            UnionStyle::kAvroJSON: null, or an object with one member named by the
//                    branch (the full name of a record, enum or fixed; "array", "map" or the
//                    primitive's name otherwise) holding the value; UnionStyle::kStandard: the
//                    branch's value alone.
// Encoding takes unions in either style: an object with exactly one member that names a branch
// is that branch, otherwise the first branch the value fits. A record field missing from the
// value takes the schema's default; without one the value is refused.
//
// A float takes doubles within its range (rounded to the nearest float); a finite value beyond
// it is refused rather than written as an infinity.
//
// With logical_types, decoding renders `timestamp-millis` and `timestamp-micros` as RFC 3339 text
// in UTC, `date` as YYYY-MM-DD and `decimal` as a number with its scale; without it they are their
// underlying type.
//
// A Codec is read-only after Parse and may be used by any number of threads at once.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "morva/internal/value/value.h"
#include "pkg/core/error.h"
#include "pkg/core/result.h"

namespace morva::impl::avro {

inline constexpr int kMaxDepth = 500;
inline constexpr int64_t kMaxZeroByteItems = int64_t{1} << 20;

enum class UnionStyle { kAvroJSON, kStandard };

struct DecodeOptions {
  UnionStyle unions = UnionStyle::kAvroJSON;
  bool logical_types = false;
  // A NaN or infinite float or double is an error of the datum (JSON has no form for them).
  bool json_floats = false;
};

struct Node;

class Codec {
 public:
  // "failed to parse" errors of the schema text come back as they are.
  static vt::core::Result<std::shared_ptr<const Codec>> Parse(std::string_view schema);
  ~Codec();

  // One binary datum from the start of `bytes`; *used (when given) is how many bytes it took.
  vt::core::Result<value::Value> DecodeBinary(std::string_view bytes, const DecodeOptions& opts,
                                              size_t* used = nullptr) const;
  vt::core::Error EncodeBinary(const value::Value& v, std::string* out) const;

  // Avro's JSON encoding: the text is checked against the schema (and must hold one document).
  vt::core::Result<value::Value> DecodeTextual(std::string_view text,
                                               const DecodeOptions& opts) const;
  vt::core::Result<std::string> EncodeTextual(const value::Value& v) const;

  // Single-object encoding: C3 01, the schema's fingerprint (little-endian), the binary datum.
  vt::core::Result<value::Value> DecodeSingle(std::string_view bytes,
                                              const DecodeOptions& opts) const;
  vt::core::Error EncodeSingle(const value::Value& v, std::string* out) const;

  // The Parsing Canonical Form and its CRC-64-AVRO fingerprint.
  const std::string& CanonicalForm() const { return canonical_; }
  uint64_t Fingerprint() const { return fingerprint_; }
  // The least number of bytes one binary datum reads.
  int64_t MinBytes() const;

 private:
  Codec() = default;
  friend struct Compiler;

  std::vector<std::unique_ptr<Node>> nodes_;
  const Node* root_ = nullptr;
  std::string canonical_;
  uint64_t fingerprint_ = 0;
};
using CodecPtr = std::shared_ptr<const Codec>;

// The CRC-64-AVRO fingerprint of `bytes`.
uint64_t Crc64Avro(std::string_view bytes);

}  // namespace morva::impl::avro
