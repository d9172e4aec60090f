#pragma once

// The `sequence` input: reads child inputs one after another, each once the previous one has
// ended. With `sharded_join` it does not forward the children's messages but joins structured
// messages across all children by an identifier field, in memory, one hash shard per iteration
// over the whole list. A child's transaction is acknowledged only once every joined message
// holding its messages has been delivered, and the join's state is capped in bytes.

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/inlined_vector.h"
#include "morva/internal/bundle/management.h"
#include "morva/internal/component/input/interface.h"
#include "morva/internal/docs/component.h"
#include "morva/internal/docs/parsed_config.h"
#include "morva/internal/impl/pure/compose.h"
#include "morva/internal/shutdown/signaller.h"
#include "morva/internal/value/value.h"
#include "pkg/core/clock.h"

namespace morva::impl::pure {

docs::ComponentSpec SequenceInputSpec();

// A child transaction held by the join: answered with success once every joined message holding
// one of its messages is delivered and the join has let go of it, or failed at the closing.
// One allocation, linked into the list of the JoinHolds that made it.
struct JoinHold {
  explicit JoinHold(message::Transaction tr) : t(std::move(tr)) {}
  message::Transaction t;  // without its messages, which the join has taken
  std::atomic<int64_t> refs{1};
  std::atomic<bool> answered{false};
  JoinHold* prev = nullptr;  // guarded by the JoinHolds' mutex
  JoinHold* next = nullptr;
};
using JoinHoldList = absl::InlinedVector<JoinHold*, 2>;

// The child transactions the join holds. Safe from any task. A hold is freed when its last
// reference goes (or at the destruction, unanswered: its owner has gone, never to answer it).
class JoinHolds {
 public:
  JoinHolds() = default;
  JoinHolds(const JoinHolds&) = delete;
  JoinHolds& operator=(const JoinHolds&) = delete;
  ~JoinHolds();
  // Holds t with one reference.
  JoinHold* Add(message::Transaction t);
  // Only while the caller holds a reference of its own.
  static void Ref(JoinHold* h) { h->refs.fetch_add(1, std::memory_order_relaxed); }
  // Drops a reference. True when it was the last: the hold is then the caller's, to Finish.
  bool Unref(JoinHold* h);
  // Answers a hold that Unref gave (unless it was failed already) and frees it.
  static vt::core::Task<void> Finish(JoinHold* h);
  // Drops a reference of each, finishing those whose last it was.
  vt::core::Task<void> Release(const JoinHoldList& holds);
  // Answers every hold not answered yet with err (the hard stop: the child delivers it again),
  // each once; their references stay as they are.
  vt::core::Task<void> FailAll(vt::core::Error err);

 private:
  void Unlink(JoinHold* h);  // with mu_ held
  std::mutex mu_;
  JoinHold* head_ = nullptr;  // guarded by mu_
};

// The messages of one identifier. Those after the first are merged in only when the document
// leaves: until then each shares its message's structured value instead of copying it.
struct joinedMessage {
  value::Value fields;
  absl::InlinedVector<value::Value, 1> later;  // not merged into `fields` yet, in order
  JoinHoldList holds;                          // what its next emission answers for
  // The metadata, with each later message's merged in as it comes; none while there is none.
  std::unique_ptr<std::map<std::string, std::string>> metadata;
};

using messageJoinerCollisionFn =
    std::function<value::Value(const value::Value& existing, const value::Value& incoming)>;

// Fails with "merge strategy '%v' was not recognised".
vt::core::Result<messageJoinerCollisionFn> getMessageJoinerCollisionFn(const std::string& name);

class messageJoiner {
 public:
  struct Config {
    std::string idPath;
    int64_t totalIterations = 1;
    messageJoinerCollisionFn collisionFn;
    bool flushOnLast = false;
    int64_t maxBytes = 0;  // the bytes of messages the state may hold; 0 is no limit
  };
  explicit messageJoiner(Config c);

  using FlushFn = std::function<void(message::Batch, JoinHoldList)>;
  // Joins the batch's messages of this iteration's shard, each joined entry taking a hold on
  // `hold`; a message from the last child flushes its entry at once when flushOnLast. Fails
  // when the state would pass the byte limit.
  vt::core::Error Add(message::Batch& b, bool last, JoinHold* hold, const FlushFn& flush);
  // Ends the iteration: its entries are moved into `leaving`, in the order their identifiers
  // came (unless flushOnLast: their holds are added to `released` instead), and the state is
  // emptied. True once every iteration is done.
  bool Empty(std::deque<joinedMessage>& leaving, JoinHoldList& released);
  // The message an entry that leaves becomes, with what came after its first message merged
  // in. Its holds stay with the entry.
  message::Batch Emit(joinedMessage& j) const;
  int64_t GetIteration() const { return currentIteration_; }
  const Config& config() const { return c_; }

 private:
  Config c_;
  std::vector<std::string> idSegs_;  // c_.idPath split into its segments
  int64_t currentIteration_ = 0;
  int64_t bytes_ = 0;
  // Merges what came after the first message into the entry's document.
  void Settle(joinedMessage& j) const;

  // The entries in the order their identifiers came, found by identifier through the table,
  // whose free slots are then small.
  std::deque<joinedMessage> entries_;
  absl::flat_hash_map<std::string, uint32_t> index_;
};

// The shard (0 .. iterations-1) of an identifier: its xxHash64 (seed 0) modulo the iterations.
uint64_t JoinShard(std::string_view id, int64_t iterations);
// The value at a dot path ("~1" a literal dot, "~0" a tilde, numeric segments index arrays).
const value::Value* FindDotPath(const value::Value& doc, const std::string& path);
// Merges `incoming` into `into` by the join's merge rule.
void MergeJoined(value::Value& into, const value::Value& incoming,
                 const messageJoinerCollisionFn& collide);

using SequenceChildCtor = std::function<vt::core::Result<component::input::StreamedPtr>(size_t)>;

class sequenceInput final : public component::input::Streamed,
                            public std::enable_shared_from_this<sequenceInput> {
 public:
  // Starts the first child at once; fails with "requires at least one child input" or "failed
  // to initialize input index %v: %w".
  static vt::core::Result<std::shared_ptr<sequenceInput>> New(
      size_t children, SequenceChildCtor ctor, std::optional<messageJoiner::Config> join,
      log::ModularPtr log, vt::core::Clock& clock);

  component::ConnectionStatuses ConnectionStatus() const override;
  component::TransactionQueuePtr TransactionChan() override { return transactions_; }
  void TriggerStopConsuming() override { shutSig_.TriggerSoftStop(); }
  void TriggerCloseNow() override { shutSig_.TriggerHardStop(); }
  vt::core::Task<vt::core::Error> WaitForClose(vt::core::Context ctx) override {
    co_return co_await shutSig_.WaitForHasStopped(std::move(ctx));
  }

 private:
  struct Intake;
  sequenceInput() = default;
  static vt::core::Task<void> Loop(std::shared_ptr<sequenceInput> self);
  static vt::core::Task<void> JoinLoop(std::shared_ptr<sequenceInput> self);
  // Builds the next child, once a second until it builds; none at the soft stop. `last` tells
  // whether it is the last child of the list.
  vt::core::Task<component::input::StreamedPtr> NextTarget(const vt::core::Context& soft,
                                                           bool& last);
  vt::core::Result<component::input::StreamedPtr> createNextTarget(bool& last);
  void resetTargets();
  // Hands the joined message downstream, waiting until it is taken; its answer comes back
  // through Answered.
  vt::core::Task<void> dispatchJoinedMessage(message::Batch b, JoinHoldList holds);
  // Dispatches the entries an iteration ended with, one after another, each built only as it
  // leaves and freed once it has left; the list is emptied.
  vt::core::Task<void> dispatchEntries(std::deque<joinedMessage>& leaving);
  struct Joined;
  static vt::core::Task<vt::core::Error> Answered(std::shared_ptr<Joined> j, vt::core::Error err);
  static vt::core::Task<void> Resend(std::shared_ptr<Joined> j);
  static message::Transaction JoinedTransaction(std::shared_ptr<Joined> j);
  static vt::core::Task<void> Forward(std::shared_ptr<sequenceInput> self,
                                      component::input::StreamedPtr child, size_t pos,
                                      std::shared_ptr<Intake> intake);
  vt::core::Task<void> StopChild(component::input::StreamedPtr child);

  mutable std::mutex targetMut_;
  component::input::StreamedPtr target_;  // guarded by targetMut_
  std::deque<size_t> remaining_;          // guarded by targetMut_
  std::deque<size_t> spent_;              // guarded by targetMut_
  SequenceChildCtor ctor_;
  std::optional<messageJoiner> joiner_;
  log::ModularPtr log_;
  vt::core::Clock* clock_ = nullptr;
  component::TransactionQueuePtr transactions_ = std::make_shared<component::TransactionQueue>(0);
  shutdown::Signaller shutSig_;
  vt::core::Context hardCtx_;
  vt::core::CancelFunc releaseHardCtx_;
  InFlight dispatched_;  // joined messages not delivered yet
  JoinHolds held_;       // child transactions held by the join
};

vt::core::Result<component::input::StreamedPtr> newSequenceInputFromParsed(
    const docs::ParsedConfig& conf, const bundle::NewManagementPtr& mgr,
    vt::core::Clock& clock = vt::core::SystemClock());

}  // namespace morva::impl::pure
