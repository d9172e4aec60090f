/*
 * Reads child inputs one after another, either passing their transactions straight on or joining
 * their messages by an ID over several iterations. Without a join, Loop moves each transaction
 * from the current child to the output queue, and its answer goes back to that child. With one, a
 * Forward task per child feeds an Intake, JoinLoop hands the batches to messageJoiner, and the
 * joined messages leave through dispatchJoinedMessage. JoinHolds keeps the children's transactions
 * unanswered until the joined messages made from them are delivered. Child indexes move between
 * remaining_ and spent_ under targetMut_, and resetTargets turns them back for the next iteration.
 */
#include "morva/internal/impl/pure/input_sequence.h"

#include <xxhash.h>

#include <utility>

#include "morva/internal/component/input/config.h"
#include "pkg/core/sprintf.h"

namespace morva::impl::pure {

using component::TransactionQueuePtr;
using component::input::StreamedPtr;
using value::Value;
using vt::core::Context;
using vt::core::Error;
using vt::core::Result;
using vt::core::Task;

// The defaults work together with shardedConfigFromParsed: type "none" turns the join off, and the
// empty id_path is refused as soon as another type is chosen. Both spellings of each outer type
// are listed because the parser accepts both.
docs::ComponentSpec SequenceInputSpec() {
  docs::ComponentSpec s = UtilitySpec(
      docs::TypeInput, "sequence",
      "Reads messages from a sequence of child inputs, starting with the first and once that "
      "input gracefully terminates starts consuming from the next, and so on.",
      "This input is useful for consuming from inputs that have an explicit end but must not "
      "be consumed in parallel.",
      docs::FieldComponent().WithChildren({
          docs::FieldObject(
              "sharded_join",
              "EXPERIMENTAL: Provides a way to perform outer joins of arbitrarily structured and "
              "unordered data resulting from the input sequence, even when the overall size of "
              "the data surpasses the memory available on the machine.\n\nWhen configured the "
              "sequence of inputs will be consumed one or more times according to the number "
              "of iterations, and when more than one iteration is specified each iteration will "
              "process an entirely different set of messages by sharding them by the ID field. "
              "Increasing the number of iterations reduces the memory consumption at the cost "
              "of needing to fully parse the data each time.\n\nEach message must be structured "
              "(JSON or otherwise processed into a structured form) and the fields will be "
              "aggregated with those of other messages sharing the ID. At the end of each "
              "iteration the joined messages are flushed downstream before the next iteration "
              "begins, and a child's messages are acknowledged once the joined messages holding "
              "them have been delivered.")
              .Advanced()
              .AtVersion("1.0.0")
              .WithChildren({
                  docs::FieldString("type",
                                    "The type of join to perform. A `full-outer` "
                                    "ensures that all identifiers seen in any of the "
                                    "input sequences are sent, and is performed by "
                                    "consuming all input sequences before flushing the "
                                    "joined results. An `outer` join consumes all input "
                                    "sequences but only writes data joined from the "
                                    "last input in the sequence, similar to a left or "
                                    "right outer join.")
                      .HasOptions({"none", "full-outer", "outer", "full-outter", "outter"})
                      .HasDefault(Value::String("none")),
                  docs::FieldString("id_path",
                                    "A dot path that points to a common field within messages "
                                    "of each fragmented data set and can be used to join them. "
                                    "Messages that are not structured or are missing this field "
                                    "will be dropped. This field must be set in order to "
                                    "enable joins.")
                      .HasDefault(Value::String("")),
                  docs::FieldInt("iterations",
                                 "The total number of iterations (shards), increasing this "
                                 "number will increase the overall time taken to process the "
                                 "data, but reduces the memory used in the process. The real "
                                 "memory usage required is significantly higher than the real "
                                 "size of the data and therefore the number of iterations "
                                 "should be at least an order of magnitude higher than the "
                                 "available memory divided by the overall size of the dataset.")
                      .HasDefault(Value::Int(1)),
                  docs::FieldString("merge_strategy",
                                    "The chosen strategy to use when a data join would "
                                    "otherwise result in a collision of field values. The "
                                    "strategy `array` means non-array colliding values are "
                                    "placed into an array and colliding arrays are merged. The "
                                    "strategy `replace` replaces old values with new values. "
                                    "The strategy `keep` keeps the old value.")
                      .HasOptions({"array", "replace", "keep"})
                      .HasDefault(Value::String("array")),
                  docs::FieldInt("max_bytes",
                                 "The most bytes of messages the join may hold in one "
                                 "iteration; past it the input fails with an error that names "
                                 "the limit. Zero means no limit.")
                      .Advanced()
                      .HasDefault(Value::Int(int64_t{1} << 30)),
              }),
          docs::FieldInput("inputs", "An array of inputs to read from sequentially.").Array(),
      }));
  return s;
}

// The returned function gets the existing value first and the incoming one second. With "array", 1
// and 2 give [1,2], and a further [3,4] gives [1,2,3,4], so arrays are joined flat and arrival
// order is kept. An unknown name is an error.
Result<messageJoinerCollisionFn> getMessageJoinerCollisionFn(const std::string& name) {
  if (name == "array") {
    return messageJoinerCollisionFn([](const Value& e, const Value& i) {
      value::Array out;
      if (e.is(value::Kind::kArray)) {
        out = e.array();
      } else {
        out.push_back(e);
      }
      if (i.is(value::Kind::kArray)) {
        out.insert(out.end(), i.array().begin(), i.array().end());
      } else {
        out.push_back(i);
      }
      return Value::MakeArray(std::move(out));
    });
  }
  if (name == "replace")
    return messageJoinerCollisionFn([](const Value&, const Value& i) { return i; });
  if (name == "keep")
    return messageJoinerCollisionFn([](const Value& e, const Value&) { return e; });
  return vt::core::Errorf("merge strategy '%v' was not recognised", name);
}

// The shard depends on nothing but the ID and the number of iterations, so all messages of one ID
// meet in the same iteration, whichever child they come from. A hash of 10 with 3 iterations gives
// shard 1. The number of iterations must be above zero, as it is the divisor.
uint64_t JoinShard(std::string_view id, int64_t iterations) {
  return XXH64(id.data(), id.size(), 0) % static_cast<uint64_t>(iterations);
}

namespace {

// Splits at dots, where "~1" stands for a dot inside a key and "~0" for a tilde: "a.b~1c" gives
// "a" and "b.c". A tilde before anything else is kept as it is. The result has at least one
// segment, since an empty path gives one empty segment, and DeleteDotPath relies on that when it
// takes the last one.
std::vector<std::string> SplitDotPath(const std::string& path) {
  std::vector<std::string> segs;
  std::string cur;
  // Goes one past the end so that the last segment is pushed by the same branch as the others.
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '.') {
      segs.push_back(cur);
      cur.clear();
      continue;
    }
    if (path[i] == '~' && i + 1 < path.size() && (path[i + 1] == '1' || path[i + 1] == '0')) {
      cur.push_back(path[i + 1] == '1' ? '.' : '~');
      ++i;
      continue;
    }
    cur.push_back(path[i]);
  }
  return segs;
}

std::optional<size_t> Index(const std::string& seg) {
  // Eighteen digits stay below 10^18, so the sum below cannot overflow a 64-bit size_t. Signs and
  // other characters are refused further down, while leading zeros are accepted: "007" is 7.
  if (seg.empty() || seg.size() > 18) return std::nullopt;
  size_t n = 0;
  for (char c : seg) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<size_t>(c - '0');
  }
  return n;
}

// One step down a path for a caller that means to change what it reaches, hence the mutable
// accessors. Null means a missing key, an index that is not a number or is out of range, or a
// value that has no children.
Value* Step(Value& v, const std::string& seg) {
  if (v.is(value::Kind::kObject)) {
    value::Object& o = v.mutable_object();
    auto it = o.find(value::Bytes(seg));
    return it == o.end() ? nullptr : &it->second;
  }
  if (v.is(value::Kind::kArray)) {
    std::optional<size_t> i = Index(seg);
    value::Array& a = v.mutable_array();
    return i && *i < a.size() ? &a[*i] : nullptr;
  }
  return nullptr;
}

// Walks to the parent of the last segment and erases that key there: for "user.id",
// {"user":{"id":"x","n":1}} becomes {"user":{"n":1}}. Nothing changes when the path is missing or
// when the parent is not an object.
void DeleteDotPath(Value& doc, const std::vector<std::string>& segs) {
  Value* at = &doc;
  for (size_t i = 0; i + 1 < segs.size() && at; ++i) at = Step(*at, segs[i]);
  if (!at || !at->is(value::Kind::kObject)) return;
  at->mutable_object().erase(value::Bytes(segs.back()));
}

// What a value takes in memory, about: its texts and a word or two for each node.
size_t ValueBytes(const Value& v) {
  switch (v.kind()) {
    case value::Kind::kObject: {
      size_t n = 16;
      // As an example, {"id":"ab"} counts 16 for the object, 32 + 2 for the key and 16 + 2 for the
      // text, 68 in all.
      for (const auto& kv : v.object()) n += 32 + kv.first.size() + ValueBytes(kv.second);
      return n;
    }
    case value::Kind::kArray: {
      size_t n = 16;
      for (const Value& e : v.array()) n += ValueBytes(e);
      return n;
    }
    case value::Kind::kString:
    case value::Kind::kBytes:
      return 16 + v.str().size();
    default:
      return 16;
  }
}

// The read-only counterpart of Step, which leaves the document untouched. The pointer returned
// points into doc and is good only as long as doc stays alive and unchanged. With no segments it
// is doc itself.
const Value* FindSegments(const Value& doc, const std::vector<std::string>& segs) {
  const Value* at = &doc;
  for (const std::string& seg : segs) {
    if (at->is(value::Kind::kObject)) {
      at = at->Find(seg);
    } else if (at->is(value::Kind::kArray)) {
      std::optional<size_t> i = Index(seg);
      at = i && *i < at->array().size() ? &at->array()[*i] : nullptr;
    } else {
      at = nullptr;
    }
    if (!at) return nullptr;
  }
  return at;
}

}  // namespace

// Splits the path on each call. messageJoiner keeps its segments in idSegs_ instead, as it looks
// up the ID of every message.
const Value* FindDotPath(const Value& doc, const std::string& path) {
  return FindSegments(doc, SplitDotPath(path));
}

namespace {

// The merge rule, leaving out the top-level key `skip` of `incoming` when given.
void MergeSkipping(Value& into, const Value& incoming, const messageJoinerCollisionFn& collide,
                   const std::string* skip) {
  // When either side is not an object there are no keys to go through, so the collision function
  // decides for the whole value.
  if (!incoming.is(value::Kind::kObject) || !into.is(value::Kind::kObject)) {
    into = collide(into, incoming);
    return;
  }
  value::Object& o = into.mutable_object();
  for (const auto& kv : incoming.object()) {
    // Without this the ID would collide with itself, and the "array" strategy would turn "x" into
    // ["x","x"]. The recursion below passes no skip, so a nested key of the same name is still
    // merged.
    if (skip && kv.first.view() == *skip) continue;
    auto it = o.find(kv.first);
    if (it == o.end()) {
      o.emplace(kv.first, kv.second);
    } else if (it->second.is(value::Kind::kObject) && kv.second.is(value::Kind::kObject)) {
      MergeSkipping(it->second, kv.second, collide, nullptr);
    } else {
      it->second = collide(it->second, kv.second);
    }
  }
}

}  // namespace

void MergeJoined(Value& into, const Value& incoming, const messageJoinerCollisionFn& collide) {
  MergeSkipping(into, incoming, collide, nullptr);
}

namespace {

// Builds a batch of one part from the given fields. They come as a separate argument because Add
// passes a copy of the entry's fields while Emit moves them out.
message::Batch ToMsg(const joinedMessage& j, Value fields) {
  message::Part p(value::Bytes(""));
  p.SetStructuredMut(std::move(fields));
  if (j.metadata) {
    for (const auto& kv : *j.metadata) p.MetaSetMut(kv.first, Value::String(kv.second));
  }
  std::vector<message::Part> parts;
  parts.push_back(std::move(p));
  return message::Batch(std::move(parts));
}

// Merges a message's metadata into an entry's, the message's values replacing the entry's.
void MergeMetadata(joinedMessage& j, message::Part& p) {
  (void)p.MetaIterStr([&](std::string_view k, const std::string& v) {
    // The map is made only when the first metadata value arrives, so an entry without metadata
    // costs a null pointer. ToMsg checks for that null.
    if (!j.metadata) j.metadata = std::make_unique<std::map<std::string, std::string>>();
    (*j.metadata)[std::string(k)] = v;
    return Error();
  });
}

// What the state takes for an entry beside its messages: the entry and its table slot.
constexpr int64_t kEntryBytes =
    static_cast<int64_t>(sizeof(joinedMessage) + sizeof(std::string) + 2 * sizeof(uint32_t));

}  // namespace

// idSegs_ is split from c_ because c has already been moved from, so c_ has to be initialised
// before idSegs_.
messageJoiner::messageJoiner(Config c) : c_(std::move(c)), idSegs_(SplitDotPath(c_.idPath)) {}

// Joins the parts that belong to the current shard and skips the rest without an error. A skipped
// part is one that is not an object, has no ID, has an ID that is empty or not a string, or
// belongs to another shard. Each joined part takes its own reference to hold, so the child is
// answered only after every entry that used the batch has let go. On an error, parts joined
// earlier in the same batch stay joined.
Error messageJoiner::Add(message::Batch& b, bool last, JoinHold* hold, const FlushFn& flush) {
  bool held = false;
  for (size_t i = 0; i < b.Len(); ++i) {
    message::Part p = b.At(i);
    Result<const Value*> doc = p.AsStructured();
    if (!doc.ok() || !(*doc)->is(value::Kind::kObject)) continue;
    const Value* idv = FindSegments(**doc, idSegs_);
    if (!idv || !idv->is(value::Kind::kString) || idv->str().size() == 0) continue;
    std::string_view id = idv->str().view();
    // The children are read again in each iteration, so a part of another shard is joined when its
    // own turn comes.
    if (static_cast<int64_t>(JoinShard(id, c_.totalIterations)) != currentIteration_) continue;
    int64_t took = static_cast<int64_t>(ValueBytes(**doc)) + 64;
    (void)p.MetaIterStr([&](std::string_view k, const std::string& v) {
      took += static_cast<int64_t>(k.size() + v.size() + 32);
      return Error();
    });
    // The index given to a new ID is the current size of entries_, which is the place emplace_back
    // fills below. Nothing may be added to entries_ in between.
    auto [it, fresh] = index_.try_emplace(absl::string_view(id.data(), id.size()),
                                          static_cast<uint32_t>(entries_.size()));
    if (fresh) took += kEntryBytes;
    // The hold is shared by the whole batch, so it is counted with the first part that is joined
    // and not again.
    if (!held) took += static_cast<int64_t>(sizeof(JoinHold));
    bytes_ += took;
    if (c_.maxBytes > 0 && bytes_ > c_.maxBytes) {
      // No entry has been added for this ID yet. Left in index_, it would point at a place in
      // entries_ that does not exist.
      if (fresh) index_.erase(it);
      return vt::core::Errorf(
          "the sharded join holds more than its max_bytes of %v bytes in one iteration: raise "
          "iterations or max_bytes",
          c_.maxBytes);
    }
    if (fresh) {
      joinedMessage& j = entries_.emplace_back();
      // The first document becomes the base, ID included. Later ones are only queued, in order of
      // arrival, and Settle merges them when the entry is about to leave.
      j.fields = **doc;
      MergeMetadata(j, p);
    } else {
      joinedMessage& j = entries_[it->second];
      j.later.push_back(**doc);
      MergeMetadata(j, p);
    }
    held = true;
    JoinHolds::Ref(hold);
    joinedMessage& entry = entries_[it->second];
    // Two parts of one batch with the same ID put the hold in this list twice. That matches the
    // two references taken, since Release drops one for each place in the list.
    entry.holds.push_back(hold);
    // For an outer join, a message from the last child sends the entry out at once. The fields
    // stay in the entry, so a second message with the same ID leaves with everything joined so
    // far, but answers only for the holds added since.
    if (c_.flushOnLast && last) {
      Settle(entry);
      JoinHoldList holds = std::move(entry.holds);
      entry.holds.clear();
      // A copy: a later merge copies the shared containers it changes, so it never reaches
      // what left.
      flush(ToMsg(entry, entry.fields), std::move(holds));
    }
  }
  return Error();
}

// Merges the queued documents into the entry's fields in order of arrival, which decides the order
// of arrays and which value "replace" or "keep" leaves. The queue is cleared at the end, so a
// second call changes nothing.
void messageJoiner::Settle(joinedMessage& j) const {
  // An identifier at the top level is left out while merging; one deeper is deleted from a
  // copy first.
  const std::string* skip = idSegs_.size() == 1 ? &idSegs_.front() : nullptr;
  for (const Value& doc : j.later) {
    if (skip) {
      MergeSkipping(j.fields, doc, c_.collisionFn, skip);
    } else {
      Value incoming = doc;
      DeleteDotPath(incoming, idSegs_);
      MergeSkipping(j.fields, incoming, c_.collisionFn, nullptr);
    }
  }
  j.later.clear();
}

// Moves the fields out, so an entry can be emitted once. Its holds are left in place for the
// caller, which dispatchEntries takes right after this call.
message::Batch messageJoiner::Emit(joinedMessage& j) const {
  Settle(j);
  // The entry goes with the iteration, so its document leaves as it is.
  Value fields = std::move(j.fields);
  return ToMsg(j, std::move(fields));
}

// Ends an iteration and tells whether it was the last one. A full outer join gives its entries to
// leaving. An outer join has already sent what its last child brought, so its entries are dropped,
// and the holds they still have go to released, where the caller must let go of them.
bool messageJoiner::Empty(std::deque<joinedMessage>& leaving, JoinHoldList& released) {
  if (!c_.flushOnLast) {
    if (leaving.empty()) {
      leaving = std::move(entries_);
    } else {
      for (joinedMessage& j : entries_) leaving.push_back(std::move(j));
    }
  } else {
    for (joinedMessage& j : entries_)
      released.insert(released.end(), j.holds.begin(), j.holds.end());
  }
  // Both are replaced together, because index_ stores positions in entries_ and the next iteration
  // counts from zero again.
  entries_ = std::deque<joinedMessage>();
  index_ = absl::flat_hash_map<std::string, uint32_t>();
  bytes_ = 0;
  ++currentIteration_;
  return currentIteration_ >= c_.totalIterations;
}

// What the children of one iteration hand the join: their transactions, the announcement that
// a child reads nothing new, and the end of a child's queue.
struct sequenceInput::Intake {
  // For each child, Forward sends kEnded before kClosed, and transactions may still come between
  // the two. pos is the child's place in the sequence, and t is set for kTransaction alone.
  struct Item {
    enum Kind { kTransaction, kEnded, kClosed } kind;
    size_t pos;
    std::optional<message::Transaction> t;
  };
  // Buffered, so that a child's reading runs ahead of the join a little.
  vt::xsync::Channel<Item> items{256};
  vt::core::Event done;  // the join no longer reads

  // Ends the intake: no more items are taken, and the transactions still buffered are failed,
  // so that their children deliver them again.
  Task<void> Abandon() {
    // The order matters: done wakes the Forward tasks that wait, closing refuses further items,
    // and only then is the buffer drained. Drained first, it could take in another transaction
    // that nobody would answer.
    done.Set();
    items.Close();
    while (std::optional<Item> left = items.TryReceive()) {
      // The end markers carry no transaction, so they have nothing to answer.
      if (!left->t) continue;
      Task<Error> failed = left->t->Ack(Context(), component::ErrTypeClosed());
      (void)co_await std::move(failed);
    }
  }
};

// Builds the first child before any task starts, so a child that cannot be built is an error for
// the caller. The task then finds that child in target_ and begins with it. Children after the
// first are built by the task, where NextTarget retries a failure.
Result<std::shared_ptr<sequenceInput>> sequenceInput::New(size_t children, SequenceChildCtor ctor,
                                                          std::optional<messageJoiner::Config> join,
                                                          log::ModularPtr log,
                                                          vt::core::Clock& clock) {
  if (children == 0) return Error("requires at least one child input");
  std::shared_ptr<sequenceInput> s(new sequenceInput());
  for (size_t i = 0; i < children; ++i) s->remaining_.push_back(i);
  s->ctor_ = std::move(ctor);
  if (join) s->joiner_.emplace(std::move(*join));
  s->log_ = std::move(log);
  s->clock_ = &clock;
  auto hard = s->shutSig_.HardStopCtx(Context());
  s->hardCtx_ = hard.first;
  s->releaseHardCtx_ = hard.second;
  bool last = false;
  VT_ASSIGN_OR_RETURN(StreamedPtr first, s->createNextTarget(last));
  if (!first) return Error("failed to initialize first input");
  vt::core::Spawn(s->joiner_ ? JoinLoop(s) : Loop(s));
  return s;
}

component::ConnectionStatuses sequenceInput::ConnectionStatus() const {
  std::lock_guard lock(targetMut_);
  return target_ ? target_->ConnectionStatus() : component::ConnectionStatuses();
}

// Builds the child at the front of remaining_ and makes it the target. A null child without an
// error means that none are left. last tells whether the child returned is the final one of the
// sequence.
Result<StreamedPtr> sequenceInput::createNextTarget(bool& last) {
  std::lock_guard lock(targetMut_);
  target_.reset();
  last = true;
  if (remaining_.empty()) return StreamedPtr();
  size_t index = remaining_.front();
  Result<StreamedPtr> child = ctor_(index);
  if (!child.ok()) {
    return vt::core::Errorf("failed to initialize input index %v: %w", index, child.error());
  }
  // The index moves to spent_ only after the child was built, so after a failure the next call
  // tries the same child again and the order is kept.
  remaining_.pop_front();
  spent_.push_back(index);
  log_->Debug("Initialized sequence input %v.", spent_.size() - 1);
  target_ = *child;
  last = remaining_.empty();
  return target_;
}

// Makes the whole sequence available again in its first order. It overwrites remaining_, so it may
// run only when every child has been started, which holds at the end of an iteration.
void sequenceInput::resetTargets() {
  std::lock_guard lock(targetMut_);
  remaining_ = std::move(spent_);
  spent_.clear();
}

// Returns the running child if there is one, else builds the next, trying again each second after
// a failure. Null has two meanings: the sequence is used up, or the soft stop came during the
// wait.
Task<StreamedPtr> sequenceInput::NextTarget(const Context& soft, bool& last) {
  for (;;) {
    {
      // The lock has to end with this block, since createNextTarget takes targetMut_ itself.
      std::lock_guard lock(targetMut_);
      if (target_) {
        last = remaining_.empty();
        co_return target_;
      }
    }
    Result<StreamedPtr> next = createNextTarget(last);
    if (next.ok()) co_return *next;
    log_->Error("Unable to start next sequence: %v\n", next.error());
    if (co_await vt::core::Sleep(soft, std::chrono::seconds(1), *clock_)) co_return nullptr;
  }
}

// Asks the child to finish and waits for it until the hard stop at the latest, then tells it to
// close at once in either case.
Task<void> sequenceInput::StopChild(StreamedPtr child) {
  child->TriggerStopConsuming();
  (void)co_await child->WaitForClose(hardCtx_);
  child->TriggerCloseNow();
}

Task<void> sequenceInput::Loop(std::shared_ptr<sequenceInput> self) {
  auto soft = self->shutSig_.SoftStopCtx(Context());
  StreamedPtr child;
  StreamedPtr followed;
  for (;;) {
    bool last = false;
    child = co_await self->NextTarget(soft.first, last);
    if (!child) {
      if (!self->shutSig_.IsSoftStopSignalled()) {
        self->log_->Info("Exhausted all sequence inputs, shutting down.");
      }
      break;
    }
    if (last && followed != child) {
      // Only the last child's end is the end of the whole sequence. The loop comes by here for
      // each message, and followed keeps the same child from being registered again.
      self->transactions_->FollowEnd(*child->TransactionChan());
      followed = child;
    }
    vt::xsync::Received<message::Transaction> got =
        co_await child->TransactionChan()->Receive(soft.first);
    if (!got.ok()) {
      // On a soft stop child stays set, so StopChild runs for it after the loop. A child that
      // ended by itself is cleared below and the next one is taken.
      if (soft.first.IsDone()) break;
      std::lock_guard lock(self->targetMut_);
      self->target_.reset();  // it ended by itself
      child.reset();
      continue;
    }
    // A second handle on the transaction, since Send takes the first. It is needed to fail the
    // transaction back to the child when the hard stop comes before anyone has taken it.
    message::Transaction held = *got;
    if (co_await self->transactions_->Send(self->hardCtx_, std::move(*got))) {
      (void)co_await held.Ack(Context(), component::ErrTypeClosed());
      break;
    }
  }
  if (child) co_await self->StopChild(child);
  self->transactions_->Close();
  self->shutSig_.TriggerHasStopped();
  self->releaseHardCtx_();
  soft.second();
}

// Runs beside JoinLoop, one task for each child, and moves its transactions into the intake until
// the queue closes, the hard stop comes or the join stops reading. The shared pointers are taken
// by value because the task may outlive the iteration that started it.
Task<void> sequenceInput::Forward(std::shared_ptr<sequenceInput> self, StreamedPtr child,
                                  size_t pos, std::shared_ptr<Intake> intake) {
  using Item = Intake::Item;
  auto until = shutdown::ContextUntil(self->hardCtx_, intake->done);
  TransactionQueuePtr q = child->TransactionChan();
  bool ended = false;
  // Until the child announces its end; then until the join no longer reads.
  auto endedCtx = shutdown::ContextUntil(until.first, q->InputEnded());
  for (;;) {
    const Context& wait = ended ? until.first : endedCtx.first;
    vt::xsync::Received<message::Transaction> got = co_await q->Receive(wait);
    // The wait was ended by the child's announcement and not by a stop or a closed queue. The
    // marker goes out once, and from then on the wait no longer depends on the announcement, so
    // late transactions are still passed on.
    if (!got.ok() && !ended && q->InputEnded().IsSet() && !until.first.IsDone() && !q->Closed()) {
      ended = true;
      endedCtx.second();
      Item marker{Item::kEnded, pos, std::nullopt};
      if (co_await intake->items.Send(until.first, std::move(marker))) break;
      continue;
    }
    if (!got.ok()) break;
    message::Transaction held = *got;
    Item item{Item::kTransaction, pos, std::move(*got)};
    if (co_await intake->items.Send(until.first, std::move(item))) {
      (void)co_await held.Ack(Context(), component::ErrTypeClosed());
      break;
    }
  }
  if (!until.first.IsDone()) {
    // A queue can close without an announcement having been passed on. JoinLoop moves to the next
    // child on kEnded alone, so the marker is sent here, ahead of kClosed.
    if (!ended) {
      Item marker{Item::kEnded, pos, std::nullopt};
      (void)co_await intake->items.Send(until.first, std::move(marker));
    }
    Item closed{Item::kClosed, pos, std::nullopt};
    (void)co_await intake->items.Send(until.first, std::move(closed));
  }
  endedCtx.second();
  until.second();
}

// Frees the holds that are still linked without answering them. JoinLoop answers them through
// FailAll before it finishes.
JoinHolds::~JoinHolds() {
  while (head_) {
    JoinHold* h = head_;
    head_ = h->next;
    delete h;
  }
}

// The caller owns a reference to the new hold, which keeps it alive while messageJoiner takes its
// own. The caller drops it with Unref.
JoinHold* JoinHolds::Add(message::Transaction t) {
  auto* h = new JoinHold(std::move(t));
  std::lock_guard lock(mu_);
  h->next = head_;
  if (head_) head_->prev = h;
  head_ = h;
  return h;
}

// Must run with mu_ held. A hold without a previous one is the head, so the head moves on.
void JoinHolds::Unlink(JoinHold* h) {
  if (h->prev) {
    h->prev->next = h->next;
  } else {
    head_ = h->next;
  }
  if (h->next) h->next->prev = h->prev;
}

// True means that the caller dropped the last reference and has to call Finish. The answer is left
// to Finish because it suspends, which must not happen under the lock.
bool JoinHolds::Unref(JoinHold* h) {
  // The last reference goes under the lock, so that FailAll, which takes references to every
  // linked hold under it too, never reaches a hold another side is freeing.
  std::lock_guard lock(mu_);
  if (h->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return false;
  Unlink(h);
  return true;
}

Task<void> JoinHolds::Finish(JoinHold* h) {
  std::unique_ptr<JoinHold> owned(h);
  // The exchange lets one side answer. If FailAll has already failed the transaction, the hold is
  // only freed here.
  if (!h->answered.exchange(true)) (void)co_await std::move(h->t).Ack(Context(), Error());
}

Task<void> JoinHolds::Release(const JoinHoldList& holds) {
  for (JoinHold* h : holds) {
    if (Unref(h)) co_await Finish(h);
  }
}

// Collects the holds under the lock and answers them after it, since an answer suspends. A hold
// that joined messages still refer to stays linked afterwards, but is marked as answered, so a
// later Release does not acknowledge it.
Task<void> JoinHolds::FailAll(Error err) {
  JoinHoldList all;
  {
    std::lock_guard lock(mu_);
    for (JoinHold* h = head_; h; h = h->next) {
      // Kept from being freed until it is answered: a linked hold has a reference left.
      h->refs.fetch_add(1, std::memory_order_relaxed);
      all.push_back(h);
    }
  }
  for (JoinHold* h : all) {
    if (!h->answered.exchange(true)) (void)co_await h->t.Ack(Context(), err);
    if (Unref(h)) co_await Finish(h);
  }
}

// A joined message handed on, with what it answers for.
struct sequenceInput::Joined {
  std::shared_ptr<sequenceInput> self;
  message::Batch b;  // as it was built: a rejected message is sent again as it was
  JoinHoldList holds;
};

// The joined message as a transaction whose answer settles it. What goes downstream is a copy.
message::Transaction sequenceInput::JoinedTransaction(std::shared_ptr<Joined> j) {
  // The copy has to be made before j moves into the answer function.
  message::Batch out = j->b.ShallowCopy();
  return message::NewTransactionFunc(std::move(out), [j = std::move(j)](Context, Error err) {
    return Answered(j, std::move(err));
  });
}

Task<void> sequenceInput::dispatchJoinedMessage(message::Batch b, JoinHoldList holds) {
  auto j = std::make_shared<Joined>(Joined{shared_from_this(), std::move(b), std::move(holds)});
  // Counted before the send, because the answer may arrive before Send returns. JoinLoop waits for
  // this count to reach zero before it goes on to the next iteration.
  dispatched_.Inc();
  message::Transaction t = JoinedTransaction(std::move(j));
  // Not taken before the hard stop: dropped, and its holds fail at the closing.
  if (co_await transactions_->Send(hardCtx_, std::move(t))) dispatched_.Dec();
}

// The answer of a joined message: success lets go of its holds, a rejection sends it again a
// second later.
Task<Error> sequenceInput::Answered(std::shared_ptr<Joined> j, Error err) {
  if (!err) {
    // The holds are released before the count goes down, so once WaitZero returns, the children
    // have had their acknowledgements for the delivered messages.
    Task<void> released = j->self->held_.Release(j->holds);
    co_await std::move(released);
    j->self->dispatched_.Dec();
    co_return Error();
  }
  j->self->log_->Error("Failed to send joined message: %v\n", err);
  // Sent again by a task of its own, so the one who rejected it need not wait out the second.
  // dispatched_ is not lowered, as the message is still to be settled.
  vt::core::Spawn(Resend(std::move(j)));
  co_return Error();
}

// Sends a rejected joined message again after a second, unless the hard stop comes first (the
// message is then dropped and its holds fail at the closing).
Task<void> sequenceInput::Resend(std::shared_ptr<Joined> j) {
  // Copied because j is moved into the new transaction, while self is still needed after that.
  std::shared_ptr<sequenceInput> self = j->self;
  if (!co_await vt::core::Sleep(self->hardCtx_, std::chrono::seconds(1), *self->clock_)) {
    message::Transaction t = JoinedTransaction(std::move(j));
    // Once it is taken, its next answer lowers the count, so this path leaves without doing so.
    if (!co_await self->transactions_->Send(self->hardCtx_, std::move(t))) co_return;
  }
  self->dispatched_.Dec();
}

// Empties the queue from the front. Emit moves the fields out and leaves the holds, so both are
// taken before the entry is popped.
Task<void> sequenceInput::dispatchEntries(std::deque<joinedMessage>& leaving) {
  while (!leaving.empty()) {
    message::Batch b = joiner_->Emit(leaving.front());
    JoinHoldList holds = std::move(leaving.front().holds);
    leaving.pop_front();  // what it held goes as soon as it has left
    Task<void> handed = dispatchJoinedMessage(std::move(b), std::move(holds));
    co_await std::move(handed);
  }
}

// Runs the iterations of a sharded join. Each one reads all children in order, flushes the joined
// messages, takes late arrivals until every child has closed, and waits for the answers. Any
// failure or the soft stop sets failed and leads to the closing steps after the loop.
Task<void> sequenceInput::JoinLoop(std::shared_ptr<sequenceInput> self) {
  using Item = Intake::Item;
  auto soft = self->shutSig_.SoftStopCtx(Context());
  messageJoiner& joiner = *self->joiner_;
  const bool flushOnLast = joiner.config().flushOnLast;
  // Add calls flush while it is still going through a batch and cannot suspend, so the messages
  // are gathered here and dispatched once it has returned.
  std::vector<std::pair<message::Batch, JoinHoldList>> out;
  messageJoiner::FlushFn flush = [&out](message::Batch b, JoinHoldList holds) {
    out.emplace_back(std::move(b), std::move(holds));
  };
  std::deque<joinedMessage> ending;
  size_t total = 0;
  {
    std::lock_guard lock(self->targetMut_);
    // New has already moved the first child's index to spent_, so only the two lists together give
    // the number of children.
    total = self->remaining_.size() + self->spent_.size();
  }
  std::vector<StreamedPtr> running;
  std::shared_ptr<Intake> intake;
  bool failed = false;
  for (;;) {
    // A new intake for each iteration keeps tasks left from the one before from feeding this one.
    intake = std::make_shared<Intake>();
    running.clear();
    size_t closed = 0;
    bool mainFlushed = false;
    // Every child in turn; then the late arrivals of children that announced their end, until
    // each has closed its queue (which it does once its transactions are answered).
    for (size_t pos = 0; !failed;) {
      // True when the child at pos has not been started. With one child started, running.size() is
      // 1, and the second starts only when kEnded has moved pos from 0 to 1.
      if (!mainFlushed && pos == running.size()) {
        bool last = false;
        StreamedPtr child = co_await self->NextTarget(soft.first, last);
        if (!child) {
          failed = true;
          break;
        }
        running.push_back(child);
        vt::core::Spawn(Forward(self, child, pos, intake));
      }
      vt::xsync::Received<Item> got = co_await intake->items.Receive(soft.first);
      if (!got.ok()) {
        failed = true;
        break;
      }
      Item item = std::move(*got);
      if (item.kind == Item::kClosed) {
        // A child may close long before the flush, so it is counted whenever that happens, but the
        // iteration ends only after the flush.
        if (++closed == total && mainFlushed) break;
        continue;
      }
      if (item.kind == Item::kEnded) {
        if (mainFlushed || item.pos != pos) continue;
        {
          std::lock_guard lock(self->targetMut_);
          // NextTarget would return the ended child again if it were still the target.
          self->target_.reset();
        }
        if (++pos < total) continue;
        self->log_->Debug("Finished sharded iteration %v.", joiner.GetIteration());
        JoinHoldList released;
        // For a full outer join this fills ending, for an outer join released. The other one stays
        // empty, so both can be handled in turn.
        joiner.Empty(ending, released);
        Task<void> let_go = self->held_.Release(released);
        co_await std::move(let_go);
        Task<void> left = self->dispatchEntries(ending);
        co_await std::move(left);
        mainFlushed = true;
        if (closed == total) break;
        continue;
      }
      // The held answer outlives the messages: the join keeps what it needs of them.
      message::Batch batch = std::move(item.t->Payload);
      JoinHold* hold = self->held_.Add(std::move(*item.t));
      bool fromLast = item.pos + 1 == total;
      if (mainFlushed) {
        // Late: the iteration has been flushed, so what it brings leaves on its own (an outer
        // join keeps only what the last child brings).
        if (!flushOnLast || fromLast) {
          messageJoiner late(joiner.config());
          // Brings the new joiner to the iteration just flushed, as Add skips the IDs of other
          // shards. With GetIteration at 3, the flushed shard is 2, and two calls of Empty lead
          // there.
          for (int64_t k = 0; k + 1 < joiner.GetIteration(); ++k) {
            JoinHoldList none;
            late.Empty(ending, none);
          }
          if (!late.Add(batch, true, hold, flush)) {
            JoinHoldList released;
            late.Empty(ending, released);
            Task<void> let_go = self->held_.Release(released);
            co_await std::move(let_go);
            Task<void> left = self->dispatchEntries(ending);
            co_await std::move(left);
          }
        }
      } else if (Error err = joiner.Add(batch, fromLast, hold, flush)) {
        // Not joined: left held, so that the closing fails it back to its child.
        self->log_->Error("%v", err);
        failed = true;
        continue;
      }
      // Drops the reference that came with the hold. If no part of the batch was joined, it was
      // the last one and the child gets its acknowledgement now; otherwise the answers of the
      // joined messages decide.
      if (self->held_.Unref(hold)) co_await JoinHolds::Finish(hold);
      for (auto& o : out) {
        Task<void> handed = self->dispatchJoinedMessage(std::move(o.first), std::move(o.second));
        co_await std::move(handed);
      }
      out.clear();
    }
    if (failed) break;
    (void)co_await self->dispatched_.WaitZero(self->hardCtx_);
    // Empty has already moved the iteration on during the flush, so after the last of 3 iterations
    // this compares 3 with 3.
    if (joiner.GetIteration() >= joiner.config().totalIterations) {
      self->log_->Info(
          "Finished all sharded iterations and exhausted all sequence inputs, shutting down.");
      break;
    }
    Task<void> abandoned = intake->Abandon();
    co_await std::move(abandoned);
    // The children are built anew from the first one, since the next shard needs all of the data
    // read again.
    self->resetTargets();
  }
  Task<void> abandoned = intake->Abandon();
  co_await std::move(abandoned);
  (void)co_await self->dispatched_.WaitZero(self->hardCtx_);
  // What the join still holds is failed, so that the children deliver it again.
  co_await self->held_.FailAll(component::ErrTypeClosed());
  // Comes after FailAll, because StopChild waits for a child to close and a child closes once its
  // transactions are answered. The other way round, the wait could last until the hard stop.
  for (const StreamedPtr& c : running) co_await self->StopChild(c);
  self->transactions_->Close();
  self->shutSig_.TriggerHasStopped();
  self->releaseHardCtx_();
  soft.second();
}

namespace {

// Returns no config for "none" before the other fields are read, so these are checked only when a
// join is asked for. A missing id_path is treated like an empty one.
Result<std::optional<messageJoiner::Config>> shardedConfigFromParsed(const docs::ParsedConfig& c) {
  VT_ASSIGN_OR_RETURN(std::string type, c.FieldString({"type"}));
  messageJoiner::Config j;
  if (type == "none") return std::optional<messageJoiner::Config>();
  if (type == "outer" || type == "outter") {
    j.flushOnLast = true;
  } else if (type != "full-outer" && type != "full-outter") {
    return vt::core::Errorf("join type '%v' was not recognized", type);
  }
  Result<std::string> id = c.FieldString({"id_path"});
  if (id.ok()) j.idPath = *id;
  if (j.idPath.empty()) return Error("the id path must not be empty");
  VT_ASSIGN_OR_RETURN(j.totalIterations, c.FieldInt({"iterations"}));
  // The number is the divisor in JoinShard, so zero must not get through.
  if (j.totalIterations <= 0) {
    return vt::core::Errorf("invalid number of iterations: %v", j.totalIterations);
  }
  VT_ASSIGN_OR_RETURN(std::string strategy, c.FieldString({"merge_strategy"}));
  VT_ASSIGN_OR_RETURN(j.collisionFn, getMessageJoinerCollisionFn(strategy));
  VT_ASSIGN_OR_RETURN(j.maxBytes, c.FieldInt({"max_bytes"}));
  return std::optional<messageJoiner::Config>(std::move(j));
}

}  // namespace

Result<StreamedPtr> newSequenceInputFromParsed(const docs::ParsedConfig& conf,
                                               const bundle::NewManagementPtr& mgr,
                                               vt::core::Clock& clock) {
  VT_ASSIGN_OR_RETURN(std::vector<docs::ParsedConfig> children, conf.FieldAnyList({"inputs"}));
  if (children.empty()) return Error("requires at least one child input");
  Result<std::optional<messageJoiner::Config>> join =
      shardedConfigFromParsed(conf.Namespace({"sharded_join"}));
  if (!join.ok()) return vt::core::Errorf("invalid sharded join config: %w", join.error());
  std::vector<value::Value> raws;
  for (const auto& c : children) raws.push_back(c.Raw());
  bundle::NewManagementPtr m = mgr;
  // Holds the manager and the raw configs by value, because it is called long after this function
  // has returned: for each child in turn, and again in each iteration. A child's config is parsed
  // at that time, so an error in a later child shows up in NextTarget and not here.
  SequenceChildCtor ctor = [m, raws](size_t i) -> Result<StreamedPtr> {
    VT_ASSIGN_OR_RETURN(component::input::Config ic,
                        component::input::FromAny(*m->Environment(), raws[i]));
    return m->IntoPath({"sequence", "inputs", std::to_string(i)})->NewInput(ic);
  };
  VT_ASSIGN_OR_RETURN(
      std::shared_ptr<sequenceInput> s,
      sequenceInput::New(children.size(), std::move(ctor), std::move(*join), mgr->Logger(), clock));
  return StreamedPtr(s);
}

}  // namespace morva::impl::pure
