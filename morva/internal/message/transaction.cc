#include "morva/internal/message/transaction.h"

#include <utility>

namespace morva::message {
namespace {

// Sends the result, waiting until the queue takes it or ctx ends (then ctx's error).
vt::core::Task<vt::core::Error> SendOn(std::shared_ptr<ResponseQueue> queue, vt::core::Context ctx,
                                       vt::core::Error err) {
  auto send = queue->Send(ctx, std::move(err));
  vt::core::Error sent = co_await std::move(send);
  co_return sent;
}

// A queue-backed transaction reports through a function like any other: the queue is what its
// function holds, so that a transaction keeps no room for a queue beside its function.
AckFunc QueueAck(std::shared_ptr<ResponseQueue> queue) {
  if (!queue) return nullptr;
  return ForwardingAck([queue = std::move(queue)](vt::core::Context ctx, vt::core::Error err) {
    return SendOn(queue, std::move(ctx), std::move(err));
  });
}

// The report of a transaction whose acknowledgement was moved on (Forward, a last Ack).
vt::core::Task<vt::core::Error> NoAckLeft(vt::core::Context, vt::core::Error) {
  co_return vt::core::Error("transaction has no acknowledgement left");
}

// Takes copies of what it needs, so that the transaction may go away while the report waits.
vt::core::Task<vt::core::Error> Report(AckFunc fn, vt::core::Context ctx, vt::core::Error err) {
  if (!fn) co_return co_await NoAckLeft(std::move(ctx), std::move(err));
  if (fn.IsNoop()) co_return vt::core::Error();
  auto call = fn(std::move(ctx), std::move(err));
  co_return co_await std::move(call);
}

}  // namespace

vt::core::Task<vt::core::Error> NoopAck(vt::core::Context, vt::core::Error) {
  co_return vt::core::Error();
}

namespace {

vt::core::Task<vt::core::Error> Answered(vt::core::Error result) { co_return result; }

}  // namespace

vt::core::Task<vt::core::Error> AwaitStarted(AckStart started) {
  if (started.now) return Answered(std::move(*started.now));
  return std::move(started.task);
}

Transaction::Transaction(Batch payload, std::shared_ptr<ResponseQueue> queue)
    : fn_(QueueAck(std::move(queue))), Payload(std::move(payload)) {}

Transaction::Transaction(Batch payload, AckFunc fn)
    : fn_(std::move(fn)), Payload(std::move(payload)) {}

Transaction Transaction::WithContext(vt::core::Context ctx) const {
  Transaction t = *this;
  t.ctx_ = std::move(ctx);
  return t;
}

Transaction Transaction::Forward(Batch payload) && {
  Transaction t(std::move(payload), std::move(fn_));
  fn_ = nullptr;
  Payload = Batch();
  return t;
}

// A function whose task needs nothing of it is called here, without a report's frame around it.
vt::core::Task<vt::core::Error> Transaction::Ack(vt::core::Context ctx,
                                                 vt::core::Error err) const& {
  if (fn_.Forwards()) return fn_(std::move(ctx), std::move(err));
  return Report(fn_, std::move(ctx), std::move(err));
}

AckStart Transaction::StartAck(const vt::core::Context& ctx, vt::core::Error err) && {
  if (fn_.Forwards()) {
    AckFunc fn = std::move(fn_);
    return fn.Start(ctx, std::move(err));
  }
  return {std::nullopt, Report(std::move(fn_), ctx, std::move(err))};
}

AckFunc Transaction::TakeAck() && {
  if (!fn_) return AckFunc(&NoAckLeft);
  return std::exchange(fn_, nullptr);
}

vt::core::Task<vt::core::Error> Transaction::Ack(vt::core::Context ctx, vt::core::Error err) && {
  if (fn_.Forwards()) {
    AckFunc fn = std::move(fn_);
    return AwaitStarted(fn.Start(ctx, std::move(err)));
  }
  return Report(std::move(fn_), std::move(ctx), std::move(err));
}

}  // namespace morva::message
