/*
 * Fills empty slots lazily: Get and Iter store a new message in the slot they touch, while the two
 * copy methods put one only in the new batch and leave the source unchanged.
 */
#include "morva/internal/message/batch.h"

#include "pkg/core/sprintf.h"

namespace morva::message {

Batch::Batch(size_t empty_slots) : parts_(empty_slots, Part(Part::EmptySlot{})) {}

Part Batch::Get(int64_t index) {
  const auto n = static_cast<int64_t>(parts_.size());
  // With three messages, -1 becomes 2 and is valid, while -4 becomes -1 and fails the range check
  // below.
  if (index < 0) index += n;
  if (index < 0 || index >= n) return Part();
  Part& slot = parts_[static_cast<size_t>(index)];
  if (slot.IsSlot()) slot = Part();
  return slot;
}

vt::core::Error Batch::Iter(absl::FunctionRef<vt::core::Error(size_t, Part&)> fn) {
  // The parts are indexed afresh on each pass, but fn must not use its Part& after appending to
  // this batch, since growth may move the storage.
  for (size_t i = 0; i < parts_.size(); ++i) {
    if (parts_[i].IsSlot()) parts_[i] = Part();
    VT_RETURN_IF_ERROR(fn(i, parts_[i]));
  }
  return {};
}

Batch Batch::ShallowCopy() const {
  std::vector<Part> out;
  out.reserve(parts_.size());
  for (const Part& p : parts_) out.push_back(p.IsSlot() ? Part() : p.ShallowCopy());
  return Batch(std::move(out));
}

Batch Batch::DeepCopy() const {
  std::vector<Part> out;
  out.reserve(parts_.size());
  for (const Part& p : parts_) out.push_back(p.IsSlot() ? Part() : p.DeepCopy());
  return Batch(std::move(out));
}

Batch QuickBatch(const std::vector<Bytes>& contents) {
  std::vector<Part> parts;
  parts.reserve(contents.size());
  for (const Bytes& b : contents) parts.emplace_back(b);
  return Batch(std::move(parts));
}

vt::core::Result<std::optional<std::vector<Bytes>>> GetAllBytes(Batch& b) {
  if (b.empty()) return std::optional<std::vector<Bytes>>();
  std::vector<Bytes> all;
  all.reserve(b.Len());
  // A failure at index 2 drops the two byte strings already gathered, though slots filled on the
  // way stay filled in b.
  VT_RETURN_IF_ERROR(b.Iter([&](size_t i, Part& p) -> vt::core::Error {
    auto bytes = p.AsBytesChecked();
    if (!bytes.ok()) return vt::core::Errorf("message %d: %w", i, bytes.error());
    all.push_back(std::move(*bytes));
    return {};
  }));
  return std::optional<std::vector<Bytes>>(std::move(all));
}

}  // namespace morva::message
