#include "morva/internal/message/sort_group.h"

namespace morva::message {
namespace {

struct Tag {
  int64_t index;
  std::shared_ptr<const SortGroup::Rep> group;
};

// One link of the tags a message carries, newest first.
struct TagValue {
  Tag tag;
  std::shared_ptr<const TagValue> previous;
};

const vt::core::ContextKey<std::shared_ptr<const TagValue>> kTagKey;

const TagValue* TagsOf(const Part& p) {
  const auto* v = p.GetContext().Value(kTagKey);
  return v == nullptr ? nullptr : v->get();
}

}  // namespace

int64_t SortGroup::GetIndex(const Part& p) const {
  for (const TagValue* t = TagsOf(p); t != nullptr; t = t->previous.get()) {
    if (t->tag.group == rep_) return t->tag.index;
  }
  return -1;
}

std::pair<SortGroup, Batch> NewSortGroup(Batch& b) {
  auto rep = std::make_shared<const SortGroup::Rep>(SortGroup::Rep{b.Len()});
  std::vector<Part> tagged;
  tagged.reserve(b.Len());
  (void)b.Iter([&](size_t i, Part& p) -> vt::core::Error {
    const auto* prev = p.GetContext().Value(kTagKey);
    auto link = std::make_shared<const TagValue>(
        TagValue{Tag{static_cast<int64_t>(i), rep}, prev == nullptr ? nullptr : *prev});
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
