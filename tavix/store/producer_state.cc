#include "tavix/store/producer_state.h"

#include <limits>
#include <sstream>

#include "tavix/store/store.h"

namespace tavix::store {

std::string ProducerState::Encode() const {
  std::ostringstream os;
  os << epoch << ' ' << last_seq;
  for (const Recent& r : recent) os << ' ' << r.first_seq << ':' << r.last_seq << ':' << r.offset;
  return os.str();
}

std::optional<ProducerState> ProducerState::Decode(const std::string& text) {
  std::istringstream is(text);
  ProducerState s;
  if (!(is >> s.epoch >> s.last_seq)) return std::nullopt;
  std::string item;
  while (is >> item) {
    Recent r{};
    char c1, c2;
    std::istringstream ii(item);
    if (!(ii >> r.first_seq >> c1 >> r.last_seq >> c2 >> r.offset) || c1 != ':' || c2 != ':') {
      return std::nullopt;
    }
    s.recent.push_back(r);
  }
  return s;
}

int32_t NextSequence(int32_t seq) {
  return seq == std::numeric_limits<int32_t>::max() ? 0 : seq + 1;
}

int32_t LastSequence(int32_t first_seq, uint64_t count) {
  if (count == 0) return first_seq;
  int64_t last = static_cast<int64_t>(first_seq) + static_cast<int64_t>(count - 1);
  int64_t span = int64_t{std::numeric_limits<int32_t>::max()} + 1;
  return static_cast<int32_t>(last % span);
}

SequenceCheck CheckSequence(const std::optional<ProducerState>& state, int32_t epoch,
                            int32_t first_seq, uint64_t count) {
  if (first_seq < 0 || epoch < 0) return {BatchOutcome::kOutOfSequenceHard};
  if (!state) {
    // A producer the shard has not seen must start at sequence 0.
    return {first_seq == 0 ? BatchOutcome::kSuccess : BatchOutcome::kProducerIdUnknown};
  }
  if (epoch < state->epoch) return {BatchOutcome::kInvalidProducerEpoch};
  if (epoch > state->epoch) {
    return {first_seq == 0 ? BatchOutcome::kSuccess : BatchOutcome::kOutOfSequenceHard};
  }
  int32_t last = LastSequence(first_seq, count);
  for (const auto& r : state->recent) {
    if (r.first_seq == first_seq && r.last_seq == last) {
      return {BatchOutcome::kDuplicate, r.offset};
    }
  }
  if (first_seq == NextSequence(state->last_seq)) return {BatchOutcome::kSuccess};
  // Ahead of what was written: an earlier batch may still be on its way (retriable). Behind it,
  // and not one of the remembered batches: the producer cannot recover by retrying. Sequences
  // wrap, so ahead is the nearer half of the sequences going on from the expected one.
  constexpr int64_t kSequences = int64_t{std::numeric_limits<int32_t>::max()} + 1;
  const int64_t ahead =
      (first_seq - int64_t{NextSequence(state->last_seq)} + kSequences) % kSequences;
  if (ahead < kSequences / 2) return {BatchOutcome::kOutOfSequenceSoft};
  return {BatchOutcome::kOutOfSequenceHard};
}

void RecordSequence(ProducerState& state, int32_t epoch, int32_t first_seq, uint64_t count,
                    uint64_t offset) {
  if (epoch != state.epoch) state.recent.clear();
  state.epoch = epoch;
  state.last_seq = LastSequence(first_seq, count);
  state.recent.push_back({first_seq, state.last_seq, offset});
  if (state.recent.size() > ProducerState::kRecentBatches) state.recent.erase(state.recent.begin());
}

}  // namespace tavix::store
