/*
 * Keeps the last value of each key in a BytesHolder and replays the insertions in order. A key
 * goes into the table indexed by its 64-bit hash, or into the digest table when a different key
 * already holds that hash slot. Each insertion adds one flag to insertion_is_fast_ and one entry
 * to the matching order vector, so the three vectors must change together. The iterator follows
 * the flags and compares an entry's last position with its own to tell live insertions from
 * superseded ones.
 */
#include "pkg/stream/segment/records/keep_last_value_map.h"

#include <openssl/evp.h>
#include <xxhash.h>

#include <cstring>

#include "pkg/core/base64.h"
#include "pkg/core/sprintf.h"
#include "pkg/logging/stop.h"
#include "pkg/xerrors/invariant.h"

namespace vt::stream::segment::records {
namespace {

uint64_t XXHash64(std::string_view key) { return XXH64(key.data(), key.size(), 0); }

}  // namespace

Digest KeyDigest(std::string_view key) {
  Digest d{};
  unsigned int len = 0;
  if (EVP_Digest(key.data(), key.size(), d.data(), &len, EVP_sha512_256(), nullptr) != 1 ||
      len != d.size()) {
    logging::StopProcess("returned hash has the wrong number of bytes");
  }
  return d;
}

// The digest's leading bytes are already well spread, so they serve directly as the table hash;
// memcpy avoids an unaligned read.
size_t KeepLastValueMap::DigestHash::operator()(const Digest& d) const {
  size_t h;
  std::memcpy(&h, d.data(), sizeof h);
  return h;
}

KeepLastValueMap::KeepLastValueMap(BytesHolder* holder, FastHash fast_hash)
    : holder_(holder), fast_hash_(fast_hash != nullptr ? fast_hash : &XXHash64) {}

template <class Map, class K>
core::Error KeepLastValueMap::Put(Map& m, const K& k, std::string_view key, std::string_view value,
                                  bool fast) {
  // Both holder calls come before the table and the order vectors change, so an early error return
  // leaves those untouched.
  auto it = m.find(k);
  Pointers p;
  if (it == m.end()) {
    auto kp = holder_->Store(key, false);
    if (!kp.ok()) return kp.error();
    auto vp = holder_->Store(value, true);
    if (!vp.ok()) return vp.error();
    p.key = *kp;
    p.value = *vp;
  } else {
    auto vp = holder_->Replace(it->second.value, value);
    if (!vp.ok()) return vp.error();
    p.key = it->second.key;
    p.value = *vp;
  }
  // The size before push_back is this insertion's position. For A, B, A the entry of A goes from
  // last 0 to last 2, which marks position 0 as superseded.
  p.last = insertion_is_fast_.size();
  m[k] = p;
  insertion_is_fast_.push_back(fast);
  if constexpr (std::is_same_v<K, uint64_t>) {
    fast_order_.push_back(k);
  } else {
    slow_order_.push_back(k);
  }
  return {};
}

core::Error KeepLastValueMap::AddOrReplace(std::string_view key, std::string_view value) {
  const uint64_t h = fast_hash_(key);
  auto it = fast_pointers_.find(h);
  if (it == fast_pointers_.end() || holder_->Get(it->second.key) == key) {
    return Put(fast_pointers_, h, key, value, true);
  }
  const Digest d = KeyDigest(key);
  auto sit = slow_pointers_.find(d);
  if (sit != slow_pointers_.end() && holder_->Get(sit->second.key) != key) {
    return core::Errorf("slow hash collision %s vs %s, this shouldn't be possible",
                        core::Base64Encode(holder_->Get(sit->second.key)), core::Base64Encode(key));
  }
  return Put(slow_pointers_, d, key, value, false);
}

bool KeepLastValueMap::Contains(std::string_view key) const {
  auto it = fast_pointers_.find(fast_hash_(key));
  // The digest table is used only when the hash slot is taken, and entries leave only in Clear, so
  // an empty slot proves the key is in neither table.
  if (it == fast_pointers_.end()) return false;
  if (holder_->Get(it->second.key) == key) return true;
  return slow_pointers_.contains(KeyDigest(key));
}

void KeepLastValueMap::Clear() {
  fast_order_.clear();
  slow_order_.clear();
  insertion_is_fast_.clear();
  holder_->Clear();
  fast_pointers_.clear();
  slow_pointers_.clear();
}

core::Result<std::pair<Insertion, bool>> InsertionOrderIterator::NextOne() {
  const KeepLastValueMap& m = *m_;
  if (current_ >= m.insertion_is_fast_.size()) return std::make_pair(Insertion{}, false);
  const KeepLastValueMap::Pointers* p = nullptr;
  // Each order vector has its own cursor. If A and B share a hash, inserting A, B, A gives the
  // flags true, false, true, and position 2 reads fast_order_[1].
  if (m.insertion_is_fast_[current_]) {
    auto it = m.fast_pointers_.find(m.fast_order_[current_fast_++]);
    if (it != m.fast_pointers_.end()) p = &it->second;
  } else {
    auto it = m.slow_pointers_.find(m.slow_order_[current_slow_++]);
    if (it != m.slow_pointers_.end()) p = &it->second;
  }
  const size_t at = current_++;
  if (p == nullptr) {
    return xerrors::NewInvariantViolation(
        core::Errorf("insertion %d has no entry in the key map", at));
  }
  if (p->last > at) return std::make_pair(Insertion{true, {}, {}}, true);
  if (p->last < at) {
    return xerrors::NewInvariantViolation(core::Errorf(
        "this key was last inserted at insertion %d but is at %d in the insertions list", p->last,
        at));
  }
  return std::make_pair(Insertion{false, m.holder_->Get(p->key), m.holder_->Get(p->value)}, true);
}

core::Result<std::pair<Insertion, bool>> InsertionOrderIterator::Next() {
  for (;;) {
    auto r = NextOne();
    if (!r.ok()) return r.error();
    if (!skip_ || !r->second || !r->first.Skip) return r;
  }
}

}  // namespace vt::stream::segment::records
