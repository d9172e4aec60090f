#pragma once
// Which fetched records belong to aborted transactions.

#include <cstdint>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "pkg/core/error.h"
#include "pkg/core/result.h"
#include "pkg/stream/pb/stream.pb.h"

namespace vt::kafka::agent::fetch {

class FetchPartitionIterator;

// Answers, for positions that never decrease, whether a record of a producer lies inside one of
// that producer's aborted transactions (first ≤ position ≤ last, both relative to the fetch
// offset). Two cursors over the sorted transactions keep each answer cheap. One task at a time;
// reused through the partition-state pool.
class AbortedTransactions {
 public:
  // Loads the answer's aborted transactions relative to the iterator's base offset.
  core::Error Reset(const streampb::GetRecordsResponse* resp, const FetchPartitionIterator* it);
  void Clear();
  core::Result<bool> ShouldAbort(int64_t relative_offset, int64_t producer_id);

  // Loads the three parallel arrays directly (Reset does this from an answer).
  core::Error Load(const std::vector<int64_t>& producer_ids,
                   const std::vector<uint64_t>& first_offsets,
                   const std::vector<uint64_t>& last_offsets, uint64_t base_offset,
                   uint64_t earliest_pointer_offset);

 private:
  struct Txn {
    int64_t ProducerID;
    int64_t FirstOffsetRelative;
    int64_t LastOffsetRelative;
  };
  struct OpenClose {
    bool open;
    int64_t when;
    int64_t producer_id;
  };
  core::Error Advance(int64_t r);
  core::Error ApplyEvents();

  int64_t last_relative_offset_ = INT64_MIN;
  std::vector<Txn> sorted_by_first_;
  std::vector<Txn> sorted_by_last_;
  size_t first_index_ = 0;
  size_t last_index_ = 0;
  absl::flat_hash_set<int64_t> current_;
  std::vector<OpenClose> events_;
};

}  // namespace vt::kafka::agent::fetch
