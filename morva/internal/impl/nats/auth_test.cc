// Connecting with each kind of NATS authentication, against nats-server configured for it;
// NKeys, JWTs and credentials files are made with the npm NATS key and JWT libraries.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>

#include "morva/internal/impl/nats/nkeys.h"
#include "morva/internal/impl/nats/testing.h"
#include "pkg/core/test_temp_dir.h"
#include "tests/e2e/process.h"

namespace morva::impl::nats::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The strings stay empty when the Node script gave no usable output, so a test asserts on one of
// them first. `creds` is the text of a credentials file, which holds the JWT and the seed
// together.
struct Identities {
  std::string opJwt, accPub, accJwt, userJwt, userSeed, creds, nkeyPub;
};

// One script makes all the keys, because they have to chain: the operator signs the account JWT
// and the account signs the user JWT. The seed, the public key and the credentials belong to the
// same user, so one call serves the NKey tests as well as the JWT tests.
Identities MakeIdentities() {
  std::string out = Node(R"(
const nk = require('@nats-io/nkeys');
const jwt = require('@nats-io/jwt');
(async () => {
  const op = nk.createOperator();
  const acc = nk.createAccount();
  const user = nk.createUser();
  const opJwt = await jwt.encodeOperator("O", op);
  const accJwt = await jwt.encodeAccount("A", acc, { limits: { conn: -1, subs: -1, data: -1, payload: -1, imports: -1, exports: -1, leaf: -1, wildcards: true } }, { signer: op });
  const userJwt = await jwt.encodeUser("U", user, acc);
  const creds = new TextDecoder().decode(jwt.fmtCreds(userJwt, user));
  console.log(JSON.stringify({opJwt, accPub: acc.getPublicKey(), accJwt, userJwt,
    userSeed: new TextDecoder().decode(user.getSeed()), creds, nkeyPub: user.getPublicKey()}));
})().catch(e => { console.error(e); process.exit(1); });
)");
  Identities id;
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(out, ec);
  // A failed script writes its error to stderr and prints no JSON object, so callers see empty
  // fields here rather than an exception.
  if (ec || !v.is_object()) return id;
  auto get = [&](const char* k) { return std::string(v.as_object().at(k).as_string()); };
  // The values are matched to the members by position. All are strings, so a swapped pair would
  // still compile.
  id = {get("opJwt"),    get("accPub"), get("accJwt"), get("userJwt"),
        get("userSeed"), get("creds"),  get("nkeyPub")};
  return id;
}

void Write(const fs::path& p, const std::string& text) {
  std::ofstream out(p);
  out << text;
}

// A nats input labelled `authed` with the given URL and extra fields: true once the server
// lists its connection.
bool ConnectsWith(const NatsServer& s, const std::string& url, const std::string& fields) {
  // `fields` lands inside the `nats` block, so its lines need at least four spaces of indent and a
  // final newline: `output:` follows directly.
  RunningStream stream("input:\n  label: authed\n  nats:\n    urls: [" + url +
                       "]\n    subject: auth.check\n" + fields + "output:\n  drop: {}\n");
  // EXPECT and not ASSERT, since ASSERT returns without a value and cannot be used in a function
  // that returns bool.
  EXPECT_EQ(stream.BuildError(), "");
  bool ok = vt::e2e::WaitUntil(
      [&] {
        // The component's label becomes the connection name in `BuildOptions`, so finding `authed`
        // in the server's list shows that this stream got in.
        std::vector<std::string> names = ConnectionNames(s);
        return std::find(names.begin(), names.end(), "authed") != names.end();
      },
      15s);
  // The stream is stopped before the answer is returned, so a later call on the same server is not
  // meant to find this stream's connection under the same name.
  EXPECT_EQ(stream.Stop(), "");
  return ok;
}

std::string Host(const NatsServer& s) { return "127.0.0.1:" + std::to_string(s.Port()); }

TEST(NATSAuth, UserPasswordAndTokenInTheURL) {
  NatsServer up("authorization {\n  user: u\n  password: p\n}\n");
  ASSERT_TRUE(up.Started()) << up.Log();
  EXPECT_TRUE(ConnectsWith(up, "nats://u:p@" + Host(up), "")) << up.Log();
  NatsServer tok("authorization {\n  token: s3cr3t\n}\n");
  ASSERT_TRUE(tok.Started()) << tok.Log();
  EXPECT_TRUE(ConnectsWith(tok, "nats://s3cr3t@" + Host(tok), "")) << tok.Log();
}

// The server is given only the public key. The client proves that it holds the seed by signing the
// server's nonce, which `FileSign` does from the file.
TEST(NATSAuth, NKeySeedFile) {
  Identities id = MakeIdentities();
  ASSERT_FALSE(id.nkeyPub.empty()) << "the npm key library did not run";
  NatsServer s("authorization {\n  users: [ { nkey: " + id.nkeyPub + " } ]\n}\n");
  ASSERT_TRUE(s.Started()) << s.Log();
  // The added newline makes `SeedFromFile` split off and trim the line before it decodes the seed.
  Write(s.Dir() / "user.nk", id.userSeed + "\n");
  // Our own decoding gives the public key the library made.
  vt::core::Result<KeyPair> kp = KeyPair::FromSeed(id.userSeed);
  ASSERT_TRUE(kp.ok()) << kp.error().message();
  EXPECT_EQ(kp->PublicKey(), id.nkeyPub);
  EXPECT_TRUE(ConnectsWith(s, s.URL(),
                           "    auth:\n      nkey_file: " + (s.Dir() / "user.nk").string() + "\n"))
      << s.Log();
}

// The server trusts the operator and has the account JWT preloaded under the account's public key.
// A user JWT signed by that account is therefore enough, and the configuration names no user.
class OperatorMode : public ::testing::Test {
 protected:
  void SetUp() override {
    id_ = MakeIdentities();
    // A fatal failure in SetUp makes gtest skip the test body, so the tests can use `server_`
    // without checking it.
    ASSERT_FALSE(id_.opJwt.empty()) << "the npm JWT library did not run";
    server_ = std::make_unique<NatsServer>("operator: " + id_.opJwt +
                                               "\nresolver: MEMORY\nresolver_preload: {\n  " +
                                               id_.accPub + ": " + id_.accJwt + "\n}\n",
                                           false);
    ASSERT_TRUE(server_->Started()) << server_->Log();
    // The file lies below a directory that can serve as HOME, so both a `~` path and a variable
    // can reach it.
    fs::create_directories(server_->Dir() / "home" / "creds");
    Write(server_->Dir() / "home" / "creds" / "user.creds", id_.creds);
  }
  Identities id_;
  std::unique_ptr<NatsServer> server_;
};

TEST_F(OperatorMode, CredentialsFileIsReadAtEachAuthenticationAndWiped) {
  std::mutex mu;
  std::vector<std::string> wiped;
  // The size filter keeps whole-file buffers and drops shorter ones such as a lone seed. The lock
  // is there because authentication callbacks may run on other threads than the test's.
  SetWipeObserverForTesting([&](std::string_view b) {
    std::lock_guard lock(mu);
    if (b.size() == id_.creds.size()) wiped.emplace_back(b);
  });
  // The value is copied, since the pointer from getenv may not survive the setenv calls below.
  const char* home = std::getenv("HOME");
  std::string saved = home != nullptr ? home : "";
  ::setenv("HOME", (server_->Dir() / "home").c_str(), 1);
  ::setenv("CREDS_DIR", (server_->Dir() / "home" / "creds").c_str(), 1);
  for (const char* path : {"~/creds/user.creds", "$CREDS_DIR/user.creds"}) {
    SCOPED_TRACE(path);
    EXPECT_TRUE(ConnectsWith(*server_, server_->URL(),
                             std::string("    auth:\n      user_credentials_file: ") + path + "\n"))
        << server_->Log();
  }
  ::setenv("HOME", saved.c_str(), 1);
  // The observer refers to `mu` and `wiped`, so it has to be removed before they go out of scope.
  SetWipeObserverForTesting(nullptr);
  // The JWT and the signature step each read the file and left only "x" behind.
  std::lock_guard lock(mu);
  // Two paths times two reads, one in `CredsJWT` and one in `CredsSign`, make 4. A reconnect would
  // add more, hence "at least".
  EXPECT_GE(wiped.size(), 4u);
  for (const std::string& w : wiped) EXPECT_EQ(w, std::string(w.size(), 'x'));
}

// Here `InlineJWT` and `InlineSign` answer from the configuration, and no credentials file is
// read.
TEST_F(OperatorMode, InlineJWTWithSeed) {
  EXPECT_TRUE(ConnectsWith(*server_, server_->URL(),
                           "    auth:\n      user_jwt: " + id_.userJwt +
                               "\n      user_nkey_seed: " + id_.userSeed + "\n"))
      << server_->Log();
}

TEST_F(OperatorMode, HomeDirectoryIsRequiredForATildePath) {
  const char* home = std::getenv("HOME");
  std::string saved = home != nullptr ? home : "";
  ::unsetenv("HOME");
  // The request-reply processor connects while it is made, so the error ends the run.
  RunningStream stream(
      "input:\n  generate:\n    count: 1\n    mapping: 'root = 1'\npipeline:\n  processors:\n"
      "    - nats_request_reply:\n        urls: [" +
      server_->URL() +
      "]\n        subject: x\n        auth:\n          user_credentials_file: ~/creds/user.creds\n"
      "output:\n  drop: {}\n");
  // Both errors are joined, so the check holds whether the failure shows up while building or
  // while running.
  std::string err = stream.BuildError() + stream.EndError(20s);
  ::setenv("HOME", saved.c_str(), 1);
  EXPECT_NE(err.find("nats: failed to get home dir, require $HOME"), std::string::npos) << err;
}

// `AuthFromParsedConfig` refuses the lone half before any connection is tried, so nothing needs to
// listen on the URL's port.
TEST(NATSAuth, BothHalvesOfAnInlineJWTAreRequired) {
  struct Case {
    std::string fields;
    std::string want;
  } cases[] = {{"      user_jwt: a\n", "missing auth.user_nkey_seed config field"},
               {"      user_nkey_seed: b\n", "missing auth.user_jwt config field"}};
  for (const Case& c : cases) {
    RunningStream stream(
        "input:\n  nats:\n    urls: [nats://127.0.0.1:1]\n    subject: x\n"
        "    auth:\n" +
        c.fields + "output:\n  drop: {}\n");
    std::string err = stream.BuildError() + stream.EndError(20s);
    EXPECT_NE(err.find(c.want), std::string::npos) << err;
  }
}

TEST(NATSAuth, ClientCertificate) {
  const vt::core::testing::TempDir dir("nats-tls");
  const std::string& d = dir.path();
  std::string script =
      "cd '" + d +
      "' && "
      "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 1 "
      "-subj /CN=test-ca 2>/dev/null && "
      "printf 'subjectAltName=IP:127.0.0.1\\n' > san.ext && "
      "openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=server "
      "2>/dev/null && "
      "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out "
      "server.pem -days 1 -extfile san.ext 2>/dev/null && "
      "openssl req -newkey rsa:2048 -nodes -keyout client.key -out client.csr -subj /CN=client "
      "2>/dev/null && "
      "openssl x509 -req -in client.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out "
      "client.pem -days 1 2>/dev/null";
  // The steps are joined with `&&`, so a zero status means that each of them succeeded.
  ASSERT_EQ(std::system(script.c_str()), 0);
  NatsServer s("tls {\n  cert_file: \"" + d + "/server.pem\"\n  key_file: \"" + d +
               "/server.key\"\n  ca_file: \"" + d + "/ca.pem\"\n  verify: true\n}\n");
  ASSERT_TRUE(s.Started()) << s.Log();
  EXPECT_TRUE(ConnectsWith(s, "tls://" + Host(s),
                           "    tls:\n      enabled: true\n      root_cas_file: " + d +
                               "/ca.pem\n      client_certs:\n        - cert_file: " + d +
                               "/client.pem\n          key_file: " + d + "/client.key\n"))
      << s.Log();
}

}  // namespace
}  // namespace morva::impl::nats::testing
