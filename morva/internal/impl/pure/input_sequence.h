#pragma once

// The `sequence` input: reads child inputs one after another, each once the previous one has
// ended. With `sharded_join` it does not forward the children's messages but joins structured
// messages across all children by an identifier field, in memory, one hash shard per iteration
// over the whole list. A child's transaction is acknowledged only once every joined message
// holding its messages has been delivered, and the join's state is capped in bytes.

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "absl/container/flat_hash_map.h"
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
// one of its messages is delivered (and the join has let go of it).
struct JoinHold {
  UpstreamOncePtr upstream;
  std::atomic<int64_t> refs{1};
};
using JoinHoldPtr = std::shared_ptr<JoinHold>;

// The messages of one identifier. Those after the first are merged in only when the document
// leaves: until then each shares its message's structured value instead of copying it.
struct joinedMessage {
  value::Value fields;
  std::map<std::string, std::string> metadata;
  std::vector<value::Value> later;  // not merged into `fields` yet, in order
  std::vector<std::pair<std::string, std::string>> laterMetadata;
  std::vector<JoinHoldPtr> holds;  // what its next emission answers for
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

  using FlushFn = std::function<void(message::Batch, std::vector<JoinHoldPtr>)>;
  // Joins the batch's messages of this iteration's shard, each joined entry taking a hold on
  // `hold`; a message from the last child flushes its entry at once when flushOnLast. Fails
  // when the state would pass the byte limit.
  vt::core::Error Add(message::Batch& b, bool last, const JoinHoldPtr& hold, const FlushFn& flush);
  using EntryFn = std::function<void(joinedMessage)>;
  // Ends the iteration: every entry is handed to `each` to leave (unless flushOnLast: their
  // holds are returned for release instead) and removed. True once every iteration is done.
  bool Empty(const EntryFn& each, std::vector<JoinHoldPtr>& released);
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

  // The entries behind pointers: the table keeps free slots, which are then small.
  absl::flat_hash_map<std::string, std::unique_ptr<joinedMessage>> messages_;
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
  vt::core::Task<void> dispatchJoinedMessage(message::Batch b, std::vector<JoinHoldPtr> holds);
  // Dispatches the entries an iteration ended with, one after another, each built only as it
  // leaves; the list is emptied.
  vt::core::Task<void> dispatchEntries(std::vector<joinedMessage>& ending);
  static vt::core::Task<vt::core::Error> Answered(std::shared_ptr<sequenceInput> self,
                                                  message::Batch b,
                                                  std::shared_ptr<std::vector<JoinHoldPtr>> holds,
                                                  vt::core::Error err);
  static vt::core::Task<void> Resend(std::shared_ptr<sequenceInput> self, message::Batch b,
                                     std::shared_ptr<std::vector<JoinHoldPtr>> holds);
  static message::Transaction JoinedTransaction(const std::shared_ptr<sequenceInput>& self,
                                                const message::Batch& b,
                                                std::shared_ptr<std::vector<JoinHoldPtr>> holds);
  static vt::core::Task<void> Release(std::shared_ptr<sequenceInput> self,
                                      std::vector<JoinHoldPtr> holds);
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
  PendingAcks held_;     // child transactions held by the join
};

vt::core::Result<component::input::StreamedPtr> newSequenceInputFromParsed(
    const docs::ParsedConfig& conf, const bundle::NewManagementPtr& mgr,
    vt::core::Clock& clock = vt::core::SystemClock());

}  // namespace morva::impl::pure
