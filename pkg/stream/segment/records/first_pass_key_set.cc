/*
 * Remembers, for each distinct key, the number of its latest insertion, and keeps a bitmap of the
 * numbers that are still current. AddOrReplace updates both together; KeyInsertionOrder then walks
 * the bitmap to tell which insertions survive. That iterator points into the set, so the set must
 * outlive it and stay unchanged during the walk.
 */
#include "pkg/stream/segment/records/first_pass_key_set.h"

#include <cstring>

#include "pkg/logging/stop.h"

namespace vt::stream::segment::records {

// The first bytes of a digest serve as its hash; equality still compares whole digests.
size_t FirstPassKeySet::DigestHash::operator()(const Digest& d) const {
  size_t h;
  std::memcpy(&h, d.data(), sizeof h);
  return h;
}

FirstPassKeySet::FirstPassKeySet(int64_t max_bytes) : max_keys_(max_bytes / kKeySetEntryBytes) {
  if (max_keys_ < 1) logging::StopProcess("FirstPassKeySet needs room for at least one key");
  insertions_ = roaring_bitmap_create();
  insertion_is_tombstone_ = roaring_bitmap_create();
}

FirstPassKeySet::~FirstPassKeySet() {
  roaring_bitmap_free(insertions_);
  roaring_bitmap_free(insertion_is_tombstone_);
}

core::Error FirstPassKeySet::AddOrReplace(std::string_view key, bool is_tombstone) {
  // Both refusals come before any change. A full set still accepts a key it already holds, as that
  // adds no entry.
  if (num_insertions_ >= kMaxInsertions) return ErrBytesHolderFull();
  const Digest d = KeyDigest(key);
  auto it = last_insertion_.find(d);
  if (it != last_insertion_.end()) {
    roaring_bitmap_remove(insertions_, it->second);
  } else if (static_cast<int64_t>(last_insertion_.size()) >= max_keys_) {
    return ErrBytesHolderFull();
  }
  const auto n = static_cast<uint32_t>(num_insertions_);
  roaring_bitmap_add(insertions_, n);
  // Bits of superseded tombstones stay set, which does no harm: Next looks up live insertions
  // only.
  if (is_tombstone) roaring_bitmap_add(insertion_is_tombstone_, n);
  last_insertion_[d] = n;
  ++num_insertions_;
  return {};
}

bool FirstPassKeySet::Contains(std::string_view key) const {
  return last_insertion_.contains(KeyDigest(key));
}

std::optional<uint32_t> FirstPassKeySet::LastInsertion(std::string_view key) const {
  auto it = last_insertion_.find(KeyDigest(key));
  if (it == last_insertion_.end()) return std::nullopt;
  return it->second;
}

void FirstPassKeySet::Clear() {
  num_insertions_ = 0;
  last_insertion_.clear();
  roaring_bitmap_clear(insertions_);
  roaring_bitmap_clear(insertion_is_tombstone_);
}

int64_t FirstPassKeySet::BufferPercentFull() const {
  return static_cast<int64_t>(last_insertion_.size()) * 100 / max_keys_;
}
int64_t FirstPassKeySet::BufferFreeBytes() const {
  return (max_keys_ - static_cast<int64_t>(last_insertion_.size())) * 32;
}
int64_t FirstPassKeySet::BufferSize() const { return max_keys_ * 32; }

KeyInsertionOrder::KeyInsertionOrder(const FirstPassKeySet* m)
    : m_(m), it_(roaring_create_iterator(m->insertions_)) {}

KeyInsertionOrder::KeyInsertionOrder(KeyInsertionOrder&& o) noexcept
    : m_(o.m_), current_(o.current_), it_(o.it_) {
  // Leaves one owner, so the roaring iterator is freed once.
  o.it_ = nullptr;
}

KeyInsertionOrder::~KeyInsertionOrder() {
  if (it_ != nullptr) roaring_free_uint32_iterator(it_);
}

std::optional<NextInsertion> KeyInsertionOrder::Next() {
  if (it_ == nullptr || !it_->has_value) return std::nullopt;
  const uint32_t n = it_->current_value;
  roaring_advance_uint32_iterator(it_);
  NextInsertion out;
  out.Index = n;
  // For keys a, b, a, insertion 0 is superseded: the first call yields 1 with one skipped, the
  // second 2 with none.
  out.SkippedBefore = static_cast<uint32_t>(uint64_t{n} - current_);
  out.IsTombstone = roaring_bitmap_contains(m_->insertion_is_tombstone_, n);
  // Kept in 64 bits so that the step past insertion 2^32 - 1 doesn't wrap to 0.
  current_ = uint64_t{n} + 1;
  return out;
}

}  // namespace vt::stream::segment::records
