#pragma once

// The record that the producer takes and the consumer hands back, and the promise of a produced
// record.

#include <cstdint>
#include <functional>
#include <algorithm>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/core/timefmt.h"

namespace zolvane::zir {

struct Record;

// The attribute byte of a record: bits 0-2 the batch's compression codec, bit 3 log-append time,
// bit 4 transactional, bit 5 control, bit 7 no timestamp (records of version 0 message sets).
struct RecordAttrs {
  uint8_t attrs = 0;

  // -1 without a timestamp, else 0 for create time and 1 for log-append time.
  int8_t TimestampType() const {
    if (attrs & 0x80) return -1;
    return (attrs & 0x08) ? 1 : 0;
  }
  uint8_t CompressionType() const { return attrs & 0x07; }
  bool IsTransactional() const { return (attrs & 0x10) != 0; }
  bool IsControl() const { return (attrs & 0x20) != 0; }
  bool operator==(const RecordAttrs&) const = default;
};

// A record's key or value: absent, or bytes. Bytes set by the application are held by value;
// fetched bytes are a view into the buffer they were decoded from, which the value co-owns, so
// a record stays valid for as long as it is kept, whatever happens to the fetch or the client.
// Absent and empty differ.
class RecordBytes {
 public:
  RecordBytes() = default;
  RecordBytes(std::nullopt_t) {}                                                   // NOLINT
  RecordBytes(std::string s) : own_(std::move(s)), view_(own_), present_(true) {}  // NOLINT
  RecordBytes(const char* s) : own_(s), view_(own_), present_(true) {}             // NOLINT
  RecordBytes(const std::optional<std::string>& o)                                 // NOLINT
      : own_(o.value_or(std::string())), view_(own_), present_(o.has_value()) {}
  RecordBytes(const RecordBytes& o) { *this = o; }
  RecordBytes(RecordBytes&& o) noexcept { *this = std::move(o); }
  // Bytes stored beside the record that holds them are copied out whenever they leave it, by
  // copy or by move, as the storage ends with that record.
  RecordBytes& operator=(const RecordBytes& o) {
    if (this == &o) return *this;
    if (o.beside_) {
      own_.assign(o.view_);
    } else {
      own_ = o.own_;
    }
    owner_ = o.owner_;
    view_ = owner_ ? o.view_ : std::string_view(own_);
    present_ = o.present_;
    beside_ = false;
    return *this;
  }
  RecordBytes& operator=(RecordBytes&& o) noexcept {
    if (this == &o) return *this;
    if (o.beside_) {
      *this = static_cast<const RecordBytes&>(o);
      o.view_ = o.own_;
      o.present_ = false;
      o.beside_ = false;
      return *this;
    }
    own_ = std::move(o.own_);
    owner_ = std::move(o.owner_);
    view_ = owner_ ? o.view_ : std::string_view(own_);
    present_ = o.present_;
    beside_ = false;
    o.own_.clear();
    o.view_ = o.own_;
    o.present_ = false;
    return *this;
  }
  // Bytes that stay alive as long as owner does; the value keeps a reference to it.
  static RecordBytes Shared(std::string_view v, std::shared_ptr<const void> owner) {
    RecordBytes b;
    b.view_ = v;
    b.owner_ = std::move(owner);
    b.present_ = true;
    return b;
  }

  bool has_value() const { return present_; }
  explicit operator bool() const { return present_; }
  // The bytes; empty when absent.
  std::string_view view() const { return view_; }
  std::string_view operator*() const { return view_; }
  const std::string_view* operator->() const { return &view_; }
  std::string_view value() const { return view(); }
  std::string_view value_or(std::string_view absent) const { return present_ ? view() : absent; }
  // A copy of the bytes that owns its storage.
  std::optional<std::string> copy() const {
    if (!present_) return std::nullopt;
    return std::string(view());
  }
  void reset() { *this = RecordBytes(); }
  // What keeps shared bytes alive; null for bytes held by value.
  const std::shared_ptr<const void>& owner() const { return owner_; }

  friend bool operator==(const RecordBytes& a, const RecordBytes& b) {
    return a.present_ == b.present_ && a.view() == b.view();
  }
  friend std::ostream& operator<<(std::ostream& os, const RecordBytes& b);

 private:
  std::string own_;
  std::string_view view_;  // into own_, or into the owner's buffer
  std::shared_ptr<const void> owner_;
  bool present_ = false;
  bool beside_ = false;  // view_ is into the storage of the record holding this value

  friend std::shared_ptr<Record> NewRecord(std::string_view topic,
                                           std::optional<std::string_view> key,
                                           std::optional<std::string_view> value);
};

struct RecordHeader {
  std::string Key;
  std::string Value;
};

struct Record {
  RecordBytes Key;
  RecordBytes Value;
  std::vector<RecordHeader> Headers;
  vt::core::WallTime Timestamp{};  // zero: unset
  std::string Topic;               // empty: the default produce topic
  int32_t Partition = 0;
  RecordAttrs Attrs;
  int16_t ProducerEpoch = 0;
  int64_t ProducerID = 0;
  int32_t LeaderEpoch = 0;
  int64_t Offset = 0;
  std::optional<vt::core::Context> Context;
};

// A record for topic (empty: the client's default produce topic) whose key and value are
// copied into the one allocation that holds the record itself; absent stays absent. A copy of
// the record, or its key or value moved elsewhere, owns its bytes.
std::shared_ptr<Record> NewRecord(std::string_view topic, std::optional<std::string_view> key,
                                  std::optional<std::string_view> value);

// What the buffered-bytes limit charges for a record: key, value and header bytes, no framing.
int64_t userSize(const Record& r);

// The promise of a record that its producer gave none.
void noPromise(Record*, vt::core::Error);

// A submitted record and its promise, called exactly once.
struct promisedRec {
  vt::core::Context ctx;
  std::function<void(Record*, vt::core::Error)> promise;
  std::shared_ptr<zir::Record> Record;
  // The record's userSize as its room was reserved, so that what is released is what was
  // charged, whatever happens to the record meanwhile; -1 until then.
  int64_t size = -1;

  int64_t userSize() const {
    if (size >= 0) return size;
    return Record ? zir::userSize(*Record) : 0;
  }
  // The context whose end gives up on the record: the produce call's when it can end, else the
  // record's own when that one can; none when neither can.
  std::optional<vt::core::Context> cancelingCtx() const;
};

// A promised record whose memory comes from the slabs records made by NewRecord come from.
std::shared_ptr<promisedRec> newPromisedRec();
// The same, made with its context, promise and record in place (a promised record made empty
// and then assigned copies and drops a context more).
std::shared_ptr<promisedRec> newPromisedRec(const vt::core::Context& ctx,
                                            std::function<void(Record*, vt::core::Error)> promise,
                                            std::shared_ptr<Record> rec, int64_t size);

// Fetches into the cache, ahead of a pass over promised records made long before (completing
// them, letting them go), what the pass touches of each: the promised record and the head of
// its record. Their memory is spread over megabytes, a line or two of each 1 KiB record or
// more, so the hardware prefetcher does not follow; each miss would otherwise be waited out
// one after the other. fn(i) handles recs[i] and may clear it.
template <class Fn>
void eachPrefetched(const std::vector<std::shared_ptr<promisedRec>>& recs, Fn&& fn) {
  // The fetches are written out in the loop: a helper holding only prefetches would be taken
  // for a function without effects and its calls dropped.
  constexpr size_t kAheadPromised = 16;  // the promised records, then their records' heads
  constexpr size_t kAheadRecord = 8;
  const size_t n = recs.size();
  for (size_t i = 0; i < n + kAheadPromised; ++i) {
    if (i < n) {
      if (const promisedRec* pr = recs[i].get()) {
        __builtin_prefetch(pr, 1);
        __builtin_prefetch(reinterpret_cast<const char*>(pr) + 64, 1);
      }
    }
    if (i >= kAheadPromised - kAheadRecord && i - (kAheadPromised - kAheadRecord) < n) {
      const promisedRec* pr = recs[i - (kAheadPromised - kAheadRecord)].get();
      if (pr != nullptr && pr->Record) {
        // The shared count before the record, then the record's own fields.
        const char* r = reinterpret_cast<const char*>(pr->Record.get());
        __builtin_prefetch(r - 32, 1);
        for (size_t off = 32; off < sizeof(Record); off += 64) __builtin_prefetch(r + off, 1);
      }
    }
    if (i >= kAheadPromised) fn(i - kAheadPromised);
  }
}

// Lets go of each of recs in turn, fetched ahead as by eachPrefetched, leaving them null. What
// a record that ends here leaves of its topic name serves the next records made on this
// thread.
void releaseEach(std::vector<std::shared_ptr<promisedRec>>& recs);

struct ProduceResult {
  std::shared_ptr<zir::Record> Record;
  vt::core::Error Err;
};

// The results of a synchronous produce, in the order their promises ran.
class ProduceResults : public std::vector<ProduceResult> {
 public:
  using std::vector<ProduceResult>::vector;
  // The first result's record and error. Asking an empty list is a caller's mistake: it is
  // reported as an invariant violation and answered with no record and that error.
  std::pair<std::shared_ptr<zir::Record>, vt::core::Error> First() const;
  // The first error in list order, or none.
  vt::core::Error FirstErr() const;
};

}  // namespace zolvane::zir
