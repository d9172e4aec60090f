#include "morva/internal/message/sort_group.h"

namespace morva::message {
namespace {

struct Tag {
  int64_t index;
  std::shared_ptr<const SortGroup::Rep> group;
};

// One link of the tags a message carries, newest first. Each link is a value of its own context
// node, whose parents hold the links before it, so `previous` lives at least as long as this one.
struct TagValue {
  Tag tag;
  const TagValue* previous;
};

const vt::core::ContextKey<TagValue> kTagKey;

const TagValue* TagsOf(const Part& p) { return p.GetContext().Value(kTagKey); }

}  // namespace

int64_t SortGroup::GetIndex(const Part& p) const {
  for (const TagValue* t = TagsOf(p); t != nullptr; t = t->previous) {
    if (t->tag.group == rep_) return t->tag.index;
  }
  return -1;
}

std::pair<SortGroup, Batch> NewSortGroup(Batch& b) {
  auto rep = std::make_shared<const SortGroup::Rep>(SortGroup::Rep{b.Len()});
  std::vector<Part> tagged;
  tagged.reserve(b.Len());
  (void)b.Iter([&](size_t i, Part& p) -> vt::core::Error {
    TagValue link{Tag{static_cast<int64_t>(i), rep}, TagsOf(p)};
    tagged.push_back(p.WithContext(vt::core::WithValue(p.GetContext(), kTagKey, std::move(link))));
    return {};
  });
  return {SortGroup(std::move(rep)), Batch(std::move(tagged))};
}

std::optional<SortGroup> TopLevelSortGroup(const Part& p) {
  const TagValue* t = TagsOf(p);
  if (t == nullptr) return std::nullopt;
  return SortGroup(t->tag.group);
}

}  // namespace morva::message
