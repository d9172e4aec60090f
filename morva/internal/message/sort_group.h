#pragma once

// Sort groups trace messages back to the positions they came from. Tagging a batch gives each
// message a tag (its index and the group) in its context; messages derived from it (copies,
// splits, new contexts) inherit the context and so the tag, however processing reorders, filters
// or merges them. Tags stack: a message tagged by A and then by B answers for both.

#include <memory>
#include <optional>
#include <utility>

#include "morva/internal/message/batch.h"
#include "morva/internal/message/part.h"

namespace morva::message {

class SortGroup {
 public:
  // The length of the batch it tagged.
  size_t Len() const { return rep_->len; }
  // The index this group gave the message, or -1 when the message carries no tag of it.
  int64_t GetIndex(const Part& p) const;

  // Groups are told apart by identity, not by length.
  friend bool operator==(const SortGroup& a, const SortGroup& b) { return a.rep_ == b.rep_; }

  struct Rep {
    size_t len;
  };

 private:
  friend std::pair<SortGroup, Batch> NewSortGroup(Batch& b);
  friend SortGroup TagInPlace(Batch& b);
// The same for a batch of one's own: its handles are replaced by the tagged ones, and no new
// batch is made.
SortGroup TagInPlace(Batch& b);
  friend std::optional<SortGroup> TopLevelSortGroup(const Part& p);
  // keep holds what rep lives in.
  SortGroup(std::shared_ptr<const void> keep, const Rep* rep) : keep_(std::move(keep)), rep_(rep) {}
  std::shared_ptr<const void> keep_;
  const Rep* rep_;
};

// Tags every message of b with its index in a new group. Returns the group and a new batch of
// handles on the same messages (content shared with b) carrying the tagged contexts; b itself
// is unchanged, apart from empty slots being filled.
std::pair<SortGroup, Batch> NewSortGroup(Batch& b);
// The same for a batch of one's own: its handles are replaced by the tagged ones, and no new
// batch is made.
SortGroup TagInPlace(Batch& b);

// The group of the most recent tag of the message, or none when it has no tag.
std::optional<SortGroup> TopLevelSortGroup(const Part& p);

}  // namespace morva::message
