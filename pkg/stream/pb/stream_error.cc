#include "pkg/stream/pb/stream_error.h"

#include <algorithm>
#include <chrono>

#include "pkg/stream/pb/wire.h"

namespace vt::stream::pb {

using core::Error;
using streampb::Error_Code;

std::string ProtoStreamError::CodeName() const { return EnumText(err_.code()); }

Error NewStreamError(streampb::Error err) {
  return xerrors::NewVyreError(std::make_shared<const ProtoStreamError>(std::move(err)));
}

const streampb::Error* FindStreamError(const Error& err) {
  const auto* v = core::As<xerrors::VyreError>(err);
  if (!v) return nullptr;
  const auto* p = dynamic_cast<const ProtoStreamError*>(v->Err.get());
  return p ? &p->Proto() : nullptr;
}

int16_t KafkaErrorCode(int code) {
  constexpr int16_t kStorage = 56;
  switch (code) {
    case streampb::Error::INVALID_ARGUMENT_ERROR:
      return 42;  // INVALID_REQUEST
    case streampb::Error::GROUP_MEMBER_UNKOWN_ERROR:
      return 25;  // UNKNOWN_MEMBER_ID
    case streampb::Error::GROUP_INCONSISTENT_PROTOCOLS:
      return 23;  // INCONSISTENT_GROUP_PROTOCOL
    case streampb::Error::GROUP_INVALID_GENERATION:
      return 22;  // ILLEGAL_GENERATION
    case streampb::Error::GROUP_INVALID_GROUP_ID:
      return 24;  // INVALID_GROUP_ID
    case streampb::Error::GROUP_REBALANCE_TIMEOUT:
      return 7;  // REQUEST_TIMED_OUT
    case streampb::Error::GROUP_REBALANCE_IN_PROGRESS:
      return 27;  // REBALANCE_IN_PROGRESS
    case streampb::Error::GROUP_NOT_EMPTY:
      return 68;  // NON_EMPTY_GROUP
    case streampb::Error::GROUP_INVALID_SESSION_TIMEOUT:
      return 26;  // INVALID_SESSION_TIMEOUT
    case streampb::Error::GROUP_MAX_SIZE_REACHED:
    case streampb::Error::GROUPS_MAX_BYTES_REACHED:
      return 81;  // GROUP_MAX_SIZE_REACHED
    case streampb::Error::GROUP_FENCED_INSTANCE_ID:
      return 82;  // FENCED_INSTANCE_ID
    case streampb::Error::GROUP_MEMBER_ID_REQUIRED:
      return 79;  // MEMBER_ID_REQUIRED
    case streampb::Error::GROUP_OFFSET_METADATA_TOO_LARGE:
      return 12;  // OFFSET_METADATA_TOO_LARGE
    case streampb::Error::INVALID_TRANSACTION_TIMEOUT:
      return 50;
    case streampb::Error::CONCURRENT_TRANSACTIONS:
      return 51;
    case streampb::Error::INVALID_TXN_STATE:
      return 48;
    case streampb::Error::TRANSACTIONAL_ID_NOT_FOUND:
      return 105;
    case streampb::Error::UNSTABLE_OFFSET_COMMIT:
      return 88;
    case streampb::Error::INVALID_PRODUCER_ID_MAPPING:
      return 49;
    case streampb::Error::GROUP_ID_NOT_FOUND:
      return 69;
    default:
      return kStorage;
  }
}

std::optional<KafkaError> TranslateToKafka(const Error& err) {
  const auto* v = core::As<xerrors::VyreError>(err);
  if (!v || !v->Err) return std::nullopt;
  return KafkaError{KafkaErrorCode(v->Err->Code()), v->Err->Message()};
}

const streampb::ShardClosedErrorMetadata* ShardClosedMetadata(const streampb::Error& err) {
  if (err.code() != streampb::Error::SHARD_CLOSED_ERROR || !err.has_shard_closed()) return nullptr;
  return &err.shard_closed();
}

StaleTimestampWaitTime StaleTimestampWait(const streampb::Error& err) {
  using std::chrono::milliseconds;
  using std::chrono::nanoseconds;
  if (err.code() != streampb::Error::STALE_TIMESTAMP || !err.has_stale_request()) {
    return {milliseconds(500), true};
  }
  // Staleness is unsigned; clamp so that an absurd value cannot overflow the duration.
  uint64_t stale = std::min<uint64_t>(err.stale_request().staleness_nanos(), uint64_t{1} << 62);
  core::Duration wait = nanoseconds(static_cast<int64_t>(stale)) + milliseconds(5);
  return {std::max<core::Duration>(wait, milliseconds(100)), false};
}

streampb::Error JobFailureError(const Error& job_err) {
  streampb::Error e;
  e.set_code(streampb::Error::INTERNAL_ERROR);
  // The message must be valid UTF-8 or the whole acknowledgement would fail to encode.
  e.set_message(SanitizeUTF8("error running job: " + job_err.message()));
  return e;
}

}  // namespace vt::stream::pb
