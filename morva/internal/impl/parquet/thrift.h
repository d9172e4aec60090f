#pragma once

// The Thrift compact protocol as the file footer and page headers use it: a bounded reader that
// walks structs field by field and skips what it does not know, and a writer.
//
// Every length and count the reader takes from its input is checked against the bytes that
// remain before anything is allocated, and structs, lists and maps nest at most `max_depth`
// levels.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "pkg/core/error.h"
#include "pkg/core/result.h"

namespace morva::impl::parquet::thrift {

// Compact protocol element types.
enum Type : uint8_t {
  kStop = 0,
  kTrue = 1,
  kFalse = 2,
  kByte = 3,
  kI16 = 4,
  kI32 = 5,
  kI64 = 6,
  kDouble = 7,
  kBinary = 8,
  kList = 9,
  kSet = 10,
  kMap = 11,
  kStruct = 12,
};

// The error of input that ends inside an element; callers that read more bytes and try again
// compare against it with vt::core::Is.
const vt::core::Error& ErrTruncated();

class Reader {
 public:
  Reader(std::string_view data, int max_depth) : data_(data), max_depth_(max_depth) {}

  // Calls `field` for every field of the struct at the cursor, with its id and type; the
  // callback reads the value with the readers below (or Skip) and returns an error to stop.
  vt::core::Error Struct(const std::function<vt::core::Error(int16_t id, uint8_t type)>& field);
  // A list or set header: its element type and count (checked against the remaining bytes).
  vt::core::Error ListHeader(uint8_t* elem, uint32_t* count);
  // Calls `item` once per element of a list.
  vt::core::Error List(const std::function<vt::core::Error(uint8_t elem)>& item);

  vt::core::Result<int32_t> I32(uint8_t type);
  vt::core::Result<int64_t> I64(uint8_t type);
  vt::core::Result<bool> Bool(uint8_t type);
  vt::core::Result<std::string_view> Binary(uint8_t type);
  vt::core::Result<double> Double(uint8_t type);
  vt::core::Error Skip(uint8_t type);

  // Bytes consumed so far.
  size_t pos() const { return pos_; }

 private:
  vt::core::Result<uint64_t> Varint();
  vt::core::Result<uint8_t> Byte();
  vt::core::Error Enter();
  size_t remaining() const { return data_.size() - pos_; }

  std::string_view data_;
  size_t pos_ = 0;
  int depth_ = 0;
  int max_depth_;
  // A boolean field carries its value in its type nibble; Bool reads it from here.
  bool in_list_bool_ = false;
};

class Writer {
 public:
  explicit Writer(std::string* out) : out_(out) {}

  void BeginStruct();
  void EndStruct();
  void FieldI32(int16_t id, int32_t v);
  void FieldI64(int16_t id, int64_t v);
  void FieldBool(int16_t id, bool v);
  void FieldByte(int16_t id, int8_t v);
  void FieldBinary(int16_t id, std::string_view v);
  void FieldStructBegin(int16_t id);  // then the struct's fields, then EndStruct
  void FieldListBegin(int16_t id, uint8_t elem, uint32_t count);
  // List elements.
  void I32(int32_t v);
  void Binary(std::string_view v);
  void ListStructBegin();  // a struct element of a list; EndStruct ends it

 private:
  void FieldHeader(int16_t id, uint8_t type);
  void Varint(uint64_t v);
  void Zigzag(int64_t v) {
    Varint((static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63));
  }

  std::string* out_;
  std::string last_ids_;  // the last field id of each open struct, two bytes each
  int16_t last_id_ = 0;
};

}  // namespace morva::impl::parquet::thrift
