#pragma once

// The messages plug-ins see. A Message is a handle: copies of a Message value refer to the same
// message (use Copy for a new message). Content is shared, never copied, when messages cross
// between plug-ins and the runtime; shared content is copied on its first change.
//
// Mappings (parsed by FieldTarquish) run on messages and batches here; each run keeps the
// mapping's step and byte budget. A message and its content are used by one task at a time.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morva/public/service/value.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/core/result.h"

namespace morva::pub::tarquish {
class Executor;
}

namespace morva::pub::service {

class Message;
class MessageBatch;
class SyncResponseStore;
class InterpolatedString;
class MessageBatchInterpolationExecutor;
class Indexer;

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
  // Replaces the content (the bytes are taken over); a structured value is dropped.
  void SetBytes(std::string bytes);

  // The structured content: the value set, or the bytes parsed as JSON (and kept). A message
  // with neither fails with "target message part does not exist"; bytes that are not JSON with
  // the parser's error.
  vt::core::Result<Value> AsStructured() const;
  // As AsStructured, but the result is a view of the content for change in place (see Value),
  // and the bytes are dropped so that the next AsBytes serialises the value as it is then.
  vt::core::Result<Value> AsStructuredMut();
  // Replaces the content with the value (the bytes are dropped); a null value makes the content
  // the bytes "null". The caller's value stays its own.
  void SetStructured(const Value& v);
  // The same; the message takes the value over.
  void SetStructuredMut(Value v);

  // Stores err on the message (seen by every message sharing its content); none clears it.
  void SetError(vt::core::Error err);
  vt::core::Error GetError() const;

  // The value under key as text and true, or "" and false.
  std::pair<std::string, bool> MetaGet(std::string_view key) const;
  // The value under key as stored and true, or an empty text value and false.
  std::pair<Value, bool> MetaGetMut(std::string_view key) const;
  // Stores the text; an empty value removes the key.
  void MetaSet(std::string_view key, std::string_view value);
  // Stores the value as it is.
  void MetaSetMut(std::string_view key, const Value& value);
  void MetaDelete(std::string_view key);
  // Calls fn per entry (values as text) in unspecified order; the first error stops the walk.
  vt::core::Error MetaWalk(
      const std::function<vt::core::Error(std::string_view, const std::string&)>& fn) const;
  // The same with the values as stored.
  vt::core::Error MetaWalkMut(
      const std::function<vt::core::Error(std::string_view, const Value&)>& fn) const;

  // Runs the mapping on this message and builds the result on a copy of it: none when the
  // mapping deleted the root; a copy with only the mapping's metadata changes when it assigned
  // no root. This message is unchanged.
  vt::core::Result<std::optional<Message>> TarquishQuery(const tarquish::Executor& exec) const;
  // The mapping's root value: "root was deleted" for a deleted root, none for a root it never
  // assigned.
  vt::core::Result<std::optional<Value>> TarquishQueryValue(const tarquish::Executor& exec) const;
  // Runs the mapping with this message's structured content as the starting root and applies
  // the results to this message itself; none when the root was deleted.
  vt::core::Result<std::optional<Message>> TarquishMutate(const tarquish::Executor& exec);
  // As TarquishMutate, with the mapping reading from source instead of this message.
  vt::core::Result<std::optional<Message>> TarquishMutateFrom(const tarquish::Executor& exec,
                                                              const Message& source);

  // A handle on this message whose context carries a new, empty result store, and the store.
  std::pair<Message, SyncResponseStore> WithSyncResponseStore() const;
  // Adds a copy of this message, as a batch of one, to the result store of its context; fails
  // with "result store not found within batch context" without one.
  vt::core::Error AddSyncResponse() const;

  // Whether both handles refer to the same message.
  bool SameMessage(const Message& o) const { return impl_ == o.impl_; }

  struct Impl;
  explicit Message(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  const std::shared_ptr<Impl>& impl() const { return impl_; }

 private:
  std::shared_ptr<Impl> impl_;
};

class MessageBatchTarquishExecutor;

// An ordered list of messages, passed by value: the elements are shared handles. Index
// arguments count from the end when negative.
class MessageBatch : public std::vector<Message> {
 public:
  using std::vector<Message>::vector;
  MessageBatch() = default;
  MessageBatch(std::vector<Message> v) : std::vector<Message>(std::move(v)) {}  // NOLINT

  // New messages over shallow (or deep) copies, in order.
  MessageBatch Copy() const;
  MessageBatch DeepCopy() const;
  // Tags the messages in place (see Indexer).
  Indexer Index();

  // The mapping run against the whole batch for the message at index; the result is built on a
  // copy of that message (an index outside the batch refers to an empty message).
  vt::core::Result<std::optional<Message>> TarquishQuery(int64_t index,
                                                         const tarquish::Executor& exec) const;
  vt::core::Result<std::optional<Value>> TarquishQueryValue(int64_t index,
                                                            const tarquish::Executor& exec) const;
  // The results applied to the message at index itself; an index outside the batch fails.
  vt::core::Result<std::optional<Message>> TarquishMutate(int64_t index,
                                                          const tarquish::Executor& exec) const;
  // The mapping bound to the batch's messages as they are now.
  MessageBatchTarquishExecutor TarquishExecutor(const tarquish::Executor& exec) const;

  // The interpolated string for the message at index against the whole batch; the forms
  // without Try give the empty result when the evaluation fails.
  vt::core::Result<std::string> TryInterpolatedString(int64_t index,
                                                      const service::InterpolatedString& s) const;
  vt::core::Result<std::string> TryInterpolatedBytes(int64_t index,
                                                     const service::InterpolatedString& s) const;
  std::string InterpolatedString(int64_t index, const service::InterpolatedString& s) const;
  std::string InterpolatedBytes(int64_t index, const service::InterpolatedString& s) const;
  // The string bound to the batch's messages as they are now.
  MessageBatchInterpolationExecutor InterpolationExecutor(
      const service::InterpolatedString& s) const;

  // Adds copies of the messages, as one batch, to the result store of the first message's
  // context; fails with "result store not found within batch context" without one (or for an
  // empty batch).
  vt::core::Error AddSyncResponse() const;
};

// A new message holding the bytes (taken over, not copied).
inline Message NewMessage(std::string bytes) { return Message(std::move(bytes)); }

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

// New messages over shallow (or deep) copies, in order.
inline MessageBatch CopyBatch(const MessageBatch& b) { return b.Copy(); }
inline MessageBatch DeepCopyBatch(const MessageBatch& b) { return b.DeepCopy(); }

// A mapping bound to the messages a batch held when the executor was made: it sees changes to
// their content, not messages later put in their place.
class MessageBatchTarquishExecutor {
 public:
  vt::core::Result<std::optional<Message>> Query(int64_t index) const;
  vt::core::Result<std::optional<Value>> QueryValue(int64_t index) const;
  // An index outside the batch fails.
  vt::core::Result<std::optional<Message>> Mutate(int64_t index) const;

  struct Impl;
  explicit MessageBatchTarquishExecutor(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

 private:
  std::shared_ptr<Impl> impl_;
};

// The batches a request-response input sends back, gathered in the context of what it read.
// Safe for concurrent use.
class SyncResponseStore {
 public:
  // The batches added so far, in order, as new messages; reading does not empty the store.
  std::vector<MessageBatch> Read() const;

  struct Impl;
  explicit SyncResponseStore(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

 private:
  std::shared_ptr<Impl> impl_;
};

// Calls fn per message; a one-message batch returns fn's error unchanged. Otherwise failures
// are gathered into a batch error (ToError) over the whole batch, except ErrNotConnected, which
// is returned at once.
vt::core::Error WalkWithBatchedErrors(
    const MessageBatch& b, const std::function<vt::core::Error(int64_t, const Message&)>& fn);

}  // namespace morva::pub::service
