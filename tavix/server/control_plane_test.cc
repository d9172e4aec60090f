/*
 * Drives a ControlPlane through its two entry points, HandleAgent for agent-pool envelopes and
 * HandleStream for stream-service envelopes, and checks the protobuf answers. Small builders make
 * heartbeats, discovery queries and files to commit, and the fixture supplies the store, the
 * cluster ID, a clock that moves only when a test advances it, and the Call and CreateStream
 * helpers. Steps within a test build on each other: offsets, generations, producer epochs and
 * heartbeats left by one call decide the answer to the next, so reordering calls changes the
 * expected numbers. Some tests also read the store directly to confirm that the answers match what
 * was committed.
 */
#include "tavix/server/control_plane.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <thread>
#include <tuple>

#include "tavix/server/test_fixture.h"

namespace tavix::server {
namespace {

using testing::ControlPlaneTest;
using SD = servicediscoverypb::Heartbeat;

servicediscoverypb::Tags Tags(std::vector<std::string> tags) {
  servicediscoverypb::Tags t;
  for (auto& s : tags) t.add_tag(s);
  return t;
}

// Each inner vector of tag_sets becomes one Tags message of the heartbeat, so {{"a"}, {"b"}}
// announces two sets and {{"a", "b"}} one set of two. A kafka_port of 0 leaves the Kafka service
// out: the agent can still be discovered but is no broker. The id doubles as the last part of the
// host, so id "1" gives 10.0.0.1.
agentpoolpb::AgentRequest Beat(const std::string& id, const std::string& zone,
                               std::vector<std::vector<std::string>> tag_sets,
                               uint64_t kafka_port) {
  agentpoolpb::AgentRequest r;
  r.set_request_type(agentpoolpb::HEARTBEAT_REQUEST);
  auto* hb = r.mutable_heartbeat()->mutable_heartbeat();
  hb->set_id(id);
  hb->set_host("10.0.0." + id);
  hb->set_availability_zone(zone);
  for (auto& set : tag_sets) *hb->add_tags() = Tags(set);
  auto* s = hb->add_services();
  s->set_port(8080);
  s->set_protocol(SD::VIRTUALENV_ZONE_LOCAL);
  if (kafka_port) {
    auto* k = hb->add_services();
    k->set_port(kafka_port);
    k->set_protocol(SD::KAFKA);
  }
  return r;
}

// Returns the agent IDs in the order of the answer, which the tests compare exactly. A refused
// call records a failure and returns an empty list, so a test that expects no agents cannot pass
// by way of an error. Without tags the tags field stays unset, which places no condition on them.
std::vector<std::string> Discover(ControlPlane& cp, const std::string& vci,
                                  std::vector<std::string> zones, std::vector<std::string> tags) {
  agentpoolpb::AgentRequest r;
  r.set_request_type(agentpoolpb::DISCOVER_REQUEST);
  for (auto& z : zones) r.mutable_discover()->add_availability_zones(z);
  if (!tags.empty()) *r.mutable_discover()->mutable_tags() = Tags(tags);
  auto resp = cp.HandleAgent(vci, r);
  EXPECT_TRUE(resp.ok());
  std::vector<std::string> ids;
  if (resp.ok()) {
    for (const auto& hb : resp->discover().heartbeats()) ids.push_back(hb.id());
  }
  return ids;
}

// A refusal here travels inside the init answer: HandleAgent itself succeeds in all four cases. An
// empty cluster ID is accepted with the right key, while a wrong key or another cluster's ID is
// refused.
TEST_F(ControlPlaneTest, InitChecksTheKeyAndTheCluster) {
  struct Case {
    std::string key, vci;
    bool refused;
  } cases[] = {
      {key_, vci_, false},
      {key_, "", false},
      {"vak_wrong", vci_, true},
      {key_, "vci_other", true},
  };
  for (const auto& c : cases) {
    agentpoolpb::AgentRequest r;
    r.set_request_type(agentpoolpb::INIT_REQUEST);
    r.mutable_init()->set_api_key(c.key);
    r.mutable_init()->set_default_virtual_cluster_id(c.vci);
    auto resp = cp_->HandleAgent(vci_, r);
    ASSERT_TRUE(resp.ok());
    ASSERT_TRUE(resp->has_init());
    EXPECT_EQ(resp->init().has_error(), c.refused) << c.key << " " << c.vci;
  }
}

// Three agents cover the combinations: 1 and 3 share a zone, 1 and 2 can serve consumers, and only
// 1 has a Kafka port.
TEST_F(ControlPlaneTest, DiscoverByZoneAndTagsAndDropsSilentAgents) {
  ASSERT_TRUE(
      cp_->HandleAgent(vci_, Beat("1", "az1", {{"proxy-role:proxy-all"}, {"role-jobs:true"}}, 9092))
          .ok());
  ASSERT_TRUE(cp_->HandleAgent(
                     vci_, Beat("2", "az2", {{"proxy-role:proxy-consume", "nodepool-group:g"}}, 0))
                  .ok());
  ASSERT_TRUE(cp_->HandleAgent(vci_, Beat("3", "az1", {{"role-pipelines:true"}}, 0)).ok());
  // A second beat of an agent replaces its first.
  ASSERT_TRUE(cp_->HandleAgent(vci_, Beat("3", "az1", {{"role-jobs:true"}}, 0)).ok());

  using V = std::vector<std::string>;
  EXPECT_EQ(Discover(*cp_, vci_, {}, {}), (V{"1", "2", "3"}));
  EXPECT_EQ(Discover(*cp_, vci_, {"az1"}, {}), (V{"1", "3"}));
  // Agent 1 announces proxy-all, which also satisfies a query for proxy-consume.
  EXPECT_EQ(Discover(*cp_, vci_, {}, {"proxy-role:proxy-consume"}), (V{"1", "2"}));
  EXPECT_EQ(Discover(*cp_, vci_, {"az1"}, {"proxy-role:proxy-consume"}), (V{"1"}));
  // Every tag of the query has to fit, so agent 1 drops out for want of the nodepool-group tag.
  EXPECT_EQ(Discover(*cp_, vci_, {}, {"proxy-role:proxy-consume", "nodepool-group:g"}), (V{"2"}));
  EXPECT_EQ(Discover(*cp_, vci_, {}, {"role-jobs:true"}), (V{"1", "3"}));
  // Empty because agent 3's second heartbeat took the place of the one that announced this tag;
  // tags of successive beats are not merged.
  EXPECT_EQ(Discover(*cp_, vci_, {}, {"role-pipelines:true"}), V{});
  // Another cluster sees none of them.
  EXPECT_EQ(Discover(*cp_, "vci_other", {}, {}), V{});

  auto brokers = cp_->LiveBrokers(vci_);
  ASSERT_TRUE(brokers.ok());
  // Agents 2 and 3 beat with Kafka port 0, which leaves agent 1 as the only broker.
  ASSERT_EQ(brokers->size(), 1u);
  EXPECT_EQ((*brokers)[0].host, "10.0.0.1");
  EXPECT_EQ((*brokers)[0].port, 9092);
  EXPECT_EQ((*brokers)[0].rack, "az1");
  EXPECT_GT((*brokers)[0].node_id, 0);

  // Agent 2 beats again at 8 s and the query runs at 11 s. Agents 1 and 3 are then 11 s silent and
  // gone, while agent 2's beat is exactly 3 s old; with the default agent_liveness of 3 s only an
  // older one drops out, so this also pins the boundary.
  clock_.Advance(std::chrono::seconds(8));
  ASSERT_TRUE(cp_->HandleAgent(vci_, Beat("2", "az2", {{"proxy-role:proxy-consume"}}, 0)).ok());
  clock_.Advance(std::chrono::seconds(3));
  EXPECT_EQ(Discover(*cp_, vci_, {}, {}), V{"2"});
}

// Each query of a batch answers the matching agents again, so a batch of empty queries could ask
// for the same heartbeats many times over: past its bound the call fails.
TEST_F(ControlPlaneTest, DiscoverBatchAnswerIsBounded) {
  // The tag of 1 MiB makes each copy of this heartbeat in an answer cost about 1 MiB: two queries
  // ask for about 2 MiB, a hundred for about 100 MiB.
  ASSERT_TRUE(
      cp_->HandleAgent(vci_, Beat("1", "az1", {{std::string(size_t{1} << 20, 't')}}, 0)).ok());
  // The added queries stay empty, so each one matches every live agent of the cluster.
  auto batch = [&](int queries) {
    agentpoolpb::AgentRequest r;
    r.set_request_type(agentpoolpb::DISCOVER_BATCH_REQUEST);
    for (int i = 0; i < queries; ++i) r.mutable_discover_batch()->add_requests();
    return cp_->HandleAgent(vci_, r);
  };
  auto small = batch(2);
  ASSERT_TRUE(small.ok()) << small.error().message();
  ASSERT_EQ(small->discover_batch().responses_size(), 2);
  EXPECT_EQ(small->discover_batch().responses(1).heartbeats_size(), 1);
  auto huge = batch(100);
  ASSERT_FALSE(huge.ok()) << huge->ByteSizeLong();
  // The message has to speak of bytes, so that a refusal for some other reason does not pass for
  // the size bound.
  EXPECT_NE(huge.error().message().find("bytes"), std::string::npos) << huge.error().message();
}

// Agent-pool envelopes have no error field, so a heartbeat without an agent ID and a request type
// that is not served must fail the call itself. A poll that finds no work is different: it
// succeeds with a poll_jobs answer that is present and empty.
TEST_F(ControlPlaneTest, AgentPoolRefusesWhatItCannotAnswer) {
  agentpoolpb::AgentRequest no_id;
  no_id.set_request_type(agentpoolpb::HEARTBEAT_REQUEST);
  EXPECT_FALSE(cp_->HandleAgent(vci_, no_id).ok());
  agentpoolpb::AgentRequest unknown;
  unknown.set_request_type(static_cast<agentpoolpb::AgentRequestType>(6));
  EXPECT_FALSE(cp_->HandleAgent(vci_, unknown).ok());
  agentpoolpb::AgentRequest poll;
  poll.set_request_type(agentpoolpb::POLL_JOBS_REQUEST);
  auto resp = cp_->HandleAgent(vci_, poll);
  ASSERT_TRUE(resp.ok());
  EXPECT_TRUE(resp->has_poll_jobs());
  EXPECT_EQ(resp->poll_jobs().jobs_size(), 0);
}

TEST_F(ControlPlaneTest, NewFileHandsOutDisjointBlocks) {
  streampb::NewFileRequest r;
  r.set_count(100);
  auto a = Call(streampb::NEW_FILE_REQUEST, &streampb::Request::mutable_new_file, r);
  auto b = Call(streampb::NEW_FILE_REQUEST, &streampb::Request::mutable_new_file, r);
  ASSERT_FALSE(a.has_error());
  ASSERT_FALSE(b.has_error());
  // File IDs start above 0, so 0 is never the start of a block.
  EXPECT_GE(a.new_file().min(), 1u);
  // The answer gives only the lowest ID of a block; the caller owns min to min + 99 here, and the
  // next block starts right behind it.
  EXPECT_EQ(b.new_file().min(), a.new_file().min() + 100);
  // A count of zero and one of 2^40 are both refused as arguments, and the answer then carries no
  // block at all.
  for (uint64_t bad : {uint64_t{0}, uint64_t{1} << 40}) {
    r.set_count(bad);
    auto e = Call(streampb::NEW_FILE_REQUEST, &streampb::Request::mutable_new_file, r);
    EXPECT_EQ(e.error().code(), streampb::Error::INVALID_ARGUMENT_ERROR);
    EXPECT_FALSE(e.has_new_file());
  }
}

TEST_F(ControlPlaneTest, DescribeStreamByNameAndIDWithPagedShards) {
  uint32_t id = CreateStream("orders", 3);
  streampb::DescribeStreamRequest r;
  r.set_stream_name("orders");
  // Two of the three shards fit on the first page, so has_more_shards must be set and shard 2 left
  // for the second call.
  r.set_limit(2);
  r.set_extended(true);
  auto p1 = Call(streampb::DESCRIBE_STREAM_REQUEST, &streampb::Request::mutable_describe_stream, r);
  ASSERT_FALSE(p1.has_error()) << p1.error().message();
  const auto& d = p1.describe_stream();
  EXPECT_EQ(d.stream_id(), id);
  EXPECT_EQ(d.num_shards(), 3u);
  EXPECT_TRUE(d.has_configuration());
  ASSERT_EQ(d.shards_size(), 2);
  EXPECT_TRUE(d.has_more_shards());
  // The hash keys are split evenly: (2^64 - 1) / 3 = 6148914691236517205 keys for each shard.
  // Shard 0 therefore ends at that width less one, shard 1 starts at the width, and shard 2 ends
  // at three widths less one, 18446744073709551614.
  EXPECT_EQ(d.shards(0).ending_hash_key(), 6148914691236517204u);
  EXPECT_EQ(d.shards(1).starting_hash_key(), 6148914691236517205u);
  EXPECT_TRUE(d.shards(0).extended_shard_info().last_offset_never_written());

  // The start is inclusive, so the next page asks for the last shard ID seen plus one. The request
  // is otherwise reused with its limit of 2, and the one shard left ends the paging.
  r.set_inclusive_start_shard_id(2);
  auto p2 = Call(streampb::DESCRIBE_STREAM_REQUEST, &streampb::Request::mutable_describe_stream, r);
  ASSERT_EQ(p2.describe_stream().shards_size(), 1);
  EXPECT_EQ(p2.describe_stream().shards(0).shard_id(), 2u);
  EXPECT_EQ(p2.describe_stream().shards(0).ending_hash_key(), 18446744073709551614u);
  EXPECT_FALSE(p2.describe_stream().has_more_shards());

  streampb::DescribeStreamRequest by_id;
  by_id.set_stream_id(id);
  by_id.set_limit(1);
  auto p3 =
      Call(streampb::DESCRIBE_STREAM_REQUEST, &streampb::Request::mutable_describe_stream, by_id);
  EXPECT_EQ(p3.describe_stream().stream_name(), "orders");

  // The first round looks up an unknown name with ID 0, the second an empty name with the unknown
  // ID 999, so both ways of naming a stream reach the not-found answer.
  for (auto missing : {std::string("nope"), std::string()}) {
    streampb::DescribeStreamRequest m;
    m.set_stream_name(missing);
    m.set_stream_id(missing.empty() ? 999 : 0);
    auto e =
        Call(streampb::DESCRIBE_STREAM_REQUEST, &streampb::Request::mutable_describe_stream, m);
    EXPECT_EQ(e.error().code(), streampb::Error::RESOURCE_NOT_FOUND_ERROR);
    EXPECT_FALSE(e.has_describe_stream());
  }
}

// Calls that answer many streams at once repeat a stream's page of shards for each entry; an
// entry costs the caller a few bytes, so the answer of the whole call is bounded, not only each
// page. A call within the bound is answered in full.
TEST_F(ControlPlaneTest, ManyStreamCallsHaveABoundedAnswer) {
  // With 10000 shards a single entry already yields a large page, so a handful of request bytes
  // can ask for millions of shards: 400 describe entries would repeat 4,000,000 of them.
  CreateStream("wide", 10000);
  auto describe = [&](int entries) {
    streampb::DescribeStreamsRequest r;
    for (int i = 0; i < entries; ++i) {
      auto* d = r.add_streams();
      d->set_stream_name("wide");
      d->set_limit(10000);
    }
    auto resp =
        Call(streampb::DESCRIBE_STREAMS_REQUEST, &streampb::Request::mutable_describe_streams, r);
    // A refused call has no describe_streams body, and protobuf then reads an empty default, so
    // the count is 0 rather than an error. The other two lambdas count in the same way.
    size_t shards = 0;
    for (const auto& s : resp.describe_streams().streams()) shards += s.shards_size();
    return std::make_pair(resp, shards);
  };
  auto list = [&](int entries) {
    streampb::ListOffsetsStreamsRequest r;
    for (int i = 0; i < entries; ++i) r.add_streams()->set_stream_name("wide");  // every shard
    auto resp = Call(streampb::LIST_OFFSETS_STREAMS_REQUEST,
                     &streampb::Request::mutable_list_offsets_streams, r);
    size_t shards = 0;
    for (const auto& s : resp.list_offsets_streams().streams()) shards += s.shards_size();
    return std::make_pair(resp, shards);
  };
  // Each get of the whole namespace answers its one large item again.
  streampb::KVOperationsRequest put;
  put.set_namespace_(streampb::PIPELINES_NAMESPACE);
  auto* item = put.add_operations();
  item->set_operation_type(streampb::KV_OPERATION_PUT);
  item->mutable_put()->add_items()->set_key("big");
  // One value of 1 MiB gives the third case its weight: two gets answer about 2 MiB and a hundred
  // would answer about 100 MiB.
  item->mutable_put()->mutable_items(0)->set_value(std::string(size_t{1} << 20, 'v'));
  ASSERT_FALSE(Call(streampb::KV_OPERATIONS_REQUEST, &streampb::Request::mutable_kv_operations, put)
                   .has_error());
  auto gets = [&](int entries) {
    streampb::KVOperationsRequest r;
    r.set_namespace_(streampb::PIPELINES_NAMESPACE);
    for (int i = 0; i < entries; ++i) {
      auto* op = r.add_operations();
      op->set_operation_type(streampb::KV_OPERATION_GET);
      op->mutable_get()->mutable_filter()->set_filter_type(streampb::KVFilter::FILTER_ALL);
    }
    auto resp = Call(streampb::KV_OPERATIONS_REQUEST, &streampb::Request::mutable_kv_operations, r);
    size_t items = 0;
    for (const auto& op : resp.kv_operations().operations()) items += op.get().items_size();
    return std::make_pair(resp, items);
  };
  // Ties each kind of call to its numbers. entries_of_two is the count of shards or items that a
  // call with two entries must answer, for example 2 * 10000 = 20000 shards, and entries is the
  // size of the call that must be refused.
  struct Case {
    const char* name;
    std::function<std::pair<streampb::Response, size_t>(int)> call;
    size_t entries_of_two;
    int entries;
  };
  for (const Case& c :
       {Case{"describe", describe, 20000, 400}, Case{"list offsets", list, 20000, 2000},
        Case{"key-value gets", gets, 2, 100}}) {
    SCOPED_TRACE(c.name);
    auto small = c.call(2);
    ASSERT_FALSE(small.first.has_error()) << small.first.error().message();
    EXPECT_EQ(small.second, c.entries_of_two);
    auto huge = c.call(c.entries);
    // Past the bound the whole call fails: no part of the answer is kept, and the refusal itself
    // stays under 1 MiB, so the caller cannot mistake a cut answer for a full one.
    EXPECT_EQ(huge.first.error().code(), streampb::Error::INVALID_ARGUMENT_ERROR);
    EXPECT_EQ(huge.second, 0u);
    EXPECT_LT(huge.first.ByteSizeLong(), size_t{1} << 20);
  }
}

// A file of batches in file order; producer entries are given as (batch, id, epoch, seq) and
// written in the order given.
streampb::PutFileRequest File(
    uint64_t id, std::vector<std::tuple<uint32_t, uint32_t, uint64_t>> batches,
    std::vector<std::tuple<int, int64_t, int32_t, int32_t>> producers = {}) {
  streampb::PutFileRequest r;
  r.set_timestamp_nanos(1'000);
  r.set_extended(true);
  r.set_bucket_url("file:///tmp/bucket");
  auto* md = r.mutable_file_metadata();
  md->set_file_id(id);
  // Derived from the file ID so that a test can tell which file a pointer leads to: file 2 has its
  // index at 200.
  md->set_index_offset(100 * id);
  md->set_index_length(10);
  // Stream, shard, count and size hint are parallel lists in which entry k describes batch k, so
  // each batch must add to all four.
  for (auto [stream, shard, count] : batches) {
    md->add_stream_ids(stream);
    md->add_shard_ids(shard);
    md->add_counts(count);
    md->add_uncompressed_size_hints(count * 10);
  }
  // Without producers each batch gets an entry of -1 values, which stands for a batch written
  // without an idempotent producer.
  if (producers.empty()) {
    for (size_t k = 0; k < batches.size(); ++k)
      producers.emplace_back(static_cast<int>(k), -1, -1, -1);
  }
  // positions names the batch an entry belongs to, so producer entries may come in another order
  // than the batches. With {{1, 7, 0, 0}, {0, -1, -1, -1}} the first entry gives producer 7 to
  // batch 1 and the second marks batch 0 as having none.
  for (auto [k, pid, epoch, seq] : producers) {
    md->add_positions(k);
    md->add_kafka_producer_ids(pid);
    md->add_kafka_producer_epochs(epoch);
    md->add_kafka_first_sequences(seq);
  }
  return r;
}

TEST_F(ControlPlaneTest, PutFileBatchAnswersEveryFileInOrder) {
  uint32_t s = CreateStream("orders", 2);
  streampb::PutFileBatchRequest batch;
  // Batch 0 has no producer, batch 1 belongs to producer 7; the producer group lists 7 first.
  *batch.add_requests() = File(1, {{s, 0, 3}, {s, 1, 2}}, {{1, 7, 0, 0}, {0, -1, -1, -1}});
  streampb::PutFileRequest broken = File(2, {{s, 0, 1}});
  broken.mutable_file_metadata()->add_counts(5);  // counts longer than stream_ids
  *batch.add_requests() = broken;
  *batch.add_requests() = File(3, {{s, 0, 4}, {s, 1, 2}}, {{1, 7, 0, 0}, {0, -1, -1, -1}});
  *batch.add_requests() = File(4, {{s, 5, 1}});  // no shard 5

  auto resp =
      Call(streampb::PUT_FILE_BATCH_REQUEST, &streampb::Request::mutable_put_file_batch, batch);
  ASSERT_FALSE(resp.has_error()) << resp.error().message();
  const auto& b = resp.put_file_batch();
  // responses and errors run parallel to the requests, and an error code of 0 means that the file
  // was committed. A refused file keeps its place in both lists and does not undo or stop the
  // files around it.
  ASSERT_EQ(b.responses_size(), 4);
  ASSERT_EQ(b.errors_size(), 4);
  EXPECT_EQ(b.errors(0).code(), 0);
  EXPECT_EQ(b.errors(1).code(), streampb::Error::INVALID_ARGUMENT_ERROR);
  EXPECT_EQ(b.errors(2).code(), 0);
  EXPECT_EQ(b.errors(3).code(), streampb::Error::INVALID_ARGUMENT_ERROR);

  const auto& f1 = b.responses(0);
  ASSERT_EQ(f1.offsets_size(), 2);
  // Offsets and outcomes follow the order of the batches, not that of the producer entries. Both
  // are 0 here because each batch is the first on its shard.
  EXPECT_EQ(f1.offsets(0), 0u);
  EXPECT_EQ(f1.offsets(1), 0u);
  EXPECT_EQ(f1.outcomes(0), streampb::OUTCOME_SUCCESS);
  EXPECT_EQ(f1.outcomes(1), streampb::OUTCOME_SUCCESS);
  ASSERT_EQ(f1.extended_first_offsets_size(), 2);
  EXPECT_EQ(b.responses(1).offsets_size(), 0);
  // File 3: its shard-0 batch follows file 1's; producer 7 repeats sequence 0: a duplicate that
  // keeps the offset of its first commit.
  const auto& f3 = b.responses(2);
  // File 1 put 3 records on shard 0 at offsets 0 to 2, so file 3 continues at 3. The refused file
  // 2 also named shard 0 and must not have used up an offset.
  EXPECT_EQ(f3.offsets(0), 3u);
  EXPECT_EQ(f3.outcomes(0), streampb::OUTCOME_SUCCESS);
  EXPECT_EQ(f3.outcomes(1), streampb::OUTCOME_DUPLICATE);
  EXPECT_EQ(f3.offsets(1), 0u);

  // The same commit sent again gets the same answers, and commits nothing twice.
  auto again =
      Call(streampb::PUT_FILE_BATCH_REQUEST, &streampb::Request::mutable_put_file_batch, batch);
  ASSERT_EQ(again.put_file_batch().responses_size(), 4);
  EXPECT_EQ(again.put_file_batch().responses(2).SerializeAsString(), f3.SerializeAsString());
  auto off = store_->Offsets(s, 0);
  ASSERT_TRUE(off.ok());
  // The 3 records of file 1 and the 4 of file 3. Shard 0's batches carry no producer, so no
  // sequence number could reveal the repeat; had the second call committed them again, this would
  // be 14.
  EXPECT_EQ(off->next_offset, 7u);
}

// Agents allocating file IDs and committing files at the same time: every block of file IDs is
// handed out once, and each shard's offsets are handed out once each, with no gap.
TEST_F(ControlPlaneTest, ConcurrentAgentsGetDisjointFileIDsAndDenseOffsets) {
  const uint32_t s = CreateStream("busy", 2);
  constexpr int kAgents = 8, kRounds = 25;
  // What one thread saw. Errors are gathered as text and reported after the join, on the main
  // thread.
  struct Got {
    std::vector<uint64_t> blocks;
    std::vector<std::tuple<uint32_t, uint64_t, uint64_t>> ranges;  // shard, offset, count
    std::vector<std::string> errors;
  };
  // Sized before any thread starts and never resized after, and each thread touches only its own
  // element, so no lock is needed.
  std::vector<Got> got(kAgents);
  std::vector<std::thread> agents;
  for (int a = 0; a < kAgents; ++a) {
    agents.emplace_back([&, a] {
      Got& g = got[a];
      for (int round = 0; round < kRounds; ++round) {
        streampb::Request nf;
        nf.set_request_type(streampb::NEW_FILE_REQUEST);
        // Each round takes a block of two IDs, first and first + 1, and uses one for each of its
        // two files.
        nf.mutable_new_file()->set_count(2);
        streampb::Response ids = cp_->HandleStream(vci_, nf);
        if (ids.has_error()) {
          g.errors.push_back(ids.error().message());
          continue;
        }
        const uint64_t first = ids.new_file().min();
        g.blocks.push_back(first);
        streampb::Request put;
        put.set_request_type(streampb::PUT_FILE_BATCH_REQUEST);
        // The counts vary from 1 to 4 with thread and round, so that a range answered with the
        // wrong start does not happen to line up with its neighbours.
        const uint64_t n = 1 + static_cast<uint64_t>((a + round) % 4);
        *put.mutable_put_file_batch()->add_requests() = File(first, {{s, 0, n}, {s, 1, 1}});
        *put.mutable_put_file_batch()->add_requests() = File(first + 1, {{s, 0, 2}, {s, 1, n}});
        streampb::Response resp = cp_->HandleStream(vci_, put);
        if (resp.has_error()) {
          g.errors.push_back(resp.error().message());
          continue;
        }
        for (int f = 0; f < resp.put_file_batch().responses_size(); ++f) {
          if (resp.put_file_batch().errors(f).code() != 0) {
            g.errors.push_back(resp.put_file_batch().errors(f).message());
            continue;
          }
          const auto& md = put.put_file_batch().requests(f).file_metadata();
          const auto& answer = resp.put_file_batch().responses(f);
          for (int k = 0; k < answer.offsets_size(); ++k) {
            if (answer.outcomes(k) != streampb::OUTCOME_SUCCESS) {
              g.errors.push_back("outcome " + std::to_string(answer.outcomes(k)));
              continue;
            }
            // Entry k of the answer belongs to batch k of the request, so the offset from the one
            // and the count from the other make up the range that was handed out.
            g.ranges.emplace_back(md.shard_ids(k), answer.offsets(k), md.counts(k));
          }
        }
      }
    });
  }
  for (auto& t : agents) t.join();

  std::vector<uint64_t> blocks;
  std::map<uint32_t, std::vector<std::pair<uint64_t, uint64_t>>> by_shard;
  for (const Got& g : got) {
    for (const std::string& e : g.errors) ADD_FAILURE() << e;
    blocks.insert(blocks.end(), g.blocks.begin(), g.blocks.end());
    for (auto [shard, offset, count] : g.ranges) by_shard[shard].emplace_back(offset, count);
  }
  // 8 agents times 25 rounds give 200 blocks; a smaller number means that a round failed.
  ASSERT_EQ(blocks.size(), size_t{kAgents * kRounds});
  std::sort(blocks.begin(), blocks.end());
  for (size_t i = 1; i < blocks.size(); ++i) {
    // Each block is two IDs wide, so sorted starts must lie at least 2 apart. Gaps between blocks
    // are allowed, overlap is not.
    EXPECT_GE(blocks[i], blocks[i - 1] + 2) << "file IDs " << blocks[i] << " handed out twice";
  }
  ASSERT_EQ(by_shard.size(), 2u);
  for (auto& [shard, ranges] : by_shard) {
    // Each round commits two files with one batch for each shard, so a shard has 2 * 200 = 400
    // ranges.
    ASSERT_EQ(ranges.size(), size_t{2 * kAgents * kRounds}) << "shard " << shard;
    std::sort(ranges.begin(), ranges.end());
    // Walking the sorted ranges from 0, each must begin where the one before it ended: a lower
    // start is an offset given out twice, a higher one a gap. The end of the walk must then equal
    // the store's own next offset.
    uint64_t next = 0;
    for (auto [offset, count] : ranges) {
      EXPECT_EQ(offset, next) << "shard " << shard;
      next = offset + count;
    }
    auto off = store_->Offsets(s, shard);
    ASSERT_TRUE(off.ok());
    EXPECT_EQ(off->next_offset, next) << "shard " << shard;
  }
}

// Idempotent producers through whole commits: each row is one file of one batch on shard 0.
TEST_F(ControlPlaneTest, IdempotentProducerOutcomeTable) {
  // The rows run in order against one shard, and each relies on the state the earlier ones left.
  // After the first two rows producer 7 is expected at sequence 10, so 20 is a gap and 3 lies
  // behind without matching a batch that was committed. Sequence 10 at epoch 0 would have been
  // next in line, and is refused only because epoch 1 has begun by then.
  uint32_t s = CreateStream("idem", 1);
  struct Row {
    int64_t pid;
    int32_t epoch, seq;
    uint64_t count;
    streampb::BatchOutcome want;
    uint64_t offset;  // for a success or a duplicate
  } rows[] = {
      {7, 0, 0, 5, streampb::OUTCOME_SUCCESS, 0},
      {7, 0, 5, 5, streampb::OUTCOME_SUCCESS, 5},
      {7, 0, 5, 5, streampb::OUTCOME_DUPLICATE, 5},              // a retry after a lost answer
      {7, 0, 0, 5, streampb::OUTCOME_DUPLICATE, 0},              // an older retry still remembered
      {7, 0, 20, 5, streampb::OUTCOME_OUT_OF_SEQUENCE_SOFT, 0},  // a gap
      {7, 0, 3, 2, streampb::OUTCOME_OUT_OF_SEQUENCE_HARD, 0},   // behind, never seen
      {8, 0, 4, 1, streampb::OUTCOME_PRODUCER_ID_UNKNOWN, 0},    // a new producer mid-stream
      {8, 0, 0, 1, streampb::OUTCOME_SUCCESS, 10},
      {7, 1, 0, 2, streampb::OUTCOME_SUCCESS, 11},                 // a new epoch restarts at 0
      {7, 0, 10, 1, streampb::OUTCOME_INVALID_PRODUCER_EPOCH, 0},  // the old epoch is fenced
      {-1, -1, -1, 3, streampb::OUTCOME_SUCCESS, 13},              // no producer: always accepted
  };
  // Every row gets a file ID of its own, so that a repeated batch is judged by its producer
  // sequence and not as the same file sent again.
  uint64_t file = 100;
  for (const auto& r : rows) {
    streampb::PutFileBatchRequest b;
    *b.add_requests() = File(file++, {{s, 0, r.count}}, {{0, r.pid, r.epoch, r.seq}});
    auto resp =
        Call(streampb::PUT_FILE_BATCH_REQUEST, &streampb::Request::mutable_put_file_batch, b);
    ASSERT_EQ(resp.put_file_batch().responses_size(), 1);
    const auto& pr = resp.put_file_batch().responses(0);
    ASSERT_EQ(pr.outcomes_size(), 1);
    EXPECT_EQ(pr.outcomes(0), r.want) << r.pid << "/" << r.epoch << "/" << r.seq;
    // Only these two outcomes point to records in the log; for the others the offset is not
    // checked.
    if (r.want == streampb::OUTCOME_SUCCESS || r.want == streampb::OUTCOME_DUPLICATE) {
      EXPECT_EQ(pr.offsets(0), r.offset) << r.pid << "/" << r.epoch << "/" << r.seq;
    }
  }
  // Only the successful rows add records: 5 + 5 + 1 + 2 + 3 = 16. Duplicates and refusals leave
  // the offset where it was.
  EXPECT_EQ(store_->Offsets(s, 0)->next_offset, 16u);
}

TEST_F(ControlPlaneTest, ListOffsetsByTimeAndLegacyLists) {
  uint32_t s = CreateStream("events", 3);
  const uint64_t t = 1'000'000'000'000'000'000;  // 40 s past a whole minute
  auto commit = [&](uint64_t id, uint64_t count, uint64_t ts) {
    streampb::PutFileBatchRequest b;
    *b.add_requests() = File(id, {{s, 0, count}});
    // Replaces the fixed time that File sets, since the time of the commit is what this test looks
    // up.
    b.mutable_requests(0)->set_timestamp_nanos(ts);
    ASSERT_EQ(Call(streampb::PUT_FILE_BATCH_REQUEST, &streampb::Request::mutable_put_file_batch, b)
                  .put_file_batch()
                  .errors(0)
                  .code(),
              0);
  };
  commit(1, 4, t);
  // The second commit is 4 minutes later. Shard 0 now holds offsets 0 to 3 from the first file and
  // 4 to 5 from the second.
  commit(2, 2, t + 240'000'000'000);
  // targets maps a shard ID to a time in nanoseconds, where -1 asks for the latest offset and -2
  // for the earliest. A legacy value above 0 also asks for a list of up to that many offsets for
  // each of the three shards; 0 leaves the legacy part out.
  auto list = [&](std::map<int64_t, int64_t> targets, uint64_t limit, uint64_t legacy) {
    streampb::ListOffsetsStreamRequest r;
    r.set_stream_name("events");
    r.set_limit(limit);
    for (auto [k, v] : targets) (*r.mutable_timestamp_nanos_per_shard_id())[k] = v;
    if (legacy) {
      r.mutable_legacy_request()->set_enabled(true);
      for (int64_t k = 0; k < 3; ++k)
        (*r.mutable_legacy_request()->mutable_max_num_offsets_per_partion())[k] = legacy;
    }
    return Call(streampb::LIST_OFFSETS_STREAM_REQUEST,
                &streampb::Request::mutable_list_offsets_stream, r);
  };
  auto a = list({{0, -1}, {1, -1}, {2, -2}}, 3, 0);
  ASSERT_FALSE(a.has_error()) << a.error().message();
  const auto& sh = a.list_offsets_stream().shards();
  ASSERT_EQ(sh.size(), 3);
  EXPECT_EQ(sh[0].offset().value(), 6u);
  EXPECT_TRUE(sh[1].has_offset());  // latest of an empty shard: 0, present
  EXPECT_EQ(sh[1].offset().value(), 0u);
  EXPECT_FALSE(sh[2].has_offset());  // earliest of an empty shard: none
  EXPECT_FALSE(a.list_offsets_stream().has_more_shards());
  EXPECT_EQ(a.list_offsets_stream().stream_id(), s);

  // The target is 1 ns after the first commit, yet offset 0 is the answer: times are told apart by
  // the minute here, and both fall in the same one. The time answered is the start of that minute,
  // t - 40 s; for the second commit it is t + 240 s - 40 s = t + 200 s.
  auto b = list({{0, static_cast<int64_t>(t) + 1}}, 1, 0);
  EXPECT_TRUE(b.list_offsets_stream().has_more_shards());
  EXPECT_EQ(b.list_offsets_stream().shards(0).offset().value(), 0u);
  EXPECT_EQ(b.list_offsets_stream().shards(0).timestamp_nanos(), t - 40'000'000'000);
  auto c = list({{0, static_cast<int64_t>(t + 240'000'000'000) + 1}}, 1, 0);
  EXPECT_EQ(c.list_offsets_stream().shards(0).offset().value(), 4u);
  EXPECT_EQ(c.list_offsets_stream().shards(0).timestamp_nanos(), t + 200'000'000'000);

  // The legacy list runs down from the last record, 5, and ends at 0 although 10 were allowed,
  // because the shard holds only six records. With a maximum of 2 it is cut to two entries.
  auto l10 = list({{0, -1}}, 1, 10);
  EXPECT_EQ(std::vector<int64_t>(l10.list_offsets_stream().shards(0).legacy_offsets().begin(),
                                 l10.list_offsets_stream().shards(0).legacy_offsets().end()),
            (std::vector<int64_t>{5, 4, 3, 2, 1, 0}));
  auto l2 = list({{0, -1}}, 1, 2);
  EXPECT_EQ(l2.list_offsets_stream().shards(0).legacy_offsets_size(), 2);
  // A legacy maximum of 501 is refused as an argument, not quietly lowered.
  EXPECT_EQ(list({{0, -1}}, 1, 501).error().code(), streampb::Error::INVALID_ARGUMENT_ERROR);
  streampb::ListOffsetsStreamRequest missing;
  missing.set_stream_name("nope");
  EXPECT_EQ(Call(streampb::LIST_OFFSETS_STREAM_REQUEST,
                 &streampb::Request::mutable_list_offsets_stream, missing)
                .error()
                .code(),
            streampb::Error::RESOURCE_NOT_FOUND_ERROR);
}

TEST_F(ControlPlaneTest, GetRecordsBatchPointersBoundsAndBuckets) {
  uint32_t s = CreateStream("orders", 2);
  streampb::PutFileBatchRequest batch;
  // Five files of 10 records each fill offsets 0 to 49, so file f starts at offset (f - 1) * 10.
  for (uint64_t f = 1; f <= 5; ++f) *batch.add_requests() = File(f, {{s, 0, 10}});
  ASSERT_FALSE(
      Call(streampb::PUT_FILE_BATCH_REQUEST, &streampb::Request::mutable_put_file_batch, batch)
          .has_error());

  streampb::GetRecordsBatchRequest r;
  r.set_extended(true);
  r.set_pointer_limit(4'000'000'000u);  // absurd: capped
  // Each call adds a stream entry with a single shard, and the answer holds one batch for each, in
  // the same order; the indexes below rely on that.
  auto add = [&](uint32_t stream, uint32_t shard, uint64_t offset, uint32_t limit, uint32_t ptrs) {
    auto* st = r.add_streams();
    st->set_stream_id(stream);
    auto* sh = st->add_shards();
    sh->set_shard_id(shard);
    sh->set_offset(offset);
    sh->set_limit(limit);
    sh->set_uncompressed_bytes_limit(1 << 20);
    sh->set_pointer_limit(ptrs);
  };
  add(s, 0, 15, 1'000'000, 1000);    // from the batch holding 15
  add(s, 0, 0, 15, 4'000'000'000u);  // record limit: two batches cover it
  add(s, 1, 0, 1'000'000, 1000);     // empty shard
  add(999, 0, 0, 1'000'000, 1000);   // unknown stream
  add(s, 0, 50, 1'000'000, 1000);    // at the high watermark

  auto resp =
      Call(streampb::GET_RECORDS_BATCH_REQUEST, &streampb::Request::mutable_get_records_batch, r);
  ASSERT_FALSE(resp.has_error()) << resp.error().message();
  const auto& g = resp.get_records_batch();
  ASSERT_EQ(g.batches_size(), 5);

  const auto& a = g.batches(0);
  // Offset 15 lies inside file 2, which holds 10 to 19. Pointers lead to whole batches, so the
  // first starts at 10, before the offset asked for, and the four start at 10, 20, 30 and 40.
  ASSERT_EQ(a.pointers_size(), 4);
  EXPECT_EQ(a.pointers(0).offset(), 10u);
  EXPECT_EQ(a.pointers(0).file_id(), 2u);
  EXPECT_EQ(a.pointers(3).offset(), 40u);
  EXPECT_EQ(a.pointers(0).file_index_offset(), 200u);
  EXPECT_EQ(a.pointers(0).count(), 10u);
  // All four pointers lead to the same bucket, which is listed once and found by its bucket ID.
  ASSERT_EQ(a.buckets_size(), 1);
  EXPECT_EQ(a.buckets(0).bucket_id(), a.pointers(0).bucket_id());
  EXPECT_EQ(a.buckets(0).bucket_url(), "file:///tmp/bucket");
  ASSERT_TRUE(a.has_extended_shard_info());
  // last_offset is that of the last record, 49, and not the next offset to be written, 50.
  EXPECT_EQ(a.extended_shard_info().last_offset(), 49u);
  EXPECT_FALSE(a.extended_shard_info().is_empty());

  // One batch of 10 falls short of the 15 records asked for, so a second is added; the limit does
  // not split a batch.
  EXPECT_EQ(g.batches(1).pointers_size(), 2);
  EXPECT_EQ(g.batches(2).pointers_size(), 0);
  EXPECT_TRUE(g.batches(2).extended_shard_info().last_offset_never_written());
  // An unknown stream does not fail the call. Its entry keeps its place without shard info, which
  // sets it apart from an empty shard or a reader at the end, both of which have it.
  EXPECT_FALSE(g.batches(3).has_extended_shard_info());
  EXPECT_EQ(g.batches(4).pointers_size(), 0);
  EXPECT_TRUE(g.batches(4).has_extended_shard_info());
}

TEST_F(ControlPlaneTest, KeyValueGenerationsAndRefusals) {
  // The namespace is set before fill runs, so that a case can replace it, as the first of the
  // refused ones does.
  auto kv = [&](std::function<void(streampb::KVOperationsRequest&)> fill) {
    streampb::KVOperationsRequest r;
    r.set_namespace_(streampb::PIPELINES_NAMESPACE);
    fill(r);
    return Call(streampb::KV_OPERATIONS_REQUEST, &streampb::Request::mutable_kv_operations, r);
  };
  auto put = [](streampb::KVOperationsRequest& r, std::string k, std::string v) {
    auto* op = r.add_operations();
    op->set_operation_type(streampb::KV_OPERATION_PUT);
    auto* it = op->mutable_put()->add_items();
    it->set_key(k);
    it->set_value(v);
  };
  auto get = [](streampb::KVOperationsRequest& r, streampb::KVFilter::KVFilterType t,
                std::string f) {
    auto* op = r.add_operations();
    op->set_operation_type(streampb::KV_OPERATION_GET);
    op->mutable_get()->mutable_filter()->set_filter_type(t);
    op->mutable_get()->mutable_filter()->set_filter(f);
  };

  auto first = kv([&](auto& r) { get(r, streampb::KVFilter::FILTER_ALL, ""); });
  // An untouched namespace is at generation 1, and reading does not move it.
  EXPECT_EQ(first.kv_operations().namespace_generation(), 1u);
  EXPECT_EQ(first.kv_operations().operations(0).get().items_size(), 0);

  auto w = kv([&](auto& r) {
    put(r, "a/2", "x");
    // The length is passed because the key holds a zero byte, at which a string made from the bare
    // literal would end. This tests that keys are kept as bytes and not as C strings.
    put(r, std::string("a/\0b", 4), "");
    put(r, "b", "y");
  });
  // The generation counts calls that change something, not operations: three puts in one call move
  // it from 1 to 2.
  EXPECT_EQ(w.kv_operations().namespace_generation(), 2u);
  ASSERT_EQ(w.kv_operations().operations_size(), 3);
  EXPECT_TRUE(w.kv_operations().operations(0).has_put());

  auto same = kv([&](auto& r) { put(r, "b", "y"); });
  // Putting the value that is already there changes nothing, so the generation stays at 2.
  EXPECT_EQ(same.kv_operations().namespace_generation(), 2u);

  auto g = kv([&](auto& r) {
    get(r, streampb::KVFilter::FILTER_BY_PREFIX, "a/");
    get(r, streampb::KVFilter::FILTER_BY_KEY, "nope");
  });
  const auto& items = g.kv_operations().operations(0).get().items();
  ASSERT_EQ(items.size(), 2);
  EXPECT_EQ(items[0].key(), std::string("a/\0b", 4));  // byte order
  EXPECT_EQ(items[1].value(), "x");
  // A key that does not exist gives a get answer without items, not an error.
  EXPECT_TRUE(g.kv_operations().operations(1).has_get());
  EXPECT_EQ(g.kv_operations().operations(1).get().items_size(), 0);

  auto stale = kv([&](auto& r) {
    r.set_validate_generation(true);
    r.set_namespace_generation(1);
    put(r, "c", "z");
  });
  // The call was made for generation 1 while the namespace is at 2, so its put is not carried out.
  // The delete below validates against 2 and succeeds, which shows that the refused call did not
  // move the generation.
  EXPECT_EQ(stale.error().code(), streampb::Error::KV_INVALID_GENERATION);

  auto del = kv([&](auto& r) {
    r.set_validate_generation(true);
    r.set_namespace_generation(2);
    auto* op = r.add_operations();
    op->set_operation_type(streampb::KV_OPERATION_DELETE);
    op->mutable_delete_()->mutable_filter()->set_filter_type(streampb::KVFilter::FILTER_ALL);
  });
  EXPECT_EQ(del.kv_operations().namespace_generation(), 3u);

  // In order: an unknown namespace, an operation without a type, a type number that is not served,
  // an unknown filter, a get by an empty key and a put of an empty key.
  std::vector<std::function<void(streampb::KVOperationsRequest&)>> refused = {
      [](auto& r) { r.set_namespace_(streampb::UNKNOWN_NAMESPACE); },
      [](auto& r) { r.add_operations(); },
      [](auto& r) {
        r.add_operations()->set_operation_type(static_cast<streampb::KVOperationType>(1000000));
      },
      [&](auto& r) { get(r, streampb::KVFilter::UNKNOWN_FILTER, "x"); },
      [&](auto& r) { get(r, streampb::KVFilter::FILTER_BY_KEY, ""); },
      [&](auto& r) { put(r, "", "v"); },
  };
  for (auto& f : refused) {
    EXPECT_EQ(kv(f).error().code(), streampb::Error::INVALID_ARGUMENT_ERROR);
  }
}

TEST_F(ControlPlaneTest, UnknownTypesAndSpentBudgetsFailInTheEnvelope) {
  streampb::Request req;
  req.set_request_type(streampb::COMPACTION_REQUEST);
  auto r = cp_->HandleStream(vci_, req);
  // The answer repeats the request's type even when the request is refused, also for a number
  // without a name such as 777 below.
  EXPECT_EQ(r.request_type(), streampb::COMPACTION_REQUEST);
  EXPECT_TRUE(r.has_error());
  req.set_request_type(static_cast<streampb::RequestType>(777));
  r = cp_->HandleStream(vci_, req);
  EXPECT_EQ(static_cast<int>(r.request_type()), 777);
  EXPECT_TRUE(r.has_error());

  req.set_request_type(streampb::DESCRIBE_CLUSTER);
  // The clock stands still between the calls, so a deadline equal to now already counts as passed,
  // while one a second ahead lets the same request through.
  r = cp_->HandleStream(vci_, req, clock_.Now());
  EXPECT_EQ(r.error().code(), streampb::Error::SERVICE_UNAVAILBLE_ERROR);
  r = cp_->HandleStream(vci_, req, clock_.Now() + std::chrono::seconds(1));
  EXPECT_FALSE(r.has_error());
  EXPECT_TRUE(r.describe_cluster().has_configuration());
}

// The stream-service InitProducerID: new IDs from 1, a transactional ID keeps its ID at the next
// epoch, and a bump of another epoch or an ID not handed out is refused in the envelope.
TEST_F(ControlPlaneTest, InitProducerIDHandsOutAndBumpsOnlyItsOwn) {
  // An ID and epoch of -1 ask for a producer ID; any other pair asks to move that ID on from the
  // given epoch.
  auto init = [&](const std::string& tid, int64_t id, int32_t epoch) {
    streampb::InitProducerIDRequest r;
    r.set_transactional_id(tid);
    r.set_producer_id(id);
    r.set_producer_epoch(epoch);
    return Call(streampb::INIT_PRODUCER_ID_REQUEST, &streampb::Request::mutable_init_producer_id,
                r);
  };
  auto first = init("", -1, -1);
  ASSERT_FALSE(first.has_error()) << first.error().message();
  EXPECT_EQ(first.init_producer_id().producer_id(), 1);
  EXPECT_EQ(first.init_producer_id().producer_epoch(), 0);
  EXPECT_EQ(init("", -1, -1).init_producer_id().producer_id(), 2);
  auto tx = init("tx", -1, -1).init_producer_id();
  // Transactional and plain producers draw from one sequence of IDs, so after 1 and 2 this one is
  // 3.
  EXPECT_EQ(tx.producer_id(), 3);
  auto again = init("tx", -1, -1).init_producer_id();
  EXPECT_EQ(again.producer_id(), 3);
  EXPECT_EQ(again.producer_epoch(), 1);
  EXPECT_EQ(init("", 1, 0).init_producer_id().producer_epoch(), 1);
  // The same call again (its answer lost) is given the epoch it moved to; an older epoch is
  // fenced, and so is a transactional ID's epoch that another instance's call moved on.
  auto retried = init("", 1, 0);
  EXPECT_FALSE(retried.has_error()) << retried.error().message();
  EXPECT_EQ(retried.init_producer_id().producer_epoch(), 1);
  // Moves on from the current epoch, 1, to 2. That puts epoch 0 two steps behind, so the call that
  // passed as a retry just above is now fenced.
  EXPECT_EQ(init("", 1, 1).init_producer_id().producer_epoch(), 2);
  EXPECT_EQ(init("", 1, 0).error().code(), streampb::Error::PRODUCER_FENCED);
  // Epoch 0 is only one step behind here, but the step to 1 was made by a call that did not name
  // the ID and epoch, so this is no repeat of it.
  EXPECT_EQ(init("tx", 3, 0).error().code(), streampb::Error::PRODUCER_FENCED);
  EXPECT_EQ(init("", 77, 0).error().code(), streampb::Error::INVALID_PRODUCER_ID_MAPPING);
  // Producer ID 1 exists, but an ID without an epoch is an incomplete pair and is refused as an
  // argument.
  EXPECT_EQ(init("", 1, -1).error().code(), streampb::Error::INVALID_ARGUMENT_ERROR);
}

}  // namespace
}  // namespace tavix::server
