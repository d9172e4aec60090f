/*
 * Supplies the default client configuration and decides whether a changed one may be used. A
 * record from defaultCfg passes cfg::validate as it stands; after options have altered it,
 * validate must run before use, since it also finishes the record by lowering the partition fetch
 * limit and compiling topic expressions. Its checks run in a fixed order and stop at the first
 * failure, so changes made by earlier steps stay in a rejected record. Numeric limits go through
 * one table that CheckBound tests and puts into words.
 */
#include "zolvane/pkg/zir/config.h"

#include <re2/re2.h>

#include <limits>
#include <mutex>
#include <random>

#include "pkg/build/build_info.h"
#include "pkg/core/clock.h"
#include "pkg/core/sprintf.h"
#include "zolvane/pkg/zir/balancer.h"

namespace zolvane::zir {

using namespace std::chrono_literals;
using vt::core::Error;
using vt::core::Errorf;

// The tail group is optional, so "a" matches, while "v1." fails on its last character and an empty
// string fails too. The expression is built once, on the first call, and is not deleted, so calls
// during static destruction can still use it.
bool matchesReVersion(std::string_view version) {
  static const re2::RE2* re = new re2::RE2("^[a-zA-Z0-9](?:[a-zA-Z0-9.-]*[a-zA-Z0-9])?$");
  return re2::RE2::FullMatch(re2::StringPiece(version.data(), version.size()), *re);
}

std::string softwareVersionFrom(std::string_view recorded) {
  return matchesReVersion(recorded) ? std::string(recorded) : "unknown";
}

std::string softwareVersion() { return softwareVersionFrom(vt::build::StampedVersion()); }

// Copies of the returned function share one state through the shared_ptr, because a mutex cannot
// be copied and std::function needs a copyable callable. They therefore draw from the same
// generator.
BackoffFunc defaultRetryBackoff() {
  struct state {
    std::mutex mu;
    std::mt19937_64 rng;
  };
  auto st = std::make_shared<state>();
  st->rng.seed(static_cast<uint64_t>(vt::core::SystemClock().WallNow().time_since_epoch().count()));
  // The base doubles with each failure and is then scaled by the jitter. For three failures the
  // base is 250 ms x 4 = 1 s, and a draw of 0.25 gives a jitter of 0.9, so 900 ms. From five
  // failures on the base is at least 4 s, and even the lowest jitter leaves 3.2 s, so the result
  // is the cap.
  return [st](int64_t fails) -> Duration {
    constexpr Duration kMax = 2500ms;
    if (fails <= 0) return 250ms;
    // Returning here keeps the shift below small: a count of 65 or more would shift a 64-bit value
    // out of range, which is undefined.
    if (fails > 10) return kMax;
    double draw;
    {
      std::lock_guard lock(st->mu);
      // Dropping 11 of the 64 bits leaves 53, which a double holds exactly, so the product cannot
      // round up to 1.
      draw = static_cast<double>(st->rng() >> 11) * 0x1p-53;  // uniform in [0, 1)
    }
    double jitter = 0.8 + 0.4 * draw;
    double backoff = static_cast<double>(Duration(250ms).count()) *
                     static_cast<double>(static_cast<int64_t>(1) << (fails - 1));
    Duration d(static_cast<int64_t>(jitter * backoff));
    return d > kMax ? kMax : d;
  };
}

// Fields left out here keep the initialisers of the struct, such as no linger and an empty group.
// The values are tied together by validate: the write limit has to hold a full record batch, the
// read limit a full fetch, and the heartbeat may not exceed the session timeout.
cfg defaultCfg() {
  cfg c;
  c.id = std::string("zir");
  c.dialTimeout = 10s;
  c.requestTimeoutOverhead = 10s;
  c.connIdleTimeout = 20s;
  c.softwareName = "zir";
  c.softwareVersion = softwareVersion();
  c.logger = std::make_shared<nopLogger>();
  c.seedBrokers = {"127.0.0.1"};
  c.maxVersions = kversion::Stable();
  c.retryBackoff = defaultRetryBackoff();
  c.retries = 20;
  c.maxBrokerWriteBytes = 100 << 20;
  c.maxBrokerReadBytes = 100 << 20;
  c.metadataMaxAge = 5min;
  c.metadataMinAge = 5s;

  c.txnTimeout = 40s;
  // Idempotency is on by default, and validate then accepts only acks of -1 and one produce
  // request in flight.
  c.acks = Acks{-1};
  c.maxProduceInflight = 1;
  c.compression = {SnappyCompression(), NoCompression()};
  c.maxRecordBatchBytes = 1'000'012;
  c.maxBufferedRecords = 10'000;
  c.produceTimeout = 10s;
  c.recordRetries = std::numeric_limits<int64_t>::max();
  c.maxUnknownFailures = 4;
  c.txnBackoff = 20ms;
  c.missingTopicDelete = 15s;
  c.partitioner = UniformBytesPartitioner(65'536, true, true, KafkaHasher(murmur2));

  c.maxWait = 5000;
  c.minBytes = 1;
  c.maxBytes.store(50 << 20);
  c.maxPartBytes.store(1 << 20);
  c.resetOffset = Offset{}.AtStart();
  c.resetOffset.epoch = -1;

  c.balancers = {CooperativeStickyBalancer()};
  c.protocol = "consumer";
  c.sessionTimeout = 45s;
  c.rebalanceTimeout = 60s;
  c.heartbeatInterval = 3s;
  c.autocommitInterval = 5s;
  return c;
}

namespace {

// One bound of validation step 5: the value must not be below (or above) the bound.
struct bound {
  const char* label;  // a label, or a message of its own with two %v
  bool own_message;
  int64_t value;
  bool above;  // fails when the value is above the bound, else when below
  int64_t limit;
  bool duration;
};

// A value equal to its limit passes. With a lower bound of 1024, 1024 gives an empty error and
// 1023 gives one that says "less".
Error CheckBound(const bound& b) {
  bool fails = b.above ? b.value > b.limit : b.value < b.limit;
  if (!fails) return {};
  if (b.duration) {
    Duration v(b.value), l(b.limit);
    if (b.own_message) return Errorf(b.label, v, l);
    return Errorf("%s %v is %s than allowed %v", b.label, v, b.above ? "larger" : "less", l);
  }
  if (b.own_message) return Errorf(b.label, b.value, b.limit);
  return Errorf("%s %v is %s than allowed %v", b.label, b.value, b.above ? "larger" : "less",
                b.limit);
}

int64_t ns(Duration d) { return d.count(); }

}  // namespace

Error cfg::validate() {
  if (seedBrokers.empty()) return Error("config erroneously has no seed brokers");

  // A partition limit above the whole fetch limit is lowered, not refused: 100 MiB against 50 MiB
  // becomes 50 MiB.
  if (maxPartBytes.load() > maxBytes.load()) maxPartBytes.store(maxBytes.load());

  if (disableIdempotency) {
    if (txnID) return Error("cannot both disable idempotent writes and use transactional IDs");
    if (maxProduceInflight <= 0) {
      return Errorf("invalid max produce inflight %d with idempotency disabled",
                    maxProduceInflight);
    }
  } else {
    if (acks.val != -1) return Error("idempotency requires acks=all");
    if (maxProduceInflight != 1) {
      return Error("invalid usage of MaxProduceRequestsInflightPerBroker with idempotency enabled");
    }
  }

  struct length {
    const char* label;
    const std::string* text;
    size_t max;
  };
  // An unset optional gives a null pointer and is skipped below. The pointers refer to the
  // record's own strings, and lengths are counted in bytes.
  const length lengths[] = {
      {"client id", id ? &*id : nullptr, 256},
      {"software name", &softwareName, 256},
      {"software version", &softwareVersion, 256},
      {"transactional id", txnID ? &*txnID : nullptr, 16382},
      {"rack", &rack, 512},
  };
  for (const length& l : lengths) {
    if (l.text != nullptr && l.text->size() > l.max) {
      return Errorf("%s length %d is larger than max allowed %d", l.label, l.text->size(), l.max);
    }
  }

  const int64_t maxWaitNs = ns(std::chrono::milliseconds(maxWait));
  // Row order decides which message appears when several bounds fail. The limit for the record
  // timeout depends on its value: 0 is compared with 0 and passes, while 500 ms is compared with 1
  // s and fails.
  const bound bounds[] = {
      {"max broker write bytes", false, maxBrokerWriteBytes, false, 1024, false},
      {"max broker write bytes", false, maxBrokerWriteBytes, true, 1 << 30, false},
      {"max broker read bytes", false, maxBrokerReadBytes, false, 1024, false},
      {"max broker read bytes", false, maxBrokerReadBytes, true, 1 << 30, false},
      {"max record batch bytes", false, maxRecordBatchBytes, false, 512, false},
      {"max record batch bytes", false, maxRecordBatchBytes, true, 256 << 20, false},
      {"max broker write bytes %v is erroneously less than max record batch bytes %v", true,
       maxBrokerWriteBytes, false, maxRecordBatchBytes, false},
      {"max broker read bytes %v is erroneously less than max fetch bytes %v", true,
       maxBrokerReadBytes, false, maxBytes.load(), false},
      {"max concurrent fetches", false, maxConcurrentFetches, false, 0, false},
      {"request timeout max overhead", false, ns(requestTimeoutOverhead), true, ns(15min), true},
      {"request timeout min overhead", false, ns(requestTimeoutOverhead), false, ns(1s), true},
      {"conn min idle timeout", false, ns(connIdleTimeout), false, ns(1s), true},
      {"conn max idle timeout", false, ns(connIdleTimeout), true, ns(15min), true},
      {"metadata max age", false, ns(metadataMaxAge), true, ns(1h), true},
      {"metadata min age", false, ns(metadataMinAge), false, ns(10ms), true},
      {"metadata max age %v is erroneously less than metadata min age %v", true, ns(metadataMaxAge),
       false, ns(metadataMinAge), true},
      {"max buffered records", false, maxBufferedRecords, false, 1, false},
      {"max buffered bytes", false, maxBufferedBytes, false, 0, false},
      {"linger", false, ns(linger), true, ns(1min), true},
      {"produce timeout", false, ns(produceTimeout), false, ns(100ms), true},
      {"record timeout", false, ns(recordTimeout), false, recordTimeout.count() == 0 ? 0 : ns(1s),
       true},
      {"max fetch wait", false, maxWaitNs, false, ns(10ms), true},
      {"number of balancers", false, static_cast<int64_t>(balancers.size()), false, 1, false},
      {"consumer protocol length", false, static_cast<int64_t>(protocol.size()), false, 1, false},
      {"session timeout", false, ns(sessionTimeout), false, ns(100ms), true},
      {"rebalance timeout", false, ns(rebalanceTimeout), false, ns(100ms), true},
      {"autocommit interval", false, ns(autocommitInterval), false, ns(100ms), true},
      {"heartbeat interval %v is erroneously larger than the session timeout %v", true,
       ns(heartbeatInterval), true, ns(sessionTimeout), true},
  };
  for (const bound& b : bounds) {
    if (Error err = CheckBound(b)) return err;
  }

  if (dialFn && dialTLS) return Error("cannot set both Dialer and DialTLSConfig");

  if (!group.empty() && partitions && !partitions->empty()) {
    return Error("invalid direct-partition consuming option when consuming as a group");
  }

  if (regex) {
    if (partitions && !partitions->empty()) {
      return Error("invalid direct-partition consuming option when consuming as regex");
    }
    if (topics) {
      re2::RE2::Options opts;
      opts.set_log_errors(false);
      for (auto& [expr, compiled] : *topics) {
        // Without regex the pointer is left alone. Copies of the record share the compiled
        // expression.
        auto re = std::make_shared<const re2::RE2>(expr, opts);
        if (!re->ok()) return Errorf("invalid regular expression %q", expr);
        compiled = std::move(re);
      }
    }
  }

  if (topics && partitions) {
    for (const auto& [topic, _] : *partitions) {
      if (topics->count(topic) != 0) {
        return Errorf(
            "topic %q seen in both ConsumePartitions and ConsumeTopics; these options are a "
            "union, it is invalid to specify specific partitions for a topic while also "
            "consuming the entire topic",
            topic);
      }
    }
  }

  // The pair checks come before the group check, so two conflicting options are reported as a
  // conflict even without a group.
  if (autocommitDisable && autocommitGreedy) {
    return Error("cannot both disable autocommitting and enable greedy autocommitting");
  }
  if (autocommitDisable && autocommitMarks) {
    return Error("cannot both disable autocommitting and enable marked autocommitting");
  }
  if (autocommitGreedy && autocommitMarks) {
    return Error("cannot enable both greedy autocommitting and marked autocommitting");
  }
  if (group.empty() &&
      (autocommitGreedy || autocommitDisable || autocommitMarks || setCommitCallback)) {
    return Error("invalid autocommit options specified when a group was not specified");
  }
  // The flags record that an option was given, so an option with a null callback is refused here
  // as well.
  if (group.empty() && (setLost || setRevoked || setAssigned)) {
    return Error(
        "invalid group partition assigned/revoked/lost functions set when a group was not "
        "specified");
  }

  VT_ASSIGN_OR_RETURN(hooks, processHooks(hooks));
  return {};
}

}  // namespace zolvane::zir
