// The request sharders over three scripted nodes: how each kind splits, what failed pieces name,
// what stale routing retries, and what the merged answer holds. One table: each case scripts the
// nodes, issues a request and checks the pieces or the merge.

#include "zolvane/pkg/zir/sharders.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "kafkaproto/generated/add_partitions_to_txn_request.h"
#include "kafkaproto/generated/add_partitions_to_txn_response.h"
#include "kafkaproto/generated/alter_configs_request.h"
#include "kafkaproto/generated/alter_configs_response.h"
#include "kafkaproto/generated/alter_replica_log_dirs_request.h"
#include "kafkaproto/generated/alter_replica_log_dirs_response.h"
#include "kafkaproto/generated/api_versions_response.h"
#include "kafkaproto/generated/delete_records_request.h"
#include "kafkaproto/generated/delete_records_response.h"
#include "kafkaproto/generated/describe_configs_request.h"
#include "kafkaproto/generated/describe_configs_response.h"
#include "kafkaproto/generated/describe_groups_request.h"
#include "kafkaproto/generated/describe_groups_response.h"
#include "kafkaproto/generated/describe_log_dirs_request.h"
#include "kafkaproto/generated/describe_log_dirs_response.h"
#include "kafkaproto/generated/describe_producers_request.h"
#include "kafkaproto/generated/describe_producers_response.h"
#include "kafkaproto/generated/find_coordinator_request.h"
#include "kafkaproto/generated/find_coordinator_response.h"
#include "kafkaproto/generated/list_groups_request.h"
#include "kafkaproto/generated/list_groups_response.h"
#include "kafkaproto/generated/list_offsets_request.h"
#include "kafkaproto/generated/list_offsets_response.h"
#include "kafkaproto/generated/list_transactions_request.h"
#include "kafkaproto/generated/list_transactions_response.h"
#include "kafkaproto/generated/metadata_request.h"
#include "kafkaproto/generated/metadata_response.h"
#include "kafkaproto/generated/offset_fetch_request.h"
#include "kafkaproto/generated/offset_fetch_response.h"
#include "kafkaproto/generated/registry.h"
#include "kafkaproto/generated/write_txn_markers_request.h"
#include "kafkaproto/generated/write_txn_markers_response.h"
#include "zolvane/pkg/kerr/kerr.h"
#include "zolvane/pkg/zir/client_testutil.h"
#include "zolvane/pkg/zir/scripted_coordinator_testing.h"
#include "zolvane/testing/fake_broker.h"

namespace zolvane::zir {
namespace {

using namespace std::chrono_literals;
using testing::FakeBroker;
using testutil::run;
namespace kp = kafkaproto;

// One partition of the scripted metadata.
struct part {
  // A value of -1 scripts a partition that has no leader.
  int32_t leader;
  std::vector<int32_t> replicas;
  // Partition-level error code; the initializer lets most tables give just the leader and the
  // replicas.
  int16_t err = 0;
};
// The position in parts is the partition index, so the order of the entries matters. The topic's
// err is separate from those of its partitions and may come with an empty list.
struct topicMeta {
  std::string name;
  std::vector<part> parts;
  int16_t err = 0;
};

// Answers Metadata from the topics, for what a request names (an unknown name: code 3).
void scriptMetadata(FakeBroker& fb, std::vector<topicMeta> topics,
                    std::atomic<int>* asked = nullptr) {
  // Key 3 is Metadata. The handler runs long after this function returns, so it keeps its own copy
  // of the topics, but holds the broker by reference and the counter by pointer; both have to
  // outlive the handler's last call.
  fb.Handle(3, [&fb, topics, asked](int32_t, const kp::DecodedRequest& d) {
    if (asked) ++*asked;
    auto& req = dynamic_cast<kp::MetadataRequest&>(*d.request);
    auto resp = std::make_unique<kp::MetadataResponse>();
    resp->ControllerId = 1;
    // The node count is fixed at three and must agree with the FakeBroker the test body creates,
    // since Port is asked for each of these nodes.
    for (int32_t n = 1; n <= 3; ++n) {
      kp::MetadataResponse::MetadataResponseBroker b;
      b.NodeId = n;
      b.Host = "127.0.0.1";
      b.Port = fb.Port(n);
      resp->Brokers.push_back(b);
    }
    std::vector<std::string> wanted;
    // A null topic list asks for the whole script. A list that is present but empty leaves wanted
    // empty, and the answer then names brokers and no topics.
    if (req.Topics) {
      for (const auto& t : *req.Topics) wanted.push_back(t.Name.value_or(""));
    } else {
      for (const auto& t : topics) wanted.push_back(t.name);
    }
    for (const std::string& w : wanted) {
      kp::MetadataResponse::MetadataResponseTopic out;
      out.Name = w;
      auto it = std::find_if(topics.begin(), topics.end(),
                             [&](const topicMeta& t) { return t.name == w; });
      // The unknown name is still answered, with the code and no partitions, so the client can
      // tell it from a topic that was left out.
      if (it == topics.end()) {
        out.ErrorCode = 3;
      } else {
        out.ErrorCode = it->err;
        for (size_t p = 0; p < it->parts.size(); ++p) {
          kp::MetadataResponse::MetadataResponsePartition mp;
          mp.PartitionIndex = static_cast<int32_t>(p);
          mp.LeaderId = it->parts[p].leader;
          mp.ReplicaNodes = it->parts[p].replicas;
          mp.ErrorCode = it->parts[p].err;
          out.Partitions.push_back(mp);
        }
      }
      resp->Topics.push_back(out);
    }
    return resp;
  });
}

// ApiVersions of every node with some keys capped.
void capVersions(FakeBroker& fb, std::map<int16_t, int16_t> caps) {
  // Key 18 is ApiVersions. The answer lists the keys in the generated registry, so capping one key
  // leaves the others at their full range.
  fb.Handle(18, [caps](int32_t, const kp::DecodedRequest&) -> std::unique_ptr<kp::Response> {
    auto resp = std::make_unique<kp::ApiVersionsResponse>();
    for (int16_t key : kp::RequestKeys()) {
      std::unique_ptr<kp::Request> req = kp::NewRequest(key);
      kp::ApiVersionsResponse::ApiVersion v;
      v.ApiKey = key;
      v.MinVersion = req->MinVersion();
      // The cap replaces the maximum; it is not compared with the request's own range. A cap of
      // {9, 7} advertises OffsetFetch up to version 7.
      v.MaxVersion = caps.count(key) != 0 ? caps.at(key) : req->MaxVersion();
      resp->ApiKeys.push_back(v);
    }
    return resp;
  });
}

// The requests of a key the nodes received, decoded, with the node.
std::vector<std::pair<int32_t, std::unique_ptr<kp::Request>>> received(const FakeBroker& fb,
                                                                       int16_t key) {
  std::vector<std::pair<int32_t, std::unique_ptr<kp::Request>>> out;
  for (const auto& f : fb.Frames()) {
    if (f.key != key) continue;
    auto d = kp::DecodeRequest(f.frame);
    // A frame that does not decode is skipped silently, so the sizes the cases compare count
    // decoded requests and not raw frames.
    if (d.ok()) out.emplace_back(f.node, std::move(d->request));
  }
  return out;
}

// Returns a copy of the first shard with that node ID, or null if there is none, so a case has to
// test the pointer before using it. Unsent pieces have node ID -1.
std::shared_ptr<const ResponseShard> shardOf(const std::vector<ResponseShard>& shards,
                                             int32_t node) {
  for (const auto& s : shards) {
    if (s.Meta.NodeID == node) return std::make_shared<ResponseShard>(s);
  }
  return nullptr;
}

// Casts by reference, so a shard holding another request type throws std::bad_cast instead of
// yielding a null pointer.
template <class T>
T& req(const ResponseShard& s) {
  return dynamic_cast<T&>(*s.Req);
}

// One row of the table. The script sets up handlers before the client exists; the check then
// drives the client and makes the assertions.
struct shardCase {
  std::string name;
  // May be null when a case needs no handlers, as in the last one; the test body checks for that
  // before the call.
  std::function<void(FakeBroker&)> script;
  std::function<void(Client&, FakeBroker&)> check;
};

// The helper lambdas are locals of this function, and the rows run after it has returned. Rows
// that use a helper therefore capture by value with [=]; a reference capture would dangle.
std::vector<shardCase> cases() {
  std::vector<shardCase> out;

  // ---- Configuration and log directories ----

  auto describeConfigsEcho = [](FakeBroker& fb) {
    // Key 32. One result is returned per resource received, so the size of the merged answer shows
    // whether a resource was lost or sent twice.
    fb.Handle(32, [](int32_t, const kp::DecodedRequest& d) {
      auto& r = dynamic_cast<kp::DescribeConfigsRequest&>(*d.request);
      auto resp = std::make_unique<kp::DescribeConfigsResponse>();
      for (const auto& res : r.Resources) {
        kp::DescribeConfigsResponse::DescribeConfigsResult out;
        out.ResourceType = res.ResourceType;
        out.ResourceName = res.ResourceName;
        resp->Results.push_back(out);
      }
      return resp;
    });
  };
  auto resource = [](int8_t type, std::string name) {
    kp::DescribeConfigsRequest::DescribeConfigsResource r;
    r.ResourceType = type;
    r.ResourceName = std::move(name);
    return r;
  };
  auto names = [](const kp::DescribeConfigsRequest& r) {
    std::vector<std::string> out;
    for (const auto& res : r.Resources) out.push_back(res.ResourceName);
    return out;
  };

  out.push_back(
      {"DescribeConfigs: a broker resource to its broker, the rest together to any",
       describeConfigsEcho, [=](Client& cl, FakeBroker&) {
         auto r = std::make_shared<kp::DescribeConfigsRequest>();
         r->IncludeSynonyms = true;
         // Type 4 is a broker and type 2 a topic. Only \"3\" is a usable node ID: \"-1\" is
         // negative, \"abc\" is no number and \"t\" is not a broker resource, so those three share
         // the second piece in their original order.
         r->Resources = {resource(4, "3"), resource(4, "-1"), resource(4, "abc"), resource(2, "t")};
         std::vector<ResponseShard> shards = run(cl.RequestSharded(Context(), r));
         ASSERT_EQ(shards.size(), 2u);
         auto three = shardOf(shards, 3);
         ASSERT_TRUE(three);
         EXPECT_EQ(names(req<kp::DescribeConfigsRequest>(*three)), (std::vector<std::string>{"3"}));
         EXPECT_TRUE(req<kp::DescribeConfigsRequest>(*three).IncludeSynonyms);
         const ResponseShard& other = shards[0].Meta.NodeID == 3 ? shards[1] : shards[0];
         EXPECT_EQ(names(req<kp::DescribeConfigsRequest>(other)),
                   (std::vector<std::string>{"-1", "abc", "t"}));
         RequestResult merged = run(cl.Request(Context(), r));
         ASSERT_FALSE(merged.err);
         // Four results are one from the broker piece plus three from the shared piece.
         EXPECT_EQ(dynamic_cast<kp::DescribeConfigsResponse&>(*merged.resp).Results.size(), 4u);
       }});

  out.push_back({"DescribeConfigs: a broker logger to its broker, an overflowing name to any",
                 describeConfigsEcho, [=](Client& cl, FakeBroker&) {
                   auto r = std::make_shared<kp::DescribeConfigsRequest>();
                   // 2147483648 is 2^31, one more than the largest int32_t, so it cannot be a node
                   // ID. The name has to be treated as unroutable instead of wrapping to a
                   // negative number.
                   r->Resources = {resource(8, "2"), resource(4, "2147483648")};
                   std::vector<ResponseShard> shards = run(cl.RequestSharded(Context(), r));
                   ASSERT_EQ(shards.size(), 2u);
                   // The any-broker piece may have gone to node 2 too: tell the pieces apart by
                   // what they carry; the broker logger's went to node 2.
                   std::set<std::vector<std::string>> all = {
                       names(req<kp::DescribeConfigsRequest>(shards[0])),
                       names(req<kp::DescribeConfigsRequest>(shards[1]))};
                   EXPECT_EQ(all, (std::set<std::vector<std::string>>{{"2"}, {"2147483648"}}));
                   for (const auto& s : shards) {
                     if (names(req<kp::DescribeConfigsRequest>(s)) ==
                         std::vector<std::string>{"2"}) {
                       EXPECT_EQ(s.Meta.NodeID, 2);
                     }
                   }
                 }});

  out.push_back({"DescribeConfigs: only broker resources make no any-broker piece",
                 describeConfigsEcho, [=](Client& cl, FakeBroker&) {
                   auto r = std::make_shared<kp::DescribeConfigsRequest>();
                   r->Resources = {resource(4, "1"), resource(4, "2")};
                   std::vector<ResponseShard> shards = run(cl.RequestSharded(Context(), r));
                   // A third shard here would be an any-broker piece with no resources in it.
                   ASSERT_EQ(shards.size(), 2u);
                   EXPECT_EQ(shards[0].Meta.NodeID, 1);
                   EXPECT_EQ(shards[1].Meta.NodeID, 2);
                 }});

  out.push_back({"AlterConfigs and IncrementalAlterConfigs carry ValidateOnly into every piece",
                 [](FakeBroker& fb) {
                   // Key 33. An empty answer is enough, since the assertions look at the requests
                   // the pieces carried and not at any results.
                   fb.Handle(33, [](int32_t, const kp::DecodedRequest&) {
                     return std::make_unique<kp::AlterConfigsResponse>();
                   });
                 },
                 [](Client& cl, FakeBroker&) {
                   auto r = std::make_shared<kp::AlterConfigsRequest>();
                   r->ValidateOnly = true;
                   kp::AlterConfigsRequest::AlterConfigsResource a, b;
                   a.ResourceType = 4;
                   a.ResourceName = "1";
                   b.ResourceType = 2;
                   b.ResourceName = "t";
                   // The broker resource and the topic resource must part, which gives two pieces
                   // to compare. With a single piece the flag could survive simply because the
                   // request was passed on whole.
                   r->Resources = {a, b};
                   std::vector<ResponseShard> shards = run(cl.RequestSharded(Context(), r));
                   ASSERT_EQ(shards.size(), 2u);
                   for (const auto& s : shards) {
                     EXPECT_FALSE(s.Err) << s.Err.message();
                     EXPECT_TRUE(req<kp::AlterConfigsRequest>(s).ValidateOnly);
                     EXPECT_EQ(req<kp::AlterConfigsRequest>(s).Resources.size(), 1u);
                   }
                 }});

  auto logDirsEcho = [](FakeBroker& fb) {
    // One partition led by node 1 with replicas on all three nodes. The replica-based splits
    // should give three pieces, where a leader-based split would give one.
    scriptMetadata(fb, {{"rep", {{1, {1, 2, 3}}}}});
    // Key 34. The answer drops the directory and groups by topic, with one entry per partition
    // received.
    fb.Handle(34, [](int32_t, const kp::DecodedRequest& d) {
      auto& r = dynamic_cast<kp::AlterReplicaLogDirsRequest&>(*d.request);
      auto resp = std::make_unique<kp::AlterReplicaLogDirsResponse>();
      for (const auto& dir : r.Dirs) {
        for (const auto& t : dir.Topics) {
          kp::AlterReplicaLogDirsResponse::AlterReplicaLogDirTopicResult tr;
          tr.TopicName = t.Name;
          for (int32_t p : t.Partitions) {
            kp::AlterReplicaLogDirsResponse::AlterReplicaLogDirPartitionResult pr;
            pr.PartitionIndex = p;
            tr.Partitions.push_back(pr);
          }
          resp->Results.push_back(tr);
        }
      }
      return resp;
    });
    fb.Handle(35, [](int32_t node, const kp::DecodedRequest& d) {
      auto& r = dynamic_cast<kp::DescribeLogDirsRequest&>(*d.request);
      auto resp = std::make_unique<kp::DescribeLogDirsResponse>();
      kp::DescribeLogDirsResponse::DescribeLogDirsResult dir;
      dir.LogDir = "/data";
      // The size differs by node, 1000, 2000 and 3000, so the merge cannot find one total that
      // holds for the shared path.
      dir.TotalBytes = 1000 * node;
      // Node 2 alone reports an error for the directory, which lets the merge case check what
      // becomes of one failing answer among three.
      dir.ErrorCode = node == 2 ? 57 : 0;
      // Without a topic list the answer still has its directory entry, just with no topics in it.
      if (r.Topics) {
        for (const auto& t : *r.Topics) {
          kp::DescribeLogDirsResponse::DescribeLogDirsTopic topic;
          topic.Name = t.Topic;
          for (int32_t p : t.Partitions) {
            kp::DescribeLogDirsResponse::DescribeLogDirsPartition dp;
            dp.PartitionIndex = p;
            dp.PartitionSize = node;
            topic.Partitions.push_back(dp);
          }
          dir.Topics.push_back(topic);
        }
      }
      resp->Results.push_back(dir);
      return resp;
    });
  };
  auto alterDirs = [](std::string topic) {
    auto r = std::make_shared<kp::AlterReplicaLogDirsRequest>();
    r->Dirs.resize(1);
    r->Dirs[0].Path = "/data";
    r->Dirs[0].Topics.resize(1);
    r->Dirs[0].Topics[0].Name = std::move(topic);
    r->Dirs[0].Topics[0].Partitions = {0};
    return r;
  };

  out.push_back({"AlterReplicaLogDirs reaches every replica; the merge lists each answer",
                 logDirsEcho, [=](Client& cl, FakeBroker&) {
                   std::vector<ResponseShard> shards =
                       run(cl.RequestSharded(Context(), alterDirs("rep")));
                   // Partition 0 has replicas on nodes 1, 2 and 3, so the one partition asked for
                   // becomes three pieces, each with the same path and partition.
                   ASSERT_EQ(shards.size(), 3u);
                   for (int32_t n = 1; n <= 3; ++n) {
                     auto s = shardOf(shards, n);
                     ASSERT_TRUE(s) << n;
                     const auto& d = req<kp::AlterReplicaLogDirsRequest>(*s).Dirs;
                     ASSERT_EQ(d.size(), 1u);
                     EXPECT_EQ(d[0].Path, "/data");
                     EXPECT_EQ(d[0].Topics[0].Partitions, (std::vector<int32_t>{0}));
                   }
                   RequestResult merged = run(cl.Request(Context(), alterDirs("rep")));
                   ASSERT_FALSE(merged.err);
                   auto& m = dynamic_cast<kp::AlterReplicaLogDirsResponse&>(*merged.resp);
                   ASSERT_EQ(m.Results.size(), 1u);
                   // Partition 0 appears three times, once per replica. The results are joined by
                   // topic but not reduced by partition, so an error on one replica would stay
                   // visible.
                   EXPECT_EQ(m.Results[0].Partitions.size(), 3u);
                 }});

  out.push_back(
      {"AlterReplicaLogDirs of a missing topic fails that piece unsent", logDirsEcho,
       [=](Client& cl, FakeBroker& fb) {
         // The topic is not in the script, so Metadata answers it with code 3 and no replicas are
         // known.
         RequestResult merged = run(cl.Request(Context(), alterDirs("nope")));
         EXPECT_TRUE(vt::core::Is(merged.err, kerr::UnknownTopicOrPartition()));
         std::vector<ResponseShard> shards = run(cl.RequestSharded(Context(), alterDirs("nope")));
         ASSERT_EQ(shards.size(), 1u);
         EXPECT_EQ(shards[0].Meta.NodeID, -1);
         EXPECT_EQ(req<kp::AlterReplicaLogDirsRequest>(shards[0]).Dirs[0].Topics[0].Name, "nope");
         // Neither the merged nor the sharded call may have put an AlterReplicaLogDirs frame on
         // the wire; the error comes from the split alone.
         EXPECT_TRUE(received(fb, 34).empty());
       }});

  out.push_back(
      {"DescribeLogDirs: no topics to every broker, an empty list to one, topics to "
       "their replicas, one path merged",
       logDirsEcho, [=](Client& cl, FakeBroker&) {
         auto all = std::make_shared<kp::DescribeLogDirsRequest>();
         // Null and empty are different requests. Null asks about everything and goes to the three
         // brokers; the empty list set up by emplace below asks about nothing and needs just one
         // answer.
         all->Topics.reset();
         EXPECT_EQ(run(cl.RequestSharded(Context(), all)).size(), 3u);
         auto none = std::make_shared<kp::DescribeLogDirsRequest>();
         none->Topics.emplace();
         EXPECT_EQ(run(cl.RequestSharded(Context(), none)).size(), 1u);
         auto some = std::make_shared<kp::DescribeLogDirsRequest>();
         some->Topics.emplace();
         some->Topics->resize(1);
         (*some->Topics)[0].Topic = "rep";
         (*some->Topics)[0].Partitions = {0};
         // Partition 0 of rep lives on three nodes, so naming it reaches each of them.
         EXPECT_EQ(run(cl.RequestSharded(Context(), some)).size(), 3u);
         RequestResult merged = run(cl.Request(Context(), some));
         ASSERT_FALSE(merged.err);
         auto& m = dynamic_cast<kp::DescribeLogDirsResponse&>(*merged.resp);
         ASSERT_EQ(m.Results.size(), 1u);
         EXPECT_EQ(m.Results[0].LogDir, "/data");
         EXPECT_EQ(m.Results[0].ErrorCode, 0);
         // The nodes reported 1000, 2000 and 3000 for the same path. The merge is expected to give
         // -1, not a sum of 6000 or one node's figure.
         EXPECT_EQ(m.Results[0].TotalBytes, -1);
         EXPECT_EQ(m.Results[0].UsableBytes, -1);
         ASSERT_EQ(m.Results[0].Topics.size(), 1u);
         // The partition is listed once for each replica that reported it.
         EXPECT_EQ(m.Results[0].Topics[0].Partitions.size(), 3u);
       }});

  // ---- Partition leaders ----

  auto leaders = [](FakeBroker& fb, std::atomic<int>* asked = nullptr) {
    // In t, partition p is led by node p + 1. The topic nl has a partition without a leader, and
    // gone has a topic-level code 3 with no partitions, so a case picks the routing result it
    // wants by topic name.
    scriptMetadata(
        fb, {{"t", {{1, {1}}, {2, {2}}, {3, {3}}}}, {"nl", {{-1, {1}}}}, {"gone", {}, 3}}, asked);
  };

  out.push_back({"DescribeProducers of a leaderless partition fails in the broker lookup",
                 [=](FakeBroker& fb) { leaders(fb); },
                 [](Client& cl, FakeBroker&) {
                   // No handler for this request is scripted, as the piece has to fail before
                   // anything is sent.
                   auto r = std::make_shared<kp::DescribeProducersRequest>();
                   r->Topics.resize(1);
                   r->Topics[0].Name = "nl";
                   r->Topics[0].PartitionIndexes = {0};
                   std::vector<ResponseShard> shards = run(cl.RequestSharded(Context(), r));
                   ASSERT_EQ(shards.size(), 1u);
                   EXPECT_EQ(shards[0].Meta.NodeID, -1);
                   // The error is the client's own unknown-broker error and not a Kafka no-leader
                   // code. The split lets leader -1 through for this request, so the failure
                   // appears when that node is looked up.
                   EXPECT_TRUE(vt::core::Is(shards[0].Err, errUnknownBroker()));
                 }});

  out.push_back(
      {"WriteTxnMarkers folds markers of one producer, epoch, result and coordinator "
       "epoch; a different coordinator epoch stays apart",
       [=](FakeBroker& fb) {
         leaders(fb);
         // Key 27. One marker result is returned per marker received, so folded markers answer
         // once but with the partitions of both.
         fb.Handle(27, [](int32_t, const kp::DecodedRequest& d) {
           auto& r = dynamic_cast<kp::WriteTxnMarkersRequest&>(*d.request);
           auto resp = std::make_unique<kp::WriteTxnMarkersResponse>();
           for (const auto& m : r.Markers) {
             kp::WriteTxnMarkersResponse::WritableTxnMarkerResult mr;
             mr.ProducerId = m.ProducerId;
             for (const auto& t : m.Topics) {
               kp::WriteTxnMarkersResponse::WritableTxnMarkerTopicResult tr;
               tr.Name = t.Name;
               for (int32_t p : t.PartitionIndexes) {
                 kp::WriteTxnMarkersResponse::WritableTxnMarkerPartitionResult pr;
                 pr.PartitionIndex = p;
                 tr.Partitions.push_back(pr);
               }
               mr.Topics.push_back(tr);
             }
             resp->Markers.push_back(mr);
           }
           return resp;
         });
       },
       [](Client& cl, FakeBroker& fb) {
         auto r = std::make_shared<kp::WriteTxnMarkersRequest>();
         auto marker = [](int32_t coordEpoch) {
           kp::WriteTxnMarkersRequest::WritableTxnMarker m;
           m.ProducerId = 7;
           m.ProducerEpoch = 1;
           m.TransactionResult = true;
           m.CoordinatorEpoch = coordEpoch;
           m.Topics.resize(1);
           m.Topics[0].Name = "t";
           m.Topics[0].PartitionIndexes = {0};
           return m;
         };
         // The first two markers have equal keys and fold into one; the third differs in its
         // coordinator epoch alone. All of them name t/0, led by node 1, so one request must carry
         // the two remaining markers.
         r->Markers = {marker(5), marker(5), marker(6)};
         RequestResult merged = run(cl.Request(Context(), r));
         ASSERT_FALSE(merged.err) << merged.err.message();
         auto sent = received(fb, 27);
         ASSERT_EQ(sent.size(), 1u);
         auto& w = dynamic_cast<kp::WriteTxnMarkersRequest&>(*sent[0].second);
         ASSERT_EQ(w.Markers.size(), 2u);
         std::set<int32_t> epochs;
         for (const auto& m : w.Markers) {
           epochs.insert(m.CoordinatorEpoch);
           EXPECT_EQ(m.ProducerId, 7);
         }
         EXPECT_EQ(epochs, (std::set<int32_t>{5, 6}));
         auto& m = dynamic_cast<kp::WriteTxnMarkersResponse&>(*merged.resp);
         ASSERT_EQ(m.Markers.size(), 1u);  // by producer ID
         // The folded marker carries partition 0 twice and the epoch-6 marker carries it once. The
         // merge joins them under producer 7 without removing repeats, which makes three results.
         EXPECT_EQ(m.Markers[0].Topics[0].Partitions.size(), 3u);
       }});

  auto deleteRecords = [](std::vector<int32_t> parts, std::string topic = "t") {
    auto r = std::make_shared<kp::DeleteRecordsRequest>();
    // An unusual value, so that finding it in each piece shows it was copied from this request.
    r->TimeoutMs = 777;
    r->Topics.resize(1);
    r->Topics[0].Name = std::move(topic);
    for (int32_t p : parts) {
      kp::DeleteRecordsRequest::DeleteRecordsPartition dp;
      dp.PartitionIndex = p;
      dp.Offset = 10;
      r->Topics[0].Partitions.push_back(dp);
    }
    return r;
  };
  auto deleteRecordsEcho = [](FakeBroker& fb, std::atomic<int>* notLeaderOnce) {
    // Key 21. With a null counter this is a plain echo of the partitions. With a counter, one
    // answer for partition 1 carries the stale-routing code.
    fb.Handle(21, [notLeaderOnce](int32_t, const kp::DecodedRequest& d) {
      auto& r = dynamic_cast<kp::DeleteRecordsRequest&>(*d.request);
      auto resp = std::make_unique<kp::DeleteRecordsResponse>();
      for (const auto& t : r.Topics) {
        kp::DeleteRecordsResponse::DeleteRecordsTopicResult tr;
        tr.Name = t.Name;
        for (const auto& p : t.Partitions) {
          kp::DeleteRecordsResponse::DeleteRecordsPartitionResult pr;
          pr.PartitionIndex = p.PartitionIndex;
          pr.LowWatermark = p.Offset;
          // The order of the tests matters: the counter moves only when partition 1 is seen. The
          // first request holding it gets code 6 and later ones succeed, whatever arrives for
          // partition 0 in between.
          if (notLeaderOnce && p.PartitionIndex == 1 && notLeaderOnce->fetch_add(1) == 0) {
            pr.ErrorCode = 6;  // NOT_LEADER_FOR_PARTITION
          }
          tr.Partitions.push_back(pr);
        }
        resp->Topics.push_back(tr);
      }
      return resp;
    });
  };

  out.push_back(
      {"DeleteRecords splits by leader, keeps the time-out, fails an unknown partition "
       "and a topic in error without sending them",
       [=](FakeBroker& fb) {
         leaders(fb);
         deleteRecordsEcho(fb, nullptr);
       },
       [=](Client& cl, FakeBroker& fb) {
         // Partitions 0, 1 and 2 go to nodes 1, 2 and 3. The script has no partition 5, so it
         // makes the fourth piece, which fails unsent.
         std::vector<ResponseShard> shards =
             run(cl.RequestSharded(Context(), deleteRecords({0, 1, 2, 5})));
         ASSERT_EQ(shards.size(), 4u);
         // The shards come back with node -1 first, although the sharder appends failed pieces
         // after the routed ones. From here on, index n is also node n, which the loop below
         // relies on.
         EXPECT_EQ(shards[0].Meta.NodeID, -1);
         EXPECT_TRUE(vt::core::Is(shards[0].Err, kerr::UnknownTopicOrPartition()));
         EXPECT_EQ(req<kp::DeleteRecordsRequest>(shards[0]).Topics[0].Partitions[0].PartitionIndex,
                   5);
         for (int32_t n = 1; n <= 3; ++n) {
           EXPECT_EQ(req<kp::DeleteRecordsRequest>(shards[n]).TimeoutMs, 777);
           EXPECT_FALSE(shards[n].Err);
         }
         std::vector<ResponseShard> gone =
             run(cl.RequestSharded(Context(), deleteRecords({0, 1}, "gone")));
         // Both partitions meet the same topic error, so they share one failed piece instead of
         // making two.
         ASSERT_EQ(gone.size(), 1u);
         EXPECT_TRUE(vt::core::Is(gone[0].Err, kerr::UnknownTopicOrPartition()));
         EXPECT_EQ(req<kp::DeleteRecordsRequest>(gone[0]).Topics[0].Partitions.size(), 2u);
         // Looks at what the nodes received over both calls: neither the topic gone nor partition
         // 5 may be there.
         for (const auto& r : received(fb, 21)) {
           for (const auto& t : dynamic_cast<kp::DeleteRecordsRequest&>(*r.second).Topics) {
             EXPECT_EQ(t.Name, "t");
             for (const auto& p : t.Partitions) EXPECT_NE(p.PartitionIndex, 5);
           }
         }
       }});

  out.push_back(
      {"A topic in error stays cached: the next request within the minimum age asks "
       "no metadata",
       [=](FakeBroker& fb) {
         static std::atomic<int> asked;
         asked = 0;
         leaders(fb, &asked);
         deleteRecordsEcho(fb, nullptr);
       },
       [=](Client& cl, FakeBroker& fb) {
         // Counts Metadata frames at the nodes, so a lookup the client makes for any reason would
         // show up.
         auto count = [&] {
           int n = 0;
           for (const auto& f : fb.Frames()) n += f.key == 3 ? 1 : 0;
           return n;
         };
         run(cl.RequestSharded(Context(), deleteRecords({0}, "gone")));
         // Taken after the first request, so the lookup that filled the cache is not held against
         // the second one.
         int before = count();
         std::vector<ResponseShard> again =
             run(cl.RequestSharded(Context(), deleteRecords({0}, "gone")));
         // The second request must fail from the cached topic error alone. An unchanged count
         // shows that a topic in error is kept in the cache like a good one.
         EXPECT_EQ(count(), before);
         ASSERT_EQ(again.size(), 1u);
         EXPECT_TRUE(vt::core::Is(again[0].Err, kerr::UnknownTopicOrPartition()));
       }});

  out.push_back(
      {"NOT_LEADER_FOR_PARTITION drops the cached topic and the piece is split and "
       "sent again",
       [=](FakeBroker& fb) {
         leaders(fb);
         // Static because the handler keeps a pointer to the counter after this script lambda has
         // returned. It is reset by assignment, since the initial zero of a static applies just
         // once per process.
         static std::atomic<int> once;
         once = 0;
         deleteRecordsEcho(fb, &once);
       },
       [=](Client& cl, FakeBroker& fb) {
         // Partition 0 goes to node 1 and partition 1 to node 2. Node 2 answers code 6, onResp
         // drops t from the cache, and partition 1 is split again with fresh metadata and succeeds
         // on the second try.
         RequestResult merged = run(cl.Request(Context(), deleteRecords({0, 1})));
         ASSERT_FALSE(merged.err) << merged.err.message();
         auto& m = dynamic_cast<kp::DeleteRecordsResponse&>(*merged.resp);
         ASSERT_EQ(m.Topics.size(), 1u);
         std::set<int32_t> ok;
         for (const auto& p : m.Topics[0].Partitions) {
           // The stale answer must not leak into the merge: partition 1 shows its second result,
           // with code 0.
           EXPECT_EQ(p.ErrorCode, 0) << p.PartitionIndex;
           ok.insert(p.PartitionIndex);
         }
         EXPECT_EQ(ok, (std::set<int32_t>{0, 1}));
         int metadata = 0;
         for (const auto& f : fb.Frames()) metadata += f.key == 3 ? 1 : 0;
         EXPECT_EQ(metadata, 2);  // the first lookup and the one after the drop
       }});

  // ---- Coordinators ----

  auto describeGroupsEcho = [](FakeBroker& fb) {
    // Key 15. Each group asked for is answered by name alone, which is enough to count the groups
    // in the merge.
    fb.Handle(15, [](int32_t, const kp::DecodedRequest& d) {
      auto& r = dynamic_cast<kp::DescribeGroupsRequest&>(*d.request);
      auto resp = std::make_unique<kp::DescribeGroupsResponse>();
      for (const auto& g : r.Groups) {
        kp::DescribeGroupsResponse::DescribedGroup dg;
        dg.GroupId = g;
        resp->Groups.push_back(dg);
      }
      return resp;
    });
  };

  out.push_back(
      {"DescribeGroups by coordinator; a lookup failed with a Kafka error fails every "
       "group that met it",
       [=](FakeBroker& fb) {
         // A positive number is the coordinator's node; a negative one is a Kafka error code with
         // its sign changed, so -30 makes the lookup fail with GROUP_AUTHORIZATION_FAILED.
         scriptCoordinators(fb, {{"g1", 1}, {"g2", 2}, {"g3", 2}, {"d1", -30}, {"d2", -30}});
         describeGroupsEcho(fb);
       },
       [](Client& cl, FakeBroker&) {
         auto r = std::make_shared<kp::DescribeGroupsRequest>();
         r->IncludeAuthorizedOperations = true;
         r->Groups = {"g1", "d1", "g2", "g3", "d2"};
         std::vector<ResponseShard> shards = run(cl.RequestSharded(Context(), r));
         // Five groups make three pieces: d1 and d2 fail together, g1 goes to node 1, and g2 and
         // g3 share node 2. Within a piece the groups keep the order of the request.
         ASSERT_EQ(shards.size(), 3u);
         EXPECT_EQ(shards[0].Meta.NodeID, -1);
         EXPECT_TRUE(vt::core::Is(shards[0].Err, kerr::GroupAuthorizationFailed()));
         EXPECT_EQ(req<kp::DescribeGroupsRequest>(shards[0]).Groups,
                   (std::vector<std::string>{"d1", "d2"}));
         EXPECT_EQ(req<kp::DescribeGroupsRequest>(shards[1]).Groups,
                   (std::vector<std::string>{"g1"}));
         EXPECT_EQ(req<kp::DescribeGroupsRequest>(shards[2]).Groups,
                   (std::vector<std::string>{"g2", "g3"}));
         EXPECT_TRUE(req<kp::DescribeGroupsRequest>(shards[2]).IncludeAuthorizedOperations);
         RequestResult merged = run(cl.Request(Context(), r));
         // The merge returns an error and a response at once. A caller that stops at the error
         // would miss the three groups that were described.
         EXPECT_TRUE(vt::core::Is(merged.err, kerr::GroupAuthorizationFailed()));
         EXPECT_EQ(dynamic_cast<kp::DescribeGroupsResponse&>(*merged.resp).Groups.size(), 3u);
       }});

  out.push_back(
      {"OffsetFetch in the single-group form on a version-7 coordinator: both forms "
       "filled",
       [](FakeBroker& fb) {
         // OffsetFetch takes a list of groups from version 8 on, so a cap of 7 forces the
         // single-group form on the wire.
         capVersions(fb, {{9, 7}});
         scriptCoordinators(fb, {{"one", 2}});
         fb.Handle(9, [](int32_t, const kp::DecodedRequest& d) {
           auto& r = dynamic_cast<kp::OffsetFetchRequest&>(*d.request);
           auto resp = std::make_unique<kp::OffsetFetchResponse>();
           resp->Topics.resize(1);
           resp->Topics[0].Name = (*r.Topics)[0].Name;
           resp->Topics[0].Partitions.resize(1);
           resp->Topics[0].Partitions[0].CommittedOffset = 42;
           return resp;
         });
       },
       [](Client& cl, FakeBroker& fb) {
         auto r = std::make_shared<kp::OffsetFetchRequest>();
         r->GroupId = "one";
         // Dereferences the optional without emplacing it, so it depends on a new request having a
         // topic list that is present.
         r->Topics->resize(1);
         (*r->Topics)[0].Name = "t";
         (*r->Topics)[0].PartitionIndexes = {0};
         RequestResult merged = run(cl.Request(Context(), r));
         ASSERT_FALSE(merged.err) << merged.err.message();
         auto& m = dynamic_cast<kp::OffsetFetchResponse&>(*merged.resp);
         EXPECT_EQ(m.GetVersion(), 7);
         // The node filled the top-level topics alone, as version 7 has no group list. The Groups
         // entry must therefore have been built by the client, under the group ID of the request.
         ASSERT_EQ(m.Groups.size(), 1u);
         EXPECT_EQ(m.Groups[0].GroupId, "one");
         EXPECT_EQ(m.Groups[0].Topics[0].Partitions[0].CommittedOffset, 42);
         ASSERT_EQ(m.Topics.size(), 1u);
         EXPECT_EQ(m.Topics[0].Partitions[0].CommittedOffset, 42);
         auto sent = received(fb, 9);
         ASSERT_EQ(sent.size(), 1u);
         // The coordinator scripted for the group is node 2.
         EXPECT_EQ(sent[0].first, 2);
       }});

  out.push_back(
      {"OffsetFetch below version 2 with NOT_COORDINATOR on its first partition looks "
       "the coordinator up again",
       [](FakeBroker& fb) {
         // OffsetFetch gained its top-level error code in version 2. With a cap of 1 a coordinator
         // error can be seen only on a partition, so the client has to look there. FindCoordinator
         // is capped at 2, which has no key list.
         capVersions(fb, {{9, 1}, {10, 2}});
         static std::atomic<int> asked;
         asked = 0;
         scriptCoordinators(fb, {{"old", 3}}, &asked);
         // The first answer of each run carries NOT_COORDINATOR.
         auto n = std::make_shared<std::atomic<int>>(0);
         fb.Handle(9, [n](int32_t, const kp::DecodedRequest&) {
           auto resp = std::make_unique<kp::OffsetFetchResponse>();
           resp->Topics.resize(1);
           resp->Topics[0].Name = "t";
           resp->Topics[0].Partitions.resize(1);
           // Code 16 is NOT_COORDINATOR. The first answer alone carries it, so a client that looks
           // up the coordinator again succeeds on its second fetch.
           if (n->fetch_add(1) == 0) resp->Topics[0].Partitions[0].ErrorCode = 16;
           return resp;
         });
       },
       [](Client& cl, FakeBroker& fb) {
         auto r = std::make_shared<kp::OffsetFetchRequest>();
         r->GroupId = "old";
         r->Topics->resize(1);
         (*r->Topics)[0].Name = "t";
         (*r->Topics)[0].PartitionIndexes = {0};
         RequestResult merged = run(cl.Request(Context(), r));
         ASSERT_FALSE(merged.err) << merged.err.message();
         EXPECT_EQ(
             dynamic_cast<kp::OffsetFetchResponse&>(*merged.resp).Topics[0].Partitions[0].ErrorCode,
             0);
         // Two lookups and two fetches: the first pair ends in code 16, the second in the clean
         // answer. One lookup here would mean the cached coordinator was used again.
         EXPECT_EQ(received(fb, 10).size(), 2u);
         EXPECT_EQ(received(fb, 9).size(), 2u);
       }});

  out.push_back(
      {"FindCoordinator: repeated keys sent once, pinned at version 4; the caller's list "
       "unchanged",
       [](FakeBroker& fb) {
         scriptCoordinators(fb, {{"a", 1}, {"b", 2}});
       },
       [](Client& cl, FakeBroker& fb) {
         auto r = std::make_shared<kp::FindCoordinatorRequest>();
         // The repeated key stands for a caller that gathered keys without removing duplicates.
         r->CoordinatorKeys = {"a", "a", "b"};
         RequestResult merged = run(cl.Request(Context(), r));
         ASSERT_FALSE(merged.err);
         // Duplicates must be removed on a copy. The caller still holds this request, and
         // rewriting its list would change an object it may send again.
         EXPECT_EQ(r->CoordinatorKeys, (std::vector<std::string>{"a", "a", "b"}));
         auto sent = received(fb, 10);
         ASSERT_EQ(sent.size(), 1u);
         auto& fc = dynamic_cast<kp::FindCoordinatorRequest&>(*sent[0].second);
         // Version 4 is the first to take a list of keys; below it a request can name only one.
         EXPECT_GE(fc.GetVersion(), 4);
         std::set<std::string> keys(fc.CoordinatorKeys.begin(), fc.CoordinatorKeys.end());
         EXPECT_EQ(keys, (std::set<std::string>{"a", "b"}));
         // Needed beside the set comparison, which would also pass if a key had been sent twice.
         EXPECT_EQ(fc.CoordinatorKeys.size(), 2u);
         EXPECT_EQ(dynamic_cast<kp::FindCoordinatorResponse&>(*merged.resp).Coordinators.size(),
                   2u);
       }});

  out.push_back({"FindCoordinator of one key at version 3: the answer gains a Coordinators entry",
                 [](FakeBroker& fb) {
                   // At version 3 the request has a single key and the answer puts the coordinator
                   // in top-level fields.
                   capVersions(fb, {{10, 3}});
                   scriptCoordinators(fb, {{"solo", 3}});
                 },
                 [](Client& cl, FakeBroker& fb) {
                   auto r = std::make_shared<kp::FindCoordinatorRequest>();
                   r->Key = "solo";
                   RequestResult merged = run(cl.Request(Context(), r));
                   ASSERT_FALSE(merged.err);
                   auto& m = dynamic_cast<kp::FindCoordinatorResponse&>(*merged.resp);
                   // The broker cannot send this list at version 3, so the client adds the entry.
                   // The top-level node ID is kept as well, so callers may read either form.
                   ASSERT_EQ(m.Coordinators.size(), 1u);
                   EXPECT_EQ(m.Coordinators[0].Key, "solo");
                   EXPECT_EQ(m.Coordinators[0].NodeId, 3);
                   EXPECT_EQ(m.NodeId, 3);
                   auto sent = received(fb, 10);
                   ASSERT_EQ(sent.size(), 1u);
                   EXPECT_EQ(sent[0].second->GetVersion(), 3);
                 }});

  auto txn = [](std::string id, std::string topic) {
    kp::AddPartitionsToTxnRequest::AddPartitionsToTxnTransaction t;
    t.TransactionalId = std::move(id);
    t.ProducerId = 9;
    t.Topics.resize(1);
    t.Topics[0].Name = std::move(topic);
    // Two partitions per topic, so the cases can check that a code or result reaches more than the
    // first one.
    t.Topics[0].Partitions = {0, 1};
    return t;
  };
  // Builds a handler for AddPartitionsToTxn. A non-zero topCode leaves both result lists empty, so
  // any partition results a case then sees were filled in by the client.
  auto addPartitionsAnswer = [](int16_t partitionCode, int16_t topCode) {
    return [partitionCode, topCode](int32_t, const kp::DecodedRequest& d) {
      auto& r = dynamic_cast<kp::AddPartitionsToTxnRequest&>(*d.request);
      auto resp = std::make_unique<kp::AddPartitionsToTxnResponse>();
      resp->ErrorCode = topCode;
      auto results =
          [&](const std::vector<kp::AddPartitionsToTxnRequest::AddPartitionsToTxnTopic>& ts) {
            std::vector<kp::AddPartitionsToTxnResponse::AddPartitionsToTxnTopicResult> out;
            for (const auto& t : ts) {
              kp::AddPartitionsToTxnResponse::AddPartitionsToTxnTopicResult tr;
              tr.Name = t.Name;
              for (int32_t p : t.Partitions) {
                kp::AddPartitionsToTxnResponse::AddPartitionsToTxnPartitionResult pr;
                pr.PartitionIndex = p;
                pr.PartitionErrorCode = partitionCode;
                tr.ResultsByPartition.push_back(pr);
              }
              out.push_back(tr);
            }
            return out;
          };
      // Up to version 3 the request holds one transaction in its top-level fields; from version 4
      // on it holds a list. The handler answers in the form that matches the version it was sent.
      if (d.header.header.api_version <= 3) {
        if (topCode == 0) resp->ResultsByTopicV3AndBelow = results(r.V3AndBelowTopics);
      } else if (topCode == 0) {
        for (const auto& t : r.Transactions) {
          kp::AddPartitionsToTxnResponse::AddPartitionsToTxnResult res;
          res.TransactionalId = t.TransactionalId;
          res.TopicResults = results(t.Topics);
          resp->ResultsByTransaction.push_back(res);
        }
      }
      return resp;
    };
  };

  out.push_back(
      {"AddPartitionsToTxn below version 4: CONCURRENT_TRANSACTIONS reaches the caller "
       "in both forms, no error",
       [=](FakeBroker& fb) {
         capVersions(fb, {{24, 3}});
         scriptCoordinators(fb, {{"tx", 2}});
         // Key 24 with code 51 on each partition and no top-level code.
         fb.Handle(24, addPartitionsAnswer(51, 0));
       },
       [=](Client& cl, FakeBroker&) {
         auto r = std::make_shared<kp::AddPartitionsToTxnRequest>();
         r->V3AndBelowTransactionalId = "tx";
         r->V3AndBelowTopics = txn("tx", "t").Topics;
         RequestResult merged = run(cl.Request(Context(), r));
         // Code 51 on the partitions is a result for the caller to read, not a failure of the
         // request, so the merge must report no error.
         ASSERT_FALSE(merged.err) << merged.err.message();
         auto& m = dynamic_cast<kp::AddPartitionsToTxnResponse&>(*merged.resp);
         // The node answered in the top-level form. The entry by transaction is added by the
         // client, which takes the ID from the request because the version-3 answer has none.
         ASSERT_EQ(m.ResultsByTransaction.size(), 1u);
         EXPECT_EQ(m.ResultsByTransaction[0].TransactionalId, "tx");
         EXPECT_EQ(
             m.ResultsByTransaction[0].TopicResults[0].ResultsByPartition[1].PartitionErrorCode,
             51);
         ASSERT_EQ(m.ResultsByTopicV3AndBelow.size(), 1u);
         EXPECT_EQ(m.ResultsByTopicV3AndBelow[0].ResultsByPartition.size(), 2u);
       }});

  out.push_back(
      {"AddPartitionsToTxn with a top-level code: every partition of the request's "
       "top-level topics carries it",
       [=](FakeBroker& fb) {
         // Both transactions have node 1 as coordinator and versions are not capped, so they
         // travel as one piece.
         scriptCoordinators(fb, {{"tx", 1}, {"ty", 1}});
         fb.Handle(24, addPartitionsAnswer(0, 47));
       },
       [=](Client& cl, FakeBroker&) {
         auto r = std::make_shared<kp::AddPartitionsToTxnRequest>();
         r->Transactions = {txn("tx", "t"), txn("ty", "u")};
         std::vector<ResponseShard> shards = run(cl.RequestSharded(Context(), r));
         ASSERT_EQ(shards.size(), 1u);
         ASSERT_FALSE(shards[0].Err);
         auto& resp = dynamic_cast<kp::AddPartitionsToTxnResponse&>(*shards[0].Resp);
         EXPECT_EQ(resp.ErrorCode, 47);
         EXPECT_GE(resp.GetVersion(), 4);
         // The node sent no partition results, so these come from the client. Just t is listed,
         // the topic of the first transaction; u from the second is not expected in the top-level
         // form.
         ASSERT_EQ(resp.ResultsByTopicV3AndBelow.size(), 1u);
         EXPECT_EQ(resp.ResultsByTopicV3AndBelow[0].Name, "t");
         ASSERT_EQ(resp.ResultsByTopicV3AndBelow[0].ResultsByPartition.size(), 2u);
         for (const auto& p : resp.ResultsByTopicV3AndBelow[0].ResultsByPartition) {
           EXPECT_EQ(p.PartitionErrorCode, 47);
         }
       }});

  out.push_back(
      {"AddPartitionsToTxn with two transactions on a coordinator below version 4 is "
       "split, one transaction per request",
       [=](FakeBroker& fb) {
         capVersions(fb, {{24, 3}});
         // One shared coordinator, so only the version limit can separate the two transactions. At
         // version 4 or above they would fit in one request.
         scriptCoordinators(fb, {{"tx1", 2}, {"tx2", 2}});
         fb.Handle(24, addPartitionsAnswer(0, 0));
       },
       [=](Client& cl, FakeBroker& fb) {
         auto r = std::make_shared<kp::AddPartitionsToTxnRequest>();
         r->Transactions = {txn("tx1", "t"), txn("tx2", "u")};
         RequestResult merged = run(cl.Request(Context(), r));
         ASSERT_FALSE(merged.err) << merged.err.message();
         auto sent = received(fb, 24);
         // Version 3 has room for a single transactional ID, so two transactions need two requests
         // to node 2.
         ASSERT_EQ(sent.size(), 2u);
         std::set<std::string> ids;
         for (const auto& s : sent) {
           auto& a = dynamic_cast<kp::AddPartitionsToTxnRequest&>(*s.second);
           EXPECT_LE(a.GetVersion(), 3);
           ids.insert(a.V3AndBelowTransactionalId);
         }
         EXPECT_EQ(ids, (std::set<std::string>{"tx1", "tx2"}));
         // The two answers, each in the old form, end up as two entries by transaction.
         EXPECT_EQ(dynamic_cast<kp::AddPartitionsToTxnResponse&>(*merged.resp)
                       .ResultsByTransaction.size(),
                   2u);
       }});

  // ---- Every broker ----

  out.push_back(
      {"ListGroups and ListTransactions reach every broker; filters gathered once each",
       [](FakeBroker& fb) {
         fb.Handle(16, [](int32_t node, const kp::DecodedRequest&) {
           auto resp = std::make_unique<kp::ListGroupsResponse>();
           resp->Groups.resize(1);
           // The name depends on the node, so the set of names in the merge shows which nodes were
           // asked.
           resp->Groups[0].GroupId = "g" + std::to_string(node);
           return resp;
         });
         fb.Handle(66, [](int32_t node, const kp::DecodedRequest&) {
           auto resp = std::make_unique<kp::ListTransactionsResponse>();
           // Nodes 1 and 3 send B1, node 2 sends B0, and each of them sends Bogus. Six strings
           // arrive, of which three differ.
           resp->UnknownStateFilters = {"Bogus", "B" + std::to_string(node % 2)};
           return resp;
         });
       },
       [](Client& cl, FakeBroker&) {
         RequestResult groups =
             run(cl.Request(Context(), std::make_shared<kp::ListGroupsRequest>()));
         ASSERT_FALSE(groups.err);
         std::set<std::string> got;
         for (const auto& g : dynamic_cast<kp::ListGroupsResponse&>(*groups.resp).Groups) {
           got.insert(g.GroupId);
         }
         EXPECT_EQ(got, (std::set<std::string>{"g1", "g2", "g3"}));
         RequestResult txns =
             run(cl.Request(Context(), std::make_shared<kp::ListTransactionsRequest>()));
         ASSERT_FALSE(txns.err);
         auto filters = dynamic_cast<kp::ListTransactionsResponse&>(*txns.resp).UnknownStateFilters;
         // Sorted first, so the case does not depend on the order in which the answers are merged.
         // As a vector is compared, a repeated filter would still fail it.
         std::sort(filters.begin(), filters.end());
         EXPECT_EQ(filters, (std::vector<std::string>{"B0", "B1", "Bogus"}));
       }});

  out.push_back({"ListGroups' merged error code is the first non-zero one in shard order", nullptr,
                 [](Client& cl, FakeBroker&) {
                   std::vector<ResponseShard> shards;
                   // The leading zero shows that a success is passed over, and the trailing 16
                   // shows that a later error does not replace 15.
                   for (int16_t code : {0, 15, 16}) {
                     auto resp = std::make_shared<kp::ListGroupsResponse>();
                     resp->ErrorCode = code;
                     ResponseShard s;
                     s.Resp = resp;
                     shards.push_back(s);
                   }
                   // Calls merge directly on shards built by hand, which fixes their order and
                   // sends nothing. This is why the row has no script.
                   RequestResult merged = newListGroupsSharder(&cl)->merge(shards);
                   EXPECT_EQ(dynamic_cast<kp::ListGroupsResponse&>(*merged.resp).ErrorCode, 15);
                 }});
  return out;
}

TEST(Sharders, Table) {
  // Each row gets its own nodes and client, so cached metadata, coordinators and received frames
  // cannot carry over from one case to the next.
  for (const shardCase& c : cases()) {
    SCOPED_TRACE(c.name);
    FakeBroker fb(3, {{"t", {1, 2, 3}}});
    if (c.script) c.script(fb);
    // Only node 1 is a seed. The client has to learn of nodes 2 and 3 from a metadata answer
    // before it can send them a piece.
    std::vector<Opt> opts = {SeedBrokers({fb.Address(1)}),
                             RetryBackoffFn([](int64_t) { return Duration(1ms); })};
    for (const Opt& o : testutil::debugOpts()) opts.push_back(o);
    auto made = NewClient(opts);
    // This assertion ends the whole test, because it returns from the test body. One that fails
    // inside a check returns from that lambda alone, so the lines below still run and the next
    // rows follow.
    ASSERT_TRUE(made.ok());
    std::shared_ptr<Client> cl = *made;
    c.check(*cl, fb);
    // The text after the assertion is evaluated only when it fails, so front is not called on an
    // empty list. Failures that the fake broker recorded fail the case even if its own checks
    // passed.
    EXPECT_TRUE(fb.Failures().empty()) << fb.Failures().front();
    // Closes the client while the broker is still alive; fb is destroyed at the end of the
    // iteration.
    run(cl->Close());
  }
}

}  // namespace
}  // namespace zolvane::zir
