/*
 * Runs an in-process Kafka broker cluster for tests: one loopback listener per node, all driven by
 * coroutines on a single io_context thread. Accept numbers the connections of a node and starts a
 * Serve coroutine for each, which reads a length-prefixed frame, records it, chooses a Step and
 * then answers, holds, drops or closes. A step comes first from the script of the connection, then
 * from the queue for that node and key, and otherwise the built-in answer applies. When keeping is
 * switched on, produce, fetch and list-offsets requests work on in-memory partition logs shared by
 * the nodes. Test threads and the io thread meet at one mutex, and mistakes in a test's
 * expectations are collected as failure strings.
 */
#include "zolvane/testing/fake_broker.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <set>

#include "kafkaproto/generated/api_versions_request.h"
#include "kafkaproto/generated/api_versions_response.h"
#include "kafkaproto/generated/fetch_request.h"
#include "kafkaproto/generated/fetch_response.h"
#include "kafkaproto/generated/list_offsets_request.h"
#include "kafkaproto/generated/list_offsets_response.h"
#include "kafkaproto/generated/metadata_request.h"
#include "kafkaproto/generated/metadata_response.h"
#include "kafkaproto/generated/produce_request.h"
#include "kafkaproto/generated/produce_response.h"
#include "kafkaproto/generated/registry.h"
#include "kafkaproto/record_batch.h"
#include "pkg/compression/compression.h"
#include "pkg/core/event.h"
#include "pkg/core/executor.h"
#include "pkg/core/sprintf.h"
#include "zolvane/pkg/kbin/kbin.h"

namespace zolvane::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Serve compares the announced length with this limit before it allocates the body, so a garbled
// length prefix becomes a recorded failure and not a huge allocation.
constexpr uint32_t kMaxFrame = 64u << 20;

// A negative key or bound matches anything, as Matches skips such a check; the version bounds are
// inclusive.
Step Step::Expect(int16_t key, int16_t min_version, int16_t max_version) {
  Step s;
  s.key_ = key;
  s.min_ = min_version;
  s.max_ = max_version;
  return s;
}
// Serve neither parses nor matches such a frame, so bytes that are no Kafka request can be
// scripted for. What it records keeps the initial key, version and correlation of Recorded.
Step Step::ExpectRawFrame() {
  Step s;
  s.raw_frame_ = true;
  return s;
}
// The action setters overwrite one another, so the last one called decides what happens. HoldUntil
// and WithCorrelationID set separate fields and combine with an action.
Step& Step::Answer(AnswerFn fn) {
  action_ = Action::kAnswer;
  answer_ = std::move(fn);
  return *this;
}
// Replaces the echoed correlation ID where Serve encodes a response, that is for Answer and
// Default; bytes given to Raw go out as they are.
Step& Step::WithCorrelationID(int32_t id) {
  correlation_ = id;
  return *this;
}
// The bytes are written unchanged, with no length prefix added, so a truncated or malformed frame
// can be sent. Frame and ResponseFrame build well-formed ones.
Step& Step::Raw(std::string bytes) {
  action_ = Action::kRaw;
  raw_ = std::move(bytes);
  return *this;
}
Step& Step::Default() {
  action_ = Action::kDefault;
  return *this;
}
// The connection stays open and Serve goes on to read the next request.
Step& Step::Silent() {
  action_ = Action::kSilent;
  return *this;
}
Step& Step::Close() {
  action_ = Action::kClose;
  return *this;
}
Step& Step::Reset() {
  action_ = Action::kReset;
  return *this;
}
// Unlike Close, the request is still run through DefaultAnswer before the socket closes, so a
// produce may be stored although the client sees no reply.
Step& Step::LoseAnswer() {
  action_ = Action::kLoseAnswer;
  return *this;
}
// Holds back whatever the action does, a close or reset included, until Release is called with the
// same name.
Step& Step::HoldUntil(std::string name) {
  hold_ = std::move(name);
  return *this;
}

// The prefix is the length in big-endian order and does not count its own four bytes: 258 bytes of
// input start with 00 00 01 02.
std::string Frame(std::string_view bytes) {
  std::string out;
  uint32_t n = static_cast<uint32_t>(bytes.size());
  out += static_cast<char>(n >> 24);
  out += static_cast<char>(n >> 16);
  out += static_cast<char>(n >> 8);
  out += static_cast<char>(n);
  out += bytes;
  return out;
}

std::string ResponseFrame(const kafkaproto::Response& resp, int32_t correlation_id) {
  std::string out;
  // A scripted answer that does not encode is a fault of the script.
  if (vt::core::Error err = kafkaproto::AppendResponseFrame(out, resp, correlation_id)) {
    // Aborts, as there is no broker here to record the failure on; Serve reports the same kind of
    // error through Fail.
    std::fprintf(stderr, "fake broker: a scripted answer does not encode: %s\n",
                 err.message().c_str());
    std::abort();
  }
  return out;
}

namespace {

// Error codes of the Kafka protocol, as they appear in the partition responses below.
constexpr int16_t kCorruptMessage = 2;
constexpr int16_t kUnknownTopicOrPartition = 3;
constexpr int16_t kNotLeader = 6;
constexpr int16_t kOffsetOutOfRange = 1;
constexpr int16_t kUnknownTopicID = 100;
constexpr int16_t kOutOfOrderSequence = 45;
constexpr int16_t kInvalidProducerEpoch = 47;
// What one wrapper may inflate to in the broker's hands.
constexpr size_t kMaxInflated = 64u << 20;

// A message of magic 0 or 1, as it lies on the wire.
struct WireMessage {
  int64_t offset = 0;
  int8_t magic = 0;
  int8_t attributes = 0;
  int64_t timestamp = -1;
  // Both are views into the parsed bytes, which must outlive the message. nullopt stands for a
  // null field, which the wire format keeps distinct from an empty one.
  std::optional<std::string_view> key;
  std::optional<std::string_view> value;
};

// Parses one whole message (offset and size included) and checks its size and CRC-32.
vt::core::Result<WireMessage> ParseMessage(std::string_view m) {
  zolvane::kbin::Reader r(m);
  WireMessage out;
  out.offset = r.Int64();
  const int32_t size = r.Int32();
  const uint32_t crc = r.Uint32();
  out.magic = r.Int8();
  out.attributes = r.Int8();
  if (out.magic == 1) out.timestamp = r.Int64();
  out.key = r.NullableBytes();
  out.value = r.NullableBytes();
  // This check must come before the two below: it rejects input too short for the fixed fields, so
  // m.size() - 12 cannot wrap and substr(16) stays in range.
  if (!r.Ok() || !r.Src.empty() || (out.magic != 0 && out.magic != 1)) {
    return vt::core::Error("malformed message");
  }
  // The size field counts what follows the 8-byte offset and the 4-byte size itself, so a message
  // of 26 bytes in total carries 14.
  if (static_cast<size_t>(size) != m.size() - 12) return vt::core::Error("message size mismatch");
  // The checksum covers what follows it, from byte 16 on (8 offset, 4 size, 4 CRC). The offset
  // lies outside, which lets SetOffset change it without a new checksum.
  if (kafkaproto::Crc32Ieee(m.substr(16)) != crc) return vt::core::Error("message crc mismatch");
  return out;
}

// Inverse of ParseMessage. Size and checksum are computed from the body, so a caller may change
// any field of a parsed message and write it out again.
std::string AppendWireMessage(const WireMessage& m) {
  std::string body;
  zolvane::kbin::AppendInt8(body, m.magic);
  zolvane::kbin::AppendInt8(body, m.attributes);
  if (m.magic == 1) zolvane::kbin::AppendInt64(body, m.timestamp);
  zolvane::kbin::AppendNullableBytes(body, m.key);
  zolvane::kbin::AppendNullableBytes(body, m.value);
  std::string out;
  zolvane::kbin::AppendInt64(out, m.offset);
  // The 4 added bytes are the CRC, which the size field counts but body does not hold.
  zolvane::kbin::AppendInt32(out, static_cast<int32_t>(body.size() + 4));
  zolvane::kbin::AppendUint32(out, kafkaproto::Crc32Ieee(body));
  return out + body;
}

// Overwrites the first 8 bytes, where both old messages and record batches of magic 2 keep their
// offset. Neither format covers it with its CRC, so the entry stays valid. The entry must hold at
// least 8 bytes.
void SetOffset(std::string& entry, int64_t offset) {
  std::string b;
  zolvane::kbin::AppendInt64(b, offset);
  entry.replace(0, 8, b);
}

vt::core::Result<std::string> Inflate(uint8_t codec, int8_t magic, std::string_view value) {
  const vt::compression::BufferedDecompressor* d = vt::compression::Type(codec).Decompressor();
  // Messages of magic 0 and 1 know the codecs 1 to 3 (gzip, snappy, LZ4); zstd, which is 4, came
  // with record batches. Codec 0 is handled by AssignOffsets and does not get here.
  if (d == nullptr || codec > 3) return vt::core::Errorf("codec %d in a message", codec);
  // A copy, because the header checksum below is patched in place and value is a read-only view.
  std::string src(value);
  // Kafka's magic 0 LZ4 frames carry a header checksum computed in a nonstandard way. It is
  // changed to the standard one for the decompressor; AssignOffsets turns it back after
  // compressing.
  if (codec == vt::compression::Type::kLz4 && magic == 0) {
    vt::compression::SetLz4HeaderChecksum(src, false);
  }
  std::string out;
  if (vt::core::Error err = d->Decompress(out, src, kMaxInflated)) return err;
  return out;
}

// The messages a compressed wrapper holds, each whole.
vt::core::Result<std::vector<std::string_view>> InnerMessages(std::string_view in) {
  std::vector<std::string_view> out;
  while (!in.empty()) {
    if (in.size() < 12) return vt::core::Error("inner message cut short");
    zolvane::kbin::Reader r(in.substr(8, 4));
    const int32_t size = r.Int32();
    if (size < 0 || static_cast<size_t>(size) > in.size() - 12) {
      return vt::core::Error("inner message cut short");
    }
    out.push_back(in.substr(0, static_cast<size_t>(size) + 12));
    in.remove_prefix(out.back().size());
  }
  if (out.empty()) return vt::core::Error("empty wrapper");
  return out;
}

// The entries a records field becomes once the log's next offset is `next`.
vt::core::Result<std::vector<StoredEntry>> AssignOffsets(std::string_view set, int64_t next) {
  VT_ASSIGN_OR_RETURN(std::vector<kafkaproto::RecordSetEntry> entries,
                      kafkaproto::SplitRecordSet(set, false));
  if (entries.empty()) return vt::core::Error("no records");
  std::vector<StoredEntry> out;
  for (const kafkaproto::RecordSetEntry& e : entries) {
    StoredEntry se;
    se.magic = e.magic;
    if (e.magic == 2) {
      VT_ASSIGN_OR_RETURN(kafkaproto::RecordBatch b, kafkaproto::ParseRecordBatch(e.bytes));
      if (b.last_offset_delta < 0) return vt::core::Error("negative last offset delta");
      se.codec = b.Codec();
      se.first_offset = next;
      // With next at 10 and a last offset delta of 4, the batch takes offsets 10 to 14 and the
      // following entry starts at 15. Records hold offsets relative to the batch, so rewriting the
      // base is enough.
      se.last_offset = next + b.last_offset_delta;
      se.max_timestamp = b.max_timestamp;
      se.producer_id = b.producer_id;
      se.producer_epoch = b.producer_epoch;
      se.base_sequence = b.base_sequence;
      se.bytes = std::string(e.bytes);
      SetOffset(se.bytes, next);
      next = se.last_offset + 1;
      out.push_back(std::move(se));
      continue;
    }
    VT_ASSIGN_OR_RETURN(WireMessage m, ParseMessage(e.bytes));
    // The low three bits of the attributes name the codec, and 0 means a plain message with a
    // single record.
    se.codec = static_cast<uint8_t>(m.attributes & 7);
    se.first_offset = next;
    if (se.codec == 0) {
      se.last_offset = next;
      se.max_timestamp = m.timestamp;
      se.bytes = std::string(e.bytes);
      SetOffset(se.bytes, next);
      next++;
      out.push_back(std::move(se));
      continue;
    }
    // inner holds views into inflated, so inflated has to live until the loop below is done with
    // them.
    VT_ASSIGN_OR_RETURN(std::string inflated, Inflate(se.codec, m.magic, m.value.value_or("")));
    VT_ASSIGN_OR_RETURN(std::vector<std::string_view> inner, InnerMessages(inflated));
    std::string rewritten;  // magic 0: the inner messages at their absolute offsets
    int64_t newest = -1;
    for (size_t i = 0; i < inner.size(); ++i) {
      VT_ASSIGN_OR_RETURN(WireMessage im, ParseMessage(inner[i]));
      // A wrapper may not hold messages of a newer format than its own, nor further compressed
      // ones: nesting ends at one level.
      if (im.magic > m.magic || (im.attributes & 7) != 0) {
        return vt::core::Error("bad inner message");
      }
      newest = std::max(newest, im.timestamp);
      // Inner messages of magic 0 carry absolute offsets, so each one is renumbered and the set is
      // compressed anew. Those of magic 1 carry relative offsets, and the compressed value can
      // stay as it was sent.
      if (m.magic == 0) {
        std::string copy(inner[i]);
        SetOffset(copy, next + static_cast<int64_t>(i));
        rewritten += copy;
      }
    }
    se.last_offset = next + static_cast<int64_t>(inner.size()) - 1;
    WireMessage wrapper = m;
    // A wrapper carries the offset of its last inner message: with next at 10 and three messages
    // inside, that is 12.
    wrapper.offset = se.last_offset;
    // wrapper.value becomes a view of this string, so it must outlive the AppendWireMessage call
    // below.
    std::string compressed;
    if (m.magic == 1) {
      // With log append time the wrapper's own timestamp applies to its records and is kept.
      // Otherwise the wrapper gets the newest inner timestamp.
      if ((m.attributes & kafkaproto::kAttrLogAppendTime) == 0) wrapper.timestamp = newest;
      se.max_timestamp = wrapper.timestamp;
    } else {
      const vt::compression::BufferedCompressor* c = vt::compression::Type(se.codec).Compressor();
      if (vt::core::Error err = c->CompressAppend(compressed, rewritten)) return err;
      if (se.codec == vt::compression::Type::kLz4) {
        vt::compression::SetLz4HeaderChecksum(compressed, true);
      }
      wrapper.value = compressed;
    }
    se.bytes = AppendWireMessage(wrapper);
    next = se.last_offset + 1;
    out.push_back(std::move(se));
  }
  return out;
}

}  // namespace

// mu guards the state that changes while the broker runs: topics, scripts, handlers, holds, logs,
// recorded frames, sockets and the accepted counts. The list of listeners with their nodes and
// ports is fixed before the thread starts and is read without the lock. The mutex is not
// recursive, so code holding it must not call the helpers that lock it.
struct FakeBroker::Impl {
  struct Listener {
    int32_t node;
    std::unique_ptr<tcp::acceptor> acceptor;
    int port = 0;
    int accepted = 0;
  };

  // Declared before the listeners so that it is destroyed after their acceptors, which refer to
  // it.
  asio::io_context io;
  std::vector<Listener> listeners;
  std::thread thread;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<FakeTopic> topics;
  int32_t controller = -1;  // the first node
  std::map<int16_t, NodeAnswerFn> handlers;
  // Keyed by node and by the connection's index on that node, counted from 0 in order of
  // acceptance.
  std::map<std::pair<int32_t, int>, std::vector<Step>> scripts;
  // Keyed by node and API key. The connections to a node draw from the same queue, and each step
  // is used up once.
  std::map<std::pair<int32_t, int16_t>, std::deque<Step>> keyScripts;
  std::map<std::string, vt::core::Event> holds;
  std::vector<Recorded> frames;
  std::vector<std::string> failures;
  // Weak, so that a finished connection frees its socket; Serve holds the owning pointer. The
  // destructor uses this list to close those still open.
  std::vector<std::weak_ptr<tcp::socket>> sockets;

  // The logs of the partitions, when KeepProduced was called.
  struct PartitionLog {
    // Kept in offset order without gaps; next is the offset the next stored record gets, which is
    // also the high watermark.
    std::vector<StoredEntry> entries;
    int64_t next = 0;
    // What each producer stored here: its epoch and its last five batches.
    struct Stored {
      int32_t first_seq = 0;
      int32_t last_seq = 0;
      int64_t first_offset = 0;
    };
    struct Producer {
      // -1 means nothing is stored yet, so a batch is accepted only if it starts at sequence 0.
      int16_t epoch = -1;
      std::deque<Stored> recent;
    };
    std::map<int64_t, Producer> producers;
  };

  // The last sequence number of an entry: its first advanced past its records, wrapping.
  static int32_t LastSequence(const StoredEntry& e) {
    const int64_t last = int64_t{e.base_sequence} + (e.last_offset - e.first_offset);
    return static_cast<int32_t>(last > INT32_MAX ? last - (int64_t{INT32_MAX} + 1) : last);
  }

  // How the producer state of the log takes the entries: 0 to store them, a Kafka error code
  // to refuse them all, or -2 when they are a duplicate answered with *duplicate_offset.
  static int16_t CheckProducers(const PartitionLog& log, const std::vector<StoredEntry>& entries,
                                int64_t* duplicate_offset) {
    // The checks run on copies of the producer states. Entries of one request are thus checked
    // against each other as well, and a refusal partway leaves the log as it was.
    std::map<int64_t, PartitionLog::Producer> now;
    for (const StoredEntry& e : entries) {
      // Old messages and batches with a negative producer ID carry no idempotence data and pass
      // unchecked.
      if (e.magic != 2 || e.producer_id < 0) continue;
      auto it = now.find(e.producer_id);
      if (it == now.end()) {
        auto was = log.producers.find(e.producer_id);
        it = now.emplace(e.producer_id,
                         was == log.producers.end() ? PartitionLog::Producer{} : was->second)
                 .first;
      }
      PartitionLog::Producer& p = it->second;
      const int32_t last = LastSequence(e);
      if (p.epoch >= 0 && e.producer_epoch < p.epoch) return kInvalidProducerEpoch;
      // A producer new to the log, or one with a higher epoch, starts over: its first batch must
      // have sequence 0, and batches of the old epoch no longer count as duplicates.
      if (p.epoch < 0 || e.producer_epoch > p.epoch) {
        if (e.base_sequence != 0) return kOutOfOrderSequence;
        p.epoch = e.producer_epoch;
        p.recent.clear();
      } else {
        // This must come before the sequence check, which a resent batch would fail. If batches
        // 0-9 and 10-19 are stored, 10-19 sent again is a duplicate and gets its first offset
        // back, though 20 is expected next.
        for (const PartitionLog::Stored& st : p.recent) {
          if (st.first_seq == e.base_sequence && st.last_seq == last) {
            // A partition response has a single base offset, so a duplicate can be answered only
            // if it is the sole entry.
            if (entries.size() != 1) return kOutOfOrderSequence;
            *duplicate_offset = st.first_offset;
            return -2;
          }
        }
        const int32_t expect =
            p.recent.empty()
                ? 0
                : (p.recent.back().last_seq == INT32_MAX ? 0 : p.recent.back().last_seq + 1);
        if (e.base_sequence != expect) return kOutOfOrderSequence;
      }
      p.recent.push_back({e.base_sequence, last, e.first_offset});
      if (p.recent.size() > 5) p.recent.pop_front();
    }
    return 0;
  }

  // Keeps the producer state of stored entries.
  static void StoreProducers(PartitionLog& log, const std::vector<StoredEntry>& entries) {
    for (const StoredEntry& e : entries) {
      if (e.magic != 2 || e.producer_id < 0) continue;
      PartitionLog::Producer& p = log.producers[e.producer_id];
      if (p.epoch != e.producer_epoch) p.recent.clear();
      p.epoch = e.producer_epoch;
      p.recent.push_back({e.base_sequence, LastSequence(e), e.first_offset});
      if (p.recent.size() > 5) p.recent.pop_front();
    }
  }
  bool keepProduced = false;
  std::map<std::pair<std::string, int32_t>, PartitionLog> logs;

  // 0 when node leads the partition.
  int16_t LeaderError(int32_t node, const std::string& topic, int32_t partition) {
    auto it = std::find_if(topics.begin(), topics.end(),
                           [&](const FakeTopic& t) { return t.name == topic; });
    if (it == topics.end() || partition < 0 ||
        static_cast<size_t>(partition) >= it->leaders.size()) {
      return kUnknownTopicOrPartition;
    }
    return it->leaders[static_cast<size_t>(partition)] == node ? 0 : kNotLeader;
  }

  std::unique_ptr<kafkaproto::Response> AnswerProduce(int32_t node,
                                                      const kafkaproto::ProduceRequest& req) {
    auto resp = std::make_unique<kafkaproto::ProduceResponse>();
    // Held through the whole request, so the offsets assigned from log.next still apply when the
    // entries are appended.
    std::lock_guard lock(mu);
    for (const auto& t : req.TopicData) {
      kafkaproto::ProduceResponse::TopicProduceResponse rt;
      rt.Name = t.Name;
      for (const auto& p : t.PartitionData) {
        kafkaproto::ProduceResponse::PartitionProduceResponse rp;
        rp.Index = p.Index;
        rp.ErrorCode = LeaderError(node, t.Name, p.Index);
        PartitionLog& log = logs[{t.Name, p.Index}];
        if (rp.ErrorCode == 0) {
          auto assigned = AssignOffsets(p.Records ? p.Records->view() : "", log.next);
          int64_t duplicate = -1;
          int16_t refused = 0;
          if (assigned.ok()) refused = CheckProducers(log, *assigned, &duplicate);
          if (!assigned.ok()) {
            rp.ErrorCode = kCorruptMessage;
            rp.ErrorMessage = assigned.error().message();
          } else if (refused == -2) {
            rp.BaseOffset = duplicate;
            rp.LogStartOffset = 0;
          } else if (refused != 0) {
            rp.ErrorCode = refused;
          } else {
            StoreProducers(log, *assigned);
            // Has to be read before the loop below, which moves log.next past the stored entries.
            rp.BaseOffset = log.next;
            rp.LogStartOffset = 0;
            for (StoredEntry& e : *assigned) {
              log.next = e.last_offset + 1;
              log.entries.push_back(std::move(e));
            }
          }
        }
        if (rp.ErrorCode != 0) rp.BaseOffset = -1;
        rt.PartitionResponses.push_back(std::move(rp));
      }
      resp->Responses.push_back(std::move(rt));
    }
    return resp;
  }

  // Reads the shared logs but answers only for partitions the node leads. A fetch exactly at the
  // end of a log is valid and gives empty records; one beyond it, or a negative one, is out of
  // range.
  std::unique_ptr<kafkaproto::Response> AnswerFetch(int32_t node,
                                                    const kafkaproto::FetchRequest& req) {
    auto resp = std::make_unique<kafkaproto::FetchResponse>();
    const int16_t version = req.GetVersion();
    std::lock_guard lock(mu);
    for (const auto& t : req.Topics) {
      kafkaproto::FetchResponse::FetchableTopicResponse rt;
      rt.Topic = t.Topic;
      rt.TopicId = t.TopicId;
      for (const auto& p : t.Partitions) {
        kafkaproto::FetchResponse::PartitionData rp;
        rp.PartitionIndex = p.Partition;
        rp.AbortedTransactions.emplace();
        // From version 13 on, fetch requests name topics by ID. The fake topics have none to look
        // up, so such requests get the unknown-ID error.
        rp.ErrorCode = version >= 13 ? kUnknownTopicID : LeaderError(node, t.Topic, p.Partition);
        rp.HighWatermark = rp.LastStableOffset = rp.LogStartOffset = -1;
        if (rp.ErrorCode == 0) {
          const PartitionLog& log = logs[{t.Topic, p.Partition}];
          rp.HighWatermark = rp.LastStableOffset = log.next;
          rp.LogStartOffset = 0;
          if (p.FetchOffset < 0 || p.FetchOffset > log.next) rp.ErrorCode = kOffsetOutOfRange;
          std::string data;
          const size_t limit = static_cast<size_t>(std::max(p.PartitionMaxBytes, 0));
          for (const StoredEntry& e : log.entries) {
            // An entry is returned whole if any of its records is wanted: a fetch at 12 gets the
            // batch of 10 to 14 from its start, and the client skips the first two records, as
            // with Kafka itself.
            if (rp.ErrorCode != 0 || e.last_offset < p.FetchOffset) continue;
            // The first entry goes out whole even above the limit, so that a consumer can get past
            // a large batch. Later ones are cut to the room left: with a limit of 100 and entries
            // of 60 and 70 bytes, the second contributes 40. The break below keeps limit -
            // data.size() from wrapping.
            if (data.empty()) {
              data = e.bytes;
            } else {
              data.append(e.bytes, 0, std::min(e.bytes.size(), limit - data.size()));
            }
            if (data.size() >= limit) break;
          }
          rp.Records = kafkaproto::Bytes(std::move(data));
        }
        rt.Partitions.push_back(std::move(rp));
      }
      resp->Responses.push_back(std::move(rt));
    }
    return resp;
  }

  std::unique_ptr<kafkaproto::Response> AnswerListOffsets(
      int32_t node, const kafkaproto::ListOffsetsRequest& req) {
    auto resp = std::make_unique<kafkaproto::ListOffsetsResponse>();
    std::lock_guard lock(mu);
    for (const auto& t : req.Topics) {
      kafkaproto::ListOffsetsResponse::ListOffsetsTopicResponse rt;
      rt.Name = t.Name;
      for (const auto& p : t.Partitions) {
        kafkaproto::ListOffsetsResponse::ListOffsetsPartitionResponse rp;
        rp.PartitionIndex = p.PartitionIndex;
        rp.ErrorCode = LeaderError(node, t.Name, p.PartitionIndex);
        if (rp.ErrorCode == 0) {
          const PartitionLog& log = logs[{t.Name, p.PartitionIndex}];
          // In the Kafka protocol -1 asks for the end of the log and -2 for its start, which is 0
          // here because nothing is deleted.
          if (p.Timestamp == -1) {
            rp.Offset = log.next;
          } else if (p.Timestamp == -2) {
            rp.Offset = 0;
          } else {
            // The search works by entry, not by record: it gives the first offset of the first
            // entry whose newest timestamp is late enough. If there is none, the offset stays as
            // the response was created.
            for (const StoredEntry& e : log.entries) {
              if (e.max_timestamp >= p.Timestamp) {
                rp.Offset = e.first_offset;
                rp.Timestamp = e.max_timestamp;
                break;
              }
            }
          }
          // Fills the list form of the offset that version 0 answers use in place of the single
          // field.
          if (rp.Offset >= 0) rp.OldStyleOffsets.push_back(rp.Offset);
        }
        rt.Partitions.push_back(std::move(rp));
      }
      resp->Topics.push_back(std::move(rt));
    }
    return resp;
  }

  // The answer of a node that keeps what is produced, or nullptr for keys it does not serve.
  std::unique_ptr<kafkaproto::Response> AnswerFromLogs(int32_t node,
                                                       const kafkaproto::DecodedRequest& d) {
    if (const auto* r = dynamic_cast<const kafkaproto::ProduceRequest*>(d.request.get())) {
      return AnswerProduce(node, *r);
    }
    if (const auto* r = dynamic_cast<const kafkaproto::FetchRequest*>(d.request.get())) {
      return AnswerFetch(node, *r);
    }
    if (const auto* r = dynamic_cast<const kafkaproto::ListOffsetsRequest*>(d.request.get())) {
      return AnswerListOffsets(node, *r);
    }
    return nullptr;
  }

  bool KeepsProduced() {
    std::lock_guard lock(mu);
    return keepProduced;
  }

  // Whichever side names the event first, a held step or Release, creates it, so the two may come
  // in either order. This relies on copies of an Event sharing one state. The event is returned by
  // value, so no one waits on it with mu locked.
  vt::core::Event HoldEvent(const std::string& name) {
    std::lock_guard lock(mu);
    return holds[name];  // a new event when the name is new
  }

  void Fail(std::string why) {
    std::lock_guard lock(mu);
    failures.push_back(std::move(why));
    cv.notify_all();
  }

  void Record(Recorded r) {
    std::lock_guard lock(mu);
    frames.push_back(std::move(r));
    cv.notify_all();
  }

  // Advertises each key and version range the protocol library can build. It works from the header
  // alone, so it can answer even a version whose body could not be decoded.
  std::unique_ptr<kafkaproto::Response> DefaultApiVersions(
      const kafkaproto::ParsedRequestHeader& h) {
    auto resp = std::make_unique<kafkaproto::ApiVersionsResponse>();
    for (int16_t key : kafkaproto::RequestKeys()) {
      std::unique_ptr<kafkaproto::Request> req = kafkaproto::NewRequest(key);
      kafkaproto::ApiVersionsResponse::ApiVersion v;
      v.ApiKey = key;
      v.MinVersion = req->MinVersion();
      v.MaxVersion = req->MaxVersion();
      resp->ApiKeys.push_back(v);
    }
    int16_t version = h.header.api_version;
    if (version > kafkaproto::ApiVersionsResponse::kMaxVersion) {
      resp->ErrorCode = 35;  // UNSUPPORTED_VERSION, answered at version 0
      version = 0;
    }
    resp->SetVersion(version);
    return resp;
  }

  std::unique_ptr<kafkaproto::Response> DefaultMetadata(const kafkaproto::DecodedRequest& d) {
    auto resp = std::make_unique<kafkaproto::MetadataResponse>();
    resp->ClusterId = std::string("fake-cluster");
    {
      std::lock_guard lock(mu);
      resp->ControllerId = controller >= 0 ? controller : listeners.front().node;
    }
    for (const Listener& l : listeners) {
      kafkaproto::MetadataResponse::MetadataResponseBroker b;
      b.NodeId = l.node;
      b.Host = "127.0.0.1";
      b.Port = l.port;
      resp->Brokers.push_back(b);
    }
    std::vector<FakeTopic> known;
    {
      std::lock_guard lock(mu);
      known = topics;
    }
    const auto* req = dynamic_cast<const kafkaproto::MetadataRequest*>(d.request.get());
    std::vector<std::string> wanted;
    // A null topic list asks for all topics. In version 0 an empty list means the same, while from
    // version 1 on it asks for none.
    bool all = req == nullptr || !req->Topics.has_value() ||
               (req->GetVersion() == 0 && req->Topics->empty());
    if (!all) {
      for (const auto& t : *req->Topics) wanted.push_back(t.Name.value_or(""));
    } else {
      for (const FakeTopic& t : known) wanted.push_back(t.name);
    }
    for (const std::string& name : wanted) {
      kafkaproto::MetadataResponse::MetadataResponseTopic topic;
      topic.Name = name;
      auto it = std::find_if(known.begin(), known.end(),
                             [&](const FakeTopic& t) { return t.name == name; });
      if (it == known.end()) {
        topic.ErrorCode = 3;  // UNKNOWN_TOPIC_OR_PARTITION
      } else {
        for (size_t p = 0; p < it->leaders.size(); ++p) {
          kafkaproto::MetadataResponse::MetadataResponsePartition part;
          part.PartitionIndex = static_cast<int32_t>(p);
          part.LeaderId = it->leaders[p];
          part.LeaderEpoch = 0;
          // Each partition has its leader as its one replica, which is therefore also the whole
          // in-sync set.
          part.ReplicaNodes = {it->leaders[p]};
          part.IsrNodes = {it->leaders[p]};
          topic.Partitions.push_back(part);
        }
      }
      resp->Topics.push_back(topic);
    }
    resp->SetVersion(d.header.header.api_version);
    return resp;
  }

  // A null result means there is no answer, which Serve records as a failure before closing the
  // connection. A handler set for a key takes the place of the built-in answer, the partition logs
  // included.
  std::unique_ptr<kafkaproto::Response> DefaultAnswer(int32_t node,
                                                      const kafkaproto::DecodedRequest& d) {
    NodeAnswerFn handler;
    {
      std::lock_guard lock(mu);
      auto it = handlers.find(d.header.header.api_key);
      // Copied out so that it runs without the lock and may itself call the broker's public
      // methods.
      if (it != handlers.end()) handler = it->second;
    }
    if (handler) {
      if (d.request == nullptr) return nullptr;
      std::unique_ptr<kafkaproto::Response> resp = handler(node, d);
      if (resp) resp->SetVersion(d.header.header.api_version);
      return resp;
    }
    switch (d.header.header.api_key) {
      // Does not require a decoded body, unlike the other cases, so that a client trying too new a
      // version still gets its error answer.
      case 18:
        return DefaultApiVersions(d.header);
      case 3:
        if (d.request == nullptr) return nullptr;
        return DefaultMetadata(d);
      default:
        if (d.request == nullptr || !KeepsProduced()) return nullptr;
        std::unique_ptr<kafkaproto::Response> resp = AnswerFromLogs(node, d);
        if (resp) resp->SetVersion(d.header.header.api_version);
        return resp;
    }
  }

  // Whether a fetch answer holds any records or errors (an answer to give at once).
  static bool CarriesRecords(const kafkaproto::Response* resp) {
    const auto* f = dynamic_cast<const kafkaproto::FetchResponse*>(resp);
    // Anything but a fetch answer, a null one included, counts as ready, so Serve does not delay
    // it.
    if (f == nullptr) return true;
    for (const auto& t : f->Responses) {
      for (const auto& p : t.Partitions) {
        if (p.ErrorCode != 0 || (p.Records && !p.Records->empty())) return true;
      }
    }
    return false;
  }

  static bool Matches(const Step& s, int16_t key, int16_t version) {
    if (s.key_ >= 0 && s.key_ != key) return false;
    if (s.min_ >= 0 && version < s.min_) return false;
    if (s.max_ >= 0 && version > s.max_) return false;
    return true;
  }

  // Handles one request at a time, so answers leave in the order of the requests. The script is
  // copied at the start, and later calls to Script do not affect a running connection. Returning
  // drops the owning pointer, which closes the socket if that has not been done.
  vt::core::Task<void> Serve(std::shared_ptr<tcp::socket> sock, int32_t node, int conn) {
    std::vector<Step> script;
    {
      std::lock_guard lock(mu);
      auto it = scripts.find({node, conn});
      if (it != scripts.end()) script = it->second;
    }
    size_t next = 0;
    error_code ec;
    // Holds a step taken from the shared queue, so that step can still point to it after the lock
    // is gone.
    Step keyStep;
    for (;;) {
      char size[4];
      co_await asio::async_read(*sock, asio::buffer(size, 4),
                                asio::redirect_error(asio::use_awaitable, ec));
      // A read that fails, as when the client hangs up, ends the connection quietly and counts as
      // no failure.
      if (ec) co_return;
      // The casts to uint8_t matter where char is signed: a byte of 0x80 or above would otherwise
      // be sign-extended into the higher bits.
      uint32_t n = (uint32_t{static_cast<uint8_t>(size[0])} << 24) |
                   (uint32_t{static_cast<uint8_t>(size[1])} << 16) |
                   (uint32_t{static_cast<uint8_t>(size[2])} << 8) | static_cast<uint8_t>(size[3]);
      if (n > kMaxFrame) {
        Fail(vt::core::Sprintf("node %d conn %d: frame of %d bytes", node, conn, n));
        co_return;
      }
      std::string body(n, '\0');
      co_await asio::async_read(*sock, asio::buffer(body),
                                asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;

      const Step* step = next < script.size() ? &script[next] : nullptr;
      if (step != nullptr) ++next;
      kafkaproto::DecodedRequest decoded;
      Recorded rec;
      rec.node = node;
      rec.conn = conn;
      rec.frame = body;
      if (step != nullptr && step->raw_frame_) {
        Record(rec);
      } else {
        vt::core::Result<kafkaproto::ParsedRequestHeader> h = kafkaproto::ParseRequestHeader(body);
        if (!h.ok()) {
          Fail(vt::core::Sprintf("node %d conn %d: bad request header: %s", node, conn,
                                 h.error().message()));
          co_return;
        }
        rec.key = h->header.api_key;
        rec.version = h->header.api_version;
        rec.correlation = h->header.correlation_id;
        auto full = kafkaproto::DecodeRequest(body);
        if (full.ok()) {
          decoded = std::move(*full);
        } else {
          // A body that does not decode is not a failure yet: the request pointer stays null and
          // scripted steps can still match on the header. DefaultAnswer then gives up on it,
          // except for ApiVersions.
          decoded.header = *h;
        }
        // The queue for the key is consulted only when the connection's own script has no step
        // left for this frame.
        if (step == nullptr) {
          std::lock_guard lock(mu);
          auto it = keyScripts.find({node, rec.key});
          if (it != keyScripts.end() && !it->second.empty()) {
            keyStep = std::move(it->second.front());
            it->second.pop_front();
            step = &keyStep;
          }
        }
        // Recorded before matching and holding, so a test can wait for a request to arrive and
        // then release its held answer.
        Record(rec);
        if (step != nullptr && !Matches(*step, rec.key, rec.version)) {
          Fail(vt::core::Sprintf("node %d conn %d: expected key %d v%d-%d, got key %d v%d", node,
                                 conn, step->key_, step->min_, step->max_, rec.key, rec.version));
          co_return;
        }
      }
      Step::Action action = step != nullptr ? step->action_ : Step::Action::kDefault;
      // The request takes effect as it arrives; only its answer is lost.
      if (action == Step::Action::kLoseAnswer) (void)DefaultAnswer(node, decoded);
      // While the step is held, this connection reads no further frames.
      if (step != nullptr && !step->hold_.empty()) {
        vt::core::Event ev = HoldEvent(step->hold_);
        co_await vt::core::WaitEvent(ev);
      }
      std::string out;
      switch (action) {
        case Step::Action::kSilent:
          continue;
        case Step::Action::kClose:
        case Step::Action::kLoseAnswer:
          sock->close(ec);
          co_return;
        case Step::Action::kReset:
          // Lingering with a timeout of 0 makes close send a TCP reset in place of an orderly
          // shutdown.
          sock->set_option(asio::socket_base::linger(true, 0), ec);
          sock->close(ec);
          co_return;
        case Step::Action::kRaw:
          out = step->raw_;
          break;
        case Step::Action::kAnswer:
        case Step::Action::kDefault: {
          std::unique_ptr<kafkaproto::Response> resp;
          if (action == Step::Action::kAnswer) {
            resp = step->answer_(decoded);
            // The request's version is applied only if the answer is for the same key. A scripted
            // answer of another kind keeps the version the script gave it.
            if (resp && resp->ApiKey() == rec.key) resp->SetVersion(rec.version);
          } else {
            resp = DefaultAnswer(node, decoded);
            const auto* produce =
                dynamic_cast<const kafkaproto::ProduceRequest*>(decoded.request.get());
            // With acks 0 a Kafka producer expects no response, and sending one would be taken as
            // the answer to its next request. The records have been stored by now.
            if (resp && produce != nullptr && produce->Acks == 0 && KeepsProduced()) continue;
            // Imitates a long poll, so that an idle consumer does not spin. The wait is capped at
            // 500 ms: a MaxWaitMs of 2000 waits 500, and a negative one not at all. The answer was
            // built before the wait, so records produced meanwhile show up in the next fetch.
            if (const auto* fetch =
                    dynamic_cast<const kafkaproto::FetchRequest*>(decoded.request.get());
                fetch != nullptr && KeepsProduced() && !CarriesRecords(resp.get())) {
              asio::steady_timer wait(
                  io, std::chrono::milliseconds(std::clamp(fetch->MaxWaitMs, 0, 500)));
              co_await wait.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            }
          }
          if (!resp) {
            Fail(vt::core::Sprintf("node %d conn %d: no answer to key %d v%d", node, conn, rec.key,
                                   rec.version));
            sock->close(ec);
            co_return;
          }
          int32_t corr =
              step != nullptr && step->correlation_ ? *step->correlation_ : rec.correlation;
          out.clear();
          if (vt::core::Error err = kafkaproto::AppendResponseFrame(out, *resp, corr)) {
            Fail(vt::core::Sprintf("node %d conn %d: the answer to key %d v%d does not encode: %s",
                                   node, conn, rec.key, rec.version, err.message()));
            sock->close(ec);
            co_return;
          }
          break;
        }
      }
      co_await asio::async_write(*sock, asio::buffer(out),
                                 asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
    }
  }

  vt::core::Task<void> Accept(size_t i) {
    for (;;) {
      auto sock = std::make_shared<tcp::socket>(io);
      error_code ec;
      co_await listeners[i].acceptor->async_accept(*sock,
                                                   asio::redirect_error(asio::use_awaitable, ec));
      // Closing the acceptor, as the destructor does, lands here and ends the loop.
      if (ec) co_return;
      int conn;
      {
        std::lock_guard lock(mu);
        // The count before the increment is this connection's index, so the first one on a node is
        // 0, as used by Script. It is changed under the lock because Connections reads it from
        // other threads.
        conn = listeners[i].accepted++;
        sockets.push_back(sock);
      }
      asio::co_spawn(io, Serve(sock, listeners[i].node, conn), asio::detached);
    }
  }
};

FakeBroker::FakeBroker(int brokers, std::vector<FakeTopic> topics) : impl_(new Impl) {
  impl_->topics = std::move(topics);
  for (int i = 0; i < brokers; ++i) {
    Impl::Listener l;
    // Node IDs start at 1, which is why the accessors look up index node - 1.
    l.node = i + 1;
    // Port 0 lets the system choose a free port, which is then read back. The acceptor is already
    // listening once constructed, so clients can connect as soon as the constructor returns.
    l.acceptor = std::make_unique<tcp::acceptor>(
        impl_->io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    l.port = l.acceptor->local_endpoint().port();
    impl_->listeners.push_back(std::move(l));
  }
  // Started only after the list of listeners is complete, as growing it would move the elements
  // the coroutines use. They also have to exist before the thread starts, or run() would find no
  // work and return.
  for (size_t i = 0; i < impl_->listeners.size(); ++i) {
    asio::co_spawn(impl_->io, impl_->Accept(i), asio::detached);
  }
  impl_->thread = std::thread([io = &impl_->io] { io->run(); });
}

FakeBroker::~FakeBroker() {
  Impl* impl = impl_.get();
  // Closing happens on the io thread, since the coroutines use these sockets there and asio
  // objects do not allow unsynchronized sharing. The raw pointer stays valid because the join
  // below finishes before impl_ is destroyed.
  asio::post(impl->io, [impl] {
    error_code ec;
    for (auto& l : impl->listeners) l.acceptor->close(ec);
    std::lock_guard lock(impl->mu);
    for (auto& w : impl->sockets) {
      if (auto s = w.lock()) s->close(ec);
    }
    // Wakes coroutines held by a step whose name the test did not release.
    for (auto& [name, ev] : impl->holds) ev.Set();
  });
  // With every socket and listener closed the coroutines end and run() returns.
  impl->thread.join();
}

std::string FakeBroker::BootstrapServers() const {
  std::string out;
  for (const auto& l : impl_->listeners) {
    if (!out.empty()) out += ",";
    out += "127.0.0.1:" + std::to_string(l.port);
  }
  return out;
}

// Throws std::out_of_range for a node that does not exist; 0 does too, as the index -1 converts to
// a huge unsigned value.
int FakeBroker::Port(int32_t node) const { return impl_->listeners.at(node - 1).port; }

std::string FakeBroker::Address(int32_t node) const {
  return "127.0.0.1:" + std::to_string(Port(node));
}

// Replaces an earlier script for the same connection. Call it before the client connects, because
// Serve takes its copy when the connection starts.
void FakeBroker::Script(int32_t node, int conn, std::vector<Step> steps) {
  std::lock_guard lock(impl_->mu);
  impl_->scripts[{node, conn}] = std::move(steps);
}

// HoldEvent has given the lock back by the time Set runs.
void FakeBroker::Release(const std::string& name) { impl_->HoldEvent(name).Set(); }

// The logs are kept per topic and partition, not per node, so changing a partition's leader here
// leaves its stored records available from the new leader.
void FakeBroker::SetTopics(std::vector<FakeTopic> topics) {
  std::lock_guard lock(impl_->mu);
  impl_->topics = std::move(topics);
}

// A negative node goes back to naming the first listener as controller.
void FakeBroker::SetController(int32_t node) {
  std::lock_guard lock(impl_->mu);
  impl_->controller = node;
}

void FakeBroker::ScriptKey(int32_t node, int16_t key, std::vector<Step> steps) {
  std::lock_guard lock(impl_->mu);
  auto& q = impl_->keyScripts[{node, key}];
  // Appends to what is still queued, whereas Script replaces.
  for (Step& s : steps) q.push_back(std::move(s));
}

// Replaces an earlier handler for the key; an empty function restores the built-in answer.
void FakeBroker::Handle(int16_t key, NodeAnswerFn fn) {
  std::lock_guard lock(impl_->mu);
  impl_->handlers[key] = std::move(fn);
}

std::vector<FakeBroker::Recorded> FakeBroker::Frames() const {
  std::lock_guard lock(impl_->mu);
  return impl_->frames;
}

std::vector<std::string> FakeBroker::Failures() const {
  std::lock_guard lock(impl_->mu);
  return impl_->failures;
}

// Call it before the first produce: until then produce, fetch and list-offsets requests without a
// step or handler are recorded as failures.
void FakeBroker::KeepProduced() {
  std::lock_guard lock(impl_->mu);
  impl_->keepProduced = true;
}

std::vector<StoredEntry> FakeBroker::Stored(const std::string& topic, int32_t partition) const {
  std::lock_guard lock(impl_->mu);
  // Uses find because operator[] would add an empty log for a partition nobody wrote to. The
  // entries are copied, so the result does not change with later produces.
  auto it = impl_->logs.find({topic, partition});
  return it == impl_->logs.end() ? std::vector<StoredEntry>{} : it->second.entries;
}

// Counts the connections accepted so far, those already closed included.
int FakeBroker::Connections(int32_t node) const {
  std::lock_guard lock(impl_->mu);
  return impl_->listeners.at(node - 1).accepted;
}

// Counts matching frames since the broker started, not since this call, so a request that came
// earlier satisfies it at once. To wait for one more, pass the number already seen plus one.
// Returns false if the timeout passes first.
bool FakeBroker::WaitForRequest(int16_t key, int k, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] {
    int seen = 0;
    for (const Recorded& r : impl_->frames) seen += r.key == key ? 1 : 0;
    return seen >= k;
  });
}

}  // namespace zolvane::testing
