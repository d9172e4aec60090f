// The elasticsearch output against the bulk fake: the operations it sends, resends of 5xx
// rejections on a stepped clock, the failures that end a write, node discovery limited to the
// configured nodes, and signed requests.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "morva/internal/impl/elasticsearch/bulk_client.h"
#include "morva/internal/impl/elasticsearch/bulk_fake.h"
#include "morva/internal/impl/elasticsearch/test_util.h"
#include "pkg/blob/s3/credentials.h"
#include "pkg/core/clock.h"
#include "pkg/core/test_temp_dir.h"

namespace morva::impl::elasticsearch {
namespace {

namespace svc = pub::service;

using testing::BulkFake;
using testing::ItemAnswer;
using testing::Op;
using vt::core::Context;
using vt::core::Error;
using vt::core::Result;
using vt::core::RunSync;

class ElasticsearchTest : public testing::OutputTest {
 protected:
  // An output over the fake, connected; `fields` are more JSON members of the block.
  std::shared_ptr<svc::BatchOutput> Output(const std::string& fields, const std::string& url = "") {
    const std::string block = R"({"urls":[")" + (url.empty() ? fake_.URL() : url) +
                              R"("],"index":"idx","sniff":false,"healthcheck":false)" +
                              (fields.empty() ? "" : "," + fields) + "}";
    auto p = Parse(ElasticsearchOutputSpec(), block);
    Result<std::shared_ptr<svc::BatchOutput>> out =
        NewElasticsearchOutput(p.first, p.second, clock_);
    EXPECT_TRUE(out.ok()) << out.error().message();
    if (!out.ok()) return nullptr;
    Error connected = RunSync((*out)->Connect(Context::Background()));
    EXPECT_FALSE(connected) << connected.message();
    return *out;
  }

  // Writes the documents a, b and c through out, lets the back-off before the resend pass, and
  // gives the bulk requests the fake received once the write succeeded.
  std::vector<testing::Received> WriteABCWithOneRetry(std::shared_ptr<svc::BatchOutput> out) {
    std::future<Error> done =
        WriteAsync(std::move(out), Batch({R"({"k":"a"})", R"({"k":"b"})", R"({"k":"c"})"}));
    EXPECT_TRUE(testing::EndNextWait(clock_));
    if (done.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << "the write did not end";
      return {};
    }
    Error err = done.get();
    EXPECT_FALSE(err) << err.message();
    return fake_.BulkRequests();
  }

  vt::core::FakeClock clock_;
  BulkFake fake_;
};

TEST_F(ElasticsearchTest, StreamIndexesEveryMessageWithIDsUniqueToTheProcess) {
  fake_.SetNodes({"127.0.0.1:" + std::to_string(fake_.port())});
  Error err = testing::BuildAndRun(R"(
input:
  generate:
    count: 3
    interval: ""
    mapping: 'root = {"msg": "hello\nworld"}'
output:
  elasticsearch:
    urls: [ ")" + fake_.URL() + R"(" ]
    index: logs-${! "a" }
    batching:
      count: 3
)");
  ASSERT_FALSE(err) << err.message();
  std::vector<testing::Received> reqs = fake_.Requests();
  // Discovery and the health check come first, then the documents.
  ASSERT_GE(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].path, "/_nodes/http");
  EXPECT_EQ(reqs[1].method, "HEAD");
  std::vector<Op> ops;
  for (const testing::Received& r : fake_.BulkRequests()) {
    EXPECT_EQ(r.header.Get("Content-Type"), "application/x-ndjson");
    ops.insert(ops.end(), r.ops.begin(), r.ops.end());
  }
  ASSERT_EQ(ops.size(), 3u);
  const std::regex id_form(
      "([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12})-[0-9]+");
  std::set<std::string> ids, prefixes;
  for (const Op& op : ops) {
    EXPECT_EQ(op.action, "index");
    EXPECT_EQ(op.meta.at("_index").as_string(), "logs-a");
    // The content is serialised afresh: its line break is escaped inside the string.
    EXPECT_EQ(op.source, R"({"msg":"hello\nworld"})");
    std::string id(op.meta.at("_id").as_string());
    std::smatch m;
    ASSERT_TRUE(std::regex_match(id, m, id_form)) << id;
    ids.insert(id);
    prefixes.insert(m[1]);
  }
  EXPECT_EQ(ids.size(), 3u);
  EXPECT_EQ(prefixes.size(), 1u);
}

TEST_F(ElasticsearchTest, OperationsAsTheyReachTheCluster) {
  struct Case {
    std::string fields;
    std::string action_line, source;
  };
  const Case cases[] = {
      {R"("action":"index","id":"a","routing":"r","pipeline":"p","type":"t")",
       R"({"index":{"_index":"idx","_id":"a","routing":"r","pipeline":"p","_type":"t"}})",
       R"({"k":1})"},
      {R"("action":"create","id":"")", R"({"create":{"_index":"idx"}})", R"({"k":1})"},
      {R"("action":"update","id":"a","pipeline":"p")", R"({"update":{"_index":"idx","_id":"a"}})",
       R"({"doc":{"k":1}})"},
      {R"("action":"upsert","id":"a","routing":"r")",
       R"({"update":{"_index":"idx","_id":"a","routing":"r"}})",
       R"({"doc":{"k":1},"doc_as_upsert":true})"},
      {R"("action":"delete","id":"a","pipeline":"p")", R"({"delete":{"_index":"idx","_id":"a"}})",
       ""},
      // Interpolated values are escaped, so none can end the action line early.
      {R"("id":"q\"\n\\")", R"({"index":{"_index":"idx","_id":"q\"\u000a\\"}})", R"({"k":1})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fields);
    size_t before = fake_.BulkRequests().size();
    auto out = Output(c.fields);
    ASSERT_TRUE(out);
    ASSERT_FALSE(Write(out, Batch({R"({ "k" : 1 })"})));
    std::vector<testing::Received> reqs = fake_.BulkRequests();
    ASSERT_EQ(reqs.size(), before + 1);
    ASSERT_EQ(reqs.back().ops.size(), 1u);
    EXPECT_EQ(reqs.back().ops[0].action_line, c.action_line);
    EXPECT_EQ(reqs.back().ops[0].source, c.source);
  }
}

TEST_F(ElasticsearchTest, RefusedBeforeAnythingIsSent) {
  struct Case {
    std::string fields;
    std::vector<std::string> contents;
    std::string want;
  };
  const Case cases[] = {
      {R"("action":"Index")", {"{}"}, "elasticsearch action 'Index' is not allowed"},
      {R"("action":"")", {"{}"}, "elasticsearch action '' is not allowed"},
      {R"("action":"${! if this.k == 2 { \"bad\" } else { \"index\" } }")",
       {R"({"k":1})", R"({"k":2})"},
       "elasticsearch action 'bad' is not allowed"},
      {"", {"not json"}, "failed to marshal message into JSON document: "},
  };
  auto out = Output("");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fields);
    auto o = c.fields.empty() ? out : Output(c.fields);
    svc::MessageBatch b;
    for (const std::string& s : c.contents) b.push_back(svc::Message(s));
    Error err = Write(o, std::move(b));
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message().substr(0, c.want.size()), c.want);
  }
  EXPECT_TRUE(fake_.BulkRequests().empty());
  EXPECT_FALSE(Write(out, svc::MessageBatch()));
  EXPECT_TRUE(fake_.BulkRequests().empty()) << "an empty batch sends nothing";
}

TEST_F(ElasticsearchTest, OnlyTheOperationRejectedWith5xxIsSentAgain) {
  fake_.SetPolicy([](size_t n, const Op&) {
    return n == 1 ? ItemAnswer{503, "unavailable_shards_exception", "busy"} : ItemAnswer{201};
  });
  auto out = Output(R"("id":"${! this.k }")");
  ASSERT_TRUE(out);
  std::vector<testing::Received> reqs = WriteABCWithOneRetry(out);
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].ops.size(), 3u);
  ASSERT_EQ(reqs[1].ops.size(), 1u);
  EXPECT_EQ(reqs[1].ops[0].meta.at("_id").as_string(), "b");
  EXPECT_NE(Log().find("Elasticsearch message 'b' rejected with status [503]: busy"),
            std::string::npos)
      << Log();
}

// The operation sent again is the one first sent, byte for byte: the default ID is not drawn
// again from its counter, and an update keeps its document.
TEST_F(ElasticsearchTest, AnOperationSentAgainKeepsItsIDAndDocument) {
  fake_.SetPolicy([](size_t n, const Op&) { return n == 1 ? ItemAnswer{503} : ItemAnswer{201}; });
  auto out = Output(R"("action":"upsert")");
  ASSERT_TRUE(out);
  std::vector<testing::Received> reqs = WriteABCWithOneRetry(out);
  ASSERT_EQ(reqs.size(), 2u);
  ASSERT_EQ(reqs[0].ops.size(), 3u);
  ASSERT_EQ(reqs[1].ops.size(), 1u);
  EXPECT_EQ(reqs[1].ops[0].action_line, reqs[0].ops[1].action_line);
  EXPECT_EQ(reqs[1].ops[0].source, R"({"doc":{"k":"b"},"doc_as_upsert":true})");
  EXPECT_NE(reqs[0].ops[0].meta.at("_id"), reqs[0].ops[1].meta.at("_id"));
}

// A failure before the cluster accepted anything fails the whole batch. Once it accepted some
// documents, the failure names only the others: sent again, the accepted ones would be indexed
// a second time under new IDs (the default's counter moves on) or refused as conflicts.
TEST_F(ElasticsearchTest, AFailureNamesOnlyTheOperationsNotAccepted) {
  auto answer = [](std::vector<ItemAnswer> first, ItemAnswer later) {
    return [first, later](size_t n, const Op&) { return n < first.size() ? first[n] : later; };
  };
  const ItemAnswer busy{503, "x", "busy"}, bad{400, "mapper_parsing_exception", "failed to parse"};
  struct {
    const char* name;
    BulkFake::Policy policy;
    bool failResend;  // the resend's request fails as a whole
    int requests;
    std::string err;
    std::set<int64_t> failed;  // empty: the whole batch fails
  } cases[] = {
      {"nothing accepted",
       answer({busy, bad}, {409, "version_conflict_engine_exception", "exists"}),
       false,
       1,
       "failed to send message 'b': failed to parse",
       {}},
      {"a rejection beside an accepted document",
       answer({busy, bad}, {201}),
       false,
       1,
       "failed to send message 'b': failed to parse",
       {0, 1}},
      {"resends exhausted",
       answer({{201}, busy, {201}}, busy),
       false,
       2,
       "retries exhausted for messages, aborting with last error reported as: status [503]: busy",
       {1}},
      {"the resend fails whole",
       answer({{201}, busy}, {201}),
       true,
       2,
       "failed with status 500",
       {1}},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    BulkFake fake;
    fake.SetPolicy(tc.policy);
    auto out = Output(R"("id":"${! this.k }","max_retries":1)", fake.URL());
    ASSERT_TRUE(out);
    std::future<Error> done =
        WriteAsync(out, Batch({R"({"k":"a"})", R"({"k":"b"})", R"({"k":"c"})"}));
    for (int i = 1; i < tc.requests; ++i) {
      ASSERT_TRUE(vt::e2e::WaitUntil([&] { return clock_.NextDue().has_value(); },
                                     std::chrono::seconds(30)));
      if (tc.failResend) fake.FailRequests({500});
      ASSERT_TRUE(testing::EndNextWait(clock_));
    }
    ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    Error err = done.get();
    EXPECT_NE(err.message().find(tc.err), std::string::npos) << err.message();
    std::optional<svc::BatchError> be = svc::AsBatchError(err);
    EXPECT_EQ(be.has_value(), !tc.failed.empty()) << err.message();
    if (be) {
      std::set<int64_t> failed;
      be->WalkMessages([&](int64_t i, const svc::Message&, const Error& e) {
        if (e) failed.insert(i);
        return true;
      });
      EXPECT_EQ(failed, tc.failed);
    }
    EXPECT_EQ(fake.BulkRequests().size(), static_cast<size_t>(tc.requests));
  }
}

TEST_F(ElasticsearchTest, ANodeThatKeepsAnswering503ExhaustsTheBudget) {
  fake_.SetPolicy([](size_t n, const Op&) {
    // The first answer says why; the later ones carry no error object, which leaves the reason.
    return n == 0 ? ItemAnswer{503, "es_rejected_execution_exception", "queue full"}
                  : ItemAnswer{503};
  });
  auto out = Output("");
  ASSERT_TRUE(out);
  const vt::core::TimePoint began = clock_.Now();
  std::future<Error> done = WriteAsync(out, Batch({"{}"}));
  int waits = 0;
  for (;;) {
    std::optional<vt::core::TimePoint> due;
    bool ended = false;
    ASSERT_TRUE(vt::e2e::WaitUntil(
        [&] {
          ended = done.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready;
          due = clock_.NextDue();
          return ended || due.has_value();
        },
        std::chrono::seconds(30)))
        << "the write neither waited nor ended";
    if (ended) break;
    clock_.Advance(*due - clock_.Now());
    ASSERT_LT(++waits, 100);
  }
  Error err = done.get();
  EXPECT_EQ(err.message(),
            "retries exhausted for messages, aborting with last error reported as: status [503]: "
            "queue full");
  const auto elapsed = clock_.Now() - began;
  EXPECT_GE(elapsed, std::chrono::seconds(20));
  EXPECT_LE(elapsed, std::chrono::seconds(30));
  EXPECT_EQ(fake_.BulkRequests().size(), static_cast<size_t>(waits) + 1);
  EXPECT_NE(Log().find("rejected with status [503]: no reason given"), std::string::npos);
}

TEST_F(ElasticsearchTest, MaxRetriesBoundsTheResends) {
  fake_.SetPolicy([](size_t, const Op&) { return ItemAnswer{502, "x", "bad gateway"}; });
  auto out = Output(R"("max_retries":2)");
  ASSERT_TRUE(out);
  std::future<Error> done = WriteAsync(out, Batch({"{}"}));
  ASSERT_TRUE(testing::EndNextWait(clock_));
  ASSERT_TRUE(testing::EndNextWait(clock_));
  ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(done.get().message(),
            "retries exhausted for messages, aborting with last error reported as: status [502]: "
            "bad gateway");
  EXPECT_EQ(fake_.BulkRequests().size(), 3u);
}

TEST_F(ElasticsearchTest, AWholeRequestFailureFailsTheBatch) {
  fake_.FailRequests({500});
  auto out = Output("");
  ASSERT_TRUE(out);
  Error err = Write(out, Batch({"{}"}));
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("failed with status 500"), std::string::npos) << err.message();
}

TEST_F(ElasticsearchTest, DiscoveryKeepsOnlyTheConfiguredNodes) {
  BulkFake other;
  // Discovery names another node and the configured one under another name form.
  fake_.SetNodes({"127.0.0.1:" + std::to_string(other.port()),
                  "es-node/127.0.0.1:" + std::to_string(fake_.port())});
  other.SetNodes({"127.0.0.1:" + std::to_string(other.port())});
  auto out = Output(R"("sniff":true,"healthcheck":true)");
  ASSERT_TRUE(out);
  for (int i = 0; i < 4; ++i) ASSERT_FALSE(Write(out, Batch({"{}"})));
  EXPECT_EQ(fake_.BulkRequests().size(), 4u);
  EXPECT_TRUE(other.Requests().empty()) << "a discovered node outside the configuration is used";
  EXPECT_NE(Log().find("is not one of the configured URLs"), std::string::npos);

  // An answer naming only other nodes leaves the configured ones in use.
  fake_.SetNodes({"10.1.2.3:9200"});
  auto second = Output(R"("sniff":true)");
  ASSERT_TRUE(second);
  ASSERT_FALSE(Write(second, Batch({"{}"})));
  EXPECT_EQ(fake_.BulkRequests().size(), 5u);
}

TEST_F(ElasticsearchTest, ConnectFailsWithoutAHealthyNode) {
  fake_.SetHealthStatus(503);
  auto p = Parse(ElasticsearchOutputSpec(), R"({"urls":[")" + fake_.URL() + R"("],"index":"i"})");
  Result<std::shared_ptr<svc::BatchOutput>> out = NewElasticsearchOutput(p.first, p.second, clock_);
  ASSERT_TRUE(out.ok());
  Error err = RunSync((*out)->Connect(Context::Background()));
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("no Elasticsearch node available"), std::string::npos)
      << err.message();
  EXPECT_EQ(RunSync((*out)->WriteBatch(Context::Background(), Batch({"{}"}))).message(),
            "not connected");
}

TEST_F(ElasticsearchTest, SignedCompressedRequestsVerify) {
  fake_.SetSigningKey("AKIDTEST", "secretkey", "eu-west-1");
  fake_.SetNodes({"127.0.0.1:" + std::to_string(fake_.port())});
  auto out =
      Output(R"("sniff":true,"gzip_compression":true,"aws":{"enabled":true,"region":"eu-west-1",)"
             R"("credentials":{"id":"AKIDTEST","secret":"secretkey"}})");
  ASSERT_TRUE(out);
  ASSERT_FALSE(Write(out, Batch({R"({"k":1})"})));
  std::vector<testing::Received> reqs = fake_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  for (const testing::Received& r : reqs) {
    SCOPED_TRACE(r.path);
    EXPECT_TRUE(r.signature_ok) << r.header.Get("Authorization");
  }
  EXPECT_EQ(reqs[0].header.Get("X-Amz-Content-Sha256"),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(reqs[1].header.Get("Content-Encoding"), "gzip");
  ASSERT_EQ(reqs[1].ops.size(), 1u);

  // A wrong secret does not verify: the fake's check can fail.
  BulkFake strict;
  strict.SetSigningKey("AKIDTEST", "othersecret", "eu-west-1");
  auto wrong = Output(R"("aws":{"enabled":true,"region":"eu-west-1",)"
                      R"("credentials":{"id":"AKIDTEST","secret":"secretkey"}})",
                      strict.URL());
  ASSERT_TRUE(wrong);
  ASSERT_FALSE(Write(wrong, Batch({"{}"})));
  ASSERT_EQ(strict.Requests().size(), 1u);
  EXPECT_FALSE(strict.Requests()[0].signature_ok);
}

// Hands out a new key on every call, as a provider does once it has refreshed.
class RotatingProvider final : public vt::blob::s3::CredentialsProvider {
 public:
  vt::core::Task<Result<vt::blob::s3::Credentials>> Retrieve(Context) override {
    vt::blob::s3::Credentials c;
    c.access_key_id = "KEY" + std::to_string(++calls_);
    c.secret_access_key = "secret";
    co_return c;
  }

 private:
  std::atomic<int> calls_{0};
};

TEST_F(ElasticsearchTest, SigningTakesTheProvidersCurrentCredentialsAndKeepsTheTimeout) {
  BulkClientOptions o;
  o.urls = {fake_.URL()};
  o.timeout = std::chrono::milliseconds(300);
  aws::Session s;
  s.region = "eu-west-1";
  s.credentials = std::make_shared<RotatingProvider>();
  o.aws = s;
  Result<std::shared_ptr<BulkClient>> c =
      RunSync(BulkClient::Create(Context::Background(), o, svc::Logger()));
  ASSERT_TRUE(c.ok()) << c.error().message();
  for (int i = 0; i < 2; ++i) {
    Result<BulkResponse> r = RunSync((*c)->Bulk(Context::Background(), "{\"index\":{}}\n{}\n"));
    ASSERT_TRUE(r.ok()) << r.error().message();
  }
  std::vector<testing::Received> reqs = fake_.BulkRequests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_NE(reqs[0].header.Get("Authorization").find("Credential=KEY1/"), std::string::npos);
  EXPECT_NE(reqs[1].header.Get("Authorization").find("Credential=KEY2/"), std::string::npos);

  // A node that does not answer: the signed request still ends at the configured time-out.
  fake_.HoldBulk();
  Result<BulkResponse> held = RunSync((*c)->Bulk(Context::Background(), "{\"index\":{}}\n{}\n"));
  ASSERT_FALSE(held.ok());
  EXPECT_TRUE(vt::core::Is(held.error(), vt::core::ErrDeadlineExceeded()))
      << held.error().message();
}

// With the stream's address guard on (a managed pipeline), the client connects to no loopback
// node: the request fails before anything reaches the fake.
TEST_F(ElasticsearchTest, AddressGuardKeepsTheClientOffLocalAddresses) {
  BulkClientOptions o;
  o.urls = {fake_.URL()};
  o.address_guard = vt::xhttp::AddressGuard{true, {}};
  Result<std::shared_ptr<BulkClient>> c =
      RunSync(BulkClient::Create(Context::Background(), o, svc::Logger()));
  ASSERT_TRUE(c.ok()) << c.error().message();
  Result<BulkResponse> r = RunSync((*c)->Bulk(Context::Background(), "{\"index\":{}}\n{}\n"));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("is not allowed"), std::string::npos) << r.error().message();
  EXPECT_TRUE(fake_.BulkRequests().empty());
}

// A test authority and a server certificate for 127.0.0.1, made with the openssl tool.
class Certs {
 public:
  Certs() {
    const std::string cmd =
        "cd " + tmp_.path() +
        " && (openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -subj /CN=ca "
        "-days 2 && printf 'subjectAltName=IP:127.0.0.1\\n' > san.ext && openssl req -newkey "
        "rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=server && openssl x509 "
        "-req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -out server.pem "
        "-extfile san.ext) >/dev/null 2>&1";
    ok_ = system(cmd.c_str()) == 0;
  }
  bool ok() const { return ok_; }
  std::string Path(const std::string& name) const { return tmp_.File(name); }

 private:
  vt::core::testing::TempDir tmp_{"morva_es"};
  bool ok_ = false;
};

TEST_F(ElasticsearchTest, SignedRequestsKeepTheConfiguredTLS) {
  Certs certs;
  ASSERT_TRUE(certs.ok()) << "the openssl tool is missing or failed";
  vt::xhttp::ServerConfig cfg;
  cfg.tls =
      vt::xhttp::TLSServerConfig{certs.Path("server.pem"), certs.Path("server.key"), "", false};
  BulkFake secure(cfg);
  secure.SetSigningKey("AKIDTLS", "tlssecret", "eu-west-1");
  const std::string aws =
      R"("aws":{"enabled":true,"region":"eu-west-1","credentials":{"id":"AKIDTLS",)"
      R"("secret":"tlssecret"}})";
  auto out =
      Output(aws + R"(,"tls":{"enabled":true,"root_cas_file":")" + certs.Path("ca.pem") + R"("})",
             secure.URL());
  ASSERT_TRUE(out);
  Error err = Write(out, Batch({"{}"}));
  ASSERT_FALSE(err) << err.message();
  ASSERT_EQ(secure.BulkRequests().size(), 1u);
  EXPECT_TRUE(secure.BulkRequests()[0].signature_ok);

  // Without the test authority the server is not trusted.
  auto untrusted = Output(aws, secure.URL());
  ASSERT_TRUE(untrusted);
  EXPECT_TRUE(Write(untrusted, Batch({"{}"})));
  EXPECT_EQ(secure.BulkRequests().size(), 1u);
}

// Keeps the requests that reach it and answers 200.
class RecordingTransport final : public vt::xhttp::RoundTripper {
 public:
  vt::core::Task<Result<vt::xhttp::Response>> RoundTrip(const Context&,
                                                        vt::xhttp::Request req) override {
    seen.push_back(req);
    vt::xhttp::Response r;
    r.status = 200;
    co_return r;
  }
  std::vector<vt::xhttp::Request> seen;
};

TEST_F(ElasticsearchTest, TheSigningLayer) {
  auto rec = std::make_shared<RecordingTransport>();
  aws::Session s;
  s.region = "eu-west-1";
  s.credentials = std::make_shared<RotatingProvider>();
  auto signer = NewSigningRoundTripper(rec, s);
  // A request signed already goes out as it is.
  vt::xhttp::Request pre;
  pre.method = "POST";
  pre.url = "http://127.0.0.1:1/_bulk";
  pre.header.Set("Authorization", "AWS4-HMAC-SHA256 Credential=OTHER/x");
  pre.body = "{}\n";
  ASSERT_TRUE(RunSync(signer->RoundTrip(Context::Background(), pre)).ok());
  ASSERT_EQ(rec->seen.size(), 1u);
  EXPECT_EQ(rec->seen[0].header.Get("Authorization"), "AWS4-HMAC-SHA256 Credential=OTHER/x");
  EXPECT_FALSE(rec->seen[0].header.Has("X-Amz-Content-Sha256"));

  // Without a region nothing is sent.
  s.region.clear();
  auto regionless = NewSigningRoundTripper(rec, s);
  vt::xhttp::Request req;
  req.url = "http://127.0.0.1:1/";
  Result<vt::xhttp::Response> r = RunSync(regionless->RoundTrip(Context::Background(), req));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "aws region cannot be empty");
  EXPECT_EQ(rec->seen.size(), 1u);
}

TEST_F(ElasticsearchTest, BasicAuthenticationAndSplitURLs) {
  fake_.RequireBasicAuth("elastic", "changeme");
  auto out = Output(R"("basic_auth":{"enabled":true,"username":"elastic","password":"changeme"})",
                    fake_.URL() + "," + fake_.URL() + ",");
  ASSERT_TRUE(out);
  ASSERT_FALSE(Write(out, Batch({"{}"})));
  EXPECT_EQ(fake_.BulkRequests().size(), 1u);
  EXPECT_EQ(SplitURLs({"http://a:1,http://b:2,", ",", ""}),
            (std::vector<std::string>{"http://a:1", "http://b:2"}));
}

// Credentials written in a node URL authenticate its requests and never show in what a failed
// request or a failed connect reports.
TEST_F(ElasticsearchTest, CredentialsInANodeURLAuthenticateAndStayOutOfErrors) {
  fake_.RequireBasicAuth("elastic", "s3cret");
  auto out = Output("", "http://elastic:s3cret@127.0.0.1:" + std::to_string(fake_.port()));
  ASSERT_TRUE(out);
  Error written = Write(out, Batch({"{}"}));
  EXPECT_FALSE(written) << written.message();
  EXPECT_EQ(fake_.BulkRequests().size(), 1u);

  fake_.FailRequests({500});
  Error refused = Write(out, Batch({"{}"}));
  ASSERT_TRUE(refused);
  EXPECT_NE(refused.message().find("failed with status 500"), std::string::npos)
      << refused.message();
  EXPECT_EQ(refused.message().find("s3cret"), std::string::npos) << refused.message();

  // Nothing listens on port 1: discovery fails in the transport, whose error names the URL.
  auto p = Parse(ElasticsearchOutputSpec(),
                 R"({"urls":["http://elastic:s3cret@127.0.0.1:1"],"index":"i"})");
  Result<std::shared_ptr<svc::BatchOutput>> unreachable =
      NewElasticsearchOutput(p.first, p.second, clock_);
  ASSERT_TRUE(unreachable.ok());
  Error connect = RunSync((*unreachable)->Connect(Context::Background()));
  ASSERT_TRUE(connect);
  EXPECT_NE(connect.message().find("127.0.0.1:1"), std::string::npos) << connect.message();
  EXPECT_EQ(connect.message().find("s3cret"), std::string::npos) << connect.message();
  EXPECT_EQ(Log().find("s3cret"), std::string::npos) << Log();
}

}  // namespace
}  // namespace morva::impl::elasticsearch
