#pragma once

// The control plane's failure record (streampb::Error) as it travels through the agent: the
// error values that hold a received Error, and the wait that STALE_TIMESTAMP carries metadata
// for. Kafka clients see these errors translated by kafka::types::VyreToKafkaError.

#include <cstdint>
#include <memory>
#include <string>

#include "pkg/core/error.h"
#include "pkg/core/timefmt.h"
#include "pkg/stream/pb/stream.pb.h"
#include "pkg/xerrors/vyre_error.h"

namespace vt::stream::pb {

// The received Error behind an xerrors::VyreError: the control plane's failure record as the
// stream client hands it to the rest of the agent.
class ProtoStreamError : public xerrors::StreamError {
 public:
  explicit ProtoStreamError(streampb::Error err) : err_(std::move(err)) {}
  int32_t Code() const override { return err_.code(); }
  std::string CodeName() const override;
  std::string Message() const override { return err_.message(); }
  const streampb::Error& Proto() const { return err_; }

 private:
  streampb::Error err_;
};

// The control-plane error value (an xerrors::VyreError) for a received Error; its text is the
// Error's message.
core::Error NewStreamError(streampb::Error err);
// The error value of one failed item of a batched answer (a file of a batched commit): the
// record is held as NewStreamError holds it, and the text is StreamErrorText of the record.
core::Error NewItemStreamError(streampb::Error err);
// `streamclient.StreamError(SHARD_CLOSED_ERROR): "message"`, the message quoted; an unnamed code
// is written as its number.
std::string StreamErrorText(const streampb::Error& err);
// The received Error somewhere along err's chain, or nullptr (also for a VyreError that was not
// built from a received message).
const streampb::Error* FindStreamError(const core::Error& err);

struct StaleTimestampWaitTime {
  core::Duration wait;
  // True when stale_request was missing: the caller reports "stale timestamp error has
  // unexpected metadata: %+v, sleeping default 500ms".
  bool metadata_missing;
};
// How long a group join or sync waits before resending after STALE_TIMESTAMP: staleness_nanos
// plus 5 ms, at least 100 ms; 500 ms when stale_request is missing or err has another code.
StaleTimestampWaitTime StaleTimestampWait(const streampb::Error& err);

// The Error the agent sends for a failed background job: INTERNAL_ERROR with
// "error running job: " followed by the job's error text.
streampb::Error JobFailureError(const core::Error& job_err);

}  // namespace vt::stream::pb
