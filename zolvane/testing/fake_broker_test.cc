#include "zolvane/testing/fake_broker.h"

#include <gtest/gtest.h>

#include "kafkaproto/generated/api_versions_request.h"
#include "kafkaproto/generated/api_versions_response.h"
#include "kafkaproto/generated/metadata_request.h"
#include "kafkaproto/generated/metadata_response.h"
#include "kafkaproto/generated/sasl_handshake_request.h"
#include "kafkaproto/generated/sasl_handshake_response.h"
#include "tests/e2e/harness.h"
#include "zolvane/pkg/zir/net.h"
#include "zolvane/pkg/zir/net_errors.h"
#include "zolvane/testing/peer_util.h"

namespace zolvane::testing {
namespace {

using namespace std::chrono_literals;
using vt::e2e::KafkaConn;

// kcat lists the scripted cluster's brokers and topics from the default answers.
TEST(FakeBroker, KcatListsTheScriptedCluster) {
  ASSERT_TRUE(kafkaproto::testing::ProgramExists("kcat")) << "kcat is required";
  const int threads_before = ThreadCount();
  {
    FakeBroker cluster(3, {{"orders", {1, 2, 3}}, {"audit", {2}}});
    std::string out, err;
    ASSERT_TRUE(Kcat({"-L", "-b", cluster.BootstrapServers(), "-m", "10"}, "", &out, &err)) << err;
    EXPECT_NE(out.find("3 brokers:"), std::string::npos) << out;
    for (int32_t node = 1; node <= 3; ++node) {
      EXPECT_NE(out.find("broker " + std::to_string(node) + " at " + cluster.Address(node)),
                std::string::npos)
          << out;
    }
    EXPECT_NE(out.find("topic \"orders\" with 3 partitions:"), std::string::npos) << out;
    EXPECT_NE(out.find("partition 2, leader 3"), std::string::npos) << out;
    EXPECT_NE(out.find("topic \"audit\" with 1 partitions:"), std::string::npos) << out;
    EXPECT_TRUE(cluster.WaitForRequest(18, 1, 0ms));
    EXPECT_TRUE(cluster.WaitForRequest(3, 1, 0ms));
    EXPECT_TRUE(cluster.Failures().empty());
  }
  EXPECT_EQ(ThreadCount(), threads_before) << "the broker thread is joined";
}

TEST(FakeBroker, StopsWithinABoundWithHeldAndSilentConnections) {
  const int threads_before = ThreadCount();
  auto start = std::chrono::steady_clock::now();
  {
    FakeBroker cluster(2);
    cluster.Script(1, 0, {Step::Expect(18).HoldUntil("never")});
    cluster.Script(2, 0, {Step::Expect(18).Silent()});
    KafkaConn held(cluster.Port(1)), silent(cluster.Port(2));
    kafkaproto::ApiVersionsRequest req;
    held.Send(req);
    silent.Send(req);
    ASSERT_TRUE(cluster.WaitForRequest(18, 2, 10s));
    start = std::chrono::steady_clock::now();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(ThreadCount(), threads_before);
}

// A raw connection: exact bytes both ways, failures in the connection layer's own kinds.
class RawConn {
 public:
  explicit RawConn(const std::string& addr) {
    auto c = vt::core::RunSync(zir::DialTCP(vt::core::Context::Background(), addr, 10s));
    if (c.ok()) conn_ = *c;
  }
  ~RawConn() {
    if (conn_) conn_->Close();
  }
  bool ok() const { return conn_ != nullptr; }
  void Write(std::string bytes) {
    auto write = [](zir::ConnPtr c, std::string b) -> vt::core::Task<vt::core::Error> {
      co_return co_await c->Write(vt::core::Context::Background(), b);
    };
    EXPECT_FALSE(vt::core::RunSync(write(conn_, std::move(bytes))));
  }
  void Send(const kafkaproto::Request& req, int32_t corr) {
    std::string frame;
    EXPECT_FALSE(kafkaproto::AppendRequestFrame(frame, req, corr, std::string_view("test")));
    Write(std::move(frame));
  }
  // Exactly n bytes, or the error that ended the read.
  vt::core::Result<std::string> Read(size_t n) {
    auto read = [](zir::ConnPtr c, size_t want) -> vt::core::Task<vt::core::Result<std::string>> {
      auto [ctx, cancel] = vt::core::WithTimeout(vt::core::Context::Background(), 20s);
      std::string out;
      while (out.size() < want) {
        char buf[4096];
        vt::core::Result<size_t> got =
            co_await c->Read(ctx, std::span<char>(buf, std::min(sizeof buf, want - out.size())));
        if (!got.ok()) co_return got.error();
        out.append(buf, *got);
      }
      co_return out;
    };
    return vt::core::RunSync(read(conn_, n));
  }
  // A whole response frame without its size.
  vt::core::Result<std::string> ReadFrame() {
    auto size = Read(4);
    if (!size.ok()) return size.error();
    uint32_t n = (uint32_t{static_cast<uint8_t>((*size)[0])} << 24) |
                 (uint32_t{static_cast<uint8_t>((*size)[1])} << 16) |
                 (uint32_t{static_cast<uint8_t>((*size)[2])} << 8) |
                 static_cast<uint8_t>((*size)[3]);
    return Read(n);
  }

 private:
  zir::ConnPtr conn_;
};

int32_t Correlation(const std::string& frame) {
  return static_cast<int32_t>((uint32_t{static_cast<uint8_t>(frame[0])} << 24) |
                              (uint32_t{static_cast<uint8_t>(frame[1])} << 16) |
                              (uint32_t{static_cast<uint8_t>(frame[2])} << 8) |
                              static_cast<uint8_t>(frame[3]));
}

TEST(FakeBroker, ScriptedExchanges) {
  FakeBroker cluster(1, {{"t", {1}}});
  auto versions = [](const kafkaproto::DecodedRequest&) {
    auto r = std::make_unique<kafkaproto::ApiVersionsResponse>();
    kafkaproto::ApiVersionsResponse::ApiVersion v;
    v.ApiKey = 3;
    v.MaxVersion = 4;
    r->ApiKeys.push_back(v);
    return r;
  };
  const std::string http = "HTTP/1.1 400 Bad Request\r\n\r\n";
  const std::string alert("\x15\x03\x03\x00\x02\x02\x28", 7);
  const std::string six_byte_body(
      "\x00\x00\x00\x05"
      "\x00\x23\x00\x00\x00\x00",
      10);
  cluster.Script(1, 0,
                 {Step::Expect(18, 3, 3).Answer(versions), Step::Expect(3).Silent(),
                  Step::Expect(3).Default(), Step::Expect(3).Answer(versions).WithCorrelationID(99),
                  Step::Expect(18).Raw(Frame(six_byte_body))});
  cluster.Script(1, 1, {Step::Expect(18).Raw(http)});
  cluster.Script(1, 2, {Step::Expect(18).Raw(alert)});
  cluster.Script(1, 3, {Step::Expect(3).Close()});
  cluster.Script(1, 4, {Step::Expect(3).Reset()});
  cluster.Script(1, 5, {Step::Expect(0)});  // a Metadata request breaks this script
  cluster.Script(1, 6, {Step::Expect(18).HoldUntil("go")});

  kafkaproto::ApiVersionsRequest av;
  av.SetVersion(3);
  kafkaproto::MetadataRequest md;
  md.SetVersion(4);
  md.Topics.reset();
  {
    KafkaConn c(cluster.Port(1));
    auto first = c.Call<kafkaproto::ApiVersionsResponse>(av);
    ASSERT_NE(first, nullptr);
    ASSERT_EQ(first->ApiKeys.size(), 1u);
    EXPECT_EQ(first->ApiKeys[0].MaxVersion, 4);
    int32_t silent_id = c.Send(md);
    int32_t answered_id = c.Send(md);
    auto answered = c.Receive<kafkaproto::MetadataResponse>(md, answered_id);
    ASSERT_NE(answered, nullptr) << "the silent request got no answer, the next one did";
    EXPECT_EQ(silent_id + 1, answered_id);
    ASSERT_EQ(answered->Topics.size(), 1u);
    EXPECT_EQ(answered->Topics[0].Partitions.at(0).LeaderId, 1);
    c.Send(md);
    auto wrong = c.ReadFrame(20s);
    ASSERT_TRUE(wrong.has_value());
    EXPECT_EQ(Correlation(*wrong), 99);
    c.Send(av);
    auto six = c.ReadFrame(20s);
    ASSERT_TRUE(six.has_value());
    EXPECT_EQ(*six, six_byte_body);
  }
  struct {
    const char* name;
    const kafkaproto::Request* req;
    std::string want;  // exact bytes answered; empty when the connection ends instead
  } raw[] = {{"HTTP", &av, http}, {"TLS alert", &av, alert}};
  for (const auto& r : raw) {
    RawConn c(cluster.Address(1));
    ASSERT_TRUE(c.ok());
    c.Send(*r.req, 1);
    EXPECT_EQ(c.Read(r.want.size()).value_or("<failed>"), r.want) << r.name;
  }
  {
    RawConn closed(cluster.Address(1));
    closed.Send(md, 1);
    EXPECT_TRUE(closed.Read(1).error().SameAs(vt::core::ErrEOF()));
  }
  {
    RawConn reset(cluster.Address(1));
    reset.Send(md, 1);
    auto r = reset.Read(1);
    ASSERT_FALSE(r.ok());
    const auto* sys = vt::core::As<zir::SyscallError>(r.error());
    ASSERT_NE(sys, nullptr) << r.error().message();
    EXPECT_EQ(sys->Errno, ECONNRESET);
  }
  {
    RawConn broken(cluster.Address(1));
    broken.Send(md, 1);
    EXPECT_TRUE(broken.Read(1).error().SameAs(vt::core::ErrEOF()));
    auto failures = cluster.Failures();
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_NE(failures[0].find("expected key 0"), std::string::npos) << failures[0];
  }
  {
    RawConn held(cluster.Address(1));
    held.Send(av, 7);
    ASSERT_TRUE(cluster.WaitForRequest(18, 5, 10s));  // arrived, and is being held
    cluster.Release("go");
    auto answer = held.ReadFrame();
    ASSERT_TRUE(answer.ok()) << answer.error().message();
    EXPECT_EQ(Correlation(*answer), 7);
  }
}

// SaslHandshake v0, then a raw SASL token and its raw answer.
TEST(FakeBroker, RawSaslFrames) {
  FakeBroker cluster(1);
  auto handshake = [](const kafkaproto::DecodedRequest&) {
    auto r = std::make_unique<kafkaproto::SaslHandshakeResponse>();
    r->Mechanisms = {"PLAIN"};
    return r;
  };
  cluster.Script(1, 0,
                 {Step::Expect(17, 0, 0).Answer(handshake), Step::ExpectRawFrame().Raw(Frame(""))});
  RawConn c(cluster.Address(1));
  kafkaproto::SaslHandshakeRequest hs;
  hs.SetVersion(0);
  hs.Mechanism = "PLAIN";
  c.Send(hs, 1);
  auto answer = c.ReadFrame();
  ASSERT_TRUE(answer.ok());
  auto decoded = kafkaproto::DecodeResponseBody(17, 0, std::string_view(*answer).substr(4));
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(dynamic_cast<kafkaproto::SaslHandshakeResponse&>(**decoded).Mechanisms,
            std::vector<std::string>{"PLAIN"});
  const std::string token("\0user\0pass", 10);
  c.Write(Frame(token));
  EXPECT_EQ(c.Read(4).value_or("<failed>"), std::string(4, '\0'));
  auto frames = cluster.Frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1].key, -1);
  EXPECT_EQ(frames[1].frame, token);
  EXPECT_TRUE(cluster.Failures().empty());
}

}  // namespace
}  // namespace zolvane::testing
