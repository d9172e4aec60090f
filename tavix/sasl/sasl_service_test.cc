/*
 * Runs SaslService against an in-memory SQLite store, playing both the forwarding agent and the
 * Kafka client. Step wraps a client message into a SaslAuthRequest, Authenticate answers it, and
 * Decode opens the Kafka response carried inside the answer. In SCRAM the service's state travels
 * in the answer, so a test must hand the first step's scramresponse back with the second.
 * ScramClient computes the client's messages and the server signature it expects, using the hash
 * helpers of scram.cc. The credential tests alter or describe users and then log in with PLAIN to
 * see what really took effect.
 */
#include "tavix/sasl/sasl_service.h"

#include <gtest/gtest.h>

#include "kafkaproto/generated/sasl_authenticate_request.h"
#include "kafkaproto/generated/sasl_authenticate_response.h"

namespace tavix::sasl {
namespace {

const std::string kVci = "vc-1";

// Refuses every operation with an answer of false rather than an error, so a test sees the path
// for a denied caller and not the one for a failing authorizer.
class DenyAll final : public acls::Authorizer {
 public:
  vt::core::Result<bool> Authorize(const std::string&, const acls::Caller&, acls::ResourceType,
                                   const std::string&, acls::Operation) override {
    return false;
  }
};

// The body (and, when flexible, the header tags) that the agent forwards.
std::string AuthRequestBytes(std::string_view auth, int16_t version) {
  kafkaproto::SaslAuthenticateRequest r;
  r.SetVersion(version);
  r.AuthBytes = std::string(auth);
  std::string out;
  if (r.IsFlexible()) out.push_back('\0');  // empty header tag section
  // AppendTo returns an Error that tests true on failure, so EXPECT_FALSE here, and around
  // SetPassword below, means success.
  EXPECT_FALSE(r.AppendTo(out));
  return out;
}

// Builds one request as the agent would. `state` matters for SCRAM alone: null starts an exchange
// with an empty scramresponse, and the second step passes the one from the first answer. `version`
// sets both the field and the encoding of the body, which must agree.
streampb::SaslAuthRequest Step(streampb::AuthMechanism m, std::string_view auth,
                               const streampb::SaslScramResponse* state = nullptr,
                               int16_t version = 2) {
  streampb::SaslAuthRequest req;
  // 36 is Kafka's API key of SaslAuthenticate.
  req.set_key(36);
  req.set_version(version);
  req.set_mechanism(m);
  req.set_encoded_request(AuthRequestBytes(auth, version));
  if (m == streampb::SCRAM_512) {
    *req.mutable_scramresponse() = state ? *state : streampb::SaslScramResponse();
  }
  return req;
}

// `v` must be the version of the request, since the layout depends on it. The bytes start directly
// with the body; there is no header tag section to skip, as there is in a flexible request.
kafkaproto::SaslAuthenticateResponse Decode(const streampb::SaslAuthResponse& r, int16_t v = 2) {
  kafkaproto::SaslAuthenticateResponse out;
  out.SetVersion(v);
  EXPECT_FALSE(out.ReadFrom(r.encoded_response()));
  return out;
}

// The client side of SCRAM-SHA-512, written out from RFC 5802.
struct ScramClient {
  std::string user, password, nonce = "fyko+d2lbbFgONRv9qkxdawL";
  // Changing this between first() and final_msg() makes the channel binding disagree with the
  // header that was sent.
  std::string gs2 = "n,,";  // the GS2 header, repeated as the final message's channel binding
  // The user name as a saslname: "," and "=" written as =2C and =3D.
  static std::string Encoded(const std::string& name) {
    std::string out;
    // Encodes in one pass over the original characters, so the "=" of an inserted "=2C" is not
    // encoded again: "us,er=x" becomes "us=2Cer=3Dx".
    for (char ch : name) out += ch == ',' ? "=2C" : ch == '=' ? "=3D" : std::string(1, ch);
    return out;
  }
  std::string first_bare() const { return "n=" + Encoded(user) + ",r=" + nonce; }
  std::string first() const { return gs2 + first_bare(); }
  // `nonce_prefix` goes in front of the combined nonce of the final message.
  std::string final_msg(const std::string& server_first, std::string* expected_v = nullptr,
                        std::string pw = "", const std::string& nonce_prefix = "") const {
    // An empty `pw` means the client's own password, so a test passes another one to send a wrong
    // proof.
    if (pw.empty()) pw = password;
    // r=<nonce>,s=<salt>,i=<iterations>
    size_t s = server_first.find(",s="), i = server_first.find(",i=");
    // With "r=abXY,s=c2FsdHk=,i=4096", s is 6 and i is 17: the nonce is the 4 characters from 2,
    // "abXY", the salt the 8 characters from 9, "c2FsdHk=" (that is "salty"), and the count starts
    // at 20.
    std::string full_nonce = nonce_prefix + server_first.substr(2, s - 2);
    std::string salt = *Base64Decode(server_first.substr(s + 3, i - s - 3));
    int iters = std::stoi(server_first.substr(i + 3));
    std::string salted = SaltedPassword(pw, salt, iters);
    std::string client_key = HmacSha512(salted, "Client Key");
    std::string stored = Sha512(client_key);
    std::string without = "c=" + Base64Encode(gs2) + ",r=" + full_nonce;
    // Both sides must build this string byte for byte alike: the first message without its GS2
    // header, the server's message, and the final message without its proof.
    std::string auth_message = first_bare() + "," + server_first + "," + without;
    std::string sig = HmacSha512(stored, auth_message);
    std::string proof(64, '\0');
    // The proof hides the client key under the signature. A server that knows the stored key
    // computes the same signature, XORs it away and checks that the hash of the result is the
    // stored key.
    for (int k = 0; k < 64; ++k) proof[k] = client_key[k] ^ sig[k];
    if (expected_v) {
      *expected_v = "v=" + Base64Encode(HmacSha512(HmacSha512(salted, "Server Key"), auth_message));
    }
    return without + ",p=" + Base64Encode(proof);
  }
};

// Gives each test a fresh in-memory database, an authorizer that allows everything, and the user
// alice with password s3cret in vc-1.
class SaslServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = store::Database::Open(":memory:");
    ASSERT_TRUE(db.ok());
    db_ = std::move(*db);
    auto s = SaslService::Open(*db_, allow_);
    ASSERT_TRUE(s.ok());
    svc_ = std::move(*s);
    ASSERT_FALSE(svc_->SetPassword(kVci, "alice", "s3cret"));
  }
  // The service holds references to the authorizer and the database. Members are destroyed in
  // reverse order, so svc_ must stay declared after both.
  acls::AllowAll allow_;
  std::unique_ptr<store::Database> db_;
  std::unique_ptr<SaslService> svc_;
};

TEST_F(SaslServiceTest, PlainAcceptsRightPasswordOnly) {
  struct Case {
    std::string auth;
    bool ok;
  };
  // A PLAIN message is authorization ID, NUL, user, NUL, password. The explicit lengths keep the
  // NUL bytes, which would otherwise end the literal: "\0alice\0s3cret" is 1+5+1+6 = 13. The ID
  // may be empty or equal to the user, as "eve" shows by being refused, and a further NUL after
  // the password is refused too.
  for (const Case& c : std::vector<Case>{
           {std::string("\0alice\0s3cret", 13), true},
           {std::string("alice\0alice\0s3cret", 18), true},
           {std::string("\0alice\0wrong", 12), false},
           {std::string("\0bob\0s3cret", 11), false},
           {std::string("\0alice\0s3cretx", 14), false},
           {std::string("eve\0alice\0s3cret", 16), false},
           {std::string("alice"), false},
           {std::string("\0\0", 2), false},
           {std::string("\0alice\0s3cret\0", 14), false},
       }) {
    auto r = svc_->Authenticate(kVci, Step(streampb::PLAIN, c.auth));
    ASSERT_TRUE(r.ok()) << r.error().message();
    const bool expect = c.ok;
    EXPECT_EQ(r->auth_success(), expect) << c.auth;
    EXPECT_EQ(r->mechanism(), streampb::PLAIN);
    auto k = Decode(*r);
    if (expect) {
      EXPECT_EQ(k.ErrorCode, 0);
      EXPECT_EQ(r->plainresponse().username(), "alice");
    } else {
      // 58 is Kafka's SASL_AUTHENTICATION_FAILED. Wrong password, unknown user and malformed
      // message give the same code, so a client can't tell from it whether a user exists.
      EXPECT_EQ(k.ErrorCode, 58);
      EXPECT_FALSE(r->has_plainresponse());
    }
  }
  // Another cluster does not know alice.
  auto other =
      svc_->Authenticate("vc-2", Step(streampb::PLAIN, std::string("\0alice\0s3cret", 13)));
  ASSERT_TRUE(other.ok());
  EXPECT_FALSE(other->auth_success());
}

TEST_F(SaslServiceTest, ScramFullExchange) {
  ScramClient client{"alice", "s3cret"};
  auto r1 = svc_->Authenticate(kVci, Step(streampb::SCRAM_512, client.first()));
  ASSERT_TRUE(r1.ok()) << r1.error().message();
  ASSERT_TRUE(r1->auth_success());
  // A reference into r1, which must therefore outlive the second step that sends this state back.
  const auto& st = r1->scramresponse();
  // The count tells the service which step comes next: 1 after the first message, 2 once the
  // exchange is complete.
  EXPECT_EQ(st.new_num_client_auth_requests(), 1u);
  EXPECT_EQ(st.username(), "alice");
  EXPECT_EQ(st.client_first_msg_bare(), client.first_bare());
  auto k1 = Decode(*r1);
  EXPECT_EQ(k1.ErrorCode, 0);
  const std::string server_first(k1.AuthBytes.view());
  EXPECT_EQ(server_first, st.server_first_msg());
  // The server appends its part to the client's nonce, which lets the client see that the answer
  // belongs to its own exchange.
  ASSERT_TRUE(server_first.starts_with("r=" + client.nonce));
  EXPECT_NE(server_first.find(",i=4096"), std::string::npos);

  std::string expected_v;
  auto r2 = svc_->Authenticate(
      kVci, Step(streampb::SCRAM_512, client.final_msg(server_first, &expected_v), &st));
  ASSERT_TRUE(r2.ok()) << r2.error().message();
  ASSERT_TRUE(r2->auth_success());
  EXPECT_EQ(r2->scramresponse().new_num_client_auth_requests(), 2u);
  auto k2 = Decode(*r2);
  EXPECT_EQ(k2.ErrorCode, 0);
  // The signature is made with the server key, so a match shows the client that the server holds
  // alice's credential.
  EXPECT_EQ(std::string(k2.AuthBytes.view()), expected_v);

  // A third step on a completed exchange is refused.
  auto r3 = svc_->Authenticate(
      kVci, Step(streampb::SCRAM_512, client.final_msg(server_first), &r2->scramresponse()));
  ASSERT_TRUE(r3.ok());
  EXPECT_FALSE(r3->auth_success());
  // 34 is ILLEGAL_SASL_STATE: the message comes at the wrong moment, unlike 58 for failed
  // credentials.
  EXPECT_EQ(Decode(*r3).ErrorCode, 34);
}

// librdkafka's final message carries its nonce twice: the client nonce, then the combined one.
TEST_F(SaslServiceTest, ScramTakesTheFinalNonceOfLibrdkafka) {
  // The punctuation is deliberate: a nonce may hold any printable ASCII character but a comma, and
  // "%3D" must not be decoded.
  ScramClient client{"alice", "s3cret", "n-%3D|~^\\`}<>?@"};
  struct Case {
    std::string prefix;
    bool ok;
  };
  // With client nonce N and combined nonce NS, the accepted values are NS and NNS. A prefix that
  // merely ends in N, or N put in front twice, is refused.
  for (const Case& c : std::vector<Case>{{"", true},
                                         {client.nonce, true},
                                         {"x" + client.nonce, false},
                                         {client.nonce + client.nonce, false},
                                         {"other", false}}) {
    auto r1 = svc_->Authenticate(kVci, Step(streampb::SCRAM_512, client.first()));
    ASSERT_TRUE(r1.ok() && r1->auth_success());
    const auto st = r1->scramresponse();
    std::string expected_v;
    auto r2 = svc_->Authenticate(
        kVci, Step(streampb::SCRAM_512,
                   client.final_msg(st.server_first_msg(), &expected_v, "", c.prefix), &st));
    ASSERT_TRUE(r2.ok()) << r2.error().message();
    EXPECT_EQ(r2->auth_success(), c.ok) << c.prefix;
    if (c.ok) {
      EXPECT_EQ(std::string(Decode(*r2).AuthBytes.view()), expected_v);
    }
  }
}

// The authorization ID of the GS2 header comes back in the final message's channel binding as
// the client wrote it, with "," and "=" of the user name encoded.
TEST_F(SaslServiceTest, ScramTakesAnAuthorizationIdOfAnyUserName) {
  // A name holding both characters that a saslname must escape.
  ASSERT_FALSE(svc_->SetPassword(kVci, "us,er=x", "pw"));
  struct Case {
    std::string user, password, gs2_first, gs2_final;
    bool ok;
  };
  // "us=2Cer=3Dx", the form that belongs in the header; the fifth case sends the raw name in the
  // final message instead.
  const std::string odd = ScramClient::Encoded("us,er=x");
  for (const Case& c : std::vector<Case>{
           {"alice", "s3cret", "n,,", "n,,", true},
           {"alice", "s3cret", "n,a=alice,", "n,a=alice,", true},
           {"us,er=x", "pw", "n,,", "n,,", true},
           {"us,er=x", "pw", "n,a=" + odd + ",", "n,a=" + odd + ",", true},
           {"us,er=x", "pw", "n,a=" + odd + ",", "n,a=us,er=x,", false},
           {"alice", "s3cret", "n,a=alice,", "n,a=bob,", false},
           {"alice", "s3cret", "n,,", "p=tls-unique,,", false},
       }) {
    ScramClient client{c.user, c.password};
    client.gs2 = c.gs2_first;
    auto r1 = svc_->Authenticate(kVci, Step(streampb::SCRAM_512, client.first()));
    ASSERT_TRUE(r1.ok()) << r1.error().message();
    ASSERT_TRUE(r1->auth_success()) << c.user << " " << c.gs2_first;
    const auto st = r1->scramresponse();
    // final_msg computes its proof over the altered binding, so the proof fits the message that is
    // sent. The refusal therefore has to come from comparing the binding with the first header.
    client.gs2 = c.gs2_final;
    std::string expected_v;
    auto r2 = svc_->Authenticate(
        kVci, Step(streampb::SCRAM_512, client.final_msg(st.server_first_msg(), &expected_v), &st));
    ASSERT_TRUE(r2.ok()) << r2.error().message();
    EXPECT_EQ(r2->auth_success(), c.ok) << c.user << " " << c.gs2_first << " " << c.gs2_final;
    if (c.ok) {
      EXPECT_EQ(std::string(Decode(*r2).AuthBytes.view()), expected_v);
    } else {
      EXPECT_EQ(Decode(*r2).ErrorCode, 58);
    }
  }
}

// Each refusal must be an answer with auth_success false, not an error of the call, whatever the
// client or the returned state contains.
TEST_F(SaslServiceTest, ScramRefusals) {
  ScramClient client{"alice", "s3cret"};
  auto r1 = svc_->Authenticate(kVci, Step(streampb::SCRAM_512, client.first()));
  ASSERT_TRUE(r1.ok() && r1->auth_success());
  const auto st = r1->scramresponse();
  const std::string server_first = st.server_first_msg();

  // Wrong password.
  auto wrong = svc_->Authenticate(
      kVci, Step(streampb::SCRAM_512, client.final_msg(server_first, nullptr, "nope"), &st));
  ASSERT_TRUE(wrong.ok());
  EXPECT_FALSE(wrong->auth_success());
  EXPECT_EQ(wrong->mechanism(), streampb::SCRAM_512);
  // A refused step hands out no state, so there is nothing with which to continue the exchange.
  EXPECT_FALSE(wrong->has_scramresponse());
  EXPECT_EQ(Decode(*wrong).ErrorCode, 58);

  // A state that the agent altered: another user name, a nonce that is not the client's.
  for (int tamper = 0; tamper < 3; ++tamper) {
    // Each round starts from a fresh copy of the good state, so exactly one field is wrong at a
    // time.
    streampb::SaslScramResponse bad = st;
    if (tamper == 0) bad.set_username("bob");
    if (tamper == 1) bad.set_nonce("other" + st.nonce());
    // Turns the iteration count from 4096 into 40960. The client signed the unaltered message, so
    // the two sides no longer agree on the text under the proof.
    if (tamper == 2) bad.set_server_first_msg(server_first + "0");
    auto r =
        svc_->Authenticate(kVci, Step(streampb::SCRAM_512, client.final_msg(server_first), &bad));
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->auth_success()) << tamper;
  }

  // Malformed client messages in either step, an unknown user, and a first message whose
  // extensions are too long to be kept as the exchange's state for the rest of the connection.
  for (std::string first : {std::string("garbage"), std::string(""), std::string("n,,n=bob,r=x"),
                            std::string("p=x,,n=alice,r=x"), std::string(5000, 'n'),
                            "n,,n=alice,r=" + client.nonce + ",x=" + std::string(64 << 10, 'a')}) {
    // "n,,n=bob,r=x" is well formed and fails because bob doesn't exist. The 64 KiB extension also
    // gets through ParseClientFirst, which has no length limit, so the service has to refuse it.
    // The others already fail in the parser.
    auto r = svc_->Authenticate(kVci, Step(streampb::SCRAM_512, first));
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->auth_success()) << first.substr(0, 40) << " (" << first.size() << " bytes)";
    EXPECT_EQ(Decode(*r).ErrorCode, 58);
  }
  // "biws" is base64 of "n,,". The first message has no nonce, the second a proof of 3 bytes
  // instead of 64. The third parses, since its proof has the right length, and must fail on its
  // nonce; the last doesn't start with "c=".
  for (std::string fin :
       {std::string("c=biws"), std::string("c=biws,r=" + st.nonce() + ",p=AAAA"),
        std::string("c=biws,r=wrongnonce,p=" + Base64Encode(std::string(64, 'x'))),
        std::string("\xff\xfe", 2)}) {
    auto r = svc_->Authenticate(kVci, Step(streampb::SCRAM_512, fin, &st));
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->auth_success()) << fin;
  }
}

TEST_F(SaslServiceTest, UndecodableRequestsAreErrorsNotCrashes) {
  streampb::SaslAuthRequest req = Step(streampb::PLAIN, "x");
  // In a flexible version this byte announces one header tag, and then the data ends.
  req.set_encoded_request("\x01");
  EXPECT_FALSE(svc_->Authenticate(kVci, req).ok());
  req.set_version(99);
  EXPECT_FALSE(svc_->Authenticate(kVci, req).ok());
  // Built anew so that the key is the one thing wrong with it.
  req = Step(streampb::PLAIN, "x");
  req.set_key(17);
  EXPECT_FALSE(svc_->Authenticate(kVci, req).ok());
  // An unknown mechanism is a refused step.
  req = Step(streampb::UNKNOWN, "x");
  auto r = svc_->Authenticate(kVci, req);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->auth_success());
  EXPECT_EQ(Decode(*r).ErrorCode, 34);
  // Version 0 has no tagged fields and no session lifetime.
  auto v0 = svc_->Authenticate(
      kVci, Step(streampb::PLAIN, std::string("\0alice\0s3cret", 13), nullptr, 0));
  // The version 0 body is sent without the leading tag byte, so a service that skipped one
  // regardless of version would misread it.
  ASSERT_TRUE(v0.ok());
  EXPECT_TRUE(v0->auth_success());
  EXPECT_EQ(Decode(*v0, 0).ErrorCode, 0);
}

TEST_F(SaslServiceTest, NoPasswordIsStored) {
  // Reads the table directly, past the service. The one row is alice's, from SetUp.
  store::Statement st(db_->raw(),
                      "SELECT salt, stored_key, server_key FROM sasl_scram_credentials");
  auto row = st.Step();
  ASSERT_TRUE(row.ok() && *row);
  for (int c = 0; c < 3; ++c) EXPECT_EQ(st.Blob(c).find("s3cret"), std::string::npos);
  // Column 1 is stored_key, a SHA-512 digest and hence 64 bytes.
  EXPECT_EQ(st.Blob(1).size(), 64u);
}

TEST_F(SaslServiceTest, AlterAndDescribeCredentials) {
  kafkaproto::AlterUserScramCredentialsRequest alter;
  alter.SetVersion(0);
  // Appends to `alter`. The salt is the same for each user, so `salted` must have been derived
  // with "salty" and the same iteration count for a login to work.
  auto upsert = [&](std::string name, int8_t mech, int32_t iters, std::string salted) {
    kafkaproto::AlterUserScramCredentialsRequest::ScramCredentialUpsertion u;
    u.Name = std::move(name);
    u.Mechanism = mech;
    u.Iterations = iters;
    u.Salt = std::string("salty");
    u.SaltedPassword = std::move(salted);
    alter.Upsertions.push_back(u);
  };
  // Kafka clients salt the password themselves, so the request carries this value and not
  // "pw-bob".
  const std::string salted = SaltedPassword("pw-bob", "salty", 8192);
  upsert("bob", kScramSha512, 8192, salted);
  // Each upsertion after bob's breaks one rule: too few iterations, SCRAM-SHA-256, the reserved
  // prefix, a user named twice, an empty name. One bad entry must not stop bob's from being
  // applied.
  upsert("carol", kScramSha512, 1000, salted);
  upsert("dave", 1, 8192, salted);
  upsert("pcun_x", kScramSha512, 8192, salted);
  upsert("erin", kScramSha512, 8192, salted);
  upsert("erin", kScramSha512, 8192, salted);
  upsert("", kScramSha512, 8192, salted);
  kafkaproto::AlterUserScramCredentialsRequest::ScramCredentialDeletion del;
  del.Name = "ghost";
  del.Mechanism = kScramSha512;
  alter.Deletions.push_back(del);

  auto resp = svc_->AlterUserScramCredentials(kVci, acls::Caller{}, alter);
  ASSERT_TRUE(resp.ok());
  std::map<std::string, int16_t> codes;
  // Keyed by user, so this can't show how many results erin got, just the last code.
  for (const auto& r : resp->Results) codes[r.User] = r.ErrorCode;
  // Kafka's codes: 91 is RESOURCE_NOT_FOUND, 92 DUPLICATE_RESOURCE, 93 UNACCEPTABLE_CREDENTIAL and
  // 33 UNSUPPORTED_SASL_MECHANISM.
  EXPECT_EQ(codes, (std::map<std::string, int16_t>{{"ghost", 91},
                                                   {"bob", 0},
                                                   {"carol", 93},
                                                   {"dave", 33},
                                                   {"pcun_x", 93},
                                                   {"erin", 92},
                                                   {"", 93}}));
  EXPECT_EQ(resp->Results.front().User, "ghost");  // deletions first, then upsertions

  // bob's client-salted password works with PLAIN.
  auto plain = svc_->Authenticate(kVci, Step(streampb::PLAIN, std::string("\0bob\0pw-bob", 11)));
  ASSERT_TRUE(plain.ok());
  // The service must derive the keys from "pw-bob" with the stored salt and 8192 iterations, not
  // with its default count.
  EXPECT_TRUE(plain->auth_success());

  kafkaproto::DescribeUserScramCredentialsRequest describe;
  describe.SetVersion(0);
  // A null list asks for every user of the cluster, unlike a list that names some.
  describe.Users = std::nullopt;
  auto all = svc_->DescribeUserScramCredentials(kVci, acls::Caller{}, describe);
  ASSERT_TRUE(all.ok());
  // Just two users: the refused upsertions, erin's included, stored nothing.
  ASSERT_EQ(all->Results.size(), 2u);
  EXPECT_EQ(all->Results[0].User, "alice");
  EXPECT_EQ(all->Results[1].User, "bob");
  ASSERT_EQ(all->Results[1].CredentialInfos.size(), 1u);
  EXPECT_EQ(all->Results[1].CredentialInfos[0].Iterations, 8192);
  EXPECT_EQ(all->Results[1].CredentialInfos[0].Mechanism, kScramSha512);

  describe.Users.emplace();
  for (const char* n : {"bob", "nobody", "alice", "alice"}) {
    kafkaproto::DescribeUserScramCredentialsRequest::UserName u;
    u.Name = n;
    describe.Users->push_back(u);
  }
  auto some = svc_->DescribeUserScramCredentials(kVci, acls::Caller{}, describe);
  ASSERT_TRUE(some.ok());
  // Four names give three results: alice, named twice, is answered once with 92 and not described.
  ASSERT_EQ(some->Results.size(), 3u);
  EXPECT_EQ(some->Results[0].ErrorCode, 0);
  EXPECT_EQ(some->Results[1].ErrorCode, 91);
  EXPECT_EQ(some->Results[2].ErrorCode, 92);

  // Deleting bob removes his login.
  kafkaproto::AlterUserScramCredentialsRequest remove;
  remove.SetVersion(0);
  // `del` still has the SCRAM-SHA-512 mechanism from the first request.
  del.Name = "bob";
  remove.Deletions.push_back(del);
  auto removed = svc_->AlterUserScramCredentials(kVci, acls::Caller{}, remove);
  ASSERT_TRUE(removed.ok());
  EXPECT_EQ(removed->Results.at(0).ErrorCode, 0);
  plain = svc_->Authenticate(kVci, Step(streampb::PLAIN, std::string("\0bob\0pw-bob", 11)));
  ASSERT_TRUE(plain.ok());
  EXPECT_FALSE(plain->auth_success());
}

// A store failure part-way through the changes answers an error and leaves every credential
// as it was, the deletions before the failure included.
TEST_F(SaslServiceTest, AlterCredentialsAppliesAllOrNothing) {
  // The trigger makes the insert of mallory fail inside SQLite. By then alice's deletion and bob's
  // new keys have been handled, so both have to be rolled back.
  ASSERT_FALSE(
      db_->Exec("CREATE TRIGGER refuse_mallory BEFORE INSERT ON sasl_scram_credentials"
                " WHEN NEW.username = 'mallory' BEGIN SELECT RAISE(ABORT, 'disk full'); END"));
  ASSERT_FALSE(svc_->SetPassword(kVci, "bob", "pw-bob"));
  kafkaproto::AlterUserScramCredentialsRequest alter;
  alter.SetVersion(0);
  kafkaproto::AlterUserScramCredentialsRequest::ScramCredentialDeletion del;
  del.Name = "alice";
  del.Mechanism = kScramSha512;
  alter.Deletions.push_back(del);
  for (const std::string name : {"bob", "mallory"}) {
    kafkaproto::AlterUserScramCredentialsRequest::ScramCredentialUpsertion u;
    u.Name = name;
    u.Mechanism = kScramSha512;
    u.Iterations = 4096;
    u.Salt = std::string("salty");
    u.SaltedPassword = SaltedPassword("new-pw", "salty", 4096);
    alter.Upsertions.push_back(u);
  }
  auto resp = svc_->AlterUserScramCredentials(kVci, acls::Caller{}, alter);
  // A store failure fails the call as a whole instead of becoming an error code of one user.
  EXPECT_FALSE(resp.ok());

  // alice keeps her credential and bob his old password.
  for (const auto& [auth, ok] : std::vector<std::pair<std::string, bool>>{
           {std::string("\0alice\0s3cret", 13), true},
           {std::string("\0bob\0pw-bob", 11), true},
           {std::string("\0bob\0new-pw", 11), false},
       }) {
    auto r = svc_->Authenticate(kVci, Step(streampb::PLAIN, auth));
    ASSERT_TRUE(r.ok()) << r.error().message();
    // substr(1) drops the leading NUL from the failure message.
    EXPECT_EQ(r->auth_success(), ok) << auth.substr(1);
  }
}

TEST_F(SaslServiceTest, CredentialApisNeedClusterRights) {
  DenyAll deny;
  // A second service on the same Database. That is fine here because one thread uses the two in
  // turn; each has its own lock, which doesn't exclude the other.
  auto s = SaslService::Open(*db_, deny);
  ASSERT_TRUE(s.ok());
  kafkaproto::DescribeUserScramCredentialsRequest describe;
  describe.SetVersion(0);
  auto d = (*s)->DescribeUserScramCredentials(kVci, acls::Caller{}, describe);
  ASSERT_TRUE(d.ok());
  // 31 is CLUSTER_AUTHORIZATION_FAILED. Describe reports it once for the whole response, alter in
  // the result of each user.
  EXPECT_EQ(d->ErrorCode, 31);
  EXPECT_TRUE(d->Results.empty());

  kafkaproto::AlterUserScramCredentialsRequest alter;
  alter.SetVersion(0);
  kafkaproto::AlterUserScramCredentialsRequest::ScramCredentialDeletion del;
  del.Name = "alice";
  del.Mechanism = kScramSha512;
  alter.Deletions.push_back(del);
  auto a = (*s)->AlterUserScramCredentials(kVci, acls::Caller{}, alter);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->Results.at(0).ErrorCode, 31);
  // Logging in through the first service shows that the denied deletion left alice's credential in
  // place.
  auto plain = svc_->Authenticate(kVci, Step(streampb::PLAIN, std::string("\0alice\0s3cret", 13)));
  EXPECT_TRUE(plain.ok() && plain->auth_success());
}

TEST_F(SaslServiceTest, SetPasswordRules) {
  // EXPECT_TRUE means an error here: the prefix is refused unless the last argument allows it, as
  // in the next call.
  EXPECT_TRUE(svc_->SetPassword(kVci, "pcun_pipe", "x"));
  EXPECT_FALSE(svc_->SetPassword(kVci, "pcun_pipe", "x", kMinIterations, true));
  EXPECT_TRUE(svc_->SetPassword(kVci, "", "x"));
  // 10 iterations are below kMinIterations.
  EXPECT_TRUE(svc_->SetPassword(kVci, "u", "x", 10));
  kafkaproto::SaslHandshakeRequest hs;
  hs.SetVersion(1);
  hs.Mechanism = "SCRAM-SHA-512";
  EXPECT_EQ(svc_->Handshake(hs).ErrorCode, 0);
  // Mechanism names are case-sensitive. The refusal still lists the enabled ones, so the client
  // can choose again.
  hs.Mechanism = "plain";
  auto h = svc_->Handshake(hs);
  EXPECT_EQ(h.ErrorCode, 33);
  EXPECT_EQ(h.Mechanisms, (std::vector<std::string>{"PLAIN", "SCRAM-SHA-512"}));
}

}  // namespace
}  // namespace tavix::sasl
