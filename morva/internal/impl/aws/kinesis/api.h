#pragma once

// The Kinesis calls the input and output make, in the service's JSON 1.1 protocol over the
// component's session. Every call is bounded in time and its answer in bytes; a refused call
// fails with the service's exception name attached (ErrorCode).

#include <optional>
#include <string>
#include <vector>

#include "morva/internal/impl/aws/session.h"
#include "pkg/core/context.h"
#include "pkg/core/executor.h"
#include "pkg/core/result.h"

namespace morva::impl::aws::kinesis {

// The exception name of a refused call in the chain ("ExpiredIteratorException", ...), "" when
// the error is not a refusal of the service.
std::string ErrorCode(const vt::core::Error& err);

struct Shard {
  std::string id;
  // The sequence-number range's ending number; none while the shard is open.
  std::optional<std::string> endingSequence;
  bool Open() const {
    return !endingSequence || endingSequence->empty() || *endingSequence == "null";
  }
};

struct Record {
  std::string data, partitionKey, sequenceNumber;
};

struct GetRecordsResult {
  std::vector<Record> records;
  std::string nextIterator;  // empty once a closed shard is read to its end
};

struct PutEntry {
  std::string data, partitionKey, hashKey;  // hashKey empty: none
};

// The outcome of one entry of a PutRecords call, by index: an empty code is success, unless the
// record is `unconfirmed`: the answer counted failed records but held no result for this one, so
// it may not have been written.
struct PutResult {
  std::string errorCode, errorMessage;
  bool unconfirmed = false;
};

class API {
 public:
  explicit API(Session s) : s_(std::move(s)) {}

  // Whether an identifier names a stream by ARN rather than by name.
  static bool IsARN(const std::string& id) { return id.size() >= 4 && id.rfind("arn:", 0) == 0; }

  struct Description {
    std::string arn, status;
  };
  vt::core::Task<vt::core::Result<Description>> DescribeStream(vt::core::Context ctx,
                                                               std::string id);
  // Every shard of the stream, all pages read.
  vt::core::Task<vt::core::Result<std::vector<Shard>>> ListShards(vt::core::Context ctx,
                                                                  std::string arn);
  // type is "AFTER_SEQUENCE_NUMBER" (with a sequence), "TRIM_HORIZON" or "LATEST"; the
  // iterator is empty when the answer carries none.
  vt::core::Task<vt::core::Result<std::string>> GetShardIterator(vt::core::Context ctx,
                                                                 std::string arn, std::string shard,
                                                                 std::string type,
                                                                 std::string sequence);
  vt::core::Task<vt::core::Result<GetRecordsResult>> GetRecords(vt::core::Context ctx,
                                                                std::string arn,
                                                                std::string iterator, int limit);
  vt::core::Task<vt::core::Result<std::vector<PutResult>>> PutRecords(
      vt::core::Context ctx, std::string arn, const std::vector<const PutEntry*>& entries);

 private:
  vt::core::Task<vt::core::Result<std::string>> Call(vt::core::Context ctx, std::string op,
                                                     std::string body, size_t maxAnswer);
  Session s_;
};

}  // namespace morva::impl::aws::kinesis
