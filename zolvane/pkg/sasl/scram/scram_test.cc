/*
 * Runs SCRAM logins against scripted server messages and checks each client message and error text
 * exactly. A login opens with Authenticate, which yields the first message and a session; the
 * session's first Challenge takes the server's nonce, salt and iteration count and gives the
 * proof, and its second takes the server's signature. The session keeps state between these calls,
 * so their order matters and every case opens a new one. Fixed nonces make the proofs
 * reproducible, with expected values from a published exchange or computed by python3.
 */
#include "zolvane/pkg/sasl/scram/scram.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "kafkaproto/testing/peer.h"
#include "pkg/xcrypto/digest.h"

namespace zolvane::sasl::scram {
namespace {

using vt::core::Context;
using vt::core::Result;
using vt::core::RunSync;

// RFC 7677's example exchange.
const char kNonceText[] = "rOprNGfwEbeRWgbNEkqO";
// The server's nonce must begin with the client's, here rOprNGfwEbeRWgbNEkqO, and the client
// echoes the whole of it in its final message.
const char kServerFirst[] =
    "r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096";

// Auth::Nonce holds raw bytes that the mechanism encodes itself, so the published text is decoded
// first: 20 base64 characters become 15 bytes, which encode back to the same text without padding.
std::string NonceBytes() { return *vt::xcrypto::Base64Decode(kNonceText); }

Result<Start> Open(const std::shared_ptr<const Mechanism>& m) {
  return RunSync(m->Authenticate(Context::Background(), "broker:9092"));
}

// Walks one session through both challenges and then two surplus ones. In the expected reply, biws
// is the base64 of "n,,", the header that opened the first message.
TEST(Scram, Rfc7677Sha256) {
  Auth auth{"", "user", "pencil", NonceBytes(), false};
  auto mech = auth.AsSha256Mechanism();
  EXPECT_EQ(mech->Name(), "SCRAM-SHA-256");
  Result<Start> start = Open(mech);
  ASSERT_TRUE(start.ok()) << start.error().message();
  EXPECT_EQ(start->msg, "n,,n=user,r=rOprNGfwEbeRWgbNEkqO");
  Result<Step> final_msg = RunSync(start->session->Challenge(kServerFirst));
  ASSERT_TRUE(final_msg.ok()) << final_msg.error().message();
  // The proof is not the end: done stays false until the server's signature has been checked,
  // which proves that the server knows the password too.
  EXPECT_FALSE(final_msg->done);
  EXPECT_EQ(final_msg->msg,
            "c=biws,r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,"
            "p=dHzbZapWIk4jUhN+Ute9ytag9zjfMHgsqmmiz7AndVQ=");
  Result<Step> done =
      RunSync(start->session->Challenge("v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4="));
  ASSERT_TRUE(done.ok()) << done.error().message();
  EXPECT_TRUE(done->done);
  EXPECT_TRUE(done->msg.empty());

  // The session counts its challenges from 0, so the two used above make this one number 2. The
  // count goes on rising after an error, as the next call shows.
  Result<Step> third = RunSync(start->session->Challenge(""));
  EXPECT_EQ(third.error().message(), "challenge / response should be done, but still going at 2");
  Result<Step> fourth = RunSync(start->session->Challenge(""));
  EXPECT_EQ(fourth.error().message(), "challenge / response should be done, but still going at 3");
}

// The proof and the server signature of SCRAM-SHA-512, with an authorization identity and the
// token extension, as python3's hashlib and hmac compute them.
TEST(Scram, Sha512MatchesPython) {
  // A missing interpreter fails the test instead of skipping it.
  ASSERT_TRUE(kafkaproto::testing::ProgramExists("/usr/bin/python3"))
      << "/usr/bin/python3 is required";
  // The names contain '=' and ',', which would break the comma-separated message. They are sent as
  // =3D and =2C, so "a=b,c" becomes "a=3Db=2Cc".
  Auth auth{"ad=min", "a=b,c", "pässword", "0123456789abcdef", true};
  Result<Start> start = Open(auth.AsSha512Mechanism());
  ASSERT_TRUE(start.ok());
  const std::string nonce = "MDEyMzQ1Njc4OWFiY2RlZg";  // the 16 bytes, unpadded
  EXPECT_EQ(start->msg, "n,a=ad=3Dmin,n=a=3Db=2Cc,r=" + nonce + ",tokenauth=true");
  // The salt is the base64 of "saltsalt", the literal in the script below, and 4100 must likewise
  // match there. The trailing x=ignored shows that fields after the iteration count are accepted.
  const std::string server_first = "r=" + nonce + "srv,s=c2FsdHNhbHQ=,i=4100,x=ignored";
  Result<Step> final_msg = RunSync(start->session->Challenge(server_first));
  ASSERT_TRUE(final_msg.ok()) << final_msg.error().message();

  // The signed text joins the first message without its "n,a=...," header, the server's message,
  // and the final message without its proof. The header is covered through c=, which carries its
  // base64.
  const std::string script = R"PY(
import base64, hashlib, hmac, sys
user, zid, pw, first, server_first = sys.argv[1:6]
gs2 = 'n,a=' + zid + ','
without_proof = 'c=' + base64.b64encode(gs2.encode()).decode() + ',r=' + server_first.split(',')[0][2:]
auth_msg = (first + ',' + server_first + ',' + without_proof).encode()
salted = hashlib.pbkdf2_hmac('sha512', pw.encode(), b'saltsalt', 4100)
ck = hmac.new(salted, b'Client Key', 'sha512').digest()
sig = hmac.new(hashlib.sha512(ck).digest(), auth_msg, 'sha512').digest()
proof = bytes(a ^ b for a, b in zip(ck, sig))
sk = hmac.new(salted, b'Server Key', 'sha512').digest()
print(without_proof + ',p=' + base64.b64encode(proof).decode())
print(base64.b64encode(hmac.new(sk, auth_msg, 'sha512').digest()).decode())
)PY";
  std::string out, err;
  // The script receives names that are already escaped, because the signature covers the bytes as
  // sent. The password goes in unescaped.
  int rc = kafkaproto::testing::RunProgram(
      {"/usr/bin/python3", "-c", script, "a=3Db=2Cc", "ad=3Dmin", "pässword",
       "n=a=3Db=2Cc,r=" + nonce + ",tokenauth=true", server_first},
      "", 30000, &out, &err);
  ASSERT_EQ(rc, 0) << err;
  // The script prints two lines: the whole client-final message, then the server signature.
  size_t nl = out.find('\n');
  ASSERT_NE(nl, std::string::npos);
  EXPECT_EQ(final_msg->msg, out.substr(0, nl));
  std::string server_sig = out.substr(nl + 1);
  while (!server_sig.empty() && server_sig.back() == '\n') server_sig.pop_back();
  // Only the first field decides the outcome, so the added ",extra" must not disturb the signature
  // check.
  Result<Step> done = RunSync(start->session->Challenge("v=" + server_sig + ",extra"));
  ASSERT_TRUE(done.ok()) << done.error().message();
  EXPECT_TRUE(done->done);
}

TEST(Scram, FirstMessages) {
  Result<Start> a = Open(Auth{"", "a=b,c", "p", "n", false}.AsSha256Mechanism());
  // The single byte "n" encodes to "bg", without the padding "==".
  EXPECT_EQ(a->msg, "n,,n=a=3Db=2Cc,r=bg");
  Result<Start> generated = Open(Auth{"", "u", "p", "", false}.AsSha512Mechanism());
  ASSERT_TRUE(generated.ok());
  std::string nonce = generated->msg.substr(std::string("n,,n=u,r=").size());
  // 20 random bytes are 160 bits, which need 27 base64 characters of 6 bits when unpadded.
  ASSERT_EQ(nonce.size(), 27u);
  // The nonce must stay within the base64 alphabet, since a comma in it would end the r= field
  // early.
  for (char c : nonce) {
    EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/') << nonce;
  }
  for (Auth bad : {Auth{"", "", "p"}, Auth{"", "u", ""}}) {
    EXPECT_EQ(Open(bad.AsSha256Mechanism()).error().message(),
              "SCRAM-SHA-256 user and pass must be non-empty");
    EXPECT_EQ(Open(bad.AsSha512Mechanism()).error().message(),
              "SCRAM-SHA-512 user and pass must be non-empty");
  }
  EXPECT_EQ((Auth{"", "u", "secret"}.String()), "SCRAM");
}

// Feeds malformed server messages to a new session each time, because a session that has taken one
// challenge expects the next step.
TEST(Scram, ServerMessageErrors) {
  const std::string n = "rOprNGfwEbeRWgbNEkqO";
  // The fields must come in the order nonce, salt, iterations. The rows at 4095 and 1000001 lie
  // just outside the accepted iteration range, and the last row sits on its lower bound.
  struct {
    std::string server_first;
    std::string want;  // empty: accepted
  } cases[] = {
      {"r=" + n + ",s=W22Z", "got 2 kvs != exp min 3"},
      {"s=W22ZaJ0SNY7soEsUEjb6gQ==,r=" + n + ",i=4096",
       "unexpected kv \"s=W22ZaJ0SNY7soEsUEjb6gQ==\" where nonce expected"},
      {"r=other,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096",
       "server did not reply with nonce beginning with client nonce"},
      {"r=" + n + "x,t=1,i=4096", "unexpected kv \"t=1\" where salt expected"},
      {"r=" + n + "x,s=W22ZaJ0SNY7soEsUEjb6g,i=4096",
       "server salt \"W22ZaJ0SNY7soEsUEjb6g\" decode err: illegal base64 data: length is not a "
       "multiple of 4"},
      {"r=" + n + "x,s=W22ZaJ0SNY7soEsUEjb6gQ==,n=4096",
       "unexpected kv \"n=4096\" where iterations expected"},
      {"r=" + n + "x,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4k",
       "server iterations \"4k\" parse err: parsing \"4k\": invalid syntax"},
      {"r=" + n + "x,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4095",
       "server iterations 4095 less than minimum 4096"},
      {"r=" + n + "x,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=1000001",
       "server iterations 1000001 more than maximum 1000000"},
      {"r=" + n + ",s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096", ""},
  };
  for (const auto& c : cases) {
    Result<Start> start = Open(Auth{"", "user", "pencil", NonceBytes(), false}.AsSha256Mechanism());
    ASSERT_TRUE(start.ok());
    Result<Step> step = RunSync(start->session->Challenge(c.server_first));
    if (c.want.empty()) {
      EXPECT_TRUE(step.ok()) << c.server_first << ": " << step.error().message();
    } else {
      EXPECT_EQ(step.error().message(), c.want) << c.server_first;
    }
  }

  // These answers reach the second step, so each session first has to pass a valid server-first
  // message. The fixed nonce makes the expected signature in the mismatch text a constant.
  struct {
    std::string server_final;
    std::string want;
  } finals[] = {
      {"e=invalid-proof", "server sent authentication error \"invalid-proof\""},
      {"x=1,v=2", "server sent unexpected first kv \"x=1\""},
      {"v=AAAA",
       "server signature mismatch; got \"AAAA\" != exp "
       "\"6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4=\""},
  };
  for (const auto& f : finals) {
    Result<Start> start = Open(Auth{"", "user", "pencil", NonceBytes(), false}.AsSha256Mechanism());
    ASSERT_TRUE(RunSync(start->session->Challenge(kServerFirst)).ok());
    EXPECT_EQ(RunSync(start->session->Challenge(f.server_final)).error().message(), f.want);
  }
}

// The salted password is derived on the blocking pool, never on an executor thread.
TEST(Scram, KeyDerivationRunsOnTheBlockingPool) {
  // Atomic because the observer may run on another thread than the one reading the results.
  std::atomic<int> calls{0};
  std::atomic<bool> on_executor{false};
  testing::SetKeyDerivationObserver([&] {
    ++calls;
    // True only on a thread that is currently running the default executor's io context, where a
    // long derivation would hold up other work.
    if (vt::core::Executor::Default().io().get_executor().running_in_this_thread()) {
      on_executor = true;
    }
  });
  Result<Start> start = Open(Auth{"", "user", "pencil", NonceBytes(), false}.AsSha256Mechanism());
  ASSERT_TRUE(RunSync(start->session->Challenge(kServerFirst)).ok());
  // The observer refers to this test's locals, so it must not stay installed once they are gone.
  testing::SetKeyDerivationObserver(nullptr);
  // One login derives the salted password once, although both the proof and the server signature
  // depend on it.
  EXPECT_EQ(calls.load(), 1);
  EXPECT_FALSE(on_executor.load());
}

}  // namespace
}  // namespace zolvane::sasl::scram
