/*
 * Bounds the numbers of a Fetch request and builds the partition answers that carry no records.
 * Nothing is kept between calls; FetchValidateEnforceRequest overwrites the request's limits with
 * capped ones, so later steps must read them after it has run. Offsets go from ShardOffsetInfo
 * through WatermarksOf into BuildEmptyFetchPartitionResponse, which passes failures to
 * BuildPartitionResponseWithPartialError. Both builders start from BlankPartitionResponse, so a
 * field neither sets keeps its blank value.
 */
#include "pkg/kafka/agent/fetch/limits.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>

#include "pkg/core/sprintf.h"
#include "pkg/xerrors/invariant.h"

namespace vt::kafka::agent::fetch {

// The order of the checks decides which message a doubly bad request gets. Cutting both values to
// one cap keeps minBytes <= maxBytes: 2,147,483,647 and 300,000,000 both become 256,000,000 under
// the default.
core::Result<CappedBytes> FetchValidateCalculateMaxBytes(int32_t max_bytes, int32_t min_bytes,
                                                         int32_t cap) {
  if (max_bytes <= 0) return core::Error("maxBytes must be > 0");
  if (min_bytes > max_bytes) return core::Error("minBytes cannot be greater than maxBytes");
  if (min_bytes < 0) return core::Error("minBytes must be >= 0");
  return CappedBytes{std::min(cap, max_bytes), std::min(cap, min_bytes)};
}

std::optional<types::KafkaError> FetchValidateEnforceRequest(kafkaproto::FetchRequest* req,
                                                             const FetchLimits& limits) {
  int32_t req_cap = limits.MaxFetchRequestBytesUncompressedOverride > 0
                        ? limits.MaxFetchRequestBytesUncompressedOverride
                        : kDefaultMaxFetchBytes;
  int32_t part_cap = limits.MaxFetchPartitionBytesUncompressedOverride > 0
                         ? limits.MaxFetchPartitionBytesUncompressedOverride
                         : kDefaultMaxFetchBytes;
  auto top = FetchValidateCalculateMaxBytes(req->MaxBytes, req->MinBytes, req_cap);
  if (!top.ok()) {
    return types::ErrInvalidFetchSize.WithSubError(
        core::Errorf("error validating request maxBytes: %w", top.error()).message());
  }
  req->MaxBytes = top->maxBytes;
  req->MinBytes = top->minBytes;
  // Partitions are capped one after another, so when one fails, the request limits and the
  // partitions before it have already been changed.
  for (auto& t : req->Topics) {
    for (auto& p : t.Partitions) {
      auto c = FetchValidateCalculateMaxBytes(p.PartitionMaxBytes, 0, part_cap);
      if (!c.ok()) {
        return types::ErrInvalidFetchSize.WithSubError(
            core::Errorf("error validating topic(%s):partition(%d) maxBytes: %w", t.Topic,
                         p.Partition, c.error())
                .message());
      }
      p.PartitionMaxBytes = c->maxBytes;
    }
  }
  return std::nullopt;
}

core::Duration FetchDeadline(int32_t max_wait_millis) {
  int64_t ms = std::clamp<int64_t>(static_cast<int64_t>(max_wait_millis), 5000, 30000);
  return std::chrono::milliseconds(ms);
}

core::Duration FetchMaxWait(int32_t max_wait_millis) {
  // The clamp keeps this cap between 3 s and 28 s. A client asking for 4,000 ms has a 5,000 ms
  // deadline and waits 3,000 ms.
  const core::Duration cap = FetchDeadline(max_wait_millis) - std::chrono::seconds(2);
  const core::Duration wait =
      std::chrono::milliseconds(std::max<int64_t>(static_cast<int64_t>(max_wait_millis), 0));
  return std::min(wait, cap);
}

core::Duration FetchRetryBackoff(int attempt, int jitter) {
  if (attempt <= 1) return core::Duration(0);
  // The shift stops at 20 so that the product fits int64_t for late attempts; the 1 s limit comes
  // only after the multiplication.
  int shift = std::min(attempt - 1, 20);
  // Attempt 3 with jitter 24 gives 124 × 4 × 50,000,000 / 100 = 248,000,000 ns, or 248 ms.
  int64_t ns = (100 + jitter) * (int64_t{1} << shift) * 50'000'000 / 100;
  return core::Duration(std::min<int64_t>(ns, 1'000'000'000));
}

core::Result<ParsedTopic> ParseTopic(const kafkaproto::FetchRequest::FetchTopic& t) {
  if (!t.Topic.empty()) return ParsedTopic{t.Topic, 0};
  size_t n = 0;
  bool has_zero = false;
  for (; n < t.TopicId.size(); ++n) {
    if (t.TopicId[n] == 0) {
      has_zero = true;
      break;
    }
  }
  // Without a zero byte the text stays empty and is rejected below, so the digits must leave room
  // for at least one zero after them.
  std::string text = has_zero ? std::string(t.TopicId.begin(), t.TopicId.begin() + n) : "";
  int32_t id = 0;
  auto res = std::from_chars(text.data(), text.data() + text.size(), id);
  // from_chars stops at the first character it can't use and still reports success, so the end
  // pointer is compared too: "42x" fails instead of giving 42.
  if (text.empty() || res.ec != std::errc() || res.ptr != text.data() + text.size()) {
    std::string raw(t.TopicId.begin(), t.TopicId.end());
    std::string why = text.empty()
                          ? "strconv.ParseInt: parsing \"\": invalid syntax"
                          : core::Sprintf("strconv.ParseInt: parsing %q: invalid syntax", text);
    return core::Error(core::Sprintf("unabled to parse TopicID %q, err: %s", raw, why));
  }
  return ParsedTopic{"", id};
}

int64_t EstimatePartitionBytes(const streampb::GetRecordsResponse& resp, int64_t fetch_offset,
                               int32_t partition_max_bytes) {
  int64_t sum = 0;
  for (const auto& p : resp.pointers()) {
    // Records are counted from the fetch offset to the pointer's end: from 105, a pointer at 100
    // with 10 records counts 5. One that ends before 105 goes negative and becomes 0.
    int64_t records = static_cast<int64_t>(p.offset() + p.count()) - fetch_offset;
    if (records < 0) records = 0;
    // A pointer without records adds nothing.
    if (p.count() == 0) continue;
    double per = static_cast<double>(p.uncompressed_size_hint()) / static_cast<double>(p.count());
    if (per < 128) per = 128;
    sum += static_cast<int64_t>(static_cast<double>(records) * per);
  }
  return std::min<int64_t>(sum, partition_max_bytes);
}

std::pair<int64_t, int64_t> DeterminePrefetchConcurrency(std::vector<int64_t> estimates,
                                                         int32_t max_bytes,
                                                         int64_t max_concurrency) {
  if (estimates.empty()) return {1, 0};
  // The exact lower median stands in for a quantile sketch.
  size_t mid = (estimates.size() - 1) / 2;
  // nth_element reorders its input, which is why the list is taken by value. Of four estimates,
  // the second smallest is used.
  std::nth_element(estimates.begin(), estimates.begin() + static_cast<long>(mid), estimates.end());
  int64_t median = estimates[mid];
  if (median <= 0) return {max_concurrency, median};
  // A quarter of 52,428,800 is 13,107,200; over a median of 1,048,576 that is 12.5, cut to 12. A
  // median above the quarter gives 0, raised to 1.
  int64_t n =
      static_cast<int64_t>(static_cast<double>(max_bytes / 4) / static_cast<double>(median));
  if (n <= 0) n = 1;
  return {std::min(max_concurrency, n), median};
}

kafkaproto::FetchResponse::PartitionData BlankPartitionResponse(int32_t partition) {
  kafkaproto::FetchResponse::PartitionData d;
  d.PartitionIndex = partition;
  d.HighWatermark = -1;
  d.LastStableOffset = -1;
  d.LogStartOffset = -1;
  d.DivergingEpoch.Epoch = -1;
  d.DivergingEpoch.EndOffset = -1;
  d.CurrentLeader.LeaderId = -1;
  d.CurrentLeader.LeaderEpoch = -1;
  d.SnapshotId.EndOffset = -1;
  d.SnapshotId.Epoch = -1;
  d.PreferredReadReplica = -1;
  d.AbortedTransactions.emplace();
  d.Records.emplace();
  return d;
}

Watermarks WatermarksOf(const streampb::ShardOffsetInfo& info) {
  Watermarks w{static_cast<int64_t>(info.last_offset() + 1),
               static_cast<int64_t>(info.first_offset())};
  if (info.is_empty()) {
    // A last_offset of 0 can mean one record at 0 or none at all; the flag tells them apart. A
    // shard never written keeps first_offset as its log start, while one emptied after offsets 3
    // to 9 gets 10 for both values.
    if (info.last_offset() == 0 && info.last_offset_never_written()) {
      w.high = 0;
    } else {
      w.logStart = w.high;
    }
  }
  return w;
}

kafkaproto::FetchResponse::PartitionData BuildPartitionResponseWithPartialError(
    const kafkaproto::FetchRequest::FetchPartition& p, const types::KafkaError& err,
    int32_t node_id) {
  auto d = BlankPartitionResponse(p.Partition);
  d.ErrorCode = err.Code();
  // Only the errors that send a client to another leader name one; on any other answer the field
  // stays at its default, which the encoding leaves out.
  if (d.ErrorCode == kNotLeaderOrFollower || d.ErrorCode == kFencedLeaderEpoch) {
    d.CurrentLeader.LeaderId = node_id;
    d.CurrentLeader.LeaderEpoch = kAgentLeaderEpoch;
  }
  return d;
}

kafkaproto::FetchResponse::PartitionData BuildEmptyFetchPartitionResponse(
    const kafkaproto::FetchRequest::FetchPartition& p, const streampb::ShardOffsetInfo* info,
    int32_t node_id) {
  if (info == nullptr) {
    core::Error err = xerrors::NewInvariantViolation(core::Error(
        "detected an empty batch response without available max and min offsets. This condition "
        "should not occur and may cause client offset reset."));
    return BuildPartitionResponseWithPartialError(
        p, types::ErrKafkaStorageError.WithSubError(err.message()), node_id);
  }
  Watermarks w = WatermarksOf(*info);
  // Equality is a normal empty answer: with records 10 to 19 the high watermark is 20, so offset
  // 20 is accepted and 21 is out of range.
  if (w.high < p.FetchOffset) {
    return BuildPartitionResponseWithPartialError(
        p, types::ErrOffsetOutOfRange.WithSubError("partition.FetchOffset > highWatermarkOffset"),
        node_id);
  }
  auto d = BlankPartitionResponse(p.Partition);
  d.HighWatermark = w.high;
  d.LastStableOffset = w.high;
  d.LogStartOffset = w.logStart;
  return d;
}

}  // namespace vt::kafka::agent::fetch
