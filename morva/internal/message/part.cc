#include "morva/internal/message/part.h"

#include <cstdlib>
#include <utility>

#include "morva/internal/value/json.h"
#include "morva/internal/value/json_bytes.h"
#include "morva/internal/value/numbers.h"
#include "pkg/core/result.h"

namespace morva::message {
namespace {

using vt::core::Error;

// Which content fields hold the message's content: kRaw when raw holds bytes (the content or
// the cached serialisation of the value), kStructured when structured is the content (or its
// parsed cache). Set with release by whoever fills a field, so that a reader that sees a bit may
// read its field without a lock.
constexpr uint8_t kRaw = 1;
constexpr uint8_t kStructured = 2;
// Set while a reader fills a field (FillLock).
constexpr uint8_t kFilling = 4;

std::atomic<uint64_t> g_parses{0};

bool ReadUseNumber() {
  const char* v = std::getenv("MORVA_USE_NUMBER");
  return v == nullptr || std::string_view(v) != "false";
}

// Read when the process starts, as the setting is documented.
const bool g_use_number_at_start = UseNumber();

// Message content is JSON: numbers as UseNumber() says; written compactly with sorted keys and
// '<', '>' and '&' as they are.
// Reading the message's own buffer lets nested containers wait until a mapping touches them.
vt::core::Result<Value> DecodeContent(const Bytes& bytes) {
  value::DecodeOptions opts;
  opts.use_number = UseNumber();
  return value::DecodeJSON(bytes, opts);
}

vt::core::Result<std::string> EncodeContent(const Value& v) { return value::EncodeJSON(v); }

const Value& NullValue() {
  static const Value v;
  return v;
}

}  // namespace

struct Part::Data {
  Bytes raw;
  Error err;
  Value structured;
  Value metadata;  // null when there is no map, else an object
  // The content bits, and kFilling, which serialises the lazy fills of raw and structured
  // between readers: a message keeps no mutex of its own (a mutex would be a quarter of the
  // record).
  std::atomic<uint8_t> held{0};

  Data() = default;
  // A copy of the fields whose bits are set (a lazy fill may be writing the others).
  Data(const Data& o, bool copy_bytes) : err(o.err), metadata(o.metadata) {
    const uint8_t h = o.held.load(std::memory_order_acquire);
    if ((h & kRaw) != 0) raw = copy_bytes ? Bytes::Copy(o.raw.view()) : o.raw;
    if ((h & kStructured) != 0) structured = o.structured;
    held.store(h & (kRaw | kStructured), std::memory_order_relaxed);
  }
};

namespace {

// Holds kFilling of a message's bits for the life of a lazy fill. A reader that finds the bit
// taken waits for it on the bits themselves; a fill is a parse or a serialisation, never a wait,
// so this is a mutex's wait in the room of a bit.
class FillLock {
 public:
  explicit FillLock(std::atomic<uint8_t>& held) : held_(held) {
    uint8_t h = held_.load(std::memory_order_relaxed);
    for (;;) {
      if ((h & kFilling) != 0) {
        held_.wait(h, std::memory_order_relaxed);
        h = held_.load(std::memory_order_relaxed);
      } else if (held_.compare_exchange_weak(h, h | kFilling, std::memory_order_acquire,
                                             std::memory_order_relaxed)) {
        return;
      }
    }
  }
  FillLock(const FillLock&) = delete;
  FillLock& operator=(const FillLock&) = delete;
  ~FillLock() {
    held_.fetch_and(static_cast<uint8_t>(~kFilling), std::memory_order_release);
    held_.notify_all();
  }

  // The content bits, as they stand while the fill is held.
  uint8_t Bits() const { return held_.load(std::memory_order_relaxed) & (kRaw | kStructured); }
  // Shows a filled field to every reader.
  void Publish(uint8_t bit) { held_.fetch_or(bit, std::memory_order_release); }

 private:
  std::atomic<uint8_t>& held_;
};

}  // namespace

const Error& ErrMessagePartNotExist() {
  static const Error e("target message part does not exist");
  return e;
}

bool UseNumber() {
  static const bool use_number = ReadUseNumber();
  return use_number;
}

std::string MetaToString(const Value& v) {
  switch (v.kind()) {
    case value::Kind::kNull:
      return "null";
    case value::Kind::kNumber:
      return std::string(v.number_text());
    case value::Kind::kFloat:
      return value::FormatFloat(v.float_value());
    case value::Kind::kString:
    case value::Kind::kBytes:
      return v.str().str();
    case value::Kind::kInt:
      return std::to_string(v.int_value());
    case value::Kind::kUint:
      return std::to_string(v.uint_value());
    case value::Kind::kBool:
      return v.bool_value() ? "true" : "false";
    case value::Kind::kTimestamp:
      return v.timestamp().FormatRFC3339Nano();
    default: {
      auto json = EncodeContent(v);
      return json.ok() ? std::move(*json) : std::string();
    }
  }
}

uint64_t ContentParseCount() { return g_parses.load(std::memory_order_relaxed); }

Part::Part() : data_(std::make_shared<Data>()) {}

Part::Part(Bytes raw) : data_(std::make_shared<Data>()) { SetBytes(std::move(raw)); }

Part::Part(std::shared_ptr<Data> data, vt::core::Context ctx)
    : data_(std::move(data)), ctx_(std::move(ctx)) {}

Part Part::ShallowCopy() const {
  return Part(std::make_shared<Data>(*data_, /*copy_bytes=*/false), ctx_);
}

Part Part::DeepCopy() const {
  return Part(std::make_shared<Data>(*data_, /*copy_bytes=*/true), ctx_);
}

PartSnapshot Part::Snapshot() const {
  const Data& d = *data_;
  PartSnapshot s;
  // The fields whose bits are set, as the record's copy takes them.
  const uint8_t h = d.held.load(std::memory_order_acquire) & (kRaw | kStructured);
  if ((h & kRaw) != 0) s.raw_ = d.raw;
  if ((h & kStructured) != 0) s.structured_ = d.structured;
  s.err_ = d.err;
  s.metadata_ = d.metadata;
  s.ctx_ = ctx_;
  s.held_ = h;
  return s;
}

Part PartSnapshot::Make() const {
  auto d = std::make_shared<Part::Data>();
  d->raw = raw_;
  d->err = err_;
  d->structured = structured_;
  d->metadata = metadata_;
  d->held.store(held_, std::memory_order_relaxed);
  return Part(std::move(d), ctx_);
}

PartStamp::PartStamp(const Part& prototype)
    : err_(prototype.data_->err), metadata_(prototype.data_->metadata), ctx_(prototype.ctx_) {}

Part PartStamp::Make(Bytes raw) {
  auto d = std::make_shared<Part::Data>();
  d->err = err_;
  d->metadata = metadata_.Copy();
  if (!raw.empty()) {
    d->raw = std::move(raw);
    d->held.store(kRaw, std::memory_order_relaxed);
  }
  return Part(std::move(d), ctx_);
}

Part Part::WithContext(vt::core::Context ctx) const { return Part(data_, std::move(ctx)); }

const Error& Part::ErrorGet() const { return data_->err; }

void Part::ErrorSet(Error err) { data_->err = std::move(err); }

vt::core::Result<const Bytes*> Part::FilledRaw() const {
  Data& d = *data_;
  uint8_t h = d.held.load(std::memory_order_acquire);
  if ((h & kRaw) != 0) return &d.raw;
  if ((h & kStructured) == 0 || d.structured.is_null()) return nullptr;
  FillLock fill(d.held);
  if ((fill.Bits() & kRaw) != 0) return &d.raw;
  auto json = value::EncodeJSONBytes(d.structured);
  if (!json.ok()) return json.error();
  d.raw = std::move(*json);
  fill.Publish(kRaw);
  return &d.raw;
}

vt::core::Result<Bytes> Part::AsBytesChecked() const {
  VT_ASSIGN_OR_RETURN(const Bytes* raw, FilledRaw());
  return raw != nullptr ? *raw : Bytes();
}

std::string_view Part::AsBytesView() const {
  vt::core::Result<const Bytes*> raw = FilledRaw();
  return raw.ok() && *raw != nullptr ? (*raw)->view() : std::string_view();
}

size_t Part::HeldBytesLen() const {
  const Data& d = *data_;
  if ((d.held.load(std::memory_order_acquire) & kRaw) == 0) return 0;
  return d.raw.size();
}

bool Part::HoldsOnlyBytes() const {
  const Data& d = *data_;
  const uint8_t h = d.held.load(std::memory_order_acquire);
  return (h & kRaw) != 0 && ((h & kStructured) == 0 || d.structured.is_null());
}

Bytes Part::AsBytes() const {
  auto b = AsBytesChecked();
  return b.ok() ? std::move(*b) : Bytes();
}

vt::core::Result<const Value*> Part::AsStructured() const {
  Data& d = *data_;
  uint8_t h = d.held.load(std::memory_order_acquire);
  if ((h & kStructured) != 0 && !d.structured.is_null()) return &d.structured;
  if ((h & kRaw) == 0) return ErrMessagePartNotExist();
  FillLock fill(d.held);
  if ((fill.Bits() & kStructured) != 0 && !d.structured.is_null()) return &d.structured;
  g_parses.fetch_add(1, std::memory_order_relaxed);
  auto v = DecodeContent(d.raw);
  if (!v.ok()) return v.error();
  // JSON null is not kept: null is what marks the absence of a structured value.
  if (v->is_null()) return &NullValue();
  d.structured = std::move(*v);
  fill.Publish(kStructured);
  return &d.structured;
}

vt::core::Result<Value*> Part::AsStructuredMut() {
  auto v = AsStructured();
  if (!v.ok()) return v.error();
  Data& d = *data_;
  d.raw = Bytes();
  d.held.store(kStructured, std::memory_order_release);
  if (*v == &NullValue()) d.structured = Value();  // the content was JSON null: now empty
  return &d.structured;
}

Part& Part::SetBytes(Bytes raw) {
  Data& d = *data_;
  const uint8_t h = raw.empty() ? 0 : kRaw;
  d.raw = std::move(raw);
  d.structured = Value();
  d.held.store(h, std::memory_order_release);
  return *this;
}

void Part::SetStructured(const Value& v) { SetStructuredMut(v); }

void Part::SetStructuredMut(Value v) {
  Data& d = *data_;
  if (v.is_null()) {
    d.raw = Bytes("null");
    d.structured = Value();
    d.held.store(kRaw, std::memory_order_release);
    return;
  }
  d.raw = Bytes();
  d.structured = std::move(v);
  d.held.store(kStructured, std::memory_order_release);
}

std::string Part::MetaGetStr(std::string_view key) const {
  const Value* v = MetaGet(key);
  return v == nullptr ? std::string() : MetaToString(*v);
}

const Value* Part::MetaGet(std::string_view key) const {
  const Value& m = data_->metadata;
  if (m.is_null()) return nullptr;
  auto it = m.object().find(key);
  return it == m.object().end() ? nullptr : &it->second;
}

Value* Part::MetaGetMut(std::string_view key) {
  if (MetaGet(key) == nullptr) return nullptr;
  auto& map = data_->metadata.mutable_object();
  return &map.find(key)->second;
}

void Part::MetaSetMut(std::string_view key, Value v) {
  Value& m = data_->metadata;
  if (m.is_null()) m = Value::MakeObject();
  m.mutable_object().insert_or_assign(Bytes(key), std::move(v));
}

void Part::MetaDelete(std::string_view key) {
  if (MetaGet(key) == nullptr) return;
  data_->metadata.mutable_object().erase(key);
}

Error Part::MetaIterMut(absl::FunctionRef<Error(std::string_view, const Value&)> fn) const {
  // A copy of the handle keeps the entries as they are now, however fn changes the metadata.
  const Value snapshot = data_->metadata;
  if (snapshot.is_null()) return {};
  for (const auto& [k, v] : snapshot.object()) {
    VT_RETURN_IF_ERROR(fn(k.view(), v));
  }
  return {};
}

bool Part::HasMetadata() const {
  const Value& m = data_->metadata;
  return !m.is_null() && !m.object().empty();
}

Error Part::MetaIterStr(absl::FunctionRef<Error(std::string_view, const std::string&)> fn) const {
  return MetaIterMut([&](std::string_view k, const Value& v) { return fn(k, MetaToString(v)); });
}

bool Part::IsEmpty() const {
  const Data& d = *data_;
  const uint8_t h = d.held.load(std::memory_order_acquire);
  const bool no_bytes = (h & kRaw) == 0 || d.raw.empty();
  const bool no_value = (h & kStructured) == 0 || d.structured.is_null();
  return no_bytes && no_value;
}

}  // namespace morva::message
