#pragma once

// Loopback brokers whose every byte a test scripts. Each broker is a listener with a node ID;
// each connection it accepts follows the script given for that broker and connection number:
// expect a request (key and versions), then answer with a codec response, raw bytes (a wrong
// correlation ID, an HTTP reply, a TLS alert, a truncated body), answer a raw SASL frame, hold
// the answer until released, stay silent, close or reset. Connections without a script, and
// requests after the script's end, get the default answers to ApiVersions and Metadata (all
// brokers and the cluster's topics); any other request is a failure that closes the connection,
// unless the brokers keep what is produced to them (KeepProduced), which makes them answer
// Produce, ListOffsets and Fetch from their partitions' logs as well.
// Every frame is recorded; tests wait for "the k-th request of key K arrived", never sleep.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kafkaproto/header.h"

namespace zolvane::testing {

using AnswerFn =
    std::function<std::unique_ptr<kafkaproto::Response>(const kafkaproto::DecodedRequest&)>;
// An answer that knows the node asked; nullptr answers nothing and fails the request.
using NodeAnswerFn = std::function<std::unique_ptr<kafkaproto::Response>(
    int32_t node, const kafkaproto::DecodedRequest&)>;

// One step of a connection's script: what arrives next and what the broker does about it.
class Step {
 public:
  enum class Action { kDefault, kAnswer, kRaw, kSilent, kClose, kReset, kLoseAnswer };

  // A request of key (any key when -1) with a version within [min, max] (-1: no bound).
  static Step Expect(int16_t key, int16_t min_version = -1, int16_t max_version = -1);
  // A frame without a request header: a SASL token after SaslHandshake v0.
  static Step ExpectRawFrame();

  // A codec response at the request's version (an answer of another key keeps its own), framed
  // with the request's correlation ID.
  Step& Answer(AnswerFn fn);
  // Frames the answer with this correlation ID instead.
  Step& WithCorrelationID(int32_t id);
  // Writes these bytes as they are (Frame() adds a size).
  Step& Raw(std::string bytes);
  Step& Default();
  // Reads the request and never answers.
  Step& Silent();
  Step& Close();
  // Closes with a reset (RST) instead of an orderly close.
  Step& Reset();
  // Handles the request as by default when it arrives (a broker that keeps what is produced
  // stores it), then closes the connection without answering, after the hold if one is set:
  // the answer is lost.
  Step& LoseAnswer();
  // Holds the answer until Release(name) (released names answer at once).
  Step& HoldUntil(std::string name);

 private:
  friend class FakeBroker;
  int16_t key_ = -1;
  int16_t min_ = -1;
  int16_t max_ = -1;
  bool raw_frame_ = false;
  Action action_ = Action::kDefault;
  AnswerFn answer_;
  std::optional<int32_t> correlation_;
  std::string raw_;
  std::string hold_;
};

// bytes with a 4-byte big-endian size in front.
std::string Frame(std::string_view bytes);
// A whole response frame: size, header (ApiVersions always version 0), body.
std::string ResponseFrame(const kafkaproto::Response& resp, int32_t correlation_id);

// One entry of a partition's log: a record batch (magic 2) or a message of magic 0 or 1, plain
// or a compressed wrapper, as the broker stored it.
struct StoredEntry {
  int64_t first_offset = 0;
  int64_t last_offset = 0;
  int64_t max_timestamp = -1;  // -1 when the entry has no timestamps (magic 0)
  int8_t magic = 0;
  uint8_t codec = 0;
  // Of a record batch: the producer it names (-1 for none), its epoch and first sequence.
  int64_t producer_id = -1;
  int16_t producer_epoch = -1;
  int32_t base_sequence = -1;
  std::string bytes;  // the whole entry, offset and length included
};

struct FakeTopic {
  std::string name;
  std::vector<int32_t> leaders;  // the leading node of each partition
};

class FakeBroker {
 public:
  // Brokers with node IDs 1 to n on free loopback ports.
  explicit FakeBroker(int brokers = 1, std::vector<FakeTopic> topics = {});
  // Stops listening, closes every connection and joins the broker thread.
  ~FakeBroker();
  FakeBroker(const FakeBroker&) = delete;
  FakeBroker& operator=(const FakeBroker&) = delete;

  std::string BootstrapServers() const;
  int Port(int32_t node) const;
  std::string Address(int32_t node) const;

  // The script of connection number conn (0 is the first) accepted by node.
  void Script(int32_t node, int conn, std::vector<Step> steps);
  // Requests of key that arrive at node on any connection without a step of its own script
  // follow these steps, one each, in arrival order (for a key sent over a connection whose
  // number the test cannot know, such as a client's produce connection).
  void ScriptKey(int32_t node, int16_t key, std::vector<Step> steps);
  void Release(const std::string& name);
  // Changes the topics the default Metadata answer lists.
  void SetTopics(std::vector<FakeTopic> topics);
  // The controller the default Metadata answer names (the first node unless set).
  void SetController(int32_t node);
  // The default answer of every node to requests of key (besides ApiVersions and Metadata, and
  // replacing their defaults): what fn returns for the node and request.
  void Handle(int16_t key, NodeAnswerFn fn);

  // From now on the leader of each partition keeps what is produced to it and serves it back,
  // at every version, as a broker does (scripts and Handle still come first):
  // - Produce appends the partition's records field to its log, or answers CORRUPT_MESSAGE
  //   (nothing stored) when an entry's length, CRC or compressed payload is bad; the answer's
  //   base offset is the first offset assigned. Acks 0 gets no answer.
  // - A record batch with a producer ID (>= 0) is checked against what that producer stored in
  //   the partition, as a broker does: one of its last five batches again (same epoch, first
  //   and last sequence) is answered with the base offset it got then and stored nothing; an
  //   older epoch is INVALID_PRODUCER_EPOCH; a newer epoch, or a producer new to the partition,
  //   must start at sequence 0, and a batch of the same epoch must follow the last sequence,
  //   else OUT_OF_ORDER_SEQUENCE_NUMBER. Nothing of a partition's records field is stored when
  //   one of its batches is refused.
  // - Offsets: a plain message takes the next offset and a record batch the next
  //   LastOffsetDelta + 1; a compressed wrapper takes as many offsets as it holds messages and
  //   carries the last of them. Inside a wrapper of magic 1 the offsets stay relative (0, 1,
  //   ...), and a wrapper with producer timestamps gets the newest inner timestamp; a wrapper
  //   of magic 0 is rewritten with absolute inner offsets and compressed again, LZ4 with that
  //   format's old header checksum (either checksum is taken from producers).
  // - Fetch answers, per partition, the log from the entry holding the fetched offset, cut at
  //   the partition's byte limit (the first entry always whole), with the high watermark, last
  //   stable offset and log start offset 0; OFFSET_OUT_OF_RANGE past the end. Entries go out as
  //   stored, whatever the fetch version. A fetch that finds neither records nor errors waits
  //   its MaxWaitMs (at most 500 ms) before the empty answer. Topic IDs are unknown
  //   (UNKNOWN_TOPIC_ID from v13).
  // - ListOffsets: -1 the log's end, -2 its start (0), a time the first entry whose newest
  //   timestamp is at or after it (its first offset), or -1 when none is.
  // Partitions this node does not lead answer NOT_LEADER_FOR_PARTITION, unknown ones
  // UNKNOWN_TOPIC_OR_PARTITION.
  void KeepProduced();
  // What the log of a partition holds.
  std::vector<StoredEntry> Stored(const std::string& topic, int32_t partition) const;

  struct Recorded {
    int32_t node = 0;
    int conn = 0;
    int16_t key = -1;  // -1 for a raw frame
    int16_t version = -1;
    int32_t correlation = 0;
    std::string frame;  // without its size
  };
  std::vector<Recorded> Frames() const;
  // Requests that broke their script or got no answer, in words.
  std::vector<std::string> Failures() const;
  int Connections(int32_t node) const;

  // Waits until the k-th request (counting from 1) of key has arrived, at most timeout.
  bool WaitForRequest(int16_t key, int k, std::chrono::milliseconds timeout) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zolvane::testing
