#pragma once

// The client's own errors: fixed values compared by identity, records that carry context, and
// the classification of failures that came from a connection, a dial or the caller's context
// rather than from a broker's error code (those are in zolvane/pkg/kerr).

#include <cstdint>
#include <string>

#include "pkg/core/error.h"

namespace zolvane::zir {

using vt::core::Error;

// Fixed errors; each call returns the same value.
const Error& errUnknownBroker();             // "unknown broker"
const Error& errChosenBrokerDead();          // a request on a broker handle that was stopped
const Error& errCorrelationIDMismatch();     // "correlation ID mismatch"
const Error& errUnknownRequestKey();         // "request key is unknown"
const Error& errBrokerTooOld();              // the broker said it cannot handle the request
const Error& errNotGroup();                  // a group call on a client without a group
const Error& errNotTransactional();          // a transaction on a non-transactional client
const Error& errNoProducerIDForTxn();        // a transaction on a client without a producer ID
const Error& errNotInTransaction();          // a transactional record outside a transaction
const Error& errNoTopic();                   // a record with no topic and no default topic
const Error& errPurged();                    // "topic purged while buffered"
const Error& errMissingMetadataPartition();  // a partition in use vanished from metadata
const Error& errNoCommittedOffset();         // "partition has no prior committed offset"
const Error& errReloadProducerID();          // "producer id needs reloading"
// A coordinator key that no FindCoordinator answer names.
const Error& errCoordinatorNotReturned();
const Error& ErrRecordTimeout();
const Error& ErrRecordRetries();
const Error& ErrMaxBuffered();
const Error& ErrAborting();
const Error& ErrClientClosed();  // "client closed"
// Records failed although their broker may hold them (a request was written and not answered).
const Error& ErrRecordsMayBeStored();

// The producer ID could not be loaded; wraps err (which may be absent).
struct errProducerIDLoadFail final : vt::core::ErrorPayload {
  Error err;
  static Error New(Error err);
};

// The broker closed the connection at once: after the dial (kind firstReadTLS, usually TLS on
// one side only) or before the first response (kind firstReadSASL, usually missing SASL).
// Wraps the end-of-stream error.
inline constexpr uint8_t firstReadSASL = 0;
inline constexpr uint8_t firstReadTLS = 1;
struct ErrFirstReadEOF final : vt::core::ErrorPayload {
  uint8_t kind = firstReadSASL;
  Error err;
  static Error New(uint8_t kind, Error err);
};

// A consumer found records lost; wraps nothing.
struct ErrDataLoss final : vt::core::ErrorPayload {
  std::string Topic;
  int32_t Partition = 0;
  int64_t ConsumedTo = 0;
  int64_t ResetTo = 0;
  static Error New(std::string topic, int32_t partition, int64_t consumed_to, int64_t reset_to);
};

inline constexpr int32_t unknownControllerID = -1;
// A broker named a controller it did not list; wraps nothing.
struct errUnknownController final : vt::core::ErrorPayload {
  int32_t id = unknownControllerID;
  static Error New(int32_t id);
};

// What a coordinator is looked up for: a group or a transactional ID.
inline constexpr int8_t coordinatorTypeGroup = 0;
inline constexpr int8_t coordinatorTypeTxn = 1;
struct coordinatorKey {
  std::string name;
  int8_t typ = coordinatorTypeGroup;
  bool operator==(const coordinatorKey&) const = default;
  auto operator<=>(const coordinatorKey&) const = default;
};

// A broker named a coordinator it did not list; wraps nothing.
struct errUnknownCoordinator final : vt::core::ErrorPayload {
  int32_t coordinator = 0;
  coordinatorKey key;
  static Error New(int32_t coordinator, coordinatorKey key);
};

// Joining the group session failed; wraps err.
struct ErrGroupSession final : vt::core::ErrorPayload {
  Error err;
  static Error New(Error err);
};

// A response body that did not decode; wraps the codec's error. The fields decoded before the
// failure (the leading error code, say) are still in the response.
struct errResponseDecode final : vt::core::ErrorPayload {
  static Error New(Error cause);
};

// Whether a request that failed below the protocol level may be issued again.
bool isRetryableBrokerErr(const Error& err);
// A dial that failed other than by running out of time (a refused connection, say).
bool isDialNonTimeoutErr(const Error& err);
// Cancellation or an ended deadline of a context.
bool isContextErr(const Error& err);
// An unknown broker, or a network failure not caused by the caller's context: the request may
// move on to another broker.
bool isSkippableBrokerErr(const Error& err);

}  // namespace zolvane::zir
