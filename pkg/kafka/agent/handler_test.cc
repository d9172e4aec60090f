#include "pkg/kafka/agent/handler.h"

#include <gtest/gtest.h>

#include <thread>

#include "kafkaproto/generated/messages.h"
#include "pkg/core/sprintf.h"
#include "pkg/featureflags/featureflags.h"
#include "pkg/instrumentation/metrics.h"
#include "pkg/instrumentation/prometheus_client.h"
#include "pkg/instrumentation/test_util.h"
#include "pkg/kafka/agent/fake_tavix.h"

namespace vt::kafka::agent {
namespace {

namespace kp = ::kafkaproto;
using testing::FakeTavix;

// A request as the server hands it over: the body, behind the header's empty tag section for
// flexible versions.
protocol::KafkaClientEncodedRequest Encoded(const kp::Request& r, int32_t cid = 1) {
  // The string is filled completely before EncodedRequest is set from it, and Owner keeps it alive
  // as long as a copy of the request exists.
  auto owner = std::make_shared<std::string>();
  // Metadata at version 9 is flexible, so its bytes start with one zero, a count of no tags.
  // Produce at version 8 is not, so its body starts at the first byte.
  if (r.IsFlexible()) owner->push_back('\0');
  EXPECT_FALSE(r.AppendTo(*owner));
  protocol::KafkaClientEncodedRequest e;
  e.Owner = owner;
  e.EncodedRequest = *owner;
  e.Key = r.ApiKey();
  e.Version = r.GetVersion();
  e.CorrelationID = cid;
  e.ClientID = "test-client";
  e.Timestamp = core::SystemClock().WallNow();
  e.ConnectionRemoteAddress = "127.0.0.1:5555";
  e.ConnectionLocalAddress = "127.0.0.1:9092";
  return e;
}

// Gives null when the handler failed or sent no response, so callers assert on the pointer before
// they read through it. The version has to be set before ReadFrom, because the field layout
// depends on it; a wrong version would misread the bytes.
template <class Resp>
std::unique_ptr<Resp> Decode(const server::HandlerResult& r, int16_t version) {
  EXPECT_FALSE(r.Err) << r.Err.message();
  if (r.Err || !r.Response) return nullptr;
  auto out = std::make_unique<Resp>();
  out->SetVersion(version);
  EXPECT_FALSE(out->ReadFrom(r.Response->Bytes()));
  return out;
}

// One handler with one connection's state. The authentication record is created empty and reused
// by each Do, so what a handshake stores is what the next request is judged by.
struct Env {
  std::shared_ptr<FakeTavix> tavix = std::make_shared<FakeTavix>();
  std::shared_ptr<instrumentation::testing::CaptureWriter> logs =
      std::make_shared<instrumentation::testing::CaptureWriter>();
  std::shared_ptr<AgentHandler> h;
  std::shared_ptr<authenticate::AuthState> auth = std::make_shared<authenticate::AuthState>();
  instrumentation::Scope scope{logging::Logger(instrumentation::testing::CaptureLogger(logs)),
                               std::make_shared<instrumentation::NoopMetrics>(), nullptr};

  // Tests pass only the settings they vary. AgentID is filled in here because Validate refuses an
  // empty one, and a value set by the caller is overwritten. Neither a batcher nor in-agent paths
  // are given, so NewHandler makes the batcher from the fake client, and Produce and Fetch meet
  // the storage-error answers.
  explicit Env(HandlerConfig cfg = {}) {
    cfg.AgentID = "agent-1";
    cfg.AvailabilityZoneLoader = [] { return std::string("az1"); };
    AgentHandler::Deps d;
    d.Client = tavix;
    d.Scope = scope;
    auto made = NewHandler(std::move(d), cfg);
    EXPECT_TRUE(made.ok()) << made.error().message();
    h = *made;
  }
  // Blocks until the handler's coroutine has finished, so when it returns the fake's records and
  // the authentication state can be read without further waiting. Without a second argument the
  // handler gets no proceed future.
  server::HandlerResult Do(const kp::Request& r, std::optional<server::ProceedFuture> p = {}) {
    return core::RunSync(h->HandleRequest(core::Context(), scope, Encoded(r), auth, p));
  }
};

kp::MetadataRequest MetadataAll() {
  kp::MetadataRequest m;
  m.SetVersion(9);
  // A null topic list asks for all topics, whereas a list that is present but empty asks for none.
  m.Topics.reset();
  return m;
}
kp::SaslHandshakeRequest Handshake(const std::string& mech) {
  kp::SaslHandshakeRequest r;
  r.SetVersion(1);
  r.Mechanism = mech;
  return r;
}
kp::SaslAuthenticateRequest Authenticate(const std::string& bytes) {
  kp::SaslAuthenticateRequest r;
  r.SetVersion(1);
  r.AuthBytes = kp::Bytes(bytes);
  return r;
}
// Builds the SASL PLAIN message: an empty authorization identity, a zero byte, the user, a zero
// byte, the password. The length argument is needed because std::string("\0") would stop at the
// zero and be empty. Plain("alice", "secret") is 1 + 5 + 1 + 6 = 13 bytes.
std::string Plain(const std::string& u, const std::string& p) {
  return std::string("\0", 1) + u + std::string("\0", 1) + p;
}

TEST(AgentHandler, ForwardsAsAnonymousWithoutRequirements) {
  Env env;
  auto r = env.Do(MetadataAll());
  auto m = Decode<kp::MetadataResponse>(r, 9);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Topics.at(0).Name, "orders");
  // A forwarded answer leaves this unset, while the Fetch served in the agent in
  // DecodedRequestsOnlyForInAgentKeys sets it.
  EXPECT_FALSE(r.Control.IsFlexible.has_value());
  auto reqs = env.tavix->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].credentials_username(), "ANONYMOUS");
  EXPECT_EQ(reqs[0].mtls_username(), "");
  EXPECT_EQ(reqs[0].agent().id(), "agent-1");
  EXPECT_EQ(reqs[0].agent().az(), "az1");
  EXPECT_EQ(reqs[0].client_id(), "test-client");
  EXPECT_EQ(env.tavix->BatchCalls(), 1) << "Metadata goes out in a batch";
}

TEST(AgentHandler, SaslRequiredGatesUnauthenticatedRequests) {
  HandlerConfig cfg;
  cfg.RequireSASLAuthentication = true;
  Env env(cfg);
  auto m = Decode<kp::MetadataResponse>(env.Do(MetadataAll()), 9);
  ASSERT_TRUE(m);
  // 58 is SASL_AUTHENTICATION_FAILED. A Metadata answer has no error field of its own at version
  // 9, so the code rides on a topic entry, and one is present although the request named no topic.
  EXPECT_EQ(m->Topics.at(0).ErrorCode, 58);
  EXPECT_EQ(env.tavix->Requests().size(), 0u);
  EXPECT_TRUE(env.logs->WaitFor("received unauthenticated request, rejecting: Metadata"));

  kp::ProduceRequest p;
  // Version 8 is the first whose partition answers have an error message, which the check below
  // reads.
  p.SetVersion(8);
  p.Acks = -1;
  p.TopicData.emplace_back().Name = "t";
  p.TopicData[0].PartitionData.emplace_back().Index = 0;
  auto pr = Decode<kp::ProduceResponse>(env.Do(p), 8);
  ASSERT_TRUE(pr);
  const auto& part = pr->Responses.at(0).PartitionResponses.at(0);
  EXPECT_EQ(part.ErrorCode, 58);
  EXPECT_NE(part.ErrorMessage.value_or("").find(
                "tried to process request: Produce before authentication was complete"),
            std::string::npos);
  // With acks 0 the client reads no answer: one written would be taken for the answer to its
  // next request, so the connection closes instead.
  p.Acks = 0;
  auto silent = env.Do(p);
  EXPECT_FALSE(silent.Response) << "an answer to an acks-0 Produce";
  // A search from position 0 backwards can match only at the very start, so this tests for a
  // prefix and leaves the wrapped cause open.
  EXPECT_EQ(silent.Err.message().rfind("error on no-op response: ", 0), 0u) << silent.Err.message();

  // ApiVersions passes, with empty user names.
  kp::ApiVersionsRequest av;
  av.SetVersion(3);
  auto a = Decode<kp::ApiVersionsResponse>(env.Do(av), 3);
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->ApiKeys.empty());
  auto reqs = env.tavix->Requests();
  // The count of one shows that the refused Metadata and both refused Produce requests were not
  // forwarded. The user name is empty here rather than ANONYMOUS, which is what a connection gets
  // when no authentication is required.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].credentials_username(), "");
}

TEST(AgentHandler, PlainAuthenticationAndItsIdentity) {
  HandlerConfig cfg;
  cfg.RequireSASLAuthentication = true;
  Env env(cfg);
  // SaslAuthenticate before any handshake closes the connection.
  auto early = env.Do(Authenticate(Plain("alice", "secret")));
  EXPECT_EQ(early.Err.message(), "client hasn't performed successful handshake");

  auto hs = Decode<kp::SaslHandshakeResponse>(env.Do(Handshake("PLAIN")), 1);
  ASSERT_TRUE(hs);
  EXPECT_EQ(hs->ErrorCode, 0);
  // The handshake alone creates the record, with the chosen mechanism and IsAuthenticated still
  // false. SaslAuthenticate depends on it, which is why the early attempt above ended in an error
  // instead of a Kafka answer.
  ASSERT_TRUE(env.auth->AsValue());
  EXPECT_EQ(env.auth->AsValue()->SASLAuthMechanism, streampb::PLAIN);

  auto bad = Decode<kp::SaslAuthenticateResponse>(env.Do(Authenticate(Plain("alice", "nope"))), 1);
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->ErrorCode, 58);
  // A wrong password leaves the handshake's record in place, so the client can try again with the
  // right one without a new handshake, as the next step does.
  EXPECT_FALSE(env.auth->AsValue()->IsAuthenticated);

  auto good =
      Decode<kp::SaslAuthenticateResponse>(env.Do(Authenticate(Plain("alice", "secret"))), 1);
  ASSERT_TRUE(good);
  EXPECT_EQ(good->ErrorCode, 0);
  auto a = env.auth->AsValue();
  ASSERT_TRUE(a && a->IsAuthenticated);
  EXPECT_EQ(a->SASLCredentialsUsername, "alice");
  // The principal used for ACLs carries the prefix "User:", while the name sent along with
  // forwarded requests is the bare one.
  EXPECT_EQ(a->AclPrincipal, "User:alice");
  // No user name travels with the exchange itself.
  for (const auto& s : env.tavix->SaslRequests()) EXPECT_EQ(s.mechanism(), streampb::PLAIN);

  (void)Decode<kp::MetadataResponse>(env.Do(MetadataAll()), 9);
  auto reqs = env.tavix->Requests();
  ASSERT_FALSE(reqs.empty());
  // The last recorded request is the Metadata just sent. It carries the name proven by the
  // exchange, taken from the connection's record and not from the request itself.
  EXPECT_EQ(reqs.back().credentials_username(), "alice");

  // A new handshake starts over: the connection is unauthenticated again.
  (void)env.Do(Handshake("PLAIN"));
  EXPECT_FALSE(env.auth->AsValue()->IsAuthenticated);
}

TEST(AgentHandler, RepeatedFailedAttemptsCloseTheConnection) {
  HandlerConfig cfg;
  cfg.RequireSASLAuthentication = true;
  cfg.MaxFailedSaslAttempts = 3;
  Env env(cfg);
  (void)env.Do(Handshake("PLAIN"));
  // With the limit at 3, attempts 1 and 2 leave the flag unset or false and attempt 3 sets it.
  // Even the last one is answered rather than failed, so the client learns the reason before the
  // connection closes.
  for (int i = 1; i <= 3; ++i) {
    auto r = env.Do(Authenticate(Plain("alice", "guess")));
    ASSERT_FALSE(r.Err);
    EXPECT_EQ(r.Control.CloseAfterSendingResponse.value_or(false), i == 3) << i;
  }
}

TEST(AgentHandler, ScramExchangeCarriesTheStateBetweenMessages) {
  HandlerConfig cfg;
  cfg.RequireSASLAuthentication = true;
  Env env(cfg);
  (void)env.Do(Handshake("SCRAM-SHA-512"));
  auto first = Decode<kp::SaslAuthenticateResponse>(env.Do(Authenticate("n=alice")), 1);
  ASSERT_TRUE(first);
  // After the first of the two SCRAM messages the record holds the exchange's state but is not
  // authenticated yet. That state has to survive until the next request, because the second
  // message means nothing without it.
  auto mid = env.auth->AsValue();
  ASSERT_TRUE(mid && mid->SASLScramResponse);
  EXPECT_FALSE(mid->IsAuthenticated);
  EXPECT_EQ(mid->SASLScramResponse->new_num_client_auth_requests(), 1u);
  auto fin = Decode<kp::SaslAuthenticateResponse>(env.Do(Authenticate("secret")), 1);
  ASSERT_TRUE(fin);
  EXPECT_EQ(fin->ErrorCode, 0);
  auto done = env.auth->AsValue();
  ASSERT_TRUE(done->IsAuthenticated);
  EXPECT_EQ(done->SASLCredentialsUsername, "alice");
  auto sent = env.tavix->SaslRequests();
  ASSERT_EQ(sent.size(), 2u);
  // The counter tells the two messages apart: the first goes out with 0, the answer stores 1, and
  // the second message goes out with the stored state, which by then names alice.
  EXPECT_EQ(sent[0].scramresponse().new_num_client_auth_requests(), 0u);
  EXPECT_EQ(sent[1].scramresponse().username(), "alice");

  // A final-message answer without a stored first-message state is a broken exchange.
  authenticate::ConnectionAuthentication chosen;
  // A counter of 1 says the first message is done, yet no user name is stored with it. The next
  // message is therefore taken for the final one and fails as an error, without a Kafka answer.
  chosen.SASLAuthMechanism = streampb::SCRAM_512;
  streampb::SaslScramResponse st;
  st.set_new_num_client_auth_requests(1);
  chosen.SASLScramResponse = st;
  env.auth->SetValue(chosen);
  auto broken = env.Do(Authenticate("secret"));
  EXPECT_NE(broken.Err.message().find("Username must be set for scram response"),
            std::string::npos);
}

TEST(AgentHandler, UnsupportedMechanismLeavesTheRecord) {
  Env env;
  auto r = Decode<kp::SaslHandshakeResponse>(env.Do(Handshake("GSSAPI")), 1);
  ASSERT_TRUE(r);
  // 33 is UNSUPPORTED_SASL_MECHANISM. The refused handshake stores nothing, so the connection
  // stays as if no handshake had been sent.
  EXPECT_EQ(r->ErrorCode, 33);
  EXPECT_FALSE(env.auth->AsValue());
  EXPECT_TRUE(env.logs->WaitFor("unsupported sasl auth mechanism"));
}

TEST(AgentHandler, TransactionsAreRefusedWithoutACall) {
  Env env;
  kp::TxnOffsetCommitRequest t;
  t.SetVersion(3);
  auto& topic = t.Topics.emplace_back();
  topic.Name = "t";
  topic.Partitions.emplace_back().PartitionIndex = 2;
  auto r = Decode<kp::TxnOffsetCommitResponse>(env.Do(t), 3);
  ASSERT_TRUE(r);
  // A TxnOffsetCommit answer has no error field at the top, so the refusal is written on each
  // partition the request names, here with 56, KAFKA_STORAGE_ERROR.
  EXPECT_EQ(r->Topics.at(0).Partitions.at(0).ErrorCode, 56);
  // Single and batched calls are counted apart, so both have to be zero to show that nothing went
  // out.
  EXPECT_EQ(env.tavix->Calls() + env.tavix->BatchCalls(), 0);
  EXPECT_TRUE(env.logs->WaitFor("Vellumtide does not support transactions (yet)"));
}

// The virtual cluster named by the deployment as its own, which turns transactions on.
constexpr const char* kTransactionalVCI = "vci_7c0d3a52_91e4_4b6f_8a2d_5e6f7a8b9c0d";
// An initialiser at namespace scope runs before the first test body. Set inside the test instead,
// the variable could come too late, since earlier tests build handlers whose NewHandler already
// consults the feature flags.
const bool kTransactionalVCISet = [] {
  setenv("VELLUMTIDE_CURRENT_VIRTUAL_CLUSTER_ID", kTransactionalVCI, 1);
  return true;
}();

TEST(AgentHandler, TransactionsAreForwardedInBatchesOnTheDeploymentsOwnCluster) {
  ASSERT_TRUE(kTransactionalVCISet);
  featureflags::InitFeatureFlags();
  ASSERT_TRUE(featureflags::vellumtideVCIs().Contains(kTransactionalVCI))
      << "the feature flags were read before the environment was set";
  Env env;
  // Matches the id in the feature flags. With the fake's default cluster the same kind of request
  // is refused, as in TransactionsAreRefusedWithoutACall.
  env.tavix->vci = kTransactionalVCI;
  kp::TxnOffsetCommitRequest t;
  t.SetVersion(3);
  t.TransactionalId = "tx-1";
  t.GroupId = "g";
  auto& topic = t.Topics.emplace_back();
  topic.Name = "t";
  topic.Partitions.emplace_back().PartitionIndex = 2;
  (void)env.Do(t);
  EXPECT_EQ(env.tavix->BatchCalls(), 1);
  auto reqs = env.tavix->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].key(), 28);
  EXPECT_TRUE(env.logs->Matching("does not support transactions").empty());
}

// A control plane that cannot read a request may put nothing in its place in a batch answer. No
// Kafka response is empty: written behind a header, the client would fail to read it, so such an
// answer is a failed call, answered with an error where the request can carry one and closing
// the connection where it cannot.
TEST(AgentHandler, AnEmptyAnswerIsAFailedCall) {
  kp::MetadataRequest meta = MetadataAll();
  kp::OffsetCommitRequest commit;
  commit.SetVersion(8);
  commit.GroupId = "g";
  commit.Topics.emplace_back().Name = "t";
  commit.Topics[0].Partitions.emplace_back().PartitionIndex = 1;
  kp::DescribeConfigsRequest describe;
  describe.SetVersion(4);
  describe.Resources.emplace_back().ResourceName = "t";
  // Each case gives a request and what has to follow from an empty answer. The connection closes
  // when no error answer can be built from the request's bytes; otherwise the client gets an
  // error.
  struct Case {
    const char* name;
    const kp::Request* req;
    int16_t version;  // the version the client asks for
    bool closes;
    bool truncated = false;  // the body stops after three bytes
  } cases[] = {
      {"Metadata at a version past the codec's", &meta, 13, true},
      {"OffsetCommit, batched", &commit, 8, false},
      {"OffsetCommit whose bytes do not decode", &commit, 8, true, true},
      {"DescribeConfigs, single", &describe, 4, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    auto e = Encoded(*c.req);
    // Changed after encoding, so the first case sends a version 9 body labelled 13. For the other
    // cases the value equals the version they were encoded at.
    e.Version = c.version;
    // OffsetCommit at version 8 is flexible, so three bytes cover the zero of the tag section, the
    // length byte of the group id and its one letter "g". The body then ends where the generation
    // id should begin.
    if (c.truncated) e.EncodedRequest = e.EncodedRequest.substr(0, 3);
    auto r = core::RunSync(env.h->HandleRequest(core::Context(), env.scope, e, env.auth, {}));
    // Even the cut body and the unknown version are forwarded: passing a request on does not need
    // it decoded, only building an error answer for it does.
    ASSERT_EQ(env.tavix->Requests().size(), 1u) << "the request was not forwarded";
    if (c.closes) {
      EXPECT_TRUE(r.Err) << "an empty answer was handed to the server";
      continue;
    }
    ASSERT_FALSE(r.Err) << r.Err.message();
    ASSERT_TRUE(r.Response);
    ASSERT_FALSE(r.Response->Bytes().empty()) << "an empty answer was handed to the server";
    // Key 8 is OffsetCommit. The same code, 56, sits in a different place for each key: on the
    // partition here, on the resource for DescribeConfigs.
    if (c.req->ApiKey() == 8) {
      kp::OffsetCommitResponse oc;
      oc.SetVersion(8);
      ASSERT_FALSE(oc.ReadFrom(r.Response->Bytes()));
      EXPECT_EQ(oc.Topics.at(0).Partitions.at(0).ErrorCode, 56);
    } else {
      kp::DescribeConfigsResponse dc;
      dc.SetVersion(4);
      ASSERT_FALSE(dc.ReadFrom(r.Response->Bytes()));
      EXPECT_EQ(dc.Results.at(0).ErrorCode, 56);
    }
  }
}

TEST(AgentHandler, ClientIDThatIsNotUTF8IsAnsweredWithoutACall) {
  Env env;
  kp::MetadataRequest named;
  named.SetVersion(9);
  // A named topic is used, unlike in MetadataAll, so that the test can see the refusal repeat the
  // name it was asked about.
  named.Topics.emplace();
  named.Topics->emplace_back().Name = "orders";
  auto e = Encoded(named);
  e.ClientID = "producer-\xe2\x82";  // a cut three-byte sequence
  auto r = core::RunSync(env.h->HandleRequest(core::Context(), env.scope, e, env.auth, {}));
  auto m = Decode<kp::MetadataResponse>(r, 9);
  ASSERT_TRUE(m);
  ASSERT_EQ(m->Topics.size(), 1u);
  EXPECT_EQ(m->Topics[0].Name, "orders");
  EXPECT_EQ(m->Topics[0].ErrorCode, 42);  // INVALID_REQUEST
  EXPECT_EQ(env.tavix->Calls() + env.tavix->BatchCalls(), 0);

  kp::ApiVersionsRequest av;
  av.SetVersion(3);
  av.ClientSoftwareName = "c";
  av.ClientSoftwareVersion = "1";
  auto ea = Encoded(av);
  // The byte 0xff occurs nowhere in valid UTF-8, so this fails at the first byte, where the id
  // above fails only because its last sequence is cut short.
  ea.ClientID = "\xff";
  auto ra = Decode<kp::ApiVersionsResponse>(
      core::RunSync(env.h->HandleRequest(core::Context(), env.scope, ea, env.auth, {})), 3);
  ASSERT_TRUE(ra);
  // ApiVersions has an error field at the top of its answer, so a request the agent refuses itself
  // can still be answered. A failed call to the control plane closes the connection instead, as
  // ControlPlaneDown shows.
  EXPECT_EQ(ra->ErrorCode, 42);
  EXPECT_EQ(env.tavix->Calls() + env.tavix->BatchCalls(), 0);
}

TEST(AgentHandler, ControlPlaneDown) {
  Env env;
  env.tavix->down = true;
  auto m = Decode<kp::MetadataResponse>(env.Do(MetadataAll()), 9);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Topics.at(0).ErrorCode, 56);
  kp::ApiVersionsRequest av;
  av.SetVersion(3);
  auto a = env.Do(av);
  EXPECT_EQ(a.Err.message().rfind("ApiVersions failed, closing connection due to error: ", 0), 0u);
  // A key without an error response closes the connection, without an invariant violation.
  kp::DeleteRecordsRequest dr;
  dr.SetVersion(1);
  auto d = env.Do(dr);
  EXPECT_NE(d.Err.message().find("unhandled message Type:'DeleteRecords' and Key:21"),
            std::string::npos);
  EXPECT_TRUE(env.logs->Matching("[invariant violation]").empty());
}

TEST(AgentHandler, ProduceAndFetchAnswerStorageError) {
  Env env;
  kp::ProduceRequest p;
  p.SetVersion(7);
  p.Acks = 1;
  p.TopicData.emplace_back().Name = "t";
  p.TopicData[0].PartitionData.emplace_back().Index = 3;
  // Kept by the test to see whether the handler resolves it. An error answer has to resolve it
  // too, or a reader waiting on it would stay blocked and take no more requests from the
  // connection.
  auto proceed = futures::NewMultiResolve<bool>();
  auto pr = Decode<kp::ProduceResponse>(env.Do(p, proceed), 7);
  ASSERT_TRUE(pr);
  EXPECT_EQ(pr->Responses.at(0).PartitionResponses.at(0).ErrorCode, 56);
  EXPECT_TRUE(proceed.IsDone()) << "the reader is released";
  p.Acks = 0;
  auto noop = env.Do(p);
  EXPECT_EQ(noop.Err.message().rfind("error on no-op response: ", 0), 0u);

  kp::FetchRequest f;
  f.SetVersion(11);
  f.Topics.emplace_back().Topic = "t";
  f.Topics[0].Partitions.emplace_back().Partition = 0;
  auto fr = Decode<kp::FetchResponse>(env.Do(f), 11);
  ASSERT_TRUE(fr);
  // The top-level code stays 0 and only the partition carries 56, so the failure is tied to the
  // partitions that were asked for.
  EXPECT_EQ(fr->ErrorCode, 0);
  EXPECT_EQ(fr->Responses.at(0).Partitions.at(0).ErrorCode, 56);
}

// An in-agent answer that holds something until written (a Fetch answer's charge on the fetch
// memory budget): it is let go only when the server closes the encoded response after writing
// it, not when the handler returns.
class HoldingPaths final : public InAgentPaths {
 public:
  explicit HoldingPaths(std::shared_ptr<void> held) : held_(std::move(held)) {}
  core::Task<InAgentResult> Handle(core::Context, instrumentation::Scope,
                                   protocol::KafkaClientRequest<kp::Request> req,
                                   std::optional<server::ProceedFuture>) override {
    auto fetch = std::make_unique<kp::FetchResponse>();
    // The answer has to be encoded at the request's version, or the client would read it with the
    // wrong layout.
    fetch->SetVersion(req.Request->GetVersion());
    InAgentResult r;
    r.Response = std::make_unique<protocol::Response>(std::move(fetch), req.Request);
    // Moved, not copied: a reference left in held_ would keep the object alive after the response
    // lets go. An instance can therefore hand out what it holds for one request only.
    r.Response->HeldUntilWritten = std::move(held_);
    co_return r;
  }

 private:
  std::shared_ptr<void> held_;
};

TEST(AgentHandler, WhatAnAnswerHoldsIsLetGoOnceItIsWritten) {
  auto held = std::make_shared<int>(7);
  // Watches the object without owning it. The test's own reference is moved into HoldingPaths
  // below, so none is left here to keep it alive.
  std::weak_ptr<int> watch = held;
  AgentHandler::Deps d;
  d.Client = std::make_shared<FakeTavix>();
  d.Scope = instrumentation::Scope(logging::NewNoopLogger(),
                                   std::make_shared<instrumentation::NoopMetrics>(), nullptr);
  d.InAgent = std::make_shared<HoldingPaths>(std::move(held));
  HandlerConfig cfg;
  cfg.AgentID = "agent-1";
  cfg.AvailabilityZoneLoader = [] { return std::string("az1"); };
  auto made = NewHandler(std::move(d), cfg);
  ASSERT_TRUE(made.ok()) << made.error().message();
  kp::FetchRequest f;
  f.SetVersion(11);
  f.Topics.emplace_back().Topic = "t";
  f.Topics[0].Partitions.emplace_back().Partition = 0;
  auto auth = std::make_shared<authenticate::AuthState>();
  server::HandlerResult r = core::RunSync((*made)->HandleRequest(
      core::Context(), instrumentation::Scope(logging::NewNoopLogger(), nullptr, nullptr),
      Encoded(f), auth, std::nullopt));
  ASSERT_FALSE(r.Err) << r.Err.message();
  ASSERT_TRUE(r.Response);
  EXPECT_FALSE(watch.expired()) << "let go before the answer was written";
  EXPECT_FALSE(r.Response->Bytes().empty());
  (void)r.Response->Close();
  // The response and the handler both still exist at this point, so it is Close that lets go, not
  // their destruction.
  EXPECT_TRUE(watch.expired());
}

// Submissions of heartbeats to a batcher whose tick only moves when the test advances it.
struct BatcherEnv {
  using Impl = batcher::internal::BatcherImpl<KafkaRequestItem, streampb::KafkaResponse>;

  // Members are initialised in the order they are declared, and the batcher takes the client, the
  // clock, the log and the metrics, so those come first. The heartbeat batcher, key 12, is fetched
  // last, from the finished batcher.
  std::shared_ptr<FakeTavix> tavix = std::make_shared<FakeTavix>();
  core::FakeClock clock;
  std::shared_ptr<instrumentation::testing::CaptureWriter> logs =
      std::make_shared<instrumentation::testing::CaptureWriter>();
  std::shared_ptr<const instrumentation::PrometheusMetricsClient> prom =
      instrumentation::NewPrometheusMetricsClient(logging::DefaultLogger());
  std::shared_ptr<KafkaBatcher> batcher = std::make_shared<KafkaBatcher>(
      core::Context(),
      instrumentation::Scope(logging::Logger(instrumentation::testing::CaptureLogger(logs)), prom,
                             nullptr),
      tavix, clock);
  std::shared_ptr<batcher::Batcher<KafkaRequestItem, streampb::KafkaResponse>> heartbeats =
      batcher->GetBatcher(12);

  // The batchers' tasks use the fake clock until they end, so the env outlives them.
  ~BatcherEnv() {
    // Held calls are released first, since a task stuck in one could not end. Then the env drops
    // its own references and watches the heartbeat batcher through a weak pointer, which expires
    // once the last task has let go. The wait is at most 5000 polls of 2 ms, about ten seconds.
    tavix->ReleaseBatches();
    std::weak_ptr<batcher::Batcher<KafkaRequestItem, streampb::KafkaResponse>> watch = heartbeats;
    heartbeats.reset();
    batcher->Close();
    EXPECT_TRUE(logs->WaitFor("shutting down batchers cleaner"));
    batcher.reset();
    for (int i = 0; i < 5000 && !watch.expired(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_TRUE(watch.expired()) << "a batcher task outlived its holder";
  }

  static streampb::KafkaRequest Heartbeat() {
    kp::HeartbeatRequest hb;
    hb.SetVersion(4);
    std::string body;
    EXPECT_FALSE(hb.AppendTo(body));
    streampb::KafkaRequest r;
    r.set_key(12);
    r.set_version(4);
    // Heartbeat at version 4 is flexible, so the body needs the empty tag section in front, as in
    // Encoded. The key and version set above have to match these bytes.
    r.set_encoded_request(std::string(1, '\0') + body);
    return r;
  }
  // Starts n submissions and returns without waiting for them. Each runs as its own coroutine on
  // the shared executor, so some may not have reached the batcher yet; tests call WaitForCalls or
  // WaitForHandedOver before they rely on it.
  std::vector<std::future<core::Result<streampb::KafkaResponse>>> Submit(int n) {
    std::vector<std::future<core::Result<streampb::KafkaResponse>>> out;
    for (int i = 0; i < n; ++i) {
      // The deadline is on the fake clock, which the batcher reads the time left by.
      auto ctx = core::WithTimeout(core::Context(), std::chrono::seconds(30), clock).first;
      out.push_back(boost::asio::co_spawn(core::Executor::Default().executor(),
                                          batcher->Submit(ctx, Heartbeat()),
                                          boost::asio::use_future));
    }
    return out;
  }
  // Waits (in real time, the fake clock standing still) until `calls` batched calls were made.
  bool WaitForCalls(int calls, int polls = 5000) {
    for (int i = 0; i < polls && tavix->BatchCalls() < calls; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // More calls than asked for also pass here, so tests that care about the exact number check
    // BatchCalls or BatchSizes afterwards.
    return tavix->BatchCalls() >= calls;
  }
  // Steps the fake clock one batch time-out at a time until `calls` batched calls were made: a
  // request handed over may not have reached the open batch, whose tick is armed then, when the
  // clock first moves. At most ten ticks, well inside the requests' deadlines.
  bool TickUntilCalls(int calls) {
    for (int i = 0; i < 10; ++i) {
      clock.Advance(batcher::defaultBatchTimeout);
      if (WaitForCalls(calls, 500)) return true;
    }
    return false;
  }
  // Waits until the heartbeat batcher has been handed `n` requests since the env was made; those
  // not sent yet are held in its open batch or its hand-over queue.
  bool WaitForHandedOver(int64_t n) {
    // The cast is unchecked and holds only while GetBatcher hands out a BatcherImpl with these
    // type arguments.
    auto* impl = static_cast<Impl*>(heartbeats.get());
    for (int i = 0; i < 5000 && impl->HandedOver() < n; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return impl->HandedOver() >= n;
  }
  std::string Metrics() {
    return instrumentation::testing::ExposeOnly(*prom->Registry(), "vellumtide_kafka_batcher");
  }
};

void ExpectAllAnswered(std::vector<std::future<core::Result<streampb::KafkaResponse>>>& futs) {
  for (auto& f : futs) {
    // The bounded wait keeps a lost answer from blocking the test in get(). Each get() uses up its
    // future, so a vector can be passed here only once. A failed assertion leaves this function
    // but not the test that called it.
    ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto r = f.get();
    EXPECT_TRUE(r.ok()) << r.error().message();
  }
}

TEST(KafkaBatcher, LoneRequestsLeaveAtOnceAndThoseBehindACallGatherUntilItEnds) {
  BatcherEnv env;
  const core::TimePoint start = env.clock.Now();
  // Nothing in flight: each request is its own call, without waiting for a tick.
  for (int i = 1; i <= 3; ++i) {
    auto one = env.Submit(1);
    ASSERT_TRUE(env.WaitForCalls(i)) << "request " << i << " waited for the tick";
    // The answer has to be in before the next round submits; with a call still in flight the next
    // request would gather behind it instead of leaving at once.
    ExpectAllAnswered(one);
  }

  // Behind a call in flight, requests gather and leave together as soon as it ends.
  env.tavix->HoldBatches();
  auto first = env.Submit(1);
  ASSERT_TRUE(env.WaitForCalls(4));
  auto behind = env.Submit(5);
  // Three lone requests, the held one and the five behind it make nine. Without this wait the
  // release could come before all five had arrived, and they would be split over several batches.
  ASSERT_TRUE(env.WaitForHandedOver(3 + 1 + 5));
  EXPECT_EQ(env.tavix->BatchCalls(), 4) << "a request behind a call in flight left on its own";
  env.tavix->ReleaseBatches();
  ExpectAllAnswered(first);
  ExpectAllAnswered(behind);
  EXPECT_EQ(env.tavix->BatchSizes(), (std::vector<int>{1, 1, 1, 1, 5}));
  // Since the clock stood still, no tick can have sent any of these batches.
  EXPECT_EQ(env.clock.Now(), start) << "the fake clock moved";
}

TEST(KafkaBatcher, BehindALongCallFullBatchesAndTheTickStillLeave) {
  BatcherEnv env;
  env.tavix->HoldBatches();
  auto first = env.Submit(1);
  ASSERT_TRUE(env.WaitForCalls(1));
  // 64 behind the held call make a full batch, which leaves at once; the 65th waits.
  auto full = env.Submit(batcher::defaultBatchLimit + 1);
  ASSERT_TRUE(env.WaitForCalls(2));
  // 1 held, 64 in the full batch and 1 left over make 66. Only once the last has been handed over
  // does the count of two calls below show that it is really waiting.
  ASSERT_TRUE(env.WaitForHandedOver(1 + batcher::defaultBatchLimit + 1));
  EXPECT_EQ(env.tavix->BatchCalls(), 2);
  // The tick sends the rest although both calls are still held.
  ASSERT_TRUE(env.TickUntilCalls(3));
  env.tavix->ReleaseBatches();
  ExpectAllAnswered(first);
  ExpectAllAnswered(full);
  EXPECT_EQ(env.tavix->BatchSizes(),
            (std::vector<int>{1, static_cast<int>(batcher::defaultBatchLimit), 1}));
}

TEST(KafkaBatcher, ShortAnswersFailAllAndADeadlineIsRequired) {
  BatcherEnv env;
  // Makes batch answers come back one short: the call of 1 gets 0 and the call of 3 gets 2. All
  // three requests of the second call then fail, not just one, and with the same message.
  env.tavix->short_batches = true;
  env.tavix->HoldBatches();
  auto first = env.Submit(1);
  ASSERT_TRUE(env.WaitForCalls(1));
  auto failing = env.Submit(3);
  ASSERT_TRUE(env.WaitForHandedOver(4));
  env.tavix->ReleaseBatches();
  struct Group {
    std::vector<std::future<core::Result<streampb::KafkaResponse>>>* futs;
    std::string want;
  } groups[] = {
      {&first, "[invariant violation] unexpected batch response: 1 batches expected, received 0"},
      {&failing, "[invariant violation] unexpected batch response: 3 batches expected, received 2"},
  };
  for (auto& g : groups) {
    for (auto& f : *g.futs) {
      ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
      auto r = f.get();
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), g.want);
    }
  }
  EXPECT_EQ(env.tavix->BatchSizes(), (std::vector<int>{1, 3}));
  // Both failed calls are logged and counted under the batcher's name and module.
  ASSERT_TRUE(env.logs->WaitFor("batch_flush_end", 2));
  for (const auto& line : env.logs->Matching("batch_flush_end")) {
    EXPECT_NE(line.find("\"module\":\"kafka_batcher\""), std::string::npos) << line;
    EXPECT_NE(line.find("unexpected batch response"), std::string::npos) << line;
  }
  const std::string m = env.Metrics();
  // The first metric counts calls, 2 of them; the second comes to 4, the 1 + 3 requests those
  // calls carried.
  EXPECT_EQ(instrumentation::testing::SampleValue(
                m, "vellumtide_kafka_batcher_called{module=\"kafka_batcher\",outcome=\"error\"}"),
            2)
      << m;
  EXPECT_EQ(
      instrumentation::testing::SampleValue(
          m, "vellumtide_kafka_batcher_batches_count{module=\"kafka_batcher\",outcome=\"error\"}"),
      4)
      << m;
  streampb::KafkaRequest nodeadline = BatcherEnv::Heartbeat();
  // A plain context has no deadline, which is why Submit above wraps its own in WithTimeout.
  auto r = core::RunSync(env.batcher->Submit(core::Context(), nodeadline));
  EXPECT_EQ(r.error().message(), "cannot submit request to batcher without context deadline");
}

TEST(HandlerConfig, Validate) {
  // An override of 0 means none is set: the first case has no request limit to compare with and
  // fails only on the fixed maximum of 512 << 20, or 536870912. The second is under that maximum
  // but over its own request limit, 200 << 20 against 100 << 20. An empty text stands for a config
  // that passes.
  struct Case {
    int64_t req, part;
    std::string want;
  } cases[] = {
      {0, 600 << 20, "fetch partition bytes override was: 629145600, should be <= 536870912"},
      {100 << 20, 200 << 20,
       "fetch partition bytes override was: 209715200, should be <= than fetch request bytes "
       "override which was: 104857600"},
      {600 << 20, 0, "fetch request bytes override was: 629145600, should be <= 536870912"},
      {100 << 20, 50 << 20, ""},
  };
  for (const auto& c : cases) {
    HandlerConfig cfg;
    cfg.AgentID = "a";
    cfg.AvailabilityZoneLoader = [] { return std::string(); };
    cfg.MaxFetchRequestBytesUncompressedOverride = c.req;
    cfg.MaxFetchPartitionBytesUncompressedOverride = c.part;
    EXPECT_EQ(cfg.Validate().message(), c.want);
  }
  HandlerConfig both;
  both.AgentID = "a";
  both.AvailabilityZoneLoader = [] { return std::string(); };
  both.MTLSAuthEnabled = both.RequireSASLAuthentication = true;
  EXPECT_EQ(both.Validate().message(),
            "Both MTLSAuthEnabled and RequireSASLAuthentication cannot be true");
  EXPECT_EQ(HandlerConfig().Validate().message(), "AgentID cannot be empty");
}

TEST(AgentHandler, DecodedRequestsOnlyForInAgentKeys) {
  HandlerConfig cfg;
  // Moves the group requests to the control plane, so a decoded JoinGroup has no path in the agent
  // and fails. Fetch stays in the agent whatever this setting is.
  cfg.HandleConsumerGroupsInBackend = true;
  Env env(cfg);
  auto jg = std::make_shared<kp::JoinGroupRequest>();
  jg->SetVersion(5);
  auto r = core::RunSync(
      env.h->HandleDecodedRequest(core::Context(), env.scope, Encoded(*jg), jg, env.auth, {}));
  EXPECT_EQ(r.Err.message(),
            "agent should never receive decoded requests from the server, if they'll be handled "
            "in tavix");
  auto f = std::make_shared<kp::FetchRequest>();
  f->SetVersion(11);
  auto fr = core::RunSync(
      env.h->HandleDecodedRequest(core::Context(), env.scope, Encoded(*f), f, env.auth, {}));
  EXPECT_FALSE(fr.Err);
  EXPECT_TRUE(fr.Control.IsFlexible.has_value());
}

TEST(AgentHandler, MTLSRefusesSasl) {
  HandlerConfig cfg;
  cfg.MTLSAuthEnabled = true;
  Env env(cfg);
  // The record is put in place before the first request, as there is no SASL exchange to create it
  // under mTLS.
  env.auth->SetValue(authenticate::NewMTLSAuthentication("CN=alice"));
  auto r = env.Do(Handshake("PLAIN"));
  EXPECT_EQ(r.Err.message(), "cannot perform sasl auth when mTLS auth is enabled");
  (void)Decode<kp::MetadataResponse>(env.Do(MetadataAll()), 9);
  auto reqs = env.tavix->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].mtls_username(), "CN=alice");
  // The certificate's name travels in its own field, and the SASL name stays empty instead of
  // falling back to ANONYMOUS.
  EXPECT_EQ(reqs[0].credentials_username(), "");
}

}  // namespace
}  // namespace vt::kafka::agent
