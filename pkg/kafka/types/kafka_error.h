#pragma once

#include <any>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "pkg/core/error.h"

namespace vt::kafka::types {

// A failure a Kafka client is meant to see: a protocol error code with its standard description,
// an optional detail (the sub-error), optional metadata and a no-op flag. Immutable: the With*
// operations return changed copies. Errors are told apart by code. Copies share their texts: an
// error is copied for each partition of a request it answers.
class KafkaError {
 public:
  KafkaError(int16_t code, std::string message)
      : code_(code), message_(std::make_shared<const std::string>(std::move(message))) {}

  int16_t Code() const { return code_; }
  const std::string& Message() const { return *message_; }
  const std::string& SubError() const;
  // "Kafka Error %d: %s", then "\nSub Error: %s" when a sub-error is set.
  std::string Error() const;
  bool IsNoOp() const { return noop_; }
  const std::shared_ptr<const std::any>& Metadata() const { return metadata_; }

  KafkaError WithMetadata(std::any value) const;
  KafkaError WithNoOp(bool noop) const;
  KafkaError WithSubError(std::string text) const;
  // The sub-error becomes "<text>: <previous sub-error>".
  KafkaError WrapSubError(const std::string& text) const;

  // As an ordinary error; As<KafkaErrorPayload> finds it again.
  core::Error AsError() const;

 private:
  bool noop_ = false;
  int16_t code_;
  std::shared_ptr<const std::string> message_;
  std::shared_ptr<const std::string> sub_err_;  // null: none
  std::shared_ptr<const std::any> metadata_;
};

struct KafkaErrorPayload : core::ErrorPayload {
  explicit KafkaErrorPayload(KafkaError e) : err(std::move(e)) {}
  KafkaError err;
};

// The Kafka error an error chain carries, if any.
std::optional<KafkaError> FindKafkaError(const core::Error& err);

extern const KafkaError ErrOffsetOutOfRange;
extern const KafkaError ErrCorruptMessage;
extern const KafkaError ErrUnknownTopicOrPartition;
extern const KafkaError ErrInvalidFetchSize;
extern const KafkaError ErrRequestTimedOut;
extern const KafkaError ErrBrokerNotAvailable;
extern const KafkaError ErrMessageTooLarge;
extern const KafkaError ErrOffsetMetadataTooLarge;
extern const KafkaError ErrInvalidTopic;
extern const KafkaError ErrInvalidRequiredAcks;
extern const KafkaError ErrIllegalGeneration;
extern const KafkaError ErrInconsistentGroupProtocol;
extern const KafkaError ErrInvalidGroupId;
extern const KafkaError ErrUnknownMemberId;
extern const KafkaError ErrInvalidSessionTimeout;
extern const KafkaError ErrRebalanceInProgress;
extern const KafkaError ErrTopicAuthorizationFailed;
extern const KafkaError ErrGroupAuthorizationFailed;
extern const KafkaError ErrInvalidConfig;
extern const KafkaError ErrInvalidRequest;
extern const KafkaError ErrOutOfOrderSequenceNumber;
extern const KafkaError ErrDuplicateSequenceNumber;
extern const KafkaError ErrInvalidProducerEpoch;
extern const KafkaError ErrInvalidTxnState;
extern const KafkaError ErrInvalidProducerIdMapping;
extern const KafkaError ErrInvalidTransactionTimeout;
extern const KafkaError ErrConcurrentTransactions;
extern const KafkaError ErrKafkaStorageError;
extern const KafkaError ErrSaslAuthenticationFailed;
extern const KafkaError ErrUnknownProducerId;
extern const KafkaError ErrNonEmptyGroup;
extern const KafkaError ErrGroupIdNotFound;
extern const KafkaError ErrUnsupportedCompressionType;
extern const KafkaError ErrMemberIdRequired;
extern const KafkaError ErrGroupMaxSizeReached;
extern const KafkaError ErrFencedInstanceId;
extern const KafkaError ErrInvalidRecord;
extern const KafkaError ErrUnstableOffsetCommit;
extern const KafkaError ErrThrottlingQuotaExceeded;
extern const KafkaError ErrProducerFenced;
extern const KafkaError ErrUnknownTopicId;
extern const KafkaError ErrTransactionalIdNotFound;
extern const KafkaError ErrSchemaValidationErr;

// The cause recorded when the server closes a connection to rebalance clients.
const core::Error& ErrCloseForBalancing();

// Translates a control-plane failure: the Kafka error for the stream-service error the chain
// carries (its message as sub-error), or no Kafka error and the error unchanged.
std::pair<std::optional<KafkaError>, core::Error> VyreToKafkaError(const core::Error& err);
// The mapping of a stream-service error code alone.
const KafkaError& KafkaErrorForStreamCode(int32_t code);

}  // namespace vt::kafka::types
