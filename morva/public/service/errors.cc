/*
 * Carries failures between plug-ins and the runtime: it defines the public error values and wraps
 * the runtime's batch error for plug-in use. publicToInternalErr translates what a plug-in returns
 * into the errors the runtime recognises, and toPublicBatchError brings a batch error to the
 * surface for the other direction. Errors that neither function recognises pass through unchanged.
 */
#include "morva/public/service/errors.h"

#include <string>

#include "morva/internal/component/component.h"
#include "morva/public/service/impl.h"

namespace morva::pub::service {

using vt::core::Error;

// A function-local static, so each call returns the same object. Matching is by identity: another
// Error built from the same text would not match.
const Error& ErrNotConnected() {
  static const Error e("not connected");
  return e;
}
const Error& ErrEndOfInput() {
  static const Error e("end of input");
  return e;
}
const Error& ErrEndOfBuffer() {
  static const Error e("end of buffer");
  return e;
}
const Error& ErrBlockingWrite() {
  static const Error e("a blocking write attempt was aborted");
  return e;
}
const Error& ErrKeyAlreadyExists() {
  static const Error e("key already exists");
  return e;
}
const Error& ErrKeyNotFound() {
  static const Error e("key does not exist");
  return e;
}

namespace {

// Private to this file, so NewErrBackOff is the way to make one and AsErrBackOff the way to read
// it.
struct PublicBackOff : vt::core::ErrorPayload {
  Error err;
  vt::core::Duration wait{};
};

}  // namespace

Error NewErrBackOff(Error err, vt::core::Duration wait) {
  auto p = std::make_shared<PublicBackOff>();
  p->err = err;
  p->wait = wait;
  std::string text = err.message();
  return Error::WithPayload(std::move(text), std::move(p));
}

std::optional<BackOffRequest> AsErrBackOff(const Error& err) {
  const auto* p = vt::core::As<PublicBackOff>(err);
  if (p == nullptr) return std::nullopt;
  return BackOffRequest{p->err, p->wait};
}

BatchError::BatchError(const MessageBatch& batch, const Error& err) {
  Error cause = err;
  // A runtime batch error given directly contributes its own cause.
  if (const auto* b = dynamic_cast<const batch::Error*>(err.payload())) cause = b->Unwrap();
  impl_ = std::make_shared<Impl>(Impl{batch::NewError(ToBatch(batch), cause)});
}

// Returns itself so that calls can be chained. Copies of a BatchError share impl_, so a failure
// recorded through one shows in the others.
BatchError& BatchError::Failed(int64_t index, Error err) {
  impl_->err.Failed(index, std::move(err));
  return *this;
}

size_t BatchError::IndexedErrors() const { return impl_->err.IndexedErrors(); }

void BatchError::WalkMessages(const WalkFn& fn) const {
  impl_->err.WalkPartsNaively([&](size_t i, message::Part& p, const Error& e) {
    return fn(static_cast<int64_t>(i), WrapPart(p), e);
  });
}

void BatchError::WalkMessagesIndexedBy(const Indexer& idx, const WalkFn& fn) const {
  const MessageBatch& source = idx.SourceBatch();
  impl_->err.WalkPartsNaively([&](size_t i, message::Part& p, const Error& e) {
    (void)i;
    int64_t at = idx.IndexOf(WrapPart(p));
    // Returning true goes on with the next message. With a source of 3 messages, positions -1 and
    // 3 are skipped, while 2 hands fn source[2].
    if (at < 0 || at >= static_cast<int64_t>(source.size())) return true;
    return fn(at, source[static_cast<size_t>(at)], e);
  });
}

const std::string& BatchError::Text() const { return impl_->err.Text(); }

Error BatchError::ToError() const { return impl_->err.ToError(); }

std::optional<BatchError> AsBatchError(const Error& err) {
  const auto* b = vt::core::As<batch::Error>(err);
  if (b == nullptr) return std::nullopt;
  return BatchError(std::make_shared<BatchError::Impl>(BatchError::Impl{*b}));
}

Error publicToInternalErr(const Error& err) {
  if (!err) return err;
  if (const auto* p = vt::core::As<PublicBackOff>(err)) {
    // The inner error is translated as well: a 5s back-off around ErrNotConnected becomes the
    // runtime's back-off of 5s around the runtime's own not-connected error.
    return component::ErrBackOff(publicToInternalErr(p->err), p->wait);
  }
  if (const auto* b = vt::core::As<batch::Error>(err)) return b->ToError();
  // Both ends become the runtime's single closed error. Batch errors are tested earlier, so one
  // that also matches an end is still returned as a batch error.
  if (vt::core::Is(err, ErrEndOfInput()) || vt::core::Is(err, ErrEndOfBuffer())) {
    return component::ErrTypeClosed();
  }
  if (vt::core::Is(err, ErrNotConnected())) return component::ErrNotConnected();
  return err;
}

Error toPublicBatchError(const Error& err) {
  if (!err) return err;
  if (const auto* b = vt::core::As<batch::Error>(err)) {
    // Already the error itself: hand it on as it is.
    if (dynamic_cast<const batch::Error*>(err.payload()) != nullptr) return err;
    // Drops the outer wrapping, so the caller receives the batch error directly.
    return b->ToError();
  }
  return err;
}

}  // namespace morva::pub::service
