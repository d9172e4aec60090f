#include "morva/internal/impl/pure/output_reject.h"

#include <utility>
#include <vector>

#include "morva/internal/batch/error.h"
#include "morva/internal/component/output/async_writer.h"
#include "morva/internal/impl/pure/packed_failure.h"
#include "morva/internal/message/sort_group.h"
#include "pkg/core/sprintf.h"

namespace morva::impl::pure {

namespace {

using component::TransactionQueue;
using component::TransactionQueuePtr;
using vt::core::Context;
using vt::core::Error;
using vt::core::Result;
using vt::core::Task;

const char* kNackDescription =
    "\n\nThe routing of messages after this output depends on the type of input it came from. "
    "For inputs that support propagating nacks upstream such as AMQP or NATS the message will be "
    "nacked. However, for inputs that are sequential such as files or Kafka the messages will "
    "simply be reprocessed from scratch.";

Error RejectedFor(const Error& err) {
  return vt::core::Errorf("rejecting due to failed processing: %w", err);
}

}  // namespace

docs::ComponentSpec UtilitySpec(std::string_view type, std::string name, std::string summary,
                                std::string description, docs::FieldSpec config) {
  docs::ComponentSpec s;
  s.Name = std::move(name);
  s.Type = std::string(type);
  s.Status = std::string(docs::StatusStable);
  s.Plugin = true;
  s.Categories = {"Utility"};
  s.Summary = std::move(summary);
  s.Description = std::move(description);
  s.Config = std::move(config);
  return s;
}

docs::ComponentSpec RejectOutputSpec() {
  docs::ComponentSpec s = UtilitySpec(
      docs::TypeOutput, "reject",
      "Rejects all messages, treating them as though the output destination failed to publish "
      "them.",
      std::string("The routing of messages rejected by this output depends on the type of input "
                  "it came from.") +
          kNackDescription,
      docs::FieldString("", "").IsInterpolated().HasDefault(value::Value::String("")));
  s.Examples = {{"Rejecting Failed Messages",
                 "This input is a sequential one and therefore rejected messages will be "
                 "reprocessed from scratch, delivering them to an AMQP 1.0 output only when they "
                 "did not fail their processing.",
                 "output:\n"
                 "  switch:\n"
                 "    retry_until_success: false\n"
                 "    cases:\n"
                 "      - check: '!errored()'\n"
                 "        output:\n"
                 "          amqp_1:\n"
                 "            urls: [ amqps://guest:guest@localhost:5672/ ]\n"
                 "            target_address: queue:/the_foos\n"
                 "      - output:\n"
                 "          reject: \"processing failed due to: ${! error() }\"\n"}};
  return s;
}

docs::ComponentSpec RejectErroredOutputSpec() {
  docs::ComponentSpec s = UtilitySpec(
      docs::TypeOutput, "reject_errored",
      "Rejects messages that have failed their processing steps, resulting in nack behaviour at "
      "the input level, otherwise sends them to a child output.",
      std::string("The routing of messages rejected by this output depends on the type of input "
                  "it came from.") +
          kNackDescription,
      docs::FieldOutput("", ""));
  s.Examples = {
      {"Rejecting Failed Messages",
       "The most straight forward use case for this output type is to nack messages that have "
       "failed their processing steps. In this example our mapping might fail, in which case the "
       "messages that failed are rejected and will be nacked by our input:",
       "input:\n"
       "  nats_jetstream:\n"
       "    urls: [ nats://127.0.0.1:4222 ]\n"
       "    subject: foos.pending\n"
       "pipeline:\n"
       "  processors:\n"
       "    - mutation: 'root.age = this.fuzzy.age.int64()'\n"
       "output:\n"
       "  reject_errored:\n"
       "    nats_jetstream:\n"
       "      urls: [ nats://127.0.0.1:4222 ]\n"
       "      subject: foos.processed\n"},
      {"DLQing Failed Messages",
       "Another use case for this output is to send failed messages straight into a dead-letter "
       "queue. You use it within a fallback output that allows you to specify where these failed "
       "messages should go to next.",
       "pipeline:\n"
       "  processors:\n"
       "    - mutation: 'root.age = this.fuzzy.age.int64()'\n"
       "output:\n"
       "  fallback:\n"
       "    - reject_errored:\n"
       "        http_client:\n"
       "          url: http://foo:4195/post/might/become/unreachable\n"
       "          retries: 3\n"
       "          retry_period: 1s\n"
       "    - http_client:\n"
       "        url: http://foo:4195/dead/letter/queue\n"},
  };
  return s;
}

docs::ComponentSpec DropOutputSpec() {
  return UtilitySpec(docs::TypeOutput, "drop", "Drops all messages.", "",
                     docs::FieldObject("", "").HasDefault(value::Value::MakeObject()));
}

Result<std::shared_ptr<rejectWriter>> newRejectWriter(const std::string& text,
                                                      const tarquish::Environment& env,
                                                      log::ModularPtr log) {
  if (text.empty()) {
    return Error("an error message must be provided in order to provide context for the rejection");
  }
  Result<std::shared_ptr<const tarquish::field::Expression>> expr = env.NewField(text);
  if (!expr.ok()) return vt::core::Errorf("failed to parse error expression: %w", expr.error());
  return std::make_shared<rejectWriter>(*expr, std::move(log));
}

Task<Error> rejectWriter::Connect(Context) { co_return Error(); }
Task<Error> rejectWriter::Close(Context) { co_return Error(); }

Task<Error> rejectWriter::WriteBatch(Context, message::Batch batch) {
  Result<std::string> text = errExpr_->String(0, &batch);
  if (!text.ok()) {
    log_->Error("Reject message interpolation error: %v", text.error());
    co_return vt::core::Errorf("reject message interpolation error: %w", text.error());
  }
  co_return Error(*text);
}

Task<Error> dropWriter::Connect(Context) { co_return Error(); }
Task<Error> dropWriter::WriteBatch(Context, message::Batch) { co_return Error(); }
std::optional<Error> dropWriter::WriteBatchNow(const Context&, const message::Batch&) {
  return Error();
}
Task<Error> dropWriter::Close(Context) { co_return Error(); }

Result<component::output::StreamedPtr> NewRejectOutput(const docs::ParsedConfig& conf,
                                                       component::ObservabilityPtr obs,
                                                       const tarquish::Environment& env) {
  VT_ASSIGN_OR_RETURN(std::string text, conf.FieldString({}));
  VT_ASSIGN_OR_RETURN(std::shared_ptr<rejectWriter> w, newRejectWriter(text, env, obs->Logger()));
  return component::output::StreamedPtr(
      component::output::NewAsyncWriter("reject", 1, std::move(w), std::move(obs)));
}

Result<component::output::StreamedPtr> NewDropOutput(const docs::ParsedConfig&,
                                                     component::ObservabilityPtr obs) {
  return component::output::StreamedPtr(
      component::output::NewAsyncWriter("drop", 1, std::make_shared<dropWriter>(), std::move(obs)));
}

Result<component::output::StreamedPtr> newRejectErroredBroker(component::output::StreamedPtr child,
                                                              component::ObservabilityPtr obs) {
  std::shared_ptr<rejectErroredBroker> b(new rejectErroredBroker());
  b->log_ = obs->Logger();
  b->outputTSChan_ = std::make_shared<TransactionQueue>(0);
  b->output_ = std::move(child);
  VT_RETURN_IF_ERROR(b->output_->Consume(b->outputTSChan_));
  return component::output::StreamedPtr(b);
}

component::ConnectionStatuses rejectErroredBroker::ConnectionStatus() const {
  return output_->ConnectionStatus();
}

Error rejectErroredBroker::Consume(TransactionQueuePtr queue) {
  {
    std::lock_guard lock(mu_);
    if (transactions_) return component::ErrAlreadyStarted();
    transactions_ = queue;
  }
  vt::core::Spawn(Loop(shared_from_this(), std::move(queue)));
  return Error();
}

Task<Error> rejectErroredBroker::WaitForClose(Context ctx) {
  co_return co_await shutSig_.WaitForHasStopped(std::move(ctx));
}

namespace {

// The child's answer for the messages it was given, recorded against their incoming indexes,
// then the incoming transaction answered with the whole record.
Task<Error> AnswerForwarded(message::Transaction in, std::shared_ptr<batch::Error> rejected,
                            message::SortGroup group, message::Batch tagged,
                            message::Batch forwarded, Context ctx, Error err) {
  if (err) {
    const batch::Error* child = vt::core::As<batch::Error>(err);
    if (child && !FailsPackedMessage(*child, group, tagged)) {
      child->WalkPartsBySource(group, tagged, [&](size_t index, message::Part&, const Error& e) {
        if (e) rejected->Failed(static_cast<int64_t>(index), e);
        return true;
      });
    } else {
      for (size_t i = 0; i < forwarded.Len(); ++i) {
        int64_t index = group.GetIndex(forwarded.At(i));
        if (index >= 0) rejected->Failed(index, err);
      }
    }
  }
  co_return co_await in.Ack(ctx, rejected->ToError());
}

}  // namespace

Task<bool> rejectErroredBroker::Handle(const Context& now_ctx, message::Transaction t) {
  message::Batch& b = t.Payload;
  if (b.Len() == 1) {
    const Error& failed = b.At(0).ErrorGet();
    if (failed) {
      Error acked = co_await t.Ack(now_ctx, RejectedFor(failed));
      if (acked) log_->With("error", acked)->Warn("Failed to nack rejected message");
      co_return true;
    }
    co_return co_await Forward(now_ctx, std::move(t));
  }

  std::shared_ptr<batch::Error> rejected;
  size_t errored = 0;
  for (size_t i = 0; i < b.Len(); ++i) {
    const Error& failed = b.At(i).ErrorGet();
    if (!failed) continue;
    Error wrapped = RejectedFor(failed);
    if (!rejected) rejected = std::make_shared<batch::Error>(b, wrapped);
    rejected->Failed(static_cast<int64_t>(i), wrapped);
    ++errored;
  }
  if (!rejected) co_return co_await Forward(now_ctx, std::move(t));
  if (errored == b.Len()) {
    (void)co_await t.Ack(now_ctx, rejected->ToError());
    co_return true;
  }

  std::pair<message::SortGroup, message::Batch> tagged = message::NewSortGroup(b);
  std::vector<message::Part> keep;
  for (size_t i = 0; i < tagged.second.Len(); ++i) {
    if (!tagged.second.At(i).ErrorGet()) keep.push_back(tagged.second.At(i));
  }
  message::Batch forwarded(std::move(keep));
  message::SortGroup group = tagged.first;
  message::Batch source = tagged.second;
  message::AckFunc answer = [t, rejected, group, source, forwarded](Context c, Error e) {
    return AnswerForwarded(t, rejected, group, source, forwarded, std::move(c), std::move(e));
  };
  message::Transaction out = message::NewTransactionFunc(forwarded, std::move(answer));
  Error sent = co_await outputTSChan_->Send(now_ctx, std::move(out));
  if (!sent) co_return true;
  (void)co_await t.Ack(now_ctx, component::ErrTypeClosed());
  co_return false;
}

Task<bool> rejectErroredBroker::Forward(const Context& now_ctx, message::Transaction t) {
  // The hard stop while the child has not taken it: answered, never left hanging.
  message::Transaction held = t;
  Error sent = co_await outputTSChan_->Send(now_ctx, std::move(t));
  if (!sent) co_return true;
  (void)co_await held.Ack(now_ctx, component::ErrTypeClosed());
  co_return false;
}

Task<void> rejectErroredBroker::Loop(std::shared_ptr<rejectErroredBroker> self,
                                     TransactionQueuePtr in) {
  auto now_pair = self->shutSig_.HardStopCtx(Context());
  const Context now_ctx = now_pair.first;
  for (;;) {
    vt::xsync::Received<message::Transaction> got = co_await in->Receive(now_ctx);
    if (!got.ok()) break;
    bool more = co_await self->Handle(now_ctx, std::move(*got));
    if (!more) break;
  }
  // The child finishes what it took unless the hard stop comes first.
  self->outputTSChan_->Close();
  Error drained = co_await self->output_->WaitForClose(now_ctx);
  if (drained) {
    self->output_->TriggerCloseNow();
    (void)co_await self->output_->WaitForClose(Context());
  }
  self->shutSig_.TriggerHasStopped();
  now_pair.second();
}

}  // namespace morva::impl::pure
