// Agents of one zone sharing their reads through the peer file cache: three agents of a zone and
// a fourth of another on one local-file bucket (or an s3rver bucket, whose request log is read),
// real kcat producers and consumers, the agents' "/metrics" and their peer route reached with
// curl.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ivro/virtual/peer_auth.h"
#include "ivro/virtual/protocol.h"
#include "pkg/blob/s3_test_peer.h"
#include "pkg/core/clock.h"
#include "pkg/filecache/file_cache_actor.h"
#include "pkg/filecache/read_plan.h"
#include "pkg/filecache/single_tenant_file_cache.h"
#include "pkg/stream/segmentpath/segmentpath.h"
#include "tests/e2e/harness.h"

namespace vt::e2e {
namespace {

using std::chrono::milliseconds;

constexpr const char* kServed = "vellumtide_agent_file_cache_server_get_stream_range_outcome";
constexpr const char* kHits = "vellumtide_agent_file_cache_server_chunk_cache_num_hits";
constexpr const char* kBucketReads =
    "vellumtide_blob_store_get_stream_range_num_bytes_distribution_count";
constexpr const char* kFallbacks = "vellumtide_agent_file_cache_client_direct_fallback_counter";
constexpr const char* kHedges = "vellumtide_fast_retrier_speculative_retry";
constexpr const char* kRoute = "/api/v1/invoke-actor-direct";

class PeerCacheE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(HaveCommand("kcat")) << "kcat is needed";
    ASSERT_TRUE(HaveCommand("curl")) << "curl is needed";
    // Leaders are spread over every live agent, so that each agent leads some partitions.
    cluster_ = std::make_unique<Cluster>("peer_cache",
                                         std::vector<std::string>{"--default-partitions", "8"});
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
  }
  void TearDown() override {
    if (HasFailure()) cluster_->Keep();
  }

  void StartAgent(size_t i, const std::string& zone, std::vector<std::string> flags = {}) {
    AgentOptions o;
    o.env = {"VELLUMTIDE_AVAILABILITY_ZONE=" + zone};
    if (!bucket_url_.empty()) o.env.push_back("VELLUMTIDE_BUCKET_URL=" + bucket_url_);
    agents_started_ = std::max(agents_started_, i + 1);
    // Stopped at the end of a test without the graceful wait, which the test does not need.
    o.flags = {"-gracefulShutdownDuration=0s"};
    o.flags.insert(o.flags.end(), flags.begin(), flags.end());
    cluster_->StartAgent(i, o);
  }

  // Waits for a line in the agent's log (the registry lists its peers every 5 s).
  void AwaitLog(size_t i, const std::string& text) {
    EXPECT_TRUE(WaitUntil([&] { return cluster_->AgentLog(i).find(text) != std::string::npos; },
                          milliseconds(60000)))
        << "agent " << i << " never logged " << text << "\n"
        << cluster_->AgentLog(i);
  }

  std::string Metrics(size_t i) {
    return Shell("timeout 10 curl -s --noproxy '*' http://127.0.0.1:" +
                 std::to_string(cluster_->HttpPort(i)) + "/metrics");
  }
  double SumOver(const std::vector<size_t>& agents, const char* name) {
    double total = 0;
    for (size_t i : agents) total += MetricSum(Metrics(i), name);
    return total;
  }

  // Writes the records ("key:value" lines) to one partition.
  void Produce(const std::string& topic, const std::string& records, int partition = 0) {
    fs::path in = cluster_->Dir() / (topic + "." + std::to_string(partition) + ".in");
    std::ofstream(in, std::ios::trunc) << records;
    int status = 0;
    std::string out =
        Shell("timeout 60 kcat -P -b " + cluster_->Broker(0) + " -t " + topic + " -p " +
                  std::to_string(partition) + " -K: -l " + in.string() + " 2>&1",
              &status);
    ASSERT_EQ(status, 0) << out;
  }
  // Every partition read to its end in one kcat, the lines grouped by partition (each
  // partition's records in the order they came).
  // With a partition, only that one is read.
  std::string Consume(size_t agent, const std::string& topic, int partition = -1) {
    const std::string only = partition < 0 ? "" : " -p " + std::to_string(partition);
    std::istringstream got(Shell("timeout 60 kcat -C -q -e -b " + cluster_->Broker(agent) + " -t " +
                                 topic + only + " -o beginning -f '%p|%o|%k|%s\\n' 2>&1"));
    std::vector<std::string> lines;
    for (std::string line; std::getline(got, line);) lines.push_back(line);
    std::stable_sort(lines.begin(), lines.end(), [](const std::string& a, const std::string& b) {
      return std::atoi(a.c_str()) < std::atoi(b.c_str());
    });
    std::string all;
    for (const std::string& line : lines) all += line + "\n";
    return all;
  }

  int Curl(size_t agent, const std::string& header, const fs::path& body) {
    return CurlPort(cluster_->HttpPort(agent), header, body);
  }
  int CurlPort(int port, const std::string& header, const fs::path& body,
               const fs::path& answer = "/dev/null") {
    std::string h = header.empty() ? "" : " -H " + Quoted(header);
    std::string code = Shell("timeout 30 curl -s -o " + answer.string() +
                             " -w '%{http_code}' --noproxy '*' -X POST"
                             " -H 'ivro-rpc-version: v2'" +
                             h + " --data-binary @" + body.string() +
                             " http://127.0.0.1:" + std::to_string(port) + kRoute);
    return code.empty() ? -1 : std::stoi(code);
  }

  // Each partition's leader, by agent (-1 for a broker that is none of the cluster's agents),
  // as the agent's metadata names them; the topic is created with the request.
  std::map<int, int> Leaders(size_t agent, const std::string& topic) {
    std::istringstream listing(
        Shell("timeout 60 kcat -L -b " + cluster_->Broker(agent) + " -t " + topic + " 2>&1"));
    std::map<int32_t, int> agent_of;  // broker ID -> agent
    std::map<int, int> out;
    for (std::string line; std::getline(listing, line);) {
      int32_t id = 0;
      int port = 0, partition = 0;
      if (std::sscanf(line.c_str(), " broker %d at %*[^:]:%d", &id, &port) == 2) {
        agent_of[id] = -1;
        for (size_t i = 0; i < agents_started_; ++i) {
          if (cluster_->KafkaPort(i) == port) agent_of[id] = static_cast<int>(i);
        }
      } else if (std::sscanf(line.c_str(), " partition %d, leader %d", &partition, &id) == 2) {
        out[partition] = agent_of.count(id) ? agent_of[id] : -1;
      }
    }
    return out;
  }

  // Declared first so that it stops last: agents that lose their bucket take long to stop.
  std::unique_ptr<blob::testing::S3TestPeer> s3_;
  std::unique_ptr<Cluster> cluster_;
  std::string bucket_url_;  // empty: the cluster's local-file bucket
  size_t agents_started_ = 0;
};

// The segment files an s3rver bucket was asked for (GETs of keys that name a file ID), with how
// often each.
std::map<std::string, int> SegmentGets(const blob::testing::S3TestPeer& s3) {
  const std::string bucket = "/" + std::string(blob::testing::S3TestPeer::kBucket) + "/";
  std::map<std::string, int> out;
  for (const std::string& request : s3.Requests()) {
    std::istringstream words(request);
    std::string method, path;
    words >> method >> path;
    if (method != "GET" || path.compare(0, bucket.size(), bucket) != 0) continue;
    const std::string key = path.substr(bucket.size(), path.find('?') - bucket.size());
    uint64_t id = 0;
    if (!stream::segmentpath::ExtractFileID(key, &id)) out[key]++;
  }
  return out;
}

int Total(const std::map<std::string, int>& gets) {
  int n = 0;
  for (const auto& [key, count] : gets) n += count;
  return n;
}

// The shared reads on the cluster's local-file bucket, and on an s3rver bucket whose own request
// log must agree with what the agents count.
class SharedReadsTest : public PeerCacheE2ETest,
                        public ::testing::WithParamInterface<const char*> {};

TEST_P(SharedReadsTest, AgentsOfAZoneReadEachRegionFromTheBucketOnce) {
  if (std::string(GetParam()) == "s3") {
    s3_ = blob::testing::S3TestPeer::Start(/*log_requests=*/true);
    ASSERT_TRUE(s3_) << blob::testing::S3TestPeer::MissingReason();
    bucket_url_ = s3_->BucketURL();
  }
  const blob::testing::S3TestPeer* s3 = s3_.get();
  // No background jobs: their reads of the bucket would be counted with the consumers'.
  for (size_t i = 0; i < 3; ++i) StartAgent(i, "z1", {"-roles=proxy"});
  StartAgent(3, "z2", {"-roles=proxy"});
  ASSERT_FALSE(HasFatalFailure());
  for (size_t i = 0; i < 3; ++i) AwaitLog(i, "successfully discovered 3 agent IP addresses");
  AwaitLog(3, "successfully discovered 1 agent IP addresses");
  ASSERT_FALSE(HasFailure());

  // Only the partitions that agents of the zone lead are written: the other zone's agent leads
  // the rest, which stay empty, so it has nothing to read or serve.
  const std::string topic = "shared-reads";
  const std::map<int, int> leaders = Leaders(0, topic);
  ASSERT_EQ(leaders.size(), 8u);
  std::string want;
  for (const auto& [p, leader] : leaders) {
    if (leader < 0 || leader > 2) continue;
    std::string records;
    for (int i = 0; i < 5; ++i) {
      const std::string k = std::to_string(p) + "-" + std::to_string(i);
      records += "k" + k + ":value-" + k + "\n";
      want += std::to_string(p) + "|" + std::to_string(i) + "|k" + k + "|value-" + k + "\n";
    }
    Produce(topic, records, p);
  }
  ASSERT_FALSE(want.empty()) << "no partition is led by an agent of the zone";

  const std::vector<size_t> zone = {0, 1, 2};
  const std::vector<size_t> all = {0, 1, 2, 3};
  for (size_t i : zone) EXPECT_EQ(Consume(i, topic), want) << "agent " << i;
  const double bucket_reads = SumOver(all, kBucketReads);
  const double served = SumOver(zone, kServed);
  const double fallbacks = SumOver(zone, kFallbacks);
  EXPECT_GT(bucket_reads, 0);
  EXPECT_GT(served, 0);
  std::map<std::string, int> gets;
  if (s3) {
    // The bucket saw the reads the agents counted (its log line follows the answer's end), and
    // each segment file once, but for hedged reads and reads that could reach no owner.
    EXPECT_TRUE(WaitUntil([&] { return Total(gets = SegmentGets(*s3)) == bucket_reads; },
                          milliseconds(10000)))
        << Total(gets) << " segment reads in the bucket's log, " << bucket_reads << " counted";
    const double hedges = SumOver(all, kHedges);
    EXPECT_LE(Total(gets) - static_cast<int>(gets.size()), hedges + fallbacks) << [&] {
      std::string why;
      for (const auto& [key, count] : gets) why += key + ": " + std::to_string(count) + "\n";
      return why;
    }();
  }

  // Reading it all again through every agent of the zone costs the bucket nothing: the
  // regions' owners answer from their chunk caches.
  const double hits = SumOver(zone, kHits);
  for (size_t i : zone) EXPECT_EQ(Consume(i, topic), want) << "agent " << i;
  EXPECT_EQ(SumOver(all, kBucketReads), bucket_reads) << [&] {
    std::string why;
    for (size_t i : all) {
      std::istringstream m(Metrics(i));
      for (std::string line; std::getline(m, line);) {
        if (line.find("_count") != std::string::npos &&
            line.find("blob_store") != std::string::npos)
          why += std::to_string(i) + ": " + line + "\n";
        if (line.find("fetch_local_or_remote_counter") != std::string::npos ||
            line.find("hedge") != std::string::npos ||
            line.find("server_get_stream_range_outcome") != std::string::npos)
          why += std::to_string(i) + ": " + line + "\n";
      }
    }
    return why;
  }();
  EXPECT_GT(SumOver(zone, kServed), served);
  EXPECT_EQ(SumOver(zone, kFallbacks), fallbacks);
  if (s3) {
    EXPECT_EQ(SegmentGets(*s3), gets) << "the bucket was read again";
  }
  // The chunk cache reports its counts every 10 s.
  EXPECT_TRUE(WaitUntil([&] { return SumOver(zone, kHits) > hits; }, milliseconds(30000)));
  // The agent of the other zone is no peer of theirs: no ring of the zone ever held it, and it
  // served and read nothing.
  const std::string other = "localhost:" + std::to_string(cluster_->HttpPort(3));
  for (size_t i : zone) {
    std::istringstream log(cluster_->AgentLog(i));
    std::string line;
    while (std::getline(log, line)) {
      if (line.find("successfully discovered") == std::string::npos) continue;
      EXPECT_EQ(line.find(other), std::string::npos) << "agent " << i << ": " << line;
    }
  }
  EXPECT_NE(cluster_->AgentLog(3).find("\"ip_addresses\":[\"" + other + "\"]"), std::string::npos);
  EXPECT_EQ(MetricSum(Metrics(3), kServed), 0);
  EXPECT_EQ(MetricSum(Metrics(3), kBucketReads), 0);
}

INSTANTIATE_TEST_SUITE_P(Buckets, SharedReadsTest, ::testing::Values("file", "s3"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param);
                         });

TEST_F(PeerCacheE2ETest, ALoneAgentServesFromTheStartAndASecondJoins) {
  StartAgent(0, "z1", {"-fileCacheExtraReplicas=0", "-fileCacheSizeBytes=8388608"});
  ASSERT_FALSE(HasFatalFailure());
  // Produced and read at once, while the ring may still be empty: data, never an error.
  Produce("lone", "a:1\nb:2\nc:3\n");
  EXPECT_EQ(Consume(0, "lone"), "0|0|a|1\n0|1|b|2\n0|2|c|3\n");
  // The chunk cache reports its bound every 10 s.
  EXPECT_TRUE(WaitUntil(
      [&] {
        return MetricSum(Metrics(0),
                         "vellumtide_agent_file_cache_server_chunk_cache_max_size_bytes") ==
               8388608;
      },
      milliseconds(30000)))
      << Metrics(0);
  AwaitLog(0, "successfully discovered 1 agent IP addresses");
  StartAgent(1, "z1");
  ASSERT_FALSE(HasFatalFailure());
  AwaitLog(0, "successfully discovered 2 agent IP addresses");
  EXPECT_NE(cluster_->AgentLog(0).find("discovered new IP addresses"), std::string::npos);
  EXPECT_EQ(Consume(1, "lone"), "0|0|a|1\n0|1|b|2\n0|2|c|3\n");
}

// One agent alone, read from the moment it serves: every read goes through its own chunk cache
// without calling its own region actors, each byte of the bucket is read once, a second reading
// costs the bucket nothing, and nothing on the way is logged as a warning or an error.
TEST_F(PeerCacheE2ETest, ALoneAgentReadsThroughItsOwnCacheQuietly) {
  // No background jobs: their reads of the bucket would be counted with the consumer's.
  StartAgent(0, "z1", {"-roles=proxy"});
  ASSERT_FALSE(HasFatalFailure());
  // 1 KiB values of letters at random, which the pages' compression barely shrinks, so that
  // segment files hold runs of a partition long enough for the agent's own road (1 MiB or
  // more), beside the small reads that go to the region's actor.
  const std::string topic = "lone-cache";
  std::string records, want;
  const int n = 12000;
  uint64_t seed = 7;
  for (int i = 0; i < n; ++i) {
    std::string v = "value-" + std::to_string(i) + "-";
    while (v.size() < 1024) {
      seed = seed * 6364136223846793005u + 1442695040888963407u;
      v += static_cast<char>('a' + (seed >> 33) % 26);
    }
    records += "k" + std::to_string(i) + ":" + v + "\n";
    want += "0|" + std::to_string(i) + "|k" + std::to_string(i) + "|" + v + "\n";
  }
  Produce(topic, records);
  EXPECT_EQ(Consume(0, topic), want);

  uintmax_t segment_bytes = 0;
  for (const auto& e : fs::recursive_directory_iterator(cluster_->Dir() / "bucket")) {
    if (e.is_regular_file()) segment_bytes += e.file_size();
  }
  const char* kBucketBytes = "vellumtide_blob_store_get_stream_range_num_bytes_distribution_sum";
  const char* kMisses = "vellumtide_agent_file_cache_server_get_range_copy_chunk_num_bytes_copied";
  const char* kDirect =
      "vellumtide_agent_file_cache_client_fetch_local_or_remote_num_bytes_distribution_sum{";
  std::string m = Metrics(0);
  const double bucket_bytes = MetricSum(m, kBucketBytes);
  const double hedges = MetricSum(m, kHedges);
  EXPECT_GT(bucket_bytes, 0);
  EXPECT_LE(bucket_bytes, 1.1 * static_cast<double>(segment_bytes) + hedges * (4 << 20))
      << "bytes read from the bucket, of " << segment_bytes << " stored";
  // What came from the bucket filled the chunk cache, also on the agent's own road.
  EXPECT_GT(MetricSum(m, kMisses), 0);
  double own_road = 0;
  std::istringstream lines(m);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(kDirect, 0) == 0 && line.find("source=\"direct\"") != std::string::npos) {
      own_road += std::stod(line.substr(line.rfind(' ') + 1));
    }
  }
  EXPECT_GT(own_road, 0) << m;
  EXPECT_EQ(MetricSum(m, kFallbacks), 0);
  // Its regions are its own: small reads too are served in-process, never by a call to itself.
  EXPECT_EQ(MetricSum(m, kServed), 0) << m;

  EXPECT_EQ(Consume(0, topic), want);
  m = Metrics(0);
  EXPECT_EQ(MetricSum(m, kBucketBytes), bucket_bytes) << "a warm cache reads nothing";
  EXPECT_TRUE(WaitUntil([&] { return MetricSum(Metrics(0), kHits) > 0; }, milliseconds(30000)))
      << "the chunk cache reports its hits every 10 s";

  // The agent put itself on its ring as discovery lists it: when discovery found it, the ring
  // kept its size (a second form of its address would have doubled it). The registry logs
  // after the resolver, so a second discovery comes after the first one's line.
  auto discovered = [&] {
    const std::string log = cluster_->AgentLog(0);
    size_t n = 0;
    for (size_t at = 0;
         (at = log.find("successfully discovered 1 agent IP addresses", at)) != std::string::npos;
         ++at) {
      ++n;
    }
    return n;
  };
  EXPECT_TRUE(WaitUntil([&] { return discovered() >= 2; }, milliseconds(30000)));
  EXPECT_EQ(cluster_->AgentLog(0).find("discovered new IP addresses"), std::string::npos);

  // No warning or error of the read's way: the file cache, its micro-batchers, the peer
  // environment, its ring and discovery.
  std::istringstream log(cluster_->AgentLog(0));
  for (std::string line; std::getline(log, line);) {
    if (line.find("\"level\":\"WARN\"") == std::string::npos &&
        line.find("\"level\":\"ERROR\"") == std::string::npos) {
      continue;
    }
    for (const char* path : {"file_cache", "batch_flush_end", "agent_virtual_environment",
                             "dnsRegistry", "agent_resolver", "hashring", "region actor"}) {
      EXPECT_EQ(line.find(path), std::string::npos) << line;
    }
  }
}

// The peer route answers only callers with this cluster's credentials.
TEST_F(PeerCacheE2ETest, ThePeerRouteChecksCredentials) {
  StartAgent(0, "z1");
  ASSERT_FALSE(HasFatalFailure());
  ivro::virtual_::PeerAuthConfig auth{
      cluster_->ClusterID(),
      ivro::virtual_::PeerSecretFromAgentKey(cluster_->Credential("VELLUMTIDE_AGENT_KEY"))};
  auto header = [&](const ivro::virtual_::PeerAuthConfig& a, const std::string& body,
                    core::WallTime at) {
    return std::string(ivro::virtual_::kPeerAuthHeader) + ": " +
           ivro::virtual_::SignPeerRequest(a, kRoute, body, at);
  };
  const core::WallTime now = core::SystemClock().WallNow();
  fs::path small = cluster_->Dir() / "small.body";
  std::ofstream(small, std::ios::binary | std::ios::trunc) << "\x02\x0a";
  fs::path empty = cluster_->Dir() / "empty.body";
  std::ofstream(empty, std::ios::binary | std::ios::trunc);
  // A header length of -1, and a length prefix longer than any varint.
  const std::string negative_body = "\x01", overlong_body(11, '\x80');
  fs::path negative = cluster_->Dir() / "negative.body";
  std::ofstream(negative, std::ios::binary | std::ios::trunc) << negative_body;
  fs::path overlong = cluster_->Dir() / "overlong.body";
  std::ofstream(overlong, std::ios::binary | std::ios::trunc) << overlong_body;
  fs::path big = cluster_->Dir() / "big.body";
  const std::string big_body(17 << 20, 'x');
  std::ofstream(big, std::ios::binary | std::ios::trunc) << big_body;

  ivro::virtual_::PeerAuthConfig other = auth;
  other.ClusterID = "vci_00000000_0000_0000_0000_000000000000";
  ivro::virtual_::PeerAuthConfig forged = auth;
  forged.Secret = ivro::virtual_::PeerSecretFromAgentKey("another key");
  struct Case {
    const char* what;
    std::string header;
    fs::path body;
    int status;
  };
  const std::vector<Case> cases = {
      {"no credentials", "", small, 401},
      {"another cluster", header(other, "\x02\x0a", now), small, 403},
      {"another secret", header(forged, "\x02\x0a", now), small, 401},
      {"stale", header(auth, "\x02\x0a", now - std::chrono::minutes(5)), small, 401},
      {"over 16 MiB", header(auth, big_body, now), big, 413},
      {"no length prefix", header(auth, "", now), empty, 400},
      {"negative length prefix", header(auth, negative_body, now), negative, 400},
      {"overlong length prefix", header(auth, overlong_body, now), overlong, 400},
  };
  for (const Case& c : cases) EXPECT_EQ(Curl(0, c.header, c.body), c.status) << c.what;
}

// With this cluster's credentials, a call still reaches only this agent's own segment files: a
// bucket outside its configuration, a key climbing out of the bucket, or another cluster's
// segment key is refused before anything is read.
TEST_F(PeerCacheE2ETest, ThePeerRouteServesOnlyThisClustersSegmentFiles) {
  StartAgent(0, "z1", {"-roles=proxy"});
  ASSERT_FALSE(HasFatalFailure());
  AwaitLog(0, "successfully discovered 1 agent IP addresses");
  ASSERT_FALSE(HasFailure());
  ivro::virtual_::PeerAuthConfig auth{
      cluster_->ClusterID(),
      ivro::virtual_::PeerSecretFromAgentKey(cluster_->Credential("VELLUMTIDE_AGENT_KEY"))};
  const std::string bucket = "file://" + (cluster_->Dir() / "bucket").string();
  const int64_t size = 4096;
  // A v2 call of one region actor asking for its first 100 bytes, signed and written to a file;
  // its status and answer.
  int n = 0;
  const fs::path answer = cluster_->Dir() / "answer";
  auto call = [&](const std::string& in_bucket, const std::string& key) {
    ivro::types::ActorReference ref;
    ref.Physical.ServerID = "DNS_SERVER_ID";  // as the zone's registry names every agent
    ref.Physical.ServerVersion = -1;
    ref.Virtual = {"vellumtide", "file-cache",
                   filecache::RegionActorID("agent-binary", in_bucket, key, 0), 1};
    filecache::getStreamAtMultiRequest req;
    req.Requests.push_back({0, 100});
    auto body = ivro::virtual_::EncodeInvokeDirectV2(
        1, ref, "getStreamAtMulti", filecache::EncodeGetStreamAtMultiRequest(req),
        filecache::SingleTenantFileCache::CreateOptions(
            0, filecache::EncodeInstantiatePayload({"agent-binary", in_bucket, key, size})));
    EXPECT_TRUE(body.ok());
    fs::path file = cluster_->Dir() / ("call" + std::to_string(n++) + ".body");
    std::ofstream(file, std::ios::binary | std::ios::trunc) << *body;
    const std::string header =
        std::string(ivro::virtual_::kPeerAuthHeader) + ": " +
        ivro::virtual_::SignPeerRequest(auth, kRoute, *body, core::SystemClock().WallNow());
    const int status = CurlPort(cluster_->HttpPort(0), header, file, answer);
    return std::make_pair(status, ReadFile(answer));
  };
  const std::string own_key = stream::segmentpath::Path(cluster_->ClusterID(), 77, bucket);
  const std::string foreign_key =
      stream::segmentpath::Path("vci_00000000_0000_0000_0000_000000000000", 77, bucket);
  // The same file ID's path under /etc/, so that only the bucket is foreign.
  const std::string etc_key = stream::segmentpath::Path(cluster_->ClusterID(), 77, "file:///etc/");
  const double reads = MetricSum(Metrics(0), kBucketReads);
  struct Case {
    const char* what;
    std::string bucket, key;
  };
  const std::vector<Case> refused = {
      {"a bucket outside the configuration", "file:///etc/", etc_key},
      {"a key with ..", bucket, own_key + "/../../../../etc/passwd"},
      {"a key climbing out", bucket, "../../../../etc/passwd"},
      {"another cluster's segment key", bucket, foreign_key},
  };
  for (const Case& c : refused) {
    auto [status, text] = call(c.bucket, c.key);
    EXPECT_EQ(status, 403) << c.what << ": " << text;
  }
  EXPECT_EQ(MetricSum(Metrics(0), kBucketReads), reads) << "a refused call read the bucket";
  // This cluster's own key in the agent's bucket passes the check and goes to the bucket (where
  // no such file is).
  auto [status, text] = call(bucket, own_key);
  EXPECT_NE(status, 403) << text;
  EXPECT_TRUE(
      WaitUntil([&] { return MetricSum(Metrics(0), kBucketReads) > reads; }, milliseconds(10000)))
      << Metrics(0);
}

// An owner killed while another agent reads the topic in a loop: every pass still gets every
// record in order, and the region's replicas answer instead.
TEST_F(PeerCacheE2ETest, AKilledOwnersRegionsMoveToTheirReplicas) {
  for (size_t i = 0; i < 3; ++i) StartAgent(i, "z1");
  ASSERT_FALSE(HasFatalFailure());
  for (size_t i = 0; i < 3; ++i) AwaitLog(i, "successfully discovered 3 agent IP addresses");
  ASSERT_FALSE(HasFailure());
  // Only the partition written to is read: a pass over every partition would wait on those that
  // the killed agent led until their leadership moves, which tests the control plane, not the
  // peer cache. A consumer fetches from the partition's leader, and an agent reads a region it
  // holds itself in-process, which moves no server counter: the partition read is the first
  // whose region an agent other than its leader serves.
  const std::string topic = "failover";
  const std::map<int, int> leaders = Leaders(0, topic);
  int partition = -1;
  size_t owner = 3, leader = 3;
  std::string want;
  for (const auto& [p, led_by] : leaders) {
    ASSERT_GE(led_by, 0) << "partition " << p;
    std::string records, w;
    for (int i = 0; i < 50; ++i) {
      records += "k" + std::to_string(i) + ":v" + std::to_string(i) + "\n";
      w += std::to_string(p) + "|" + std::to_string(i) + "|k" + std::to_string(i) + "|v" +
           std::to_string(i) + "\n";
    }
    Produce(topic, records, p);
    std::vector<double> before;
    for (size_t i = 0; i < 3; ++i) before.push_back(MetricSum(Metrics(i), kServed));
    ASSERT_EQ(Consume(static_cast<size_t>(led_by), topic, p), w);
    for (size_t i = 0; i < 3 && owner == 3; ++i) {
      if (MetricSum(Metrics(i), kServed) > before[i]) owner = i;
    }
    if (owner < 3) {
      partition = p;
      leader = static_cast<size_t>(led_by);
      want = w;
      break;
    }
  }
  ASSERT_LT(owner, 3u) << "every partition's region was held by its leader";
  ASSERT_NE(owner, leader);
  // The reader starts at the leader, which reads the partition's files.
  const size_t reader = leader;
  std::vector<size_t> survivors;
  for (size_t i = 0; i < 3; ++i) {
    if (i != owner) survivors.push_back(i);
  }
  const double served_before = SumOver(survivors, kServed);
  const double fallbacks_before = MetricSum(Metrics(reader), kFallbacks);

  std::atomic<int> passes{0};
  std::vector<std::string> got;
  std::thread loop([&] {
    for (int pass = 0; pass < 6; ++pass) {
      got.push_back(Consume(reader, topic, partition));
      passes++;
    }
  });
  EXPECT_TRUE(WaitUntil([&] { return passes.load() >= 1; }, milliseconds(60000)));
  cluster_->KillAgent(owner);
  loop.join();
  for (size_t pass = 0; pass < got.size(); ++pass) EXPECT_EQ(got[pass], want) << "pass " << pass;
  EXPECT_GT(SumOver(survivors, kServed), served_before);
  // With a replica (the default -fileCacheExtraReplicas 1) nothing had to go to the bucket.
  EXPECT_EQ(MetricSum(Metrics(reader), kFallbacks), fallbacks_before);
}

// Without replicas (-fileCacheExtraReplicas 0), a dead owner's regions are read from the bucket
// until the zone's rings drop it: the reader still gets every record. The control plane keeps
// the dead agent listed for a minute, so it stays in the rings for the whole test.
TEST_F(PeerCacheE2ETest, WithoutReplicasADeadOwnersRegionsAreReadFromTheBucket) {
  cluster_ = std::make_unique<Cluster>(
      "peer_cache_no_replicas",
      std::vector<std::string>{"--default-partitions", "8", "--agent-liveness", "60s"});
  ASSERT_FALSE(HasFatalFailure());
  for (size_t i = 0; i < 3; ++i) {
    StartAgent(i, "z1", {"-roles=proxy", "-fileCacheExtraReplicas=0"});
  }
  ASSERT_FALSE(HasFatalFailure());
  for (size_t i = 0; i < 3; ++i) AwaitLog(i, "successfully discovered 3 agent IP addresses");
  ASSERT_FALSE(HasFailure());
  const std::string topic = "no-replicas";
  const std::map<int, int> leaders = Leaders(0, topic);
  ASSERT_EQ(leaders.size(), 8u);
  auto want = [](int p) {
    std::string w;
    for (int i = 0; i < 3; ++i) {
      w += std::to_string(p) + "|" + std::to_string(i) + "|k" + std::to_string(i) + "|v" +
           std::to_string(i) + "\n";
    }
    return w;
  };
  for (const auto& [p, leader] : leaders) {
    ASSERT_GE(leader, 0) << "partition " << p;
    Produce(topic, "k0:v0\nk1:v1\nk2:v2\n", p);
  }
  // A partition whose file's region is owned by an agent other than the partition's leader, which
  // reads it: the one agent whose server counters move.
  int partition = -1;
  size_t owner = 0, reader = 0;
  for (const auto& [p, leader] : leaders) {
    std::vector<double> before;
    for (size_t i = 0; i < 3; ++i) before.push_back(MetricSum(Metrics(i), kServed));
    ASSERT_EQ(Consume(leader, topic, p), want(p));
    std::vector<size_t> moved;
    for (size_t i = 0; i < 3; ++i) {
      if (MetricSum(Metrics(i), kServed) > before[i]) moved.push_back(i);
    }
    // The leader reads a region it owns itself in-process, which moves no server counter.
    ASSERT_LE(moved.size(), 1u) << "partition " << p << ": without replicas one agent serves";
    if (!moved.empty() && moved[0] != static_cast<size_t>(leader)) {
      partition = p;
      owner = moved[0];
      reader = static_cast<size_t>(leader);
      break;
    }
  }
  ASSERT_GE(partition, 0) << "every region was owned by its partition's leader";
  const size_t seen = cluster_->AgentLog(reader).size();
  cluster_->KillAgent(owner);
  const double fallbacks = MetricSum(Metrics(reader), kFallbacks);
  EXPECT_EQ(Consume(reader, topic, partition), want(partition));
  EXPECT_GT(MetricSum(Metrics(reader), kFallbacks), fallbacks);
  // The reader's ring still holds the dead owner: it was read around, not dropped.
  EXPECT_EQ(cluster_->AgentLog(reader).find("successfully discovered 2 agent IP addresses", seen),
            std::string::npos);
}

// Only an agent asked for the cluster-wide environment opens its port, behind credentials.
TEST_F(PeerCacheE2ETest, OnlyTheFlagOpensTheClusterWidePort) {
  const int open_port = FreeLoopbackPort(), closed_port = FreeLoopbackPort();
  StartAgent(0, "z1",
             {"-enableClusterWideEnvironment",
              "-clusterWideEnvironmentPort=" + std::to_string(open_port)});
  StartAgent(1, "z1", {"-clusterWideEnvironmentPort=" + std::to_string(closed_port)});
  ASSERT_FALSE(HasFatalFailure());
  fs::path small = cluster_->Dir() / "small.body";
  std::ofstream(small, std::ios::binary | std::ios::trunc) << "\x02\x0a";
  EXPECT_EQ(CurlPort(open_port, "", small), 401);
  EXPECT_FALSE(Accepts(closed_port));
}

}  // namespace
}  // namespace vt::e2e
