/*
 * Decides, record by record, whether a producer's transaction at that position was aborted. Load
 * checks the transactions and stores them twice, ordered by start and by end, with offsets
 * relative to the fetch base. ShouldAbort moves forward through Advance, which collects the starts
 * and ends passed since the last position, and ApplyEvents replays them on the set of producers
 * with an open aborted transaction. Positions must not go backwards until Clear or a new Load
 * resets the cursors.
 */
#include "pkg/kafka/agent/fetch/aborted.h"

#include <algorithm>

#include "pkg/core/sprintf.h"
#include "pkg/kafka/agent/fetch/partition_iterator.h"
#include "pkg/xerrors/invariant.h"

namespace vt::kafka::agent::fetch {

namespace {
core::Error Invariant(std::string text) {
  return xerrors::NewInvariantViolation(core::Error(std::move(text)));
}
}  // namespace

core::Error AbortedTransactions::Reset(const streampb::GetRecordsResponse* resp,
                                       const FetchPartitionIterator* it) {
  // Without an iterator the base is 0, so relative and absolute offsets are the same.
  uint64_t base = it != nullptr ? it->baseOffset : 0;
  if (resp != nullptr && resp->aborted_transactions_producer_ids_size() > 0) {
    if (resp->pointers_size() == 0) {
      Clear();
      return Invariant("empty pointers but non-empty aborted transactions");
    }
    std::vector<int64_t> pids(resp->aborted_transactions_producer_ids().begin(),
                              resp->aborted_transactions_producer_ids().end());
    std::vector<uint64_t> firsts(resp->aborted_transactions_first_offset().begin(),
                                 resp->aborted_transactions_first_offset().end());
    std::vector<uint64_t> lasts(resp->aborted_transactions_last_offset().begin(),
                                resp->aborted_transactions_last_offset().end());
    return Load(pids, firsts, lasts, base, resp->pointers(0).offset());
  }
  // Loading empty lists still clears what an earlier answer left behind.
  return Load({}, {}, {}, base, 0);
}

core::Error AbortedTransactions::Load(const std::vector<int64_t>& producer_ids,
                                      const std::vector<uint64_t>& first_offsets,
                                      const std::vector<uint64_t>& last_offsets,
                                      uint64_t base_offset, uint64_t earliest_pointer_offset) {
  Clear();
  if (producer_ids.empty()) return {};
  if (producer_ids.size() != first_offsets.size() || producer_ids.size() != last_offsets.size()) {
    return Invariant("producerIDs, firstOffsets and lastOffsets should all have the same length");
  }
  uint64_t prev_first = first_offsets[0];
  for (size_t i = 0; i < producer_ids.size(); ++i) {
    // Such a transaction cannot cover any returned record: with the earliest pointer at 10, one
    // that ends at 5 is refused.
    if (last_offsets[i] < earliest_pointer_offset) {
      Clear();
      return Invariant(core::Sprintf(
          "this transaction is entirely below the returned pointer range. The earliest pointer "
          "starts at %d but transaction ends at %d",
          earliest_pointer_offset, last_offsets[i]));
    }
    // The start cursor in Advance stops at the first later start, so an earlier one behind it
    // would be opened too late. Clearing leaves no half-loaded list.
    if (first_offsets[i] < prev_first) {
      Clear();
      return Invariant(
          "the aborted transactions should be sorted by their FirstOffset and should be strictly "
          "increasing");
    }
    prev_first = first_offsets[i];
    // A start below the base wraps in unsigned arithmetic and comes out negative after the cast:
    // 90 - 100 gives -10, which is open from position 0 on.
    Txn t{producer_ids[i], static_cast<int64_t>(first_offsets[i] - base_offset),
          static_cast<int64_t>(last_offsets[i] - base_offset)};
    sorted_by_first_.push_back(t);
    sorted_by_last_.push_back(t);
  }
  // Overlapping transactions may end in a different order than they began, so ends need their own
  // order.
  std::stable_sort(sorted_by_last_.begin(), sorted_by_last_.end(), [](const Txn& a, const Txn& b) {
    return a.LastOffsetRelative < b.LastOffsetRelative;
  });
  return {};
}

void AbortedTransactions::Clear() {
  current_.clear();
  sorted_by_first_.clear();
  sorted_by_last_.clear();
  events_.clear();
  first_index_ = 0;
  last_index_ = 0;
  // The lowest value lets the first position after a reset be any offset.
  last_relative_offset_ = INT64_MIN;
}

core::Result<bool> AbortedTransactions::ShouldAbort(int64_t relative_offset, int64_t producer_id) {
  if (core::Error err = Advance(relative_offset)) return err;
  return current_.contains(producer_id);
}

core::Error AbortedTransactions::Advance(int64_t r) {
  if (r < last_relative_offset_) {
    return Invariant(
        "you cannot rewind relative offsets with this datastructure, you can only go forward");
  }
  if (r == last_relative_offset_) return {};
  // Starts are taken at r itself but ends only below r, because the last offset still belongs to
  // the transaction. For 0..2, position 2 is aborted and position 3 is not.
  while (first_index_ < sorted_by_first_.size() &&
         sorted_by_first_[first_index_].FirstOffsetRelative <= r) {
    const Txn& t = sorted_by_first_[first_index_++];
    events_.push_back({true, t.FirstOffsetRelative, t.ProducerID});
  }
  while (last_index_ < sorted_by_last_.size() &&
         sorted_by_last_[last_index_].LastOffsetRelative < r) {
    const Txn& t = sorted_by_last_[last_index_++];
    events_.push_back({false, t.LastOffsetRelative, t.ProducerID});
  }
  last_relative_offset_ = r;
  if (!events_.empty()) return ApplyEvents();
  return {};
}

core::Error AbortedTransactions::ApplyEvents() {
  // One jump can pass several transactions, so starts and ends are merged by offset: 1..2 and 4..5
  // of one producer replay as open, close, open, close. The sort is stable and starts were queued
  // first, so a one-record transaction opens before it closes.
  std::stable_sort(events_.begin(), events_.end(),
                   [](const OpenClose& a, const OpenClose& b) { return a.when < b.when; });
  core::Error err;
  for (const OpenClose& e : events_) {
    if (e.open) {
      if (!current_.insert(e.producer_id).second) {
        err = Invariant("opening two transactions with the same producer ID");
        break;
      }
    } else if (current_.erase(e.producer_id) == 0) {
      err = Invariant("closing transaction that hasn't been opened yet");
      break;
    }
  }
  events_.clear();
  return err;
}

}  // namespace vt::kafka::agent::fetch
