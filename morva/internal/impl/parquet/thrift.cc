/*
 * Decodes and encodes Thrift compact protocol data over an in-memory buffer. The reader moves one
 * cursor forward: Struct and List decode headers and hand the type to a callback, which must
 * consume the value through a typed reader or Skip before the next header is read. A depth counter
 * and the list-boolean flag are shared by those calls. The writer appends to a caller's string and
 * keeps a stack of last field ids, so struct begins and ends must balance.
 */
#include "morva/internal/impl/parquet/thrift.h"

#include <cstring>

#include "pkg/core/sprintf.h"

namespace morva::impl::parquet::thrift {

using vt::core::Error;
using vt::core::Errorf;
using vt::core::Result;

// Allocated once and not destroyed, so the reference stays valid even during static destruction.
const Error& ErrTruncated() {
  static const Error* const e = new Error("thrift: unexpected end of input");
  return *e;
}

Result<uint8_t> Reader::Byte() {
  if (pos_ >= data_.size()) return ErrTruncated();
  return static_cast<uint8_t>(data_[pos_++]);
}

// Takes seven bits per byte, lowest group first, while the high bit is set: 0xAC 0x02 gives 44 |
// (2 << 7) = 300. Ten bytes are the limit; a tenth with its high bit set is an error.
Result<uint64_t> Reader::Varint() {
  uint64_t v = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    VT_ASSIGN_OR_RETURN(uint8_t b, Byte());
    v |= static_cast<uint64_t>(b & 0x7f) << shift;
    if ((b & 0x80) == 0) return v;
  }
  return Error("thrift: varint too long");
}

// Paired with `--depth_` on the success paths of Struct, List and the map case of Skip. Error
// returns leave the depth and cursor where they stopped, so a retry needs a fresh Reader.
Error Reader::Enter() {
  if (++depth_ > max_depth_) return Errorf("thrift: nesting deeper than %d levels", max_depth_);
  return Error();
}

Error Reader::Struct(const std::function<Error(int16_t, uint8_t)>& field) {
  VT_RETURN_IF_ERROR(Enter());
  int16_t last = 0;
  for (;;) {
    VT_ASSIGN_OR_RETURN(uint8_t h, Byte());
    uint8_t type = h & 0x0f;
    if (type == kStop) break;
    int16_t id;
    // The high nibble is the distance from the previous id, and zero means a zigzag id follows.
    // After id 3, header 0x25 is field 5 of type 5 (kI32).
    if ((h >> 4) != 0) {
      id = static_cast<int16_t>(last + (h >> 4));
    } else {
      VT_ASSIGN_OR_RETURN(uint64_t z, Varint());
      id = static_cast<int16_t>((z >> 1) ^ (~(z & 1) + 1));
    }
    last = id;
    if (type > kStruct) return Errorf("thrift: unknown field type %d", static_cast<int>(type));
    // A boolean field has no value byte, so a flag left by an enclosing list must be cleared
    // before the callback runs.
    in_list_bool_ = false;
    VT_RETURN_IF_ERROR(field(id, type));
  }
  --depth_;
  return Error();
}

Error Reader::ListHeader(uint8_t* elem, uint32_t* count) {
  VT_ASSIGN_OR_RETURN(uint8_t h, Byte());
  *elem = h & 0x0f;
  uint64_t n = h >> 4;
  // A nibble of 15 says the real count follows as a varint.
  if (n == 15) {
    VT_ASSIGN_OR_RETURN(n, Varint());
  }
  // Every element takes at least one byte.
  if (n > remaining()) {
    return Errorf("thrift: list of %d elements in %d remaining bytes", n, remaining());
  }
  // An empty list passes whatever its element type, since no element will be read with it.
  if (*elem > kStruct || *elem == kStop) {
    if (n != 0) return Errorf("thrift: unknown list element type %d", static_cast<int>(*elem));
  }
  *count = static_cast<uint32_t>(n);
  return Error();
}

Error Reader::List(const std::function<Error(uint8_t)>& item) {
  VT_RETURN_IF_ERROR(Enter());
  uint8_t elem;
  uint32_t n;
  VT_RETURN_IF_ERROR(ListHeader(&elem, &n));
  for (uint32_t i = 0; i < n; i++) {
    // Set again for each item, because a nested list or a struct with fields clears it.
    in_list_bool_ = true;
    VT_RETURN_IF_ERROR(item(elem));
  }
  in_list_bool_ = false;
  --depth_;
  return Error();
}

Result<int64_t> Reader::I64(uint8_t type) {
  // A byte is stored raw, not as a zigzag varint like the wider integers.
  if (type == kByte) {
    VT_ASSIGN_OR_RETURN(uint8_t b, Byte());
    return static_cast<int8_t>(b);
  }
  if (type != kI16 && type != kI32 && type != kI64) {
    return Errorf("thrift: integer expected, got type %d", static_cast<int>(type));
  }
  VT_ASSIGN_OR_RETURN(uint64_t z, Varint());
  // Undoes zigzag: 0, 1, 2, 3 become 0, -1, 1, -2.
  return static_cast<int64_t>((z >> 1) ^ (~(z & 1) + 1));
}

Result<int32_t> Reader::I32(uint8_t type) {
  VT_ASSIGN_OR_RETURN(int64_t v, I64(type));
  if (v < INT32_MIN || v > INT32_MAX) return Errorf("thrift: %d out of the 32-bit range", v);
  return static_cast<int32_t>(v);
}

Result<bool> Reader::Bool(uint8_t type) {
  if (in_list_bool_ && (type == kTrue || type == kFalse)) {
    VT_ASSIGN_OR_RETURN(uint8_t b, Byte());
    return b == 1;
  }
  if (type == kTrue) return true;
  if (type == kFalse) return false;
  return Errorf("thrift: boolean expected, got type %d", static_cast<int>(type));
}

Result<std::string_view> Reader::Binary(uint8_t type) {
  if (type != kBinary)
    return Errorf("thrift: binary expected, got type %d", static_cast<int>(type));
  VT_ASSIGN_OR_RETURN(uint64_t n, Varint());
  if (n > remaining()) return ErrTruncated();
  // The view points into the reader's input and is valid no longer than that buffer.
  std::string_view v = data_.substr(pos_, n);
  pos_ += n;
  return v;
}

Result<double> Reader::Double(uint8_t type) {
  if (type != kDouble)
    return Errorf("thrift: double expected, got type %d", static_cast<int>(type));
  if (remaining() < 8) return ErrTruncated();
  double d;
  std::memcpy(&d, data_.data() + pos_, 8);
  pos_ += 8;
  return d;
}

Error Reader::Skip(uint8_t type) {
  switch (type) {
    case kTrue:
    case kFalse:
      if (in_list_bool_) return Byte().error();
      return Error();
    case kByte:
      return Byte().error();
    case kI16:
    case kI32:
    case kI64:
      return Varint().error();
    case kDouble:
      return Double(type).error();
    case kBinary:
      return Binary(type).error();
    case kList:
    case kSet:
      return List([this](uint8_t elem) { return Skip(elem); });
    case kMap: {
      VT_RETURN_IF_ERROR(Enter());
      VT_ASSIGN_OR_RETURN(uint64_t n, Varint());
      if (n > remaining())
        return Errorf("thrift: map of %d entries in %d remaining bytes", n, remaining());
      // The byte holding the key and value types is present only when the map has entries.
      if (n > 0) {
        VT_ASSIGN_OR_RETURN(uint8_t kv, Byte());
        for (uint64_t i = 0; i < n; i++) {
          in_list_bool_ = true;
          VT_RETURN_IF_ERROR(Skip(kv >> 4));
          in_list_bool_ = true;
          VT_RETURN_IF_ERROR(Skip(kv & 0x0f));
        }
      }
      in_list_bool_ = false;
      --depth_;
      return Error();
    }
    case kStruct:
      return Struct([this](int16_t, uint8_t t) { return Skip(t); });
    default:
      return Errorf("thrift: unknown type %d", static_cast<int>(type));
  }
}

void Writer::Varint(uint64_t v) {
  while (v >= 0x80) {
    out_->push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out_->push_back(static_cast<char>(v));
}

void Writer::FieldHeader(int16_t id, uint8_t type) {
  int delta = id - last_id_;
  // Short form for a step of 1 to 15: id 5 after 3 with type 5 gives 0x25. Larger or backward
  // steps write the id out.
  if (delta > 0 && delta <= 15) {
    out_->push_back(static_cast<char>((delta << 4) | type));
  } else {
    out_->push_back(static_cast<char>(type));
    Zigzag(id);
  }
  last_id_ = id;
}

void Writer::BeginStruct() {
  // Ids inside the struct count from 0 again, so the enclosing struct's last id is saved here and
  // EndStruct restores it.
  last_ids_.append(reinterpret_cast<const char*>(&last_id_), 2);
  last_id_ = 0;
}

void Writer::EndStruct() {
  out_->push_back(static_cast<char>(kStop));
  std::memcpy(&last_id_, last_ids_.data() + last_ids_.size() - 2, 2);
  last_ids_.resize(last_ids_.size() - 2);
}

void Writer::FieldI32(int16_t id, int32_t v) {
  FieldHeader(id, kI32);
  Zigzag(v);
}

void Writer::FieldI64(int16_t id, int64_t v) {
  FieldHeader(id, kI64);
  Zigzag(v);
}

void Writer::FieldBool(int16_t id, bool v) { FieldHeader(id, v ? kTrue : kFalse); }

void Writer::FieldByte(int16_t id, int8_t v) {
  FieldHeader(id, kByte);
  out_->push_back(static_cast<char>(v));
}

void Writer::FieldBinary(int16_t id, std::string_view v) {
  FieldHeader(id, kBinary);
  Binary(v);
}

void Writer::FieldStructBegin(int16_t id) {
  FieldHeader(id, kStruct);
  BeginStruct();
}

void Writer::FieldListBegin(int16_t id, uint8_t elem, uint32_t count) {
  FieldHeader(id, kList);
  if (count < 15) {
    out_->push_back(static_cast<char>((count << 4) | elem));
  } else {
    out_->push_back(static_cast<char>(0xf0 | elem));
    Varint(count);
  }
}

void Writer::I32(int32_t v) { Zigzag(v); }

void Writer::Binary(std::string_view v) {
  Varint(v.size());
  out_->append(v);
}

void Writer::ListStructBegin() { BeginStruct(); }

}  // namespace morva::impl::parquet::thrift
