#pragma once

// The dynamic value of the stream processor: message content, metadata and every value of the
// mapping language.
//
// A Value is one of:
//   null, bool, int64, uint64, float64;
//     (an int64 may carry a width hint, IntWidth, which only codecs and kind tests read);
//   number: a JSON number kept as its exact text, with its integer or float reading made once;
//   string, bytes: immutable shared buffers (see Bytes);
//   timestamp: an instant with the zone it is shown in;
//   array, object: containers with text keys (objects keep their keys in byte order);
//   delete, nothing: the markers of the mapping language;
//   query: a function of the mapping language (anything offering Annotation());
//   opaque: any other object, of type "unknown".
//
// Values have value semantics. Arrays and objects are copy-on-write: copying a value costs a
// reference-count increment, and the first change through a shared handle copies that one level
// (its elements are shared again, not copied). So a change made through one holder is never seen
// by another, and a copy is always as good as a deep clone.
//
// Sharing across threads: any number of threads may read one value, and copy it, at once. A
// value (or anything reached through mutable_array/mutable_object) may only be changed by a
// thread that no other thread is reading it through.
//
// Deeply nested values are destroyed, compared, copied and encoded without recursion.
//
// An array or object may be deferred: it holds JSON text that has already been checked and
// builds its elements from it on first access (array, object or their mutable forms), once,
// whichever thread gets there first. Until then it keeps the buffer the text lies in alive.
// An object may also hold its members as a sorted list (Members) until it is first used as an
// Object: looking members up (Find) and encoding need nothing more, so a document that is only
// read never builds a tree.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/btree_map.h"
#include "morva/internal/value/bytes.h"
#include "morva/internal/value/timestamp.h"

namespace morva::value {

class Value;

using Array = std::vector<Value>;
// Keys in byte order; searchable by std::string_view.
using Object = absl::btree_map<Bytes, Value, BytesLess>;
using Member = std::pair<Bytes, Value>;
// An object's members as a list in key order, each key once: a view of storage the object holds.
class Members {
 public:
  Members() = default;
  Members(Member* data, size_t size) : data_(data), size_(size) {}
  Member* data() const { return data_; }
  const Member* begin() const;
  const Member* end() const;
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const Member& operator[](size_t i) const;

 private:
  Member* data_ = nullptr;
  size_t size_ = 0;
};

// What every query function of the mapping language offers; a value holding one is of type
// "query expression".
class Query {
 public:
  virtual ~Query() = default;
  virtual std::string Annotation() const = 0;
};

// Any other object that travels as a value, of type "unknown".
class Opaque {
 public:
  virtual ~Opaque() = default;
};

enum class Kind : uint8_t {
  kNull,
  kBool,
  kInt,     // int64
  kUint,    // uint64
  kFloat,   // float64
  kNumber,  // number text
  kString,
  kBytes,
  kTimestamp,
  kArray,
  kObject,
  kDelete,
  kNothing,
  kQuery,
  kOpaque,
};

// How number text reads, decided once when the number is made.
enum class NumberForm : uint8_t {
  kInteger,     // decimal digits within int64: number_int() holds it
  kFloat,       // any other number that reads as a finite float64: number_float() holds it
  kOutOfRange,  // number syntax, but too large for a float64 (1E400)
  kInvalid,     // not a number at all (only from Value::Number of arbitrary text)
};

// The kind a signed integer was made as. Both are 64 bits wide and behave alike in arithmetic,
// comparison and encoding; only codecs and readers that test kinds tell them apart, and %T
// prints them apart. Arithmetic on either gives a plain int64.
enum class IntWidth : uint8_t {
  kInt64,   // the explicit 64-bit kind, "int64"
  kNative,  // the native integer kind, "int"
};

class Value {
 public:
  Value() noexcept : kind_(Kind::kNull) {}
  Value(std::nullptr_t) noexcept : Value() {}  // NOLINT: implicit by design

  static Value Null() { return Value(); }
  static Value Bool(bool b);
  static Value Int(int64_t i);
  // An integer of the native kind ("int"): a Kafka partition or offset, for instance.
  static Value NativeInt(int64_t i);
  static Value Uint(uint64_t u);
  static Value Float(double f);
  // Number text such as "228930314431312345" or "1.0", kept exactly as written; its reading is
  // worked out here. (Text of 4 GiB or more is kept as a string.)
  static Value Number(std::string_view text);
  // Number text whose reading the caller has already worked out (the JSON reader).
  static Value NumberWithInt(std::string_view text, int64_t i);
  static Value NumberWithFloat(std::string_view text, NumberForm form, double f);
  static Value String(std::string_view s) { return String(Bytes(s)); }
  static Value String(const char* s) { return String(Bytes(s)); }
  static Value String(std::string&& s) { return String(Bytes::Adopt(std::move(s))); }
  static Value String(Bytes s);
  static Value ByteString(Bytes b);
  static Value Time(const Timestamp& t);
  static Value MakeArray(Array items = {});
  static Value MakeObject(Object entries = {});
  // A deferred array or object (see above) of `text`, which must be one JSON array or object
  // that DecodeJSON reads without an error using these options. When it is built, the arrays
  // and objects among its elements are deferred in turn if `levels` is above zero, with one
  // level less.
  static Value DeferredJSON(bool object, Bytes text, bool use_number, size_t max_depth, int levels);
  // An object with room for `capacity` members, which AddListed then puts in, in key order and
  // each key once (the JSON reader). The members lie in the object's own allocation.
  static Value ListedObject(size_t capacity);
  void AddListed(Bytes&& key, Value&& value);
  static Value Delete();
  static Value Nothing();
  static Value FromQuery(std::shared_ptr<const Query> q);
  static Value FromOpaque(std::shared_ptr<const Opaque> o);

  Value(const Value& o) noexcept { CopyFrom(o); }
  Value(Value&& o) noexcept {
    if (o.kind_ == Kind::kQuery || o.kind_ == Kind::kOpaque) {
      MoveFrom(o);
      return;
    }
    // Every other payload is plain data or a counted pointer that moves with its bits.
    std::memcpy(static_cast<void*>(this), static_cast<const void*>(&o), sizeof(Value));
    o.kind_ = Kind::kNull;
    o.aux_ = 0;
    o.text_size_ = 0;
  }
  Value& operator=(const Value& o) noexcept;
  Value& operator=(Value&& o) noexcept;
  ~Value() {
    if (HoldsReference()) Reset();
  }

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::kNull; }
  bool is(Kind k) const { return kind_ == k; }

  // Accessors for the kind the value holds. Calling one for another kind is a programming error:
  // the accessors that would follow a pointer (str, number_text, array, object and their
  // mutable forms) stop the process instead.
  bool bool_value() const { return p_.b; }
  int64_t int_value() const { return p_.i; }
  // kInt64 for every value that is not an integer of the native kind.
  IntWidth int_width() const {
    return kind_ == Kind::kInt ? static_cast<IntWidth>(aux_) : IntWidth::kInt64;
  }
  uint64_t uint_value() const { return p_.u; }
  double float_value() const { return p_.f; }
  std::string_view number_text() const;
  NumberForm number_form() const { return static_cast<NumberForm>(aux_ & ~kInlineText); }
  int64_t number_int() const { return p_.num.i; }   // kInteger numbers
  double number_float() const { return p_.num.f; }  // kFloat (and kOutOfRange: ±inf)
  const Bytes& str() const {                        // string and bytes alike
    if (kind_ != Kind::kString && kind_ != Kind::kBytes) WrongKind("str");
    return p_.bytes;
  }
  const Timestamp& timestamp() const { return p_.ts; }
  const Array& array() const;
  const Object& object() const;
  // The member of an object named `key`, or nullptr; never builds the object's tree.
  const Value* Find(std::string_view key) const;
  // An object's members as a sorted list when it holds them so (see above), else nullptr (its
  // members are then in object()).
  const Members* members() const;
  // A deferred array's or object's text while its elements are still unbuilt and its numbers
  // are read as number text (so the text holds all there is to write); false otherwise. Nothing
  // is built.
  bool UnbuiltJSON(Bytes* text) const;
  const std::shared_ptr<const Query>& query() const { return p_.query; }
  const std::shared_ptr<const Opaque>& opaque() const { return p_.opaque; }

  // The container for change, copied first (one level) when another holder shares it.
  Array& mutable_array();
  Object& mutable_object();

  // Whether the container is shared with another holder (so a change would copy it first).
  bool shares_container() const;

  struct ContainerRep;

 private:
  friend struct ValueAccess;
  friend class ValueCopies;
  static constexpr uint8_t kInlineText = 0x80;  // in aux_: the number text is held inline
  static constexpr size_t kInlineTextCapacity = 16;

  struct NumberPayload {
    union {
      int64_t i;
      double f;
    };
    union {
      char inline_text[kInlineTextCapacity];
      struct {
        Bytes::Rep* rep;
        const char* data;
      } heap;
    };
  };
  union Payload {
    Payload() : u(0) {}
    ~Payload() {}
    bool b;
    int64_t i;
    uint64_t u;
    double f;
    NumberPayload num;
    Bytes bytes;
    Timestamp ts;
    ContainerRep* rep;
    std::shared_ptr<const Query> query;
    std::shared_ptr<const Opaque> opaque;
  };
  static_assert(sizeof(Payload) == 24);

  explicit Value(Kind k) noexcept : kind_(k) {}
  // NumberWithFloat of text too long to be held inline.
  static Value HeapNumber(std::string_view text, NumberForm form, double f);
  [[noreturn]] void WrongKind(const char* accessor) const;
  void CopyFrom(const Value& o) noexcept;
  void MoveFrom(Value& o) noexcept;
  // For ValueCopies: adds n references (n > 0) to the shared part a copy of this value counts,
  // or drops -n added before (never the last); false, changing nothing, when a copy counts
  // nothing, or nothing ValueCopies can take in advance. Then a copy that takes one reference
  // added before.
  bool ChangeCopyRefs(int64_t n) const noexcept;
  Value CopyWithAddedRef() const noexcept;
  void Reset() noexcept;
  // Whether the payload refers to something that must be released.
  bool HoldsReference() const noexcept {
    switch (kind_) {
      case Kind::kString:
      case Kind::kBytes:
      case Kind::kArray:
      case Kind::kObject:
      case Kind::kQuery:
      case Kind::kOpaque:
        return true;
      case Kind::kNumber:
        return (aux_ & kInlineText) == 0;
      default:
        return false;
    }
  }

  Kind kind_;
  uint8_t aux_ = 0;         // numbers: NumberForm, plus kInlineText; int64: IntWidth
  uint32_t text_size_ = 0;  // numbers: length of the text
  Payload p_;
};

static_assert(sizeof(Value) == 32);

// Copies of one value made one after another on one thread, whose shared part (a container, a
// string's buffer, long number text) is counted for a block of copies at once rather than at
// every copy: for a value copied into every message of a stream whose copies other threads let
// go of, where raising the one count at each copy would take its cache line back from those
// threads every time. The copies are ordinary values. The count stays that many references
// above the holders until the copier goes, so a copy may find its container shared (and copy it
// before a change) where it would otherwise not: never the other way round.
class ValueCopies {
 public:
  static constexpr uint32_t kBlock = 256;

  explicit ValueCopies(Value v) : v_(std::move(v)) {}
  ValueCopies(const ValueCopies&) = delete;
  ValueCopies& operator=(const ValueCopies&) = delete;
  ~ValueCopies() {
    if (spare_ != 0) v_.ChangeCopyRefs(-static_cast<int64_t>(spare_));
  }

  const Value& value() const { return v_; }
  // A copy of value().
  Value Copy() {
    if (spare_ == 0) {
      if (!v_.ChangeCopyRefs(kBlock)) return v_;
      spare_ = kBlock;
    }
    --spare_;
    return v_.CopyWithAddedRef();
  }

 private:
  Value v_;
  uint32_t spare_ = 0;  // references added for copies not made yet
};

// Defined here so that a value made and at once stored (as the JSON reader does) is written
// straight to where it goes.
inline Value Value::String(Bytes s) {
  Value v(Kind::kString);
  new (&v.p_.bytes) Bytes(std::move(s));
  return v;
}

inline Value Value::NumberWithFloat(std::string_view text, NumberForm form, double f) {
  if (text.size() > kInlineTextCapacity) return HeapNumber(text, form, f);
  Value v(Kind::kNumber);
  v.aux_ = static_cast<uint8_t>(form) | kInlineText;
  v.text_size_ = static_cast<uint32_t>(text.size());
  v.p_.num.f = f;
  if (!text.empty()) std::memcpy(v.p_.num.inline_text, text.data(), text.size());
  return v;
}

inline Value Value::NumberWithInt(std::string_view text, int64_t i) {
  Value v = NumberWithFloat(text, NumberForm::kInteger, 0);
  v.p_.num.i = i;
  return v;
}

inline const Member* Members::begin() const { return data_; }
inline const Member* Members::end() const { return data_ + size_; }
inline const Member& Members::operator[](size_t i) const { return data_[i]; }

}  // namespace morva::value
