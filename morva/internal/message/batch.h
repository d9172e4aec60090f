#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "absl/functional/function_ref.h"
#include "morva/internal/message/part.h"
#include "pkg/core/error.h"
#include "pkg/core/result.h"

namespace morva::message {

// An ordered list of messages: what inputs read, processors transform and outputs write. A slot
// may be empty (Batch(n) makes n of them); Get and Iter fill an empty slot with a new empty
// message on first touch, which is why even reading a batch changes it. A batch is used by one
// task at a time; several batches may hold the same message.
class Batch {
 public:
  Batch() = default;
  explicit Batch(size_t empty_slots);
  explicit Batch(std::vector<Part> parts) : parts_(std::move(parts)) {}

  size_t Len() const { return parts_.size(); }
  bool empty() const { return parts_.empty(); }

  // The message at index, counting from the end for a negative index (-1 is the last). An
  // empty slot is filled first. An index outside the batch, or any index of an empty batch,
  // gives a new empty message that is not stored.
  Part Get(int64_t index);
  // Puts a message into a slot (index below Len()).
  void Set(size_t index, Part p) { parts_[index] = std::move(p); }
  void Append(Part p) { parts_.push_back(std::move(p)); }
  // Drops every message, keeping the room they took for the next ones.
  void Clear() { parts_.clear(); }
  // Whether the slot holds a message (a slot Get or Iter has not filled does not).
  bool SlotFilled(size_t index) const { return !parts_[index].IsSlot(); }
  // The message in a slot (index below Len()) without filling it: an empty slot gives a new
  // empty message that is not stored. For readers that must not change the batch.
  Part At(size_t index) const { return parts_[index].IsSlot() ? Part() : parts_[index]; }

  // Calls fn with each index and message in order, filling empty slots; stops at and returns
  // the first error fn returns.
  vt::core::Error Iter(absl::FunctionRef<vt::core::Error(size_t, Part&)> fn);

  // A new batch of the ShallowCopy (or DeepCopy) of each message; an empty slot becomes a new
  // empty message.
  Batch ShallowCopy() const;
  Batch DeepCopy() const;

 private:
  std::vector<Part> parts_;
};

// One new message per byte string, in order (bytes shared, not copied).
Batch QuickBatch(const std::vector<Bytes>& contents);

// The bytes of every message in order, or none for an empty batch. A message whose structured
// value cannot be serialised fails the whole call rather than passing as empty bytes.
vt::core::Result<std::optional<std::vector<Bytes>>> GetAllBytes(Batch& b);

}  // namespace morva::message
