#pragma once

// The client configuration record: every field with its default, built by defaultCfg, changed by
// options (options.h) and checked by validate. Once a client is built the record is read-only,
// apart from the two fetch byte limits, which are read and written atomically.

#include <any>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/core/result.h"
#include "pkg/core/timefmt.h"
#include "zolvane/pkg/kversion/kversion.h"
#include "zolvane/pkg/sasl/sasl.h"
#include "zolvane/pkg/zir/compression.h"
#include "zolvane/pkg/zir/hooks.h"
#include "zolvane/pkg/zir/logger.h"
#include "zolvane/pkg/zir/net.h"
#include "zolvane/pkg/zir/types.h"

namespace re2 {
class RE2;
}
namespace kafkaproto {
class OffsetFetchResponse;
class OffsetCommitRequest;
class OffsetCommitResponse;
}  // namespace kafkaproto

namespace zolvane::zir {

using vt::core::Duration;

class Client;

// An int32 read and written atomically; copies take the current value.
class lazyI32 {
 public:
  explicit lazyI32(int32_t v = 0) : v_(v) {}
  lazyI32(const lazyI32& o) : v_(o.load()) {}
  lazyI32& operator=(const lazyI32& o) {
    store(o.load());
    return *this;
  }
  int32_t load() const { return v_.load(std::memory_order_acquire); }
  void store(int32_t v) { v_.store(v, std::memory_order_release); }

 private:
  std::atomic<int32_t> v_;
};

using TopicsMap = std::map<std::string, std::shared_ptr<const re2::RE2>>;
using PartitionOffsets = std::map<std::string, std::map<int32_t, Offset>>;
using PartitionsFn =
    std::function<void(vt::core::Context, Client*, std::map<std::string, std::vector<int32_t>>)>;
using OffsetsFetchedFn = std::function<vt::core::Error(vt::core::Context, Client*,
                                                       const kafkaproto::OffsetFetchResponse&)>;
using AdjustOffsetsFn =
    std::function<vt::core::Result<PartitionOffsets>(vt::core::Context, PartitionOffsets)>;
using CommitCallbackFn =
    std::function<void(Client*, const kafkaproto::OffsetCommitRequest*,
                       const kafkaproto::OffsetCommitResponse*, vt::core::Error)>;
using BackoffFunc = std::function<Duration(int64_t failures)>;
using RetryTimeoutFunc = std::function<Duration(int16_t key)>;
using DataLossFn = std::function<void(std::string_view topic, int32_t partition)>;

struct cfg {
  std::optional<std::string> id;
  DialFn dialFn;
  Duration dialTimeout{0};
  std::shared_ptr<const TLSConfig> dialTLS;
  Duration requestTimeoutOverhead{0};
  Duration connIdleTimeout{0};
  std::string softwareName;
  std::string softwareVersion;
  std::shared_ptr<Logger> logger;
  std::vector<std::string> seedBrokers;
  std::optional<kversion::Versions> maxVersions;
  std::optional<kversion::Versions> minVersions;
  BackoffFunc retryBackoff;
  int64_t retries = 0;
  RetryTimeoutFunc retryTimeout;
  int32_t maxBrokerWriteBytes = 0;
  int32_t maxBrokerReadBytes = 0;
  bool allowAutoTopicCreation = false;
  Duration metadataMaxAge{0};
  Duration metadataMinAge{0};
  std::vector<std::shared_ptr<const sasl::Mechanism>> sasls;
  zir::hooks hooks;

  // Producer.
  std::optional<std::string> txnID;
  Duration txnTimeout{0};
  Acks acks;
  bool disableIdempotency = false;
  int64_t maxProduceInflight = 0;
  std::vector<CompressionCodec> compression;
  std::string defaultProduceTopic;
  int32_t maxRecordBatchBytes = 0;
  int64_t maxBufferedRecords = 0;
  int64_t maxBufferedBytes = 0;
  Duration produceTimeout{0};
  int64_t recordRetries = 0;
  int64_t maxUnknownFailures = 0;
  Duration linger{0};
  Duration recordTimeout{0};
  bool manualFlushing = false;
  Duration txnBackoff{0};
  Duration missingTopicDelete{0};
  std::shared_ptr<const Partitioner> partitioner;
  bool stopOnDataLoss = false;
  DataLossFn onDataLoss;

  // Consumer.
  int32_t maxWait = 0;  // milliseconds
  int32_t minBytes = 0;
  lazyI32 maxBytes;
  lazyI32 maxPartBytes;
  Offset resetOffset;
  int8_t isolationLevel = 0;
  bool keepControl = false;
  std::string rack;
  PreferLagFn preferLagFn;
  int64_t maxConcurrentFetches = 0;
  bool disableFetchSessions = false;
  bool keepRetryableFetchErrors = false;
  std::optional<TopicsMap> topics;
  std::shared_ptr<PartitionOffsets> partitions;  // the caller's map itself
  bool regex = false;

  // Group.
  std::string group;
  std::optional<std::string> instanceID;
  std::vector<std::shared_ptr<const GroupBalancer>> balancers;
  std::string protocol;
  Duration sessionTimeout{0};
  Duration rebalanceTimeout{0};
  Duration heartbeatInterval{0};
  bool requireStable = false;
  PartitionsFn onAssigned;
  PartitionsFn onRevoked;
  PartitionsFn onLost;
  OffsetsFetchedFn onFetched;
  AdjustOffsetsFn adjustOffsetsBeforeAssign;
  bool blockRebalanceOnPoll = false;
  bool setAssigned = false;
  bool setRevoked = false;
  bool setLost = false;
  bool setCommitCallback = false;
  bool autocommitDisable = false;
  bool autocommitGreedy = false;
  bool autocommitMarks = false;
  Duration autocommitInterval{0};
  CommitCallbackFn commitCallback;

  // Checks and normalises the record in place; the first failure is returned.
  vt::core::Error validate();
};

// A new record holding every default; nothing in it is shared with another record.
cfg defaultCfg();

// The default back-off: 250 ms for no failure, 250 ms x 2^(n-1) x a jitter in [0.8, 1.2) after
// n failures, never above 2.5 s. Each function has its own generator, seeded from the clock.
BackoffFunc defaultRetryBackoff();

// The client library's own version: the build's recorded version when it matches reVersion,
// else "unknown".
std::string softwareVersion();
std::string softwareVersionFrom(std::string_view recorded);
// "^[a-zA-Z0-9](?:[a-zA-Z0-9.-]*[a-zA-Z0-9])?$"
bool matchesReVersion(std::string_view version);

}  // namespace zolvane::zir
