#pragma once

// What the Produce path needs of its neighbours: the produce batcher, the topic metadata cache
// and the schema validation of one key or value. The agent's adapters over the real components
// implement these; the tests use fakes.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/cache/cache.h"
#include "pkg/core/context.h"
#include "pkg/core/executor.h"
#include "pkg/core/result.h"
#include "pkg/futures/future.h"
#include "pkg/stream/pb/stream.pb.h"
#include "pkg/stream/segment/builder.h"

namespace vt::kafka::agent::produce {

// Resolved once a request's records are queued in the batcher (the connection may then read its
// next request); resolving it again is harmless.
using SequencingPromise = futures::Future<bool>;

// One submission: every record of a request, in request order, with the metadata-cache token
// of each stream's description.
struct SubmitBatch {
  std::map<uint32_t, cache::Token> MetadataCacheTokens;
  std::vector<stream::segment::Record> Records;
};

// One entry per submitted record, in submission order.
struct SubmitResult {
  std::vector<uint64_t> Offsets;
  std::vector<uint64_t> FirstOffsets;
  std::vector<int32_t> Outcomes;  // streampb::BatchOutcome
};

class ProduceBatcher {
 public:
  virtual ~ProduceBatcher() = default;
  // Whether in-flight work is over a limit, and which limit: 1 bytes, 2 records,
  // 3 client batches, 4 files (0 none).
  virtual std::pair<bool, int> ShouldBackpressure() = 0;
  // Takes the records over, resolves `sequenced` (when given) once they are queued, and returns
  // once the file holding them is committed; fails when ctx ends first.
  virtual core::Task<core::Result<SubmitResult>> SubmitForKafka(
      core::Context ctx, SubmitBatch batch, std::optional<SequencingPromise> sequenced) = 0;
};

// A topic's cached description with the token of the cache entry.
struct TopicEntry {
  cache::Token Token = 0;
  std::shared_ptr<const streampb::DescribeStreamResponse> Description;
};

class TopicResolver {
 public:
  virtual ~TopicResolver() = default;
  // The description of the topic; a missing topic is an error carrying the stream-service
  // RESOURCE_NOT_FOUND_ERROR code (xerrors::VyreError).
  virtual core::Task<core::Result<TopicEntry>> Get(core::Context ctx, std::string topic) = 0;
  // Drops the entry the token was issued for, so that the next Get reloads it.
  virtual void DeleteToken(cache::Token token) = 0;
};

// The outcome of checking one key or value against the schema its framing names.
struct SchemaValidation {
  // "no schema ID", "invalid magic byte", "schema not found", "valid record", "invalid record"
  // (or another text alongside an error).
  std::string Outcome;
  core::Error Err;
  std::string Subject;
};
inline constexpr std::string_view kValidRecordOutcome = "valid record";

class SchemaValidator {
 public:
  virtual ~SchemaValidator() = default;
  virtual core::Task<SchemaValidation> ValidateRecord(core::Context ctx,
                                                      std::string subject_name_strategy,
                                                      std::string topic, bool is_key,
                                                      std::string bytes) = 0;
};

}  // namespace vt::kafka::agent::produce
