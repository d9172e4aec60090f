/*
 * Implements plug-in messages and batches as handles over the runtime's own parts, covering
 * content, metadata, error marking, mappings, sync responses and index lookup. A single mapping
 * call leases a batch and fills it with the parts of the messages, while an executor binds a batch
 * once and guards it with a lock. Mapped parts come back through Wrapped as messages again.
 * ToBatch and FromBatch carry whole batches across the boundary; TakeBatch and TakeBatchInto also
 * empty the batch they are given.
 */
#include "morva/public/service/message.h"

#include <any>
#include <mutex>
#include <string>
#include <utility>

#include "morva/internal/component/processor/auto_observed.h"
#include "morva/internal/message/sort_group.h"
#include "morva/internal/tarquish/mapping/executor.h"
#include "morva/internal/tarquish/mapping/lazy_message.h"
#include "morva/internal/transaction/result_store.h"
#include "morva/internal/value/value.h"
#include "morva/public/service/batch_lease.h"
#include "morva/public/service/errors.h"
#include "morva/public/service/impl.h"
#include "morva/public/service/value_impl.h"
#include "morva/public/tarquish/executor.h"

namespace morva::pub::service {

using vt::core::Error;
using vt::core::Result;

namespace {

using MappingPtr = std::shared_ptr<const morva::tarquish::mapping::Executor>;

const morva::tarquish::mapping::Executor& MappingOf(const pub::tarquish::Executor& exec) {
  return XInternalExecutor(exec);
}
// The same, shared, for what outlives the call.
MappingPtr SharedMappingOf(const pub::tarquish::Executor& exec) {
  return std::any_cast<pub::tarquish::executorUnwrapper>(exec.XUnwrapper()).Unwrap();
}

Result<std::optional<Message>> Wrapped(Result<std::optional<message::Part>> r) {
  if (!r.ok()) return r.error();
  if (!r->has_value()) return std::optional<Message>();
  return std::optional<Message>(WrapPart(std::move(**r)));
}

// The mapping's root for the message at index, against the batch; a copy of that message takes
// any metadata it writes.
Result<std::optional<Value>> QueryValueIn(const morva::tarquish::mapping::Executor& exec,
                                          int64_t index, message::Batch& b) {
  message::Part target = b.Get(index).ShallowCopy();
  morva::tarquish::mapping::LazyMessage reader(&b, index);
  // vars, reader and target live on this frame and the context only points at them, so they must
  // stay until Exec has returned.
  morva::tarquish::query::VarTable vars;
  morva::tarquish::query::FunctionContext base;
  base.Maps = &exec.Maps();
  base.Vars = &vars;
  base.Index = index;
  base.MsgBatch = &b;
  base.NewMeta = &target;
  Result<value::Value> root = exec.Exec(base.WithValueFunc(&reader));
  if (!root.ok()) return root.error();
  // A deleted root has no value to hand over and becomes an error, while a root of kind nothing
  // gives an empty optional, which is no failure. Callers must test for the empty optional after
  // ok().
  if (root->is(value::Kind::kDelete)) return pub::tarquish::ErrRootDeleted();
  if (root->is(value::Kind::kNothing)) return std::optional<Value>();
  return std::optional<Value>(WrapValue(std::move(*root)));
}

// Maps onto target, reading the message at index of b. The root starts as target's structured
// content, taken for change (so its bytes go when it has one).
Result<std::optional<Message>> MutateOnto(const morva::tarquish::mapping::Executor& exec,
                                          message::Part& target, int64_t index, message::Batch& b) {
  (void)target.AsStructuredMut();
  return Wrapped(exec.MapOnto(target, index, b));
}

Error OutsideBatch(int64_t index, size_t len) {
  return vt::core::Errorf("message index %v is outside the batch of %v messages", index, len);
}

}  // namespace

Message::Message(std::string bytes)
    : impl_(std::make_shared<Impl>(
          Impl{message::Part(value::Bytes::Adopt(std::move(bytes))), {}, nullptr, 0})) {}

Message Message::Copy() const { return WrapPart(impl_->part.ShallowCopy()); }
Message Message::DeepCopy() const { return WrapPart(impl_->part.DeepCopy()); }

const vt::core::Context& Message::Context() const { return impl_->part.GetContext(); }

Message Message::WithContext(vt::core::Context ctx) const {
  return WrapPart(impl_->part.WithContext(std::move(ctx)));
}

// The bytes are parked in the record because the view needs an owner. The view is good until the
// next AsBytes on the same record replaces them or the last handle to the record goes, so copy
// what must be kept longer.
std::string_view Message::AsBytes() const {
  impl_->shown = impl_->part.AsBytes();
  return impl_->shown.view();
}

void Message::SetBytes(std::string bytes) {
  impl_->part.SetBytes(value::Bytes::Adopt(std::move(bytes)));
}

// With a hook whose context is set, the context hears of the error under hookIndex before the part
// is marked; otherwise the part alone is marked. The order matters: ErrorSet is given err by move,
// so OnError must have used it first.
void Message::SetError(Error err) {
  if (impl_->hook) {
    component::processor::BatchProcContext* ctx = impl_->hook->ctx.load(std::memory_order_acquire);
    if (ctx != nullptr) ctx->OnError(err, impl_->hookIndex, &impl_->part);
  }
  impl_->part.ErrorSet(std::move(err));
}

Error Message::GetError() const { return impl_->part.ErrorGet(); }

Result<Value> Message::AsStructured() const {
  VT_ASSIGN_OR_RETURN(const value::Value* v, impl_->part.AsStructured());
  return WrapValue(*v);
}

Result<Value> Message::AsStructuredMut() {
  // Called for its failure and its effect on the part; the pointer itself is dropped, as the
  // returned Value is a view made from the record.
  Result<value::Value*> content = impl_->part.AsStructuredMut();
  if (!content.ok()) return content.error();
  return ViewOfContent(impl_);
}

void Message::SetStructured(const Value& v) { impl_->part.SetStructured(ValueOf(v)); }

// A value standing on its own is moved into the part. One with msg set is tied to a message's
// content, so it goes through SetStructured instead of being moved from, which would disturb that
// message; a Value with no Impl takes the same way.
void Message::SetStructuredMut(Value v) {
  const Value::Impl* held = v.impl();
  if (held != nullptr && !held->msg) {
    impl_->part.SetStructuredMut(std::move(v.MutableImpl().v));
    return;
  }
  impl_->part.SetStructured(ValueOf(v));
}

std::pair<std::string, bool> Message::MetaGet(std::string_view key) const {
  if (impl_->part.MetaGet(key) == nullptr) return {std::string(), false};
  return {impl_->part.MetaGetStr(key), true};
}

// Empty text deletes the key: after setting "k" to "", MetaGet gives false for it. MetaSetMut
// makes no such check.
void Message::MetaSet(std::string_view key, std::string_view v) {
  if (v.empty()) {
    impl_->part.MetaDelete(key);
    return;
  }
  impl_->part.MetaSetMut(key, value::Value::String(std::string(v)));
}

std::pair<Value, bool> Message::MetaGetMut(std::string_view key) const {
  const value::Value* v = impl_->part.MetaGet(key);
  if (v == nullptr) return {Value::String(""), false};
  return {WrapValue(*v), true};
}

void Message::MetaSetMut(std::string_view key, const Value& v) {
  impl_->part.MetaSetMut(key, ValueOf(v));
}

void Message::MetaDelete(std::string_view key) { impl_->part.MetaDelete(key); }

Error Message::MetaWalk(
    const std::function<Error(std::string_view, const std::string&)>& fn) const {
  return impl_->part.MetaIterStr(
      [&](std::string_view k, const std::string& v) -> Error { return fn(k, v); });
}

Error Message::MetaWalkMut(const std::function<Error(std::string_view, const Value&)>& fn) const {
  return impl_->part.MetaIterMut(
      [&](std::string_view k, const value::Value& v) -> Error { return fn(k, WrapValue(v)); });
}

Result<std::optional<Message>> Message::TarquishQuery(const pub::tarquish::Executor& exec) const {
  BatchLease b(*this);
  return Wrapped(MappingOf(exec).MapPart(0, *b));
}

Result<std::optional<Value>> Message::TarquishQueryValue(
    const pub::tarquish::Executor& exec) const {
  BatchLease b(*this);
  return QueryValueIn(MappingOf(exec), 0, *b);
}

Result<std::optional<Message>> Message::TarquishMutate(const pub::tarquish::Executor& exec) {
  BatchLease b(*this);
  return MutateOnto(MappingOf(exec), impl_->part, 0, *b);
}

// The batch holds source alone, so index 0 is source: queries read from it while the result is
// built on this message's part.
Result<std::optional<Message>> Message::TarquishMutateFrom(const pub::tarquish::Executor& exec,
                                                           const Message& source) {
  BatchLease b(source);
  return MutateOnto(MappingOf(exec), impl_->part, 0, *b);
}

struct SyncResponseStore::Impl {
  std::shared_ptr<transaction::ResultStore> s;
};

std::pair<Message, SyncResponseStore> Message::WithSyncResponseStore() const {
  auto store = std::make_shared<SyncResponseStore::Impl>(
      SyncResponseStore::Impl{transaction::NewResultStore()});
  Message m = WrapPart(transaction::AddResultStoreMsg(impl_->part, store->s));
  return {std::move(m), SyncResponseStore(std::move(store))};
}

Error Message::AddSyncResponse() const {
  message::Batch b;
  b.Append(impl_->part);
  return transaction::SetAsResponse(b);
}

std::vector<MessageBatch> SyncResponseStore::Read() const {
  std::vector<MessageBatch> out;
  for (message::Batch& b : impl_->s->Get()) out.push_back(FromBatch(b));
  return out;
}

MessageBatch MessageBatch::Copy() const {
  MessageBatch out;
  out.reserve(size());
  for (const Message& m : *this) out.push_back(m.Copy());
  return out;
}

MessageBatch MessageBatch::DeepCopy() const {
  MessageBatch out;
  out.reserve(size());
  for (const Message& m : *this) out.push_back(m.DeepCopy());
  return out;
}

Indexer MessageBatch::Index() { return Indexer(*this); }

Result<std::optional<Message>> MessageBatch::TarquishQuery(
    int64_t index, const pub::tarquish::Executor& exec) const {
  BatchLease b(*this);
  return Wrapped(MappingOf(exec).MapPart(index, *b));
}

Result<std::optional<Value>> MessageBatch::TarquishQueryValue(
    int64_t index, const pub::tarquish::Executor& exec) const {
  BatchLease b(*this);
  return QueryValueIn(MappingOf(exec), index, *b);
}

Result<std::optional<Message>> MessageBatch::TarquishMutate(
    int64_t index, const pub::tarquish::Executor& exec) const {
  // Checked first because the index goes straight into the batch's subscript below: with 3
  // messages, 0 to 2 pass, and -1 or 3 gives the error. The message at that index is itself the
  // target, so the caller's batch sees the change although the method is const.
  if (index < 0 || static_cast<size_t>(index) >= size()) return OutsideBatch(index, size());
  BatchLease b(*this);
  return MutateOnto(MappingOf(exec), (*this)[index].impl()->part, index, *b);
}

// The batch is bound once and every query runs on it in place, under the lock (a mapping may
// parse and cache a message's structure as it reads it); copying it for each call made a batch
// cost quadratic in its size.
struct MessageBatchTarquishExecutor::Impl {
  mutable std::mutex mu;
  mutable message::Batch oldBatch;  // guarded by mu
  MappingPtr exe;
};

MessageBatchTarquishExecutor MessageBatch::TarquishExecutor(
    const pub::tarquish::Executor& exec) const {
  return MessageBatchTarquishExecutor(std::shared_ptr<MessageBatchTarquishExecutor::Impl>(
      new MessageBatchTarquishExecutor::Impl{{}, ToBatch(*this), SharedMappingOf(exec)}));
}

Result<std::optional<Message>> MessageBatchTarquishExecutor::Query(int64_t index) const {
  std::lock_guard lock(impl_->mu);
  return Wrapped(impl_->exe->MapPart(index, impl_->oldBatch));
}

Result<std::optional<Value>> MessageBatchTarquishExecutor::QueryValue(int64_t index) const {
  std::lock_guard lock(impl_->mu);
  return QueryValueIn(*impl_->exe, index, impl_->oldBatch);
}

Result<std::optional<Message>> MessageBatchTarquishExecutor::Mutate(int64_t index) const {
  std::lock_guard lock(impl_->mu);
  message::Batch& b = impl_->oldBatch;
  if (index < 0 || static_cast<size_t>(index) >= b.Len()) return OutsideBatch(index, b.Len());
  // The mapping writes onto a Part local to this call, not the bound batch's entry, whereas
  // MessageBatch::TarquishMutate writes onto the message itself. Use the returned message for the
  // outcome.
  message::Part target = b.At(static_cast<size_t>(index));
  return MutateOnto(*impl_->exe, target, index, b);
}

Error MessageBatch::AddSyncResponse() const {
  message::Batch b = ToBatch(*this);
  return transaction::SetAsResponse(b);
}

MessageBatch FromBatch(message::Batch& b) {
  MessageBatch out;
  out.reserve(b.Len());
  for (size_t i = 0; i < b.Len(); i++) out.push_back(WrapPart(b.At(i)));
  return out;
}

message::Batch ToBatch(const MessageBatch& b) {
  std::vector<message::Part> parts;
  parts.reserve(b.size());
  for (const Message& m : b) parts.push_back(PartOf(m));
  return message::Batch(std::move(parts));
}

message::Batch TakeBatch(MessageBatch&& b) { return TakeBatchInto(std::move(b), message::Batch()); }

// Fills room in place when its length matches, which saves a new vector; otherwise room goes
// unused, so three messages with a room of two get a fresh batch. Either way b ends empty. A
// record that another handle shares keeps its part, and PartOf supplies it; that covers a message
// listed twice, since its count stays at 2 or more until b is cleared.
message::Batch TakeBatchInto(MessageBatch&& b, message::Batch&& room) {
  // Only this handle holds the record, so nothing can see the part it gives up.
  auto take = [](Message& m) {
    return m.impl().use_count() == 1 ? std::move(m.impl()->part) : PartOf(m);
  };
  if (room.Len() == b.size()) {
    for (size_t i = 0; i < b.size(); ++i) room.Set(i, take(b[i]));
    b.clear();
    return std::move(room);
  }
  std::vector<message::Part> parts;
  parts.reserve(b.size());
  for (Message& m : b) parts.push_back(take(m));
  b.clear();
  return message::Batch(std::move(parts));
}

// Ties each message of b to the sort group by giving it the group's part for the same position, so
// the caller's own messages change. The copies in source_ come last: taken before the swap, they
// would hold parts from outside the group.
Indexer::Indexer(MessageBatch& b) {
  message::Batch framework = ToBatch(b);
  std::pair<message::SortGroup, message::Batch> g = message::NewSortGroup(framework);
  for (size_t i = 0; i < b.size(); i++) b[i].impl()->part = g.second.At(i);
  group_ = std::make_shared<message::SortGroup>(g.first);
  source_.reserve(b.size());
  for (const Message& m : b) source_.push_back(m.Copy());
}

int64_t Indexer::IndexOf(const Message& m) const {
  return static_cast<const message::SortGroup*>(group_.get())->GetIndex(PartOf(m));
}

// A single message's error is returned bare, with no batch error around it. With more, the walk
// goes on past failures: if messages 1 and 2 of three fail, the batch error starts from the error
// of 1 and marks both. ErrNotConnected ends the walk at once and drops what was gathered so far.
// An empty batch calls nothing and gives no error.
Error WalkWithBatchedErrors(const MessageBatch& b,
                            const std::function<Error(int64_t, const Message&)>& fn) {
  if (b.size() == 1) return fn(0, b[0]);
  std::optional<BatchError> berr;
  for (size_t i = 0; i < b.size(); i++) {
    Error err = fn(static_cast<int64_t>(i), b[i]);
    if (!err) continue;
    if (vt::core::Is(err, ErrNotConnected())) return err;
    if (!berr) berr.emplace(b, err);
    berr->Failed(static_cast<int64_t>(i), err);
  }
  if (berr) return berr->ToError();
  return Error();
}

void LeasedBatch::Clear() {
  // The room of a large batch goes back; a small one's is kept for the next call.
  constexpr size_t kKeep = 1024;
  // A length of 1024 is still cleared in place; 1025 is the first to be replaced by a new batch.
  if (batch.Len() > kKeep) {
    batch = message::Batch();
  } else {
    batch.Clear();
  }
}

// Parts are appended with no clearing first, so the leased batch has to arrive empty; otherwise
// index 0 would be a leftover of an earlier call. The order follows b, which keeps the caller's
// indexes valid.
BatchLease::BatchLease(const MessageBatch& b) {
  message::Batch& into = (*lease_).batch;
  for (const Message& m : b) into.Append(PartOf(m));
}

BatchLease::BatchLease(const Message& m) { (*lease_).batch.Append(PartOf(m)); }

}  // namespace morva::pub::service
