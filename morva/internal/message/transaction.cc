#include "morva/internal/message/transaction.h"

namespace morva::message {
namespace {

// Takes copies of what it needs, so that the transaction may go away while the report waits.
vt::core::Task<vt::core::Error> Report(std::shared_ptr<ResponseQueue> queue, AckFunc fn,
                                       vt::core::Context ctx, vt::core::Error err) {
  if (fn) {
    if (fn.IsNoop()) co_return vt::core::Error();
    auto call = fn(std::move(ctx), std::move(err));
    co_return co_await std::move(call);
  }
  // Neither: a transaction whose acknowledgement was moved on (Forward, a last Ack).
  if (!queue) co_return vt::core::Error("transaction has no acknowledgement left");
  auto send = queue->Send(ctx, std::move(err));
  vt::core::Error sent = co_await std::move(send);
  co_return sent;
}

}  // namespace

vt::core::Task<vt::core::Error> NoopAck(vt::core::Context, vt::core::Error) {
  co_return vt::core::Error();
}

Transaction::Transaction(Batch payload, std::shared_ptr<ResponseQueue> queue)
    : Payload(std::move(payload)), queue_(std::move(queue)) {}

Transaction::Transaction(Batch payload, AckFunc fn)
    : Payload(std::move(payload)), fn_(std::move(fn)) {}

Transaction Transaction::WithContext(vt::core::Context ctx) const {
  Transaction t = *this;
  t.ctx_ = std::move(ctx);
  return t;
}

Transaction Transaction::Forward(Batch payload) && {
  Transaction t(std::move(payload), std::move(queue_));
  t.fn_ = std::move(fn_);
  queue_.reset();
  fn_ = nullptr;
  Payload = Batch();
  return t;
}

// A function whose task needs nothing of it is called here, without a report's frame around it.
vt::core::Task<vt::core::Error> Transaction::Ack(vt::core::Context ctx,
                                                 vt::core::Error err) const& {
  if (fn_.Forwards()) return fn_(std::move(ctx), std::move(err));
  return Report(queue_, fn_, std::move(ctx), std::move(err));
}

vt::core::Task<vt::core::Error> Transaction::Ack(vt::core::Context ctx, vt::core::Error err) && {
  if (fn_.Forwards()) {
    AckFunc fn = std::move(fn_);
    queue_.reset();
    return fn(std::move(ctx), std::move(err));
  }
  return Report(std::move(queue_), std::move(fn_), std::move(ctx), std::move(err));
}

}  // namespace morva::message
