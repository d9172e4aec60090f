/*
 * Defines the Kafka errors clients are answered with and moves them between three forms: a
 * KafkaError value, an ordinary core::Error carrying it as payload, and the numeric codes of the
 * stream service. The constants are shared prototypes; the With* methods copy one and replace a
 * single field, so adding detail never alters the constant. A control-plane failure goes through
 * VyreToKafkaError, which picks a constant by code and attaches the message. AsError and
 * FindKafkaError form the round trip through code that handles only core::Error.
 */
#include "pkg/kafka/types/kafka_error.h"

#include "pkg/core/sprintf.h"
#include "pkg/xerrors/vyre_error.h"

namespace vt::kafka::types {

// Returns a reference in both cases, so the empty text needs an object that outlives the call. It
// is allocated once and never deleted, which keeps it valid even while static objects are
// destroyed at exit. A sub-error that is set lives as long as some copy still shares the string.
const std::string& KafkaError::SubError() const {
  static const std::string* none = new std::string();
  return sub_err_ ? *sub_err_ : *none;
}

// Tests the text and not the pointer, so a sub-error set to "" prints like none at all.
std::string KafkaError::Error() const {
  const std::string& sub = SubError();
  if (sub.empty()) return core::Sprintf("Kafka Error %d: %s", code_, *message_);
  return core::Sprintf("Kafka Error %d: %s\nSub Error: %s", code_, *message_, sub);
}

// The copy shares message and sub-error with the original and replaces just the metadata pointer.
// Readers must any_cast to the exact type stored here.
KafkaError KafkaError::WithMetadata(std::any value) const {
  KafkaError c = *this;
  c.metadata_ = std::make_shared<const std::any>(std::move(value));
  return c;
}

KafkaError KafkaError::WithNoOp(bool noop) const {
  KafkaError c = *this;
  c.noop_ = noop;
  return c;
}

KafkaError KafkaError::WithSubError(std::string text) const {
  KafkaError c = *this;
  c.sub_err_ = std::make_shared<const std::string>(std::move(text));
  return c;
}

// New context goes in front: "read" around "bucket down" gives "read: bucket down". Without an
// earlier sub-error the separator stays, so "t" gives "t: ".
KafkaError KafkaError::WrapSubError(const std::string& text) const {
  KafkaError c = *this;
  c.sub_err_ = std::make_shared<const std::string>(core::Sprintf("%s: %s", text, SubError()));
  return c;
}

// The text is rendered now, while the payload keeps the full value, so code, metadata and no-op
// flag can still be read back later.
core::Error KafkaError::AsError() const {
  return core::Error::WithPayload(Error(), std::make_shared<KafkaErrorPayload>(*this));
}

// Returns a copy, so the result does not depend on the lifetime of err.
std::optional<KafkaError> FindKafkaError(const core::Error& err) {
  if (const auto* p = core::As<KafkaErrorPayload>(err)) return p->err;
  return std::nullopt;
}

// These constants are constructed at start-up, and the order between source files is not fixed, so
// a static initializer elsewhere must not read them. The number is the Kafka protocol code;
// changing it changes what clients see.
const KafkaError ErrOffsetOutOfRange(
    1, "The requested offset is not within the range of offsets maintained by the server.");
const KafkaError ErrCorruptMessage(
    2,
    "This message has failed its CRC checksum, exceeds the valid size, has a null key for a "
    "compacted topic, or is otherwise corrupt.");
const KafkaError ErrUnknownTopicOrPartition(3, "This server does not host this topic-partition.");
const KafkaError ErrInvalidFetchSize(4, "The requested fetch size is invalid.");
const KafkaError ErrRequestTimedOut(7, "The request timed out.");
const KafkaError ErrBrokerNotAvailable(8, "The broker is not available.");
const KafkaError ErrMessageTooLarge(
    10, "The request included a message larger than the max message size the server will accept.");
const KafkaError ErrOffsetMetadataTooLarge(
    12, "The metadata field of the offset request was too large.");
const KafkaError ErrInvalidTopic(
    17, "The request attempted to perform an operation on an invalid topic.");
const KafkaError ErrInvalidRequiredAcks(
    21, "Produce request specified an invalid value for required acks.");
const KafkaError ErrIllegalGeneration(22, "Specified group generation id is not valid.");
const KafkaError ErrInconsistentGroupProtocol(
    23,
    "The group member's supported protocols are incompatible with those of existing members or "
    "first group member tried to join with empty protocol type or empty protocol list.");
const KafkaError ErrInvalidGroupId(24, "The configured groupId is invalid.");
const KafkaError ErrUnknownMemberId(25, "The coordinator is not aware of this member.");
const KafkaError ErrInvalidSessionTimeout(
    26,
    "The session timeout is not within the range allowed by the broker (as configured by "
    "group.min.session.timeout.ms and group.max.session.timeout.ms).");
const KafkaError ErrRebalanceInProgress(27, "The group is rebalancing, so a rejoin is needed.");
const KafkaError ErrTopicAuthorizationFailed(29, "Topic authorization failed.");
const KafkaError ErrGroupAuthorizationFailed(30, "Group authorization failed.");
const KafkaError ErrInvalidConfig(40, "Configuration is invalid.");
const KafkaError ErrInvalidRequest(
    42,
    "This most likely occurs because of a request being malformed by the client library or the "
    "message was sent to an incompatible broker. See the broker logs for more details.");
const KafkaError ErrOutOfOrderSequenceNumber(
    45, "The broker received an out of order sequence number.");
const KafkaError ErrDuplicateSequenceNumber(46, "The broker received a duplicate sequence number.");
const KafkaError ErrInvalidProducerEpoch(47, "Producer attempted to produce with an old epoch.");
const KafkaError ErrInvalidTxnState(
    48, "The producer attempted a transactional operation in an invalid state.");
const KafkaError ErrInvalidProducerIdMapping(
    49,
    "The producer attempted to use a producer id which is not currently assigned to its "
    "transactional id.");
const KafkaError ErrInvalidTransactionTimeout(
    50,
    "The transaction timeout is larger than the maximum value allowed by the broker (as "
    "configured by transaction.max.timeout.ms).");
const KafkaError ErrConcurrentTransactions(
    51,
    "The producer attempted to update a transaction while another concurrent operation on the "
    "same transaction was ongoing.");
const KafkaError ErrKafkaStorageError(56, "Disk error when trying to access log file on the disk.");
const KafkaError ErrSaslAuthenticationFailed(58, "SASL Authentication failed.");
const KafkaError ErrUnknownProducerId(
    59,
    "This exception is raised by the broker if it could not locate the producer metadata "
    "associated with the producerId in question. This could happen if, for instance, the "
    "producer's records were deleted because their retention time had elapsed. Once the last "
    "records of the producerId are removed, the producer's metadata is removed from the broker, "
    "and future appends by the producer will return this exception.");
const KafkaError ErrNonEmptyGroup(68, "The group is not empty.");
const KafkaError ErrGroupIdNotFound(69, "The group id does not exist.");
const KafkaError ErrUnsupportedCompressionType(
    76, "The requesting client does not support the compression type of given partition.");
const KafkaError ErrMemberIdRequired(
    79,
    "The group member needs to have a valid member id before actually entering a consumer "
    "group.");
const KafkaError ErrGroupMaxSizeReached(81, "The consumer group has reached its max size.");
const KafkaError ErrFencedInstanceId(
    82,
    "The broker rejected this static consumer since another consumer with the same "
    "group.instance.id has registered with a different member.id.");
const KafkaError ErrInvalidRecord(
    87, "This record has failed the validation on broker and hence will be rejected.");
const KafkaError ErrUnstableOffsetCommit(88, "There are unstable offsets that need to be cleared.");
const KafkaError ErrThrottlingQuotaExceeded(89, "The throttling quota has been exceeded.");
const KafkaError ErrProducerFenced(
    90, "There is a newer producer with the same transactionalId which fences the current one.");
const KafkaError ErrUnknownTopicId(100, "This server does not host this topic ID.");
const KafkaError ErrTransactionalIdNotFound(105, "The transactionalId could not be found.");
const KafkaError ErrSchemaValidationErr(32764, "Failed to validate record with schema registry");

// One heap object, created on first use and never deleted, so all callers get a reference to the
// same error.
const core::Error& ErrCloseForBalancing() {
  static const core::Error* e =
      new core::Error("closed for enforcing load balancing through reconnect");
  return *e;
}

// The input is numbered by the stream service, not by Kafka: 10 here gives Kafka code 25, while
// Kafka's own 10 is ErrMessageTooLarge. Passing a Kafka code would give a plausible but wrong
// answer. The result refers to a constant in this file.
const KafkaError& KafkaErrorForStreamCode(int32_t code) {
  switch (code) {
    case 4:
      return ErrInvalidRequest;
    case 10:
      return ErrUnknownMemberId;
    case 11:
      return ErrInconsistentGroupProtocol;
    case 12:
      return ErrIllegalGeneration;
    case 13:
      return ErrInvalidGroupId;
    case 14:
      return ErrRequestTimedOut;
    case 15:
      return ErrRebalanceInProgress;
    case 16:
      return ErrNonEmptyGroup;
    case 17:
      return ErrInvalidSessionTimeout;
    case 18:
      return ErrGroupMaxSizeReached;
    case 19:
      return ErrFencedInstanceId;
    case 20:
      return ErrMemberIdRequired;
    case 27:
      return ErrOffsetMetadataTooLarge;
    case 28:
      // Shares its result with 18, so the original code cannot be recovered from the Kafka error.
      return ErrGroupMaxSizeReached;
    case 30:
      return ErrInvalidTransactionTimeout;
    case 31:
      return ErrConcurrentTransactions;
    case 32:
      return ErrInvalidTxnState;
    case 33:
      return ErrTransactionalIdNotFound;
    case 34:
      return ErrUnstableOffsetCommit;
    case 35:
      return ErrInvalidProducerIdMapping;
    case 36:
      return ErrKafkaStorageError;
    case 37:
      return ErrGroupIdNotFound;
    // Codes without a case, such as 0, 21, 29 or -1, become a storage error just like 36, so a new
    // service code needs its own case to be reported as anything else.
    default:
      return ErrKafkaStorageError;
  }
}

// A translated failure comes back with an empty second half; otherwise the first half is empty and
// err is passed through, so callers should test the first.
std::pair<std::optional<KafkaError>, core::Error> VyreToKafkaError(const core::Error& err) {
  const auto* vyre = core::As<xerrors::VyreError>(err);
  // A VyreError may hold no inner error, and then there is no code to map.
  if (vyre == nullptr || !vyre->Err) return {std::nullopt, err};
  const int32_t code = vyre->Err->Code();
  const std::string message = vyre->Err->Message();
  KafkaError k = KafkaErrorForStreamCode(code).WithSubError(message);
  // Here the message is also stored as metadata, as a std::string: for "member-7" both places hold
  // "member-7". A later WrapSubError prefixes the sub-error, but the metadata keeps the bare text.
  if (code == 20) k = k.WithMetadata(message);
  return {k, core::Error()};
}

}  // namespace vt::kafka::types
