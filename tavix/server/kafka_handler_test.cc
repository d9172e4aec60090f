/*
 * Plays the part of a forwarding agent: encodes typed Kafka requests, sends them through the
 * control plane, and checks both the decoded answers and what the store holds afterwards. The
 * usual path is Forward, which encodes, then Send, which wraps the bytes in a stream request, then
 * Ask, which decodes the answer at the request's version; tests of damaged or batched requests
 * leave that path partway. Steps within a test build on each other, so a topic created, a default
 * changed or an epoch moved early on decides the results expected later. Bare error numbers are
 * Kafka protocol codes, with 0 for success.
 */
#include "tavix/server/kafka_handler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "kafkaproto/generated/alter_configs_request.h"
#include "kafkaproto/generated/alter_configs_response.h"
#include "kafkaproto/generated/api_versions_request.h"
#include "kafkaproto/generated/api_versions_response.h"
#include "kafkaproto/generated/create_acls_request.h"
#include "kafkaproto/generated/create_acls_response.h"
#include "kafkaproto/generated/create_partitions_request.h"
#include "kafkaproto/generated/create_partitions_response.h"
#include "kafkaproto/generated/create_topics_request.h"
#include "kafkaproto/generated/create_topics_response.h"
#include "kafkaproto/generated/delete_records_request.h"
#include "kafkaproto/generated/delete_topics_request.h"
#include "kafkaproto/generated/delete_topics_response.h"
#include "kafkaproto/generated/describe_acls_request.h"
#include "kafkaproto/generated/describe_acls_response.h"
#include "kafkaproto/generated/describe_cluster_request.h"
#include "kafkaproto/generated/describe_cluster_response.h"
#include "kafkaproto/generated/describe_configs_request.h"
#include "kafkaproto/generated/describe_configs_response.h"
#include "kafkaproto/generated/describe_log_dirs_request.h"
#include "kafkaproto/generated/describe_log_dirs_response.h"
#include "kafkaproto/generated/find_coordinator_request.h"
#include "kafkaproto/generated/find_coordinator_response.h"
#include "kafkaproto/generated/heartbeat_request.h"
#include "kafkaproto/generated/heartbeat_response.h"
#include "kafkaproto/generated/incremental_alter_configs_request.h"
#include "kafkaproto/generated/incremental_alter_configs_response.h"
#include "kafkaproto/generated/init_producer_id_request.h"
#include "kafkaproto/generated/init_producer_id_response.h"
#include "kafkaproto/generated/list_groups_request.h"
#include "kafkaproto/generated/list_groups_response.h"
#include "kafkaproto/generated/list_offsets_request.h"
#include "kafkaproto/generated/list_offsets_response.h"
#include "kafkaproto/generated/metadata_request.h"
#include "kafkaproto/generated/metadata_response.h"
#include "kafkaproto/generated/offset_commit_request.h"
#include "kafkaproto/generated/offset_commit_response.h"
#include "kafkaproto/generated/offset_fetch_request.h"
#include "kafkaproto/generated/offset_fetch_response.h"
#include "kafkaproto/generated/registry.h"
#include "kafkaproto/generated/sasl_handshake_request.h"
#include "kafkaproto/generated/sasl_handshake_response.h"
#include "kafkaproto/generated/txn_offset_commit_request.h"
#include "kafkaproto/generated/txn_offset_commit_response.h"
#include "pkg/kafka/utils/node_id.h"
#include "tavix/acls/acl_store.h"
#include "tavix/server/forwarded_call.h"
#include "tavix/server/test_fixture.h"
#include "tavix/server/topic_config.h"

namespace tavix::server {
namespace {

using namespace kafkaproto;

// The helpers divide the path of a request so that a test can step in at any stage: alter the wire
// bytes after Forward, look at the undecoded envelope after Send, or work on the typed answer from
// Ask.
class KafkaHandlerTest : public testing::ControlPlaneTest {
 protected:
  // The request is taken by value because setting the version changes it. A caller can therefore
  // keep one request object and send it at several versions in turn.
  template <class Req>
  streampb::KafkaRequest Forward(Req r, int16_t version) {
    // The version has to be set before the two calls below, since both the flexible check and the
    // encoding depend on it. Metadata at version 12 is flexible and gets the leading zero byte; at
    // version 1 it is not and the body starts at once.
    r.SetVersion(version);
    std::string body;
    if (r.IsFlexible()) body.push_back(0);  // the request header's empty tagged fields
    // Encoding appends after the header byte already in the buffer. A true result means failure,
    // as with the error that ReadFrom returns in Ask.
    EXPECT_FALSE(r.AppendTo(body));
    streampb::KafkaRequest kr;
    // Other tests rely on these values: the node ID expected in Metadata and FindCoordinator
    // answers is computed from "agent-a", and the local address below is the host and port that
    // Metadata reports for this agent while it has sent no heartbeat.
    kr.mutable_agent()->set_id("agent-a");
    kr.mutable_agent()->set_az("az1");
    kr.set_key(Req::kKey);
    kr.set_version(version);
    kr.set_encoded_request(body);
    kr.set_connection_local_address("127.0.0.1:9092");
    return kr;
  }

  // Leaves the envelope undecoded, for tests that expect an error in it, measure the encoded
  // bytes, or have altered the version so that the answer must be read at another one.
  streampb::Response Send(const streampb::KafkaRequest& kr) {
    return Call(streampb::KAFKA_REQUEST, &streampb::Request::mutable_kafka, kr);
  }

  // Resp comes first so that callers name only it and the request type is deduced. The function
  // returns a value, which rules out gtest's fatal assertions; a failed call or decode marks the
  // test as failed and the test goes on with whatever was read.
  template <class Resp, class Req>
  Resp Ask(const Req& r, int16_t version) {
    streampb::Response env = Send(Forward(r, version));
    EXPECT_FALSE(env.has_error()) << env.error().message();
    Resp resp;
    resp.SetVersion(version);
    vt::core::Error e = resp.ReadFrom(env.kafka().encoded_response());
    EXPECT_FALSE(e) << e.message();
    return resp;
  }

  // Checks through Ask that the call itself worked, but leaves the topic's own error code to the
  // caller, because several tests create topics that must be refused. Configs keep the order
  // given.
  CreateTopicsResponse Create(const std::string& name, int32_t partitions,
                              std::vector<std::pair<std::string, std::string>> configs = {},
                              int16_t version = 7) {
    CreateTopicsRequest req;
    CreateTopicsRequest::CreatableTopic t;
    t.Name = name;
    t.NumPartitions = partitions;
    // Minus one leaves the replication factor to the server instead of asking for a number of
    // copies.
    t.ReplicationFactor = -1;
    for (auto& [k, v] : configs) {
      CreateTopicsRequest::CreatableTopicConfig c;
      c.Name = k;
      c.Value = v;
      t.Configs.push_back(c);
    }
    req.Topics.push_back(t);
    return Ask<CreateTopicsResponse>(req, version);
  }

  // Records one file of `count` records for one shard without going through Produce. Offsets
  // advance by the count: 4 records and then 2 fill offsets 0 to 5 and put the end of the log at
  // 6. `ts` is in nanoseconds and is the time that lookups by timestamp compare against.
  void Commit(uint32_t stream, uint32_t shard, uint64_t count, uint64_t file_id, uint64_t ts) {
    streampb::PutFileBatchRequest b;
    auto* r = b.add_requests();
    r->set_timestamp_nanos(ts);
    r->set_bucket_url("mem://b");
    auto* md = r->mutable_file_metadata();
    md->set_file_id(file_id);
    // The stream, shard and count lists run in parallel, so entry i of each describes the same run
    // of records; here each has a single entry.
    md->add_stream_ids(stream);
    md->add_shard_ids(shard);
    md->add_counts(count);
    auto resp =
        Call(streampb::PUT_FILE_BATCH_REQUEST, &streampb::Request::mutable_put_file_batch, b);
    // The request can succeed as a whole while a file in it is refused, so the code of the file's
    // own entry is checked. A fatal assertion here leaves only this helper, not the test that
    // called it.
    ASSERT_EQ(resp.put_file_batch().errors(0).code(), 0);
  }
};

// Asks at version 0, which has the older fixed encoding, and at version 3, which has the flexible
// one; the same table has to come out of both.
TEST_F(KafkaHandlerTest, ApiVersionsListsWhatIsServed) {
  for (int16_t v : {int16_t{0}, int16_t{3}}) {
    auto resp = Ask<ApiVersionsResponse>(ApiVersionsRequest(), v);
    EXPECT_EQ(resp.ErrorCode, 0);
    std::map<int16_t, std::pair<int16_t, int16_t>> got;
    for (const auto& k : resp.ApiKeys) got[k.ApiKey] = {k.MinVersion, k.MaxVersion};
    for (int16_t key : {0, 1, 2, 3, 11, 14, 18, 19, 20, 22, 32, 37, 60})
      EXPECT_TRUE(got.count(key)) << key;
    // For Produce (key 0) and Fetch (key 1) only the lower bound is fixed here. The upper bound of
    // Metadata (key 3) is taken from the codec, so a codec that learns a newer version raises the
    // expected value with it.
    EXPECT_EQ(got[0].first, 3);
    EXPECT_EQ(got[1].first, 4);
    EXPECT_EQ(got[3].second, MetadataRequest::kMaxVersion);
    // The group, SASL and ACL keys with the codec's full ranges.
    const std::map<int16_t, std::pair<int16_t, int16_t>> more = {
        {8, {0, 9}},  {9, {0, 9}},  {10, {0, 4}}, {12, {0, 4}}, {13, {0, 5}}, {15, {0, 5}},
        {16, {0, 4}}, {42, {0, 2}}, {47, {0, 0}}, {17, {0, 1}}, {36, {0, 2}}, {29, {0, 3}},
        {30, {0, 3}}, {31, {0, 3}}, {50, {0, 0}}, {51, {0, 0}}};
    for (const auto& [key, range] : more) {
      // The presence check has to come before the comparison, because indexing the map inserts a
      // zero range for a missing key. Key 47 is expected to be {0, 0}, so without this line it
      // would compare equal even when it was not listed.
      ASSERT_TRUE(got.count(key)) << key;
      EXPECT_EQ(got[key], range) << key;
    }
  }
  // A version newer than ours is answered at version 0 with UNSUPPORTED_VERSION.
  streampb::KafkaRequest kr = Forward(ApiVersionsRequest(), 3);
  // Only the version in the envelope changes; the body stays as encoded for version 3.
  kr.set_version(99);
  auto env = Send(kr);
  ASSERT_FALSE(env.has_error());
  ApiVersionsResponse v0;
  v0.SetVersion(0);
  ASSERT_FALSE(v0.ReadFrom(env.kafka().encoded_response()));
  EXPECT_EQ(v0.ErrorCode, 35);
  // The list has to come along with the error, so that the client can pick a version both sides
  // know and ask again.
  EXPECT_FALSE(v0.ApiKeys.empty());
}

// Every key and version that ApiVersions names is answered by someone: the agent (Produce,
// Fetch), the SASL call (SaslAuthenticate), or here.
TEST_F(KafkaHandlerTest, AlterConfigsChangesTopicsAndRefusesBrokers) {
  // Both settings are given explicitly, which lets the later check tell an appended policy
  // ("delete" becomes "delete,compact") from a replaced one, and shows that a deleted entry really
  // left the map.
  Create("t", 1, {{"retention.ms", "1000"}, {"cleanup.policy", "delete"}});
  using IAC = IncrementalAlterConfigsRequest;
  // Operation 0 sets a value, 1 deletes the setting and needs no value, and 2 appends to a list.
  // The value is optional so that a delete can send null.
  auto change = [](std::string name, int8_t op, std::optional<std::string> value) {
    IAC::AlterableConfig c;
    c.Name = std::move(name);
    c.ConfigOperation = op;
    c.Value = std::move(value);
    return c;
  };
  // Resource type 2 is a topic and 4 a broker, as in Kafka's own numbering.
  auto resource = [](int8_t type, std::string name, std::vector<IAC::AlterableConfig> cfgs) {
    IAC::AlterConfigsResource r;
    r.ResourceType = type;
    r.ResourceName = std::move(name);
    r.Configs = std::move(cfgs);
    return r;
  };
  // Reads the store again at each call, so it shows the state after the latest request. The map
  // holds only settings given explicitly: one that is back at its default is absent, not present
  // with the default value.
  auto config = [&] { return (*store_->StreamByName(vci_, "t"))->config; };

  IAC inc;
  // One request mixes a change that works, a broker resource and an unknown topic. Each gets its
  // own result in request order, and the two refusals must not keep the first from being applied.
  inc.Resources = {
      resource(2, "t", {change("cleanup.policy", 2, "compact"), change("retention.ms", 1, {})}),
      resource(4, "0", {change("log.retention.ms", 0, "1")}),
      resource(2, "missing", {change("retention.ms", 0, "5")}),
  };
  // The second pass meets a topic the first has already changed, so deleting a retention.ms that
  // is no longer there also has to succeed.
  for (int16_t v : {0, 1}) {
    auto r = Ask<IncrementalAlterConfigsResponse>(inc, v);
    ASSERT_EQ(r.Responses.size(), 3u);
    EXPECT_EQ(r.Responses[0].ErrorCode, 0) << r.Responses[0].ErrorMessage.value_or("");
    EXPECT_EQ(r.Responses[1].ErrorCode, 42);
    EXPECT_EQ(r.Responses[1].ResourceType, 4);
    EXPECT_EQ(r.Responses[2].ErrorCode, 3);
  }
  // Appending twice keeps one entry; the deleted setting is back at its default.
  EXPECT_EQ(config(), (std::map<std::string, std::string>{{"cleanup.policy", "delete,compact"}}));

  struct Refusal {
    IAC::AlterableConfig change;
    int16_t code;
    std::string message;
  } refusals[] = {
      {change("no.such.config", 0, "1"), 40, "Unknown topic config name: no.such.config"},
      {change("retention.ms", 0, "soon"), 40, "Invalid value soon for configuration retention.ms"},
      {change("retention.ms", 2, "1"), 40,
       "Config value append is not allowed for config key: retention.ms"},
      {change("retention.ms", 9, "1"), 42, "unknown config operation 9"},
  };
  for (const auto& bad : refusals) {
    IAC one;
    // The valid change stands before the bad one in the same resource. Code that wrote settings as
    // it read them would store retention.ms as 7 before meeting the bad entry, and the check after
    // the loop would find it.
    one.Resources = {resource(2, "t", {change("retention.ms", 0, "7"), bad.change})};
    auto r = Ask<IncrementalAlterConfigsResponse>(one, 1);
    EXPECT_EQ(r.Responses[0].ErrorCode, bad.code) << bad.message;
    EXPECT_EQ(r.Responses[0].ErrorMessage.value_or(""), bad.message);
  }
  // A refused resource changes nothing, not even its valid settings.
  EXPECT_EQ(config().count("retention.ms"), 0u);

  // AlterConfigs replaces the whole set; validate-only changes nothing.
  AlterConfigsRequest full;
  AlterConfigsRequest::AlterConfigsResource res;
  res.ResourceType = 2;
  res.ResourceName = "t";
  AlterConfigsRequest::AlterableConfig rc;
  rc.Name = "retention.ms";
  rc.Value = "42";
  res.Configs = {rc};
  full.Resources = {res};
  full.ValidateOnly = true;
  EXPECT_EQ(Ask<AlterConfigsResponse>(full, 1).Responses[0].ErrorCode, 0);
  EXPECT_EQ(config().count("retention.ms"), 0u);
  full.ValidateOnly = false;
  // The first pass drops cleanup.policy because the request does not name it; the second repeats
  // the same replacement at another version and must leave the same single setting.
  for (int16_t v : {0, 2}) {
    auto r = Ask<AlterConfigsResponse>(full, v);
    ASSERT_EQ(r.Responses.size(), 1u);
    EXPECT_EQ(r.Responses[0].ErrorCode, 0);
    EXPECT_EQ(r.Responses[0].ResourceName, "t");
  }
  EXPECT_EQ(config(), (std::map<std::string, std::string>{{"retention.ms", "42"}}));
  res.ResourceType = 4;
  // The resource was copied into the request earlier, so changing `res` has no effect on what is
  // sent until it is assigned again.
  full.Resources = {res};
  EXPECT_EQ(Ask<AlterConfigsResponse>(full, 2).Responses[0].ErrorCode, 42);

  DescribeLogDirsRequest dirs;
  // Null topics ask about the whole cluster. The answer has no log directories and still counts as
  // a success. The top-level error code is on the wire only from version 3, so it is the version 4
  // pass that reads it from the answer.
  dirs.Topics = std::nullopt;
  for (int16_t v : {0, 4}) {
    auto r = Ask<DescribeLogDirsResponse>(dirs, v);
    EXPECT_TRUE(r.Results.empty());
    EXPECT_EQ(r.ErrorCode, 0);
  }
}

// A topic's setting that a change removes is back at the cluster's default for new topics (the
// retention a topic takes when it names none), not at the built-in one.
TEST_F(KafkaHandlerTest, RemovedRetentionFallsBackToTheClustersDefault) {
  // Created before the cluster had a default: it keeps the built-in retention it had.
  Create("older", 1);
  store::ClusterSettings defaults;
  defaults.default_retention_ms = 3'600'000;
  // The order matters: this comes after "older" is created and before the case topics are. The
  // default is one hour, 3,600,000 ms, which the checks below expect as 3,600,000,000,000 ns.
  ASSERT_FALSE(store_->UpdateClusterSettings(vci_, defaults));
  using IAC = IncrementalAlterConfigsRequest;
  auto incremental = [](std::string topic, int8_t op, std::optional<std::string> value) {
    IAC::AlterableConfig c;
    c.Name = "retention.ms";
    c.ConfigOperation = op;
    c.Value = std::move(value);
    IAC::AlterConfigsResource r;
    r.ResourceType = 2;
    r.ResourceName = std::move(topic);
    r.Configs = {c};
    IAC req;
    req.Resources = {r};
    return req;
  };
  // Removes the retention by omission: AlterConfigs replaces the whole set, so naming only
  // cleanup.policy drops retention.ms without a delete operation.
  auto replace = [](std::string topic) {
    AlterConfigsRequest::AlterableConfig c;
    c.Name = "cleanup.policy";
    c.Value = "compact";
    AlterConfigsRequest::AlterConfigsResource r;
    r.ResourceType = 2;
    r.ResourceName = std::move(topic);
    r.Configs = {c};
    AlterConfigsRequest req;
    req.Resources = {r};
    return req;
  };
  struct Case {
    // The change takes the topic name as a parameter, so the same removal can run first on the
    // case's own topic and then on "older", which should fall back to a different value.
    std::string topic;
    std::function<int16_t(const std::string&)> change;
  };
  const std::vector<Case> cases = {
      {"deleted",
       [&](const std::string& t) {
         return Ask<IncrementalAlterConfigsResponse>(incremental(t, 1, std::nullopt), 1)
             .Responses.at(0)
             .ErrorCode;
       }},
      {"replaced",
       [&](const std::string& t) {
         return Ask<AlterConfigsResponse>(replace(t), 1).Responses.at(0).ErrorCode;
       }},
  };
  for (const auto& c : cases) {
    // The topic starts with a retention of its own, one second. Otherwise the default would
    // already apply and the check after the change would pass without anything having been
    // removed.
    Create(c.topic, 1, {{"retention.ms", "1000"}});
    ASSERT_EQ(c.change(c.topic), 0) << c.topic;
    const auto config = (*store_->StreamByName(vci_, c.topic))->config;
    // One hour in nanoseconds is expected in both cases, including the one that leaves the topic
    // with cleanup.policy set to compact; the limit read here does not vanish with the delete
    // policy.
    EXPECT_EQ(RetentionLimitNanos(config), std::optional<uint64_t>(3'600'000'000'000)) << c.topic;
    ASSERT_EQ(c.change("older"), 0) << c.topic;
    // The built-in retention is seven days: 604,800,000 ms times 1,000,000 gives
    // 604,800,000,000,000 ns. "older" goes through both cases in turn and has to show this value
    // after each.
    EXPECT_EQ(RetentionLimitNanos((*store_->StreamByName(vci_, "older"))->config),
              std::optional<uint64_t>(604'800'000'000'000))
        << c.topic;
  }
}

// Changes to different settings of one topic made at the same time all stay: none is written
// back over by another caller's older copy of the settings.
TEST_F(KafkaHandlerTest, ConcurrentConfigChangesAreNotLost) {
  Create("shared", 1);
  using IAC = IncrementalAlterConfigsRequest;
  // Each setting is appended to this many times by its own thread. Every append has to read the
  // current list and write back a longer one, so two writers that work from the same old copy
  // would lose an entry.
  constexpr int kChanges = 150;
  auto append = [&](const std::string& setting, int i) {
    IAC::AlterableConfig c;
    c.Name = setting;
    c.ConfigOperation = 2;
    // Every round appends a different element, for example "3:3" in round 3. Appending an element
    // that is already in the list adds nothing, so repeated values would hide a lost one.
    c.Value = std::to_string(i) + ":" + std::to_string(i);
    IAC::AlterConfigsResource r;
    r.ResourceType = 2;
    r.ResourceName = "shared";
    r.Configs = {c};
    IAC req;
    req.Resources = {r};
    return Forward(req, 1);
  };
  const std::string settings[] = {"leader.replication.throttled.replicas",
                                  "follower.replication.throttled.replicas"};
  std::vector<std::thread> writers;
  std::atomic<int> failed{0};
  for (const std::string& setting : settings) {
    // The name is copied into the thread while the rest is captured by reference. That works
    // because the threads are joined before the counter and the helper go out of scope.
    writers.emplace_back([&, setting] {
      for (int i = 0; i < kChanges; ++i) {
        streampb::Request env;
        env.set_request_type(streampb::KAFKA_REQUEST);
        *env.mutable_kafka() = append(setting, i);
        streampb::Response resp = cp_->HandleStream(vci_, env);
        IncrementalAlterConfigsResponse r;
        r.SetVersion(1);
        // The order of the conditions matters: the body is decoded only if the envelope has no
        // error, and the single response is indexed only after its count is known. A failure at
        // any stage adds one to the counter.
        if (resp.has_error() || r.ReadFrom(resp.kafka().encoded_response()) ||
            r.Responses.size() != 1 || r.Responses[0].ErrorCode != 0) {
          ++failed;
        }
      }
    });
  }
  // The stored settings may be read only after both threads have ended; before that the lists are
  // still growing.
  for (auto& w : writers) w.join();
  EXPECT_EQ(failed.load(), 0);
  auto config = (*store_->StreamByName(vci_, "shared"))->config;
  for (const std::string& setting : settings) {
    std::string want;
    // Each thread appends to its own setting in sequence, so the exact list "0:0,1:1,...,149:149"
    // is expected. Comparing the whole string catches a missing, doubled or misplaced element.
    for (int i = 0; i < kChanges; ++i) {
      want += (i == 0 ? "" : ",") + std::to_string(i) + ":" + std::to_string(i);
    }
    EXPECT_EQ(config[setting], want) << setting;
  }
}

// A retention longer than 64 bits of nanoseconds (Kafka clients write the largest long for
// "for ever") is kept as the longest retention there is, never as a wrapped, short or negative
// one that would have the records dropped at once.
TEST_F(KafkaHandlerTest, RetentionsPastTheNanosecondRangeAreTheLongest) {
  using Cfg = streampb::StreamConfiguration;
  // The cases sit on the edges of the range. 9,223,372,036,854 ms times 1,000,000 is just below
  // INT64_MAX, and one millisecond more is above it. 18,446,744,073,710 ms is just past 2^64 ns:
  // wrapped to 64 bits it would be 448,384 ns, less than half a millisecond.
  struct Case {
    std::string ms;
    int64_t nanos;
  } cases[] = {
      {"1000", 1'000'000'000},
      {"9223372036854", 9'223'372'036'854'000'000},
      {"9223372036855", INT64_MAX},
      {"18446744073710", INT64_MAX},
      {"9223372036854775807", INT64_MAX},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case needs a new name, since creating a topic that exists is refused with code 36.
    const std::string topic = "kept-" + std::to_string(n++);
    // The topic uses both cleanup policies and gives the same length to both retentions, so each
    // case checks the conversion of retention.ms and of delete.retention.ms.
    ASSERT_EQ(Create(topic, 1,
                     {{"cleanup.policy", "compact,delete"},
                      {"retention.ms", c.ms},
                      {"delete.retention.ms", c.ms}})
                  .Topics[0]
                  .ErrorCode,
              0)
        << c.ms;
    streampb::DescribeStreamRequest d;
    d.set_stream_name(topic);
    auto resp =
        Call(streampb::DESCRIBE_STREAM_REQUEST, &streampb::Request::mutable_describe_stream, d);
    ASSERT_FALSE(resp.has_error()) << resp.error().message();
    // The same length has to come out in the top-level field, in the configuration entries, and
    // from the two functions that read the stored settings. The top-level field is unsigned, hence
    // the cast; the expected values are never negative.
    EXPECT_EQ(resp.describe_stream().retention_period_nanos(), static_cast<uint64_t>(c.nanos))
        << c.ms;
    const auto& m = resp.describe_stream().configuration().configuration();
    // Presence is checked first because at() does not accept a missing key.
    ASSERT_TRUE(m.count(Cfg::RETENTION_PERIOD_NANOS) &&
                m.count(Cfg::TOMBSTONE_RETENTION_PERIOD_NANOS));
    EXPECT_EQ(m.at(Cfg::RETENTION_PERIOD_NANOS).int_value(), c.nanos) << c.ms;
    EXPECT_EQ(m.at(Cfg::TOMBSTONE_RETENTION_PERIOD_NANOS).int_value(), c.nanos) << c.ms;
    const auto config = (*store_->StreamByName(vci_, topic))->config;
    EXPECT_EQ(static_cast<int64_t>(RetentionNanos(config)), c.nanos) << c.ms;
    EXPECT_EQ(DeleteRetentionNanos(config), c.nanos) << c.ms;
  }
}

// Uses the advertised table itself as the list of work, so a key or version added there is covered
// here without editing the test. Requests carry default values, and only two things are required:
// the call is answered, and the answer decodes at the version asked. Error codes inside the answer
// are not compared.
TEST_F(KafkaHandlerTest, EveryAdvertisedVersionIsServed) {
  auto offered = Ask<ApiVersionsResponse>(ApiVersionsRequest(), 3);
  ASSERT_FALSE(offered.ApiKeys.empty());
  for (const auto& k : offered.ApiKeys) {
    // A key skipped here gets no check that its versions are answered, so the condition should
    // name only keys that are served outside this path.
    if (k.ApiKey == 0 || k.ApiKey == 1 || k.ApiKey == 36) continue;
    for (int16_t v = k.MinVersion; v <= k.MaxVersion; ++v) {
      // The type is known only at run time, so the request comes from the codec's registry and is
      // encoded by hand below in the same steps that Forward uses: set the version, add the header
      // byte if flexible, append the body.
      std::unique_ptr<kafkaproto::Request> req = kafkaproto::NewRequest(k.ApiKey);
      ASSERT_TRUE(req) << k.ApiKey;
      req->SetVersion(v);
      std::string body;
      if (req->IsFlexible()) body.push_back(0);
      ASSERT_FALSE(req->AppendTo(body));
      // Forward serves only to fill in the agent and address. The key, version and body it set are
      // replaced on the next lines, and all three have to be, since they must describe the same
      // request.
      streampb::KafkaRequest kr = Forward(ApiVersionsRequest(), 3);
      kr.set_key(k.ApiKey);
      kr.set_version(v);
      kr.set_encoded_request(body);
      auto env = Send(kr);
      ASSERT_FALSE(env.has_error())
          << kafkaproto::NameForKey(k.ApiKey) << " v" << v << ": " << env.error().message();
      auto resp = kafkaproto::NewResponse(k.ApiKey);
      resp->SetVersion(v);
      EXPECT_FALSE(resp->ReadFrom(env.kafka().encoded_response()))
          << kafkaproto::NameForKey(k.ApiKey) << " v" << v;
    }
  }
}

// Goes through one Metadata request by name, by an illegal name and by ID, then auto-creation,
// then the two ways of asking for the full list. The last counts depend on the topics made before
// them.
TEST_F(KafkaHandlerTest, MetadataNamesLiveAgentsAndStreamTopicIDs) {
  agentpoolpb::AgentRequest beat;
  beat.set_request_type(agentpoolpb::HEARTBEAT_REQUEST);
  auto* hb = beat.mutable_heartbeat()->mutable_heartbeat();
  hb->set_id("agent-b");
  hb->set_host("10.1.1.1");
  hb->set_availability_zone("az2");
  auto* svc = hb->add_services();
  svc->set_protocol(servicediscoverypb::Heartbeat::KAFKA);
  svc->set_port(19092);
  // The override is the host that clients must be told, in place of the address in the heartbeat's
  // own host field.
  svc->set_host_override("kafka-b");
  ASSERT_TRUE(cp_->HandleAgent(vci_, beat).ok());
  uint32_t sid = CreateStream("orders", 3);

  MetadataRequest req;
  MetadataRequest::MetadataRequestTopic want;
  want.Name = "orders";
  // The topic list is optional, and a new request holds an empty list, not null, so it can be
  // filled without being set first.
  req.Topics->push_back(want);
  want.Name = "bad name!";
  req.Topics->push_back(want);
  want.Name = std::nullopt;
  // `want` is reused: the name is cleared and the ID set, so this entry identifies the topic by ID
  // alone and the answer has to supply the name.
  want.TopicId = TopicIDForStream(sid);
  req.Topics->push_back(want);
  req.AllowAutoTopicCreation = false;
  auto resp = Ask<MetadataResponse>(req, 12);
  // The forwarding agent, which has not heartbeated yet, and agent-b.
  ASSERT_EQ(resp.Brokers.size(), 2u);
  // Brokers are looked up by node ID, which keeps the checks independent of the order in which
  // they are listed.
  std::map<int32_t, MetadataResponse::MetadataResponseBroker> by_id;
  for (const auto& b : resp.Brokers) by_id[b.NodeId] = b;
  int32_t a_id = vt::kafka::utils::NewKafkaNodeIDFromAgentID("agent-a").Int32();
  int32_t b_id = vt::kafka::utils::NewKafkaNodeIDFromAgentID("agent-b").Int32();
  EXPECT_EQ(by_id[a_id].Host, "127.0.0.1");
  EXPECT_EQ(by_id[a_id].Port, 9092);
  EXPECT_EQ(by_id[b_id].Host, "kafka-b");
  EXPECT_EQ(by_id[b_id].Port, 19092);
  EXPECT_EQ(by_id[b_id].Rack, "az2");
  EXPECT_EQ(resp.ClusterId, vci_);

  ASSERT_EQ(resp.Topics.size(), 3u);
  EXPECT_EQ(resp.Topics[0].ErrorCode, 0);
  ASSERT_EQ(resp.Topics[0].Partitions.size(), 3u);
  std::string id(resp.Topics[0].TopicId.begin(), resp.Topics[0].TopicId.end());
  // A topic ID is the stream ID in decimal digits, filled up to 16 bytes with zero bytes. Stream 7
  // would be the character 7 followed by 15 zeros.
  EXPECT_EQ(id, std::to_string(sid) + std::string(16 - std::to_string(sid).size(), '\0'));
  for (const auto& p : resp.Topics[0].Partitions) {
    // A client can only connect to brokers named in the same answer, so a leader outside that list
    // would leave the partition unreachable. The leader is also its only replica.
    EXPECT_TRUE(by_id.count(p.LeaderId));
    EXPECT_EQ(p.ReplicaNodes, std::vector<int32_t>{p.LeaderId});
  }
  EXPECT_EQ(resp.Topics[1].ErrorCode, 17);
  EXPECT_EQ(resp.Topics[2].ErrorCode, 0);
  EXPECT_EQ(resp.Topics[2].Name, "orders");

  // Unknown names: refused without auto-creation, created with it.
  MetadataRequest unknown;
  // Starting afresh also clears the topic ID left over from the entry above; this request must go
  // by name only.
  want = {};
  want.Name = "fresh";
  unknown.Topics->push_back(want);
  unknown.AllowAutoTopicCreation = false;
  EXPECT_EQ(Ask<MetadataResponse>(unknown, 12).Topics[0].ErrorCode, 3);
  unknown.AllowAutoTopicCreation = true;
  auto created = Ask<MetadataResponse>(unknown, 12);
  EXPECT_EQ(created.Topics[0].ErrorCode, 0);
  EXPECT_EQ(created.Topics[0].Partitions.size(), 1u);

  // Version 0 asks for every topic with an empty list; version 1 and later with null.
  EXPECT_EQ(Ask<MetadataResponse>(MetadataRequest(), 0).Topics.size(), 2u);
  MetadataRequest all;
  all.Topics = std::nullopt;
  // Two topics exist by now: "orders" and the auto-created "fresh". The illegal name, and the
  // first try at "fresh" without auto-creation, left nothing behind.
  EXPECT_EQ(Ask<MetadataResponse>(all, 9).Topics.size(), 2u);
}

// A request that names a topic many times is answered with the topic once, so that a few bytes
// per repetition cannot ask for the topic's whole partition list again and again.
TEST_F(KafkaHandlerTest, MetadataAnswersARepeatedTopicOnce) {
  uint32_t sid = CreateStream("wide", 500);
  MetadataRequest req;
  req.AllowAutoTopicCreation = false;
  // Adds 4,000 entries that mean three things: 1,000 times "wide" by name, 1,000 times "missing",
  // and 2,000 times "wide" by ID. Answered entry by entry, the 3,000 for "wide" would list
  // 1,500,000 partitions.
  for (int i = 0; i < 2000; ++i) {
    MetadataRequest::MetadataRequestTopic by_name;
    by_name.Name = i % 2 == 0 ? "wide" : "missing";
    req.Topics->push_back(by_name);
    MetadataRequest::MetadataRequestTopic by_id;
    by_id.Name = std::nullopt;
    by_id.TopicId = TopicIDForStream(sid);
    req.Topics->push_back(by_id);
  }
  auto resp = Ask<MetadataResponse>(req, 12);
  ASSERT_EQ(resp.Topics.size(), 3u);
  size_t partitions = 0;
  for (const auto& t : resp.Topics) partitions += t.Partitions.size();
  EXPECT_EQ(partitions, 1000u);  // "wide" by name and by ID
  // Answers keep the order in which each form was first named: round 0 adds "wide" by name and
  // then by ID, and round 1 adds "missing". A name and an ID for the same topic are not merged.
  EXPECT_EQ(resp.Topics[0].Name, "wide");
  EXPECT_EQ(resp.Topics[1].Name, "wide");
  EXPECT_EQ(resp.Topics[2].ErrorCode, 3);
}

// The cases run in order against one store. The second "t1" is refused only because the first was
// created, so moving or removing a case can change the result of a later one.
TEST_F(KafkaHandlerTest, CreateTopicsOutcomes) {
  struct Case {
    std::string name;
    int32_t partitions;
    std::vector<std::pair<std::string, std::string>> configs;
    int16_t want;
  } cases[] = {
      {"t1", 3, {{"cleanup.policy", "compact"}, {"retention.ms", "3600000"}}, 0},
      {"t1", 3, {}, 36},  // exists
      {"t2", -1, {}, 0},  // default partition count
      {"bad/name", 1, {}, 17},
      {"t3", 0, {}, 37},
      {"t4", 1, {{"no.such.config", "1"}}, 40},
      {"t5", 1, {{"retention.ms", "soon"}}, 40},
  };
  for (const auto& c : cases) {
    auto resp = Create(c.name, c.partitions, c.configs);
    ASSERT_EQ(resp.Topics.size(), 1u);
    EXPECT_EQ(resp.Topics[0].ErrorCode, c.want) << c.name;
    // A message is expected exactly when there is an error.
    EXPECT_EQ(resp.Topics[0].ErrorMessage.has_value(), c.want != 0) << c.name;
  }
  auto t1 = store_->StreamByName(vci_, "t1");
  // The lookup has two layers: ok() tells that the store could be read, has_value() that the topic
  // exists. Both have to hold before the double dereference below.
  ASSERT_TRUE(t1.ok() && t1->has_value());
  EXPECT_EQ((*t1)->shard_count, 3u);

  // The stream description carries the settings the agent reads.
  streampb::DescribeStreamRequest d;
  d.set_stream_name("t1");
  auto desc =
      Call(streampb::DESCRIBE_STREAM_REQUEST, &streampb::Request::mutable_describe_stream, d);
  // The setting was given in milliseconds and is sent in nanoseconds: 3,600,000 times 1,000,000.
  EXPECT_EQ(desc.describe_stream().retention_period_nanos(), 3'600'000'000'000u);
  const auto& cfg = desc.describe_stream().configuration().configuration();
  ASSERT_TRUE(cfg.count(streampb::StreamConfiguration::CLEANUP_POLICY));
  EXPECT_EQ(cfg.at(streampb::StreamConfiguration::CLEANUP_POLICY).string_value(), "compact");
  // An unknown setting refuses the whole topic; it must not be created without the setting.
  EXPECT_FALSE(store_->StreamByName(vci_, "t4")->has_value());
}

TEST_F(KafkaHandlerTest, SchemaValidationConfigsReachTheStreamConfiguration) {
  using Cfg = streampb::StreamConfiguration;
  // Booleans are accepted in any case, as "TRUE" shows, while the strategy names must match
  // exactly: the loop below has "topicnamestrategy" refused, along with "yes" for a boolean.
  ASSERT_EQ(Create("checked", 1,
                   {{"value.schema.validation", "true"},
                    {"key.schema.validation", "TRUE"},
                    {"key.subject.name.strategy", "RecordNameStrategy"},
                    {"value.subject.name.strategy", "TopicRecordNameStrategy"},
                    {"schema.validation.warning.only", "false"}})
                .Topics[0]
                .ErrorCode,
            0);
  for (auto [name, value] : {std::pair{"key.schema.validation", "yes"},
                             {"value.subject.name.strategy", "topicnamestrategy"}}) {
    auto bad = Create(std::string("bad-") + name, 1, {{name, value}});
    EXPECT_EQ(bad.Topics[0].ErrorCode, 40) << name;
  }
  ASSERT_EQ(Create("plain", 1).Topics[0].ErrorCode, 0);

  // Returns the configuration by value. The response it is taken from is a temporary that ends
  // with the statement, so a reference into it would dangle.
  auto describe = [&](const char* topic) {
    streampb::DescribeStreamRequest d;
    d.set_stream_name(topic);
    return Call(streampb::DESCRIBE_STREAM_REQUEST, &streampb::Request::mutable_describe_stream, d)
        .describe_stream()
        .configuration();
  };
  Cfg checked = describe("checked");
  // The map belongs to `checked`, which therefore has to stay in scope while the map is read.
  const auto& m = checked.configuration();
  ASSERT_TRUE(m.count(Cfg::KEY_SCHEMA_VALIDATION) && m.count(Cfg::VALUE_SCHEMA_VALIDATION) &&
              m.count(Cfg::SCHEMA_VALIDATION_WARNING_ONLY) &&
              m.count(Cfg::KEY_SUBJECT_NAME_STRATEGY) && m.count(Cfg::VALUE_SUBJECT_NAME_STRATEGY));
  EXPECT_TRUE(m.at(Cfg::KEY_SCHEMA_VALIDATION).bool_value());
  EXPECT_EQ(m.at(Cfg::KEY_SCHEMA_VALIDATION).value_type(), streampb::ConfigurationValue::BOOL);
  EXPECT_TRUE(m.at(Cfg::VALUE_SCHEMA_VALIDATION).bool_value());
  // False is also what an unset field reads as. It is the presence check above that shows the
  // setting was sent.
  EXPECT_FALSE(m.at(Cfg::SCHEMA_VALIDATION_WARNING_ONLY).bool_value());
  // The strategy travels as a number: RecordNameStrategy as 2, and TopicRecordNameStrategy as 3
  // below.
  EXPECT_EQ(m.at(Cfg::KEY_SUBJECT_NAME_STRATEGY).int_value(), 2);
  EXPECT_EQ(m.at(Cfg::KEY_SUBJECT_NAME_STRATEGY).value_type(), streampb::ConfigurationValue::INT);
  EXPECT_EQ(m.at(Cfg::VALUE_SUBJECT_NAME_STRATEGY).int_value(), 3);
  // Unset: the agent's defaults apply (no validation; warning-only when it is switched on).
  Cfg plain = describe("plain");
  EXPECT_FALSE(plain.configuration().count(Cfg::VALUE_SCHEMA_VALIDATION));
  EXPECT_FALSE(plain.configuration().count(Cfg::SCHEMA_VALIDATION_WARNING_ONLY));

  DescribeConfigsRequest dc;
  DescribeConfigsRequest::DescribeConfigsResource res;
  res.ResourceType = 2;
  res.ResourceName = "plain";
  res.ConfigurationKeys =
      std::vector<std::string>{"schema.validation.warning.only", "value.subject.name.strategy"};
  dc.Resources.push_back(res);
  auto dr = Ask<DescribeConfigsResponse>(dc, 4);
  ASSERT_EQ(dr.Results.size(), 1u);
  std::map<std::string, std::pair<std::string, int8_t>> got;
  for (const auto& c : dr.Results[0].Configs) got[c.Name] = {*c.Value, c.ConfigType};
  // Kafka clients see the default value in text form, with the type next to it: 1 for a boolean
  // and 2 for a string. The topic never set either of them.
  EXPECT_EQ(got["schema.validation.warning.only"], (std::pair<std::string, int8_t>{"true", 1}));
  EXPECT_EQ(got["value.subject.name.strategy"],
            (std::pair<std::string, int8_t>{"TopicNameStrategy", 2}));
}

TEST_F(KafkaHandlerTest, PartitionsDeletionAndConfigs) {
  Create("grow", 2, {{"retention.ms", "1000"}});
  CreatePartitionsRequest cp;
  auto topic = [](std::string n, int32_t c) {
    CreatePartitionsRequest::CreatePartitionsTopic t;
    t.Name = n;
    t.Count = c;
    t.Assignments = std::nullopt;
    return t;
  };
  // The same topic appears twice. A count of 1 is below both the old 2 and the new 5, so it is
  // refused however the first entry turned out, and it must not undo the growth.
  cp.Topics = {topic("grow", 5), topic("grow", 1), topic("none", 3)};
  auto cr = Ask<CreatePartitionsResponse>(cp, 3);
  ASSERT_EQ(cr.Results.size(), 3u);
  EXPECT_EQ(cr.Results[0].ErrorCode, 0);
  EXPECT_EQ(cr.Results[1].ErrorCode, 37);
  EXPECT_EQ(cr.Results[2].ErrorCode, 3);
  EXPECT_EQ((*store_->StreamByName(vci_, "grow"))->shard_count, 5u);

  DescribeConfigsRequest dc;
  DescribeConfigsRequest::DescribeConfigsResource res;
  res.ResourceType = 2;
  res.ResourceName = "grow";
  // Null asks for the full set of settings, so the answer holds those the topic gave itself as
  // well as those at their defaults.
  res.ConfigurationKeys = std::nullopt;
  dc.Resources.push_back(res);
  res.ResourceName = "none";
  dc.Resources.push_back(res);
  auto dr = Ask<DescribeConfigsResponse>(dc, 4);
  ASSERT_EQ(dr.Results.size(), 2u);
  EXPECT_EQ(dr.Results[1].ErrorCode, 3);
  // The checks in the loop run only for settings that are present. Without these flags an empty
  // answer would pass.
  bool saw_retention = false, saw_cleanup = false;
  for (const auto& c : dr.Results[0].Configs) {
    if (c.Name == "retention.ms") {
      saw_retention = true;
      EXPECT_EQ(c.Value, "1000");
      // Source 1 marks a value set on the topic itself, and source 5, expected below for
      // cleanup.policy, a built-in default.
      EXPECT_EQ(c.ConfigSource, 1);
    }
    if (c.Name == "cleanup.policy") {
      saw_cleanup = true;
      EXPECT_EQ(c.Value, "delete");
      EXPECT_EQ(c.ConfigSource, 5);
    }
  }
  EXPECT_TRUE(saw_retention && saw_cleanup);

  // The ID has to be read before the deletion, as the name leads nowhere afterwards.
  uint32_t sid = (*store_->StreamByName(vci_, "grow"))->stream_id;
  DeleteTopicsRequest del;
  DeleteTopicsRequest::DeleteTopicState by_id;
  // No name is given with the ID; the answer has to fill it in, so that the client learns which
  // topic went.
  by_id.TopicId = TopicIDForStream(sid);
  del.Topics.push_back(by_id);
  DeleteTopicsRequest::DeleteTopicState missing;
  missing.Name = "none";
  del.Topics.push_back(missing);
  auto delr = Ask<DeleteTopicsResponse>(del, 6);
  ASSERT_EQ(delr.Responses.size(), 2u);
  EXPECT_EQ(delr.Responses[0].ErrorCode, 0);
  EXPECT_EQ(delr.Responses[0].Name, "grow");
  EXPECT_EQ(delr.Responses[1].ErrorCode, 3);
  EXPECT_FALSE(store_->StreamByName(vci_, "grow")->has_value());
  // Names of the older versions.
  Create("old", 1);
  DeleteTopicsRequest del0;
  // Up to version 5 a deletion carries plain names in this list; version 6, used above, carries
  // entries that hold either a name or an ID.
  del0.TopicNames = {"old"};
  EXPECT_EQ(Ask<DeleteTopicsResponse>(del0, 1).Responses[0].ErrorCode, 0);
}

// Each config entry of an answer costs some forty bytes, a resource in the request only a few:
// a topic named again must not have its settings answered again.
TEST_F(KafkaHandlerTest, DescribeConfigsAnswersARepeatedResourceOnce) {
  Create("cfg", 1, {{"retention.ms", "1000"}});
  DescribeConfigsRequest dc;
  auto add = [&](int8_t type, const char* name, std::optional<std::vector<std::string>> keys) {
    DescribeConfigsRequest::DescribeConfigsResource r;
    r.ResourceType = type;
    r.ResourceName = name;
    r.ConfigurationKeys = std::move(keys);
    dc.Resources.push_back(std::move(r));
  };
  add(2, "cfg", std::vector<std::string>{"retention.ms"});
  add(2, "none", std::nullopt);
  // Repeats "cfg" 2,000 times with a key other than the first one asked. At some forty bytes an
  // entry, answering each would take about 80,000 bytes, far over the 1,024 allowed below.
  for (int i = 0; i < 2000; ++i) add(2, "cfg", std::vector<std::string>{"cleanup.policy"});
  add(2, "none", std::nullopt);
  add(4, "1", std::nullopt);
  // Uses Send instead of Ask because the size of the encoded answer is part of the check.
  streampb::Response env = Send(Forward(dc, 4));
  ASSERT_FALSE(env.has_error()) << env.error().message();
  EXPECT_LT(env.kafka().encoded_response().size(), 1024u);
  DescribeConfigsResponse dr;
  dr.SetVersion(4);
  ASSERT_FALSE(dr.ReadFrom(env.kafka().encoded_response()));
  // In the order first named; the keys asked for under one resource are answered together.
  ASSERT_EQ(dr.Results.size(), 3u);
  EXPECT_EQ(dr.Results[0].ResourceName, "cfg");
  EXPECT_EQ(dr.Results[0].ErrorCode, 0);
  std::vector<std::string> names;
  for (const auto& c : dr.Results[0].Configs) names.push_back(c.Name);
  // cleanup.policy comes first although retention.ms was asked for first, so the entries do not
  // follow the order of the keys in the request.
  EXPECT_EQ(names, (std::vector<std::string>{"cleanup.policy", "retention.ms"}));
  EXPECT_EQ(dr.Results[1].ResourceName, "none");
  EXPECT_EQ(dr.Results[1].ErrorCode, kUnknownTopicOrPartition);
  EXPECT_EQ(dr.Results[2].ResourceType, 4);
  EXPECT_EQ(dr.Results[2].ErrorCode, 0);
}

TEST_F(KafkaHandlerTest, ListOffsetsEarliestLatestAndByTime) {
  uint32_t s = CreateStream("events", 1);
  const uint64_t t0 = 1'700'000'000'000'000'000;
  // The first file fills offsets 0 to 3 and the second offsets 4 and 5, committed 240 seconds
  // later. The expected offsets below follow from this.
  Commit(s, 0, 4, 1, t0);
  Commit(s, 0, 2, 2, t0 + 240'000'000'000);

  ListOffsetsRequest req;
  ListOffsetsRequest::ListOffsetsTopic t;
  t.Name = "events";
  // Negative values are Kafka's special ones: -1 asks for the end (6), -2 for the start (0) and -3
  // for the record with the latest timestamp (5). The other two are real times in milliseconds: 1
  // ms after the first commit finds the second file at offset 4, and 600 seconds after it is past
  // both.
  for (int64_t ts :
       {int64_t{-1}, int64_t{-2}, int64_t{-3}, static_cast<int64_t>(t0 / 1'000'000) + 1,
        static_cast<int64_t>(t0 / 1'000'000) + 600'000}) {
    ListOffsetsRequest::ListOffsetsPartition p;
    // The partition index stays at its default of 0, so five entries name the same partition with
    // different times. Each is answered separately and in order, unlike the repeated topics of a
    // Metadata request.
    p.Timestamp = ts;
    t.Partitions.push_back(p);
  }
  ListOffsetsRequest::ListOffsetsPartition bad;
  // The stream has one shard, so index 4 does not exist. The error stays on this entry and the
  // other five are still answered.
  bad.PartitionIndex = 4;
  bad.Timestamp = -1;
  t.Partitions.push_back(bad);
  req.Topics.push_back(t);
  auto resp = Ask<ListOffsetsResponse>(req, 7);
  ASSERT_EQ(resp.Topics.size(), 1u);
  const auto& ps = resp.Topics[0].Partitions;
  ASSERT_EQ(ps.size(), 6u);
  EXPECT_EQ(ps[0].Offset, 6);
  EXPECT_EQ(ps[1].Offset, 0);
  EXPECT_EQ(ps[2].Offset, 5);
  EXPECT_EQ(ps[3].Offset, 4);   // the first batch committed at or after the time
  EXPECT_EQ(ps[4].Offset, -1);  // after the last commit
  EXPECT_EQ(ps[5].ErrorCode, 3);

  // Times past what nanoseconds since the epoch can hold are after every commit too.
  for (int64_t late : {int64_t{9'223'372'036'855}, INT64_MAX}) {
    ListOffsetsRequest far;
    ListOffsetsRequest::ListOffsetsTopic ft;
    ft.Name = "events";
    ListOffsetsRequest::ListOffsetsPartition fp;
    fp.Timestamp = late;
    ft.Partitions.push_back(fp);
    far.Topics.push_back(ft);
    auto fr = Ask<ListOffsetsResponse>(far, 7);
    ASSERT_EQ(fr.Topics.at(0).Partitions.size(), 1u);
    EXPECT_EQ(fr.Topics[0].Partitions[0].ErrorCode, 0) << late;
    EXPECT_EQ(fr.Topics[0].Partitions[0].Offset, -1) << late;
    EXPECT_EQ(fr.Topics[0].Partitions[0].Timestamp, -1) << late;
  }

  ListOffsetsRequest v0;
  ListOffsetsRequest::ListOffsetsTopic t0topic;
  t0topic.Name = "events";
  ListOffsetsRequest::ListOffsetsPartition latest;
  latest.Timestamp = -1;
  t0topic.Partitions.push_back(latest);
  v0.Topics.push_back(t0topic);
  auto old = Ask<ListOffsetsResponse>(v0, 0);
  // Version 0 returns a list of offsets in a field of its own, not the single offset of later
  // versions.
  EXPECT_EQ(old.Topics[0].Partitions[0].OldStyleOffsets, std::vector<int64_t>{6});

  // Version 8 asks for the start of the log kept locally (-4): all of it is, so it is the start.
  ListOffsetsRequest local;
  ListOffsetsRequest::ListOffsetsTopic lt;
  lt.Name = "events";
  ListOffsetsRequest::ListOffsetsPartition lp;
  lp.Timestamp = -4;
  lt.Partitions.push_back(lp);
  local.Topics.push_back(lt);
  auto lr = Ask<ListOffsetsResponse>(local, 8);
  ASSERT_EQ(lr.Topics.at(0).Partitions.size(), 1u);
  EXPECT_EQ(lr.Topics[0].Partitions[0].ErrorCode, 0);
  EXPECT_EQ(lr.Topics[0].Partitions[0].Offset, 0);
}

TEST_F(KafkaHandlerTest, ProducerIDsAndClusterDescription) {
  // A default request names no producer and so asks for a new ID. Two such calls, at different
  // versions, must not get the same one.
  auto a = Ask<InitProducerIdResponse>(InitProducerIdRequest(), 4);
  auto b = Ask<InitProducerIdResponse>(InitProducerIdRequest(), 0);
  EXPECT_EQ(a.ErrorCode, 0);
  EXPECT_GE(a.ProducerId, 0);
  EXPECT_NE(a.ProducerId, b.ProducerId);
  // Naming an ID together with its current epoch asks for the next epoch under the same ID: 0
  // moves to 1 and the ID stays.
  InitProducerIdRequest bump;
  bump.ProducerId = a.ProducerId;
  bump.ProducerEpoch = 0;
  auto bumped = Ask<InitProducerIdResponse>(bump, 4);
  EXPECT_EQ(bumped.ProducerId, a.ProducerId);
  EXPECT_EQ(bumped.ProducerEpoch, 1);
  // The same call again, as the agent or the client sends it when the answer was lost, is
  // given the epoch it moved to; fencing would end the producer that made it.
  auto retried = Ask<InitProducerIdResponse>(bump, 4);
  EXPECT_EQ(retried.ErrorCode, 0);
  EXPECT_EQ(retried.ProducerId, a.ProducerId);
  EXPECT_EQ(retried.ProducerEpoch, 1);
  bump.ProducerEpoch = 1;
  EXPECT_EQ(Ask<InitProducerIdResponse>(bump, 4).ProducerEpoch, 2);
  // Only the refusal of a transactional ID is required here; the exact code is left open.
  InitProducerIdRequest txn;
  txn.TransactionalId = "tx";
  EXPECT_NE(Ask<InitProducerIdResponse>(txn, 4).ErrorCode, 0);
  // Only an ID handed out here, at its current epoch (or the one before, again), gets the next
  // one; clients before version 4 learn of the fencing as an invalid epoch.
  struct Refusal {
    int64_t id;
    int16_t epoch, version, want;
  } refusals[] = {
      {a.ProducerId, 0, 4, kProducerFenced},  // epoch 0 is gone
      {a.ProducerId, 0, 3, kInvalidProducerEpoch},
      {a.ProducerId + 1000, 0, 4, kProducerFenced},  // never handed out
      {a.ProducerId, -1, 4, kInvalidRequest},
  };
  // The current epoch is 2 at this point. Epoch 0 is therefore two steps behind and can no longer
  // pass as a retry, which is accepted only for the epoch just before the current one.
  for (const auto& r : refusals) {
    InitProducerIdRequest q;
    q.ProducerId = r.id;
    q.ProducerEpoch = r.epoch;
    auto ans = Ask<InitProducerIdResponse>(q, r.version);
    EXPECT_EQ(ans.ErrorCode, r.want) << r.id << "/" << r.epoch << " v" << r.version;
  }
  // Shows that the refusals changed nothing: 2 is still the current epoch and leads to 3.
  bump.ProducerEpoch = 2;
  EXPECT_EQ(Ask<InitProducerIdResponse>(bump, 4).ProducerEpoch, 3);

  auto dc = Ask<DescribeClusterResponse>(DescribeClusterRequest(), 1);
  EXPECT_EQ(dc.ErrorCode, 0);
  EXPECT_EQ(dc.ClusterId, vci_);
  // No agent has sent a heartbeat in this test, so the one broker comes from the request itself,
  // and it is named as controller too.
  ASSERT_EQ(dc.Brokers.size(), 1u);
  EXPECT_EQ(dc.ControllerId, dc.Brokers[0].BrokerId);
}

TEST_F(KafkaHandlerTest, BadForwardedRequestsFailTheCallOnly) {
  std::vector<streampb::KafkaRequest> bad;
  auto truncated = Forward(MetadataRequest(), 12);
  // Two bytes leave the header's empty tagged fields and one byte of the body, too little to
  // decode as a Metadata request.
  truncated.set_encoded_request(truncated.encoded_request().substr(0, 2));
  bad.push_back(truncated);
  auto unknown_key = Forward(ApiVersionsRequest(), 3);
  unknown_key.set_key(999);
  bad.push_back(unknown_key);
  auto version = Forward(MetadataRequest(), 12);
  version.set_version(99);
  bad.push_back(version);
  // The codec knows this key and the body is well formed; the request fails only because the key
  // is not among those served.
  bad.push_back(Forward(DeleteRecordsRequest(), 2));  // not served
  for (const auto& kr : bad) {
    // Send is needed here, since Ask treats an error in the envelope as a test failure.
    auto env = Send(kr);
    EXPECT_TRUE(env.has_error()) << kr.key();
    EXPECT_FALSE(env.has_kafka());
  }
}

// The requests of a batch come from many clients: each gets its own answer, in order, and a bad
// one whose answer cannot be given (bytes, version or key unknown) gets none while the others are
// served.
TEST_F(KafkaHandlerTest, BatchAnswersEachRequestOnItsOwn) {
  CreateStream("orders", 1);
  MetadataRequest md;
  MetadataRequest::MetadataRequestTopic t;
  t.Name = "orders";
  md.Topics->push_back(t);
  md.AllowAutoTopicCreation = false;
  auto truncated = Forward(md, 12);
  truncated.set_encoded_request(truncated.encoded_request().substr(0, 3));
  auto future = Forward(MetadataRequest(), 12);
  future.set_version(99);
  auto unknown_key = Forward(ApiVersionsRequest(), 3);
  unknown_key.set_key(999);

  streampb::KafkaBatchRequest batch;
  *batch.add_kafkarequests() = Forward(md, 12);
  *batch.add_kafkarequests() = truncated;
  *batch.add_kafkarequests() = future;
  *batch.add_kafkarequests() = unknown_key;
  *batch.add_kafkarequests() = Forward(md, 1);
  auto env = Call(streampb::KAFKA_BATCH_REQUEST, &streampb::Request::mutable_kafka_batch, batch);
  ASSERT_FALSE(env.has_error()) << env.error().message();
  ASSERT_EQ(env.kafka_batch().kafkaresponses_size(), 5);
  auto metadata = [&](int i, int16_t version) {
    MetadataResponse r;
    r.SetVersion(version);
    EXPECT_FALSE(r.ReadFrom(env.kafka_batch().kafkaresponses(i).encoded_response())) << i;
    return r;
  };
  for (auto [i, version] : {std::pair{0, int16_t{12}}, std::pair{4, int16_t{1}}}) {
    auto served = metadata(i, version);
    ASSERT_EQ(served.Topics.size(), 1u) << i;
    EXPECT_EQ(served.Topics[0].ErrorCode, 0) << i;
    EXPECT_EQ(served.Topics[0].Partitions.size(), 1u) << i;
  }
  // An undecodable request, or a version or key nobody knows, has no answer form: its answer is
  // empty.
  EXPECT_TRUE(env.kafka_batch().kafkaresponses(1).encoded_response().empty());
  EXPECT_TRUE(env.kafka_batch().kafkaresponses(2).encoded_response().empty());
  EXPECT_TRUE(env.kafka_batch().kafkaresponses(3).encoded_response().empty());
}

// The topics an answer lists, for the answers that list topics.
size_t TopicsListed(const kafkaproto::Response& r) {
  if (auto* x = dynamic_cast<const OffsetCommitResponse*>(&r)) return x->Topics.size();
  if (auto* x = dynamic_cast<const TxnOffsetCommitResponse*>(&r)) return x->Topics.size();
  if (auto* x = dynamic_cast<const ListOffsetsResponse*>(&r)) return x->Topics.size();
  if (auto* x = dynamic_cast<const CreateTopicsResponse*>(&r)) return x->Topics.size();
  if (auto* x = dynamic_cast<const MetadataResponse*>(&r)) return x->Topics.size();
  // Zero stands both for an answer that lists no topics and for a type not named above; the count
  // is used only in a failure message.
  return 0;
}

// A batched request whose bytes do not decode names items that nobody can read back. An answer
// of its key with an error on none of them reads as done (a commit or a creation listing nothing),
// so it gets no answer body, which the agent takes as a request it cannot answer and closes the
// connection, as it does for a request it cannot read itself.
TEST_F(KafkaHandlerTest, UndecodableBatchedRequestsGetNoAnswer) {
  OffsetCommitRequest commit;
  commit.GroupId = "g";
  commit.Topics.emplace_back().Name = "orders";
  commit.Topics[0].Partitions.emplace_back().PartitionIndex = 0;
  TxnOffsetCommitRequest txn;
  txn.TransactionalId = "tx";
  txn.GroupId = "g";
  txn.Topics.emplace_back().Name = "orders";
  txn.Topics[0].Partitions.emplace_back().PartitionIndex = 0;
  ListOffsetsRequest offsets;
  offsets.Topics.emplace_back().Name = "orders";
  offsets.Topics[0].Partitions.emplace_back().PartitionIndex = 0;
  CreateTopicsRequest create;
  create.Topics.emplace_back().Name = "fresh";
  MetadataRequest md;
  md.Topics->emplace_back().Name = "orders";
  struct Case {
    const char* name;
    streampb::KafkaRequest kr;
  } cases[] = {
      {"OffsetCommit v8", Forward(commit, 8)}, {"OffsetCommit v2", Forward(commit, 2)},
      {"TxnOffsetCommit v3", Forward(txn, 3)}, {"ListOffsets v7", Forward(offsets, 7)},
      {"CreateTopics v7", Forward(create, 7)}, {"Metadata v12", Forward(md, 12)},
  };
  streampb::KafkaBatchRequest batch;
  for (auto& c : cases) {
    // The cases are changed in place after encoding, which is why the loop takes them by non-const
    // reference. Three bytes cut the body off before any item it names.
    c.kr.set_encoded_request(c.kr.encoded_request().substr(0, 3));
    *batch.add_kafkarequests() = c.kr;
  }
  auto env = Call(streampb::KAFKA_BATCH_REQUEST, &streampb::Request::mutable_kafka_batch, batch);
  ASSERT_FALSE(env.has_error()) << env.error().message();
  ASSERT_EQ(env.kafka_batch().kafkaresponses_size(), static_cast<int>(std::size(cases)));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const std::string& body =
        env.kafka_batch().kafkaresponses(static_cast<int>(i)).encoded_response();
    // An empty body is the expected outcome. The code after this line runs only on failure, to say
    // whether the client would have been able to read the answer and how many topics it would have
    // seen. The failure is not fatal, so the other cases are still looked at.
    if (body.empty()) continue;
    auto resp = kafkaproto::NewResponse(static_cast<int16_t>(c.kr.key()));
    resp->SetVersion(static_cast<int16_t>(c.kr.version()));
    vt::core::Error e = resp->ReadFrom(body);
    ADD_FAILURE() << c.name << ": answered with " << body.size() << " bytes, which "
                  << (e ? "do not decode at the client's version"
                        : "decode at the client's version listing " +
                              std::to_string(TopicsListed(*resp)) + " topics");
  }
}

// A batched request that is read but cannot be served (here: no group service) is answered at
// the client's version with the error on every item it named.
TEST_F(KafkaHandlerTest, BatchedRequestsThatFailCarryTheErrorOnEveryItem) {
  // A second control plane over the same store for which OpenServices is not called, so it has no
  // group service, while the fixture's own keeps working.
  ControlPlane bare(*store_, clock_, Options{});
  OffsetCommitRequest commit;
  commit.GroupId = "g";
  commit.Topics.emplace_back().Name = "orders";
  commit.Topics[0].Partitions.emplace_back().PartitionIndex = 0;
  commit.Topics[0].Partitions.emplace_back().PartitionIndex = 3;
  TxnOffsetCommitRequest txn;
  txn.TransactionalId = "tx";
  txn.GroupId = "g";
  txn.Topics.emplace_back().Name = "orders";
  txn.Topics[0].Partitions.emplace_back().PartitionIndex = 0;
  FindCoordinatorRequest find;
  find.Key = "g";
  // Both forms are filled in because the version decides which one is sent: up to version 3 the
  // single key, from version 4 the list. That gives one error code in the first case and two in
  // the second.
  find.CoordinatorKeys = {"g", "h"};
  HeartbeatRequest beat;
  beat.GroupId = "g";
  beat.MemberId = "m";
  using Codes = std::vector<int16_t>;
  // Flattens the answer to its error codes in order, so that a single comparison covers both the
  // values and the number of items.
  auto commit_codes = [](const std::string& body, int16_t v) {
    OffsetCommitResponse r;
    r.SetVersion(v);
    EXPECT_FALSE(r.ReadFrom(body));
    Codes out;
    for (const auto& t : r.Topics)
      for (const auto& p : t.Partitions) out.push_back(p.ErrorCode);
    return out;
  };
  auto txn_codes = [](const std::string& body, int16_t v) {
    TxnOffsetCommitResponse r;
    r.SetVersion(v);
    EXPECT_FALSE(r.ReadFrom(body));
    Codes out;
    for (const auto& t : r.Topics)
      for (const auto& p : t.Partitions) out.push_back(p.ErrorCode);
    return out;
  };
  auto find_codes = [](const std::string& body, int16_t v) {
    FindCoordinatorResponse r;
    r.SetVersion(v);
    EXPECT_FALSE(r.ReadFrom(body));
    // Up to version 3 the answer has one code at the top; later versions have one for each
    // coordinator asked for.
    if (v <= 3) return Codes{r.ErrorCode};
    Codes out;
    for (const auto& c : r.Coordinators) out.push_back(c.ErrorCode);
    return out;
  };
  auto beat_codes = [](const std::string& body, int16_t v) {
    HeartbeatResponse r;
    r.SetVersion(v);
    EXPECT_FALSE(r.ReadFrom(body));
    return Codes{r.ErrorCode};
  };
  struct Case {
    streampb::KafkaRequest kr;
    std::function<Codes(const std::string&, int16_t)> codes;
    // How many error codes the answer must carry, one for each item the request named: two for the
    // commit's two partitions, one for a heartbeat.
    size_t items;
  } cases[] = {
      {Forward(commit, 2), commit_codes, 2}, {Forward(commit, 8), commit_codes, 2},
      {Forward(txn, 0), txn_codes, 1},       {Forward(txn, 3), txn_codes, 1},
      {Forward(find, 3), find_codes, 1},     {Forward(find, 4), find_codes, 2},
      {Forward(beat, 0), beat_codes, 1},     {Forward(beat, 4), beat_codes, 1},
  };
  streampb::Request req;
  req.set_request_type(streampb::KAFKA_BATCH_REQUEST);
  for (const auto& c : cases) *req.mutable_kafka_batch()->add_kafkarequests() = c.kr;
  streampb::Response env = bare.HandleStream(vci_, req);
  ASSERT_FALSE(env.has_error()) << env.error().message();
  ASSERT_EQ(env.kafka_batch().kafkaresponses_size(), static_cast<int>(std::size(cases)));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(std::string(NameForKey(static_cast<int16_t>(c.kr.key()))) + " v" +
                 std::to_string(c.kr.version()));
    Codes codes = c.codes(env.kafka_batch().kafkaresponses(static_cast<int>(i)).encoded_response(),
                          static_cast<int16_t>(c.kr.version()));
    // The parentheses matter: they build `items` copies of the code, where braces would build a
    // list of two numbers. An item left out of the answer fails the comparison by length.
    EXPECT_EQ(codes, Codes(c.items, kKafkaStorageError));
  }
}

// A batch of requests that each cost a few bytes can ask for a large answer many times over:
// once the batch's answer would pass its bound, the remaining requests get error answers.
TEST_F(KafkaHandlerTest, BatchAnswerIsBounded) {
  // The widest topic allowed makes each answer as large as one topic can, so 40 small requests are
  // enough to reach the bound.
  CreateStream("wide", kMaxPartitions);
  MetadataRequest md;
  MetadataRequest::MetadataRequestTopic t;
  t.Name = "wide";
  md.Topics->push_back(t);
  md.AllowAutoTopicCreation = false;
  streampb::KafkaBatchRequest batch;
  for (int i = 0; i < 40; ++i) *batch.add_kafkarequests() = Forward(md, 12);
  auto env = Call(streampb::KAFKA_BATCH_REQUEST, &streampb::Request::mutable_kafka_batch, batch);
  ASSERT_FALSE(env.has_error()) << env.error().message();
  ASSERT_EQ(env.kafka_batch().kafkaresponses_size(), 40);
  // The limit checked is 65 MiB on the whole envelope, so wrapping and error answers count towards
  // it too.
  EXPECT_LT(env.ByteSizeLong(), size_t{65} << 20);
  auto metadata = [&](int i) {
    MetadataResponse r;
    r.SetVersion(12);
    EXPECT_FALSE(r.ReadFrom(env.kafka_batch().kafkaresponses(i).encoded_response())) << i;
    return r;
  };
  auto first = metadata(0);
  ASSERT_EQ(first.Topics.size(), 1u);
  EXPECT_EQ(first.Topics[0].Partitions.size(), size_t{kMaxPartitions});
  // Only the two ends are pinned: the first request is served in full and the last gets an error.
  // Where between them the cut falls is left open. The refused answer still names its topic, so
  // the client can tell what failed.
  auto last = metadata(39);
  ASSERT_EQ(last.Topics.size(), 1u);
  EXPECT_NE(last.Topics[0].ErrorCode, 0);
  EXPECT_TRUE(last.Topics[0].Partitions.empty());
}

// With ACLs on, seeing a topic or the cluster needs DESCRIBE (DESCRIBE_CONFIGS for settings).
TEST_F(KafkaHandlerTest, DescribeIsCheckedOnTopicsAndTheClusterOnceAclsAreOn) {
  CreateStream("seen", 1);
  CreateStream("hidden", 1);
  ASSERT_FALSE(cp_->acl()->SetSettings(vci_, acls::AclSettings{true, false}));
  auto grant = [&](const std::string& user, acls::ResourceType type, const std::string& name,
                   acls::Operation op) {
    // The principal is the user name with "User:" in front, which has to match the credentials
    // that the request below carries. The host "*" matches any address.
    acls::AclBinding b{type, name, acls::PatternType::kLiteral, "User:" + user,
                       "*",  op,   acls::PermissionType::kAllow};
    ASSERT_FALSE(cp_->acl()->Add(vci_, b));
  };
  // READ implies DESCRIBE, ALTER_CONFIGS implies DESCRIBE_CONFIGS.
  grant("alice", acls::ResourceType::kTopic, "seen", acls::Operation::kRead);
  grant("alice", acls::ResourceType::kTopic, "seen", acls::Operation::kAlterConfigs);
  grant("bob", acls::ResourceType::kCluster, "kafka-cluster", acls::Operation::kDescribe);
  // The response type cannot be deduced from the arguments, so it must be named, and on a generic
  // lambda that takes the explicit operator() form used below.
  auto as = [&]<class Resp, class Req>(const std::string& user, const Req& r, int16_t version) {
    streampb::KafkaRequest kr = Forward(r, version);
    kr.set_credentials_username(user);
    kr.set_connection_remote_address("10.0.0.1:40000");
    streampb::Response env = Send(kr);
    EXPECT_FALSE(env.has_error()) << env.error().message();
    Resp resp;
    resp.SetVersion(version);
    EXPECT_FALSE(resp.ReadFrom(env.kafka().encoded_response()));
    return resp;
  };

  MetadataRequest all;
  all.Topics = std::nullopt;
  auto listed = as.operator()<MetadataResponse>("alice", all, 9);
  // A full listing leaves out the hidden topic without a word, whereas asking for it by name below
  // gets an error. The brokers are listed even though alice has no right on the cluster.
  ASSERT_EQ(listed.Topics.size(), 1u);
  EXPECT_EQ(listed.Topics[0].Name, "seen");
  EXPECT_FALSE(listed.Brokers.empty());

  MetadataRequest named;
  // Auto-creation is on, so the missing topic shows that the right is checked before anything is
  // created: had it been the other way round, the store would hold "missing" at the end.
  named.AllowAutoTopicCreation = true;
  for (const char* name : {"seen", "hidden", "missing"}) {
    MetadataRequest::MetadataRequestTopic t;
    t.Name = name;
    named.Topics->push_back(t);
  }
  auto meta = as.operator()<MetadataResponse>("alice", named, 9);
  ASSERT_EQ(meta.Topics.size(), 3u);
  EXPECT_EQ(meta.Topics[0].ErrorCode, 0);
  EXPECT_EQ(meta.Topics[1].ErrorCode, kTopicAuthorizationFailed);
  EXPECT_TRUE(meta.Topics[1].Partitions.empty());
  EXPECT_EQ(meta.Topics[2].ErrorCode, kTopicAuthorizationFailed);  // nor whether it exists
  EXPECT_FALSE(store_->StreamByName(vci_, "missing")->has_value());

  ListOffsetsRequest lo;
  for (const char* name : {"seen", "hidden"}) {
    ListOffsetsRequest::ListOffsetsTopic t;
    t.Name = name;
    ListOffsetsRequest::ListOffsetsPartition p;
    p.Timestamp = -1;
    t.Partitions.push_back(p);
    lo.Topics.push_back(t);
  }
  auto offsets = as.operator()<ListOffsetsResponse>("alice", lo, 5);
  ASSERT_EQ(offsets.Topics.size(), 2u);
  EXPECT_EQ(offsets.Topics[0].Partitions.at(0).ErrorCode, 0);
  // The error sits on the partition, as a ListOffsets answer has no code for the topic as a whole.
  EXPECT_EQ(offsets.Topics[1].Partitions.at(0).ErrorCode, kTopicAuthorizationFailed);

  DescribeConfigsRequest dc;
  for (auto [type, name] : {std::pair<int8_t, const char*>{2, "seen"}, {2, "hidden"}, {4, "1"}}) {
    DescribeConfigsRequest::DescribeConfigsResource r;
    r.ResourceType = type;
    r.ResourceName = name;
    dc.Resources.push_back(r);
  }
  auto configs = as.operator()<DescribeConfigsResponse>("alice", dc, 4);
  ASSERT_EQ(configs.Results.size(), 3u);
  EXPECT_EQ(configs.Results[0].ErrorCode, 0);
  EXPECT_FALSE(configs.Results[0].Configs.empty());
  EXPECT_EQ(configs.Results[1].ErrorCode, kTopicAuthorizationFailed);
  EXPECT_TRUE(configs.Results[1].Configs.empty());
  // Settings of a broker (type 4) fall under the cluster's rights, not a topic's, and alice has
  // none there.
  EXPECT_EQ(configs.Results[2].ErrorCode, kClusterAuthorizationFailed);

  auto refused = as.operator()<DescribeClusterResponse>("alice", DescribeClusterRequest(), 1);
  EXPECT_EQ(refused.ErrorCode, kClusterAuthorizationFailed);
  EXPECT_TRUE(refused.Brokers.empty());
  auto described = as.operator()<DescribeClusterResponse>("bob", DescribeClusterRequest(), 1);
  EXPECT_EQ(described.ErrorCode, 0);
  EXPECT_FALSE(described.Brokers.empty());
}

// Sends one or two requests to each service behind the handler. The offset commit comes first
// because later steps read what it left: the fetch expects its offset, and the group list shows a
// group that exists only through that commit.
TEST_F(KafkaHandlerTest, GroupSaslAndAclRequestsReachTheirServices) {
  CreateStream("orders", 4);
  OffsetCommitRequest oc;
  oc.GroupId = "billing";
  OffsetCommitRequest::OffsetCommitRequestTopic t;
  t.Name = "orders";
  OffsetCommitRequest::OffsetCommitRequestPartition p;
  p.PartitionIndex = 2;
  p.CommittedOffset = 41;
  t.Partitions.push_back(p);
  // The stream has partitions 0 to 3, so index 9 is refused on its own while the commit for
  // partition 2 is kept.
  p.PartitionIndex = 9;  // no such partition
  t.Partitions.push_back(p);
  oc.Topics.push_back(t);
  auto r = Ask<OffsetCommitResponse>(oc, 8);
  ASSERT_EQ(r.Topics.size(), 1u);
  ASSERT_EQ(r.Topics[0].Partitions.size(), 2u);
  EXPECT_EQ(r.Topics[0].Partitions[0].ErrorCode, 0);
  EXPECT_EQ(r.Topics[0].Partitions[1].ErrorCode, 3);

  OffsetFetchRequest of;
  of.GroupId = "billing";
  OffsetFetchRequest::OffsetFetchRequestTopic ft;
  ft.Name = "orders";
  // Partition 3 exists but was never committed, which is answered with offset -1 and not with an
  // error.
  ft.PartitionIndexes = {2, 3};
  of.Topics->push_back(ft);
  auto f = Ask<OffsetFetchResponse>(of, 5);
  ASSERT_EQ(f.Topics.size(), 1u);
  ASSERT_EQ(f.Topics[0].Partitions.size(), 2u);
  EXPECT_EQ(f.Topics[0].Partitions[0].CommittedOffset, 41);
  EXPECT_EQ(f.Topics[0].Partitions[1].CommittedOffset, -1);

  // The forwarding agent coordinates every group.
  FindCoordinatorRequest fc;
  fc.Key = "billing";
  auto coord = Ask<FindCoordinatorResponse>(fc, 3);
  EXPECT_EQ(coord.ErrorCode, 0);
  EXPECT_EQ(coord.NodeId, vt::kafka::utils::NewKafkaNodeIDFromAgentID("agent-a").Int32());

  auto hs = Ask<SaslHandshakeResponse>(SaslHandshakeRequest(), 1);
  EXPECT_EQ(hs.ErrorCode, 33);  // the empty mechanism is not enabled
  EXPECT_EQ(hs.Mechanisms, (std::vector<std::string>{"PLAIN", "SCRAM-SHA-512"}));
  auto groups = Ask<ListGroupsResponse>(ListGroupsRequest(), 4);
  ASSERT_EQ(groups.Groups.size(), 1u);
  EXPECT_EQ(groups.Groups[0].GroupId, "billing");

  CreateAclsRequest ca;
  CreateAclsRequest::AclCreation c;
  // In Kafka's numbering this is a topic (2), read (3) and allow (3): alice may read "orders" from
  // any host.
  c.ResourceType = 2;
  c.ResourceName = "orders";
  c.Principal = "User:alice";
  c.Host = "*";
  c.Operation = 3;
  c.PermissionType = 3;
  ca.Creations.push_back(c);
  auto created = Ask<CreateAclsResponse>(ca, 3);
  ASSERT_EQ(created.Results.size(), 1u);
  EXPECT_EQ(created.Results[0].ErrorCode, 0);
  DescribeAclsRequest da;
  // In the filter, 1 means "any" for type, pattern, operation and permission, and null matches any
  // name, principal and host. The one entry created above is therefore the only thing that can
  // come back.
  da.ResourceTypeFilter = 1;
  da.ResourceNameFilter = std::nullopt;
  da.PatternTypeFilter = 1;
  da.PrincipalFilter = std::nullopt;
  da.HostFilter = std::nullopt;
  da.Operation = 1;
  da.PermissionType = 1;
  auto described = Ask<DescribeAclsResponse>(da, 3);
  ASSERT_EQ(described.Resources.size(), 1u);
  EXPECT_EQ(described.Resources[0].ResourceName, "orders");

  // DESCRIBE_CLUSTER carries the ACL settings.
  streampb::Request dc;
  dc.set_request_type(streampb::DESCRIBE_CLUSTER);
  auto dce = cp_->HandleStream(vci_, dc);
  EXPECT_FALSE(dce.has_error());
  EXPECT_TRUE(dce.describe_cluster().has_configuration());
}

// The agent forwards topic changes without checking them: with ACLs on, each needs its right.
TEST_F(KafkaHandlerTest, TopicChangesNeedTheirAclsOnceAclsAreOn) {
  CreateStream("orders", 2);
  CreateStream("logs", 1);
  ASSERT_FALSE(cp_->acl()->SetSettings(vci_, acls::AclSettings{true, false}));
  auto grant = [&](const std::string& name, acls::PatternType pattern, acls::Operation op) {
    acls::AclBinding b{acls::ResourceType::kTopic,  name, pattern, "User:alice", "*", op,
                       acls::PermissionType::kAllow};
    ASSERT_FALSE(cp_->acl()->Add(vci_, b));
  };
  // The prefix covers "new-a" and "new-auto" but not "other" or "auto-x". Each topic is given some
  // rights and not others, so every kind of change below meets both an allowed and a refused
  // topic.
  grant("new-", acls::PatternType::kPrefixed, acls::Operation::kCreate);
  grant("new-", acls::PatternType::kPrefixed, acls::Operation::kDescribe);
  grant("logs", acls::PatternType::kLiteral, acls::Operation::kDelete);
  grant("orders", acls::PatternType::kLiteral, acls::Operation::kAlter);
  grant("orders", acls::PatternType::kLiteral, acls::Operation::kAlterConfigs);
  auto as_alice = [&]<class Resp, class Req>(const Req& r, int16_t version) {
    streampb::KafkaRequest kr = Forward(r, version);
    kr.set_credentials_username("alice");
    kr.set_connection_remote_address("10.0.0.1:40000");
    streampb::Response env = Send(kr);
    EXPECT_FALSE(env.has_error()) << env.error().message();
    Resp resp;
    resp.SetVersion(version);
    EXPECT_FALSE(resp.ReadFrom(env.kafka().encoded_response()));
    return resp;
  };

  CreateTopicsRequest ct;
  for (const char* name : {"new-a", "other"}) {
    CreateTopicsRequest::CreatableTopic t;
    t.Name = name;
    t.NumPartitions = 1;
    t.ReplicationFactor = -1;
    ct.Topics.push_back(t);
  }
  auto created = as_alice.operator()<CreateTopicsResponse>(ct, 7);
  ASSERT_EQ(created.Topics.size(), 2u);
  EXPECT_EQ(created.Topics[0].ErrorCode, 0);
  // The decision is made topic by topic: the refusal of "other" does not stop "new-a" from being
  // created in the same request.
  EXPECT_EQ(created.Topics[1].ErrorCode, 29);
  EXPECT_FALSE(store_->StreamByName(vci_, "other")->has_value());

  DeleteTopicsRequest dt;
  // alice may delete only "logs". "orders" gives her other rights, and these must not stand in for
  // DELETE.
  dt.TopicNames = {"logs", "orders", "missing"};
  auto deleted = as_alice.operator()<DeleteTopicsResponse>(dt, 5);
  ASSERT_EQ(deleted.Responses.size(), 3u);
  EXPECT_EQ(deleted.Responses[0].ErrorCode, 0);
  EXPECT_EQ(deleted.Responses[1].ErrorCode, 29);
  EXPECT_EQ(deleted.Responses[2].ErrorCode, 29);  // not told whether it exists
  EXPECT_TRUE(store_->StreamByName(vci_, "orders")->has_value());

  CreatePartitionsRequest cp;
  for (const char* name : {"orders", "new-a"}) {
    CreatePartitionsRequest::CreatePartitionsTopic t;
    t.Name = name;
    t.Count = 3;
    t.Assignments = std::nullopt;
    cp.Topics.push_back(t);
  }
  // ALTER on "orders" lets it grow from 2 to 3 partitions. On "new-a" alice may create and
  // describe only, so it keeps its single partition even though she created it herself.
  auto grown = as_alice.operator()<CreatePartitionsResponse>(cp, 3);
  ASSERT_EQ(grown.Results.size(), 2u);
  EXPECT_EQ(grown.Results[0].ErrorCode, 0);
  EXPECT_EQ(grown.Results[1].ErrorCode, 29);
  EXPECT_EQ((*store_->StreamByName(vci_, "new-a"))->shard_count, 1u);

  IncrementalAlterConfigsRequest ic;
  for (const char* name : {"orders", "new-a", "missing"}) {
    IncrementalAlterConfigsRequest::AlterConfigsResource r;
    r.ResourceType = 2;
    r.ResourceName = name;
    IncrementalAlterConfigsRequest::AlterableConfig c;
    c.Name = "retention.ms";
    c.ConfigOperation = 0;
    c.Value = "5";
    r.Configs.push_back(c);
    ic.Resources.push_back(r);
  }
  auto altered = as_alice.operator()<IncrementalAlterConfigsResponse>(ic, 1);
  ASSERT_EQ(altered.Responses.size(), 3u);
  EXPECT_EQ(altered.Responses[0].ErrorCode, 0);
  EXPECT_EQ(altered.Responses[1].ErrorCode, 29);
  EXPECT_EQ(altered.Responses[2].ErrorCode, 29);  // not told whether it exists
  EXPECT_EQ((*store_->StreamByName(vci_, "orders"))->config.at("retention.ms"), "5");
  // The store is read again to show that the refusal came before the write and not merely in the
  // answer.
  EXPECT_EQ((*store_->StreamByName(vci_, "new-a"))->config.count("retention.ms"), 0u);

  // A Metadata request creates only the topics the caller may see and create.
  MetadataRequest md;
  md.AllowAutoTopicCreation = true;
  for (const char* name : {"new-auto", "auto-x"}) {
    MetadataRequest::MetadataRequestTopic t;
    t.Name = name;
    md.Topics->push_back(t);
  }
  auto meta = as_alice.operator()<MetadataResponse>(md, 9);
  ASSERT_EQ(meta.Topics.size(), 2u);
  EXPECT_EQ(meta.Topics[0].ErrorCode, 0);
  EXPECT_EQ(meta.Topics[1].ErrorCode, 29);
  EXPECT_TRUE(store_->StreamByName(vci_, "new-auto")->has_value());
  EXPECT_FALSE(store_->StreamByName(vci_, "auto-x")->has_value());
}

TEST_F(KafkaHandlerTest, WithoutServicesTheirRequestsAreRefused) {
  // Built without opening the services, so the error must come back in the envelope. The loop
  // below sends types other than a Kafka request, which are refused in the same way.
  ControlPlane bare(*store_, clock_, Options{});
  streampb::Request req;
  req.set_request_type(streampb::KAFKA_REQUEST);
  *req.mutable_kafka() = Forward(ListGroupsRequest(), 4);
  EXPECT_TRUE(bare.HandleStream(vci_, req).has_error());
  for (auto t : {streampb::JOIN_GROUP, streampb::SASL_AUTH_REQUEST, streampb::LIST_ACLS,
                 streampb::SCHEMA_REGISTRY}) {
    streampb::Request r;
    r.set_request_type(t);
    EXPECT_TRUE(bare.HandleStream(vci_, r).has_error()) << t;
  }
  // Opening twice is refused; the services already open keep working.
  EXPECT_TRUE(cp_->OpenServices((dir_ / "t.db").string()));
  // Shows that the refused second opening did not disturb the services opened by the fixture.
  EXPECT_FALSE(Send(Forward(ListGroupsRequest(), 4)).has_error());
}

TEST(TopicIDTest, RoundTripsOnlyItsOwnForm) {
  // Covers one digit, two digits and the largest 32-bit ID, whose ten digits still fit into the 16
  // bytes.
  for (uint32_t id : {1u, 42u, 4294967295u}) EXPECT_EQ(StreamForTopicID(TopicIDForStream(id)), id);
  std::array<uint8_t, 16> random{};
  // These bytes are not decimal digits, so an ID made elsewhere is turned away and not mistaken
  // for a stream.
  random.fill(0xab);
  EXPECT_FALSE(StreamForTopicID(random).has_value());
  // All zeros has padding but no digits, so it names no stream.
  std::array<uint8_t, 16> zero{};
  EXPECT_FALSE(StreamForTopicID(zero).has_value());
  auto trailing = TopicIDForStream(7);
  // After the digit 7 the rest must be zero up to the last byte. If a stray byte were accepted,
  // several topic IDs would lead to the same stream.
  trailing[15] = 1;
  EXPECT_FALSE(StreamForTopicID(trailing).has_value());
}

}  // namespace
}  // namespace tavix::server
