/*
 * Keeps an immutable, sorted tag list and turns it on demand into the hash, list, map and text
 * forms that metric code asks for. NewTagSet sorts once and moves the list into a shared Impl.
 * After that the rendering accessors only read the list and fill a cache slot in that Impl, so
 * copies of a handle share one computation. An absent set has no Impl and answers with static
 * empty objects. The caches hold only because the list never changes after construction.
 */
#include "pkg/instrumentation/types/tag_set.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "pkg/logging/stop.h"

namespace vt::instrumentation::types {

using logging::Attr;
using logging::ValueKind;

namespace {

// Other kinds, such as integers, are left out of the renderings: two sets that differ only in an
// integer tag render alike, yet feed different bytes to Hash.
bool Rendered(const Attr& a) {
  return a.value.kind() == ValueKind::kString || a.value.kind() == ValueKind::kBool;
}

// The value text without allocating for the common kinds.
std::string_view ValueText(const Attr& a, std::string* scratch) {
  if (a.value.kind() == ValueKind::kString) return a.value.str();
  *scratch = a.value.Text();
  // The view points into *scratch and dies at the next use of the same scratch, which is why
  // TagLess passes one for each side.
  return *scratch;
}

// Values compare as text, not as numbers: under one key, 10 sorts before 9 because '1' < '9'.
bool TagLess(const Attr& a, const Attr& b) {
  int c = a.key.compare(b.key);
  if (c != 0) return c < 0;
  std::string sa, sb;
  return ValueText(a, &sa) < ValueText(b, &sb);
}

// The accessors return references, so an absent set needs objects that outlive the call; these
// function-local statics provide them.
const std::vector<Attr>& EmptyTags() {
  static const std::vector<Attr> v;
  return v;
}
const std::vector<std::string>& EmptyDatadog() {
  static const std::vector<std::string> v;
  return v;
}
const std::map<std::string, std::string, std::less<>>& EmptyPrometheus() {
  static const std::map<std::string, std::string, std::less<>> v;
  return v;
}
const std::string& EmptyText() {
  static const std::string v;
  return v;
}

std::string DebugList(const std::vector<Attr>& tags) {
  std::string s = "[";
  for (size_t i = 0; i < tags.size(); ++i) {
    if (i > 0) s.push_back(' ');
    s += tags[i].key + "=" + tags[i].value.Text();
  }
  s.push_back(']');
  return s;
}

}  // namespace

// Each last_*_len field marks its slot as computed once it equals tags.size(). With two tags the
// mark goes from 0 to 2. An empty list matches the initial 0, so its default-constructed slot is
// returned at once, which is the right rendering of no tags.
struct TagSet::Impl {
  mutable std::shared_mutex mu;
  mutable std::vector<std::string> datadog_tags;
  mutable size_t last_datadog_tags_len = 0;
  mutable size_t last_prometheus_tags_len = 0;
  mutable std::map<std::string, std::string, std::less<>> prometheus_tags;
  mutable std::string concat_tags;
  mutable std::string concat_tag_keys;
  mutable size_t last_concat_tags_len = 0;
  mutable size_t last_concat_tag_keys_len = 0;
  mutable uint64_t hash = 0;
  std::vector<Attr> tags;

  // Returns the cached rendering, computing it once under the write lock. A rendering, once
  // stored, is never replaced (the tag list cannot change), so references handed out stay valid.
  template <class T, class F>
  const T& Cached(T& slot, size_t& last_len, F compute) const {
    {
      std::shared_lock lock(mu);
      if (last_len == tags.size()) return slot;
    }
    std::unique_lock lock(mu);
    // Another thread may have filled the slot between the two locks. Without this second check it
    // would be assigned again while that thread's caller already reads it through a reference.
    if (last_len != tags.size()) {
      slot = compute();
      // Set after the slot is filled: if compute throws, the mark stays behind and the next call
      // tries again.
      last_len = tags.size();
    }
    return slot;
  }
};

TagSet NewTagSet(std::vector<Attr> tags) {
  auto impl = std::make_shared<TagSet::Impl>();
  // Sorting happens before any handle can reach the list, so readers of tags need no lock.
  std::sort(tags.begin(), tags.end(), TagLess);
  impl->tags = std::move(tags);
  return TagSet(std::move(impl));
}

const std::vector<Attr>& TagSet::Tags() const { return impl_ ? impl_->tags : EmptyTags(); }

std::vector<Attr> TagSet::TagsSliceCopy() const {
  if (!impl_) return {};
  std::vector<Attr> out;
  out.reserve(impl_->tags.size());
  out.assign(impl_->tags.begin(), impl_->tags.end());
  return out;
}

bool TagSet::Contains(std::string_view label) const {
  if (!impl_) return false;
  const auto& m = PrometheusTags();
  return m.find(label) != m.end();
}

TagSet TagSet::Merge(const TagSet& other) const {
  if (!impl_ || impl_->tags.empty()) return other;
  if (!other.impl_ || other.impl_->tags.empty()) return *this;
  std::vector<Attr> all;
  all.reserve(impl_->tags.size() + other.impl_->tags.size());
  all.insert(all.end(), impl_->tags.begin(), impl_->tags.end());
  all.insert(all.end(), other.impl_->tags.begin(), other.impl_->tags.end());
  // The joined list is sorted anew and gets its own Impl with unfilled caches; both source sets
  // stay as they were.
  return NewTagSet(std::move(all));
}

uint64_t TagSet::Hash() const {
  if (!impl_) return 0;
  {
    std::shared_lock lock(impl_->mu);
    if (impl_->hash != 0) return impl_->hash;
  }
  // A stored 0 means "not computed yet". There is no second look after this lock: two first
  // callers may both compute, but they store the same value.
  std::unique_lock lock(impl_->mu);
  const auto& tags = impl_->tags;
  // The hash depends on the order of the bytes, so equal sets give equal hashes only when both are
  // in tag order.
  if (!std::is_sorted(tags.begin(), tags.end(), TagLess)) {
    logging::StopProcess("tags are not sorted: " + DebugList(tags));
  }
  uint64_t h = 14695981039346656037ULL;
  auto mix = [&h](std::string_view bytes) {
    for (unsigned char c : bytes) {
      h *= 1099511628211ULL;
      h ^= c;
    }
  };
  std::string scratch;
  for (const Attr& a : tags) {
    mix(a.key);
    // The zero byte keeps key "ab" with value "c" apart from key "a" with value "bc". The length
    // is explicit because a plain "\0" would make an empty view.
    mix(std::string_view("\0", 1));
    mix(ValueText(a, &scratch));
  }
  impl_->hash = h;
  return h;
}

const std::vector<std::string>& TagSet::DatadogTags() const {
  if (!impl_) return EmptyDatadog();
  // The lambda runs while Cached holds mu exclusively. It must read impl_->tags directly: calling
  // another cached accessor of the same set would lock mu twice in one thread.
  return impl_->Cached(impl_->datadog_tags, impl_->last_datadog_tags_len, [this] {
    std::vector<std::string> out;
    for (const Attr& a : impl_->tags) {
      if (!Rendered(a)) continue;
      out.push_back(a.key + ":" + a.value.Text());
    }
    return out;
  });
}

const std::map<std::string, std::string, std::less<>>& TagSet::PrometheusTags() const {
  if (!impl_) return EmptyPrometheus();
  return impl_->Cached(impl_->prometheus_tags, impl_->last_prometheus_tags_len, [this] {
    std::map<std::string, std::string, std::less<>> out;
    for (const Attr& a : impl_->tags) {
      if (!Rendered(a)) continue;
      std::string label = a.key;
      std::replace(label.begin(), label.end(), '.', '_');
      out[std::move(label)] = a.value.Text();
    }
    return out;
  });
}

const std::string& TagSet::ConcatTags() const {
  if (!impl_) return EmptyText();
  return impl_->Cached(impl_->concat_tags, impl_->last_concat_tags_len, [this] {
    std::string out;
    for (const Attr& a : impl_->tags) {
      if (!Rendered(a)) continue;
      out += a.key;
      out.push_back(':');
      out += a.value.Text();
    }
    return out;
  });
}

const std::string& TagSet::ConcatTagKeys() const {
  if (!impl_) return EmptyText();
  return impl_->Cached(impl_->concat_tag_keys, impl_->last_concat_tag_keys_len, [this] {
    std::string out;
    for (const Attr& a : impl_->tags) {
      if (Rendered(a)) out += a.key;
    }
    return out;
  });
}

const Attr& IndexedLogAttr() {
  static const Attr a = logging::BoolAttr("indexed", true);
  return a;
}

}  // namespace vt::instrumentation::types
