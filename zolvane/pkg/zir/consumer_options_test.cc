// Every consumer option through a client against scripted brokers: one table whose rows run
// without and then with their option and compare what the brokers were asked and what polls
// returned. Also the UNKNOWN_TOPIC_ID rule over real fetches.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "kafkaproto/generated/fetch_request.h"
#include "kafkaproto/generated/fetch_response.h"
#include "kafkaproto/generated/list_offsets_request.h"
#include "kafkaproto/generated/list_offsets_response.h"
#include "kafkaproto/generated/metadata_request.h"
#include "kafkaproto/generated/metadata_response.h"
#include "kafkaproto/header.h"
#include "kafkaproto/record_batch.h"
#include "zolvane/pkg/kerr/kerr.h"
#include "zolvane/pkg/zir/client.h"
#include "zolvane/pkg/zir/client_testutil.h"
#include "zolvane/pkg/zir/consumer.h"
#include "zolvane/pkg/zir/options.h"
#include "zolvane/testing/fake_broker.h"

namespace zolvane::zir {
namespace {

namespace kp = kafkaproto;
using namespace std::chrono_literals;
using testing::FakeBroker;

// One batch of a partition's log.
struct storedBatch {
  int64_t base = 0;
  std::vector<std::string> values;
  int64_t producerID = -1;
  bool transactional = false;
  bool abortMarker = false;  // a control batch ending producerID's transaction as aborted
};

// Nothing checks the batches against each other: whoever fills one keeps them in offset order
// without overlap, since end() reads only the last batch and fetch sends them in stored order.
struct storedPartition {
  std::vector<storedBatch> batches;
  std::vector<std::pair<int64_t, int64_t>> aborted;  // (producer ID, first offset)
  // The offset the next record would get. A batch without values still takes one offset, because
  // an abort marker occupies one in the log. For x the last batch has base 3 and one value, so the
  // end is 4; for the empty w/1 it is 0.
  int64_t end() const {
    if (batches.empty()) return 0;
    const storedBatch& b = batches.back();
    return b.base + std::max<int64_t>(1, static_cast<int64_t>(b.values.size()));
  }
};

// Turns a stored batch into the bytes a Fetch answer carries. The records only view the strings of
// s and the two static strings below, so the batch has to be appended to out before s can go away.
std::string encode(const storedBatch& s) {
  kp::RecordBatch b;
  b.base_offset = s.base;
  b.partition_leader_epoch = 0;
  b.producer_id = s.producerID;
  // A batch without a producer ID carries epoch -1 as well; one with an ID uses epoch 0, as no
  // producer in these logs is ever fenced or restarted.
  b.producer_epoch = s.producerID >= 0 ? 0 : -1;
  if (s.transactional || s.abortMarker) b.attributes |= kp::kAttrTransactional;
  std::vector<kp::Record> recs;
  // The length is passed explicitly because the bytes are zeros: built from the literal alone, the
  // string would end at the first one and be empty. Being static, both strings outlive the views
  // taken of them.
  static const std::string abortKey("\0\0\0\0", 4);  // version 0, type 0: abort
  static const std::string markerValue("\0\0\0\0\0\0", 6);
  // A marker batch holds exactly one record, the marker itself, and any values set on it are
  // ignored. It is flagged both transactional and control.
  if (s.abortMarker) {
    b.attributes |= kp::kAttrControl;
    kp::Record r;
    r.key = std::string_view(abortKey);
    r.value = std::string_view(markerValue);
    recs.push_back(r);
  } else {
    for (size_t i = 0; i < s.values.size(); ++i) {
      kp::Record r;
      // Offsets inside a batch are relative to its base, so value i lands at base + i: in t/0 the
      // value c has delta 2 and offset 2.
      r.offset_delta = static_cast<int32_t>(i);
      r.value = std::string_view(s.values[i]);
      recs.push_back(r);
    }
  }
  // Counted from recs and not from s.values, so that a marker, which has no values but one record,
  // gets delta 0 and covers just its base offset.
  b.last_offset_delta = static_cast<int32_t>(recs.size()) - 1;
  std::string out;
  EXPECT_FALSE(kp::AppendRecordBatch(out, b, recs));
  return out;
}

// Topics of a scripted cluster served as a broker would: Metadata with topic IDs, ListOffsets
// from the logs, and Fetch answering every batch that ends at or after the fetch offset (an
// empty answer waits a little, as a broker waits for data, so that idle fetch loops do not spin).
// A partition's answer can be replaced by an error code (0: no records, no error).
class fakeCluster {
 public:
  // leaders and parts are parallel, one entry per partition. Metadata counts partitions by leaders
  // while ListOffsets and Fetch check against parts, so a length mismatch would advertise
  // partitions that are then answered with error 3, or hide ones that have a log.
  struct topic {
    std::string name;
    std::vector<int32_t> leaders;
    std::vector<storedPartition> parts;
  };
  using overrideFn = std::function<std::optional<int16_t>(const std::string& topic, int32_t p,
                                                          const kp::FetchRequest& req)>;

  explicit fakeCluster(std::vector<topic> topics) : topics_(std::move(topics)) {}
  // Answers for fb from now on; fb must end first (it may still serve after a client closed).
  void serve(FakeBroker& fb) {
    // The handlers capture this and metadata() reads fb_ for the ports, so the cluster must
    // outlive the broker. Both tests declare the cluster before the FakeBroker, which makes the
    // broker the first to be destroyed.
    fb_ = &fb;
    fb.Handle(3, [this](int32_t, const kp::DecodedRequest& d) { return metadata(d); });
    fb.Handle(2, [this](int32_t, const kp::DecodedRequest& d) { return listOffsets(d); });
    fb.Handle(1, [this](int32_t, const kp::DecodedRequest& d) { return fetch(d); });
  }
  void setOverride(overrideFn fn) {
    // Replaces the function for fetches that start later; one already past its copy in fetch()
    // still uses the old function.
    std::lock_guard lock(mu_);
    override_ = std::move(fn);
  }
  // The ID is put in every later Fetch response. At its initial 0 no session is offered, so a test
  // about sessions has to set one before the client connects.
  void setSessionID(int32_t id) { sessionID_ = id; }
  // (timestamp, isolation level) of every ListOffsets partition asked.
  std::vector<std::pair<int64_t, int8_t>> listed() const {
    // Returns a copy, since handlers may append to the list while the caller looks at it.
    std::lock_guard lock(mu_);
    return listed_;
  }
  // A topic's ID follows from its index in topics_, so metadata() and fetch() agree without a
  // table. The fixed first byte keeps every ID distinct from the all-zero one; the last byte tells
  // topics apart, 1 for index 0 and 4 for index 3.
  static kp::Uuid idOf(size_t i) {
    kp::Uuid u{};
    u[0] = 0x40;
    u[15] = static_cast<uint8_t>(i + 1);
    return u;
  }

 private:
  std::unique_ptr<kp::Response> metadata(const kp::DecodedRequest& d) {
    const auto& req = dynamic_cast<const kp::MetadataRequest&>(*d.request);
    auto resp = std::make_unique<kp::MetadataResponse>();
    resp->ControllerId = 1;
    // Node IDs 1 and 2 are fixed here, so the FakeBroker has to be made with two nodes and each
    // leader in a topic has to be 1 or 2.
    for (int32_t n = 1; n <= 2; ++n) {
      kp::MetadataResponse::MetadataResponseBroker b;
      b.NodeId = n;
      b.Host = "127.0.0.1";
      b.Port = fb_->Port(n);
      resp->Brokers.push_back(b);
    }
    std::vector<std::string> wanted;
    // An absent topic list asks for all topics, while a present but empty one asks for none and
    // gets only the brokers. The ConsumeRegex row relies on this difference.
    if (req.Topics) {
      for (const auto& t : *req.Topics) wanted.push_back(t.Name.value_or(""));
    } else {
      for (const topic& t : topics_) wanted.push_back(t.name);
    }
    for (const std::string& w : wanted) {
      kp::MetadataResponse::MetadataResponseTopic out;
      out.Name = w;
      const topic* t = find(w);
      // An unknown name is still answered, with an error and no partitions. This is what happens
      // to an expression such as ^[tu]$ when it is sent as a plain topic name.
      if (t == nullptr) {
        out.ErrorCode = 3;
      } else {
        // The index is recovered from the address: find() returns a pointer into topics_, which is
        // const and so never reallocates.
        out.TopicId = idOf(static_cast<size_t>(t - topics_.data()));
        for (size_t p = 0; p < t->leaders.size(); ++p) {
          kp::MetadataResponse::MetadataResponsePartition mp;
          mp.PartitionIndex = static_cast<int32_t>(p);
          mp.LeaderId = t->leaders[p];
          mp.LeaderEpoch = 0;
          mp.ReplicaNodes = {t->leaders[p]};
          mp.IsrNodes = {t->leaders[p]};
          out.Partitions.push_back(mp);
        }
      }
      resp->Topics.push_back(out);
    }
    return resp;
  }

  std::unique_ptr<kp::Response> listOffsets(const kp::DecodedRequest& d) {
    const auto& req = dynamic_cast<const kp::ListOffsetsRequest&>(*d.request);
    auto resp = std::make_unique<kp::ListOffsetsResponse>();
    // Held over the whole loop because listed_ grows with each partition; the logs themselves
    // never change and need no lock.
    std::lock_guard lock(mu_);
    for (const auto& t : req.Topics) {
      kp::ListOffsetsResponse::ListOffsetsTopicResponse rt;
      rt.Name = t.Name;
      const topic* known = find(t.Name);
      for (const auto& p : t.Partitions) {
        // Recorded before the partition is looked up, so requests for unknown topics or partitions
        // show up in listed() too.
        listed_.emplace_back(p.Timestamp, req.IsolationLevel);
        kp::ListOffsetsResponse::ListOffsetsPartitionResponse rp;
        rp.PartitionIndex = p.PartitionIndex;
        rp.LeaderEpoch = 0;
        if (known == nullptr || p.PartitionIndex >= static_cast<int32_t>(known->parts.size())) {
          rp.ErrorCode = 3;
        } else {
          // Timestamp -1 gets the end of the log and any other value gets 0, the start; real
          // timestamps are not searched for. For u, -1 gives 1 and -2 gives 0.
          rp.Offset = p.Timestamp == -1 ? known->parts[p.PartitionIndex].end() : 0;
        }
        rt.Partitions.push_back(rp);
      }
      resp->Topics.push_back(std::move(rt));
    }
    return resp;
  }

  std::unique_ptr<kp::Response> fetch(const kp::DecodedRequest& d) {
    const auto& req = dynamic_cast<const kp::FetchRequest&>(*d.request);
    auto resp = std::make_unique<kp::FetchResponse>();
    resp->SessionId = sessionID_.load();
    overrideFn over;
    {
      // The function is copied under the lock and called without it, so an override may take locks
      // of its own and a slow one does not hold up ListOffsets.
      std::lock_guard lock(mu_);
      over = override_;
    }
    // Becomes true once some partition has records or an error from an override, that is, once the
    // answer tells the client something; otherwise the answer is delayed at the end.
    bool any = false;
    for (const auto& t : req.Topics) {
      const topic* known = nullptr;
      for (size_t i = 0; i < topics_.size(); ++i) {
        // A request names a topic either by name or, with the name left empty, by ID. Both fields
        // are echoed below, so the client finds its topic again whichever it used.
        if (t.Topic == topics_[i].name || (t.Topic.empty() && t.TopicId == idOf(i))) {
          known = &topics_[i];
        }
      }
      kp::FetchResponse::FetchableTopicResponse rt;
      rt.Topic = t.Topic;
      rt.TopicId = t.TopicId;
      for (const auto& p : t.Partitions) {
        kp::FetchResponse::PartitionData rp;
        rp.PartitionIndex = p.Partition;
        if (known == nullptr || p.Partition >= static_cast<int32_t>(known->parts.size())) {
          rp.ErrorCode = 3;
          rt.Partitions.push_back(rp);
          continue;
        }
        const storedPartition& sp = known->parts[p.Partition];
        // Both marks sit at the log end: no transaction in these logs is still open, so a read
        // committed consumer is never held back short of the end.
        rp.HighWatermark = sp.end();
        rp.LastStableOffset = sp.end();
        rp.LogStartOffset = 0;
        // No value means a normal answer from the log, 0 means no records and no error, and
        // anything else becomes the partition's error code. The marks set above are sent in all
        // three cases.
        std::optional<int16_t> code = over ? over(known->name, p.Partition, req) : std::nullopt;
        if (code) {
          rp.ErrorCode = *code;
        } else {
          std::string out;
          for (const storedBatch& b : sp.batches) {
            // The last offset the batch covers. Batches are sent whole even when the fetch starts
            // inside one: fetching t/1 from offset 1 still sends d at 0 along with e, and the
            // client has to drop d.
            const int64_t last = b.base + std::max<int64_t>(1, b.values.size()) - 1;
            if (last >= p.FetchOffset) out += encode(b);
          }
          any = any || !out.empty();
          rp.Records = kp::Bytes(std::move(out));
          // Only a read committed fetch gets the list, and it gets the partition's full list
          // whatever the fetch offset. The client needs it to tell the records of an aborted
          // transaction from committed ones, as the batches themselves do not say.
          if (req.IsolationLevel == 1) {
            rp.AbortedTransactions.emplace();
            for (const auto& [pid, first] : sp.aborted) {
              kp::FetchResponse::AbortedTransaction a;
              a.ProducerId = pid;
              a.FirstOffset = first;
              rp.AbortedTransactions->push_back(a);
            }
          }
        }
        // An override of 0 leaves this unchanged, so a partition silenced that way counts as idle.
        any = any || rp.ErrorCode != 0;
        rt.Partitions.push_back(rp);
      }
      resp->Responses.push_back(std::move(rt));
    }
    if (!any) std::this_thread::sleep_for(2ms);
    return resp;
  }

  // The pointer stays valid for the cluster's lifetime; null means that the topic does not exist.
  const topic* find(const std::string& name) const {
    for (const topic& t : topics_) {
      if (t.name == name) return &t;
    }
    return nullptr;
  }

  FakeBroker* fb_ = nullptr;
  const std::vector<topic> topics_;
  // Guards override_ and listed_. topics_ is const, sessionID_ is atomic, and fb_ is set in
  // serve() before a client exists.
  mutable std::mutex mu_;
  overrideFn override_;
  std::vector<std::pair<int64_t, int8_t>> listed_;
  std::atomic<int32_t> sessionID_{0};
};

// t: two partitions on two brokers; u: one record; w: two partitions on one broker, a record
// in the first; x: producer 7's aborted transaction (offsets 0 and 1, its ABORT marker at 2), then
// a committed record at 3.
std::vector<fakeCluster::topic> defaultTopics() {
  // Builds a log of one plain batch starting at offset 0, with no producer.
  auto values = [](std::vector<std::string> vs) {
    storedPartition p;
    p.batches.push_back({0, std::move(vs)});
    return p;
  };
  fakeCluster::topic t{"t", {1, 2}, {values({"a", "b", "c"}), values({"d", "e"})}};
  fakeCluster::topic u{"u", {1}, {values({"z"})}};
  fakeCluster::topic w{"w", {1, 1}, {values({"q"}), storedPartition()}};
  storedPartition x0;
  // The fields are base, values, producer ID, transactional and abort marker, in that order.
  x0.batches.push_back({0, {"a", "b"}, 7, true, false});
  // Without values, yet it takes offset 2, which is why the next batch starts at 3.
  x0.batches.push_back({2, {}, 7, false, true});
  x0.batches.push_back({3, {"c"}});
  x0.aborted = {{7, 0}};
  fakeCluster::topic x{"x", {1}, {x0}};
  return {t, u, w, x};
}

// The fetch requests that arrived, in order, with the node each went to.
std::vector<std::pair<int32_t, std::unique_ptr<kp::FetchRequest>>> fetchesOf(const FakeBroker& fb) {
  // Decodes every frame received since the broker started, on every call, so callers that poll it
  // see the same requests again with new ones at the end.
  std::vector<std::pair<int32_t, std::unique_ptr<kp::FetchRequest>>> out;
  for (const auto& f : fb.Frames()) {
    if (f.key != 1) continue;
    auto d = kp::DecodeRequest(f.frame);
    if (!d.ok()) continue;
    std::unique_ptr<kp::Request> r = std::move(d->request);
    // Ownership moves only after the cast has succeeded; were release() called first, a request of
    // another type would leak.
    if (auto* fr = dynamic_cast<kp::FetchRequest*>(r.get())) {
      r.release();
      out.emplace_back(f.node, std::unique_ptr<kp::FetchRequest>(fr));
    }
  }
  return out;
}

// The first fetch request that names a partition.
std::unique_ptr<kp::FetchRequest> firstFetch(const FakeBroker& fb) {
  // Requests without topics are passed over, as they have no partition fields to look at. When
  // none arrives in time the test fails here and the result is null, so callers check it before
  // use.
  std::unique_ptr<kp::FetchRequest> got;
  EXPECT_TRUE(testutil::eventually([&] {
    for (auto& [node, req] : fetchesOf(fb)) {
      if (!req->Topics.empty()) {
        got = std::move(req);
        return true;
      }
    }
    return false;
  })) << "no fetch named a partition";
  return got;
}

// What polls returned, in order: "topic/partition@offset=value" for a record ("ctl" for a
// control record) and "topic/partition!CODE_NAME" for a partition error.
struct polled {
  std::vector<std::string> events;
  // Matches a whole event, so a record has to agree in topic, partition, offset and value.
  bool has(const std::string& e) const {
    return std::find(events.begin(), events.end(), e) != events.end();
  }
  std::string join() const {
    std::string out;
    for (const std::string& e : events) out += (out.empty() ? "" : " ") + e;
    return out;
  }
  // Across partitions fetched in no fixed order.
  std::string sorted() const {
    // Sorts a copy and leaves the order of arrival in events untouched.
    polled s = *this;
    std::sort(s.events.begin(), s.events.end());
    return s.join();
  }
};

// Polls until done holds over what was polled (or 20 s pass).
polled pollUntil(Client& cl, const std::function<bool(const polled&)>& done) {
  // done is tested before the first poll, so a condition that already holds makes no poll at all.
  // On a timeout the events gathered so far are returned, and the caller's comparison then shows
  // what is missing.
  polled p;
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (!done(p) && std::chrono::steady_clock::now() < until) {
    // Each poll gets a short deadline of its own, so that the loop returns to test done and the 20
    // s limit even when no records come.
    std::pair<vt::core::Context, vt::core::CancelFunc> ctx =
        vt::core::WithTimeout(vt::core::Context(), 200ms);
    Fetches fs = cl.PollRecordsBlocking(ctx.first, 0);
    ctx.second();
    for (const Fetch& f : fs) {
      for (const FetchTopic& t : f.Topics) {
        if (t.Topic.empty()) continue;  // the poll's own deadline
        for (const FetchPartition& fp : t.Partitions) {
          const std::string tp = t.Topic + "/" + std::to_string(fp.Partition);
          // Records go in before the partition's error, so a fetch that brings both lists them in
          // that order. done is not tested in between, so everything a poll returned is kept.
          for (const auto& r : fp.Records) {
            p.events.push_back(tp + "@" + std::to_string(r->Offset) + "=" +
                               (r->Attrs.IsControl() ? "ctl" : std::string(r->Value.value_or(""))));
          }
          if (fp.Err) {
            // An error that is not a Kafka one has no code name and appears with its plain
            // message.
            const kerr::Error* k = kerr::As(fp.Err);
            p.events.push_back(tp + "!" + (k ? k->Message : fp.Err.message()));
          }
        }
      }
    }
  }
  return p;
}

// Counts the events that begin with prefix. An error event such as t/0!CODE begins with t/ as
// well, so it is counted along with the records.
int64_t countPrefix(const polled& p, const std::string& prefix) {
  return std::count_if(p.events.begin(), p.events.end(),
                       [&](const std::string& e) { return e.rfind(prefix, 0) == 0; });
}

// Offsets for a single partition in the form ConsumePartitions takes: parts("t", 1, 1) starts t/1
// at offset 1.
std::shared_ptr<PartitionOffsets> parts(const std::string& topic, int32_t p, int64_t at) {
  auto m = std::make_shared<PartitionOffsets>();
  (*m)[topic][p] = NewOffset().At(at);
  return m;
}

// A row of the table. The test runs it twice, with base alone and with base plus with, and
// compares what observe returns to off and then to on. The two strings should differ, or the row
// proves nothing about its option.
struct optionCase {
  const char* name;
  std::vector<Opt> base;  // what both runs consume with
  std::vector<Opt> with;  // the option under test
  // Changes the cluster before the client is made; null when the default behaviour will do.
  std::function<void(fakeCluster&)> script;
  // What the run observed; on tells whether the option is given, for what to wait for.
  std::function<std::string(Client&, FakeBroker&, fakeCluster&, bool on)> observe;
  std::string off, on;
};

std::vector<optionCase> optionCases() {
  // Makes an observe function for options that show up as a field of the Fetch request. The field
  // reader is captured by value, as the row outlives this call.
  auto fetchField = [](std::function<std::string(const kp::FetchRequest&)> field) {
    return [field](Client&, FakeBroker& fb, fakeCluster&, bool) {
      std::unique_ptr<kp::FetchRequest> req = firstFetch(fb);
      return req ? field(*req) : std::string("none");
    };
  };
  // Offsets of x polled until its committed record arrives, with the isolation level of the
  // first fetch and of the first ListOffsets.
  auto readX = [](Client& cl, FakeBroker& fb, fakeCluster& c, bool) {
    // Offset 3 is the last record of x, so once it has arrived everything before it has either
    // been returned or been skipped for good.
    polled p = pollUntil(cl, [](const polled& p) { return p.has("x/0@3=c"); });
    std::unique_ptr<kp::FetchRequest> req = firstFetch(fb);
    std::vector<std::pair<int64_t, int8_t>> listed = c.listed();
    return "fetch=" + std::to_string(req ? req->IsolationLevel : -1) +
           " list=" + (listed.empty() ? "none" : std::to_string(listed[0].second)) + " " + p.join();
  };
  std::vector<optionCase> out;
  out.push_back({"FetchMaxWait",
                 {ConsumeTopics({"u"})},
                 {FetchMaxWait(250ms)},
                 nullptr,
                 fetchField([](const kp::FetchRequest& r) { return std::to_string(r.MaxWaitMs); }),
                 "5000",
                 "250"});
  out.push_back({"FetchMinBytes",
                 {ConsumeTopics({"u"})},
                 {FetchMinBytes(7)},
                 nullptr,
                 fetchField([](const kp::FetchRequest& r) { return std::to_string(r.MinBytes); }),
                 "1",
                 "7"});
  // The default, 52428800, is 50 * 1024 * 1024 bytes.
  out.push_back({"FetchMaxBytes",
                 {ConsumeTopics({"u"})},
                 {FetchMaxBytes(1000)},
                 nullptr,
                 fetchField([](const kp::FetchRequest& r) { return std::to_string(r.MaxBytes); }),
                 "52428800",
                 "1000"});
  // The limit is set per partition, so it is read from the first partition named; firstFetch
  // guarantees that there is a topic. The default is 1024 * 1024 bytes.
  out.push_back({"FetchMaxPartitionBytes",
                 {ConsumeTopics({"u"})},
                 {FetchMaxPartitionBytes(2000)},
                 nullptr,
                 fetchField([](const kp::FetchRequest& r) {
                   return std::to_string(r.Topics.at(0).Partitions.at(0).PartitionMaxBytes);
                 }),
                 "1048576",
                 "2000"});
  // The brackets make an empty rack visible in the comparison.
  out.push_back({"Rack",
                 {ConsumeTopics({"u"})},
                 {Rack("r1")},
                 nullptr,
                 fetchField([](const kp::FetchRequest& r) { return "[" + r.RackId + "]"; }),
                 "[]",
                 "[r1]"});
  // With level 1 the broker also lists producer 7 as aborted from offset 0. The client then drops
  // a and b until the marker at 2 ends the transaction, and keeps c. The marker is not returned
  // either, as control records are dropped by default.
  out.push_back({"FetchIsolationLevel: read committed skips the aborted transaction",
                 {ConsumeTopics({"x"})},
                 {FetchIsolationLevel(IsolationLevel{1})},
                 nullptr,
                 readX,
                 "fetch=0 list=0 x/0@0=a x/0@1=b x/0@3=c",
                 "fetch=1 list=1 x/0@3=c"});
  // The isolation level stays 0, so a and b are still returned although the marker shows that
  // their transaction was aborted.
  out.push_back({"KeepControlRecords returns the ABORT marker",
                 {ConsumeTopics({"x"})},
                 {KeepControlRecords()},
                 nullptr,
                 readX,
                 "fetch=0 list=0 x/0@0=a x/0@1=b x/0@3=c",
                 "fetch=0 list=0 x/0@0=a x/0@1=b x/0@2=ctl x/0@3=c"});
  // Checks both the offset asked for and the one then used: by default -2 is listed and the fetch
  // starts at 0, while AtEnd lists -1, gets 1 as the end of u and starts there.
  out.push_back(
      {"ConsumeResetOffset: whole topics start where it says",
       {ConsumeTopics({"u"})},
       {ConsumeResetOffset(NewOffset().AtEnd())},
       nullptr,
       [](Client&, FakeBroker& fb, fakeCluster& c, bool) {
         std::unique_ptr<kp::FetchRequest> req = firstFetch(fb);
         std::vector<std::pair<int64_t, int8_t>> listed = c.listed();
         return "list=" + (listed.empty() ? "none" : std::to_string(listed[0].first)) + " fetch=" +
                (req ? std::to_string(req->Topics.at(0).Partitions.at(0).FetchOffset) : "none");
       },
       "list=-2 fetch=0",
       "list=-1 fetch=1"});
  // The base consumes a partition of u directly, which shows that the two options add up. The run
  // with the option waits for the five records of t, three in t/0 and two in t/1; they come from
  // two brokers in no fixed order, hence the sorting.
  out.push_back({"ConsumeTopics consumes every partition of the topic",
                 {ConsumePartitions(parts("u", 0, 0))},
                 {ConsumeTopics({"t"})},
                 nullptr,
                 [](Client& cl, FakeBroker&, fakeCluster&, bool on) {
                   polled p = pollUntil(cl, [on](const polled& p) {
                     return p.has("u/0@0=z") && (!on || countPrefix(p, "t/") == 5);
                   });
                   return p.sorted();
                 },
                 "u/0@0=z",
                 "t/0@0=a t/0@1=b t/0@2=c t/1@0=d t/1@1=e u/0@0=z"});
  // Starting at offset 1 has to leave out d at offset 0, even though the broker sends both in one
  // batch.
  out.push_back({"ConsumePartitions consumes the partition from its offset",
                 {ConsumeTopics({"u"})},
                 {ConsumePartitions(parts("t", 1, 1))},
                 nullptr,
                 [](Client& cl, FakeBroker&, fakeCluster&, bool on) {
                   polled p = pollUntil(cl, [on](const polled& p) {
                     return p.has("u/0@0=z") && (!on || p.has("t/1@1=e"));
                   });
                   return p.sorted();
                 },
                 "u/0@0=z",
                 "t/1@1=e u/0@0=z"});
  // Without the option the expression is sent as a literal name, which no topic has. With it the
  // client asks for all topics and matches them itself, so t and u are consumed and w and x are
  // not.
  out.push_back({"ConsumeRegex: topics are expressions matched anywhere in the name",
                 {ConsumeTopics({"^[tu]$"})},
                 {ConsumeRegex()},
                 nullptr,
                 [](Client& cl, FakeBroker& fb, fakeCluster&, bool on) {
                   // The first Metadata request that names topics or asks for all.
                   std::string asked;
                   EXPECT_TRUE(testutil::eventually([&] {
                     for (const auto& f : fb.Frames()) {
                       if (f.key != 3) continue;
                       auto d = kp::DecodeRequest(f.frame);
                       if (!d.ok()) continue;
                       const auto& m = dynamic_cast<const kp::MetadataRequest&>(*d->request);
                       if (!m.Topics) {
                         asked = "all";
                         return true;
                       }
                       if (!m.Topics->empty()) {
                         asked = m.Topics->at(0).Name.value_or("");
                         return true;
                       }
                     }
                     return false;
                   }));
                   // Six events are the five records of t and the one of u. Without the option the
                   // condition holds at once, so no poll is made and the list stays empty.
                   polled p =
                       pollUntil(cl, [on](const polled& p) { return !on || p.events.size() >= 6; });
                   // The set reduces the events to distinct topic names, in an order that does not
                   // depend on which broker answered first.
                   std::set<std::string> topics;
                   for (const std::string& e : p.events) topics.insert(e.substr(0, e.find('/')));
                   std::string names;
                   for (const std::string& t : topics) names += (names.empty() ? "" : ",") + t;
                   return "asked=" + asked + " polled=" + names;
                 },
                 "asked=^[tu]$ polled=",
                 "asked=all polled=t,u"});
  // The broker offers session 9. By default the first fetch opens a session with 0/0 and the
  // second continues it as 9/1; with sessions disabled both send 0/-1 and ignore the offer. u has
  // a single leader, so the first two fetches belong to the same source.
  out.push_back({"DisableFetchSessions",
                 {ConsumeTopics({"u"})},
                 {DisableFetchSessions()},
                 [](fakeCluster& c) { c.setSessionID(9); },
                 [](Client& cl, FakeBroker& fb, fakeCluster&, bool) {
                   pollUntil(cl, [](const polled& p) { return p.has("u/0@0=z"); });
                   std::string sent;
                   EXPECT_TRUE(testutil::eventually([&] {
                     std::vector<std::pair<int32_t, std::unique_ptr<kp::FetchRequest>>> fs =
                         fetchesOf(fb);
                     if (fs.size() < 2) return false;
                     sent = std::to_string(fs[0].second->SessionId) + "/" +
                            std::to_string(fs[0].second->SessionEpoch) + " " +
                            std::to_string(fs[1].second->SessionId) + "/" +
                            std::to_string(fs[1].second->SessionEpoch);
                     return true;
                   }));
                   return sent;
                 },
                 "0/0 9/1",
                 "0/-1 0/-1"});
  // Both partitions of w have the same leader, so one request can name them both. Sessions are off
  // because a request within a session need not repeat partitions that have not changed.
  out.push_back(
      {"ConsumePreferringLagFn orders the partitions of each request",
       {ConsumeTopics({"w"}), DisableFetchSessions()},
       {ConsumePreferringLagFn([](const std::map<std::string, std::map<int32_t, int64_t>>&,
                                  std::vector<std::string>,
                                  std::map<std::string, std::vector<int32_t>>) {
         return std::make_pair(std::vector<std::string>{},
                               std::map<std::string, std::vector<int32_t>>{{"w", {1, 0}}});
       })},
       // Nothing is buffered, so that every request names both partitions.
       [](fakeCluster& c) {
         c.setOverride([](const std::string&, int32_t, const kp::FetchRequest&) {
           return std::optional<int16_t>(0);
         });
       },
       [](Client&, FakeBroker& fb, fakeCluster&, bool) {
         // The orders of the first four requests naming both partitions; without the function
         // successive requests start one partition further on.
         std::set<std::string> orders;
         EXPECT_TRUE(testutil::eventually([&] {
           // Each try goes through all requests from the beginning, so what an earlier try
           // collected has to be dropped first.
           orders.clear();
           int seen = 0;
           for (const auto& [node, req] : fetchesOf(fb)) {
             // A request naming one partition says nothing about order and does not count towards
             // the four.
             if (req->Topics.size() != 1 || req->Topics[0].Partitions.size() != 2) continue;
             const auto& ps = req->Topics[0].Partitions;
             orders.insert(std::to_string(ps[0].Partition) + "," + std::to_string(ps[1].Partition));
             if (++seen == 4) return true;
           }
           return false;
         }));
         std::string out;
         for (const std::string& o : orders) out += (out.empty() ? "" : " ") + o;
         return out;
       },
       "0,1 1,0",
       "1,0"});
  // Nothing is polled, so what is fetched stays buffered. t has a leader on each broker, which
  // gives two sources. The expected counts show that a buffered fetch still counts as active, so
  // with a limit of 1 the second source keeps waiting.
  out.push_back({"MaxConcurrentFetches: one source fetches, the other waits for its permission",
                 {ConsumeTopics({"t"})},
                 {MaxConcurrentFetches(1)},
                 nullptr,
                 [](Client& cl, FakeBroker&, fakeCluster&, bool) {
                   std::string got;
                   EXPECT_TRUE(testutil::eventually([&] {
                     std::shared_ptr<consumerSession> s = cl.consumer->currentSession();
                     int buffered = 0;
                     cl.allSinksAndSources([&](sinkAndSource& ss) {
                       if (ss.source && ss.source->hasBuffered()) ++buffered;
                     });
                     const int64_t active = s->activeFetches();
                     const int64_t waiting = s->waitingFetches();
                     got = "active=" + std::to_string(active) +
                           " waiting=" + std::to_string(waiting) +
                           " buffered=" + std::to_string(buffered);
                     // The first condition is the settled state by default, the second the one
                     // under the limit. Other combinations are on the way there and are tried
                     // again.
                     return buffered == 2 || (active == 1 && waiting == 1 && buffered == 1);
                   })) << got;
                   return got;
                 },
                 "active=2 waiting=0 buffered=2",
                 "active=1 waiting=1 buffered=1"});
  // Without the option the error of w/1 is kept from the poll and only the record of w/0 comes
  // through.
  out.push_back({"KeepRetryableFetchErrors hands a retryable partition error to the poll",
                 {ConsumeTopics({"w"}), DisableFetchSessions()},
                 {KeepRetryableFetchErrors()},
                 [](fakeCluster& c) {
                   // w/0 answers its record only beside w/1, which answers NOT_LEADER.
                   c.setOverride([](const std::string& topic, int32_t p,
                                    const kp::FetchRequest& req) -> std::optional<int16_t> {
                     if (topic != "w") return std::nullopt;
                     const bool both =
                         req.Topics.size() == 1 && req.Topics[0].Partitions.size() == 2;
                     // Holding the record back until both partitions are named puts it in the same
                     // fetch as the error. A poll that returns the record then returns the error
                     // too, if the option lets it through.
                     if (!both) return int16_t{0};
                     return p == 1 ? std::optional<int16_t>(6) : std::nullopt;
                   });
                 },
                 [](Client& cl, FakeBroker&, fakeCluster&, bool) {
                   polled p = pollUntil(cl, [](const polled& p) { return p.has("w/0@0=q"); });
                   // One fetch: its partitions come in the order the request named them.
                   return p.sorted();
                 },
                 "w/0@0=q",
                 "w/0@0=q w/1!NOT_LEADER_FOR_PARTITION"});
  return out;
}

// Each run has its own cluster, broker and client, so recorded requests and offsets cannot leak
// from one run into the next.
TEST(ConsumerOptions, EachOptionChangesWhatTheBrokersSeeOrThePollsReturn) {
  for (const optionCase& c : optionCases()) {
    for (bool on : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (on ? " (given)" : " (default)"));
      fakeCluster cluster(defaultTopics());
      FakeBroker fb(2);
      cluster.serve(fb);
      if (c.script) c.script(cluster);
      // Only node 1 is a seed; the client learns of node 2 from the Metadata answer.
      std::vector<Opt> opts = {SeedBrokers({fb.Address(1)})};
      for (const Opt& o : testutil::debugOpts()) opts.push_back(o);
      opts.insert(opts.end(), c.base.begin(), c.base.end());
      if (on) opts.insert(opts.end(), c.with.begin(), c.with.end());
      auto made = NewClient(opts);
      ASSERT_TRUE(made.ok()) << made.error().message();
      std::shared_ptr<Client> cl = *made;
      // The client is still open here, as several rows wait for further requests or look at the
      // state of its sources.
      EXPECT_EQ(c.observe(*cl, fb, cluster, on), on ? c.on : c.off);
      testutil::run(cl->Close());
    }
  }
}

// UNKNOWN_TOPIC_ID answers for a partition fetched by topic ID: five in a row are stripped and
// fetched again, the sixth and every later one reaches the poll, and a successful answer starts
// the count again. With KeepRetryableFetchErrors every one reaches the poll.
TEST(ConsumerOptions, UnknownTopicIDReachesThePollAfterFiveInARow) {
  // want is the full list of events in order, which is fixed because only u/0 is consumed.
  struct Case {
    const char* name;
    bool keep;
    std::vector<std::string> want;
  };
  const std::string err = "u/0!UNKNOWN_TOPIC_ID";
  const std::string rec = "u/0@0=z";
  // All 14 events when nothing is stripped: errors 1 to 7, the record as the eighth and errors 9
  // to 14. In the other case answers 1 to 5 are stripped, 6 and 7 surface, 8 is the record, 9 to
  // 13 are stripped again and 14 surfaces, which leaves error, error, record, error.
  std::vector<std::string> all(7, err);
  all.push_back(rec);
  all.insert(all.end(), 6, err);
  const Case cases[] = {
      {"stripped five times", false, {err, err, rec, err}},
      {"kept with KeepRetryableFetchErrors", true, all},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The override writes here through a reference, so this and the mutex are declared ahead of
    // the broker and are destroyed after it.
    std::vector<int16_t> versions;  // of the fetches, kept while the broker serves
    std::mutex mu;
    fakeCluster cluster(defaultTopics());
    FakeBroker fb(2);
    cluster.serve(fb);
    // Answers 1 to 7 and 9 to 14 fail, 8 brings the record, later ones bring nothing.
    auto answered = std::make_shared<std::atomic<int>>(0);
    cluster.setOverride(
        [answered, &versions, &mu](const std::string& topic, int32_t,
                                   const kp::FetchRequest& req) -> std::optional<int16_t> {
          if (topic != "u") return std::nullopt;
          {
            std::lock_guard lock(mu);
            versions.push_back(req.GetVersion());
          }
          // Counted before use, so the first answer is number 1.
          const int n = ++*answered;
          if (n == 8) return std::nullopt;
          // From the fifteenth on the answers are empty, so no further event can arrive and
          // disturb the exact comparison.
          return n < 15 ? int16_t{100} : int16_t{0};
        });
    // The short backoff lets the repeated failures pass well within the time pollUntil allows, and
    // without sessions every request names the partition again.
    std::vector<Opt> opts = {SeedBrokers({fb.Address(1)}), ConsumePartitions(parts("u", 0, 0)),
                             DisableFetchSessions(),
                             RetryBackoffFn([](int64_t) { return Duration(1ms); })};
    if (c.keep) opts.push_back(KeepRetryableFetchErrors());
    for (const Opt& o : testutil::debugOpts()) opts.push_back(o);
    auto made = NewClient(opts);
    ASSERT_TRUE(made.ok()) << made.error().message();
    std::shared_ptr<Client> cl = *made;
    const size_t want = c.want.size();
    polled p = pollUntil(*cl, [want](const polled& p) { return p.events.size() >= want; });
    EXPECT_EQ(p.events, c.want);
    testutil::run(cl->Close());
    // Closing the client does not stop the broker, whose handler may still append a version.
    // Declared last, the lock is released before the broker is destroyed.
    std::lock_guard lock(mu);
    ASSERT_FALSE(versions.empty());
    // Fetch requests carry topic IDs in place of names from version 13 on. A lower version would
    // mean that the ID rule had not been exercised.
    EXPECT_GE(*std::min_element(versions.begin(), versions.end()), 13) << "fetched by name";
  }
}

}  // namespace
}  // namespace zolvane::zir
