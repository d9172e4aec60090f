#pragma once

// The messages plug-ins see. A Message is a handle: copies of a Message value refer to the same
// message (use Copy for a new message). Content is shared, never copied, when messages cross
// between plug-ins and the runtime; shared content is copied on its first change.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/core/result.h"

namespace morva::pub::service {

class Message {
 public:
  // A new message holding the bytes (taken over, not copied), the background context, no
  // metadata and no error.
  explicit Message(std::string bytes = {});

  // A new message over a shallow copy: changes to either are not seen by the other.
  Message Copy() const;
  // A new message with its own copy of everything.
  Message DeepCopy() const;

  const vt::core::Context& Context() const;
  // A new message over the same content carrying ctx: content changes are seen by both.
  Message WithContext(vt::core::Context ctx) const;

  // The content; a structured value is serialised as JSON first. The view is valid until the
  // next AsBytes or change of content through this handle.
  std::string_view AsBytes() const;
  // Replaces the content (the bytes are taken over).
  void SetBytes(std::string bytes);

  // Stores err on the message (seen by every message sharing its content); none clears it.
  void SetError(vt::core::Error err);
  vt::core::Error GetError() const;

  // The value under key as text and true, or "" and false.
  std::pair<std::string, bool> MetaGet(std::string_view key) const;
  // Stores the text; an empty value removes the key.
  void MetaSet(std::string_view key, std::string_view value);
  void MetaDelete(std::string_view key);
  // Calls fn per entry (values as text) in unspecified order; the first error stops the walk.
  vt::core::Error MetaWalk(
      const std::function<vt::core::Error(std::string_view, const std::string&)>& fn) const;

  // Whether both handles refer to the same message.
  bool SameMessage(const Message& o) const { return impl_ == o.impl_; }

  struct Impl;
  explicit Message(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  const std::shared_ptr<Impl>& impl() const { return impl_; }

 private:
  std::shared_ptr<Impl> impl_;
};

using MessageBatch = std::vector<Message>;

// New messages over shallow (or deep) copies, in order.
MessageBatch CopyBatch(const MessageBatch& b);
MessageBatch DeepCopyBatch(const MessageBatch& b);

// Finds the position a message had in a batch when the batch was indexed, also after the batch
// was split, filtered, reordered or copied (as long as the messages kept their context).
class Indexer {
 public:
  // Tags every message of b in place and keeps a source batch of shallow copies.
  explicit Indexer(MessageBatch& b);
  // The message's position at indexing time, or -1 for a message of another batch.
  int64_t IndexOf(const Message& m) const;
  const MessageBatch& SourceBatch() const { return source_; }

 private:
  std::shared_ptr<const void> group_;
  MessageBatch source_;
};

// Calls fn per message; a one-message batch returns fn's error unchanged. Otherwise failures
// are gathered into a batch error (ToError) over the whole batch, except ErrNotConnected, which
// is returned at once.
vt::core::Error WalkWithBatchedErrors(
    const MessageBatch& b, const std::function<vt::core::Error(int64_t, const Message&)>& fn);

}  // namespace morva::pub::service
