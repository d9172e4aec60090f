#pragma once

// The records every layer of the client shares: the Client itself and the broker, the client's
// handle on one Kafka broker with its request queue and its five connection slots. Each field
// says which lock guards it; the parts of the client that fill a field say how.

#include <array>
#include <atomic>
#include <cstdint>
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
#include "pkg/core/clock.h"
#include "pkg/core/context.h"
#include "pkg/core/event.h"
#include "pkg/xsync/channel.h"
#include "pkg/xsync/leaky_pool.h"
#include "zolvane/pkg/zir/broker_metadata.h"
#include "zolvane/pkg/zir/compression.h"
#include "zolvane/pkg/zir/config.h"
#include "zolvane/pkg/zir/errors.h"
#include "zolvane/pkg/zir/options.h"
#include "zolvane/pkg/zir/ring.h"

namespace zolvane::zir {

class brokerCxn;             // one connection to a broker
class sink;                  // the producer's per-broker sink
class source;                // the consumer's per-broker fetch source
class producer;              // the producing half of a client
class consumer;              // the consuming half of a client
struct promisedRec;          // a record with its promise, as the producer buffers it
struct coordinatorLoad;      // a coordinator lookup under way or done
struct mappedMetadataTopic;  // cached per-topic metadata of sharded requests
class Client;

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

// A request queued on a broker, and a written request waiting for its response.
using promiseFn =
    std::function<void(std::shared_ptr<kafkaproto::Response> resp, vt::core::Error err)>;
struct promisedReq {
  vt::core::Context ctx;
  std::shared_ptr<kafkaproto::Request> req;
  promiseFn promise;
  vt::core::TimePoint enqueue{};
};
struct promisedResp {
  vt::core::Context ctx;
  int32_t corrID = 0;
  bool flexibleHeader = false;
  std::shared_ptr<kafkaproto::Response> resp;  // empty, of the request's kind; decoded into
  promiseFn promise;
  Duration readTimeout{0};
  int64_t bytesWritten = 0;
  Duration writeWait{0};
  Duration timeToWrite{0};
  vt::core::TimePoint readEnqueue{};
};

// A sequenced produce response slot of a sink, and a finished batch awaiting its promises.
struct seqResp {
  std::shared_ptr<kafkaproto::Response> resp;
  vt::core::Error err;
  vt::core::Event done;  // fires once resp and err are set
  std::shared_ptr<class broker> br;
  std::function<void(std::shared_ptr<class broker>, std::shared_ptr<kafkaproto::Response>,
                     vt::core::Error)>
      promise;
};
struct batchPromise {
  int64_t baseOffset = 0;
  int64_t pid = 0;
  int16_t epoch = 0;
  uint8_t attrs = 0;
  bool beforeBuf = false;
  int32_t partition = 0;
  std::vector<std::shared_ptr<promisedRec>> recs;
  vt::core::Error err;
};

using ringReq = waitingRing<promisedReq, true>;
using ringResp = waitingRing<promisedResp, true>;
using ringSeqResp = waitingRing<std::shared_ptr<seqResp>, false>;
using ringBatchPromise = overflowRing<batchPromise>;

// Which of a broker's connections a request uses.
enum class cxnSlot { normal, produce, fetch, group, slow };
// Produce, Fetch, JoinGroup and SyncGroup have their own; every other request that carries a
// broker-side time-out goes to the slow one, the rest to the normal one.
cxnSlot connectionSlot(int16_t key, bool hasBrokerTimeout);
cxnSlot connectionSlot(const kafkaproto::Request& req);

class broker {
 public:
  broker(Client* cl, BrokerMetadata meta)
      : cl(cl), addr(brokerAddr(meta.Host, meta.Port)), meta(std::move(meta)) {}

  Client* cl;
  const std::string addr;
  const BrokerMetadata meta;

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

 private:
  std::atomic<std::shared_ptr<const brokerVersions>> versions;
};

struct sinkAndSource {
  std::shared_ptr<class sink> sink;
  std::shared_ptr<class source> source;
};

// The writer of request headers: it carries the client ID when the configuration has one.
struct requestFormatter {
  std::optional<std::string> clientID;
};

// Time-out rules of broker connections, from the configured request time-out overhead.
struct connTimeouter {
  Duration def{0};
};

// A broker-metadata fetch under way.
struct fetchingBrokers {
  vt::core::Event done;
  vt::core::Error err;
};

// Waiters for a metadata update.
struct metawaitState {
  std::mutex mu;
  vt::core::Event updated;  // replaced after every update
  vt::core::TimePoint lastUpdate{};
};

// A reusable byte buffer of the connection layer, made with 1,024 bytes of room.
struct connBuffer {
  std::string b;
  void Reset() { b.clear(); }
};
// A reusable list of promised records, made with room for 10.
struct promisedRecs {
  std::vector<std::shared_ptr<promisedRec>> recs;
  void Reset() { recs.clear(); }
};

class Client {
 public:
  // The record of a client built from a validated configuration and the options it came from.
  Client(zir::cfg c, std::vector<Opt> opts);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  zir::cfg cfg;
  const std::vector<Opt> opts;
  vt::core::Context ctx;
  vt::core::CancelFunc ctxCancel;

  // Runs fn with exclusive use of the client's generator, seeded from the clock.
  void rng(const std::function<void(std::mt19937_64&)>& fn);

  std::shared_mutex brokersMu;  // guards brokers, anyBrokerOrd, anySeedIdx, stopBrokers, seeds
  std::vector<std::shared_ptr<broker>> brokers;  // sorted by node ID
  std::atomic<std::shared_ptr<const std::vector<std::shared_ptr<broker>>>> seeds;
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

  std::shared_ptr<zir::producer> producer;
  std::shared_ptr<zir::consumer> consumer;

  std::shared_ptr<const zir::compressor> compressor;
  std::shared_ptr<const zir::decompressor> decompressor;

  std::mutex coordinatorsMu;
  std::map<coordinatorKey, std::shared_ptr<coordinatorLoad>> coordinators;

  // Reasons for a metadata update soon, and for one now; functions run inside the metadata loop,
  // whose senders wait for the function itself to finish.
  vt::xsync::Channel<std::string> updateMetadataCh{1};
  vt::xsync::Channel<std::string> updateMetadataNowCh{1};
  vt::xsync::Channel<std::function<void()>> blockingMetadataFnCh{1};
  metawaitState metawait;
  vt::core::Event metadone;

  std::mutex mappedMetaMu;
  std::map<std::string, std::shared_ptr<mappedMetadataTopic>> mappedMeta;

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

 private:
  std::mutex rngMu_;
  std::mt19937_64 rng_;
};

}  // namespace zolvane::zir
