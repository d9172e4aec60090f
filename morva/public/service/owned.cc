/*
 * Gives plug-ins handles on child inputs, outputs, processors and scanners that they own and drive
 * themselves. The Field functions find a child's configuration, parse it and build it through the
 * component's management handle, then wrap the result in an Owned type. An owned input hands out
 * batches with an acknowledgement function; an owned output sends transactions through a queue
 * that it gives to the output on first use, and waits for the reply or passes it to a callback.
 * Processors are called directly. When one of several children fails to build, those already built
 * are released before the error is returned.
 */
#include "morva/public/service/owned.h"

#include <mutex>
#include <utility>

#include "morva/internal/codec/deprecated.h"
#include "morva/internal/component/input/config.h"
#include "morva/internal/component/output/config.h"
#include "morva/internal/component/processor/config.h"
#include "morva/internal/component/scanner/config.h"
#include "morva/internal/value/type.h"
#include "morva/public/service/adapters_impl.h"
#include "morva/public/service/errors.h"
#include "morva/public/service/impl.h"
#include "pkg/core/sprintf.h"

namespace morva::pub::service {

using vt::core::Context;
using vt::core::Error;
using vt::core::Result;
using vt::core::Task;

struct OwnedInput::Impl {
  component::input::StreamedPtr in;
};

// The queue stays null until the output has been primed, and closed never goes back to false.
struct OwnedOutput::Impl {
  component::output::StreamedPtr out;
  std::mutex mu;  // guards queue and closed; never held across a wait
  component::TransactionQueuePtr queue;
  bool closed = false;
};

struct OwnedProcessor::Impl {
  component::processor::V1Ptr proc;
};

namespace {

// A coroutine with its arguments taken by value, so that the transaction, context and error live
// in its own frame while it waits. The plug-in's error is converted to the internal form on the
// way.
Task<Error> AckTransaction(message::Transaction t, Context ctx, Error err) {
  co_return co_await t.Ack(ctx, publicToInternalErr(err));
}

Error OwnedClosed() { return Error("the owned output has been closed"); }

// Under the lock: the queue, primed on first use with the given capacity.
Result<component::TransactionQueuePtr> QueueLocked(OwnedOutput::Impl& o, size_t capacity,
                                                   bool again) {
  // The closed flag is tested first, because a closed output keeps its queue pointer and would
  // otherwise hand out a queue that has ended.
  if (o.closed) return OwnedClosed();
  // With again set, an existing queue is not reused: Consume is called with a new one and its
  // answer is what the caller gets.
  if (o.queue && !again) return o.queue;
  auto q = std::make_shared<component::TransactionQueue>(capacity);
  // The queue is stored only once the output has accepted it. After a failure the output remains
  // as it was, and a later write tries to prime it again.
  VT_RETURN_IF_ERROR(o.out->Consume(q));
  o.queue = q;
  return q;
}

// The lock ends with this call, so the caller can wait on the returned queue without holding it.
Result<component::TransactionQueuePtr> Queue(OwnedOutput::Impl& o) {
  std::lock_guard lock(o.mu);
  return QueueLocked(o, 0, false);
}

// Sends one transaction and waits for its outcome. The shared pointer is taken by value to keep
// the output alive while the coroutine is suspended.
Task<Error> WriteParts(std::shared_ptr<OwnedOutput::Impl> o, Context ctx, message::Batch parts) {
  Result<component::TransactionQueuePtr> q = Queue(*o);
  if (!q.ok()) co_return q.error();
  // One slot lets the output leave its reply even if the writer's context has ended and nobody is
  // receiving any more.
  auto responses = std::make_shared<message::ResponseQueue>(1);
  message::Transaction t = message::NewTransaction(std::move(parts), responses);
  if (Error err = co_await (*q)->Send(ctx, std::move(t))) co_return err;
  vt::xsync::Received<Error> res = co_await responses->Receive(ctx);
  // Two failures are told apart here: the wait itself failing, for instance because the context
  // ended, and the output's own answer, which is empty on success.
  if (!res.ok()) co_return res.error();
  co_return *res;
}

}  // namespace

Task<Result<BatchReadResult>> OwnedInput::ReadBatch(Context ctx) const {
  // A receive takes an item already offered even when its context has ended; a caller whose
  // context ended would drop that batch unacknowledged, so it gets the context's error instead.
  if (ctx.IsDone()) co_return ctx.Err();
  component::TransactionQueuePtr q = impl_->in->TransactionChan();
  vt::xsync::Received<message::Transaction> t = co_await q->Receive(ctx);
  if (!t.ok()) {
    // A closed channel is the ordinary end of the input, so it becomes the public end-of-input
    // error; other errors pass through unchanged.
    if (t.error().SameAs(vt::xsync::ErrChannelClosed())) co_return ErrEndOfInput();
    co_return t.error();
  }
  message::Transaction tran = std::move(*t);
  BatchReadResult out;
  message::Batch payload = tran.Payload;
  out.batch = FromBatch(payload);
  // The lambda holds its own copy of the transaction, so the batch can be acknowledged long after
  // this call has returned. It is a plain function that starts AckTransaction, not a coroutine
  // itself, since a coroutine lambda would lose its captures if the function object were destroyed
  // during the wait.
  out.ack = [tran](Context c, Error e) { return AckTransaction(tran, std::move(c), std::move(e)); };
  co_return out;
}

Task<Error> OwnedInput::Close(Context ctx) const {
  // The stop has to be asked for before the wait, which by itself tells the input nothing.
  impl_->in->TriggerStopConsuming();
  co_return co_await impl_->in->WaitForClose(ctx);
}

// Connects the output ahead of the first write, so that a failure shows here and not in that
// write. Calling it again asks the output to consume once more.
Error OwnedOutput::Prime() const {
  std::lock_guard lock(impl_->mu);
  return QueueLocked(*impl_, 0, true).error();
}

// Has to come before the first write to have effect on it, because a write to an unprimed output
// makes a queue of capacity 0.
Error OwnedOutput::PrimeBuffered(size_t capacity) const {
  std::lock_guard lock(impl_->mu);
  return QueueLocked(*impl_, capacity, true).error();
}

Task<Error> OwnedOutput::Write(Context ctx, Message m) const {
  message::Batch parts;
  parts.Append(PartOf(m));
  co_return co_await WriteParts(impl_, ctx, std::move(parts));
}

// Unlike in Write, a failure goes through toPublicBatchError before the caller sees it.
Task<Error> OwnedOutput::WriteBatch(Context ctx, MessageBatch b) const {
  Error err = co_await WriteParts(impl_, ctx, ToBatch(b));
  co_return toPublicBatchError(err);
}

// Waits neither for room in the queue nor for the outcome, which reaches the caller through ack.
// On an output that was not primed with a capacity, the send succeeds only if the output is
// already waiting to receive.
Error OwnedOutput::WriteBatchNonBlocking(MessageBatch b, AckFunc ack) const {
  Result<component::TransactionQueuePtr> q = Queue(*impl_);
  if (!q.ok()) return q.error();
  message::AckFunc result = AckOutToPlugin(std::move(ack));
  // An empty ack is replaced by one that does nothing, so the transaction has a function to call
  // in either case.
  if (!result) result = message::NoopAck;
  message::Transaction t = message::NewTransactionFunc(ToBatch(b), std::move(result));
  // A true result from TrySend means that the batch was not taken. This method does not call ack
  // then; the returned error is the whole report.
  if ((*q)->TrySend(std::move(t))) return ErrBlockingWrite();
  return Error();
}

// Ends the queue, which tells the output that no more input is coming, then waits for it to
// finish. Whether it was primed is read under the same lock that sets closed, so no write can
// prime the output in between. A second call does not close the queue again but still waits.
Task<Error> OwnedOutput::Close(Context ctx) const {
  bool primed = false;
  {
    std::lock_guard lock(impl_->mu);
    primed = impl_->queue != nullptr;
    if (!impl_->closed) {
      impl_->closed = true;
      if (primed) impl_->queue->Close();
    }
  }
  if (!primed) {
    // Never primed: nothing will end the output's input, so it is stopped directly.
    impl_->out->TriggerCloseNow();
  }
  co_return co_await impl_->out->WaitForClose(ctx);
}

Task<Result<MessageBatch>> OwnedProcessor::Process(Context ctx, Message m) const {
  message::Batch in;
  in.Append(PartOf(m));
  Result<std::vector<message::Batch>> r = co_await impl_->proc->ProcessBatch(ctx, std::move(in));
  if (!r.ok()) co_return r.error();
  MessageBatch out;
  // The processor may return several batches, which are joined in order: [a, b] and [c] become [a,
  // b, c]. ProcessBatch keeps the boundaries instead.
  for (message::Batch& b : *r) {
    for (size_t i = 0; i < b.Len(); i++) out.push_back(WrapPart(b.At(i)));
  }
  co_return out;
}

Task<Result<std::vector<MessageBatch>>> OwnedProcessor::ProcessBatch(Context ctx,
                                                                     MessageBatch b) const {
  Result<std::vector<message::Batch>> r = co_await impl_->proc->ProcessBatch(ctx, ToBatch(b));
  if (!r.ok()) co_return r.error();
  std::vector<MessageBatch> out;
  out.reserve(r->size());
  for (message::Batch& batch : *r) out.push_back(FromBatch(batch));
  co_return out;
}

Task<Error> OwnedProcessor::Close(Context ctx) const { co_return co_await impl_->proc->Close(ctx); }

// Runs the processors one after another, each over all the batches the one before it returned. If
// the first splits two batches into two each, the second is called four times. With no processors
// the batches come back as they were; once a stage returns none, later processors are not called.
// The first error ends the run and drops what was produced so far.
Task<Result<std::vector<MessageBatch>>> ExecuteProcessors(Context ctx,
                                                          std::vector<OwnedProcessor> procs,
                                                          std::vector<MessageBatch> batches) {
  for (const OwnedProcessor& p : procs) {
    std::vector<MessageBatch> next;
    for (MessageBatch& b : batches) {
      // Moving from b is fine because the whole list is replaced after this stage.
      Result<std::vector<MessageBatch>> r = co_await p.ProcessBatch(ctx, std::move(b));
      if (!r.ok()) co_return r.error();
      for (MessageBatch& out : *r) next.push_back(std::move(out));
    }
    batches = std::move(next);
  }
  co_return batches;
}

OwnedInput WrapInput(component::input::StreamedPtr in) {
  return OwnedInput(std::make_shared<OwnedInput::Impl>(OwnedInput::Impl{std::move(in)}));
}
OwnedOutput WrapOutput(component::output::StreamedPtr out) {
  // Made in place and then filled, since the mutex in it means it cannot be moved as the input's
  // struct is in WrapInput.
  auto impl = std::make_shared<OwnedOutput::Impl>();
  impl->out = std::move(out);
  return OwnedOutput(std::move(impl));
}

namespace {

// The value at path, with the handle children are built under.
struct Found {
  value::Value v;
  bundle::NewManagementPtr mgr;
};

// A missing field is reported before a missing handle. The returned handle is already narrowed to
// the path, so List and Map add only the index or key to it.
Result<Found> Lookup(const ParsedConfig& conf, const ParsedConfig::Path& path) {
  std::pair<value::Value, bool> v = conf.impl()->pc.Field(path);
  if (!v.second) {
    return vt::core::Errorf("field '%v' was not found in the config", DotPath(path));
  }
  if (!conf.impl()->mgr) return Error("component fields need the component's handle");
  return Found{std::move(v.first), conf.impl()->mgr->IntoPath(path)};
}

OwnedProcessor WrapProcessor(component::processor::V1Ptr p) {
  return OwnedProcessor(std::make_shared<OwnedProcessor::Impl>(OwnedProcessor::Impl{std::move(p)}));
}

// The kind's parse, build and wrap steps.
struct InputKind {
  using Config = component::input::Config;
  using Owned = OwnedInput;
  static constexpr const char* kWord = "input";
  static Result<Config> Parse(const bundle::NewManagement& m, const value::Value& v) {
    return component::input::FromAny(*m.Environment(), v);
  }
  static Result<Owned> Build(const bundle::NewManagement& m, const Config& c) {
    VT_ASSIGN_OR_RETURN(component::input::StreamedPtr in, m.NewInput(c));
    return WrapInput(std::move(in));
  }
  // A child built before a later sibling failed is stopped without waiting.
  static void Abandon(const Owned& o);
};

struct OutputKind {
  using Config = component::output::Config;
  using Owned = OwnedOutput;
  static constexpr const char* kWord = "output";
  static Result<Config> Parse(const bundle::NewManagement& m, const value::Value& v) {
    return component::output::FromAny(*m.Environment(), v);
  }
  static Result<Owned> Build(const bundle::NewManagement& m, const Config& c) {
    VT_ASSIGN_OR_RETURN(component::output::StreamedPtr out, m.NewOutput(c));
    return WrapOutput(std::move(out));
  }
  static void Abandon(const Owned& o);
};

struct ProcessorKind {
  using Config = component::processor::Config;
  using Owned = OwnedProcessor;
  static constexpr const char* kWord = "processor";
  static Result<Config> Parse(const bundle::NewManagement& m, const value::Value& v) {
    return component::processor::FromAny(*m.Environment(), v);
  }
  static Result<Owned> Build(const bundle::NewManagement& m, const Config& c) {
    VT_ASSIGN_OR_RETURN(component::processor::V1Ptr p, m.NewProcessor(c));
    return WrapProcessor(std::move(p));
  }
  static void Abandon(const Owned& o);
};

// Has no word for errors and no Abandon, because scanners are read only through Single, which uses
// neither. Using it with List or Map would need both.
struct ScannerKind {
  using Config = component::scanner::Config;
  using Owned = OwnedScannerCreator;
  static Result<Config> Parse(const bundle::NewManagement& m, const value::Value& v) {
    return component::scanner::FromAny(*m.Environment(), v);
  }
  static Result<Owned> Build(const bundle::NewManagement& m, const Config& c) {
    VT_ASSIGN_OR_RETURN(component::scanner::CreatorPtr s, m.NewScanner(c));
    return WrapScannerCreator(std::move(s));
  }
};

// With a single child there are no siblings to release, so a failure is simply returned.
template <class Kind>
Result<typename Kind::Owned> Single(const ParsedConfig& conf, const ParsedConfig::Path& path) {
  VT_ASSIGN_OR_RETURN(Found f, Lookup(conf, path));
  VT_ASSIGN_OR_RETURN(typename Kind::Config c, Kind::Parse(*f.mgr, f.v));
  return Kind::Build(*f.mgr, c);
}

// Parses every entry before building any, so a bad entry is found while nothing has been built
// yet. The wording shows the stage: "value 1: ..." is a parse failure and "input 1: ..." a build
// failure, with indexes counted from 0.
template <class Kind>
Result<std::vector<typename Kind::Owned>> List(const ParsedConfig& conf,
                                               const ParsedConfig::Path& path) {
  VT_ASSIGN_OR_RETURN(Found f, Lookup(conf, path));
  Result<std::vector<docs::ParsedConfig>> items = conf.impl()->pc.FieldAnyList(path);
  if (!items.ok()) {
    return vt::core::Errorf("unexpected value, expected array, got %v", value::ValueTypeName(f.v));
  }
  std::vector<typename Kind::Config> confs;
  for (size_t i = 0; i < items->size(); i++) {
    Result<typename Kind::Config> c = Kind::Parse(*f.mgr, (*items)[i].Raw());
    if (!c.ok()) return vt::core::Errorf("value %v: %w", i, c.error());
    confs.push_back(std::move(*c));
  }
  std::vector<typename Kind::Owned> out;
  for (size_t i = 0; i < confs.size(); i++) {
    // The narrowed handle is a temporary that lives until the end of this statement, so Build must
    // not keep a reference to it.
    Result<typename Kind::Owned> o = Kind::Build(*f.mgr->IntoPath({std::to_string(i)}), confs[i]);
    if (!o.ok()) {
      // At this point out holds exactly the entries before i.
      for (const typename Kind::Owned& built : out) Kind::Abandon(built);
      return vt::core::Errorf("%v %v: %w", Kind::kWord, i, o.error());
    }
    out.push_back(std::move(*o));
  }
  return out;
}

// Unlike List, it parses and builds one key at a time, in sorted key order. A parse failure can
// therefore come after earlier children were built: with keys a and b, where b does not parse, a
// is built and then released, and the error starts with "value b: ".
template <class Kind>
Result<std::map<std::string, typename Kind::Owned>> Map(const ParsedConfig& conf,
                                                        const ParsedConfig::Path& path) {
  VT_ASSIGN_OR_RETURN(Found f, Lookup(conf, path));
  Result<std::map<std::string, docs::ParsedConfig>> items = conf.impl()->pc.FieldAnyMap(path);
  if (!items.ok()) {
    return vt::core::Errorf("unexpected value, expected object, got %v", value::ValueTypeName(f.v));
  }
  std::map<std::string, typename Kind::Owned> out;
  // Both kinds of failure leave the loop through this variable, so the release of built children
  // is written once.
  Error failed;
  for (const auto& [key, item] : *items) {
    Result<typename Kind::Config> c = Kind::Parse(*f.mgr, item.Raw());
    if (!c.ok()) {
      failed = vt::core::Errorf("value %v: %w", key, c.error());
      break;
    }
    Result<typename Kind::Owned> o = Kind::Build(*f.mgr->IntoPath({key}), *c);
    if (!o.ok()) {
      failed = vt::core::Errorf("%v %v: %w", Kind::kWord, key, o.error());
      break;
    }
    out.emplace(key, std::move(*o));
  }
  if (failed) {
    for (const auto& [key, built] : out) Kind::Abandon(built);
    return failed;
  }
  return out;
}

}  // namespace

void InputKind::Abandon(const OwnedInput& o) { o.impl()->in->TriggerCloseNow(); }
// A child released here has not been primed, so there is no queue to close and it is stopped
// directly, as Close does in that case.
void OutputKind::Abandon(const OwnedOutput& o) { o.impl()->out->TriggerCloseNow(); }
// Processors hold nothing that runs by itself: closing them is the one release.
void ProcessorKind::Abandon(const OwnedProcessor& o) { AbandonProcessors({o.impl()->proc}); }

// The shape chosen here has to match the function that reads the field: scalar with FieldInput,
// array with FieldInputList, map with FieldInputMap. The output and processor fields pair up in
// the same way.
ConfigField NewInputField(std::string name) {
  return MakeField(std::move(name), docs::FieldTypeInput, docs::KindScalar);
}
ConfigField NewInputListField(std::string name) {
  return MakeField(std::move(name), docs::FieldTypeInput, docs::KindArray);
}
ConfigField NewInputMapField(std::string name) {
  return MakeField(std::move(name), docs::FieldTypeInput, docs::KindMap);
}
ConfigField NewOutputField(std::string name) {
  return MakeField(std::move(name), docs::FieldTypeOutput, docs::KindScalar);
}
ConfigField NewOutputListField(std::string name) {
  return MakeField(std::move(name), docs::FieldTypeOutput, docs::KindArray);
}
ConfigField NewOutputMapField(std::string name) {
  return MakeField(std::move(name), docs::FieldTypeOutput, docs::KindMap);
}
ConfigField NewProcessorField(std::string name) {
  return MakeField(std::move(name), docs::FieldTypeProcessor, docs::KindScalar);
}
ConfigField NewProcessorListField(std::string name) {
  return MakeField(std::move(name), docs::FieldTypeProcessor, docs::KindArray);
}

Result<OwnedInput> FieldInput(const ParsedConfig& conf, const ParsedConfig::Path& path) {
  return Single<InputKind>(conf, path);
}
Result<std::vector<OwnedInput>> FieldInputList(const ParsedConfig& conf,
                                               const ParsedConfig::Path& path) {
  return List<InputKind>(conf, path);
}
Result<std::map<std::string, OwnedInput>> FieldInputMap(const ParsedConfig& conf,
                                                        const ParsedConfig::Path& path) {
  return Map<InputKind>(conf, path);
}
Result<OwnedOutput> FieldOutput(const ParsedConfig& conf, const ParsedConfig::Path& path) {
  return Single<OutputKind>(conf, path);
}
Result<std::vector<OwnedOutput>> FieldOutputList(const ParsedConfig& conf,
                                                 const ParsedConfig::Path& path) {
  return List<OutputKind>(conf, path);
}
Result<std::map<std::string, OwnedOutput>> FieldOutputMap(const ParsedConfig& conf,
                                                          const ParsedConfig::Path& path) {
  return Map<OutputKind>(conf, path);
}
Result<OwnedProcessor> FieldProcessor(const ParsedConfig& conf, const ParsedConfig::Path& path) {
  return Single<ProcessorKind>(conf, path);
}
Result<std::vector<OwnedProcessor>> FieldProcessorList(const ParsedConfig& conf,
                                                       const ParsedConfig::Path& path) {
  return List<ProcessorKind>(conf, path);
}
Result<OwnedScannerCreator> FieldScanner(const ParsedConfig& conf, const ParsedConfig::Path& path) {
  return Single<ScannerKind>(conf, path);
}

std::vector<ConfigField> DeprecatedCodecFields(const std::string& default_scanner) {
  std::vector<ConfigField> fields;
  // The specs belong to a temporary list that lasts for the whole loop, so each one can be moved
  // out. Their order is kept.
  for (docs::FieldSpec& f : codec::DeprecatedCodecFields(default_scanner)) {
    fields.emplace_back(std::make_shared<ConfigField::Impl>(ConfigField::Impl{std::move(f)}));
  }
  return fields;
}

Result<OwnedScannerCreator> DeprecatedCodecFromParsed(const ParsedConfig& conf) {
  // Checked here because this function does not go through Lookup and the handle is dereferenced
  // just below.
  if (!conf.impl()->mgr) return Error("component fields need the component's handle");
  VT_ASSIGN_OR_RETURN(
      codec::DeprecatedFallbackCodecPtr c,
      codec::DeprecatedCodecFromParsed(conf.impl()->pc, *conf.impl()->mgr->IntoPath({"scanner"})));
  return WrapScannerCreator(std::move(c));
}

}  // namespace morva::pub::service
