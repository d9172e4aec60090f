#pragma once

// What plug-ins return to report failures: the well-known error values, the back-off request and
// the batch error saying which messages of a batch failed and why.

#include <cstdint>
#include <functional>
#include <memory>

#include "morva/public/service/message.h"
#include "pkg/core/clock.h"
#include "pkg/core/error.h"

namespace morva::pub::service {

// Compared by identity (vt::core::Is sees through wrapping).
const vt::core::Error& ErrNotConnected();      // "not connected"
const vt::core::Error& ErrEndOfInput();        // "end of input"
const vt::core::Error& ErrEndOfBuffer();       // "end of buffer"
const vt::core::Error& ErrBlockingWrite();     // "a blocking write attempt was aborted"
const vt::core::Error& ErrKeyAlreadyExists();  // "key already exists"
const vt::core::Error& ErrKeyNotFound();       // "key does not exist"

// A connection failure asking for a wait of its own before the next attempt; its text is err's.
vt::core::Error NewErrBackOff(vt::core::Error err, vt::core::Duration wait);
struct BackOffRequest {
  vt::core::Error err;
  vt::core::Duration wait{};
};
// The back-off request err is or wraps, if any.
std::optional<BackOffRequest> AsErrBackOff(const vt::core::Error& err);

// Per-message failures of a batch. Built by one task, then only read.
class BatchError {
 public:
  // The errored batch is the given messages, in order; the general cause is err (a batch error
  // given directly contributes its own cause).
  BatchError(const MessageBatch& batch, const vt::core::Error& err);

  // Records err for the message at index; an index not below the batch's length is ignored.
  BatchError& Failed(int64_t index, vt::core::Error err);
  size_t IndexedErrors() const;

  using WalkFn = std::function<bool(int64_t index, const Message& m, const vt::core::Error& err)>;
  // Each message of the errored batch in order with its recorded error (none for a message
  // without one) or, when nothing was recorded, the general cause; stops when fn says false.
  void WalkMessages(const WalkFn& fn) const;
  // As WalkMessages, but each message is located in the indexer's source batch: fn gets the
  // source position and the source message; messages not found there are skipped.
  void WalkMessagesIndexedBy(const Indexer& idx, const WalkFn& fn) const;

  // The general cause's text.
  const std::string& Text() const;
  // As an error that returns from a plug-in call: its text is the cause's, and the framework
  // finds the per-message failures in it.
  vt::core::Error ToError() const;

  struct Impl;
  explicit BatchError(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  const std::shared_ptr<Impl>& impl() const { return impl_; }

 private:
  std::shared_ptr<Impl> impl_;
};

// The batch error err is or wraps, if any.
std::optional<BatchError> AsBatchError(const vt::core::Error& err);

}  // namespace morva::pub::service
