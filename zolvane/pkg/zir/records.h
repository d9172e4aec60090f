#pragma once

// The records every layer of the client shares: the Client itself and the broker, the client's
// handle on one Kafka broker with its request queue and its five connection slots. Each field
// says which lock guards it; the parts of the client that fill a field say how.
//
// Every task of a client is a coroutine on the process executor. No lock is held across a
// suspension, and every wait reads the client's clock (the system clock, or a test's FakeClock
// through the seam in client_testing.h).

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <shared_mutex>
#include <string>
#include <vector>

#include "kafkaproto/message.h"
#include "kafkaproto/splice.h"
#include "pkg/core/clock.h"
#include "pkg/core/context.h"
#include "pkg/core/event.h"
#include "pkg/core/executor.h"
#include "pkg/xsync/leaky_pool.h"
#include "zolvane/pkg/zir/broker_metadata.h"
#include "zolvane/pkg/zir/compression.h"
#include "zolvane/pkg/zir/config.h"
#include "zolvane/pkg/zir/errors.h"
#include "zolvane/pkg/zir/options.h"
#include "zolvane/pkg/zir/record.h"
#include "zolvane/pkg/zir/ring.h"

namespace kafkaproto {
class MetadataRequest;
class MetadataResponse;
}  // namespace kafkaproto

namespace zolvane::zir {

class brokerCxn;              // one connection to a broker
class sink;                   // the producer's per-broker sink
class source;                 // the consumer's per-broker fetch source
class producer;               // the producing half of a client
class consumer;               // the consuming half of a client
class Fetches;                // what a poll hands back
struct promisedRec;           // a record with its promise, as the producer buffers it
struct unknownTopicProduces;  // records waiting for a topic's first metadata
struct coordinatorLoad;       // a coordinator lookup under way or done
struct mappedMetadataTopic;   // cached per-topic metadata of sharded requests
struct metadataTopic;         // one topic of a metadata response, as an update pass reads it
class topicsPartitions;       // the copy-on-write topic map of the producer or the consumer
class topicPartitions;        // one topic of that map
struct topicPartitionsData;   // one published state of a topic
class multiUpdateWhy;         // reasons for a prompt metadata follow-up
class consumerSessionStopper;
class Client;
class broker;
class groupMember;

using vt::core::Context;
using vt::core::Task;
using vt::core::TimePoint;

// Seed broker i (in the order given) gets node ID -2147483648 + i.
inline int32_t seedNodeID(int32_t i) { return std::numeric_limits<int32_t>::min() + i; }

// A node ID as logs write it: "seed_<i>" for seed brokers (IDs below -10), else the decimal.
std::string logID(int32_t id);

// The address a broker is dialed at: host ":" port, an IPv6 host in brackets.
std::string brokerAddr(std::string_view host, int32_t port);

// The highest version of each of the 69 API keys a broker supports, or -1. Entry 0 (Produce) at
// -1 means the versions are not known.
struct brokerVersions {
  std::array<int16_t, 69> versions;
  size_t len() const { return versions.size(); }
};
std::shared_ptr<brokerVersions> newBrokerVersions();

// A response, an error, or both (a merged sharded response can carry the first failed shard's
// error beside what the others answered).
struct RequestResult {
  std::shared_ptr<kafkaproto::Response> resp;
  vt::core::Error err;
};

// A version range a request is pinned to: SetVersion clamps into it, so a pinned minimum above
// what the broker supports fails the request with errBrokerTooOld.
struct pinReq {
  int16_t min = 0;
  int16_t max = 0;
  bool pinMin = false;
  bool pinMax = false;
  // Set once the request goes to the connection's writer: until then no byte of it can have
  // reached the broker, so a failure is known to have written nothing.
  std::shared_ptr<std::atomic<bool>> written;
  // Clamps v into the pin and sets it on req.
  void SetVersion(kafkaproto::Request& req, int16_t v) const;
};

// A request queued on a broker, and a written request waiting for its response.
using promiseFn =
    std::function<void(std::shared_ptr<kafkaproto::Response> resp, vt::core::Error err)>;
enum class cxnSlot { normal, produce, fetch, group, slow };
struct promisedReq {
  Context ctx;
  std::shared_ptr<kafkaproto::Request> req;
  promiseFn promise;
  TimePoint enqueue{};
  std::optional<pinReq> pin;
  cxnSlot slot = cxnSlot::normal;  // the connection it goes out on
};
struct promisedResp {
  Context ctx;
  int32_t corrID = 0;
  bool flexibleHeader = false;
  std::shared_ptr<kafkaproto::Response> resp;  // empty, of the request's kind; decoded into
  promiseFn promise;
  Duration readTimeout{0};
  int64_t bytesWritten = 0;
  Duration writeWait{0};
  Duration timeToWrite{0};
  TimePoint readEnqueue{};
};

// A sequenced produce response slot of a sink, and a finished batch awaiting its promises.
struct seqResp {
  std::shared_ptr<kafkaproto::Response> resp;
  vt::core::Error err;
  std::mutex mu;
  bool done = false;     // resp and err are set; under mu
  bool awaited = false;  // the sink's answers wait for this one, first in line; under mu
  std::shared_ptr<class broker> br;
  std::function<void(std::shared_ptr<class broker>, std::shared_ptr<kafkaproto::Response>,
                     vt::core::Error)>
      promise;
};
struct batchPromise {
  int64_t baseOffset = 0;
  int64_t pid = 0;
  int16_t epoch = 0;
  RecordAttrs attrs;
  bool beforeBuf = false;
  int32_t partition = 0;
  std::vector<std::shared_ptr<promisedRec>> recs;
  vt::core::Error err;
};

using ringReq = waitingRing<promisedReq, true>;
using ringResp = waitingRing<promisedResp, true>;
using ringSeqResp = waitingRing<std::shared_ptr<seqResp>, false>;
using ringBatchPromise = overflowRing<batchPromise>;

// Which of a broker's connections a request uses (cxnSlot, above).
// Produce, Fetch, JoinGroup and SyncGroup have their own; every other request that carries a
// broker-side time-out goes to the slow one, the rest to the normal one.
cxnSlot connectionSlot(int16_t key, bool hasBrokerTimeout);
cxnSlot connectionSlot(const kafkaproto::Request& req);

// The client's handle on one broker. Every request goes through its queue and is processed by
// one request task, one request at a time, in queue order (broker.cc).
class broker : public std::enable_shared_from_this<broker> {
 public:
  broker(Client* cl, BrokerMetadata meta);

  Client* cl;
  const std::string addr;
  const BrokerMetadata meta;
  // The event loop of the broker's request task, its response tasks and the connections dialed
  // from them: a request handed to the broker is written, and its answer read and decoded, on
  // that one thread.
  const vt::core::asio::any_io_executor loop;

  // Absent until the first connection stored what the broker supports.
  std::shared_ptr<const brokerVersions> loadVersions() const { return versions.load(); }
  void storeVersions(std::shared_ptr<const brokerVersions> v) { versions.store(std::move(v)); }

  std::mutex reapMu;  // guards the five connection slots
  std::shared_ptr<brokerCxn> cxnNormal;
  std::shared_ptr<brokerCxn> cxnProduce;
  std::shared_ptr<brokerCxn> cxnFetch;
  std::shared_ptr<brokerCxn> cxnGroup;
  std::shared_ptr<brokerCxn> cxnSlow;

  ringReq reqs;
  std::atomic<bool> dead{false};
  // Requests queued for each connection slot and not yet written (or failed). While one is, an
  // answer read on that slot's connection is acknowledged by the request's write, which follows
  // shortly, rather than by an acknowledgement of its own.
  std::array<std::atomic<int32_t>, 5> unwritten{};
  std::atomic<int32_t>& unwrittenFor(cxnSlot s) { return unwritten[static_cast<size_t>(s)]; }

  // Queues req; promise is called exactly once, with a response or an error. Waits while eight
  // requests are queued or being processed; with park, returns at once instead and the request
  // waits in line (for a caller that waits for the promise anyway).
  Task<void> do_(Context ctx, std::shared_ptr<kafkaproto::Request> req, promiseFn promise,
                 std::optional<pinReq> pin = std::nullopt, bool park = false);
  // do_ and wait for the promise. ctx takes effect inside the processing (dial, write, read).
  Task<RequestResult> waitResp(Context ctx, std::shared_ptr<kafkaproto::Request> req,
                               std::optional<pinReq> pin = std::nullopt);
  // Stops the broker for good: queued requests fail with errChosenBrokerDead and its
  // connections are killed.
  void stopForever();

  // The live connection for req's kind, opened and set up when needed (broker_cxn.cc).
  Task<vt::core::Result<std::shared_ptr<brokerCxn>>> loadConnection(Context ctx,
                                                                    const kafkaproto::Request& req);
  Task<vt::core::Result<ConnPtr>> connect(Context ctx);
  // Kills connections idle for reading and writing longer than timeout; the number killed.
  int reapConnections(Duration timeout);
  // The connection in a slot (for tests and the reaper), under reapMu.
  std::shared_ptr<brokerCxn> slot(cxnSlot s);

 private:
  // self keeps the broker alive while the loop runs.
  Task<void> handleReqs(promisedReq first, std::shared_ptr<broker> self);
  // The request task run by the caller that found the queue empty: its own request, then the
  // rest handed to handleReqs on the loop.
  Task<void> handleReqsHere(promisedReq first);
  Task<void> handleReq(promisedReq pr);
  std::shared_ptr<brokerCxn>& slotRef(cxnSlot s);

  std::atomic<std::shared_ptr<const brokerVersions>> versions;
};

// A caller's handle on one broker: it holds no connection, every request looks the broker up.
class Broker {
 public:
  Broker(int32_t id, Client* cl) : id_(id), cl_(cl) {}
  int32_t id() const { return id_; }
  // One request to this broker, without retries.
  Task<RequestResult> Request(Context ctx, std::shared_ptr<kafkaproto::Request> req) const;
  // The same with the client's retries.
  Task<RequestResult> RetriableRequest(Context ctx, std::shared_ptr<kafkaproto::Request> req) const;

 private:
  Task<RequestResult> request(Context ctx, std::shared_ptr<kafkaproto::Request> req,
                              bool retry) const;
  int32_t id_;
  Client* cl_;
};

struct sinkAndSource {
  std::shared_ptr<class sink> sink;
  std::shared_ptr<class source> source;
};

// The writer of request headers: it carries the client ID when the configuration has one.
struct requestFormatter {
  std::optional<std::string> clientID;
  // Appends the whole frame of req at its version with correlation ID corrID.
  // Fails, leaving dst as it was, when the request cannot be written at its version.
  [[nodiscard]] vt::core::Error appendRequest(std::string& dst, const kafkaproto::Request& req,
                                              int32_t corrID) const;
  // The same, except that byte values of at least minBytes that the request only views (the
  // encoded record batches of a produce request) are left where they lie: dst gets the frame
  // around them, whose size counts them, and splices where each belongs in it, by ascending
  // offset (offsets in dst).
  [[nodiscard]] vt::core::Error appendRequestSpliced(
      std::string& dst, const kafkaproto::Request& req, int32_t corrID, size_t minBytes,
      std::vector<kafkaproto::wire::Splice>& splices) const;
};

// Time-out rules of broker connections, from the configured request time-out overhead.
struct connTimeouter {
  Duration def{0};
  std::mutex joinMu;
  Duration lastRebalanceTimeout{0};
  struct rw {
    Duration r{0};
    Duration w{0};
  };
  // The read and write time-outs of req (set-up exchanges carry no time-out of their own).
  rw timeouts(const kafkaproto::Request& req);
};

// A broker-metadata fetch under way.
struct fetchingBrokers {
  vt::core::Event done;
  vt::core::Error err;
};

// Waiters for a metadata update.
struct metawaitState {
  std::mutex mu;
  vt::core::Event updated;  // fired after every successful pass, then replaced
  TimePoint lastUpdate{};   // of the last pass whose request did not fail; zero before
  bool updatedOnce = false;
  vt::core::Event passed;  // fired after every pass, failed ones too, then replaced
  int64_t passes = 0;
  // Under mu: records the pass and fires the waiters.
  void signal(TimePoint now);
  // The event that the next successful pass fires.
  vt::core::Event next();
  // Counts a pass (whatever its outcome) and fires those waiting for one.
  void passDone();
  // The passes so far, and the event the next pass fires.
  std::pair<int64_t, vt::core::Event> nextPass();
};

// What the metadata loop is asked: two capacity-1 queues of reasons, which drop an offer when
// one is queued, and functions to run on the loop's task between passes. A function is handed
// over directly: its sender waits until the loop took it, so nothing is queued behind a closed
// client.
class metadataInbox {
 public:
  using fn = std::function<Task<void>()>;
  // Kinds of requests, as a mask.
  static constexpr int kFn = 1, kNow = 2, kUpdate = 4, kAll = 7;

  // False when a request was queued already (the new one is dropped).
  bool offerUpdate(std::string why);
  bool offerUpdateNow(std::string why);
  // Offers f until the loop takes it (true) or ctx ends (false; f will never run).
  Task<bool> offerFn(Context ctx, fn f);

  std::optional<std::string> takeUpdate();
  std::optional<std::string> takeUpdateNow();
  std::optional<fn> takeFn();
  // Whether a request of the kinds in mask is queued.
  bool has(int mask);
  // An event that fires at the next offer of a kind in mask (fired already when one is queued).
  vt::core::Event ready(int mask);
  // Drops a waiter of ready that stopped waiting.
  void forget(const vt::core::Event& ev);

 private:
  struct offer {
    fn f;
    vt::core::Event taken;
  };
  std::mutex mu_;
  std::optional<std::string> update_;
  std::optional<std::string> now_;
  std::vector<std::shared_ptr<offer>> fns_;
  std::vector<std::pair<int, vt::core::Event>> waiters_;
  bool hasLocked(int mask) const;
  void fireLocked(int kind, std::vector<vt::core::Event>& fire);
};

// Counts the client's own tasks, so that close can wait for the last one to end.
class taskGroup {
 public:
  void add();
  void done();
  int64_t live() const;
  // Fires once no task is left; at once when none runs.
  vt::core::Event idle();

 private:
  mutable std::mutex mu_;
  int64_t n_ = 0;
  std::vector<vt::core::Event> waiters_;
};

// A reusable byte buffer of the connection layer, made with 1,024 bytes of room. One that grew
// past 1 MiB (a large produce request) is trimmed when returned, so idle buffers stay small.
struct connBuffer {
  std::string b;
  void Reset() {
    b.clear();
    if (b.capacity() > (size_t{1} << 20)) b.shrink_to_fit();
  }
};
// A reusable list of promised records, made with room for 10.
struct promisedRecs {
  std::vector<std::shared_ptr<promisedRec>> recs;
  void Reset() { recs.clear(); }
};

// One issued piece of a possibly split request.
struct ResponseShard {
  BrokerMetadata Meta;
  std::shared_ptr<kafkaproto::Request> Req;
  std::shared_ptr<kafkaproto::Response> Resp;
  vt::core::Error Err;
};
using shardMerge = std::function<RequestResult(const std::vector<ResponseShard>&)>;

// What Client::fetchMetadata gives: the broker tried last, the response, the error.
struct fetchMetaResult {
  std::shared_ptr<broker> br;
  std::shared_ptr<kafkaproto::MetadataResponse> resp;
  vt::core::Error err;
};

// The leader of a partition as the client knows it.
struct PartitionLeaderResult {
  int32_t leader = -1;
  int32_t leaderEpoch = -1;
  vt::core::Error err;
};

using brokerList = std::vector<std::shared_ptr<broker>>;

// Readies a thread of the client's own (its data-loss callbacks, its record promises) to be let
// go. From any other thread the pool's destructor waits for what runs there; on that thread
// itself (a callback let go of the last reference to the client) the pool is stopped, taken out
// of `pool` and freed from the blocking pool once the callback has returned.
void releaseOwnPool(std::unique_ptr<vt::core::asio::thread_pool>& pool);

class Client : public std::enable_shared_from_this<Client> {
 public:
  // The record of a client built from a validated configuration and the options it came from;
  // NewClient (client.h) builds and starts one.
  Client(zir::cfg c, std::vector<Opt> opts, vt::core::Clock& clock = vt::core::SystemClock());
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  zir::cfg cfg;
  const std::vector<Opt> opts;
  Context ctx;
  vt::core::CancelFunc ctxCancel;
  vt::core::Clock* const clock;
  const uint32_t loopSeed;  // where nodeLoop starts counting

  // Runs fn with exclusive use of the client's generator, seeded from the clock.
  void rng(const std::function<void(std::mt19937_64&)>& fn);

  std::shared_mutex brokersMu;  // guards brokers, anyBrokerOrd, anySeedIdx, stopBrokers, seeds
  brokerList brokers;           // sorted by node ID
  std::atomic<std::shared_ptr<const brokerList>> seeds;
  std::vector<int32_t> anyBrokerOrd;
  int32_t anySeedIdx = 0;
  bool stopBrokers = false;

  std::mutex sinksAndSourcesMu;
  std::map<int32_t, sinkAndSource> sinksAndSources;

  zir::requestFormatter reqFormatter;
  zir::connTimeouter connTimeouter;
  vt::xsync::LeakyPool<connBuffer> bufPool;
  vt::xsync::LeakyPool<promisedRecs> prsPool;

  std::mutex controllerIDMu;
  int32_t controllerID = -1;

  std::mutex fetchingBrokersMu;
  std::shared_ptr<zir::fetchingBrokers> fetchingBrokers;

  std::unique_ptr<zir::producer> producer;
  std::unique_ptr<zir::consumer> consumer;

  std::shared_ptr<const zir::compressor> compressor;
  std::shared_ptr<const zir::decompressor> decompressor;

  std::mutex coordinatorsMu;
  std::map<coordinatorKey, std::shared_ptr<coordinatorLoad>> coordinators;

  metadataInbox metaInbox;  // updateMetadataCh, updateMetadataNowCh, blockingMetadataFnCh
  metawaitState metawait;
  vt::core::Event metadone;
  vt::core::Event reaperdone;

  std::mutex mappedMetaMu;
  std::optional<std::map<std::string, std::shared_ptr<const mappedMetadataTopic>>> mappedMeta;

  taskGroup tasks;
  std::atomic<bool> warnedCleartextSASL{false};

  // The current value of an option, as OptValues of the configuration reports it.
  std::vector<std::any> OptValues(std::string_view name) const { return zir::OptValues(cfg, name); }
  template <class R, class... A>
  std::vector<std::any> OptValues(R (*option)(A...)) const {
    return zir::OptValues(cfg, option);
  }
  template <class N>
  std::any OptValue(N option) const {
    return zir::OptValue(cfg, option);
  }

  // ---- Public operations (client.cc, request.cc, metadata_loop.cc) ----

  const std::vector<Opt>& Opts() const { return opts; }
  // One ApiVersions round trip with any broker: discovered ones first, then seeds.
  Task<vt::core::Error> Ping(Context ctx);
  // Forget topics for producing, consuming and sharded requests; the list is sorted in place.
  Task<void> PurgeTopicsFromClient(std::vector<std::string>& topics);
  Task<void> PurgeTopicsFromProducing(std::vector<std::string>& topics);
  Task<void> PurgeTopicsFromConsuming(std::vector<std::string>& topics);
  std::vector<zir::Broker> DiscoveredBrokers();
  std::vector<zir::Broker> SeedBrokers();
  vt::core::Error UpdateSeedBrokers(const std::vector<std::string>& addrs);
  zir::Broker Broker(int32_t id) { return zir::Broker(id, this); }
  // Closes the client; afterwards no task or timer of the client is left.
  Task<void> Close();
  Task<void> CloseAllowingRebalance();

  // Issues req where its kind belongs, with retries; a sharded request comes back merged.
  Task<RequestResult> Request(Context ctx, std::shared_ptr<kafkaproto::Request> req);
  // The pieces of a request as issued, sorted by broker.
  Task<std::vector<ResponseShard>> RequestSharded(Context ctx,
                                                  std::shared_ptr<kafkaproto::Request> req);

  // ---- Pausing consumed topics and partitions (consumer.cc) ----

  // Pauses the topics as a whole; reports every topic paused as a whole afterwards. With no
  // topics it only reports.
  std::vector<std::string> PauseFetchTopics(const std::vector<std::string>& topics);
  // Pauses the partitions; reports every recorded topic's individually paused partitions
  // afterwards. With an empty map it only reports.
  std::map<std::string, std::vector<int32_t>> PauseFetchPartitions(
      const std::map<std::string, std::vector<int32_t>>& tps);
  // Resumes the topics as a whole (their individually paused partitions stay paused) and wakes
  // every source.
  void ResumeFetchTopics(const std::vector<std::string>& topics);
  void ResumeFetchPartitions(const std::map<std::string, std::vector<int32_t>>& tps);
  // Releases every poll's hold on the rebalance gate (BlockRebalanceOnPoll).
  void AllowRebalance();

  // ---- What is consumed (consumer.cc) ----

  // Consumes the topics as well (in a group: adds them to what the group consumes). Ignored
  // with expression consuming.
  void AddConsumeTopics(const std::vector<std::string>& topics);
  // The topics of the group or the direct consumer, in name order.
  std::vector<std::string> GetConsumeTopics();
  // Without a group and without expressions: consumes the partitions from the offsets once the
  // next metadata update finds them. Topics with no partitions are removed from the caller's
  // map. A partition already consumed keeps its position.
  void AddConsumePartitions(std::map<std::string, std::map<int32_t, Offset>>& partitions);
  // Without a group and without expressions: stops consuming the partitions (topics with no
  // partitions are removed from the caller's map first). Their buffered data is dropped; the
  // topics' metadata is still kept.
  Task<void> RemoveConsumePartitions(std::map<std::string, std::vector<int32_t>>& partitions);
  // Moves partitions being consumed to the offsets (and leader epochs); others are left alone.
  // Every buffered fetch is dropped and fetched again from the positions. A group member also
  // tracks the offsets as committed, and moves only the partitions of its topics whose tracked
  // position differs.
  Task<void> SetOffsets(std::map<std::string, std::map<int32_t, EpochOffset>> offsets);

  // ---- Polling (consumer.cc) ----

  // What the sources fetched ahead, at most maxPollRecords records when positive. With a
  // context and nothing buffered it waits for data, an error fetch, the context (its error
  // fetch) or the client's closing; without one it never waits.
  Task<Fetches> PollRecords(std::optional<Context> ctx, int maxPollRecords);
  Task<Fetches> PollFetches(std::optional<Context> ctx);
  // The blocking form, for callers outside the executor; on an executor thread it answers the
  // error fetch of that mistake at once instead of waiting for itself.
  Fetches PollRecordsBlocking(std::optional<Context> ctx, int maxPollRecords);
  int64_t BufferedFetchRecords() const;
  int64_t BufferedFetchBytes() const;
  // Used by every fetch request built afterwards; stored as given.
  void UpdateFetchMaxBytes(int32_t maxBytes, int32_t maxPartBytes);

  PartitionLeaderResult PartitionLeader(const std::string& topic, int32_t partition);
  void ForceMetadataRefresh();

  // Blocking forms for callers outside the executor (the command-line tool); on an executor
  // thread they fail instead of waiting for themselves.
  RequestResult RequestBlocking(Context ctx, std::shared_ptr<kafkaproto::Request> req);
  vt::core::Error PingBlocking(Context ctx);
  vt::core::Error CloseBlocking();

  // ---- Brokers and metadata fetches (client.cc) ----

  std::shared_ptr<broker> newBroker(int32_t nodeID, std::string host, int32_t port,
                                    std::optional<std::string> rack);
  // The any-broker choice: every discovered broker in a random order, then one seed.
  std::shared_ptr<broker> anyBroker();
  static std::shared_ptr<broker> findBroker(const brokerList& list, int32_t id);
  // The broker of a node ID, fetching broker metadata (at most twice) when ctx is given.
  Task<vt::core::Result<std::shared_ptr<broker>>> brokerOrErr(std::optional<Context> ctx,
                                                              int32_t id, vt::core::Error fallback);
  // One shared broker-metadata fetch; the caller waits for it or for its own context.
  Task<vt::core::Error> fetchBrokerMetadata(Context ctx);
  Task<fetchMetaResult> fetchMetadataForTopics(Context ctx, bool all,
                                               std::vector<std::string> topics);
  Task<fetchMetaResult> fetchMetadata(Context ctx, std::shared_ptr<kafkaproto::MetadataRequest> req,
                                      bool limitRetries);
  // The discovered list becomes exactly these brokers (unchanged ones keep their records); a
  // list equal to the current one leaves the any-broker order as it is.
  void updateBrokers(std::vector<BrokerMetadata> list);
  // Adds or updates only the named brokers, stopping no other (leader moves).
  void ensureBrokersPresent(std::vector<BrokerMetadata> list);
  bool supportsKeyVersion(int16_t key, int16_t version);
  void allSinksAndSources(const std::function<void(sinkAndSource&)>& fn);
  // Under brokersMu held for writing.
  void reinitAnyBrokerOrd();
  // The sink-and-source pair of a node, made when missing; under sinksAndSourcesMu.
  sinkAndSource& ensureSinkAndSourceLocked(int32_t node);

  // ---- Connections (broker_cxn.cc) ----

  Task<void> reapConnectionsLoop();
  int reapConnections(Duration timeout);
  // The client's logger, never null.
  Logger& log() const { return *cfg.logger; }
  bool logs(LogLevel l) const { return cfg.logger->Level() >= l; }
  void logf(LogLevel l, std::string_view msg, KeyVals kv) const;
  // Logs msg with alternating keys and values, built only when the level is enabled.
  template <class... A>
  void logKV(LogLevel l, std::string_view msg, A&&... kv) const {
    if (cfg.logger->Level() < l) return;
    KeyVals v;
    v.reserve(sizeof...(A));
    (v.emplace_back(std::decay_t<A>(std::forward<A>(kv))), ...);
    cfg.logger->Log(l, msg, v);
  }

  // ---- Group commits and positions (group_commit.cc) ----
  //
  // Without a group every commit reports errNotGroup (to the callback or as the result), except
  // CommitMarkedOffsets, which then does nothing; marks do nothing without AutoCommitMarks. A
  // callback given as none does nothing.

  // Issues an asynchronous commit; returns once it is issued or refused. A later commit cancels
  // this one's request (its callback gets the cancellation).
  Task<void> CommitOffsets(Context ctx, EpochOffsets positions, CommitCallbackFn onDone);
  // Commits and returns after onDone has run; excludes every other manual commit meanwhile.
  Task<void> CommitOffsetsSync(Context ctx, EpochOffsets positions, CommitCallbackFn onDone);
  // Commits the position after the highest record of each partition; the request's error, else
  // the first partition's.
  Task<vt::core::Error> CommitRecords(Context ctx, std::vector<std::shared_ptr<Record>> records);
  // Commits every polled position not yet committed.
  Task<vt::core::Error> CommitUncommittedOffsets(Context ctx);
  // Commits every marked position not yet committed; nothing to do is no error.
  Task<vt::core::Error> CommitMarkedOffsets(Context ctx);
  // Raise the marked positions (sorting records by topic and partition in place).
  void MarkCommitRecords(std::vector<std::shared_ptr<Record>>& records);
  void MarkCommitOffsets(const EpochOffsets& positions);
  // Polled positions not yet committed; marked ones (only with AutoCommitMarks); every committed
  // one. Absent without a group or when there are none.
  std::optional<EpochOffsets> UncommittedOffsets();
  std::optional<EpochOffsets> MarkedOffsets();
  std::optional<EpochOffsets> CommittedOffsets();
  // The member ID and generation; "" and -1 without a group or before a join stored them.
  std::pair<std::string, int32_t> GroupMetadata() const;
  Task<vt::core::Error> commitOffsets(Context ctx, EpochOffsets positions);
  groupMember* groupMemberOrNull() const;
  // The member a manual commit goes to; none when it is refused (no group) or has nothing to
  // send, onDone then having been called with the empty request and response.
  groupMember* manualCommitTarget(const EpochOffsets& positions, const CommitCallbackFn& onDone);

  // ---- Group membership (group_manage.cc) ----

  // Leaves the group: the assignment is revoked and a member without an instance ID sends
  // LeaveGroup. Returns the leave's error once it is done, or ctx's error when ctx ends first;
  // without a context it returns at once while leaving goes on. No error without a group.
  Task<vt::core::Error> LeaveGroupContext(std::optional<Context> ctx);
  // LeaveGroupContext with the client's context, dropping the result.
  Task<void> LeaveGroup();
  // Asks a group member to rejoin; nothing without a group.
  void ForceRebalance();

  // ---- Producer and consumer services (producer.cc, consumer.cc) ----

  std::shared_ptr<zir::sink> newSink(int32_t node);
  std::shared_ptr<zir::source> newSource(int32_t node);
  void failBufferedRecords(const vt::core::Error& err);
  int32_t maxRecordBatchBytesForTopic(const std::string& topic) const;
  void doPartitionRecord(topicPartitions& parts, const topicPartitionsData& data,
                         std::shared_ptr<promisedRec> pr);

  // ---- Producing (producer.cc) ----

  using ProducePromise = std::function<void(Record*, vt::core::Error)>;
  // Buffers r for producing; while the buffer limits are reached the call waits for room (or
  // fails the record when ctx or the client ends first). promise runs exactly once, on the
  // client's own promise thread (one promise at a time, a partition's in record order).
  Task<void> Produce(Context ctx, std::shared_ptr<Record> r, ProducePromise promise);
  // The same without waiting: at the limits the record fails with ErrMaxBuffered.
  void TryProduce(Context ctx, std::shared_ptr<Record> r, ProducePromise promise);
  // Produces every record and returns once every promise has run, in promise order.
  Task<ProduceResults> ProduceSync(Context ctx, std::vector<std::shared_ptr<Record>> recs);
  ProduceResults ProduceSyncBlocking(Context ctx, std::vector<std::shared_ptr<Record>> recs);
  // Waits until nothing is buffered; the context's error when it ends first.
  Task<vt::core::Error> Flush(Context ctx);
  int64_t BufferedProduceRecords();
  int64_t BufferedProduceBytes();

  void finishRecordPromise(promisedRec& pr, const vt::core::Error& err);
  // Gives back the buffer room of records whose promises ran and wakes whoever waits for it
  // (taking the producer's lock only then); whether nothing is buffered or waiting to be any
  // more.
  bool unbufferRecords(int64_t records, int64_t bytes);
  void partitionRecord(std::shared_ptr<promisedRec> pr);
  // The topic's state when its partitions are known; else the record is parked until they are.
  std::pair<std::shared_ptr<topicPartitions>, std::shared_ptr<const topicPartitionsData>>
  partitionsForTopicProduce(const std::shared_ptr<promisedRec>& pr);
  // Under unknownTopicsMu.
  void addUnknownTopicRecord(std::shared_ptr<promisedRec> pr);
  Task<void> waitUnknownTopic(Context produceCtx, std::optional<Context> recCtx, std::string topic,
                              std::shared_ptr<unknownTopicProduces> entry);
  void unlingerDueToMaxRecsBuffered();

  // ---- Transactions (txn.cc) ----

  // Begins a transaction: records may be produced until it ends. A producer ID that failed is
  // recovered first when the broker allows it; else the transaction cannot begin.
  Task<vt::core::Error> BeginTransaction();
  vt::core::Error BeginTransactionBlocking();
  // Ends the current transaction, committing when commit is set, else aborting; nothing happens
  // outside a transaction or when nothing was produced in it. Buffered records are not flushed
  // here: flush first to commit them.
  Task<vt::core::Error> EndTransaction(Context ctx, bool commit);
  vt::core::Error EndTransactionBlocking(Context ctx, bool commit);
  // How EndAndBeginTransaction treats records produced while it ends the transaction.
  enum class EndBeginTxnHow : int8_t {
    // Producing pauses until the transaction has ended: no produce request starts, and the end
    // waits for those in flight.
    EndBeginTxnSafe = 0,
    // Producing goes on; partitions written meanwhile are added again to the next transaction
    // (a coordinator that already saw them in the ended one answers INVALID_TXN_STATE, which
    // then counts as success).
    EndBeginTxnUnsafe = 1,
  };
  // Called once with the outcome of the end; what it returns is the operation's result. No
  // record promise runs from the start of the end until it has returned.
  using EndTxnCallback = std::function<vt::core::Error(const Context&, vt::core::Error)>;
  // Ends the current transaction as EndTransaction does and begins the next one at once, so
  // that producing never sees a gap between them. From outside a transaction it begins one.
  // Refused for a client consuming in a group, whose offsets would need the same transaction.
  Task<vt::core::Error> EndAndBeginTransaction(Context ctx, EndBeginTxnHow how, bool commit,
                                               EndTxnCallback onEnd);
  vt::core::Error EndAndBeginTransactionBlocking(Context ctx, EndBeginTxnHow how, bool commit,
                                                 EndTxnCallback onEnd);

  // Fails buffered records with ErrAborting as they come up for sending (those in flight get
  // their answers) and waits until nothing is buffered; ctx's error when it ends first.
  Task<vt::core::Error> AbortBufferedRecords(Context ctx);
  vt::core::Error AbortBufferedRecordsBlocking(Context ctx);
  // Fails every buffered record with ErrAborting at once, in flight or not.
  void UnsafeAbortBufferedRecords();

  struct recoverResult {
    bool necessary = false;
    bool did = false;
    vt::core::Error err;
  };
  // Marks a failed producer ID for reloading when the failure is one the broker lets a client
  // recover from with a new epoch.
  Task<recoverResult> maybeRecoverProducerID(Context ctx);
  // One EndTxn round trip; with invalidStateOK an INVALID_TXN_STATE answer counts as success.
  Task<vt::core::Error> endTxnOnce(Context ctx, int64_t id, int16_t epoch, bool commit,
                                   bool invalidStateOK);
  // One AddPartitionsToTxn naming the partitions of readd and those in the transaction now;
  // the first partition's error.
  Task<vt::core::Error> readdToTxn(Context ctx, int64_t id, int16_t epoch,
                                   std::map<std::string, std::vector<int32_t>> readd);
  // Sets inTxn after recovering a failed producer ID; the error when it cannot be recovered.
  // Under txnMu.
  Task<vt::core::Error> beginTxnLocked(Context ctx);
  // Calls fn again after the transaction back-off for as long as it answers
  // CONCURRENT_TRANSACTIONS and neither ctx nor the client ends.
  Task<vt::core::Error> doWithConcurrentTransactions(Context ctx, std::string name,
                                                     std::function<Task<vt::core::Error>()> fn);

  // ---- Producer ID (producer_id.cc) ----

  struct ProducerIDResult {
    int64_t id = 0;
    int16_t epoch = 0;
    vt::core::Error err;
  };
  // The producer ID and epoch, loading them when needed; when ctx ends first it returns
  // {0, 0, ctx's error} at once while the load goes on and stores its outcome.
  Task<ProducerIDResult> ProducerID(Context ctx);
  Task<ProducerIDResult> producerID(Context ctx);
  // Fails the stored ID with err if it still is id and epoch and is not failed yet.
  void failProducerID(int64_t id, int16_t epoch, vt::core::Error err);
  // Every partition buffer restarts its sequences at 0 with the first batch that a request
  // written with this ID and epoch takes.
  void resetAllProducerSequences(int64_t id, int16_t epoch);
  // Spreads a failed load to every partition buffer and every topic still waiting for metadata.
  void bumpRepeatedLoadErr(const vt::core::Error& err);
  // One InitProducerID round trip: the value to return and whether to store it.
  Task<std::pair<ProducerIDResult, bool>> doInitProducerID(Context ctx, int64_t lastID,
                                                           int16_t lastEpoch);

  // ---- Routing (request.cc) ----

  struct shardedResult {
    std::vector<ResponseShard> shards;
    shardMerge merge;
  };
  Task<shardedResult> shardedRequest(Context ctx, std::shared_ptr<kafkaproto::Request> req);
  Task<shardedResult> unshardedRequest(Context ctx, std::shared_ptr<kafkaproto::Request> req);
  bool shouldRetry(int64_t tries, const vt::core::Error& err) const;
  // Waits the back-off: true when it elapsed, false when ctx or the client ended first.
  Task<bool> waitTries(Context ctx, Duration backoff);
  Task<vt::core::Result<std::shared_ptr<broker>>> controller(Context ctx);
  void forgetControllerID(int32_t id);
  struct brokerOrErrT {
    std::shared_ptr<broker> b;
    vt::core::Error err;
  };
  Task<std::map<std::string, brokerOrErrT>> loadCoordinators(Context ctx, int8_t typ,
                                                             std::vector<std::string> names);
  bool maybeDeleteStaleCoordinator(const std::string& name, int8_t typ, const vt::core::Error& err);
  void deleteStaleCoordinator(const std::string& name, int8_t typ);

  // ---- Sharded requests (sharded.cc) ----

  Task<shardedResult> handleShardedReq(Context ctx, std::shared_ptr<kafkaproto::Request> req);
  Task<vt::core::Result<std::map<std::string, std::shared_ptr<const mappedMetadataTopic>>>>
  fetchMappedMetadata(Context ctx, std::vector<std::string> topics, bool useCache);
  std::pair<std::map<std::string, std::shared_ptr<const mappedMetadataTopic>>,
            std::vector<std::string>>
  fetchCachedMappedMetadata(const std::vector<std::string>& topics);
  void storeCachedMappedMetadata(
      const kafkaproto::MetadataResponse& resp,
      const std::function<void(const std::shared_ptr<const mappedMetadataTopic>&)>& onEachTopic);
  bool maybeDeleteMappedMetadata(bool unknownTopic, const std::vector<std::string>& topics);

  // ---- Metadata loop (metadata_loop.cc) and update pass (metadata_update.cc) ----

  bool triggerUpdateMetadata(bool must, std::string why);
  void triggerUpdateMetadataNow(std::string why);
  Task<void> waitmeta(Context ctx, Duration wait, std::string why);
  // Runs f on the metadata loop's task between passes; returns when f has run, or at once,
  // without running it, when the client closes first.
  Task<void> blockingMetadataFn(metadataInbox::fn f);
  Task<void> updateMetadataLoop();
  Task<std::pair<std::shared_ptr<multiUpdateWhy>, vt::core::Error>> updateMetadata();
  Task<vt::core::Result<std::map<std::string, std::shared_ptr<metadataTopic>>>> fetchTopicMetadata(
      bool all, std::vector<std::string> reqTopics);
  Task<void> mergeTopicPartitions(const std::string& topic, topicPartitions& l,
                                  const metadataTopic& mt, bool isProduce,
                                  consumerSessionStopper& css, multiUpdateWhy& retryWhy);
  void storePartitionsUpdate(const std::string& topic, topicPartitions& l,
                             std::shared_ptr<const topicPartitionsData> lv, bool hadPartitions);
  void bumpMetadataFailForTopics(
      const std::map<std::string, std::shared_ptr<topicPartitions>>& requested,
      const vt::core::Error& err, const std::vector<std::string>& missingTopics);

  // Starts a task of the client: it is counted, and holds the client until it ends.
  void spawn(Task<void> t);
  // The same on another executor (a broker's loop); at once when the caller runs there.
  void spawnOn(const vt::core::asio::any_io_executor& ex, Task<void> t);
  // The event loop of the client's handles on a node (its broker and its producer sink).
  // Clients start from different loops, so that the same node's traffic of several clients
  // spreads over them.
  vt::core::asio::any_io_executor nodeLoop(int32_t node) const;
  // Whether this thread runs nodeLoop(node).
  bool onNodeLoop(int32_t node) const;
  // Starts t on nodeLoop(node), its first step run on the calling thread (SpawnHere).
  void spawnHere(int32_t node, Task<void> t);
  // Calls the data-loss callback (ProducerOnDataLossDetected) on the client's own callback
  // thread: the caller's code runs under no lock of the producer and on no thread that the
  // client or the process's blocking work needs, so it may produce again, even to the same
  // partition. Calls run one at a time.
  void reportDataLoss(std::string topic, int32_t partition);
  // The thread of those calls; made only when the callback is configured.
  std::unique_ptr<vt::core::asio::thread_pool> callbacks;

 private:
  Task<void> purge(std::vector<std::string> topics, bool produce, bool consume);
  Task<void> doClose();
  std::mutex rngMu_;
  std::mt19937_64 rng_;
};

// Pointer-free helpers shared by the connection and routing code.
std::string_view requestName(int16_t key);

}  // namespace zolvane::zir
