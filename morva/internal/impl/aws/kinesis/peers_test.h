#pragma once

// What the Kinesis tests share: kinesalite and dynalite behind the Node proxy of testdata/ (one
// endpoint for both services, stream ARNs mapped to names, ListShards in pages of two, faults
// on request), started once per test process on free loopback ports; direct calls for setting
// up streams and reading the checkpoint table; components built through their public
// constructors under a mock manager whose log is captured.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "morva/internal/impl/aws/call.h"
#include "morva/internal/impl/aws/session.h"
#include "morva/internal/impl/pure/test_util.h"
#include "morva/internal/log/logger.h"
#include "morva/internal/log/test_util.h"
#include "morva/internal/manager/mock/manager.h"
#include "morva/public/service/impl.h"
#include "morva/public/service/test_util.h"
#include "pkg/blob/dynamodb/client.h"
#include "pkg/blob/node_peer.h"
#include "pkg/blob/s3/credentials.h"
#include "pkg/core/clock.h"
#include "pkg/core/executor.h"
#include "pkg/core/test_temp_dir.h"
#include "pkg/xcrypto/digest.h"
#include "pkg/xhttp/client.h"
#include "tests/e2e/process.h"

namespace morva::impl::aws::kinesis::testing {

namespace json = boost::json;
namespace svc = pub::service;
using vt::core::Context;
using vt::core::Error;
using vt::core::Result;
using vt::core::RunSync;

class Peers {
 public:
  // The peers, started; null when one could not start. Destroying them stops them.
  static std::unique_ptr<Peers> Start() {
    auto peers = std::unique_ptr<Peers>(new Peers());
    if (!peers->StartAll()) return nullptr;
    return peers;
  }

  std::string Endpoint() const { return "http://127.0.0.1:" + std::to_string(proxyPort_); }

  Session session() const {
    Session s;
    s.region = "us-east-1";
    s.endpoint = Endpoint();
    vt::blob::s3::Credentials c;
    c.access_key_id = "KINESISKEY";
    c.secret_access_key = "secret";
    s.credentials = vt::blob::s3::NewStaticProvider(c);
    s.http = http_;
    return s;
  }

  // One Kinesis call through the proxy; the answer, or the error text as {"error": ...}.
  json::object Kinesis(const std::string& op, const json::object& body) const {
    vt::xhttp::Header h;
    h.Set("Content-Type", "application/x-amz-json-1.1");
    h.Set("X-Amz-Target", "Kinesis_20131202." + op);
    Result<vt::xhttp::Response> r =
        RunSync(SignedPost(session(), Context::Background(), "kinesis", h, json::serialize(body)));
    if (!r.ok()) return json::object{{"error", r.error().message()}};
    if (r->status != 200) return json::object{{"error", r->body}};
    if (r->body.empty()) return json::object{};
    return json::parse(r->body).as_object();
  }

  // A new stream with the shards, once it is active; its ARN.
  std::string CreateStream(const std::string& name, int shards) const {
    json::object c =
        Kinesis("CreateStream", json::object{{"StreamName", name}, {"ShardCount", shards}});
    EXPECT_FALSE(c.contains("error")) << json::serialize(c);
    std::string arn;
    EXPECT_TRUE(vt::e2e::WaitUntil(
        [&] {
          json::object d = Kinesis("DescribeStream", json::object{{"StreamName", name}});
          if (!d.contains("StreamDescription")) return false;
          const json::object& sd = d.at("StreamDescription").as_object();
          arn = std::string(sd.at("StreamARN").as_string());
          return sd.at("StreamStatus").as_string() == "ACTIVE";
        },
        std::chrono::seconds(10)));
    return arn;
  }

  std::vector<std::string> ShardIDs(const std::string& name) const {
    json::object d = Kinesis("DescribeStream", json::object{{"StreamName", name}});
    std::vector<std::string> out;
    for (const json::value& s : d.at("StreamDescription").at("Shards").as_array()) {
      out.emplace_back(s.at("ShardId").as_string());
    }
    return out;
  }

  // Puts one record into the shard that its explicit hash key (0 for the first) selects; its
  // sequence number.
  std::string Put(const std::string& stream, const std::string& data, const std::string& key,
                  const std::string& hashKey = "0") const {
    json::object r = Kinesis("PutRecord", json::object{{"StreamName", stream},
                                                       {"Data", vt::xcrypto::Base64Encode(data)},
                                                       {"PartitionKey", key},
                                                       {"ExplicitHashKey", hashKey}});
    EXPECT_TRUE(r.contains("SequenceNumber")) << json::serialize(r);
    return r.contains("SequenceNumber") ? std::string(r.at("SequenceNumber").as_string()) : "";
  }

  // Every record of every shard of the stream, in shard order.
  std::vector<std::string> ReadAll(const std::string& stream) const {
    std::vector<std::string> out;
    for (const std::string& shard : ShardIDs(stream)) {
      json::object it =
          Kinesis("GetShardIterator", json::object{{"StreamName", stream},
                                                   {"ShardId", shard},
                                                   {"ShardIteratorType", "TRIM_HORIZON"}});
      std::string iter(it.at("ShardIterator").as_string());
      for (;;) {
        json::object got = Kinesis("GetRecords", json::object{{"ShardIterator", iter}});
        const json::array& recs = got.at("Records").as_array();
        for (const json::value& r : recs) {
          out.push_back(*vt::xcrypto::Base64Decode(r.at("Data").as_string()));
        }
        if (recs.empty() || !got.contains("NextShardIterator")) break;
        iter = std::string(got.at("NextShardIterator").as_string());
      }
    }
    return out;
  }

  // Asks the proxy for faults: {"throttle": n} or {"expire": n}.
  void Faults(const json::object& f) const { Proxy("/faults", json::serialize(f)); }
  // The Kinesis calls the proxy has seen so far: {"op": ..., "records": n}.
  json::array Calls() const { return json::parse(Proxy("/calls", "{}")).as_array(); }

  vt::blob::dynamodb::ClientPtr DynamoDB() const {
    vt::blob::dynamodb::ClientOptions o;
    o.region = "us-east-1";
    o.endpoint = Endpoint();
    o.credentials = session().credentials;
    o.http = http_;
    return std::make_shared<vt::blob::dynamodb::Client>(std::move(o));
  }

 private:
  Peers() = default;

  bool StartAll() {
    auto args = [](int port) {
      return std::vector<std::string>{"--port",           std::to_string(port),
                                      "--createStreamMs", "0",
                                      "--deleteStreamMs", "0",
                                      "--updateStreamMs", "0",
                                      "--shardLimit",     "1000"};
    };
    kinesalite_ = vt::blob::testing::NodePeer::Start("kinesalite/cli.js", args);
    dynalite_ = vt::blob::testing::NodePeer::Start("dynalite/cli.js", [](int port) {
      return std::vector<std::string>{
          "--host",          "127.0.0.1", "--port",          std::to_string(port),
          "--createTableMs", "0",         "--deleteTableMs", "0"};
    });
    if (!kinesalite_ || !dynalite_) {
      ADD_FAILURE() << (kinesalite_ ? "" : "kinesalite did not start; ")
                    << (dynalite_ ? "" : "dynalite did not start");
      return false;
    }
    proxyPort_ = vt::e2e::FreeLoopbackPort();
    std::string script =
        std::string(VT_SOURCE_DIR) + "/morva/internal/impl/aws/kinesis/testdata/proxy.js";
    proxy_ = std::make_unique<vt::e2e::Child>(
        std::vector<std::string>{NodePath(), script, std::to_string(proxyPort_),
                                 std::to_string(kinesalite_->port()),
                                 std::to_string(dynalite_->port()), "2"},
        std::vector<std::string>{}, logs_.File("kinesis-proxy.out"));
    if (!proxy_->Started()) {
      ADD_FAILURE() << "the proxy did not start";
      return false;
    }
    http_ = vt::xhttp::NewDefaultClient();
    const int port = proxyPort_;
    return vt::e2e::WaitUntil([port] { return vt::e2e::Accepts(port); }, std::chrono::seconds(30));
  }

  // The node executable on PATH (the child is spawned without a shell).
  static std::string NodePath() {
    const char* path = getenv("PATH");
    std::string dirs = path ? path : "/usr/bin";
    for (size_t start = 0; start <= dirs.size();) {
      size_t colon = dirs.find(':', start);
      std::string dir = dirs.substr(start, colon == std::string::npos ? colon : colon - start);
      std::filesystem::path p = std::filesystem::path(dir) / "node";
      if (!dir.empty() && access(p.c_str(), X_OK) == 0) return p.string();
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
    return "/usr/bin/node";
  }

  std::string Proxy(const std::string& path, const std::string& body) const {
    vt::xhttp::Request req;
    req.method = "POST";
    req.url = Endpoint() + path;
    req.body = body;
    Result<vt::xhttp::Response> r = RunSync(http_->Do(Context::Background(), std::move(req)));
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
    return r.ok() ? r->body : "[]";
  }

  std::unique_ptr<vt::blob::testing::NodePeer> kinesalite_, dynalite_;
  vt::core::testing::TempDir logs_{"kinesis_peers"};
  std::unique_ptr<vt::e2e::Child> proxy_;
  int proxyPort_ = 0;
  std::shared_ptr<vt::xhttp::Client> http_;
};

// Builds components under a mock manager that captures the log at debug level.
class ComponentTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { suitePeers_ = Peers::Start().release(); }
  static void TearDownTestSuite() {
    delete suitePeers_;
    suitePeers_ = nullptr;
  }

  void SetUp() override {
    (void)impl::pure::testing::Env();  // the mapping language
    peers_ = suitePeers_;
    ASSERT_NE(peers_, nullptr) << "kinesalite, dynalite (npm packages under tests/peers) and node "
                                  "are needed";
    mgr_ = manager::mock::NewManager();
    log::Config lc;
    lc.LogLevel = "DEBUG";
    lc.StaticFields.clear();
    auto logger = log::New(out_, nullptr, lc);
    ASSERT_TRUE(logger.ok());
    mgr_->L = *logger;
  }

  svc::ParsedConfig Parsed(const svc::ConfigSpec& spec, const std::string& json) {
    svc::ParsedConfig pc = svc::ParsedJSON(spec, json);
    return svc::WrapParsed(pc.impl()->pc, mgr_);
  }
  svc::Resources Res() const { return svc::WrapResources(mgr_); }
  std::string LogText() const { return out_->Text(); }

  // The session fields of the proxy, to put in a component's fields.
  std::string SessionJSON() const {
    return R"("region":"us-east-1","endpoint":")" + peers_->Endpoint() +
           R"(","credentials":{"id":"KINESISKEY","secret":"secret"})";
  }

  // A table name no other test uses.
  static std::string Unique(const std::string& prefix) {
    static std::atomic<int> n{0};
    return prefix + "-" + std::to_string(getpid()) + "-" + std::to_string(++n);
  }

  static inline Peers* suitePeers_ = nullptr;
  Peers* peers_ = nullptr;
  std::shared_ptr<manager::mock::Manager> mgr_;
  std::shared_ptr<log::testing::CaptureOutput> out_ =
      std::make_shared<log::testing::CaptureOutput>();
};

}  // namespace morva::impl::aws::kinesis::testing
