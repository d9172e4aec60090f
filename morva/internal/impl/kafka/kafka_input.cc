/*
 * Consumes Kafka partitions through librdkafka and hands their records to the stream in batches.
 * Connect makes a client and spawns one loop: groupLoop follows the rebalances of a subscription,
 * explicitLoop runs a fixed assignment and commits for itself. Either loop starts a consumeClaim
 * per partition, whose batches pass through the unbuffered msgChan to ReadBatch. Acknowledgements
 * come back through markOffset to the current session's marker and from there reach a commit. cMut
 * guards the connection's fields, blocking client calls run on the pool, and finishConnection
 * undoes a connection so that Connect can make another.
 */
#include "morva/internal/impl/kafka/kafka_input.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "morva/internal/impl/kafka/checkpoint.h"
#include "morva/internal/impl/kafka/client_options.h"
#include "morva/internal/impl/kafka/input_register.h"
#include "morva/internal/impl/kafka/rdkafka_conf.h"
#include "morva/internal/impl/kafka/topics.h"
#include "morva/public/service/errors.h"
#include "morva/public/service/fields.h"
#include "morva/public/service/impl.h"
#include "morva/public/service/replay.h"
#include "morva/public/service/tracing.h"
#include "pkg/core/executor.h"
#include "pkg/core/sprintf.h"
#include "pkg/xsync/channel.h"
#include "pkg/xsync/semaphore.h"

namespace morva::impl::kafka {
namespace {

namespace svc = pub::service;
using value::Value;
using vt::core::Context;
using vt::core::Duration;
using vt::core::Error;
using vt::core::Errorf;
using vt::core::Result;
using vt::core::Task;

// librdkafka's calls of one input: partition reads, commits, assignment changes and closing.
constexpr int kPoolThreads = 4;
// Records one read of a partition queue takes at most, and events one read of the group's.
constexpr size_t kTakeRecords = 256;
// A read that returns exactly this many may have left events behind, so groupLoop then wakes
// itself to read again.
constexpr size_t kGroupEvents = 64;
// How long a partition waits for records before looking at its batch period again.
constexpr Duration kIdleWait = std::chrono::seconds(1);
constexpr int kCommitWaitMs = 10000;
// Bounds the request for the group's stored offsets in startFn; running out of time there fails
// the Connect.
constexpr int kCommittedWaitMs = 10000;
constexpr int kSeekWaitMs = 5000;
// How long an explicit assignment waits for its partitions' first or next offsets before it
// leaves them to the client.
constexpr int kOffsetsWaitMs = 2000;
// A lock-step partition whose batch was rejected is consumed again after this back-off, doubled
// at each further rejection up to the maximum.
constexpr Duration kReplayFirstWait = std::chrono::seconds(1);
// The waits run 1, 2, 4, 8, 16 and then 30 seconds, since twice 16 is cut to the maximum. A
// delivered batch sets the wait back to one second.
constexpr Duration kReplayMaxWait = std::chrono::seconds(30);

// A batch travels together with the function that acknowledges it; ReadBatch gives both to the
// caller.
struct asyncMessage {
  svc::MessageBatch msg;
  svc::AckFunc ackFn;
};
using HandOff = vt::xsync::Channel<asyncMessage>;

// Records that every record of a partition before offset has been delivered.
class offsetMarker {
 public:
  virtual ~offsetMarker() = default;
  // The offset is the next one to consume and not the last one delivered: a batch that ends at
  // offset 41 is marked with 42. Kafka commits use the same convention, so both markers pass the
  // number on unchanged.
  virtual void MarkOffset(const std::string& topic, int32_t partition, int64_t offset,
                          const std::string& metadata) = 0;
};

// The group session's marker: offsets are stored for librdkafka's automatic commit. Storing is
// a local call of the client that never waits.
class groupSession final : public offsetMarker {
 public:
  // The client is borrowed. endSession drops this marker under cMut before the client can be
  // destroyed, and markOffset calls it under the same lock, so the pointer does not outlive its
  // client.
  explicit groupSession(rd_kafka_t* rk) : rk_(rk) {}
  void MarkOffset(const std::string& topic, int32_t partition, int64_t offset,
                  const std::string&) override {
    rdk::PartitionList l(1);
    rd_kafka_topic_partition_list_add(l.l, topic.c_str(), partition)->offset = offset;
    (void)rd_kafka_offsets_store(rk_, l.l);
  }

 private:
  rd_kafka_t* rk_;
};

using PendingCommits = std::map<std::pair<std::string, int32_t>, int64_t>;

// The explicit mode's marker: offsets gather in the pending commit request until the committer
// takes it. Callers hold cMut.
class closureOffsetTracker final : public offsetMarker {
 public:
  // The map is shared with explicitLoop, which swaps its contents out under cMut at each commit.
  explicit closureOffsetTracker(std::shared_ptr<PendingCommits> pending)
      : pending_(std::move(pending)) {}
  void MarkOffset(const std::string& topic, int32_t partition, int64_t offset,
                  const std::string&) override {
    (*pending_)[{topic, partition}] = offset;
  }

 private:
  std::shared_ptr<PendingCommits> pending_;
};

// Counts running tasks; Wait returns once none is left.
class waitGroup {
 public:
  // Must be called before the task is spawned. Otherwise Wait could find a count of zero and
  // return while a task was about to start.
  void Add() {
    std::lock_guard lock(mu_);
    ++n_;
  }
  void Done() {
    vt::core::Event fire;
    {
      std::lock_guard lock(mu_);
      if (--n_ > 0) return;
      // The event that waiters hold is taken out and replaced, so a later round of tasks gets a
      // fresh one and not an event that is already set. It is fired after the lock is released, so
      // that a woken waiter can take the mutex at once.
      fire = zero_;
      zero_ = vt::core::Event();
    }
    fire.Set();
  }
  // Returns at once when nothing is running. After the event it checks the count again, because
  // new tasks may have been added in the meantime.
  Task<void> Wait() {
    for (;;) {
      vt::core::Event ev;
      {
        std::lock_guard lock(mu_);
        if (n_ == 0) co_return;
        // The event is copied under the same lock as the check. A Done that comes between the
        // check and the wait then sets this very event, and the wake-up is not lost.
        ev = zero_;
      }
      (void)co_await vt::core::WaitEvent(ev);
    }
  }

 private:
  std::mutex mu_;
  int n_ = 0;
  vt::core::Event zero_;
};

// The outcome of a lock-step batch on its way back to the partition's loop; an empty error means
// it was delivered.
struct ackResult {
  Error err;
};

// kContinue goes on to the next batch and kStop ends the partition's loop. kReplay comes from the
// lock-step path alone, where a rejected batch makes the loop seek back.
enum class handOffResult { kContinue, kStop, kReplay };

class kafkaReader;

// What one claimed partition runs with.
struct claim {
  // The shared pointers keep the reader, the client and the queue alive for as long as the
  // partition's task runs.
  std::shared_ptr<kafkaReader> r;
  std::shared_ptr<rdk::Handle> h;
  std::shared_ptr<rdk::PartitionQueue> pq;
  // Ends with the group session, or with the whole connection in explicit mode.
  Context ctx;
  // consumeClaim reports to this group when it ends; the owner counted the task before spawning
  // it.
  std::shared_ptr<waitGroup> wg;
  std::shared_ptr<HandOff> out;
  bool explicitMode = false;
  // Stands in for the last offset until the first record arrives. It may be a logical offset in
  // explicit mode and stays invalid in group mode.
  int64_t initialOffset = RD_KAFKA_OFFSET_INVALID;
};

// Must be owned by a shared_ptr, since the loops take shared_from_this to outlive the call that
// started them. A connection can end and be replaced through another Connect; closedChan, once
// set, makes the end final.
class kafkaReader final : public svc::BatchInput, public std::enable_shared_from_this<kafkaReader> {
 public:
  rdk::ClientConfig clientConf;
  std::vector<std::string> addresses;
  svc::BatchPolicy batching;
  // Above 1 several batches of a partition may be downstream at once, with a checkpointer ordering
  // their offsets. Otherwise a partition waits for each batch to be acknowledged before it reads
  // on.
  int64_t checkpointLimit = 1024;
  Duration commitPeriod{};
  std::string consumerGroup;
  bool multiHeader = false;
  bool startFromOldest = true;
  // Filled in explicit mode, as balancedTopics is in group mode; construction refuses a config
  // that gives both.
  std::map<std::string, std::vector<int32_t>> topicPartitions;
  std::vector<std::string> balancedTopics;
  bool explicitMode = false;

  std::mutex cMut;
  // Cancels the context of the current loop; null when there is no connection.
  vt::core::CancelFunc consumerCloseFn;   // guarded by cMut
  // Set by finishConnection as its last step, once the client is gone and the fields above are
  // cleared.
  vt::core::Event consumerDoneCtx;        // guarded by cMut
  // Doubles as the sign of a connection: Connect does nothing while it is set, and ReadBatch
  // reports not connected while it is null.
  std::shared_ptr<HandOff> msgChan;       // guarded by cMut
  // In group mode it exists between startSession and endSession; in explicit mode
  // connectExplicitTopics sets it for the connection.
  std::shared_ptr<offsetMarker> session;  // guarded by cMut

  svc::Resources mgr;
  svc::Logger log;
  std::once_flag closeOnce;
  // Set when the input closes for good, after which Connect answers with the end of the input.
  vt::core::Event closedChan;
  // Runs the librdkafka calls that may block, such as commits, seeks and closing, so that they do
  // not hold up the coroutines.
  std::shared_ptr<rdk::Pool> pool = std::make_shared<rdk::Pool>(kPoolThreads);
  vt::xsync::LocalSemaphore connectLock_{1};

  explicit kafkaReader(svc::Resources res) : mgr(std::move(res)), log(mgr.GetLogger()) {}

  Task<Error> Connect(Context ctx) override {
    // Connects one at a time; cMut is taken only around the fields, never across a wait.
    if (Error err = co_await connectLock_.Acquire(ctx, 1)) co_return err;
    // Failures are collected here instead of returned on the spot, so that each path after the
    // Acquire reaches the Release below. An early return would leave the permit taken and block
    // later calls.
    Error out;
    bool connected = false;
    {
      std::lock_guard lock(cMut);
      // A live connection makes this call a success with nothing done. The closed state matters
      // only when there is none.
      connected = static_cast<bool>(msgChan);
      if (!connected && closedChan.IsSet()) out = svc::ErrEndOfInput();
    }
    // An address list without a broker is refused here, at connect time, while construction
    // accepts it.
    if (!connected && !out) out = checkAddresses(addresses);
    // Each mode awaited in a statement of its own: GCC 12 mishandles the result of a co_await in
    // a conditional expression, and the error returned here was freed while still in use.
    if (!connected && !out && explicitMode) out = co_await connectExplicitTopics();
    if (!connected && !out && !explicitMode) out = co_await connectBalancedTopics();
    connectLock_.Release(1);
    co_return out;
  }

  Task<Result<svc::BatchReadResult>> ReadBatch(Context ctx) override {
    std::shared_ptr<HandOff> ch;
    {
      std::lock_guard lock(cMut);
      // The copy keeps the channel alive during the wait, when finishConnection may reset the
      // field. Holding cMut across the Receive would block the acknowledgements, which need the
      // lock too.
      ch = msgChan;
    }
    if (!ch) co_return svc::ErrNotConnected();
    vt::xsync::Received<asyncMessage> got = co_await ch->Receive(ctx);
    if (!got.ok()) {
      // A failed receive has two causes: the caller's context ended, or the channel was closed
      // because the connection is over. The second is reported as not connected, which calls for a
      // new Connect.
      if (ctx.IsDone()) co_return ctx.Err();
      co_return svc::ErrNotConnected();
    }
    svc::BatchReadResult out;
    out.batch = std::move(got->msg);
    out.ack = std::move(got->ackFn);
    co_return out;
  }

  Task<Error> Close(Context ctx) override {
    co_await closeGroupAndConsumers();
    // The event was set by the step before, so this wait ends at once. The context applies to this
    // wait and not to the stopping of the consumers.
    Error err = co_await vt::core::WaitEvent(closedChan, ctx);
    if (err) co_return err;
    co_return Error();
  }

  Task<void> closeGroupAndConsumers() {
    co_await stopConsumers();
    // Set after the consumers have ended, and through call_once so that a repeated Close does no
    // harm.
    std::call_once(closeOnce, [this] { closedChan.Set(); });
  }

  // Stops the consumers of the current connection and waits until they have cleaned up.
  Task<void> stopConsumers() {
    vt::core::CancelFunc stop;
    vt::core::Event done;
    {
      std::lock_guard lock(cMut);
      // Both fields are copied under the lock and used outside it, since finishConnection needs
      // the same lock before it can set the event awaited here.
      stop = consumerCloseFn;
      done = consumerDoneCtx;
    }
    // Either nothing was ever connected or the loop has already cleaned up.
    if (!stop) co_return;
    log.Debug("Waiting for topic consumers to close.");
    // Cancelling again is part of the design: Close and stopInBackground may both get here and
    // wait for the same event.
    stop();
    (void)co_await vt::core::WaitEvent(done);
    log.Debug("Topic consumers are closed.");
  }

  // Marks offset on the current session; between sessions nothing is marked.
  void markOffset(const std::string& topic, int32_t partition, int64_t offset, bool trace) {
    // The lock is held through the marker's call. endSession resets the session under it, so no
    // mark can reach a client whose session is over.
    std::lock_guard lock(cMut);
    // An acknowledgement may arrive after a rebalance has taken its partition. Its offset is
    // dropped, and whoever reads the partition next may deliver those records again.
    if (!session) {
      log.Debugf("Unable to mark offset for topic '%v' partition '%v'.", topic, partition);
      return;
    }
    // The flag chooses the log level and nothing else; the checkpointed path passes true and the
    // lock-step path false.
    if (trace) {
      log.Tracef("Marking offset for topic '%v' partition '%v'.", topic, partition);
    } else {
      log.Debugf("Marking offset for topic '%v' partition '%v'.", topic, partition);
    }
    session->MarkOffset(topic, partition, offset, "");
  }

 private:
  // The client, made on the pool (its threads start there).
  Task<Result<std::shared_ptr<rdk::Handle>>> newHandle(rdk::ClientConfig conf) {
    // The pool and the logger are copied into locals so that the function run on the pool captures
    // values and not the reader.
    std::shared_ptr<rdk::Pool> p = pool;
    svc::Logger l = log;
    std::function<Result<std::shared_ptr<rdk::Handle>>()> make = [conf, l, p]() {
      return rdk::Handle::New(RD_KAFKA_CONSUMER, conf, l, p);
    };
    co_return co_await pool->Run(make);
  }

  // Makes a client, subscribes it and hands it to groupLoop. The partitions arrive later as
  // rebalance events, so a success here does not mean that any are assigned yet.
  Task<Error> connectBalancedTopics() {
    Result<std::shared_ptr<rdk::Handle>> h = co_await newHandle(clientConf);
    if (!h.ok()) co_return h.error();
    rd_kafka_t* rk = (*h)->rk();
    std::vector<std::string> topics = balancedTopics;
    std::function<rd_kafka_resp_err_t()> subscribe = [rk, topics]() {
      rdk::PartitionList l(static_cast<int>(topics.size()));
      for (const std::string& t : topics) {
        // A subscription names whole topics; the partition is left unassigned because the group
        // decides on it.
        rd_kafka_topic_partition_list_add(l.l, t.c_str(), RD_KAFKA_PARTITION_UA);
      }
      return rd_kafka_subscribe(rk, l.l);
    };
    rd_kafka_resp_err_t err = co_await pool->Run(subscribe);
    if (err != RD_KAFKA_RESP_ERR_NO_ERROR) {
      // No loop owns the client yet, so it has to be destroyed here before the error is returned.
      co_await (*h)->Destroy();
      co_return rdk::RdError(err);
    }
    // The loop's context descends from the background one and not from Connect's, because the loop
    // goes on after Connect returns.
    std::pair<Context, vt::core::CancelFunc> loopCtx = vt::core::WithCancel(Context::Background());
    vt::core::Event done;
    // A capacity of zero makes a partition wait until a reader takes its batch, so no batch sits
    // in the channel when the connection ends.
    auto ch = std::make_shared<HandOff>(0);
    {
      // The fields are published before the loop is spawned. A loop that ended quickly would
      // otherwise clear them first, and this block would then restore a connection that is gone.
      std::lock_guard lock(cMut);
      consumerCloseFn = loopCtx.second;
      consumerDoneCtx = done;
      msgChan = ch;
    }
    vt::core::Spawn(groupLoop(shared_from_this(), *h, loopCtx.first, done, ch));
    co_return Error();
  }

  // The partitions assigned at their start offsets, with their queues.
  struct started {
    Error err;
    std::vector<std::shared_ptr<rdk::PartitionQueue>> queues;
    // Has the same order as queues: explicitLoop pairs the two by index.
    std::vector<int64_t> offsets;
    std::vector<std::string> notes;  // debug lines about unusable stored offsets
  };

  Task<Error> connectExplicitTopics() {
    rdk::ClientConfig conf = clientConf;
    // explicitLoop commits the delivered offsets itself, so the client's timer is turned off on
    // this copy of the properties.
    conf.Set("enable.auto.commit", "false");
    // librdkafka assigns partitions through a group handle, so a consumer without a group gets
    // one of its own name; nothing is fetched or committed under it.
    if (consumerGroup.empty()) conf.Set("group.id", "morva-explicit-partitions");
    Result<std::shared_ptr<rdk::Handle>> h = co_await newHandle(conf);
    if (!h.ok()) co_return h.error();
    std::function<started()> start = startFn((*h)->rk());
    auto s = std::make_shared<started>(co_await pool->Run(start));
    // The notes are logged even when the start failed, since they may tell how far it got.
    for (const std::string& n : s->notes) log.Debug(n);
    if (s->err) {
      // The queues made before the failure must be released before the client they belong to, and
      // this is done on the pool like other client calls.
      std::function<bool()> drop = [s]() {
        s->queues.clear();
        return true;
      };
      (void)co_await pool->Run(drop);
      co_await (*h)->Destroy();
      co_return s->err;
    }
    std::pair<Context, vt::core::CancelFunc> consumersCtx =
        vt::core::WithCancel(Context::Background());
    vt::core::Event done;
    auto ch = std::make_shared<HandOff>(0);
    // One map with two users: the marker set below writes the delivered offsets into it and the
    // loop's committer takes them out.
    auto pending = std::make_shared<PendingCommits>();
    {
      std::lock_guard lock(cMut);
      consumerCloseFn = consumersCtx.second;
      consumerDoneCtx = done;
      msgChan = ch;
      session = std::make_shared<closureOffsetTracker>(pending);
    }
    vt::core::Spawn(explicitLoop(shared_from_this(), *h, consumersCtx.first, done, ch, pending, s));
    co_return Error();
  }

  // Reads the group's stored offsets, when there is a group, and assigns every partition at
  // its start offset.
  std::function<started()> startFn(rd_kafka_t* rk) {
    std::vector<std::pair<std::string, int32_t>> parts;
    for (const auto& t : topicPartitions) {
      for (int32_t p : t.second) parts.emplace_back(t.first, p);
    }
    const bool group = !consumerGroup.empty();
    // Used where no stored offset can be had: without a group, when the lookup of a partition
    // failed, or when nothing was stored for it.
    const int64_t defaultOffset = startFromOldest ? RD_KAFKA_OFFSET_BEGINNING : RD_KAFKA_OFFSET_END;
    return [rk, parts, group, defaultOffset]() {
      started s;
      rdk::PartitionList l(static_cast<int>(parts.size()));
      for (const auto& p : parts) rd_kafka_topic_partition_list_add(l.l, p.first.c_str(), p.second);
      if (group) {
        // Fills the offset and error of each list entry in place. A failure of the call as a whole
        // ends the start, while an error of one partition leaves that partition at the default
        // offset.
        rd_kafka_resp_err_t err = rd_kafka_committed(rk, l.l, kCommittedWaitMs);
        if (err != RD_KAFKA_RESP_ERR_NO_ERROR) {
          s.err = Errorf("failed to acquire offsets from broker: %v", rd_kafka_err2str(err));
          return s;
        }
      }
      for (int i = 0; i < l.l->cnt; ++i) {
        rd_kafka_topic_partition_t& tp = l.l->elems[i];
        int64_t at = defaultOffset;
        if (!group) {
          // Without a group nothing was stored.
        } else if (tp.err != RD_KAFKA_RESP_ERR_NO_ERROR) {
          s.notes.push_back(
              vt::core::Sprintf("Failed to acquire offset for topic %v partition %v: %v", tp.topic,
                                tp.partition, rd_kafka_err2str(tp.err)));
        } else if (tp.offset >= 0) {
          // A stored 0 is a position like any other.
          at = tp.offset;
        } else {
          s.notes.push_back(vt::core::Sprintf("Failed to acquire offset for topic %v partition %v",
                                              tp.topic, tp.partition));
        }
        // Made before rd_kafka_assign, so that the partition's records go to this queue from the
        // first fetch on.
        auto q = std::make_shared<rdk::PartitionQueue>(rk, tp.topic, tp.partition);
        if (!q->ok()) {
          s.err = Errorf("failed to consume topic %v partition %v: %v", tp.topic, tp.partition,
                         rd_kafka_err2str(rd_kafka_last_error()));
          return s;
        }
        // The list is what rd_kafka_assign reads below, so the chosen offset has to be written
        // back into it.
        tp.offset = at;
        // Noted before logical offsets are resolved, so the loop may be given the beginning or end
        // marker instead of a number.
        s.offsets.push_back(at);
        s.queues.push_back(std::move(q));
      }
      // Replaces the beginning and end markers in the list by real offsets where the brokers
      // answer within the wait.
      rdk::ResolveLogicalOffsets(rk, l.l, kOffsetsWaitMs);
      rd_kafka_resp_err_t err = rd_kafka_assign(rk, l.l);
      if (err != RD_KAFKA_RESP_ERR_NO_ERROR) {
        // The assignment fails as a whole, so the message names the first partition as an example.
        s.err = Errorf("failed to consume topic %v partition %v: %v",
                       parts.empty() ? "" : parts.front().first,
                       parts.empty() ? 0 : parts.front().second, rd_kafka_err2str(err));
      }
      return s;
    };
  }

  // A copy of what the loop needs from a client event, so that the event itself can be destroyed
  // on the pool thread.
  struct groupEvent {
    rd_kafka_event_type_t type = RD_KAFKA_EVENT_NONE;
    rd_kafka_resp_err_t err = RD_KAFKA_RESP_ERR_NO_ERROR;
    std::string text;
    bool fatal = false;
    std::vector<std::pair<std::string, int32_t>> parts;
  };

  // Empties the queue without waiting, as the poll's time-out is 0, and gives at most kGroupEvents
  // entries. The groupLoop handles them in this order, so a revoke that precedes an assignment is
  // acted on first.
  static std::vector<groupEvent> pollGroupEvents(rd_kafka_queue_t* q) {
    std::vector<groupEvent> out;
    for (size_t i = 0; i < kGroupEvents; ++i) {
      rd_kafka_event_t* ev = rd_kafka_queue_poll(q, 0);
      if (!ev) break;
      groupEvent g;
      g.type = rd_kafka_event_type(ev);
      g.err = rd_kafka_event_error(ev);
      if (g.type == RD_KAFKA_EVENT_ERROR) {
        g.text = rd_kafka_event_error_string(ev);
        g.fatal = rd_kafka_event_error_is_fatal(ev);
      } else if (g.type == RD_KAFKA_EVENT_REBALANCE) {
        if (rd_kafka_topic_partition_list_t* l = rd_kafka_event_topic_partition_list(ev)) {
          for (int p = 0; p < l->cnt; ++p) {
            // The topic name belongs to the event, so it is copied before the event is destroyed.
            g.parts.emplace_back(l->elems[p].topic, l->elems[p].partition);
          }
        }
      } else if (g.type == RD_KAFKA_EVENT_FETCH) {
        // The records of the partitions arrive through their own queues. A fetch event on this
        // queue is examined for an error alone, taken from its first message.
        const rd_kafka_message_t* m = rd_kafka_event_message_next(ev);
        if (m && m->err) g.text = rd_kafka_message_errstr(m);
      }
      rd_kafka_event_destroy(ev);
      out.push_back(std::move(g));
    }
    return out;
  }

  // One group session: the claims of an assignment and the context that ends them.
  struct groupState {
    std::optional<std::pair<Context, vt::core::CancelFunc>> sessionCtx;
    std::shared_ptr<waitGroup> claims;
    std::vector<std::shared_ptr<rdk::PartitionQueue>> queues;
  };

  // Assigns the partitions and starts a task for each. It expects the previous session to have
  // been ended, since it overwrites the state. An empty list still opens a session, so that the
  // matching revoke is answered.
  static Task<void> startSession(std::shared_ptr<kafkaReader> r, std::shared_ptr<rdk::Handle> h,
                                 const Context& loopCtx, groupState& st,
                                 std::vector<std::pair<std::string, int32_t>> parts,
                                 std::shared_ptr<HandOff> out) {
    rd_kafka_t* rk = h->rk();
    using Queues = std::vector<std::shared_ptr<rdk::PartitionQueue>>;
    // The partition queues are detached before the assignment starts fetching into them.
    std::function<Queues()> assign = [rk, parts]() {
      Queues qs;
      rdk::PartitionList l(static_cast<int>(parts.size()));
      for (const auto& p : parts) {
        qs.push_back(std::make_shared<rdk::PartitionQueue>(rk, p.first, p.second));
        rd_kafka_topic_partition_list_add(l.l, p.first.c_str(), p.second);
      }
      // Also serves as the answer to the rebalance event: librdkafka waits for an assign call
      // before the rebalance goes on.
      rd_kafka_assign(rk, l.l);
      return qs;
    };
    st.queues = co_await h->pool().Run(assign);
    {
      std::lock_guard lock(r->cMut);
      // The marker is in place before the first claim starts, so even the earliest acknowledgement
      // finds it.
      r->session = std::make_shared<groupSession>(rk);
    }
    // A child of the loop's context: a rebalance ends the claims alone, while stopping the
    // connection ends them and the loop.
    st.sessionCtx = vt::core::WithCancel(loopCtx);
    st.claims = std::make_shared<waitGroup>();
    for (const std::shared_ptr<rdk::PartitionQueue>& q : st.queues) {
      claim c;
      c.r = r;
      c.h = h;
      c.pq = q;
      c.ctx = st.sessionCtx->first;
      c.wg = st.claims;
      c.out = out;
      st.claims->Add();
      vt::core::Spawn(consumeClaim(std::move(c)));
    }
  }

  // Ends the running session: its claims stop, what they marked is committed and the
  // assignment is dropped.
  static Task<void> endSession(std::shared_ptr<kafkaReader> r, std::shared_ptr<rdk::Handle> h,
                               groupState& st) {
    if (!st.sessionCtx) co_return;
    st.sessionCtx->second();
    // After this no task reads the queues any more, so they can be released. Batches still
    // downstream are not waited for.
    co_await st.claims->Wait();
    {
      std::lock_guard lock(r->cMut);
      // From here on late acknowledgements are ignored by markOffset, so the commit below covers a
      // settled set of offsets.
      r->session.reset();
    }
    rd_kafka_t* rk = h->rk();
    auto queues =
        std::make_shared<std::vector<std::shared_ptr<rdk::PartitionQueue>>>(std::move(st.queues));
    std::function<rd_kafka_resp_err_t()> unassign = [rk, queues]() {
      // A null list commits the offsets stored for the current assignment, and 0 makes the call
      // wait for the result. It has to come before the assignment is dropped, after which these
      // partitions would no longer be covered.
      rd_kafka_resp_err_t err = rd_kafka_commit(rk, nullptr, 0);
      rd_kafka_assign(rk, nullptr);
      queues->clear();
      return err;
    };
    rd_kafka_resp_err_t err = co_await h->pool().Run(unassign);
    // Having no offset to commit is normal, for instance when nothing was delivered since the last
    // automatic commit, and is not logged.
    if (err != RD_KAFKA_RESP_ERR_NO_ERROR && err != RD_KAFKA_RESP_ERR__NO_OFFSET) {
      r->log.Errorf("Failed to commit offsets: %v", rd_kafka_err2str(err));
    }
    st.sessionCtx.reset();
    st.claims.reset();
  }

  // Owns the group connection from its first poll to the closing of the client. It turns
  // assignments into sessions, keeps at most one of them running, and leaves when it is stopped or
  // when the client reports a fatal error.
  static Task<void> groupLoop(std::shared_ptr<kafkaReader> r, std::shared_ptr<rdk::Handle> h,
                              Context loopCtx, vt::core::Event done, std::shared_ptr<HandOff> out) {
    rd_kafka_t* rk = h->rk();
    rd_kafka_queue_t* cq = rd_kafka_queue_get_consumer(rk);
    // Held by pointer so that it can be dropped before the queue it watches is destroyed.
    auto waker = std::make_unique<rdk::QueueWaker>(cq);
    r->log.Debug("Starting consumer group");
    groupState st;
    std::function<std::vector<groupEvent>()> poll = [cq]() { return pollGroupEvents(cq); };
    bool leave = false;
    while (!leave) {
      // Polling the group's queue at least every idle wait keeps the membership alive.
      if (co_await waker->Wait(loopCtx, kIdleWait)) break;
      std::vector<groupEvent> evs = co_await h->pool().Run(poll);
      // A full read may have left events behind without another wake-up coming, so the next round
      // must not sit out the idle wait.
      if (evs.size() == kGroupEvents) waker->Wake();
      for (groupEvent& ev : evs) {
        if (ev.type == RD_KAFKA_EVENT_REBALANCE) {
          if (ev.err == RD_KAFKA_RESP_ERR__ASSIGN_PARTITIONS) {
            // Ends a session that is still open before the new one takes its place; after a normal
            // revoke this does nothing.
            co_await endSession(r, h, st);
            co_await startSession(r, h, loopCtx, st, std::move(ev.parts), out);
          } else {
            // Whatever is not an assignment, be it a revoke or a failed rebalance, gives the
            // partitions up.
            co_await endSession(r, h, st);
          }
        } else if (ev.type == RD_KAFKA_EVENT_ERROR) {
          r->log.Errorf("Kafka group message recv error: %v", ev.text);
          if (ev.fatal) {
            r->log.Errorf("Kafka group session error: %v", ev.text);
            leave = true;
            // Leaves the loop over the events; the flag set above then ends the outer loop.
            break;
          }
          // Spawned and not awaited: stopConsumers waits for the event that this very loop sets at
          // its end, so waiting here would never finish.
          if (ev.err == RD_KAFKA_RESP_ERR_UNKNOWN_MEMBER_ID) {
            // A new member joins through the runtime's next Connect.
            vt::core::Spawn(stopInBackground(r));
          }
        } else if (ev.type == RD_KAFKA_EVENT_FETCH && !ev.text.empty()) {
          r->log.Errorf("Kafka group message recv error: %v", ev.text);
        }
      }
    }
    // Reached on each way out of the loop, so the marked offsets are committed while the member
    // still holds its partitions.
    co_await endSession(r, h, st);
    r->log.Debug("Closing consumer group");
    waker.reset();
    // The queue reference is given back first, because librdkafka wants it released before the
    // consumer is closed. Closing the consumer then leaves the group.
    std::function<bool()> close = [rk, cq]() {
      rd_kafka_queue_destroy(cq);
      rd_kafka_consumer_close(rk);
      return true;
    };
    co_await finishConnection(r, h, std::move(close), done, out);
  }

  // Closes the client on the pool, then the hand-off queue, and says the connection is done.
  static Task<void> finishConnection(std::shared_ptr<kafkaReader> r, std::shared_ptr<rdk::Handle> h,
                                     std::function<bool()> close, vt::core::Event done,
                                     std::shared_ptr<HandOff> out) {
    (void)co_await h->pool().Run(std::move(close));
    // The client is destroyed before readers learn of the end, so a new Connect does not overlap
    // with the old client.
    co_await h->Destroy();
    {
      std::lock_guard lock(r->cMut);
      // Wakes the readers that wait in ReadBatch, which then report that there is no connection.
      out->Close();
      // The field is cleared only while it still holds this connection's channel.
      if (r->msgChan == out) r->msgChan.reset();
      r->consumerCloseFn = nullptr;
    }
    // Comes last, so that whoever waits in stopConsumers finds the fields already cleared.
    done.Set();
  }

  // Takes the reader by shared pointer so that it stays alive until the stop has finished.
  static Task<void> stopInBackground(std::shared_ptr<kafkaReader> r) {
    co_await r->stopConsumers();
  }

  // Runs the claims of a fixed assignment and is their committer as well. There are no rebalances
  // in this mode, so the claims live as long as the connection and share its context.
  static Task<void> explicitLoop(std::shared_ptr<kafkaReader> r, std::shared_ptr<rdk::Handle> h,
                                 Context consumersCtx, vt::core::Event done,
                                 std::shared_ptr<HandOff> out,
                                 std::shared_ptr<PendingCommits> pending,
                                 std::shared_ptr<started> s) {
    rd_kafka_t* rk = h->rk();
    const bool group = !r->consumerGroup.empty();
    auto wg = std::make_shared<waitGroup>();
    {
      for (size_t i = 0; i < s->queues.size(); ++i) {
        claim c;
        c.r = r;
        c.h = h;
        c.pq = s->queues[i];
        c.ctx = consumersCtx;
        c.wg = wg;
        c.out = out;
        c.explicitMode = true;
        // The same index picks the queue and its start offset, as startFn fills both lists
        // together.
        c.initialOffset = s->offsets[i];
        wg->Add();
        vt::core::Spawn(consumeClaim(std::move(c)));
      }
      // The committer: every commit period, and once more when the consumers stop.
      for (bool last = false; !last;) {
        // Sleep returns an error when the context ends. That turns this round into the last one,
        // which still commits what was marked until then.
        Error slept = co_await vt::core::Sleep(consumersCtx, r->commitPeriod);
        last = static_cast<bool>(slept);
        PendingCommits taken;
        {
          std::lock_guard lock(r->cMut);
          // Swapping takes the marks under a short lock and leaves an empty map. The commit then
          // runs without cMut, so acknowledgements can go on meanwhile.
          taken.swap(*pending);
        }
        // Without a group there is nowhere to commit to. The marks have been taken all the same,
        // so the map starts empty again in each period.
        if (!group || taken.empty()) continue;
        std::function<rd_kafka_resp_err_t()> commit = [rk, taken]() {
          rdk::PartitionList l(static_cast<int>(taken.size()));
          for (const auto& e : taken) {
            rd_kafka_topic_partition_list_add(l.l, e.first.first.c_str(), e.first.second)->offset =
                e.second;
          }
          return rd_kafka_commit(rk, l.l, 0);
        };
        rd_kafka_resp_err_t err = co_await h->pool().Run(commit);
        if (err != RD_KAFKA_RESP_ERR_NO_ERROR) {
          r->log.Errorf("Failed to commit offsets: %v", rd_kafka_err2str(err));
        }
      }
    }
    // The queues may be released only when no claim reads from them any more.
    co_await wg->Wait();
    std::function<bool()> close = [rk, s]() {
      // Queues first, then the assignment, then the consumer: each step lets go of something that
      // depends on the next.
      s->queues.clear();
      rd_kafka_assign(rk, nullptr);
      rd_kafka_consumer_close(rk);
      return true;
    };
    co_await finishConnection(r, h, std::move(close), done, out);
  }

  // The per-partition batching loop of both modes.
  static Task<void> consumeClaim(claim c) {
    kafkaReader& r = *c.r;
    const std::string topic = c.pq->topic();
    const int32_t partition = c.pq->partition();
    r.log.Debugf("Consuming messages from topic '%v' partition '%v'", topic, partition);
    std::optional<svc::Batcher> batcher;
    {
      Result<svc::Batcher> b = r.batching.NewBatcher(r.mgr);
      // In group mode a partition without a batcher waits a second and then ends. In explicit mode
      // it goes on with batches of one record.
      if (!b.ok() && !c.explicitMode) {
        r.log.Errorf("Failed to initialise batch policy: %v.", b.error().message());
        (void)co_await vt::core::Sleep(c.ctx, std::chrono::seconds(1));
      } else if (!b.ok()) {
        r.log.Errorf("Failed to initialise batch policy: %v, falling back to no policy.",
                     b.error().message());
        svc::BatchPolicy one;
        one.Count = 1;
        b = one.NewBatcher(r.mgr);
      }
      if (b.ok()) batcher.emplace(std::move(*b));
    }
    if (batcher) co_await batchingLoop(c, *batcher);
    // The claim's context has usually ended by now, so the batcher is closed under one that has
    // not.
    if (batcher) (void)co_await batcher->Close(Context::Background());
    r.log.Debugf("Stopped consuming messages from topic '%v' partition '%v'", topic, partition);
    // Comes last and on each path. Both endSession and explicitLoop wait for this count, and the
    // first then releases the queue this task was using.
    c.wg->Done();
  }

  // Each round waits for records or for the batch period, flushes a batch whose period has passed,
  // then takes records and adds them until a batch is full. A rejected lock-step batch makes it
  // seek back and read again. Returning ends the partition for this session.
  static Task<void> batchingLoop(claim& c, svc::Batcher& batcher) {
    kafkaReader& r = *c.r;
    const std::string topic = c.pq->topic();
    const int32_t partition = c.pq->partition();
    std::shared_ptr<checkpoint::Capped<int64_t>> tracker;
    // A limit of 1 leaves the tracker null, and this null is what later selects the lock-step
    // hand-off.
    if (r.checkpointLimit > 1) {
      tracker = std::make_shared<checkpoint::Capped<int64_t>>(r.checkpointLimit);
    }
    std::shared_ptr<rdk::PartitionQueue> pq = c.pq;
    std::function<std::vector<rdk::ConsumedRecord>()> take = [pq]() {
      return pq->Take(kTakeRecords);
    };
    int64_t latestOffset = c.initialOffset;
    // The offset of the first record in the batch being built, where a replay has to begin. It is
    // empty while the batch is.
    std::optional<int64_t> batchStart;
    Duration replayWait = kReplayFirstWait;
    for (;;) {
      std::pair<Duration, bool> until = batcher.UntilNext();
      Duration wait = kIdleWait;
      // Waits for the shorter of the idle wait and the rest of the batch period: with 200 ms left
      // it waits 200 ms, with 5 s left it waits 1 s. A period already over gives 0 and not a
      // negative wait.
      if (until.second) wait = std::min(wait, std::max(until.first, Duration(0)));
      // On cancellation the unfinished batch is dropped. Its offsets were never marked, so its
      // records are not taken for delivered.
      if (co_await pq->waker().Wait(c.ctx, wait)) co_return;
      // Read again because time has passed during the wait, and the period may be over only now.
      until = batcher.UntilNext();
      handOffResult res = handOffResult::kContinue;
      // A period that has passed reads as one nanosecond left.
      if (until.second && until.first <= std::chrono::nanoseconds(1)) {
        Result<svc::MessageBatch> flushed = co_await batcher.Flush(c.ctx);
        if (!flushed.ok()) {
          r.log.Debugf("Timed flush batch error: %v", flushed.error().message());
          co_return;
        }
        // The batch holds whatever was added up to latestOffset, so the next offset to consume is
        // one higher.
        res = co_await handOff(c, tracker, std::move(*flushed), latestOffset + 1);
        // What the period flushed is delivered: a later rejection replays from after it.
        if (res == handOffResult::kContinue) {
          batchStart.reset();
          replayWait = kReplayFirstWait;
        }
      }
      std::vector<rdk::ConsumedRecord> recs;
      // Skipped after a stop or a rejection: the records would have to be thrown away again.
      if (res == handOffResult::kContinue) recs = co_await c.h->pool().Run(take);
      // The queue wakes its waiter only when it turns non-empty: after a full take it may
      // still hold records, so the next round reads again at once.
      if (recs.size() == kTakeRecords) pq->waker().Wake();
      // Ends at the first hand-off that does not continue. The records of this take that are left
      // over are dropped, and in a replay the seek brings them back.
      for (size_t i = 0; i < recs.size() && res == handOffResult::kContinue; ++i) {
        const rdk::ConsumedRecord& rec = recs[i];
        if (rec.err == RD_KAFKA_RESP_ERR__PARTITION_EOF) continue;
        // An error entry is logged and passed over without touching latestOffset, since it carries
        // no record to deliver.
        if (rec.err) {
          r.log.Errorf("Kafka message recv error: %v", rec.errText);
          continue;
        }
        r.log.Tracef("Received message from topic %v partition %v", topic, partition);
        // Taken from the record and not counted up, because offsets in a partition may have gaps,
        // for example after compaction.
        latestOffset = rec.offset;
        if (!batchStart) batchStart = rec.offset;
        // Add reports whether the batch is now complete. As long as it is not, the record stays in
        // the batcher and the next one follows.
        if (!batcher.Add(svc::WrapPart(dataToPart(rec.highWater, rec, r.multiHeader)))) continue;
        Result<svc::MessageBatch> flushed = co_await batcher.Flush(c.ctx);
        if (!flushed.ok()) {
          r.log.Debugf("Flush batch error: %v", flushed.error().message());
          co_return;
        }
        res = co_await handOff(c, tracker, std::move(*flushed), latestOffset + 1);
        if (res == handOffResult::kContinue) {
          batchStart.reset();
          replayWait = kReplayFirstWait;
        }
      }
      if (res == handOffResult::kStop) co_return;
      if (res == handOffResult::kReplay) {
        // Records 10 to 14 in a rejected batch lead back to 10. Without a batch start the last
        // known offset is used.
        const int64_t from = batchStart.value_or(latestOffset);
        r.log.Errorf(
            "Consuming topic '%v' partition '%v' again from offset %v in %v after a rejected "
            "batch",
            topic, partition, from, vt::core::FormatDuration(replayWait));
        if (co_await vt::core::Sleep(c.ctx, replayWait)) co_return;
        // The wait grows only for the next rejection; the sleep above used the old value.
        replayWait = std::min(replayWait * 2, kReplayMaxWait);
        rd_kafka_t* rk = c.h->rk();
        std::function<bool()> seek = [rk, topic, partition, from]() {
          rdk::PartitionList l(1);
          rd_kafka_topic_partition_list_add(l.l, topic.c_str(), partition)->offset = from;
          if (rd_kafka_error_t* err = rd_kafka_seek_partitions(rk, l.l, kSeekWaitMs)) {
            // The seek returns an error object that the caller owns, so it is destroyed even
            // though its text is not used.
            rd_kafka_error_destroy(err);
            return false;
          }
          return true;
        };
        if (!co_await c.h->pool().Run(seek)) {
          r.log.Errorf("Unable to consume topic '%v' partition '%v' again from offset %v", topic,
                       partition, from);
          co_return;
        }
        // The state goes back to just before the replay: the next record opens a new batch, and
        // latestOffset + 1 is again the offset the partition continues at.
        batchStart.reset();
        latestOffset = from - 1;
      }
    }
  }

  static Task<handOffResult> handOff(claim& c,
                                     const std::shared_ptr<checkpoint::Capped<int64_t>>& tracker,
                                     svc::MessageBatch batch, int64_t offset) {
    // A batch without messages would never be acknowledged with a result worth tracking, so it is
    // passed over and nothing is marked for it.
    if (batch.empty()) co_return handOffResult::kContinue;
    if (tracker) co_return co_await asyncHandOff(c, tracker, std::move(batch), offset);
    co_return co_await syncHandOff(c, std::move(batch), offset);
  }

  // Marks a delivered batch and tells its partition's loop the outcome.
  static Task<Error> syncAck(std::shared_ptr<kafkaReader> r, std::string topic, int32_t partition,
                             int64_t offset, std::shared_ptr<vt::xsync::Channel<ackResult>> ch,
                             Context ctx, Error res) {
    // Only a delivered batch is marked, and it is marked before the loop hears of it, so the next
    // batch cannot overtake the mark.
    if (!res) r->markOffset(topic, partition, offset, false);
    ackResult item;
    item.err = std::move(res);
    (void)co_await ch->Send(ctx, std::move(item));
    // The rejection has been passed to the partition's loop, so the acknowledgement itself counts
    // as done.
    co_return Error();
  }

  // Lets the acknowledgement in asyncHandOff be a plain function that returns a finished task. Its
  // captures are then not used by a suspended coroutine.
  static Task<Error> acked() { co_return Error(); }

  // Hands over one batch and waits for its outcome, which keeps a single batch of the partition
  // downstream and its records in order.
  static Task<handOffResult> syncHandOff(claim& c, svc::MessageBatch batch, int64_t offset) {
    // Room for one result means that the acknowledgement need not wait for this loop, which may
    // have stopped in the meantime.
    auto acked = std::make_shared<vt::xsync::Channel<ackResult>>(1);
    std::shared_ptr<kafkaReader> r = c.r;
    std::string topic = c.pq->topic();
    int32_t partition = c.pq->partition();
    asyncMessage m;
    m.msg = std::move(batch);
    m.ackFn = [r, topic, partition, offset, acked](Context ctx, Error res) {
      return syncAck(r, topic, partition, offset, acked, std::move(ctx), std::move(res));
    };
    // Waits until a reader takes the batch. An error means that the claim was cancelled or the
    // channel closed, and the batch was not delivered.
    if (co_await c.out->Send(c.ctx, std::move(m))) co_return handOffResult::kStop;
    vt::xsync::Received<ackResult> got = co_await acked->Receive(c.ctx);
    if (!got.ok()) co_return handOffResult::kStop;
    if (got->err) {
      r->log.Errorf("Received error from message batch: %v, shutting down consumer.",
                    got->err.message());
      // Tells the loop to read the batch again from its first offset; nothing was marked for it.
      co_return handOffResult::kReplay;
    }
    co_return handOffResult::kContinue;
  }

  // Hands over a batch without waiting for its outcome, so several may be downstream at once. The
  // checkpointer limits how many messages are open and orders the offsets.
  static Task<handOffResult> asyncHandOff(
      claim& c, const std::shared_ptr<checkpoint::Capped<int64_t>>& tracker,
      svc::MessageBatch batch, int64_t offset) {
    // Registered before the hand-over, so that batches are tracked in the order they were read and
    // an early acknowledgement finds its entry. The batch counts with its number of messages, and
    // the call waits while the limit leaves no room.
    Result<checkpoint::Capped<int64_t>::ReleaseFn> release =
        co_await tracker->Track(c.ctx, offset, static_cast<int64_t>(batch.size()));
    if (!release.ok()) {
      // A cancelled claim is the normal way out of this wait and is not logged.
      if (!c.ctx.IsDone())
        c.r->log.Errorf("Failed to checkpoint offset: %v", release.error().message());
      co_return handOffResult::kStop;
    }
    std::shared_ptr<kafkaReader> r = c.r;
    std::string topic = c.pq->topic();
    int32_t partition = c.pq->partition();
    checkpoint::Capped<int64_t>::ReleaseFn rel = std::move(*release);
    asyncMessage m;
    m.msg = std::move(batch);
    // The release refers into the checkpointer, which the acknowledgement keeps: a rebalance or
    // a restart may end the partition's loop while the batch is still downstream.
    m.ackFn = [r, topic, partition, rel, keep = tracker](Context, Error) {
      // Yields an offset only when the batches before it are released too. With batches marked 10
      // and 20, releasing the second first gives nothing to mark; releasing the first then gives
      // 20.
      std::optional<int64_t> at = rel();
      if (at) r->markOffset(topic, partition, *at, true);
      return acked();
    };
    if (co_await c.out->Send(c.ctx, std::move(m))) co_return handOffResult::kStop;
    co_return handOffResult::kContinue;
  }
};

// The network read time-out: raised to twice the session time-out, then to twice the rebalance
// time-out, whenever either reaches it.
Duration readTimeout(Duration session, Duration rebalance) {
  Duration read = std::chrono::seconds(30);
  if (session >= read) read = session * 2;
  if (rebalance >= read) read = rebalance * 2;
  return read;
}

// Cuts off fractions of a millisecond, so 1500us becomes "1" and 500us becomes "0".
std::string millis(Duration d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

// Headers are written first and the kafka_ fields after them, so a header of the same name cannot
// replace the record's real topic, key or offset.
message::Part dataToPart(int64_t highWaterMark, const rdk::ConsumedRecord& rec, bool multiHeader) {
  // A record without a value gets an empty payload; kafka_tombstone_message tells it apart from
  // one whose value is empty.
  message::Part p(rec.value ? *rec.value : value::Bytes());
  if (!multiHeader) {
    // A repeated header keeps its last value, since each write replaces the one before.
    for (const auto& h : rec.headers) p.MetaSetMut(h.first, Value::String(h.second));
  } else {
    // Groups the values by header name in their order of arrival. A header that occurs once
    // becomes a list as well, with one entry.
    std::map<std::string, value::Array> lists;
    for (const auto& h : rec.headers) lists[h.first].push_back(Value::String(h.second));
    for (auto& e : lists) p.MetaSetMut(e.first, Value::MakeArray(std::move(e.second)));
  }
  p.MetaSetMut("kafka_key", Value::String(rec.key ? *rec.key : value::Bytes()));
  p.MetaSetMut("kafka_partition", Value::NativeInt(rec.partition));
  p.MetaSetMut("kafka_topic", Value::String(rec.topic));
  p.MetaSetMut("kafka_offset", Value::NativeInt(rec.offset));
  // The high water mark is the offset after the newest record: 10 with a record at 5 leaves 6 to
  // 9, a lag of 4. The floor of 0 covers a mark that lies behind the record.
  p.MetaSetMut("kafka_lag", Value::Int(std::max<int64_t>(highWaterMark - rec.offset - 1, 0)));
  int64_t secs = rec.timestampMs / 1000;
  // Integer division cuts towards zero, so negative times are corrected down to the second they
  // fall in: -1 ms gives 0 and then -1.
  if (rec.timestampMs < 0 && rec.timestampMs % 1000 != 0) --secs;
  p.MetaSetMut("kafka_timestamp_unix", Value::Int(secs));
  p.MetaSetMut("kafka_tombstone_message", Value::Bool(!rec.value.has_value()));
  return p;
}

// Translates the config into librdkafka properties for both modes. connectExplicitTopics changes a
// copy of them afterwards, so the values here are those of a group member.
Result<rdk::ClientConfig> kafkaInputClientConfig(const svc::ParsedConfig& conf,
                                                 const svc::Resources& res) {
  rdk::ClientConfig c;
  bool headers = true;
  if (Error err = applyClientFields(conf, c, &headers)) return err;
  c.Set("socket.connection.setup.timeout.ms", "1000");
  VT_ASSIGN_OR_RETURN(std::string group, conf.FieldString({"consumer_group"}));
  // Left unset when empty, so that the explicit mode can tell and put a name of its own in its
  // place.
  if (!group.empty()) c.Set("group.id", group);
  VT_ASSIGN_OR_RETURN(Duration commitPeriod, conf.FieldDuration({"commit_period"}));
  c.Set("enable.auto.commit", "true");
  c.Set("auto.commit.interval.ms", millis(commitPeriod));
  // Automatic commits send what was stored, and storing is left to the session marker. Reading a
  // record thus never commits it before it was delivered.
  c.Set("enable.auto.offset.store", "false");
  VT_ASSIGN_OR_RETURN(Duration session, conf.FieldDuration({"group", "session_timeout"}));
  VT_ASSIGN_OR_RETURN(Duration heartbeat, conf.FieldDuration({"group", "heartbeat_interval"}));
  // The larger of this and the session time-out is used below, because librdkafka refuses a
  // maximum poll interval shorter than the session.
  VT_ASSIGN_OR_RETURN(Duration rebalance, conf.FieldDuration({"group", "rebalance_timeout"}));
  c.Set("session.timeout.ms", millis(session));
  c.Set("heartbeat.interval.ms", millis(heartbeat));
  // The rebalance time-out a member announces is librdkafka's maximum poll interval.
  c.Set("max.poll.interval.ms", millis(std::max(rebalance, session)));
  // librdkafka has no per-partition cap in messages: what it fetches ahead is bounded in bytes
  // by its own queued.max.messages.kbytes. Its minimum (queued.min.messages) is left alone, since
  // a small one throttles fetching to a few hundred records a round.
  VT_ASSIGN_OR_RETURN(int64_t fetchBufferCap, conf.FieldInt({"fetch_buffer_cap"}));
  (void)fetchBufferCap;
  c.Set("socket.timeout.ms", millis(readTimeout(session, rebalance)));
  VT_ASSIGN_OR_RETURN(bool oldest, conf.FieldBool({"start_from_oldest"}));
  // Applies when the group has no usable stored offset for a partition; a stored one takes
  // precedence.
  c.Set("auto.offset.reset", oldest ? "earliest" : "latest");
  if (Error err = ApplyKafkaSASLFromParsed(conf, res, c)) return err;
  if (Error err = applyTLSAndProtocol(conf, c)) return err;
  return c;
}

// Declares the fields with their defaults. newKafkaReaderFromParsed and kafkaInputClientConfig
// look them up by the same names, so a renamed field has to be changed there too.
svc::ConfigSpec kafkaInputSpec() {
  return svc::NewConfigSpec()
      .Stable()
      .Categories({"Services"})
      .Summary("Connects to Kafka brokers and consumes one or more topics.")
      .Description(
          "Offsets are managed within Kafka under the specified consumer group, and partitions "
          "for each topic are automatically balanced across members of the consumer group.\n\n"
          "The Kafka input allows parallel processing of messages from different topic "
          "partitions, and messages of the same topic partition are processed with a maximum "
          "parallelism determined by the field `checkpoint_limit`.\n\n"
          "In order to enforce ordered processing of partition messages set the "
          "`checkpoint_limit` to `1` and this will force partitions to be processed in "
          "lock-step, where a message will only be processed once the prior message is "
          "delivered.\n\n"
          "Batching messages before processing can be enabled using the `batching` field, and "
          "this batching is performed per-partition such that messages of a batch will always "
          "originate from the same partition. This batching mechanism is capable of creating "
          "batches of greater size than the `checkpoint_limit`, in which case the next batch "
          "will only be created upon delivery of the current one.\n\n"
          "### Metadata\n\n"
          "This input adds the following metadata fields to each message:\n\n"
          "```text\n- kafka_key\n- kafka_topic\n- kafka_partition\n- kafka_offset\n"
          "- kafka_lag\n- kafka_timestamp_unix\n- kafka_tombstone_message\n"
          "- All existing message headers (version 0.11+)\n```\n\n"
          "The field `kafka_lag` is the calculated difference between the high water mark "
          "offset of the partition at the time of ingestion and the current message offset.\n\n"
          "### Troubleshooting\n\n"
          "If you're seeing issues writing to or reading from Kafka with this component then "
          "it's worth trying out the newer `kafka_zolva` input.\n\n"
          "- I'm seeing logs that report `Failed to connect to kafka: kafka: client has run out "
          "of available brokers to talk to (Is your cluster reachable?)`, but the brokers are "
          "definitely reachable.\n\n"
          "Unfortunately this error message will appear for a wide range of connection "
          "problems even when the broker endpoint can be reached. Double check your "
          "authentication configuration and also ensure that you have enabled TLS if "
          "applicable.")
      .Field(svc::NewStringListField("addresses")
                 .Description("A list of broker addresses to connect to. If an item of the list "
                              "contains commas it "
                              "will be expanded into multiple addresses, such as `localhost:9092`, "
                              "`localhost:9041,localhost:9042` or the two as separate items."))
      .Field(svc::NewStringListField("topics")
                 .Description(
                     "A list of topics to consume from. Multiple comma separated topics can be "
                     "listed in a single element. Partitions are automatically distributed "
                     "across consumers of a topic. Alternatively, it's possible to specify "
                     "explicit partitions to consume from with a colon after the topic name, "
                     "e.g. `foo:0` would consume the partition 0 of the topic foo. This syntax "
                     "supports ranges, e.g. `foo:0-10` would consume partitions 0 through to 10 "
                     "inclusive.")
                 .Version("1.0.0"))
      .Field(targetVersionField())
      .Field(svc::NewTLSToggledField("tls"))
      .Field(KafkaSASLField())
      .Field(svc::NewStringField("consumer_group")
                 .Description("An identifier for the consumer group of the connection. This "
                              "field can be explicitly made empty in order to disable stored "
                              "offsets for the consumed topic partitions.")
                 .Default(""))
      .Field(clientIDField())
      .Field(rackIDField("A rack identifier for this client."))
      .Field(startFromOldestField())
      .Field(svc::NewIntField("checkpoint_limit")
                 .Description("The maximum number of messages of the same topic and partition "
                              "that can be processed at a given time. Increasing this limit "
                              "enables parallel processing and batching at the output level to "
                              "work on individual partitions. Any given offset will not be "
                              "committed unless all messages under that offset are delivered in "
                              "order to preserve at least once delivery guarantees.")
                 .Default(1024)
                 .Version("1.0.0"))
      .Field(svc::NewAutoRetryNacksToggleField())
      .Field(svc::NewDurationField("commit_period")
                 .Description("The period of time between each commit of the current partition "
                              "offsets. Offsets are always committed during shutdown.")
                 .Default("1s")
                 .Advanced())
      .Field(svc::NewDurationField("max_processing_period")
                 .Description("A maximum estimate for the time taken to process a message, this "
                              "is used for tuning consumer group synchronization.")
                 .Default("100ms")
                 .Advanced())
      .Field(svc::NewExtractTracingSpanMappingField().Version("1.0.0"))
      .Field(svc::NewObjectField(
                 "group",
                 {
                     svc::NewDurationField("session_timeout")
                         .Description("A period after which a consumer of the group is kicked "
                                      "after no heartbeats.")
                         .Default("10s"),
                     svc::NewDurationField("heartbeat_interval")
                         .Description("A period in which heartbeats should be sent out.")
                         .Default("3s"),
                     svc::NewDurationField("rebalance_timeout")
                         .Description("A period after which rebalancing is abandoned if "
                                      "unresolved.")
                         .Default("60s"),
                 })
                 .Description("Tuning parameters for consumer group synchronization.")
                 .Advanced())
      .Field(svc::NewIntField("fetch_buffer_cap")
                 .Description("The maximum number of unprocessed messages to fetch at a given "
                              "time.")
                 .Default(256)
                 .Advanced())
      .Field(svc::NewBoolField("multi_header")
                 .Description("Decode headers into lists to allow handling of multiple values "
                              "with the same key")
                 .Default(false)
                 .Advanced())
      .Field(svc::NewBatchPolicyField("batching").Advanced());
}

// Checks what can be checked without a broker and fills the reader; no client is started. The
// first problem found is returned, so the order of the checks decides which message a config with
// several mistakes gets.
Result<std::shared_ptr<svc::BatchInput>> newKafkaReaderFromParsed(const svc::ParsedConfig& conf,
                                                                  svc::Resources res) {
  auto r = std::make_shared<kafkaReader>(res);
  VT_ASSIGN_OR_RETURN(r->addresses, addressesFromConfig(conf));
  VT_ASSIGN_OR_RETURN(r->batching, svc::FieldBatchPolicy(conf, {"batching"}));
  // A policy with no limits would never report a full batch and records would pile up in the
  // batcher, so it is turned into batches of one.
  if (r->batching.IsNoop()) r->batching.Count = 1;
  VT_ASSIGN_OR_RETURN(std::vector<std::string> topics, conf.FieldStringList({"topics"}));
  if (topics.empty()) return Error("must specify at least one topic in the topics field");
  TopicList parsed;
  if (Error err = parseTopics(topics, -1, false, &parsed)) return err;
  // A reader runs either connectBalancedTopics or connectExplicitTopics, never both, so one config
  // cannot ask for the two.
  if (!parsed.topics.empty() && parsed.partitions) {
    return Error(
        "it is not currently possible to include balanced and explicit partition topics in the "
        "same kafka input");
  }
  r->balancedTopics = parsed.topics;
  if (parsed.partitions) {
    r->explicitMode = true;
    for (const auto& t : *parsed.partitions) {
      // Two entries of the list that name the same topic add to the same partitions: "foo:0" and
      // "foo:2" give 0 and 2. The offsets stored beside them are not used.
      std::vector<int32_t>& list = r->topicPartitions[t.first];
      for (const auto& p : t.second) list.push_back(p.first);
    }
  }
  VT_ASSIGN_OR_RETURN(r->checkpointLimit, conf.FieldInt({"checkpoint_limit"}));
  VT_ASSIGN_OR_RETURN(r->commitPeriod, conf.FieldDuration({"commit_period"}));
  // librdkafka times commits in whole milliseconds, where 0 means never, and the explicit
  // partitions' committer would go round without ever waiting.
  if (r->commitPeriod < std::chrono::milliseconds(1)) {
    return Errorf("commit_period must be at least 1ms, got %v",
                  vt::core::FormatDuration(r->commitPeriod));
  }
  VT_ASSIGN_OR_RETURN(r->consumerGroup, conf.FieldString({"consumer_group"}));
  VT_ASSIGN_OR_RETURN(r->multiHeader, conf.FieldBool({"multi_header"}));
  VT_ASSIGN_OR_RETURN(r->startFromOldest, conf.FieldBool({"start_from_oldest"}));
  // Only explicit partitions can do without a group; the balancing of whole topics is done by the
  // group itself.
  if (r->consumerGroup.empty() && !r->balancedTopics.empty()) {
    return Error("a consumer group must be specified when consuming balanced topics");
  }
  // Accepted for compatibility; librdkafka has no such setting.
  VT_ASSIGN_OR_RETURN(Duration maxProcessing, conf.FieldDuration({"max_processing_period"}));
  (void)maxProcessing;
  VT_ASSIGN_OR_RETURN(r->clientConf, kafkaInputClientConfig(conf, res));
  // librdkafka's own check of the properties, so that a refused one fails here.
  VT_ASSIGN_OR_RETURN(rd_kafka_conf_t * checked, rdk::MakeConf(r->clientConf));
  // The checked configuration was made for the check alone and is owned here, so it is freed.
  // Connect builds its client from clientConf.
  rd_kafka_conf_destroy(checked);
  return std::shared_ptr<svc::BatchInput>(r);
}

// Registers the input with its wrappers, the reader innermost. The retry wrapper, when switched
// on, deals with rejected batches, and the tracing wrapper lies outside it.
Error RegisterKafkaInput(svc::Environment& env) {
  return env.RegisterBatchInput(
      "kafka", kafkaInputSpec(),
      [](const svc::ParsedConfig& conf,
         svc::Resources res) -> Result<std::shared_ptr<svc::BatchInput>> {
        // Taken before res is moved into the constructor, since the warning below still needs it.
        svc::Logger log = res.GetLogger();
        VT_ASSIGN_OR_RETURN(std::shared_ptr<svc::BatchInput> in,
                            newKafkaReaderFromParsed(conf, std::move(res)));
        if (Error err = warnWhenNacksAreNotReplayed(conf, log)) return err;
        VT_ASSIGN_OR_RETURN(in, svc::AutoRetryNacksBatchedToggled(conf, std::move(in)));
        return svc::WrapBatchInputExtractTracingSpanMapping(conf, "kafka", std::move(in));
      });
}

}  // namespace morva::impl::kafka
