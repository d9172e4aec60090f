#include "morva/public/service/message.h"

#include <string>
#include <utility>

#include "morva/internal/message/sort_group.h"
#include "morva/internal/value/value.h"
#include "morva/public/service/errors.h"
#include "morva/public/service/impl.h"

namespace morva::pub::service {

using vt::core::Error;

Message::Message(std::string bytes)
    : impl_(std::make_shared<Impl>(
          Impl{message::Part(value::Bytes::Adopt(std::move(bytes))), value::Bytes(), nullptr})) {}

Message Message::Copy() const { return WrapPart(impl_->part.ShallowCopy()); }
Message Message::DeepCopy() const { return WrapPart(impl_->part.DeepCopy()); }

const vt::core::Context& Message::Context() const { return impl_->part.GetContext(); }

Message Message::WithContext(vt::core::Context ctx) const {
  return WrapPart(impl_->part.WithContext(std::move(ctx)));
}

std::string_view Message::AsBytes() const {
  impl_->shown = impl_->part.AsBytes();
  return impl_->shown.view();
}

void Message::SetBytes(std::string bytes) {
  impl_->part.SetBytes(value::Bytes::Adopt(std::move(bytes)));
}

void Message::SetError(Error err) {
  if (impl_->onErr) impl_->onErr(err);
  impl_->part.ErrorSet(std::move(err));
}

Error Message::GetError() const { return impl_->part.ErrorGet(); }

std::pair<std::string, bool> Message::MetaGet(std::string_view key) const {
  if (impl_->part.MetaGet(key) == nullptr) return {std::string(), false};
  return {impl_->part.MetaGetStr(key), true};
}

void Message::MetaSet(std::string_view key, std::string_view v) {
  if (v.empty()) {
    impl_->part.MetaDelete(key);
    return;
  }
  impl_->part.MetaSetMut(key, value::Value::String(std::string(v)));
}

void Message::MetaDelete(std::string_view key) { impl_->part.MetaDelete(key); }

Error Message::MetaWalk(
    const std::function<Error(std::string_view, const std::string&)>& fn) const {
  return impl_->part.MetaIterStr(
      [&](std::string_view k, const std::string& v) -> Error { return fn(k, v); });
}

MessageBatch CopyBatch(const MessageBatch& b) {
  MessageBatch out;
  out.reserve(b.size());
  for (const Message& m : b) out.push_back(m.Copy());
  return out;
}

MessageBatch DeepCopyBatch(const MessageBatch& b) {
  MessageBatch out;
  out.reserve(b.size());
  for (const Message& m : b) out.push_back(m.DeepCopy());
  return out;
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

}  // namespace morva::pub::service
