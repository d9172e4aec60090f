// The `kafka` input and output authenticating with SCRAM-SHA-256 and OAUTHBEARER against a
// loopback broker whose SASL answers check every client message: the SCRAM proof against the
// password the test knows, the OAUTHBEARER initial response byte for byte. The components are
// built from YAML in streams; a wrong password fails the write with an authentication error.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "kafkaproto/generated/find_coordinator_response.h"
#include "kafkaproto/generated/sasl_authenticate_request.h"
#include "kafkaproto/generated/sasl_authenticate_response.h"
#include "kafkaproto/generated/sasl_handshake_request.h"
#include "kafkaproto/generated/sasl_handshake_response.h"
#include "kafkaproto/record_batch.h"
#include "morva/internal/bundle/environment.h"
#include "morva/internal/impl/kafka/kafka_input.h"
#include "morva/internal/impl/kafka/kafka_output.h"
#include "morva/internal/impl/kafka/scram_server_test_util.h"
#include "morva/internal/impl/pure/register.h"
#include "morva/internal/manager/mock/manager.h"
#include "morva/public/service/impl.h"
#include "morva/public/service/interop.h"
#include "morva/public/service/stream.h"
#include "morva/public/service/test_util.h"
#include "pkg/core/executor.h"
#include "tests/e2e/process.h"
#include "zolvane/testing/fake_broker.h"

namespace morva::impl::kafka {
namespace {

namespace kp = kafkaproto;
namespace svc = pub::service;
using ::testing::HasSubstr;
using testing::ScramServer;
using vt::core::Context;
using vt::core::Error;
using vt::core::Result;
using vt::core::RunSync;
using zolvane::testing::FakeBroker;

constexpr int16_t kSaslHandshake = 17;
constexpr int16_t kSaslAuthenticate = 36;
constexpr int16_t kApiVersions = 18;
constexpr int16_t kFindCoordinator = 10;
constexpr int16_t kSaslAuthenticationFailed = 58;
constexpr int16_t kUnsupportedSaslMechanism = 33;

// A broker of topics "in" and "out" (one partition each) that keeps what is produced and
// admits a connection only after the mechanism's exchange checked.
class SaslBroker {
 public:
  SaslBroker(std::string mechanism, std::string password)
      : fb_(1, {{"in", {1}}, {"out", {1}}}),
        mechanism_(std::move(mechanism)),
        scram_(EVP_sha256(), std::move(password), "bob") {
    fb_.KeepProduced();
    // The input assigns its partitions through a group handle, whose coordinator it looks up.
    fb_.Handle(kFindCoordinator, [this](int32_t, const kp::DecodedRequest&) {
      auto r = std::make_unique<kp::FindCoordinatorResponse>();
      r->NodeId = 1;
      r->Host = "127.0.0.1";
      r->Port = fb_.Port(1);
      return std::unique_ptr<kp::Response>(std::move(r));
    });
    fb_.Handle(kSaslHandshake, [this](int32_t, const kp::DecodedRequest& d) {
      auto& h = dynamic_cast<kp::SaslHandshakeRequest&>(*d.request);
      auto r = std::make_unique<kp::SaslHandshakeResponse>();
      r->Mechanisms = {mechanism_};
      std::lock_guard<std::mutex> lock(mu_);
      handshakes_.push_back(h.Mechanism);
      if (h.Mechanism != mechanism_) r->ErrorCode = kUnsupportedSaslMechanism;
      return std::unique_ptr<kp::Response>(std::move(r));
    });
    fb_.Handle(kSaslAuthenticate, [this](int32_t, const kp::DecodedRequest& d) {
      auto& a = dynamic_cast<kp::SaslAuthenticateRequest&>(*d.request);
      const std::string bytes(a.AuthBytes.view());
      auto r = std::make_unique<kp::SaslAuthenticateResponse>();
      if (mechanism_ == "OAUTHBEARER") {
        std::lock_guard<std::mutex> lock(mu_);
        oauth_.push_back(bytes);
        // RFC 7628: the GS2 header without an authorisation identity, then the bearer token
        // and no extensions.
        if (bytes != std::string("n,,\x01"
                                 "auth=Bearer tok-123\x01\x01")) {
          r->ErrorCode = kSaslAuthenticationFailed;
          r->ErrorMessage = std::string("bad initial response");
        }
      } else {
        r->AuthBytes = scram_.Answer(bytes);
        if (r->AuthBytes.empty()) {
          r->ErrorCode = kSaslAuthenticationFailed;
          r->ErrorMessage = std::string("Authentication failed: invalid credentials");
        }
      }
      return std::unique_ptr<kp::Response>(std::move(r));
    });
  }

  FakeBroker& fb() { return fb_; }
  ScramServer& scram() { return scram_; }
  std::vector<std::string> Handshakes() {
    std::lock_guard<std::mutex> lock(mu_);
    return handshakes_;
  }
  std::vector<std::string> OauthMessages() {
    std::lock_guard<std::mutex> lock(mu_);
    return oauth_;
  }

  // The values stored in a topic's partition 0, sorted (writes in flight side by side may
  // land in any order).
  std::vector<std::string> Values(const std::string& topic) const {
    std::vector<std::string> out;
    for (const zolvane::testing::StoredEntry& e : fb_.Stored(topic, 0)) {
      Result<kp::RecordBatch> b = kp::ParseRecordBatch(e.bytes);
      EXPECT_TRUE(b.ok()) << b.error().message();
      if (!b.ok()) continue;
      kp::RecordStorage storage;
      Result<std::vector<kp::Record>> recs = kp::DecodeRecords(*b, storage);
      EXPECT_TRUE(recs.ok()) << recs.error().message();
      if (!recs.ok()) continue;
      for (const kp::Record& r : *recs) out.emplace_back(r.value.value_or("<null>"));
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // Connections that sent a request other than ApiVersions before their SASL exchange: each
  // as "conn N: key K".
  std::vector<std::string> UnauthenticatedRequests() const {
    std::map<int, bool> authenticated;
    std::vector<std::string> out;
    for (const FakeBroker::Recorded& r : fb_.Frames()) {
      if (r.key == kSaslAuthenticate) authenticated[r.conn] = true;
      if (r.key == kApiVersions || r.key == kSaslHandshake || r.key == kSaslAuthenticate) {
        continue;
      }
      if (!authenticated[r.conn]) {
        out.push_back("conn " + std::to_string(r.conn) + ": key " + std::to_string(r.key));
      }
    }
    return out;
  }

 private:
  FakeBroker fb_;
  const std::string mechanism_;
  ScramServer scram_;
  std::mutex mu_;
  std::vector<std::string> handshakes_;
  std::vector<std::string> oauth_;
};

class KafkaSaslTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_FALSE(svc::StartMappingOnce());
    static const Error registered = [] {
      VT_RETURN_IF_ERROR(pure::RegisterPure(*bundle::GlobalEnvironment()));
      svc::Environment env = svc::EnvironmentOver(*bundle::GlobalEnvironment());
      VT_RETURN_IF_ERROR(RegisterKafkaInput(env));
      return RegisterKafkaOutput(env);
    }();
    ASSERT_FALSE(registered) << registered.message();
  }

  static Result<std::shared_ptr<svc::Stream>> Build(const std::string& yaml) {
    svc::StreamBuilder b;
    if (Error err = b.SetYAML(yaml)) return err;
    return RunSync(b.Build());
  }
};

// Each mechanism's exchange as the broker checks it: the generated records are written with
// it, then consumed with it and written on to a second topic.
TEST_F(KafkaSaslTest, ScramSha256AndOauthBearerAuthenticateInputAndOutput) {
  struct Case {
    std::string mechanism;
    std::string sasl;  // the `sasl` block, indented for a component's fields
  };
  const Case cases[] = {
      {"SCRAM-SHA-256",
       "    sasl:\n      mechanism: SCRAM-SHA-256\n      user: bob\n      password: s3cret\n"},
      {"OAUTHBEARER",
       "    sasl:\n      mechanism: OAUTHBEARER\n      access_token: tok-123\n"
       "      user: ignored\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mechanism);
    SaslBroker broker(c.mechanism, "s3cret");
    const std::string addr = broker.fb().Address(1);

    Result<std::shared_ptr<svc::Stream>> produce = Build(
        "input:\n  generate:\n    count: 3\n    interval: \"\"\n"
        "    mapping: 'root = \"v\" + count(\"sasl_" +
        c.mechanism +
        "\").string()'\n"
        "output:\n  kafka:\n    addresses: [ \"" +
        addr + "\" ]\n    topic: in\n" + c.sasl);
    ASSERT_TRUE(produce.ok()) << produce.error().message();
    // The generated records run out and the stream ends by itself once all were acknowledged.
    auto [runCtx, runCancel] =
        vt::core::WithTimeout(Context::Background(), std::chrono::seconds(60));
    Error ran = RunSync((*produce)->Run(runCtx));
    runCancel();
    ASSERT_FALSE(ran) << ran.message();
    EXPECT_EQ(broker.Values("in"), (std::vector<std::string>{"v1", "v2", "v3"}));

    Result<std::shared_ptr<svc::Stream>> copy =
        Build("input:\n  kafka:\n    addresses: [ \"" + addr + "\" ]\n    topics: [ \"in:0\" ]\n" +
              c.sasl + "output:\n  kafka:\n    addresses: [ \"" + addr + "\" ]\n    topic: out\n" +
              c.sasl);
    ASSERT_TRUE(copy.ok()) << copy.error().message();
    std::shared_ptr<svc::Stream> s = *copy;
    std::future<Error> running =
        boost::asio::co_spawn(vt::core::Executor::Default().executor(),
                              s->Run(Context::Background()), boost::asio::use_future);
    const bool copied = vt::e2e::WaitUntil([&] { return broker.Values("out").size() >= 3; },
                                           std::chrono::seconds(30));
    auto [stopCtx, cancel] = vt::core::WithTimeout(Context::Background(), std::chrono::seconds(30));
    EXPECT_FALSE(RunSync(s->Stop(stopCtx)));
    cancel();
    (void)running.get();
    ASSERT_TRUE(copied) << "out holds " << broker.Values("out").size() << " records";
    EXPECT_EQ(broker.Values("out"), (std::vector<std::string>{"v1", "v2", "v3"}));

    // Every connection authenticated before anything else, with the configured mechanism.
    EXPECT_THAT(broker.UnauthenticatedRequests(), ::testing::IsEmpty());
    EXPECT_THAT(broker.fb().Failures(), ::testing::IsEmpty());
    std::vector<std::string> hs = broker.Handshakes();
    ASSERT_FALSE(hs.empty());
    EXPECT_EQ(std::set<std::string>(hs.begin(), hs.end()), std::set<std::string>{c.mechanism});
    if (c.mechanism == "SCRAM-SHA-256") {
      // Three clients at least (the output's admin and producer, the input's consumer, the
      // second output's two): every conversation named bob, and every proof sent proved the
      // password (a client closed during its login leaves a first message without a final).
      EXPECT_GE(broker.scram().Verified(), 3);
      EXPECT_EQ(broker.scram().Verified(), broker.scram().Finals());
      EXPECT_EQ(broker.scram().Users(),
                (std::map<std::string, int>{{"bob", broker.scram().Firsts()}}));
    } else {
      std::vector<std::string> msgs = broker.OauthMessages();
      EXPECT_GE(msgs.size(), 3u);
      // One initial response a handshake, unless the client was closed between the two.
      EXPECT_LE(static_cast<int>(msgs.size()), static_cast<int>(hs.size()));
    }
  }
}

// A password the broker does not know: no proof checks, nothing is stored, and the write ends
// with the authentication error rather than waiting on.
TEST_F(KafkaSaslTest, WrongScramPasswordFailsTheWriteWithAnAuthenticationError) {
  SaslBroker broker("SCRAM-SHA-256", "s3cret");
  auto mgr = manager::mock::NewManager();
  svc::ParsedConfig pc =
      svc::ParsedJSON(kafkaOutputSpec(), R"({"addresses":[")" + broker.fb().Address(1) +
                                             R"("],"topic":"in","timeout":"1s","max_retries":1,
              "backoff":{"initial_interval":"10ms","max_interval":"10ms"},
              "sasl":{"mechanism":"SCRAM-SHA-256","user":"bob","password":"wrong"}})");
  Result<std::shared_ptr<svc::BatchOutput>> out =
      NewKafkaWriterFromParsed(svc::WrapParsed(pc.impl()->pc, mgr), svc::WrapResources(mgr));
  ASSERT_TRUE(out.ok()) << out.error().message();
  ASSERT_FALSE(RunSync((*out)->Connect(Context::Background())));
  svc::MessageBatch b;
  b.push_back(svc::Message("hello"));
  auto [ctx, cancel] = vt::core::WithTimeout(Context::Background(), std::chrono::seconds(60));
  Error err = RunSync((*out)->WriteBatch(ctx, b));
  const bool waitedOut = ctx.IsDone();
  cancel();
  ASSERT_TRUE(err) << "a refused login is no success";
  EXPECT_FALSE(waitedOut) << "the write waited out its context: " << err.message();
  // librdkafka's words around the broker's own.
  EXPECT_THAT(err.message(), HasSubstr("SASL authentication error"));
  EXPECT_THAT(err.message(), HasSubstr("invalid credentials"));
  EXPECT_FALSE(RunSync((*out)->Close(Context::Background())));
  EXPECT_TRUE(broker.Values("in").empty());
  EXPECT_EQ(broker.scram().Verified(), 0);
  EXPECT_GE(broker.scram().Firsts(), 1);
}

}  // namespace
}  // namespace morva::impl::kafka
