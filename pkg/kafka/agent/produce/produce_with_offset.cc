/*
 * Handles produce requests in which the client states the offset it expects for each record and
 * the fetch offset for each partition. The outer method lends a pooled scratch object to the inner
 * one, which checks the request, turns it into one flat list of records across topics and submits
 * that list as a single batch. The batcher answers with parallel arrays holding one slot per
 * record, and a second walk over the request in the same order folds them into one answer per
 * partition. That walk relies on the record counts saved in the scratch object during the first
 * pass, so the two loops must keep the same order.
 */
#include <set>
#include <string_view>

#include "pkg/chaos/chaos_async.h"
#include "pkg/core/sprintf.h"
#include "pkg/instrumentation/tracing.h"
#include "pkg/kafka/agent/produce/produce.h"
#include "pkg/kafka/utils/requests.h"
#include "pkg/stream/pb/config_values.h"
#include "pkg/xerrors/invariant.h"
#include "pkg/xerrors/vyre_error.h"

namespace vt::kafka::agent::produce {

using core::Sprintf;

namespace {

constexpr int32_t kResourceNotFound = 5;

core::Error Violation(std::string text) {
  return xerrors::NewInvariantViolation(core::Error(std::move(text)));
}

// Takes the shard count of the description as the number of partitions the topic has; an empty
// result means that the topic has every requested partition.
std::optional<int32_t> MissingPartition(const ProduceWithOffsetTopicRequest& topic,
                                        const streampb::DescribeStreamResponse& desc) {
  return FirstMissingPartition(
      topic.Partitions, [](const ProduceWithOffsetTopicPartitionRequest& p) { return p.Partition; },
      desc.shards_size());
}

// Protobuf enum fields can carry numbers the generated code does not know, so an unknown outcome
// is printed as its number instead of being looked up by name.
std::string OutcomeText(int32_t outcome) {
  if (streampb::BatchOutcome_IsValid(outcome)) {
    return streampb::BatchOutcome_Name(static_cast<streampb::BatchOutcome>(outcome));
  }
  return std::to_string(outcome);
}

}  // namespace

// Borrows the scratch resources, runs the real work and ends the span with the resulting error, if
// there is one. The inner method reports failures as a returned result, so its early exits still
// come back here and the resources reach the pool again.
core::Task<core::Result<ProduceWithOffsetResponse>> ProduceHandler::ProduceWithOffset(
    core::Context ctx, instrumentation::Scope scope, ProduceWithOffsetRequest req) {
  auto started = instrumentation::Tracer()->Start(ctx, "kafka_handle_produce_with_offset");
  core::Context sctx = started.first;
  auto span = started.second;
  std::unique_ptr<ProduceResources> res = resources_->Get();
  // An earlier request may have stopped halfway and left records or counts behind, so the scratch
  // state is reset before use.
  res->Reset();
  auto out = co_await ProduceWithOffsetIn(sctx, scope, req, *res);
  resources_->Put(std::move(res));
  instrumentation::EndSpan(span, out.ok() ? core::Error() : out.error());
  co_return out;
}

// An error result refuses the whole request, while a failure of a single partition travels as an
// Outcome inside a successful response. Every topic is checked and converted before the one submit
// call, so an error from the first loop means nothing was submitted.
core::Task<core::Result<ProduceWithOffsetResponse>> ProduceHandler::ProduceWithOffsetIn(
    core::Context ctx, instrumentation::Scope scope, const ProduceWithOffsetRequest& req,
    ProduceResources& res) {
  ProduceWithOffsetResponse resp;
  int64_t total = 0;
  // A partition named twice would make the offsets of one entry be read for the other.
  {
    // Example: if a/0 came twice, with 3 records and then 2, the saved count would be overwritten
    // with 2, and the second entry would read slot 2, which belongs to the first. A topic may
    // still be listed twice with different partitions.
    std::set<std::pair<std::string_view, int32_t>> seen;  // the request's own names
    for (const auto& t : req.Topics) {
      for (const auto& p : t.Partitions) {
        if (!seen.emplace(t.Topic, p.Partition).second) {
          co_return core::Error(Sprintf(
              "topic:%s partition:%d appears more than once in the request", t.Topic, p.Partition));
        }
      }
    }
  }

  for (const auto& topic : req.Topics) {
    auto got = co_await d_.Topics->Get(ctx, topic.Topic);
    if (!got.ok()) {
      const auto* v = core::As<xerrors::VyreError>(got.error());
      if (v != nullptr && v->Err != nullptr && v->Err->Code() == kResourceNotFound) {
        co_return core::Error(Sprintf("topic:%s does not exist", topic.Topic));
      }
      co_return core::Error(Sprintf("error getting metadata cache entry for topic:%s err:%s",
                                    topic.Topic, got.error().message()));
    }
    TopicEntry entry = std::move(got).value();
    // Submitted, a partition the topic lacks would fail the whole file it shares with other
    // requests; a cached description may predate added partitions, so it is reloaded once.
    if (MissingPartition(topic, *entry.Description)) {
      // The token has to be dropped before the second Get, or the same cached description could be
      // served again.
      d_.Topics->DeleteToken(entry.Token);
      auto again = co_await d_.Topics->Get(ctx, topic.Topic);
      if (!again.ok()) {
        co_return core::Error(Sprintf("error getting metadata cache entry for topic:%s err:%s",
                                      topic.Topic, again.error().message()));
      }
      entry = std::move(again).value();
      if (std::optional<int32_t> missing = MissingPartition(topic, *entry.Description)) {
        co_return core::Error(
            Sprintf("topic:%s partition:%d does not exist", topic.Topic, *missing));
      }
    }
    res.topicToCacheTokens[topic.Topic] = entry.Token;
    // Bound only after the possible reload above, because entry may have been replaced and its
    // earlier description with it.
    const streampb::DescribeStreamResponse& desc = *entry.Description;
    const streampb::StreamConfiguration* cfg =
        desc.has_configuration() ? &desc.configuration() : nullptr;
    std::string cleanup_policy = stream::pb::CleanupPolicy(cfg);
    // Emptied per topic, so the ordering check below, which compares shard numbers only, never
    // matches partition 0 of one topic with partition 0 of another.
    res.topicRecords.clear();

    for (const auto& part : topic.Partitions) {
      if (part.Records.empty()) co_return Violation("empty partitions not supported");
      TopicPartition tp{topic.Topic, part.Partition};
      int64_t log_append_ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(clock_.WallNow().time_since_epoch())
              .count();
      size_t slots = 0;
      for (const auto& r : part.Records) slots += r.Zir.Headers.size();
      // The header total is reserved up front and taken record by record; the check after the loop
      // confirms that both add up to the same number.
      res.headers.Prepare(slots);
      int64_t uncompressed = 0;
      for (const auto& r : part.Records) {
        if (auto ke =
                ValidateKey(!r.Zir.Key.has_value(), cleanup_policy, topic.Topic, part.Partition)) {
          co_return ke->AsError();
        }
        if (part.Partition == -1) co_return core::Error("record contains invalid partition");
        uncompressed += static_cast<int64_t>(r.Zir.Key ? r.Zir.Key->size() : 0) +
                        static_cast<int64_t>(r.Zir.Value ? r.Zir.Value->size() : 0);
        res.headers.Take(r.Zir.Headers.size());
        // Zero is a valid offset; only negative values are refused.
        if (r.ExpectedRecordOffset < 0 || part.FetchOffset < 0) {
          co_return Violation("invalid offsets for produce with offset");
        }
        stream::segment::Record rec;
        rec.Key = r.Zir.Key;
        rec.Value = r.Zir.Value;
        rec.Headers = r.Zir.Headers;
        rec.Timestamp = r.Zir.Timestamp;
        if (r.Zir.Attrs & 0x80) {
          rec.TimestampType = static_cast<segmentpb::TimestampType>(-1);
        } else {
          rec.TimestampType =
              (r.Zir.Attrs & 0x08) ? segmentpb::LOG_APPEND_TIME : segmentpb::CREATE_TIME;
        }
        rec.ExpectedRecordOffset = r.ExpectedRecordOffset;
        rec.ExpectedBatchOffset = part.FetchOffset;
        rec.StreamID = desc.stream_id();
        rec.ShardID = static_cast<uint32_t>(part.Partition);
        // In Kafka, -1 marks a record without a producer id, epoch or sequence, so these records
        // carry no idempotent producer state.
        rec.ProducerID = -1;
        rec.ProducerEpoch = -1;
        rec.FirstSequence = -1;
        // Within a partition the batch offset must stay the same and record offsets must rise
        // strictly. Gaps are allowed: 10, 11, 15 passes, while 10, 10 or 11, 10 is refused.
        if (!res.topicRecords.empty() && res.topicRecords.back().ShardID == rec.ShardID) {
          const auto& last = res.topicRecords.back();
          if (last.ExpectedBatchOffset != rec.ExpectedBatchOffset) {
            co_return Violation("invalid expected batch offset for records");
          }
          if (rec.ExpectedRecordOffset <= last.ExpectedRecordOffset) {
            co_return Violation("invalid expected record offset for records");
          }
        }
        res.topicRecords.push_back(std::move(rec));
      }
      if (res.headers.Used() != res.headers.Prepared()) {
        co_return Violation(
            Sprintf("expected to use %d headers from header pool, but only used: %d",
                    res.headers.Prepared(), res.headers.Used()));
      }
      int64_t n = static_cast<int64_t>(part.Records.size());
      // This count later tells the response loop how many result slots belong to the partition.
      res.numRecordsPerPartition[tp] = n;
      res.logAppendTimestampsMs[tp] = log_append_ms;
      res.uncompressedBytesPerPartition[tp] = uncompressed;
      res.compressedBytesPerPartition[tp] = uncompressed;
      total += n;
    }
    // Appending keeps request order, which the response loop depends on when it matches slots to
    // partitions.
    for (auto& rec : res.topicRecords) res.srb.Records.push_back(std::move(rec));
    res.topicRecords.clear();
    res.srb.MetadataCacheTokens[desc.stream_id()] = entry.Token;
  }

  // This fault point sits before the submit, so a fault injected here fails the request with
  // nothing written.
  core::Task<core::Error> fault_point =
      chaos::MaybeFaultAsync(chaos::FaultKafkaProduce, ctx, clock_);
  if (core::Error fault = co_await std::move(fault_point)) {
    co_return types::ErrKafkaStorageError.WithSubError(fault.message()).AsError();
  }
  // Partitions without records were refused above, so a zero total means that the request named no
  // partitions at all. The response then has no topics, even if the request listed some.
  if (total == 0) co_return resp;
  if (res.srb.Records.empty()) co_return Violation("no records to submit in ProduceWithOffset");

  core::TimePoint submitted_at = clock_.Now();
  auto submitted = co_await d_.Batcher->SubmitForKafka(ctx, std::move(res.srb), std::nullopt);
  // The batch was moved out, so a fresh one is put in its place before the resources can go back
  // to the pool.
  res.srb = SubmitBatch{};
  if (!submitted.ok()) {
    co_return core::Error(Sprintf("error submitting batch: %s: %s", submitted.error().message(),
                                  core::FormatDuration(clock_.Now() - submitted_at)));
  }
  SubmitResult sub = std::move(submitted).value();
  if (sub.Offsets.empty()) {
    xerrors::FormatInvariantViolation("returned empty offsets but not error");
    co_return core::Error("returned empty offsets but not error");
  }
  // Offsets come per record, not per partition, so their number must equal the total; otherwise
  // the index walk below would assign results to the wrong partitions.
  if (static_cast<int64_t>(sub.Offsets.size()) != total) {
    std::string v = xerrors::FormatInvariantViolation(
        Sprintf("returned different number of offsets(%d) to the number of submitted records(%d)",
                sub.Offsets.size(), total));
    scope.Logger().Error(ctx, v);
    co_return core::Error(v);
  }
  if (sub.Offsets.size() != sub.FirstOffsets.size()) {
    co_return core::Error(xerrors::FormatInvariantViolation(
        Sprintf("returned different number of offsets(%d) and first-offsets(%d)",
                sub.Offsets.size(), sub.FirstOffsets.size())));
  }
  if (sub.Offsets.size() != sub.Outcomes.size()) {
    xerrors::FormatInvariantViolation(
        Sprintf("returned different number of offsets(%d) and outcomes(%d)", sub.Offsets.size(),
                sub.Outcomes.size()));
    co_return types::ErrBrokerNotAvailable.AsError();
  }

  const bool high_card = config_.EnableHighCardinalityMetrics;
  const instrumentation::MetricsScope& metrics = MetricsOf(scope);
  // Index of the current partition's first record in the flat result arrays. With partitions of 3,
  // 2 and 4 records it takes the values 0, 3 and 5.
  size_t i = 0;
  for (const auto& topic : req.Topics) {
    auto& tr = resp.Topics.emplace_back();
    tr.Topic = topic.Topic;
    for (const auto& part : topic.Partitions) {
      TopicPartition tp{topic.Topic, part.Partition};
      auto count_it = res.numRecordsPerPartition.find(tp);
      // Checking the index against Outcomes also covers Offsets, since both were found to have the
      // same size.
      if (count_it == res.numRecordsPerPartition.end() || i >= sub.Outcomes.size()) {
        std::string v = xerrors::FormatInvariantViolation(
            Sprintf("number of records in request topic(%s) partition(%d) was not recorded",
                    topic.Topic, part.Partition));
        scope.Logger().Error(ctx, v);
        co_return core::Error(v);
      }
      ProduceWithOffsetTopicPartitionRespone pe;
      pe.Partition = part.Partition;
      // The outcome of the first record stands for the whole partition; the slots of its other
      // records are not read.
      pe.Outcome = sub.Outcomes[i];
      switch (pe.Outcome) {
        case streampb::OUTCOME_SUCCESS: {
          pe.Offset = sub.Offsets[i];
          int64_t unc = res.uncompressedBytesPerPartition[tp];
          res.successfulUncompressedBytesTotal += unc;
          res.successfulCompressedBytesTotal += res.compressedBytesPerPartition[tp];
          if (high_card) {
            auto tags = utils::KafkaTopicTags(topic.Topic);
            metrics.DistributionRaw("agent_kafka_produce_with_offset_uncompressed_bytes", tags,
                                    static_cast<double>(unc),
                                    instrumentation::RequestBytesBucketSet());
            metrics.IncCounterRaw("agent_kafka_produce_with_offset_uncompressed_bytes_counter",
                                  tags, unc);
          }
          break;
        }
        // A deleted stream or an unexpected fetch offset does not fail the request: the partition
        // reports its outcome with offset 0, adds nothing to the byte totals, and the loop goes
        // on.
        case streampb::OUTCOME_STREAM_DELETED:
          DropDeletedStream(ctx, scope, res, topic.Topic);
          pe.Offset = 0;
          break;
        case streampb::OUTCOME_UNEXPECTED_FETCH_OFFSET:
          pe.Offset = 0;
          break;
        default:
          co_return Violation(Sprintf("invalid batch outcome for produce with offset: %s",
                                      OutcomeText(pe.Outcome)));
      }
      i += static_cast<size_t>(count_it->second);
      tr.Partitions.push_back(pe);
    }
  }

  // Unlike the earlier fault point, this one runs after the submit, so the caller can get an error
  // although records were already accepted.
  core::Task<core::Error> committed_fault_point =
      chaos::MaybeFaultAsync(chaos::FaultKafkaProduce, ctx, clock_);
  if (core::Error fault = co_await std::move(committed_fault_point)) {
    co_return fault;
  }
  // The same metrics were already emitted per topic when high cardinality is on; otherwise one
  // untagged sum over the successful partitions is emitted here.
  if (!high_card) {
    instrumentation::TagSet none;
    metrics.DistributionRaw("agent_kafka_produce_with_offset_uncompressed_bytes", none,
                            static_cast<double>(res.successfulUncompressedBytesTotal),
                            instrumentation::RequestBytesBucketSet());
    metrics.IncCounterRaw("agent_kafka_produce_with_offset_uncompressed_bytes_counter", none,
                          res.successfulUncompressedBytesTotal);
  }
  co_return resp;
}

}  // namespace vt::kafka::agent::produce
