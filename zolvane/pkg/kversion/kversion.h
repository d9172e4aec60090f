#pragma once

// The highest version of every Kafka request that each Apache Kafka release from 0.8.0 to 3.7
// serves, and on which kind of endpoint; the client's default table of maximum versions; and
// naming the release that an arbitrary table of maximum versions matches.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kafkaproto {
class ApiVersionsResponse;
}

namespace zolvane::kversion {

// Kinds of endpoint a key is served on, as a set of bits.
using listener = uint8_t;
inline constexpr listener zkBroker = 1;     // a broker in ZooKeeper mode
inline constexpr listener rBroker = 2;      // a broker in KRaft mode
inline constexpr listener rController = 4;  // a KRaft controller

struct guessCfg {
  std::vector<int16_t> skipKeys;
  listener listen = zkBroker;
};

// Changes what a guess compares against.
class VersionGuessOpt {
 public:
  explicit VersionGuessOpt(std::function<void(guessCfg&)> fn) : fn_(std::move(fn)) {}
  void apply(guessCfg& cfg) const { fn_(cfg); }

 private:
  std::function<void(guessCfg&)> fn_;
};

// The highest usable version per API key; -1 (or past the end) when the key is absent. Plain
// data owned by its creator: it may be read concurrently, but SetMaxKeyVersion must not run
// while anyone else uses the same value.
class Versions {
 public:
  Versions() = default;
  explicit Versions(std::vector<int16_t> k2v) : k2v_(std::move(k2v)) {}

  // (version, true) for a present key, (-1, false) otherwise.
  std::pair<int16_t, bool> LookupMaxKeyVersion(int16_t k) const;
  bool HasKey(int16_t k) const { return LookupMaxKeyVersion(k).second; }
  // A negative v unsets the key; a negative k changes nothing; the list grows as needed.
  void SetMaxKeyVersion(int16_t k, int16_t v);
  // Equal over the keys both hold; keys only one holds must be absent there.
  bool Equal(const Versions& other) const;
  // Calls fn for every present key in ascending order.
  void EachMaxKeyVersion(const std::function<void(int16_t key, int16_t version)>& fn) const;
  // One line per present key: its name, padded to the longest name plus 2, and its version.
  std::string String() const;

  // Names the release this table matches ("v3.7", "at least v3.7", "between v3.6 and v3.7",
  // ...): an exact match on the ZooKeeper-broker, KRaft-broker or KRaft-controller view first.
  std::string VersionGuess(const std::vector<VersionGuessOpt>& opts = {}) const;

  const std::vector<int16_t>& k2v() const { return k2v_; }

 private:
  std::vector<int16_t> k2v_;
};

// Compare against the KRaft broker view, or the KRaft controller view, of each release.
VersionGuessOpt TryRaftBroker();
VersionGuessOpt TryRaftController();

// The ZooKeeper-broker view of the v3.7 table: the client's default maximum versions.
Versions Stable();

// A table with each key the response lists at its maximum version, in the response's order.
Versions FromApiVersionsResponse(const kafkaproto::ApiVersionsResponse& resp);

// The releases known, oldest first ("v0.8.0" ... "v3.7"), and the view of release i for one
// endpoint kind.
const std::vector<std::string>& ReleaseNames();
Versions ReleaseView(size_t release, listener l);

}  // namespace zolvane::kversion
