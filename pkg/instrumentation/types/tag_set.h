#pragma once

// Metric tag sets: an immutable list of tags in tag order whose renderings for each metrics
// backend are computed once and shared.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/logging/attr.h"

namespace vt::instrumentation::types {

// A cheap handle to an immutable tag set. A default-constructed TagSet is the absent set, valid
// everywhere and behaving as the empty set. Tags are sorted by key, then by value text (both
// bytewise); duplicates are kept. Only text and boolean tags take part in the renderings
// (DatadogTags, PrometheusTags, ConcatTags, ConcatTagKeys); all tags take part in Hash.
class TagSet {
 public:
  TagSet() = default;

  bool IsAbsent() const { return impl_ == nullptr; }
  // True when both handles refer to the same set.
  bool SameAs(const TagSet& o) const { return impl_ == o.impl_; }

  // The set's own sorted list; empty for an absent set.
  const std::vector<logging::Attr>& Tags() const;
  std::vector<logging::Attr> TagsSliceCopy() const;
  // True when PrometheusTags holds a label of exactly this name ("." already replaced by "_").
  bool Contains(std::string_view label) const;
  // The union; when one side is absent or empty, the other side itself.
  TagSet Merge(const TagSet& other) const;
  // 64-bit FNV-1 over key, a zero byte and the value text of every tag; 0 for an absent set.
  uint64_t Hash() const;

  // "key:value" per rendered tag.
  const std::vector<std::string>& DatadogTags() const;
  // Label (key with "." replaced by "_") to value text; a later tag wins on a clash.
  const std::map<std::string, std::string, std::less<>>& PrometheusTags() const;
  // key:value of every rendered tag, nothing between tags.
  const std::string& ConcatTags() const;
  // The keys of the rendered tags, nothing between them.
  const std::string& ConcatTagKeys() const;

  struct Impl;

 private:
  friend TagSet NewTagSet(std::vector<logging::Attr> tags);
  explicit TagSet(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// Takes the list as its storage and sorts it into tag order. An empty list gives an empty (not
// absent) set.
TagSet NewTagSet(std::vector<logging::Attr> tags);

// `indexed` = true: marks a log line as a monitored one.
const logging::Attr& IndexedLogAttr();

}  // namespace vt::instrumentation::types
