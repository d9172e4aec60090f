/*
 * Compiles parsed Avro schemas into a graph of validators and walks binary payloads with it to
 * tell whether a payload is exactly one datum. RegisterSchema takes the documents that others
 * refer to and CompileSchema the main one, so references must be registered first. Both parse into
 * schemasMap_, build through schemaToValidator, which resolves references in validatorsMap_, and
 * finish with ComputeMinBytes. Validate gives each payload a new BinaryReader, whose offset and
 * zero-byte allowance are shared by the validators of that walk. Validators hold raw pointers to
 * one another, kept alive by the collection's owned_ list.
 */
#include "pkg/schemaregistry/avrovalidator/avro_validator.h"

#include <algorithm>

#include "absl/container/flat_hash_set.h"
#include "pkg/core/sprintf.h"
#include "pkg/schemaregistry/utils/uuid.h"
#include "pkg/xerrors/invariant.h"

namespace vt::schemaregistry::avrovalidator {

using avrotype::AvroSchema;
using core::Error;
using core::Result;

// Reads a variable-length integer: seven bits per byte, lowest group first, with the high bit set
// while more bytes follow. The bytes 0x80 0x01 give u = 1 << 7 = 128 and out = 64. On failure the
// offset has already moved past the bytes read, so a caller has to give up on the payload and not
// try again.
bool BinaryReader::ReadLong(int64_t& out) {
  uint64_t u = 0;
  unsigned shift = 0;
  for (int i = 0; i < 10; ++i) {
    if (offset_ >= len_) return false;
    uint8_t b = static_cast<uint8_t>(bytes_[offset_++]);
    if (shift < 64) u |= static_cast<uint64_t>(b & 0x7F) << shift;
    shift += 7;
    if ((b & 0x80) == 0) {
      // Undoes the zigzag coding, where the lowest bit holds the sign: u = 3 gives 1 ^ -1 = -2,
      // and u = 4 gives 2 ^ 0 = 2.
      out = static_cast<int64_t>(u >> 1) ^ -static_cast<int64_t>(u & 1);
      return true;
    }
  }
  return false;  // overflow for long type
}

// The same coding in at most five bytes; it also reads enum positions and union branch indexes.
// The bits are gathered in 64 because the fifth group starts at bit 28 and reaches beyond 32.
bool BinaryReader::ReadInt(int32_t& out) {
  uint64_t u = 0;
  unsigned shift = 0;
  for (int i = 0; i < 5; ++i) {
    if (offset_ >= len_) return false;
    uint8_t b = static_cast<uint8_t>(bytes_[offset_++]);
    u |= static_cast<uint64_t>(b & 0x7F) << shift;
    shift += 7;
    if ((b & 0x80) == 0) {
      uint32_t low = static_cast<uint32_t>(u);
      out = static_cast<int32_t>(low >> 1) ^ -static_cast<int32_t>(low & 1);
      return true;
    }
  }
  return false;  // overflow for int type
}

bool BinaryReader::ReadByte(uint8_t& out) {
  if (offset_ >= len_) return false;
  out = static_cast<uint8_t>(bytes_[offset_++]);
  return true;
}

// Compares n with what remains instead of adding it to the offset, since that sum could wrap for a
// huge n. The subtraction relies on the offset never passing the length, which holds because the
// read methods check before they advance.
bool BinaryReader::Skip(size_t n) {
  if (n > len_ - offset_) return false;
  offset_ += n;
  return true;
}

bool BinaryReader::ReadBytes(std::string_view& out) {
  int64_t n;
  // The order of the tests matters: n has no value unless ReadLong succeeded, and the sign has to
  // be ruled out before the cast to unsigned.
  if (!ReadLong(n) || n < 0 || static_cast<uint64_t>(n) > len_ - offset_) return false;
  out = bytes_.substr(offset_, static_cast<size_t>(n));
  offset_ += static_cast<size_t>(n);
  return true;
}

// Reads the head of an array or map block. A negative count means that the block's size in bytes
// follows: the byte 0x03 decodes to -2, so the block has 2 items and one more long comes before
// them. That size is read to step over it. A count of 0 is passed on to the caller, for which it
// ends the collection.
bool BinaryReader::ReadBlockCount(int64_t& count) {
  if (!ReadLong(count)) return false;
  if (count >= 0) return true;
  if (count == INT64_MIN) return false;  // block count cannot be the smallest value of int64
  count = -count;
  int64_t block_bytes;
  return ReadLong(block_bytes);
}

// The allowance belongs to the reader and so covers the whole payload, however deep the items lie.
// A refused charge leaves it unchanged.
bool BinaryReader::SpendZeroByteItems(int64_t n) {
  if (n > zero_byte_items_left_) return false;
  zero_byte_items_left_ -= n;
  return true;
}

namespace {

// Whether a block of `count` items of at least `min_bytes` each can be read. Items that may read
// nothing are charged one by one as they are validated (Within); a count past what is left of the
// allowance is refused here at once.
bool BlockFits(const BinaryReader& r, int64_t count, int64_t min_bytes) {
  if (min_bytes <= 0) return count <= r.ZeroByteItemsLeft();
  // Dividing avoids the overflow that count times min_bytes could cause. With 10 bytes left and
  // items of at least 4, 10 / 4 = 2, so a count of 3 is refused. The count must not be negative
  // here, which ReadBlockCount ensures.
  return static_cast<uint64_t>(count) <= r.Remaining() / static_cast<uint64_t>(min_bytes);
}

// Validates one datum of `v` and charges it to the datum's allowance when it read no bytes. Named
// types can be reused, so a schema of a few lines can stand for exponentially many datums that
// read nothing (a record of two records of two records ...): without the charge an empty payload
// could keep a thread for ever. A union member and a map value are not charged themselves: the
// branch index and the key just read pay for them (what they contain is charged as usual).
bool Within(const Validator& v, BinaryReader& r, uint16_t depth) {
  const size_t before = r.Remaining();
  if (!v.IsValid(r, depth)) return false;
  return r.Remaining() != before || r.SpendZeroByteItems(1);
}

// Base of the validators whose ID, text and least size are known when they are built. The ID is
// what a union compares to find duplicate members, so two validators with the same ID cannot share
// a union.
class Fixed0 : public Validator {
 public:
  Fixed0(std::string id, std::string str, int64_t min)
      : id_(std::move(id)), str_(std::move(str)), min_(min) {}
  const std::string& ID() const override { return id_; }
  std::string String() const override { return str_; }
  int64_t MinBytes() const override { return min_; }

 private:
  std::string id_, str_;
  int64_t min_;
};

// Stands for null, which takes no bytes. Its least size of 0 means that the number of nulls in an
// array is limited by the allowance alone and not by the payload's length.
class trueValidator final : public Fixed0 {
 public:
  trueValidator() : Fixed0("true", "TrueValidator", 0) {}
  bool IsValid(BinaryReader&, uint16_t) const override { return true; }
};

class booleanValidator final : public Fixed0 {
 public:
  booleanValidator() : Fixed0("bool", "BooleanValidator", 1) {}
  bool IsValid(BinaryReader& r, uint16_t) const override {
    uint8_t b;
    // A boolean is one byte holding 0 or 1; other values are refused.
    return r.ReadByte(b) && b <= 1;
  }
};

class intValidator final : public Fixed0 {
 public:
  intValidator() : Fixed0("integer", "IntValidator", 1) {}
  bool IsValid(BinaryReader& r, uint16_t) const override {
    int32_t v;
    return r.ReadInt(v);
  }
};

class longValidator final : public Fixed0 {
 public:
  longValidator() : Fixed0("long", "LongValidator", 1) {}
  bool IsValid(BinaryReader& r, uint16_t) const override {
    int64_t v;
    return r.ReadLong(v);
  }
};

// Any four bytes form a float, so there is nothing to check beyond their presence. The same holds
// for the eight of a double.
class floatValidator final : public Fixed0 {
 public:
  floatValidator() : Fixed0("float", "FloatValidator", 4) {}
  bool IsValid(BinaryReader& r, uint16_t) const override { return r.Skip(4); }
};

class doubleValidator final : public Fixed0 {
 public:
  doubleValidator() : Fixed0("double", "DoubleValidator", 8) {}
  bool IsValid(BinaryReader& r, uint16_t) const override { return r.Skip(8); }
};

// bytes and string: a length-prefixed run of bytes.
class lengthPrefixedValidator final : public Fixed0 {
 public:
  lengthPrefixedValidator(const char* type, const char* name) : Fixed0(type, name, 1) {}
  bool IsValid(BinaryReader& r, uint16_t) const override {
    std::string_view b;
    return r.ReadBytes(b);
  }
};

class uuidValidator final : public Fixed0 {
 public:
  // The ID is "string", the same as for a plain string, so a union cannot hold both.
  uuidValidator() : Fixed0("string", "UuidValidator", 1) {}
  bool IsValid(BinaryReader& r, uint16_t) const override {
    std::string_view b;
    // ParseUuidBytes yields an error for text that is no UUID, hence the negation.
    return r.ReadBytes(b) && !utils::ParseUuidBytes(b);
  }
};

// The length is also the least size, so an array of these is checked against the remaining bytes
// before any item is read. A length of 0 reads nothing and is charged to the allowance like null.
class fixedValidator final : public Fixed0 {
 public:
  explicit fixedValidator(int64_t length)
      : Fixed0("fixed", "FixedValidator", length), length_(length) {}
  bool IsValid(BinaryReader& r, uint16_t) const override {
    return length_ >= 0 && r.Skip(static_cast<size_t>(length_));
  }

 private:
  int64_t length_;
};

// Keeps the number of symbols, not their texts, because the payload holds only a position: with
// three symbols, 0 to 2 are valid.
class enumValidator final : public Validator {
 public:
  enumValidator(int32_t len, std::string name)
      : enumLen_(len), name_(std::move(name)), id_("enum:" + name_) {}
  const std::string& ID() const override { return id_; }
  std::string String() const override {
    return core::Sprintf("EnumValidator { enumLen: %d }", enumLen_);
  }
  int64_t MinBytes() const override { return 1; }
  bool IsValid(BinaryReader& r, uint16_t) const override {
    int32_t i;
    return r.ReadInt(i) && i >= 0 && i < enumLen_;
  }

 private:
  int32_t enumLen_;
  std::string name_;
  std::string id_;
};

// Reads blocks of items until one with count 0. For an array of int, the bytes 04 02 04 00 are a
// count of 2, the values 1 and 2, and the end.
class arrayValidator final : public Validator {
 public:
  explicit arrayValidator(const Validator* item) : itemValidator_(item) {}
  const std::string& ID() const override {
    static const std::string id = "array";
    return id;
  }
  std::string String() const override {
    return core::Sprintf("ArrayValidator { item: %v }", itemValidator_->String());
  }
  int64_t MinBytes() const override { return 1; }
  bool IsValid(BinaryReader& r, uint16_t depth) const override {
    // Recursive schemas let the payload decide how deep the calls go, so this limit is what bounds
    // the use of the thread's stack.
    if (depth > maxValidationDepth) return false;
    // Asked for at each validation and not stored when the array is built, because a record's
    // least size is computed only after the whole document is compiled.
    const int64_t item_min = itemValidator_->MinBytes();
    for (;;) {
      int64_t count;
      if (!r.ReadBlockCount(count)) return false;
      if (count == 0) return true;
      // Tested before the loop, so that a few bytes claiming billions of items are refused without
      // trying them one by one.
      if (!BlockFits(r, count, item_min)) return false;
      for (int64_t i = 0; i < count; ++i) {
        if (!Within(*itemValidator_, r, static_cast<uint16_t>(depth + 1))) return false;
      }
    }
  }

 private:
  const Validator* itemValidator_;
};

class mapValidator final : public Validator {
 public:
  explicit mapValidator(const Validator* values) : valueValidator_(values) {}
  const std::string& ID() const override {
    static const std::string id = "map";
    return id;
  }
  std::string String() const override {
    return core::Sprintf("MapValidator { values: %v }", valueValidator_->String());
  }
  int64_t MinBytes() const override { return 1; }
  bool IsValid(BinaryReader& r, uint16_t depth) const override {
    if (depth > maxValidationDepth) return false;
    // The key reads at least its length; a value's least count may be as large as an int64.
    const int64_t value_min = valueValidator_->MinBytes();
    // One byte for the key's length plus the least value size, without overflowing at the top of
    // the range. For a map of long this is 2, so 10 remaining bytes allow at most 5 entries in a
    // block.
    const int64_t item_min = value_min == INT64_MAX ? value_min : 1 + value_min;
    for (;;) {
      int64_t count;
      if (!r.ReadBlockCount(count)) return false;
      if (count == 0) return true;
      if (!BlockFits(r, count, item_min)) return false;
      for (int64_t i = 0; i < count; ++i) {
        std::string_view key;
        if (!r.ReadBytes(key)) return false;
        if (!valueValidator_->IsValid(r, static_cast<uint16_t>(depth + 1))) return false;
      }
    }
  }

 private:
  const Validator* valueValidator_;
};

// Reads its fields one after another; the encoding has no count or marker of its own, so the least
// size is the sum over the fields and may be 0. The field list is filled after construction
// through fields(), which lets a field lead back to a record still being built.
class recordValidator final : public Validator {
 public:
  recordValidator(std::string fqn, std::string name)
      : fullyQualifiedName_(std::move(fqn)), name_(std::move(name)), id_("record:" + name_) {}
  const std::string& ID() const override { return id_; }
  std::string String() const override {
    std::string s = "ObjectValidator { fields: [";
    for (size_t i = 0; i < fields_.size(); ++i) {
      if (i > 0) s += " ";
      // A field may lead back to this record; its own text is not expanded.
      s += fields_[i] == this ? std::string("ObjectValidator") : fields_[i]->String();
    }
    return s + "] }";
  }
  int64_t MinBytes() const override { return min_bytes_; }
  bool IsValid(BinaryReader& r, uint16_t depth) const override {
    if (depth > maxValidationDepth) return false;
    for (const Validator* f : fields_) {
      if (!Within(*f, r, static_cast<uint16_t>(depth + 1))) return false;
    }
    return true;
  }

  const std::string& fullyQualifiedName() const { return fullyQualifiedName_; }
  std::vector<const Validator*>& fields() { return fields_; }
  // One step of the least-bytes computation; true when the value grew.
  bool UpdateMinBytes() {
    // Sums are cut off just above this value. With two fixed fields of 2^62 bytes, the first adds
    // 2^40 + 1 and the loop stops. The result is then lower than the true size, which is harmless
    // for a lower bound, and no sum can overflow: at most 2^40 is held when another 2^40 + 1 is
    // added.
    constexpr int64_t kCap = int64_t{1} << 40;
    int64_t sum = 0;
    for (const Validator* f : fields_) {
      // A fixed may claim up to 2^63 - 1 bytes: the sum stops past the cap without overflowing.
      sum += std::min(f->MinBytes(), kCap + 1);
      if (sum > kCap) break;
    }
    if (sum <= min_bytes_) return false;
    min_bytes_ = sum;
    return true;
  }

 private:
  std::string fullyQualifiedName_;
  std::string name_;
  std::string id_;
  std::vector<const Validator*> fields_;
  int64_t min_bytes_ = 0;
};

// A branch index followed by a datum of that member, hence the least size of 1. The depth is
// passed on without a test here: a union cannot directly hold another, so any recursion goes
// through an array, map or record, and those test it.
class unionValidator final : public Validator {
 public:
  explicit unionValidator(std::vector<const Validator*> members)
      : validators_(std::move(members)) {}
  const std::string& ID() const override {
    static const std::string id = "union";
    return id;
  }
  std::string String() const override {
    std::string s = "UnionValidators { validators: [";
    for (size_t i = 0; i < validators_.size(); ++i) {
      if (i > 0) s += " ";
      s += validators_[i]->String();
    }
    return s + "] }";
  }
  int64_t MinBytes() const override { return 1; }
  bool IsValid(BinaryReader& r, uint16_t depth) const override {
    int32_t i;
    // The index is checked at both ends before it is used, and a union without members refuses
    // every index.
    if (!r.ReadInt(i) || i < 0 || static_cast<size_t>(i) >= validators_.size()) return false;
    return validators_[static_cast<size_t>(i)]->IsValid(r, static_cast<uint16_t>(depth + 1));
  }

 private:
  std::vector<const Validator*> validators_;
};

// Validators that hold nothing specific to a schema, so one instance of each serves all
// collections.
struct Shared {
  trueValidator null_;
  booleanValidator boolean_;
  intValidator int_;
  longValidator long_;
  floatValidator float_;
  doubleValidator double_;
  lengthPrefixedValidator bytes_{"bytes", "BytesValidator"};
  lengthPrefixedValidator string_{"string", "StringValidator"};
  uuidValidator uuid_;
};

// Created on first use and never freed, so the pointers that collections hold stay valid even
// while the program shuts down.
const Shared& Stateless() {
  static const Shared* s = new Shared();
  return *s;
}

}  // namespace

ValidatorCollection::ValidatorCollection() = default;
ValidatorCollection::~ValidatorCollection() = default;

// Builds a validator, hands it to owned_ and returns a plain pointer for use in the graph. The
// pointer survives growth of the vector, since only the unique_ptr moves and not the object behind
// it.
template <class V, class... A>
V* ValidatorCollection::Own(A&&... args) {
  auto v = std::make_unique<V>(std::forward<A>(args)...);
  V* raw = v.get();
  owned_.push_back(std::move(v));
  return raw;
}

// Compiles a node and, by recursion, what it contains. Type() alone picks the static_cast, with no
// check at run time, so each type string must belong to exactly the node class used in its branch.
// Definitions are entered in validatorsMap_ as they are met, which is why a reference resolves
// only to a type compiled earlier or still under way.
Result<const Validator*> ValidatorCollection::schemaToValidator(const AvroSchema& node,
                                                                const std::string& ns) {
  const Shared& s = Stateless();
  std::string_view type = node.Type();
  if (type == "null") return static_cast<const Validator*>(&s.null_);
  if (type == "boolean") return static_cast<const Validator*>(&s.boolean_);
  if (type == "int") return static_cast<const Validator*>(&s.int_);
  if (type == "long") return static_cast<const Validator*>(&s.long_);
  if (type == "float") return static_cast<const Validator*>(&s.float_);
  if (type == "double") return static_cast<const Validator*>(&s.double_);
  if (type == "bytes") return static_cast<const Validator*>(&s.bytes_);
  if (type == "string") {
    const auto& p = static_cast<const avrotype::PrimitiveSchema&>(node);
    if (p.LogicalType == "uuid") return static_cast<const Validator*>(&s.uuid_);
    return static_cast<const Validator*>(&s.string_);
  }
  if (type == "record") {
    const auto& rec = static_cast<const avrotype::RecordSchema&>(node);
    recordValidator* v = Own<recordValidator>(rec.FullName(), rec.Name);
    // Entered before the fields, so that a field may lead back to the record.
    validatorsMap_[rec.DerivedName] = v;
    // Aliases lead to the same validator. Assignment replaces an older entry, so later references
    // see the newest definition of a name.
    for (const auto& alias : rec.DerivedAliases) validatorsMap_[alias] = v;
    for (const auto& field : rec.Fields) {
      VT_ASSIGN_OR_RETURN(const Validator* f, schemaToValidator(*field.Schema, ns));
      // A record that directly contains itself has no finite datum. The parser accepts
      // {"name":"self","type":"R"} inside R, and it is refused here. With ["null","R"] the field's
      // validator is the union, so the test does not fire and the recursion can end in the
      // payload.
      if (f == v) return Error("recursive schema");
      v->fields().push_back(f);
    }
    return static_cast<const Validator*>(v);
  }
  if (type == "enum") {
    const auto& en = static_cast<const avrotype::EnumSchema&>(node);
    const Validator* v =
        Own<enumValidator>(static_cast<int32_t>(en.Symbols.size()), en.DerivedName.Local);
    validatorsMap_[en.DerivedName] = v;
    for (const auto& alias : en.DerivedAliases) validatorsMap_[alias] = v;
    return v;
  }
  if (type == "fixed") {
    const auto& fx = static_cast<const avrotype::FixedSchema&>(node);
    const Validator* v = Own<fixedValidator>(fx.Size);
    // Only the name is entered and not the aliases; the schema collection doesn't find fixed
    // aliases either.
    validatorsMap_[fx.DerivedName] = v;
    return v;
  }
  if (type == "array") {
    const auto& a = static_cast<const avrotype::ArraySchema&>(node);
    VT_ASSIGN_OR_RETURN(const Validator* item, schemaToValidator(*a.Items, ns));
    return static_cast<const Validator*>(Own<arrayValidator>(item));
  }
  if (type == "map") {
    const auto& m = static_cast<const avrotype::MapSchema&>(node);
    VT_ASSIGN_OR_RETURN(const Validator* values, schemaToValidator(*m.Schema, ns));
    return static_cast<const Validator*>(Own<mapValidator>(values));
  }
  if (type == "union") {
    const auto& u = static_cast<const avrotype::UnionSchema&>(node);
    std::vector<const Validator*> members;
    // A union from outside may hold very many members: each is checked against the earlier ones
    // at once, not pair by pair.
    absl::flat_hash_set<std::string_view> ids;
    for (const auto& m : u.Schemas) {
      VT_ASSIGN_OR_RETURN(const Validator* v, schemaToValidator(*m, ns));
      // The test looks at the compiled validator and not at the node, so a reference to a
      // registered union is caught as well.
      if (v->ID() == "union") return Error("unions may not immediately contain other unions");
      // The set holds views of the ID strings, which live in the validators and so outlast it.
      // insert reports false for an ID already present: "string" beside a uuid string is refused,
      // and so are two fixed types, which share the ID "fixed".
      if (!ids.insert(v->ID()).second) return Error("union type must be unique");
      members.push_back(v);
    }
    return static_cast<const Validator*>(Own<unionValidator>(std::move(members)));
  }
  if (type == "<ref>") {
    const auto& ref = static_cast<const avrotype::RefSchema&>(node);
    // The lookup uses the name the parser resolved, not the spelling of the document.
    auto it = validatorsMap_.find(ref.Name);
    if (it == validatorsMap_.end()) {
      return Error(core::Sprintf("failed to get validator for type %s", type));
    }
    return it->second;
  }
  return Error(core::Sprintf("unknown schema: %v", type));
}

// Sets the least size of newly compiled records, which BlockFits later uses to refuse impossible
// block counts. It has to run after the fields are filled in, so both ways of adding a document
// call it once compilation has succeeded.
void ValidatorCollection::ComputeMinBytes() {
  // Only the records compiled since the last call: a document can name only types compiled
  // before it, so the values of earlier records are final.
  enum class Mark : uint8_t { kNew, kVisiting, kDone };
  absl::flat_hash_map<recordValidator*, Mark> marks;
  std::vector<recordValidator*> records;
  for (size_t i = minBytesScanned_; i < owned_.size(); ++i) {
    if (auto* r = dynamic_cast<recordValidator*>(owned_[i].get())) {
      records.push_back(r);
      marks[r] = Mark::kNew;
    }
  }
  // The next call starts from here and skips what this one has handled.
  minBytesScanned_ = owned_.size();
  // Each record after the records among its fields, with a stack of its own (a chain of records
  // can be as long as the schema). A record met again while its fields are under way contains
  // itself, has no finite datum, and counts with what it has so far: every value stays a lower
  // bound, and the work is one visit per field.
  struct Frame {
    recordValidator* record;
    size_t next = 0;
  };
  std::vector<Frame> stack;
  for (recordValidator* start : records) {
    // This record was already reached as a field of an earlier one.
    if (marks[start] != Mark::kNew) continue;
    marks[start] = Mark::kVisiting;
    stack.push_back({start});
    while (!stack.empty()) {
      // This reference points into the vector, and push_back below may move the frames. The loop
      // therefore starts over right after a push and takes a new reference.
      Frame& top = stack.back();
      if (top.next < top.record->fields().size()) {
        // The position advances before the descent, so that on return the walk goes on with the
        // following field.
        const Validator* f = top.record->fields()[top.next++];
        auto* child = dynamic_cast<recordValidator*>(const_cast<Validator*>(f));
        // Only records directly among the fields need to come first. Arrays, maps and unions
        // report 1 whatever they contain, and the other validators know their size from the start.
        if (child == nullptr) continue;
        auto it = marks.find(child);
        // A record missing from marks was settled by an earlier call. One being visited or done is
        // not entered again, which is what ends the walk on recursive schemas.
        if (it == marks.end() || it->second != Mark::kNew) continue;
        it->second = Mark::kVisiting;
        stack.push_back({child});
        continue;
      }
      // The records among the fields have been handled by now. For R with an int and an Item that
      // holds one double, Item gets 8 first and R then gets 1 + 8 = 9.
      top.record->UpdateMinBytes();
      marks[top.record] = Mark::kDone;
      stack.pop_back();
    }
  }
}

// Compiles a parsed node and gives the full record name when the result is a record, also when the
// node is just a reference to one. Other types give no name.
Result<std::pair<const Validator*, std::optional<std::string>>> CompileSchema(
    const AvroSchema& node, ValidatorCollection& collection) {
  VT_ASSIGN_OR_RETURN(const Validator* v,
                      collection.schemaToValidator(node, std::string(avrotype::EmptyNamespace)));
  std::optional<std::string> record_name;
  // The test is on the validator, so the name is that of the record's definition.
  if (auto* r = dynamic_cast<const recordValidator*>(v)) record_name = r->fullyQualifiedName();
  return std::make_pair(v, std::move(record_name));
}

// Makes the document the one that Validate checks against, and returns its record name if it has
// one. The validator is replaced last, so a document that fails to parse or compile leaves the
// previous one in use.
Result<std::optional<std::string>> ValidatorCollection::CompileSchema(std::string_view document) {
  VT_ASSIGN_OR_RETURN(avrotype::SchemaPtr node, avrotype::ParseSchemaBytes(document, schemasMap_));
  VT_ASSIGN_OR_RETURN(auto compiled, avrovalidator::CompileSchema(*node, *this));
  ComputeMinBytes();
  Validator_ = compiled.first;
  return compiled.second;
}

// Adds a document that later ones can refer to, both by the names it defines and by
// reference_name. It does not touch Validator_, so registering alone is not enough for Validate.
Error ValidatorCollection::RegisterSchema(std::string_view reference_name,
                                          std::string_view document) {
  if (reference_name.empty()) return Error("schema name cannot be empty");
  VT_ASSIGN_OR_RETURN(avrotype::Name name, avrotype::ParseName(reference_name));
  VT_ASSIGN_OR_RETURN(avrotype::SchemaPtr node, avrotype::ParseSchemaBytes(document, schemasMap_));
  // Added after parsing, so the document cannot refer to itself by this name. The parser finds it
  // here, and the compiler needs the matching entry made in validatorsMap_ below; without both, a
  // later reference would fail in one of the two steps.
  schemasMap_.Add(std::string(reference_name), node);
  VT_ASSIGN_OR_RETURN(auto compiled, avrovalidator::CompileSchema(*node, *this));
  if (compiled.first == nullptr) return Error("failed to compile validator");
  validatorsMap_[name] = compiled.first;
  ComputeMinBytes();
  return Error();
}

// The bool tells whether the payload matches. The error is set only when no schema has been
// compiled, so a malformed payload gives false with an empty error.
std::pair<bool, Error> ValidatorCollection::Validate(std::string_view payload) const {
  if (Validator_ == nullptr) {
    return {false, xerrors::NewInvariantViolation(Error("no compiled validator"))};
  }
  BinaryReader r(payload);
  bool valid = Within(*Validator_, r, 0);
  // Bytes left over after the datum make the payload invalid, even if the datum itself was read
  // correctly.
  return {valid && r.AtEnd(), Error()};
}

}  // namespace vt::schemaregistry::avrovalidator
