#pragma once

// One message of the stream processor: its content (raw bytes, or a structured value parsed from
// them or set by a component), its metadata, its error flag and the context that travels with it.
//
// Content is kept lazily in both forms: a message that is only passed through is never parsed,
// and a structured value is serialised at most once until it changes. Raw bytes are never copied
// on the way in (a Bytes shares the caller's buffer). Copies of a message share everything until
// one of them writes: structured values and metadata are copy-on-write (see value.h), so a
// ShallowCopy costs one small record and a change made through either side is never seen by the
// other.
//
// A Part is a handle. Copying a Part (like WithContext) gives a second handle on the same
// message, so a change through one is seen through the other; ShallowCopy and DeepCopy give a
// new message.
//
// Threads: any number of threads may read one message at once (AsBytes, AsStructured, the
// metadata readers, ShallowCopy): the lazy parse and the lazy serialisation each happen once and
// are published to every reader. Writes (everything that is not const) need the message to
// themselves.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "absl/functional/function_ref.h"
#include "morva/internal/value/bytes.h"
#include "morva/internal/value/value.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/core/result.h"

namespace morva::message {

using value::Bytes;
using value::Value;

// "target message part does not exist": a structured read of a message with no content.
const vt::core::Error& ErrMessagePartNotExist();

// Whether JSON numbers are parsed as number text (true) or as float64s: true unless the
// environment variable MORVA_USE_NUMBER holds exactly "false" when the process starts.
bool UseNumber();

// A deep copy of a value (an O(1) copy, containers being copy-on-write).
inline Value CopyJSON(const Value& v) { return v; }
// A metadata value as text: null "null", number text as written, float64s in their shortest
// form (1e+06), strings and bytes as themselves, integers in decimal, bools, timestamps in RFC
// 3339, anything else as its JSON; the empty string when it has no JSON form.
std::string MetaToString(const Value& v);

// How many times message contents have been parsed from their bytes, for tests that check that
// sharing readers parse once.
uint64_t ContentParseCount();

class PartSnapshot;
class PartStamp;

class Part {
 public:
  // An empty message with the background context.
  Part();
  // A message holding the given bytes (shared, not copied).
  explicit Part(Bytes raw);

  // A new message sharing this one's content, metadata and error until either side writes, with
  // the same context.
  Part ShallowCopy() const;
  // A new message with its own copy of the raw bytes (releasing any buffer they shared) and the
  // same content, metadata, error and context.
  Part DeepCopy() const;
  // What ShallowCopy would copy, held by value rather than as a message of its own; a later
  // PartSnapshot::Make gives the message as it stands now.
  PartSnapshot Snapshot() const;

  const vt::core::Context& GetContext() const { return ctx_; }
  // A handle on this same message carrying another context.
  Part WithContext(vt::core::Context ctx) const;

  const vt::core::Error& ErrorGet() const;
  // Sets (or, with no error, clears) the error of the message, for every handle on it.
  void ErrorSet(vt::core::Error err);

  // The raw bytes; a message holding only a structured value serialises it first and keeps the
  // bytes. Empty when the message is empty or its value cannot be serialised (then the next call
  // tries again): use AsBytesChecked where an empty result would hide that.
  Bytes AsBytes() const;
  // AsBytes, or the serialisation error.
  vt::core::Result<Bytes> AsBytesChecked() const;
  // AsBytes' bytes where the message holds them, without a handle of their own (which would
  // count a reference on bytes that many messages may share): valid until the next write to the
  // message. Empty as AsBytes is.
  std::string_view AsBytesView() const;
  // The length of the raw bytes when the message holds them already; 0 for a message holding
  // only a structured value, which is not serialised for this.
  size_t HeldBytesLen() const;
  // Whether the content is held as raw bytes alone, with no structured value beside them (so a
  // structured read would parse them): a converter may then read the bytes itself.
  bool HoldsOnlyBytes() const;

  // The structured value, parsing the raw bytes as JSON on first use and keeping the result (a
  // document that is JSON null is parsed again at every call). Fails with
  // ErrMessagePartNotExist on an empty message, or with the parser's error, which leaves the raw
  // bytes in place. The pointer stays valid until the next write to the message.
  vt::core::Result<const Value*> AsStructured() const;
  // The structured value for change in place; the raw bytes are dropped, the value being the
  // content from now on. Call it again before each later change, so that cached bytes are
  // dropped again.
  vt::core::Result<Value*> AsStructuredMut();

  // Replaces the content with bytes (shared, not copied).
  Part& SetBytes(Bytes raw);
  // Replaces the content with a value; the caller may keep using its own copy. A null value
  // makes the content the four bytes "null".
  void SetStructured(const Value& v);
  // The same, taking the value over.
  void SetStructuredMut(Value v);

  // The value under key as text (MetaToString), or "" when the key is absent.
  std::string MetaGetStr(std::string_view key) const;
  // The value under key, or nullptr; valid until the next metadata write.
  const Value* MetaGet(std::string_view key) const;
  // The value under key for change in place, or nullptr; valid until the next metadata write.
  Value* MetaGetMut(std::string_view key);
  void MetaSetMut(std::string_view key, Value v);
  // Removes key; nothing happens (and no map is made) when it is absent.
  void MetaDelete(std::string_view key);
  // Calls fn for every entry in key order; the first error fn returns ends the walk and is
  // returned. fn may change the metadata of this same message: the walk goes on over the entries
  // as they were when it started.
  vt::core::Error MetaIterMut(
      absl::FunctionRef<vt::core::Error(std::string_view, const Value&)> fn) const;
  // Whether the message has at least one metadata entry.
  bool HasMetadata() const;
  // MetaIterMut with each value as text (MetaToString).
  vt::core::Error MetaIterStr(
      absl::FunctionRef<vt::core::Error(std::string_view, const std::string&)> fn) const;

  // True when the message holds neither bytes nor a structured value.
  bool IsEmpty() const;

  // Whether both handles are on the same message.
  bool SameMessage(const Part& o) const { return data_ == o.data_; }
  // Whether this is the only handle on its message, so that nothing done through another handle
  // can reach it (a handle is copied only from a handle).
  bool SoleHandle() const { return data_.use_count() == 1; }

  struct Data;

 private:
  friend class Batch;
  friend class PartSnapshot;
  friend class PartStamp;
  struct EmptySlot {};
  // A slot of a batch that holds no message yet; only Batch makes and fills these.
  explicit Part(EmptySlot) {}
  bool IsSlot() const { return data_ == nullptr; }
  Part(std::shared_ptr<Data> data, vt::core::Context ctx);
  // The raw bytes, serialising a message that holds only a structured value first; nullptr for
  // an empty message.
  vt::core::Result<const Bytes*> FilledRaw() const;

  std::shared_ptr<Data> data_;
  vt::core::Context ctx_;
};

// A message's content, metadata, error and context as they stood when it was taken, held by
// value: the bytes and values are shared copy-on-write, so no later change to the message (or to
// a message made from it) reaches it. It costs no record of its own, for holders of many
// messages that make them again only now and then (the messages kept for a replay).
class PartSnapshot {
 public:
  PartSnapshot() = default;

  // A new message as the snapshot holds it, with its context: what ShallowCopy gave when the
  // snapshot was taken.
  Part Make() const;

 private:
  friend class Part;
  Bytes raw_;
  vt::core::Error err_;
  Value structured_;
  Value metadata_;
  vt::core::Context ctx_;
  uint8_t held_ = 0;
};

// Makes messages one after another, on one thread, as ShallowCopies of one prototype that each
// hold bytes of their own in place of its content: what a scanner makes of every token of a
// file. A message made so is what ShallowCopy and then SetBytes would give; the metadata that
// every one of them shares with the prototype, copy-on-write, is counted a block of messages at
// a time (value::ValueCopies), so that making them does not contend for its count with the
// threads that let them go.
class PartStamp {
 public:
  explicit PartStamp(const Part& prototype);

  Part Make(Bytes raw);

 private:
  vt::core::Error err_;
  value::ValueCopies metadata_;
  vt::core::Context ctx_;
};

inline Part NewPart(Bytes raw) { return Part(std::move(raw)); }
inline vt::core::Context GetContext(const Part& p) { return p.GetContext(); }
inline Part WithContext(vt::core::Context ctx, const Part& p) {
  return p.WithContext(std::move(ctx));
}

}  // namespace morva::message
