#include "morva/internal/message/sort_group.h"

#include <memory>
#include <vector>

namespace morva::message {
namespace {

struct TagBlock;

// One link of the tags a message carries, newest first: the message's index in the group of
// `block`. Each link is a value of its own context node, whose parents hold the links before it,
// so `previous` lives at least as long as this one.
struct TagValue {
  int64_t index;
  const TagBlock* block;
  const TagValue* previous;
};

// The group and the links of every message of one tagged batch: each tagged context holds the
// record through its value, so a batch's tags cost one allocation (two past the first message),
// not one for each message, and the group and the links live as long as any of its tags.
struct TagBlock {
  explicit TagBlock(size_t len)
      : rep{len}, rest(len > 1 ? std::make_unique<TagValue[]>(len - 1) : nullptr) {}
  TagValue& Link(size_t i) { return i == 0 ? first : rest[i - 1]; }

  SortGroup::Rep rep;
  TagValue first{};
  std::unique_ptr<TagValue[]> rest;
};

const vt::core::ContextKey<TagValue> kTagKey;

const TagValue* TagsOf(const Part& p) { return p.GetContext().Value(kTagKey); }

}  // namespace

int64_t SortGroup::GetIndex(const Part& p) const {
  for (const TagValue* t = TagsOf(p); t != nullptr; t = t->previous) {
    if (&t->block->rep == rep_) return t->index;
  }
  return -1;
}

namespace {

// The handle on p tagged with index i of block.
Part Tagged(const std::shared_ptr<TagBlock>& block, size_t i, const Part& p) {
  TagValue& link = block->Link(i);
  link = TagValue{static_cast<int64_t>(i), block.get(), TagsOf(p)};
  return p.WithContext(vt::core::WithValueErased(p.GetContext(), &kTagKey,
                                                 std::shared_ptr<const void>(block, &link)));
}

}  // namespace

std::pair<SortGroup, Batch> NewSortGroup(Batch& b) {
  auto block = std::make_shared<TagBlock>(b.Len());
  std::vector<Part> tagged;
  tagged.reserve(b.Len());
  (void)b.Iter([&](size_t i, Part& p) -> vt::core::Error {
    tagged.push_back(Tagged(block, i, p));
    return {};
  });
  const SortGroup::Rep* rep = &block->rep;
  return {SortGroup(std::move(block), rep), Batch(std::move(tagged))};
}

SortGroup TagInPlace(Batch& b) {
  auto block = std::make_shared<TagBlock>(b.Len());
  (void)b.Iter([&](size_t i, Part& p) -> vt::core::Error {
    p = Tagged(block, i, p);
    return {};
  });
  const SortGroup::Rep* rep = &block->rep;
  return SortGroup(std::move(block), rep);
}

std::optional<SortGroup> TopLevelSortGroup(const Part& p) {
  const TagValue* t = TagsOf(p);
  if (t == nullptr) return std::nullopt;
  // The message's context holds its tag's record; a copy of it keeps the group alive.
  return SortGroup(std::make_shared<const vt::core::Context>(p.GetContext()), &t->block->rep);
}

}  // namespace morva::message
