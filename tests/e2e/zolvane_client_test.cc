// zolvane's client against the real agent and tavix-local: two agents discovered from one seed,
// requests of every routing kind answered and decoded with no byte left over, TLS with
// certificates made by openssl (against the agent and openssl's own server), and SASL PLAIN and
// SCRAM-SHA-512 with users made through the control plane's JSON API.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kafkaproto/generated/api_versions_request.h"
#include "kafkaproto/generated/api_versions_response.h"
#include "kafkaproto/generated/create_topics_request.h"
#include "kafkaproto/generated/create_topics_response.h"
#include "kafkaproto/generated/delete_topics_request.h"
#include "kafkaproto/generated/delete_topics_response.h"
#include "kafkaproto/generated/describe_configs_request.h"
#include "kafkaproto/generated/describe_configs_response.h"
#include "kafkaproto/generated/find_coordinator_request.h"
#include "kafkaproto/generated/find_coordinator_response.h"
#include "kafkaproto/generated/list_groups_request.h"
#include "kafkaproto/generated/list_groups_response.h"
#include "kafkaproto/generated/list_offsets_request.h"
#include "kafkaproto/generated/list_offsets_response.h"
#include "kafkaproto/generated/metadata_request.h"
#include "kafkaproto/generated/metadata_response.h"
#include "kafkaproto/generated/offset_fetch_request.h"
#include "kafkaproto/generated/offset_fetch_response.h"
#include "pkg/core/executor.h"
#include "pkg/tavix/client/client.h"
#include "pkg/xhttp/test_util.h"
#include "tests/e2e/accounts.h"
#include "tests/e2e/harness.h"
#include "zolvane/pkg/kerr/kerr.h"
#include "zolvane/pkg/sasl/plain/plain.h"
#include "zolvane/pkg/sasl/scram/scram.h"
#include "zolvane/pkg/zir/client.h"
#include "zolvane/pkg/zir/errors.h"
#include "zolvane/pkg/zir/hooks.h"
#include "zolvane/pkg/zir/net.h"
#include "zolvane/pkg/zir/records.h"
#include "zolvane/testing/peer_util.h"

namespace vt::e2e {
namespace {

namespace json = boost::json;
namespace kp = kafkaproto;
namespace zir = zolvane::zir;
using ::testing::HasSubstr;

template <class T>
T Await(core::Task<T> t) {
  return core::RunSync(std::move(t));
}

// The size of every answer read, by broker and key.
class readSizes final : public zir::HookBrokerRead {
 public:
  void OnBrokerRead(const zir::BrokerMetadata& meta, int16_t key, int64_t bytes, zir::Duration,
                    zir::Duration, const zir::Error& err) override {
    if (err) return;
    std::lock_guard lock(mu_);
    sizes_[{meta.NodeID, key}].insert(bytes);
  }
  bool saw(int32_t node, int16_t key, int64_t bytes) {
    std::lock_guard lock(mu_);
    return sizes_[{node, key}].count(bytes) > 0;
  }

 private:
  std::mutex mu_;
  std::map<std::pair<int32_t, int16_t>, std::multiset<int64_t>> sizes_;
};

// A decoded answer re-encodes to exactly the frame that was read (size, correlation ID, the
// flexible header's tags, the body): the decoder left nothing over.
void ExpectWhole(readSizes& reads, const zir::ResponseShard& s) {
  ASSERT_FALSE(s.Err) << s.Req->Name() << ": " << s.Err.message();
  ASSERT_TRUE(s.Resp);
  std::string body;
  ASSERT_FALSE(s.Resp->AppendTo(body));
  const bool tagged = s.Resp->IsFlexible() && s.Resp->ApiKey() != 18;
  const int64_t frame = 8 + (tagged ? 1 : 0) + static_cast<int64_t>(body.size());
  EXPECT_TRUE(reads.saw(s.Meta.NodeID, s.Resp->ApiKey(), frame))
      << s.Resp->Name() << " v" << s.Resp->GetVersion() << " from " << s.Meta.NodeID
      << ": no answer of " << frame << " bytes was read";
}

std::shared_ptr<zir::Client> MakeClient(std::vector<zir::Opt> opts) {
  auto cl = zir::NewClient(std::move(opts));
  EXPECT_TRUE(cl.ok()) << cl.error().message();
  return cl.ok() ? *cl : nullptr;
}

std::vector<zir::ResponseShard> Sharded(zir::Client& cl, std::shared_ptr<kp::Request> req) {
  return Await(cl.RequestSharded(zir::Context(), std::move(req)));
}

std::shared_ptr<kp::MetadataRequest> MetadataAll() {
  auto req = std::make_shared<kp::MetadataRequest>();
  req->Topics.reset();
  return req;
}

// A connection that passes everything through, except that it swallows the answer to the
// produce request the plan picks and then drops the connection, as a broker or proxy that dies
// after writing but before answering would.
struct swallowPlan {
  std::atomic<int> produces{0};
  int pick = 3;  // the pick-th produce request of the client loses its answer
  std::atomic<bool> swallowed{false};
};
class swallowingConn final : public zir::Conn {
 public:
  swallowingConn(zir::ConnPtr inner, std::shared_ptr<swallowPlan> plan)
      : inner_(std::move(inner)), plan_(std::move(plan)) {}
  core::Task<core::Result<size_t>> Read(core::Context ctx, std::span<char> buf) override {
    for (;;) {
      if (!ready_.empty()) {
        const size_t n = std::min(buf.size(), ready_.size());
        std::copy_n(ready_.data(), n, buf.data());
        ready_.erase(0, n);
        co_return n;
      }
      if (dropped_) co_return core::ErrEOF();
      chunk_.resize(64 << 10);
      core::Result<size_t> got = co_await inner_->Read(ctx, std::span<char>(chunk_));
      if (!got.ok()) co_return got.error();
      pending_.append(chunk_.data(), *got);
      while (pending_.size() >= 8) {
        const uint32_t len = be32(pending_.data());
        if (pending_.size() < 4 + size_t{len}) break;
        const int32_t corr = static_cast<int32_t>(be32(pending_.data() + 4));
        bool swallow = false;
        {
          std::lock_guard lock(mu_);
          swallow = corr == target_;
        }
        if (swallow) {
          plan_->swallowed.store(true);
          inner_->Close();
          dropped_ = true;
          pending_.clear();
          break;
        }
        ready_.append(pending_, 0, 4 + size_t{len});
        pending_.erase(0, 4 + size_t{len});
      }
    }
  }
  core::Task<core::Error> Write(core::Context ctx, std::string_view data) override {
    // Each write holds whole requests: size, key, version, correlation ID.
    for (size_t at = 0; at + 12 <= data.size();) {
      const uint32_t len = be32(data.data() + at);
      const int16_t key =
          static_cast<int16_t>((uint8_t(data[at + 4]) << 8) | uint8_t(data[at + 5]));
      if (key == 0 && plan_->produces.fetch_add(1) + 1 == plan_->pick) {
        std::lock_guard lock(mu_);
        target_ = static_cast<int32_t>(be32(data.data() + at + 8));
      }
      at += 4 + size_t{len};
    }
    co_return co_await inner_->Write(std::move(ctx), data);
  }
  void Close() override { inner_->Close(); }
  std::string LocalAddr() const override { return inner_->LocalAddr(); }
  std::string RemoteAddr() const override { return inner_->RemoteAddr(); }

 private:
  static uint32_t be32(const char* p) {
    return uint32_t(uint8_t(p[0])) << 24 | uint32_t(uint8_t(p[1])) << 16 |
           uint32_t(uint8_t(p[2])) << 8 | uint32_t(uint8_t(p[3]));
  }
  zir::ConnPtr inner_;
  std::shared_ptr<swallowPlan> plan_;
  std::mutex mu_;
  int32_t target_ = -1;                  // the correlation ID whose answer is swallowed (mu_)
  std::string chunk_, pending_, ready_;  // the reading side's own
  bool dropped_ = false;
};

// Each record of a partition as kcat reads it: (partition, offset) -> value.
std::map<std::pair<int32_t, int64_t>, std::string> KcatRead(const std::string& broker,
                                                            const std::string& topic,
                                                            std::vector<std::string> extra,
                                                            size_t* lines) {
  std::vector<std::string> args = {
      "-C", "-b", broker, "-t", topic, "-e", "-q", "-X", "check.crcs=true", "-f", "%p %o %s\\n"};
  args.insert(args.end(), extra.begin(), extra.end());
  std::string out, err;
  EXPECT_TRUE(zolvane::testing::Kcat(args, "", &out, &err)) << err;
  std::map<std::pair<int32_t, int64_t>, std::string> read;
  std::istringstream in(out);
  std::string line;
  *lines = 0;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    int32_t partition = -1;
    int64_t offset = -1;
    std::string value;
    f >> partition >> offset >> value;
    read[{partition, offset}] = value;
    ++*lines;
  }
  return read;
}

// Creates the topic; false (with the test failed) when that did not work.
bool CreateTopicWith(zir::Client& cl, const std::string& topic, int partitions) {
  auto create = std::make_shared<kp::CreateTopicsRequest>();
  kp::CreateTopicsRequest::CreatableTopic t;
  t.Name = topic;
  t.NumPartitions = partitions;
  t.ReplicationFactor = 1;
  create->Topics.push_back(t);
  // The first request to an agent just started can go unanswered on a loaded machine: a
  // request without an answer is sent again, for up to a minute. A retry may find the topic that
  // an unanswered try made.
  std::vector<zir::ResponseShard> created;
  int tries = 0;
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    created = Sharded(cl, create);
    tries++;
    if (created.size() != 1 || !created[0].Err || std::chrono::steady_clock::now() > giveUp) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  EXPECT_EQ(created.size(), 1u);
  if (created.size() == 1) {
    EXPECT_FALSE(created[0].Err) << created[0].Err.message();
  }
  if (created.size() != 1 || created[0].Err || !created[0].Resp) return false;
  const int16_t code =
      dynamic_cast<kp::CreateTopicsResponse&>(*created[0].Resp).Topics.at(0).ErrorCode;
  EXPECT_TRUE(code == 0 || (tries > 1 && code == 36)) << "CreateTopics error " << code;
  return code == 0 || (tries > 1 && code == 36);
}

// Creates the topic and produces n records with distinct values; each partition's offsets must
// follow one another from 0. Returns (partition, offset) -> value as the promises reported.
std::map<std::pair<int32_t, int64_t>, std::string> ProduceNumbered(zir::Client& cl,
                                                                   const std::string& topic,
                                                                   int partitions, int n) {
  std::map<std::pair<int32_t, int64_t>, std::string> promised;
  if (!CreateTopicWith(cl, topic, partitions)) return promised;
  std::vector<std::shared_ptr<zir::Record>> recs;
  recs.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    auto r = std::make_shared<zir::Record>();
    r->Topic = topic;
    r->Key = "k" + std::to_string(i % 1000);
    r->Value = "v" + std::to_string(i);
    recs.push_back(r);
  }
  zir::ProduceResults res = cl.ProduceSyncBlocking(zir::Context(), recs);
  EXPECT_EQ(res.size(), recs.size());
  EXPECT_FALSE(res.FirstErr()) << res.FirstErr().message();
  std::map<int32_t, int64_t> next;
  for (const auto& r : recs) {
    EXPECT_EQ(r->Offset, next[r->Partition]++) << r->Partition;
    promised[{r->Partition, r->Offset}] = *r->Value;
  }
  return promised;
}

// The produce versions the client wrote, from its debug lines "wrote Produce v%d".
class produceVersions final : public zir::Logger {
 public:
  zir::LogLevel Level() const override { return zir::LogLevelDebug; }
  void Log(zir::LogLevel, std::string_view msg, const zir::KeyVals&) override {
    constexpr std::string_view kWrote = "wrote Produce v";
    if (!msg.starts_with(kWrote)) return;
    std::lock_guard lock(mu_);
    seen_.insert(std::stoi(std::string(msg.substr(kWrote.size()))));
  }
  std::set<int> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::set<int> seen_;
};

// 100,000 records to 16 partitions, produced through a client made with opts at the agent's
// highest produce version (9), then read back whole by kcat (with kcat_extra) and by kafkajs
// (with kafkajs_env): each record once, at the offset its promise reported.
void ProduceManyAndReadBack(const Cluster& cluster, std::vector<zir::Opt> opts,
                            const std::string& topic, const std::vector<std::string>& kcat_extra,
                            const std::vector<std::string>& kafkajs_env) {
  constexpr int kRecords = 100000;
  auto versions = std::make_shared<produceVersions>();
  opts.push_back(zir::WithLogger(versions));
  auto cl = MakeClient(opts);
  ASSERT_TRUE(cl);
  auto promised = ProduceNumbered(*cl, topic, 16, kRecords);
  ASSERT_EQ(promised.size(), static_cast<size_t>(kRecords));
  EXPECT_EQ(versions->seen(), (std::set<int>{9}));
  Await(cl->Close());

  size_t lines = 0;
  auto read = KcatRead(cluster.Broker(0), topic, kcat_extra, &lines);
  EXPECT_EQ(lines, static_cast<size_t>(kRecords));
  EXPECT_TRUE(read == promised);

  auto consumed =
      RunKafkajs(cluster, "consume.js", {topic + "-readers", std::to_string(kRecords), topic}, 300,
                 0, kafkajs_env);
  std::map<std::pair<int32_t, int64_t>, std::string> js;
  size_t records = 0;
  for (const auto& o : consumed) {
    if (o.at("event").as_string() != "record") continue;
    ++records;
    const std::string hex(o.at("value").as_string());
    std::string value;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
      value += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    js[{static_cast<int32_t>(o.at("partition").to_number<int64_t>()),
        o.at("offset").to_number<int64_t>()}] = value;
  }
  EXPECT_EQ(records, static_cast<size_t>(kRecords));
  EXPECT_TRUE(js == promised);
}

class ZolvaneTwoAgentsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cluster_ = std::make_unique<Cluster>("zolvane");
    ASSERT_FALSE(HasFatalFailure());
    cluster_->StartAgent(0);
    cluster_->StartAgent(1);
    ASSERT_FALSE(HasFatalFailure());
  }
  std::unique_ptr<Cluster> cluster_;
};

TEST_F(ZolvaneTwoAgentsTest, DiscoversBothAgentsAndDecodesEveryRoutingKindWhole) {
  auto reads = std::make_shared<readSizes>();
  auto cl = MakeClient({zir::SeedBrokers({cluster_->Broker(0)}), zir::WithHooks({reads})});
  ASSERT_TRUE(cl);

  // Both agents are discovered once their heartbeats reached the control plane.
  std::vector<zir::ResponseShard> meta;
  for (int i = 0; i < 80; ++i) {
    meta = Sharded(*cl, MetadataAll());
    ASSERT_EQ(meta.size(), 1u);
    if (!meta[0].Err && cl->DiscoveredBrokers().size() == 2) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  ASSERT_EQ(cl->DiscoveredBrokers().size(), 2u);
  std::set<int32_t> ports;
  auto& mr = dynamic_cast<kp::MetadataResponse&>(*meta[0].Resp);
  for (const auto& b : mr.Brokers) ports.insert(b.Port);
  EXPECT_EQ(ports, (std::set<int32_t>{cluster_->KafkaPort(0), cluster_->KafkaPort(1)}));
  EXPECT_EQ(meta[0].Resp->GetVersion(), 12);
  ExpectWhole(*reads, meta[0]);

  auto av = Sharded(*cl, std::make_shared<kp::ApiVersionsRequest>());
  ASSERT_EQ(av.size(), 1u);
  EXPECT_EQ(av[0].Resp ? av[0].Resp->GetVersion() : -1, 3);
  ExpectWhole(*reads, av[0]);

  // CreateTopics goes to the controller.
  auto create = std::make_shared<kp::CreateTopicsRequest>();
  for (const char* name : {"zc-a", "zc-b"}) {
    kp::CreateTopicsRequest::CreatableTopic t;
    t.Name = name;
    t.NumPartitions = 3;
    t.ReplicationFactor = 1;
    create->Topics.push_back(t);
  }
  auto created = Sharded(*cl, create);
  ASSERT_EQ(created.size(), 1u);
  ExpectWhole(*reads, created[0]);
  for (const auto& t : dynamic_cast<kp::CreateTopicsResponse&>(*created[0].Resp).Topics) {
    EXPECT_EQ(t.ErrorCode, 0) << t.Name;
  }

  // ListOffsets for every partition of both topics, split by leader and merged.
  auto lo = std::make_shared<kp::ListOffsetsRequest>();
  lo->ReplicaId = -1;
  for (const char* name : {"zc-a", "zc-b"}) {
    kp::ListOffsetsRequest::ListOffsetsTopic t;
    t.Name = name;
    for (int32_t p = 0; p < 3; ++p) {
      kp::ListOffsetsRequest::ListOffsetsPartition part;
      part.PartitionIndex = p;
      part.Timestamp = -1;
      t.Partitions.push_back(part);
    }
    lo->Topics.push_back(t);
  }
  std::vector<zir::ResponseShard> offsets;
  for (int i = 0; i < 40; ++i) {
    offsets = Sharded(*cl, lo);
    bool ok = !offsets.empty();
    for (const auto& s : offsets) ok = ok && !s.Err;
    if (ok) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  std::map<std::string, std::set<int32_t>> answered;
  for (const auto& s : offsets) {
    ExpectWhole(*reads, s);
    if (!s.Resp) continue;
    for (const auto& t : dynamic_cast<kp::ListOffsetsResponse&>(*s.Resp).Topics) {
      for (const auto& p : t.Partitions) {
        EXPECT_EQ(p.ErrorCode, 0) << t.Name << "/" << p.PartitionIndex;
        EXPECT_EQ(p.Offset, 0) << t.Name << "/" << p.PartitionIndex;
        answered[t.Name].insert(p.PartitionIndex);
      }
    }
  }
  EXPECT_EQ(answered["zc-a"], (std::set<int32_t>{0, 1, 2}));
  EXPECT_EQ(answered["zc-b"], (std::set<int32_t>{0, 1, 2}));

  // FindCoordinator for three groups in one batch: each key gets a coordinator.
  auto fc = std::make_shared<kp::FindCoordinatorRequest>();
  fc->CoordinatorKeys = {"zg-1", "zg-2", "zg-3"};
  std::set<std::string> keys;
  for (const auto& s : Sharded(*cl, fc)) {
    ExpectWhole(*reads, s);
    if (!s.Resp) continue;
    auto& r = dynamic_cast<kp::FindCoordinatorResponse&>(*s.Resp);
    for (const auto& c : r.Coordinators) {
      EXPECT_EQ(c.ErrorCode, 0) << c.Key;
      EXPECT_TRUE(c.Port == cluster_->KafkaPort(0) || c.Port == cluster_->KafkaPort(1)) << c.Port;
      keys.insert(c.Key);
    }
  }
  EXPECT_EQ(keys, (std::set<std::string>{"zg-1", "zg-2", "zg-3"}));

  // OffsetFetch for three groups: merged into one answer naming the three.
  auto of = std::make_shared<kp::OffsetFetchRequest>();
  for (const char* g : {"zg-1", "zg-2", "zg-3"}) {
    kp::OffsetFetchRequest::OffsetFetchRequestGroup group;
    group.GroupId = g;
    group.Topics.emplace();
    group.Topics->resize(1);
    (*group.Topics)[0].Name = "zc-a";
    (*group.Topics)[0].PartitionIndexes = {0, 1};
    of->Groups.push_back(group);
  }
  std::set<std::string> fetched;
  for (const auto& s : Sharded(*cl, of)) ExpectWhole(*reads, s);
  zir::RequestResult merged = Await(cl->Request(zir::Context(), of));
  ASSERT_FALSE(merged.err) << merged.err.message();
  for (const auto& g : dynamic_cast<kp::OffsetFetchResponse&>(*merged.resp).Groups) {
    EXPECT_EQ(g.ErrorCode, 0) << g.GroupId;
    fetched.insert(g.GroupId);
  }
  EXPECT_EQ(fetched, (std::set<std::string>{"zg-1", "zg-2", "zg-3"}));

  // DescribeConfigs of a topic, and ListGroups over both agents.
  auto dc = std::make_shared<kp::DescribeConfigsRequest>();
  kp::DescribeConfigsRequest::DescribeConfigsResource res;
  res.ResourceType = 2;
  res.ResourceName = "zc-a";
  res.ConfigurationKeys.reset();
  dc->Resources.push_back(res);
  auto described = Sharded(*cl, dc);
  ASSERT_EQ(described.size(), 1u);
  ExpectWhole(*reads, described[0]);
  if (described[0].Resp) {
    auto& r = dynamic_cast<kp::DescribeConfigsResponse&>(*described[0].Resp);
    ASSERT_EQ(r.Results.size(), 1u);
    EXPECT_EQ(r.Results[0].ErrorCode, 0);
    EXPECT_FALSE(r.Results[0].Configs.empty());
  }
  auto groups = Sharded(*cl, std::make_shared<kp::ListGroupsRequest>());
  std::set<int32_t> askedNodes;
  for (const auto& s : groups) {
    ExpectWhole(*reads, s);
    askedNodes.insert(s.Meta.NodeID);
  }
  EXPECT_EQ(askedNodes.size(), 2u);

  // DeleteTopics goes to the controller too; the topics are gone afterwards.
  auto del = std::make_shared<kp::DeleteTopicsRequest>();
  for (const char* name : {"zc-a", "zc-b"}) {
    kp::DeleteTopicsRequest::DeleteTopicState t;
    t.Name = name;
    del->Topics.push_back(t);
    del->TopicNames.push_back(name);
  }
  del->TimeoutMs = 10000;
  auto deleted = Sharded(*cl, del);
  ASSERT_EQ(deleted.size(), 1u);
  ExpectWhole(*reads, deleted[0]);
  if (deleted[0].Resp) {
    for (const auto& t : dynamic_cast<kp::DeleteTopicsResponse&>(*deleted[0].Resp).Responses) {
      EXPECT_EQ(t.ErrorCode, 0) << t.Name.value_or("?");
    }
  }
  Await(cl->Close());
}

// ---- TLS ----

// A CA, and a certificate it signs for 127.0.0.1 and localhost; a second CA that signed nothing.
struct Certs {
  std::string ca, otherCA, cert, key;
};

Certs MakeCerts(const fs::path& dir) {
  EXPECT_TRUE(HaveCommand("openssl")) << "openssl is needed";
  Certs c;
  c.ca = (dir / "ca.pem").string();
  c.otherCA = (dir / "other-ca.pem").string();
  c.cert = (dir / "server.pem").string();
  c.key = (dir / "server.key").string();
  const std::string d = dir.string();
  {
    std::ofstream ext(dir / "san.ext");
    ext << "subjectAltName=DNS:localhost,IP:127.0.0.1\n";
  }
  const std::string cmd =
      "cd " + d +
      " && ( timeout 60 openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=zolvane-ca"
      " -keyout ca.key -out ca.pem"
      " && timeout 60 openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=other-ca"
      " -keyout other-ca.key -out other-ca.pem"
      " && timeout 60 openssl req -newkey rsa:2048 -nodes -subj /CN=localhost -keyout server.key"
      " -out server.csr"
      " && timeout 60 openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial"
      " -days 2 -extfile san.ext -out server.pem ) >openssl.out 2>&1 || cat openssl.out";
  int status = 0;
  std::string out = Shell(cmd, &status);
  EXPECT_EQ(status, 0) << out;
  return c;
}

bool VerifyFailed(const zir::Error& err) {
  std::string m = err.message();
  return m.find("verif") != std::string::npos || m.find("certificate") != std::string::npos;
}

class ZolvaneTLSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cluster_ = std::make_unique<Cluster>("zolvane-tls");
    ASSERT_FALSE(HasFatalFailure());
    certs_ = MakeCerts(cluster_->Dir());
    ASSERT_FALSE(HasFailure());
  }
  void StartTLSAgent(size_t i, std::vector<std::string> extra = {}) {
    AgentOptions opts;
    opts.flags = {"-kafkaTLS=true", "-tlsServerCertFile=" + certs_.cert,
                  "-tlsServerPrivateKeyFile=" + certs_.key};
    opts.flags.insert(opts.flags.end(), extra.begin(), extra.end());
    cluster_->StartAgent(i, opts);
  }
  // `vellumtide kcmd broker-metadata -tls <args>` against agent 0; its output and exit status.
  std::string KcmdOverTLS(const std::string& args, int* code) {
    const std::string port = std::to_string(cluster_->KafkaPort(0));
    int st = -1;
    std::string out = Shell("BOOTSTRAP_HOST=127.0.0.1 BOOTSTRAP_PORT=" + port + " timeout 60 " +
                                Quoted(VT_BINARY) + " kcmd broker-metadata -tls " + args + " 2>&1",
                            &st);
    *code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
  }
  zir::Error PingWith(const std::string& seed, std::vector<zir::Opt> opts) {
    opts.push_back(zir::SeedBrokers({seed}));
    opts.push_back(zir::RequestRetries(0));
    auto cl = MakeClient(std::move(opts));
    if (!cl) return zir::Error("no client");
    auto [ctx, cancel] = core::WithTimeout(zir::Context(), std::chrono::seconds(20));
    zir::Error err = Await(cl->Ping(ctx));
    Await(cl->Close());
    cancel();
    return err;
  }
  std::unique_ptr<Cluster> cluster_;
  Certs certs_;
};

TEST_F(ZolvaneTLSTest, HandshakesVerifyTheAgentAndOpensslsServer) {
  StartTLSAgent(0);
  ASSERT_FALSE(HasFatalFailure());
  const std::string seed = "127.0.0.1:" + std::to_string(cluster_->KafkaPort(0));

  zir::TLSConfig good;
  good.ca_file = certs_.ca;
  // With the CA: requests work over TLS, by IP and by name.
  for (const std::string& s : {seed, "localhost:" + std::to_string(cluster_->KafkaPort(0))}) {
    auto cl = MakeClient({zir::SeedBrokers({s}), zir::DialTLSConfig(good)});
    ASSERT_TRUE(cl);
    zir::RequestResult r = Await(cl->Request(zir::Context(), MetadataAll()));
    EXPECT_FALSE(r.err) << s << ": " << r.err.message();
    Await(cl->Close());
  }

  // Without the CA (system roots), with another CA, or for another name: a verification error.
  zir::TLSConfig wrongName = good;
  wrongName.server_name = "elsewhere.example";
  zir::TLSConfig otherCA;
  otherCA.ca_file = certs_.otherCA;
  struct Case {
    const char* name;
    zir::Opt opt;
  } cases[] = {{"system roots", zir::DialTLS()},
               {"other CA", zir::DialTLSConfig(otherCA)},
               {"other name", zir::DialTLSConfig(wrongName)}};
  for (const Case& c : cases) {
    zir::Error err = PingWith(seed, {c.opt});
    EXPECT_TRUE(err) << c.name;
    EXPECT_TRUE(VerifyFailed(err)) << c.name << ": " << err.message();
  }

  // openssl's own server with the same certificate: the handshake alone.
  const int port = FreeLoopbackPort();
  const std::string openssl = Shell("command -v openssl | tr -d '\\n'");
  Child server({openssl, "s_server", "-quiet", "-accept", "127.0.0.1:" + std::to_string(port),
                "-cert", certs_.cert, "-key", certs_.key},
               {}, cluster_->Dir() / "s_server.out");
  ASSERT_TRUE(server.Started());
  auto goodCtx = zir::NewTLSContext(good);
  auto otherCtx = zir::NewTLSContext(otherCA);
  ASSERT_TRUE(goodCtx.ok() && otherCtx.ok());
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  core::Result<zir::ConnPtr> conn = core::Error("not dialed");
  for (int i = 0; i < 100; ++i) {
    conn = Await(zir::DialTLSConn(zir::Context(), addr, *goodCtx, std::chrono::seconds(10)));
    if (conn.ok() || VerifyFailed(conn.error())) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // s_server still starting
  }
  EXPECT_TRUE(conn.ok()) << conn.error().message();
  conn = core::Error("closed");
  auto refused = Await(zir::DialTLSConn(zir::Context(), addr, *otherCtx, std::chrono::seconds(10)));
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(VerifyFailed(refused.error())) << refused.error().message();
  server.Stop(SIGTERM, std::chrono::seconds(5));
}

// The client tool over TLS: the CA file verifies the agent; the system roots do not know it; a
// client pair that does not match and a certificate without its key end the tool.
TEST_F(ZolvaneTLSTest, ClientToolDialsTLS) {
  StartTLSAgent(0);
  ASSERT_FALSE(HasFatalFailure());
  auto kcmd = [&](const std::string& args, int* code) { return KcmdOverTLS(args, code); };
  int code = -1;
  std::string out = kcmd("-tlsServerCACertFile=" + certs_.ca, &code);
  EXPECT_EQ(code, 0) << out;
  EXPECT_THAT(out, HasSubstr("Broker Details\n---------------\n  "));
  out = kcmd("", &code);
  EXPECT_EQ(code, 1) << out;
  EXPECT_THAT(out, HasSubstr("failed to fetch broker metadata: "));
  out = kcmd("-tlsServerCACertFile=" + certs_.otherCA, &code);
  EXPECT_EQ(code, 1) << out;
  out = kcmd("-tlsServerCACertFile=" + certs_.ca + " -tlsClientCertFile=" + certs_.cert +
                 " -tlsClientPrivateKeyFile=" + (cluster_->Dir() / "other-ca.key").string(),
             &code);
  EXPECT_EQ(code, 1) << out;
  EXPECT_THAT(out, HasSubstr("couldn't set up client cert: "));
  out = kcmd("-tlsClientCertFile=" + certs_.cert, &code);
  EXPECT_EQ(code, 1) << out;
  EXPECT_THAT(out, HasSubstr("tlsClientPrivateKeyFile flag is required when tlsClientCertFile is "
                             "specified. Please provide a valid server private key file."));
}

// An agent that requires client certificates lets the client tool in with a pair its CA
// signed, and refuses it without one.
TEST_F(ZolvaneTLSTest, ClientToolDialsMutualTLS) {
  StartTLSAgent(0, {"-requireMTLSAuthentication", "-tlsClientCACertFile=" + certs_.ca});
  ASSERT_FALSE(HasFatalFailure());
  int code = -1;
  std::string out =
      KcmdOverTLS("-tlsServerCACertFile=" + certs_.ca + " -tlsClientCertFile=" + certs_.cert +
                      " -tlsClientPrivateKeyFile=" + certs_.key,
                  &code);
  EXPECT_EQ(code, 0) << out;
  EXPECT_THAT(out, HasSubstr("Broker Details\n---------------\n  "));
  out = KcmdOverTLS("-tlsServerCACertFile=" + certs_.ca, &code);
  EXPECT_EQ(code, 1) << out;
  EXPECT_THAT(out, HasSubstr("failed to fetch broker metadata: "));
}

TEST_F(ZolvaneTLSTest, OneSidedTLSFailsClearlyAndNeverHangs) {
  cluster_->StartAgent(0);  // plaintext
  StartTLSAgent(1);
  ASSERT_FALSE(HasFatalFailure());
  zir::TLSConfig good;
  good.ca_file = certs_.ca;

  // TLS towards a plaintext port: the agent closes on the handshake's first bytes.
  zir::Error err = PingWith(cluster_->Broker(0), {zir::DialTLSConfig(good)});
  ASSERT_TRUE(err);
  const auto* eof = core::As<zir::ErrFirstReadEOF>(err);
  ASSERT_NE(eof, nullptr) << err.message();
  EXPECT_EQ(eof->kind, zir::firstReadTLS);

  // Plaintext towards a TLS port: the agent drops the connection, and the error says why it may
  // have, at once rather than at a deadline.
  err = PingWith("127.0.0.1:" + std::to_string(cluster_->KafkaPort(1)), {});
  ASSERT_TRUE(err);
  EXPECT_FALSE(core::Is(err, core::Kind::kDeadlineExceeded)) << err.message();
  EXPECT_TRUE(core::Is(err, core::ErrEOF())) << err.message();
  EXPECT_THAT(err.message(), HasSubstr("expects TLS")) << err.message();
}

// The answer to one produce request is lost with its connection: the producer sends the same
// batches again with the same sequences, and the agent stores each record once, at the offset
// its promise reports. Batches of at most 16 KiB make the 20,000 records (about 400 KB) take
// many requests whatever the timing, so that there is a third request to lose the answer of.
TEST_F(ZolvaneTwoAgentsTest, ALostProduceAnswerIsResentAndStoredOnce) {
  auto plan = std::make_shared<swallowPlan>();
  auto cl = MakeClient(
      {zir::SeedBrokers({cluster_->Broker(0)}), zir::ProducerLinger(std::chrono::milliseconds(5)),
       zir::ProducerBatchMaxBytes(16 << 10),
       zir::Dialer([plan](core::Context ctx, std::string,
                          std::string addr) -> core::Task<core::Result<zir::ConnPtr>> {
         core::Result<zir::ConnPtr> c =
             co_await zir::DialTCP(std::move(ctx), std::move(addr), zir::Duration(0));
         if (!c.ok()) co_return c.error();
         co_return zir::ConnPtr(std::make_shared<swallowingConn>(*c, plan));
       })});
  ASSERT_TRUE(cl);
  constexpr int kRecords = 20000;
  auto promised = ProduceNumbered(*cl, "zp-lost", 3, kRecords);
  ASSERT_EQ(promised.size(), static_cast<size_t>(kRecords));
  EXPECT_TRUE(plan->swallowed.load());
  Await(cl->Close());
  size_t lines = 0;
  auto read = KcatRead(cluster_->Broker(0), "zp-lost", {}, &lines);
  EXPECT_EQ(lines, static_cast<size_t>(kRecords));
  EXPECT_TRUE(read == promised);
}

// The agent is killed with SIGKILL and started again while an idempotent producer writes to it
// without pause: the records in flight then are sent again, in new connections, and every
// acknowledged record is read back exactly once, at the offset its promise reported.
TEST(ZolvaneKillTest, AnAgentKilledAndRestartedUnderAnIdempotentProducerStoresEachRecordOnce) {
  Cluster cluster("zolvane-kill");
  ASSERT_FALSE(HasFatalFailure());
  cluster.StartAgent(0);
  ASSERT_FALSE(HasFatalFailure());
  auto cl = MakeClient(
      {zir::SeedBrokers({cluster.Broker(0)}), zir::ProducerLinger(std::chrono::milliseconds(5))});
  ASSERT_TRUE(cl);
  const std::string topic = "zp-kill";
  ASSERT_TRUE(CreateTopicWith(*cl, topic, 3));

  struct outcomes {
    std::mutex mu;
    std::map<std::pair<int32_t, int64_t>, std::string> acked;  // as the promises reported
    std::vector<std::string> failed;
  };
  auto seen = std::make_shared<outcomes>();
  int next = 0;
  auto produceFor = [&](std::chrono::milliseconds d) {
    const auto end = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < end) {
      for (int i = 0; i < 50; ++i) {
        auto r = std::make_shared<zir::Record>();
        r->Topic = topic;
        r->Value = "v" + std::to_string(next++);
        Await(cl->Produce(zir::Context(), r, [seen](zir::Record* rec, zir::Error err) {
          std::lock_guard lock(seen->mu);
          if (err) {
            seen->failed.push_back(std::string(*rec->Value) + ": " + err.message());
          } else {
            seen->acked[{rec->Partition, rec->Offset}] = *rec->Value;
          }
        }));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  };
  auto ackedCount = [&] {
    std::lock_guard lock(seen->mu);
    return seen->acked.size();
  };
  produceFor(std::chrono::milliseconds(1000));
  // The kill comes after acknowledgements, which a loaded machine may delay.
  for (int i = 0; i < 300 && ackedCount() == 0; ++i) produceFor(std::chrono::milliseconds(100));
  ASSERT_GT(ackedCount(), 0u) << cluster.AgentLog();
  cluster.KillAgent(0);
  produceFor(std::chrono::milliseconds(300));  // into the dead agent: buffered and sent again
  cluster.StartAgent(0);
  ASSERT_FALSE(HasFatalFailure());
  produceFor(std::chrono::milliseconds(1000));
  std::pair<core::Context, core::CancelFunc> flushFor =
      core::WithTimeout(zir::Context(), std::chrono::seconds(120));
  zir::Error flushed = Await(cl->Flush(flushFor.first));
  flushFor.second();
  ASSERT_FALSE(flushed) << flushed.message() << "\n" << cluster.AgentLog();
  Await(cl->Close());

  std::lock_guard lock(seen->mu);
  EXPECT_TRUE(seen->failed.empty())
      << seen->failed.size() << " failed, first " << seen->failed.front();
  EXPECT_EQ(seen->acked.size() + seen->failed.size(), static_cast<size_t>(next));
  size_t lines = 0;
  auto read = KcatRead(cluster.Broker(0), topic, {}, &lines);
  std::map<std::string, int> copies;
  for (const auto& [at, value] : read) copies[value]++;
  EXPECT_EQ(lines, read.size());
  size_t twice = 0, missing = 0, elsewhere = 0;
  for (const auto& [value, n] : copies) twice += n > 1 ? 1 : 0;
  for (const auto& [at, value] : seen->acked) {
    auto it = read.find(at);
    if (copies.count(value) == 0) {
      ++missing;
    } else if (it == read.end() || it->second != value) {
      ++elsewhere;
    }
  }
  EXPECT_EQ(twice, 0u) << "of " << copies.size() << " values read";
  EXPECT_EQ(missing, 0u) << "of " << seen->acked.size() << " acknowledged";
  EXPECT_EQ(elsewhere, 0u) << "acknowledged at an offset that holds another record";
}

TEST_F(ZolvaneTwoAgentsTest, HundredThousandRecordsAtProduceV9ReadBackByKcatAndKafkajs) {
  ProduceManyAndReadBack(*cluster_, {zir::SeedBrokers({cluster_->Broker(0)})}, "zp-many", {}, {});
}

// ---- SASL ----

using User = SaslUser;

zir::Opt ScramSha512(const User& u) {
  zolvane::sasl::scram::Auth a;
  a.User = u.username;
  a.Pass = u.password;
  return zir::SASL({a.AsSha512Mechanism()});
}

class ZolvaneSASLTest : public ZolvaneTLSTest {
 protected:
  void SetUp() override {
    ZolvaneTLSTest::SetUp();
    ASSERT_FALSE(HasFatalFailure());
    SignUpSaslAccount(*cluster_, "zolvane", &account_);
    ASSERT_FALSE(HasFatalFailure());
    user_ = account_.user;
    AgentOptions plain;
    plain.flags = account_.Flags();
    cluster_->StartAgent(0, plain);
    StartTLSAgent(1, account_.Flags());
  }
  SaslAccount account_;
  User user_;
};

// One agent that requires SASL, on plaintext.
class ZolvaneScramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cluster_ = std::make_unique<Cluster>("zolvane-scram");
    ASSERT_FALSE(HasFatalFailure());
    SignUpSaslAccount(*cluster_, "zolvane", &account_);
    ASSERT_FALSE(HasFatalFailure());
    AgentOptions opts;
    opts.flags = account_.Flags();
    cluster_->StartAgent(0, opts);
  }
  // A file only this user can read, holding what kcat's -F and the kafkajs scripts' SASL_FILE
  // take, so that the password stays off command lines.
  std::string SecretFile(const std::string& name, const std::string& content) {
    const fs::path p = cluster_->Dir() / name;
    std::ofstream(p, std::ios::trunc) << content;
    fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write);
    return p.string();
  }
  std::unique_ptr<Cluster> cluster_;
  SaslAccount account_;
};

// The many-record run over SCRAM-SHA-512: the producer, kcat and kafkajs each authenticate.
TEST_F(ZolvaneScramTest, HundredThousandRecordsOverScramReadBackByKcatAndKafkajs) {
  const User& u = account_.user;
  const std::string kcat =
      SecretFile("kcat-sasl.properties",
                 "security.protocol=SASL_PLAINTEXT\nsasl.mechanisms=SCRAM-SHA-512\n"
                 "sasl.username=" +
                     u.username + "\nsasl.password=" + u.password + "\n");
  json::object js{
      {"mechanism", "scram-sha-512"}, {"username", u.username}, {"password", u.password}};
  const std::string kafkajs = SecretFile("kafkajs-sasl.json", json::serialize(js));
  ProduceManyAndReadBack(*cluster_, {zir::SeedBrokers({cluster_->Broker(0)}), ScramSha512(u)},
                         "zs-many", {"-F", kcat}, {"SASL_FILE=" + kafkajs});
}

TEST_F(ZolvaneSASLTest, PlainAndScramOverPlaintextAndTLS) {
  ASSERT_FALSE(HasFatalFailure());
  zir::TLSConfig good;
  good.ca_file = certs_.ca;
  auto plain = [](const User& u) {
    zolvane::sasl::plain::Auth a;
    a.User = u.username;
    a.Pass = u.password;
    return a.AsMechanism();
  };
  auto scram = [](const User& u) {
    zolvane::sasl::scram::Auth a;
    a.User = u.username;
    a.Pass = u.password;
    return a.AsSha512Mechanism();
  };
  const std::string plainSeed = cluster_->Broker(0);
  const std::string tlsSeed = "127.0.0.1:" + std::to_string(cluster_->KafkaPort(1));
  const User wrong{user_.username, user_.password + "x"};
  struct Case {
    std::string name, seed;
    bool tls, scram;
  } cases[] = {{"PLAIN, plaintext", plainSeed, false, false},
               {"SCRAM, plaintext", plainSeed, false, true},
               {"PLAIN, TLS", tlsSeed, true, false},
               {"SCRAM, TLS", tlsSeed, true, true}};
  for (const Case& c : cases) {
    for (bool right : {true, false}) {
      const User& u = right ? user_ : wrong;
      std::vector<zir::Opt> opts = {zir::SeedBrokers({c.seed}), zir::RequestRetries(0),
                                    zir::SASL({c.scram ? scram(u) : plain(u)})};
      if (c.tls) opts.push_back(zir::DialTLSConfig(good));
      auto cl = MakeClient(opts);
      ASSERT_TRUE(cl);
      zir::RequestResult r = Await(cl->Request(zir::Context(), MetadataAll()));
      if (right) {
        EXPECT_FALSE(r.err) << c.name << ": " << r.err.message();
      } else {
        ASSERT_TRUE(r.err) << c.name;
        EXPECT_TRUE(core::Is(r.err, zolvane::kerr::SaslAuthenticationFailed()))
            << c.name << ": " << r.err.message();
        // The broker's own words come before the Kafka error.
        const std::string m = r.err.message();
        const size_t at = m.find(zolvane::kerr::SaslAuthenticationFailed().message());
        EXPECT_NE(at, std::string::npos) << c.name << ": " << m;
        EXPECT_GT(at, 0u) << c.name << ": " << m;
      }
      Await(cl->Close());
    }
  }
}

}  // namespace
}  // namespace vt::e2e
