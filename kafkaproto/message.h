#pragma once

// The base classes of the generated Kafka messages and the wire helpers their code calls.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/core/error.h"
#include "zolvane/pkg/kbin/kbin.h"

namespace kafkaproto {

using Uuid = std::array<uint8_t, 16>;

// How decoding treats byte fields (bytes and records). kCopy makes them own their bytes; kAlias
// makes them views into the input, which must then outlive the message; Shared(owner) makes them
// views that hold `owner` (whatever keeps the input alive), so they outlive the caller's buffer.
class DecodeMode {
 public:
  enum Kind { kCopy, kAlias };
  DecodeMode(Kind kind = kCopy) : kind_(kind) {}  // NOLINT: implicit by design
  static DecodeMode Shared(std::shared_ptr<const void> owner) {
    DecodeMode m(kAlias);
    m.owner_ = std::move(owner);
    return m;
  }
  Kind kind() const { return kind_; }
  const std::shared_ptr<const void>& owner() const { return owner_; }
  bool operator==(Kind k) const { return kind_ == k; }

 private:
  Kind kind_;
  std::shared_ptr<const void> owner_;
};

// A byte field: owned bytes, or a view into a buffer that the caller keeps alive or that the
// view's owner holds.
class Bytes {
 public:
  Bytes() = default;
  Bytes(std::string owned) : own_(std::move(owned)) {}  // NOLINT: implicit by design
  Bytes(const char* s) : own_(s) {}                     // NOLINT
  static Bytes View(std::string_view v, std::shared_ptr<const void> owner = nullptr) {
    Bytes b;
    b.view_ = v;
    b.owner_ = std::move(owner);
    b.aliased_ = true;
    return b;
  }
  // A view of the whole buffer that keeps it alive.
  static Bytes Shared(std::shared_ptr<const std::string> buf) {
    std::string_view v(*buf);
    return View(v, std::move(buf));
  }
  std::string_view view() const { return aliased_ ? view_ : std::string_view(own_); }
  size_t size() const { return view().size(); }
  bool empty() const { return view().empty(); }
  bool aliased() const { return aliased_; }
  // What keeps a view's buffer alive; null for owned bytes and plain views.
  const std::shared_ptr<const void>& owner() const { return owner_; }
  bool operator==(const Bytes& o) const { return view() == o.view(); }

 private:
  std::string own_;
  std::string_view view_;
  std::shared_ptr<const void> owner_;
  bool aliased_ = false;
};

// A tagged field that this codec does not know; kept so that re-encoding loses nothing.
struct UnknownTag {
  uint32_t tag = 0;
  std::string data;
  bool operator==(const UnknownTag&) const = default;
};
using UnknownTags = std::vector<UnknownTag>;

namespace wire {

// The first value an encoding could not write in the wire form its version asks for (a text over
// 32767 bytes where lengths are int16, say); the rest of the message is written regardless and
// then dropped.
struct EncodeStatus {
  const char* field = nullptr;  // the field's name, as "Struct.Field"
  uint64_t size = 0;            // the value's length
  uint64_t limit = 0;           // the most the wire form holds
  bool ok() const { return field == nullptr; }
  // Records the failure unless an earlier one was recorded; false when it did not fit.
  bool Fits(uint64_t n, uint64_t max, const char* what) {
    if (n <= max) return true;
    if (field == nullptr) {
      field = what;
      size = n;
      limit = max;
    }
    return false;
  }
};

}  // namespace wire

// A request or a response body of one API key at one version. Each generated request names its
// response class as ResponseType, and each response its request class as RequestType.
class Message {
 public:
  virtual ~Message() = default;

  virtual int16_t ApiKey() const = 0;
  // The API key's name, e.g. "Metadata".
  virtual std::string_view Name() const = 0;
  virtual int16_t MinVersion() const = 0;
  // The highest version this codec knows.
  virtual int16_t MaxVersion() const = 0;
  // The first flexible version, or -1 when no version is flexible.
  virtual int16_t FlexibleFrom() const = 0;
  virtual bool IsRequest() const = 0;

  int16_t GetVersion() const { return version_; }
  void SetVersion(int16_t v) { version_ = v; }
  bool IsFlexible() const { return FlexibleFrom() >= 0 && version_ >= FlexibleFrom(); }

  // Appends the body at GetVersion(). A version outside MinVersion..MaxVersion, or a value that
  // the version's wire form cannot carry, is an error, and dst is then left as it was.
  [[nodiscard]] virtual vt::core::Error AppendTo(std::string& dst) const = 0;
  // Decodes a body at GetVersion() into this (a new) message. Bytes left after the body are no
  // error. Fails on a version outside the known range and on truncated or malformed input.
  vt::core::Error ReadFrom(std::string_view src, const DecodeMode& mode = DecodeMode::kCopy);

 protected:
  virtual void ReadBody(zolvane::kbin::Reader& r, const DecodeMode& mode) = 0;
  // An error unless GetVersion() lies within MinVersion..MaxVersion; `doing` is "encoding" or
  // "decoding".
  vt::core::Error CheckVersion(const char* doing) const;
  // Ends an AppendTo that began at dst.size() == start: on a failure in st, cuts dst back.
  vt::core::Error FinishAppend(std::string& dst, size_t start, const wire::EncodeStatus& st) const;
  int16_t version_ = 0;
};

class Response;

class Request : public Message {
 public:
  bool IsRequest() const override { return true; }
  // Requests that go to the controller.
  virtual bool IsAdminRequest() const { return false; }
  virtual bool IsGroupCoordinatorRequest() const { return false; }
  virtual bool IsTxnCoordinatorRequest() const { return false; }
  // The time-out for which the broker may hold the request, when the request carries one.
  virtual std::optional<int32_t> BrokerTimeoutMillis() const { return std::nullopt; }
  virtual void SetBrokerTimeoutMillis(int32_t) {}
  // A new empty response of this kind at this request's version (nullptr without a definition).
  virtual std::unique_ptr<Response> ResponseKind() const = 0;
};

class Response : public Message {
 public:
  bool IsRequest() const override { return false; }
  // The throttle time the broker reported, when this response has one at its version.
  virtual std::optional<int32_t> ThrottleMillis() const { return std::nullopt; }
  // The first version from which the broker throttles after sending the response (before it,
  // the broker already held the response back); -1 without a throttle time.
  virtual int16_t ThrottleAfterResponseFrom() const { return -1; }
  // True when this response has a throttle time at its version and the broker applies it after
  // answering.
  bool ThrottlesAfterResponse() const {
    return ThrottleMillis().has_value() && ThrottleAfterResponseFrom() >= 0 &&
           version_ >= ThrottleAfterResponseFrom();
  }
  virtual std::unique_ptr<Request> RequestKind() const = 0;
};

// The response `r` as its generated type, e.g. ResponseAs<FetchRequest::ResponseType>(...);
// null when `r` is null or of another type.
template <class Resp>
std::unique_ptr<Resp> ResponseAs(std::unique_ptr<Response> r) {
  auto* typed = dynamic_cast<Resp*>(r.get());
  if (typed == nullptr) return nullptr;
  r.release();
  return std::unique_ptr<Resp>(typed);
}

namespace wire {

// Marks the reader bad: a count or a null that the protocol does not allow.
inline void MarkBad(zolvane::kbin::Reader& r) { (void)r.Span(-1); }

vt::core::Error UnknownVersion(std::string_view name, const char* doing, int16_t v, int16_t min,
                               int16_t max);
// Ends the encoding of a record `name` at version v begun at dst.size() == start.
vt::core::Error FinishAppend(std::string_view name, int16_t v, std::string& dst, size_t start,
                             const EncodeStatus& st);

// The writers of texts, byte lists and counts check the length against the width of the form
// (int16 or int32 lengths, or compact ones) and record what does not fit in st; `what` names the
// field.
void PutFloat64(std::string& dst, double v);
void PutUuid(std::string& dst, const Uuid& u);
void PutString(std::string& dst, std::string_view s, bool flex, EncodeStatus& st, const char* what);
void PutBytes(std::string& dst, const Bytes& b, bool flex, EncodeStatus& st, const char* what);
// A possibly absent value; written as empty where the version does not allow null.
void PutOptString(std::string& dst, const std::optional<std::string>& s, bool flex, bool nullable,
                  EncodeStatus& st, const char* what);
void PutOptBytes(std::string& dst, const std::optional<Bytes>& b, bool flex, bool nullable,
                 EncodeStatus& st, const char* what);
void PutArrayLen(std::string& dst, size_t n, bool flex, EncodeStatus& st, const char* what);
// An absent array: null where the version allows it, else empty.
void PutNullArray(std::string& dst, bool nullable, bool flex);

std::string GetString(zolvane::kbin::Reader& r, bool flex);
Bytes GetBytes(zolvane::kbin::Reader& r, bool flex, const DecodeMode& mode);
std::optional<std::string> GetOptString(zolvane::kbin::Reader& r, bool flex, bool nullable);
std::optional<Bytes> GetOptBytes(zolvane::kbin::Reader& r, bool flex, bool nullable,
                                 const DecodeMode& mode);
// An array count: -1 only for a null array where nullable; any other negative count, a null
// array where it is not allowed, or more elements of at least min_elem_size bytes each than the
// bytes left could hold, marks the reader bad and gives 0. So no decoder builds an element that
// the input cannot back.
int32_t GetArrayLen(zolvane::kbin::Reader& r, bool flex, bool nullable, size_t min_elem_size);
// Room for the n elements a count announced (in a std::vector or a SmallVec), only when storage
// for all of them is no larger than the input still unread: a count alone buys no memory beyond
// the bytes that arrived. An array of fixed-width values (whose count GetArrayLen has held to
// those bytes) is so stored in one allocation; larger elements grow as they are decoded, as they
// would without this.
template <class Vec>
void ReserveArray(Vec& vec, int32_t n, const zolvane::kbin::Reader& r) {
  if (n > 0 && static_cast<size_t>(n) <= r.Src.size() / sizeof(typename Vec::value_type)) {
    vec.reserve(static_cast<size_t>(n));
  }
}

struct TagOut {
  uint32_t tag;
  std::string data;
};
// Writes a tagged-field section: the given known fields and the unknown ones, by ascending tag.
void PutTags(std::string& dst, std::vector<TagOut>& known, const UnknownTags& unknown,
             EncodeStatus& st);

// Reads a tagged-field section. `known(tag, reader)` decodes a known tag from a reader over its
// bytes and returns true; tags it returns false for are kept in `unknown`.
template <class Fn>
void ReadTags(zolvane::kbin::Reader& r, Fn&& known, UnknownTags& unknown) {
  uint32_t n = r.Uvarint();
  if (n > r.Src.size() / 2) {  // each tagged field takes at least two bytes
    MarkBad(r);
    return;
  }
  for (uint32_t i = 0; i < n && r.Ok(); ++i) {
    uint32_t tag = r.Uvarint();
    uint32_t size = r.Uvarint();
    auto span = r.Span(size > 0x7fffffffu ? -1 : static_cast<int>(size));
    if (!span) return;
    zolvane::kbin::Reader t(*span);
    if (known(tag, t)) {
      if (!t.Ok()) MarkBad(r);
    } else {
      unknown.push_back({tag, std::string(*span)});
    }
  }
}

}  // namespace wire
}  // namespace kafkaproto
