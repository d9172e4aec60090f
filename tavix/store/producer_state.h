#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tavix::store {

enum class BatchOutcome : int;

// What the control plane remembers of one idempotent producer on one shard: its epoch, the last
// sequence it wrote and its last few batches, so that a retried batch is recognised.
struct ProducerState {
  struct Recent {
    int32_t first_seq;
    int32_t last_seq;
    uint64_t offset;
  };
  int32_t epoch = 0;
  int32_t last_seq = -1;
  std::vector<Recent> recent;  // oldest first, at most kRecentBatches

  static constexpr size_t kRecentBatches = 5;

  std::string Encode() const;
  static std::optional<ProducerState> Decode(const std::string& text);
};

struct SequenceCheck {
  BatchOutcome outcome;
  uint64_t duplicate_offset = 0;  // for a duplicate: the offset its first commit got
};

// The sequence number after `seq`, wrapping to 0 after the largest int32.
int32_t NextSequence(int32_t seq);
// The last sequence of a batch of `count` records starting at `first_seq`.
int32_t LastSequence(int32_t first_seq, uint64_t count);

// Decides a batch of an idempotent producer against its state (none for a producer never seen
// on this shard).
SequenceCheck CheckSequence(const std::optional<ProducerState>& state, int32_t epoch,
                            int32_t first_seq, uint64_t count);

// Records an accepted batch.
void RecordSequence(ProducerState& state, int32_t epoch, int32_t first_seq, uint64_t count,
                    uint64_t offset);

}  // namespace tavix::store
