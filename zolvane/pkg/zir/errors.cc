/*
 * Builds the client's error values and sorts failures into the classes that decide whether a
 * request is tried again or moved to another broker. Fixed errors are single objects matched by
 * identity, while the New functions wrap a typed payload that As can find, with the underlying
 * cause attached where there is one. The classifiers only read that chain of payloads and causes.
 * Their tests overlap, so the order of the checks in isRetryableBrokerErr is part of its result.
 */
#include "zolvane/pkg/zir/errors.h"

#include <memory>

#include "pkg/core/sprintf.h"
#include "zolvane/pkg/zir/net_errors.h"

namespace zolvane::zir {

namespace {

// Fixed errors are never destroyed: tasks still running at exit may hold them.
const Error& Fixed(const char* text) { return *new Error(text); }

}  // namespace

// The function-local static runs Fixed once, even when several threads make the first call. Is
// depends on getting that same object each time.
#define ZIR_FIXED(name, text)            \
  const Error& name() {                  \
    static const Error& e = Fixed(text); \
    return e;                            \
  }

ZIR_FIXED(errUnknownBroker, "unknown broker")
ZIR_FIXED(errChosenBrokerDead,
          "the internal broker struct chosen to issue this request has died--either the broker "
          "id is migrating or no longer exists")
ZIR_FIXED(errCorrelationIDMismatch, "correlation ID mismatch")
ZIR_FIXED(errUnknownRequestKey, "request key is unknown")
ZIR_FIXED(errBrokerTooOld,
          "broker is too old; the broker has already indicated it will not know how to handle "
          "the request")
ZIR_FIXED(errNotGroup, "invalid group function call when not assigned a group")
ZIR_FIXED(errNotTransactional,
          "invalid attempt to begin a transaction with a non-transactional client")
ZIR_FIXED(errNoProducerIDForTxn,
          "cannot begin a transaction without a producer ID: the cluster issued none (it does not "
          "support InitProducerID, or the client is pinned to versions before it)")
ZIR_FIXED(errNotInTransaction, "cannot produce record transactionally if not in a transaction")
ZIR_FIXED(errNoTopic, "cannot produce record with no topic and no default topic")
ZIR_FIXED(errPurged, "topic purged while buffered")
ZIR_FIXED(errMissingMetadataPartition,
          "metadata update is missing a partition that we were previously using")
ZIR_FIXED(errNoCommittedOffset, "partition has no prior committed offset")
ZIR_FIXED(errReloadProducerID, "producer id needs reloading")
ZIR_FIXED(errCoordinatorNotReturned, "coordinator was not returned in broker response")
ZIR_FIXED(ErrRecordTimeout, "records have timed out before they were able to be produced")
ZIR_FIXED(ErrRecordRetries, "record failed after being retried too many times")
ZIR_FIXED(ErrMaxBuffered, "the maximum amount of records are buffered, cannot buffer more")
ZIR_FIXED(ErrAborting, "client is aborting buffered records")
ZIR_FIXED(ErrClientClosed, "client closed")
ZIR_FIXED(ErrRecordsMayBeStored,
          "records failed after a request carrying them went unanswered; the broker may have "
          "stored them")

#undef ZIR_FIXED

Error errProducerIDLoadFail::New(Error err) {
  auto p = std::make_shared<errProducerIDLoadFail>();
  // Copied rather than moved, because err is read again for the text and then handed over as the
  // cause.
  p->err = err;
  std::string text = "unable to initialize a producer ID due to request failures";
  // An absent err leaves the text without a trailing colon; an err saying boom gives "...request
  // failures: boom".
  if (err) text += ": " + err.message();
  return Error::WithPayload(std::move(text), std::move(p), std::move(err));
}

Error ErrFirstReadEOF::New(uint8_t kind, Error err) {
  auto p = std::make_shared<ErrFirstReadEOF>();
  p->kind = kind;
  p->err = err;
  // Every kind other than firstReadTLS gets the SASL text, so a new kind needs its own branch
  // here.
  std::string text =
      kind == firstReadTLS
          ? "broker closed the connection immediately after a dial, which happens if the client "
            "is using TLS when the broker is not expecting it: is TLS misconfigured on the client "
            "or the broker?"
          : "broker closed the connection immediately after a request was issued, which happens "
            "when SASL is required but not provided: is SASL missing?";
  return Error::WithPayload(std::move(text), std::move(p), std::move(err));
}

Error ErrDataLoss::New(std::string topic, int32_t partition, int64_t consumed_to,
                       int64_t reset_to) {
  auto p = std::make_shared<ErrDataLoss>();
  p->Topic = std::move(topic);
  p->Partition = partition;
  p->ConsumedTo = consumed_to;
  p->ResetTo = reset_to;
  // Formats from p->Topic because topic has already been moved into the payload; the parameter no
  // longer holds the name.
  std::string text = vt::core::Sprintf(
      "topic %s partition %d lost records; the client consumed to offset %d but was reset to "
      "offset %d",
      p->Topic, partition, consumed_to, reset_to);
  return Error::WithPayload(std::move(text), std::move(p));
}

Error errUnknownController::New(int32_t id) {
  auto p = std::make_shared<errUnknownController>();
  p->id = id;
  std::string text =
      id == unknownControllerID
          ? std::string("broker replied that the controller broker is not available")
          : vt::core::Sprintf(
                "broker replied that the controller broker is %d, but did not reply with that "
                "broker in the broker list",
                id);
  return Error::WithPayload(std::move(text), std::move(p));
}

Error errUnknownCoordinator::New(int32_t coordinator, coordinatorKey key) {
  std::string text;
  // The text is built first, while key.name is still intact; the key moves into the payload only
  // after the switch.
  switch (key.typ) {
    case coordinatorTypeGroup:
      text = vt::core::Sprintf(
          "broker replied that group %s has broker coordinator %d, but did not reply with that "
          "broker in the broker list",
          key.name, coordinator);
      break;
    case coordinatorTypeTxn:
      text = vt::core::Sprintf(
          "broker replied that txn id %s has broker coordinator %d, but did not reply with that "
          "broker in the broker list",
          key.name, coordinator);
      break;
    default:
      // key.typ is a plain int8_t, so values beyond the two constants can arrive; name k with type
      // 5 prints "unknown coordinator key k (type 5)".
      text = vt::core::Sprintf(
          "broker replied to an unknown coordinator key %s (type %d) that it has a broker "
          "coordinator %d, but did not reply with that broker in the broker list",
          key.name, key.typ, coordinator);
  }
  auto p = std::make_shared<errUnknownCoordinator>();
  p->coordinator = coordinator;
  p->key = std::move(key);
  return Error::WithPayload(std::move(text), std::move(p));
}

Error errResponseDecode::New(Error cause) {
  // The cause's message is used unchanged, so the text alone does not show the wrapping;
  // As<errResponseDecode> does. It is read before cause is moved.
  std::string text = cause.message();
  return Error::WithPayload(std::move(text), std::make_shared<errResponseDecode>(),
                            std::move(cause));
}

Error ErrGroupSession::New(Error err) {
  auto p = std::make_shared<ErrGroupSession>();
  p->err = err;
  std::string text = "unable to join group session: " + err.message();
  return Error::WithPayload(std::move(text), std::move(p), std::move(err));
}

namespace {

// The first payload along the chain that reports whether it is temporary.
const TemporaryError* FindTemporary(const Error& err) {
  if (!err) return nullptr;
  // A cross-cast: a payload type opts in by also deriving from TemporaryError. The outer payload
  // is asked before its causes, and the first one found ends the search even if it answers false.
  if (const auto* t = dynamic_cast<const TemporaryError*>(err.payload())) return t;
  for (const Error& c : err.causes()) {
    if (const auto* t = FindTemporary(c)) return t;
  }
  return nullptr;
}

}  // namespace

bool isRetryableBrokerErr(const Error& err) {
  if (!err) return false;
  // A system call error is decided here and never reaches the checks below: a refused dial gives
  // false, a connection reset during a read gives true.
  if (vt::core::As<SyscallError>(err) != nullptr) return !isDialNonTimeoutErr(err);
  if (vt::core::Is(err, ErrNetClosed())) return true;
  // Also matches ErrFirstReadEOF when the error it wraps is the end of stream.
  if (vt::core::Is(err, vt::core::ErrEOF())) return true;
  if (vt::core::As<errProducerIDLoadFail>(err) != nullptr) return true;
  if (vt::core::Is(err, errChosenBrokerDead())) return true;
  if (vt::core::Is(err, errCorrelationIDMismatch())) return true;
  if (vt::core::As<errUnknownController>(err) != nullptr) return true;
  if (vt::core::As<errUnknownCoordinator>(err) != nullptr) return true;
  // Reached, for example, by a dial that ended with ErrDeadlineExceeded, which carries no system
  // call error; its Temporary() answer makes it retryable.
  if (const TemporaryError* t = FindTemporary(err)) return t->Temporary();
  return false;
}

bool isDialNonTimeoutErr(const Error& err) {
  const auto* op = vt::core::As<OpError>(err);
  // As gives null when the chain has no OpError, so op is tested first. A reset read has Op "read"
  // and gives false.
  return op != nullptr && op->Op == "dial" && !op->Timeout();
}

bool isContextErr(const Error& err) {
  return vt::core::Is(err, vt::core::ErrCanceled()) ||
         vt::core::Is(err, vt::core::ErrDeadlineExceeded()) ||
         vt::core::Is(err, vt::core::Kind::kCanceled) ||
         vt::core::Is(err, vt::core::Kind::kDeadlineExceeded);
}

bool isSkippableBrokerErr(const Error& err) {
  if (vt::core::Is(err, errUnknownBroker())) return true;
  // A refused dial passes here although isRetryableBrokerErr rejects it: the same broker is not
  // retried, but another may answer. A dial ended by ErrDeadlineExceeded is an OpError too, yet
  // isContextErr holds it back.
  return vt::core::As<OpError>(err) != nullptr && !isContextErr(err);
}

}  // namespace zolvane::zir
