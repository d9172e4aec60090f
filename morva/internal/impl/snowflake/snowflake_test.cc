// The `snowflake_put` output through its public construction and through streams built from
// YAML: key pairs made by the openssl and ssh-keygen command-line tools, tokens checked by
// `openssl dgst -verify`, PUT statements recorded by a test driver and parsed back, and Snowpipe
// calls recorded by a loopback fake of the insertFiles REST call.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <set>

#include "morva/internal/bundle/environment.h"
#include "morva/internal/bundle/management.h"
#include "morva/internal/docs/component.h"
#include "morva/internal/docs/conversion.h"
#include "morva/internal/docs/sanitise.h"
#include "morva/internal/impl/pure/register.h"
#include "morva/internal/impl/scanner/register.h"
#include "morva/internal/impl/snowflake/keys.h"
#include "morva/internal/impl/snowflake/output.h"
#include "morva/internal/impl/snowflake/snowpipe.h"
#include "morva/internal/impl/snowflake/test_fakes.h"
#include "morva/internal/log/logger.h"
#include "morva/internal/log/test_util.h"
#include "morva/internal/manager/mock/manager.h"
#include "morva/internal/yaml/yaml.h"
#include "morva/public/service/errors.h"
#include "morva/public/service/impl.h"
#include "morva/public/service/interop.h"
#include "morva/public/service/stream.h"
#include "morva/public/service/test_util.h"
#include "pkg/core/clock.h"
#include "pkg/core/executor.h"
#include "pkg/core/test_command.h"
#include "pkg/core/test_temp_dir.h"
#include "pkg/xcrypto/digest.h"
#include "pkg/xhttp/address_guard.h"
#include "tests/e2e/process.h"

namespace morva::impl::snowflake {
namespace {

namespace fs = std::filesystem;
namespace svc = pub::service;
using ::testing::HasSubstr;
using testing::recordedPut;
using testing::recordingDriver;
using testing::redirectTransport;
using testing::snowpipeFake;
using vt::core::Context;
using vt::core::Error;
using vt::core::Result;
using vt::core::RunSync;
using vt::core::testing::CommandOutput;

// Key files made once per test process by the command-line tools.
class Keys {
 public:
  // The first caller pays for making all the keys. A function-local static is initialised once
  // even when threads race, so later tests in the process reuse the same files.
  static const Keys& Get() {
    static const Keys k;
    return k;
  }
  // Names are relative to the temporary directory, so tests refer to a key as "pkcs8.pem" and turn
  // it into a full path here.
  std::string Path(const std::string& name) const { return dir_.File(name); }
  // What the openssl tool makes of the key's public half: SHA-256 of the DER
  // SubjectPublicKeyInfo, in base64.
  std::string OpenSSLFingerprint(const std::string& pub_pem) const {
    // Takes a public key file, not the private one. The line break that `base64` prints has to go,
    // or comparing the result with the computed fingerprint would fail.
    return "SHA256:" + Trim(Run("openssl pkey -pubin -in " + Path(pub_pem) +
                                " -outform DER | openssl dgst -sha256 -binary | base64"));
  }
  // Strips line breaks at the end only; blanks and anything inside the string are kept.
  static std::string Trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
  }
  // A non-zero exit status is recorded as a test failure naming the command, but the output is
  // still returned, since EXPECT does not leave the function.
  static std::string Run(const std::string& cmd) {
    int status = 0;
    std::string out = CommandOutput(cmd, &status);
    EXPECT_EQ(status, 0) << cmd;
    return out;
  }

 private:
  // The commands are joined by `&&`, so the first one that fails stops the rest and the whole
  // chain is reported by a single expectation. enc_aes.pem, enc_des3.pem and enc_v1.pem are
  // encrypted copies of pkcs8.pem, which is why they share its public key; leading_text.pem wraps
  // pkcs1.pem in the same way. Each tool writes into the directory entered by the leading `cd`.
  Keys() {
    const std::string& d = dir_.path();
    Run("cd " + d +
        " && openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out pkcs8.pem 2>&1"
        " && openssl pkey -in pkcs8.pem -pubout -out pkcs8.pub.pem"
        " && openssl genrsa -traditional -out pkcs1.pem 2048 2>&1"
        " && openssl rsa -in pkcs1.pem -pubout -out pkcs1.pub.pem 2>&1"
        " && openssl pkcs8 -topk8 -v2 aes-256-cbc -in pkcs8.pem -passout pass:s3cret"
        "    -out enc_aes.pem"
        " && openssl pkcs8 -topk8 -v2 des3 -in pkcs8.pem -passout pass:s3cret -out enc_des3.pem"
        " && openssl pkcs8 -topk8 -v1 PBE-SHA1-3DES -in pkcs8.pem -passout pass:s3cret"
        "    -out enc_v1.pem"
        " && openssl ecparam -name prime256v1 -genkey -noout -out ec.pem"
        " && openssl pkcs8 -topk8 -nocrypt -in ec.pem -out ec8.pem"
        " && ssh-keygen -q -t rsa -b 2048 -N '' -C '' -f ssh_rsa"
        " && ssh-keygen -e -m PKCS8 -f ssh_rsa.pub > ssh_rsa.pub.pem"
        " && ssh-keygen -q -t ed25519 -N '' -C '' -f ssh_ed25519"
        " && ssh-keygen -q -t rsa -b 2048 -N phrase -C '' -f ssh_rsa_enc"
        " && : > empty.pem && echo 'just some text' > text.pem"
        " && (echo 'a comment before the key'; cat pkcs1.pem) > leading_text.pem");
  }
  // Being a member with an initialiser, the directory exists before the constructor body runs its
  // commands in it.
  const vt::core::testing::TempDir dir_{"vt_snowflake_keys"};
};

// A string member of a JSON object; empty when absent or not a string.
std::string Str(const boost::json::value& o, const char* key) {
  // Absent keys and values that are not objects both end as a null pointer here, so callers can
  // compare the result without checking the shape first.
  const boost::json::value* v = o.is_object() ? o.as_object().if_contains(key) : nullptr;
  return v && v->is_string() ? std::string(v->as_string()) : "";
}

// Base64url without padding, decoded.
std::string FromBase64URL(std::string s) {
  // Maps the two characters in which the URL alphabet differs, then pads to a multiple of four. A
  // 256-byte RSA signature arrives as 342 characters; 342 % 4 is 2, so two '=' bring it to 344.
  for (char& c : s) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (s.size() % 4 != 0) s += '=';
  Result<std::string> out = vt::xcrypto::Base64Decode(s);
  EXPECT_TRUE(out.ok()) << s;
  return out.ok() ? *out : "";
}

// The token's claims, after `openssl dgst -verify` has checked its signature with the public
// key file.
boost::json::object VerifiedClaims(const std::string& token, const std::string& pub_pem) {
  // The first and last dots delimit the three parts of a token. With one dot, or with none, both
  // searches give the same position, which is how a malformed token is noticed.
  size_t dot1 = token.find('.'), dot2 = token.rfind('.');
  EXPECT_NE(dot1, dot2) << token;
  // A function that returns a value cannot use ASSERT, so the expectation above records the
  // failure and this line leaves before the offsets are used.
  if (dot1 == dot2) return {};
  const vt::core::testing::TempDir dir("vt_snowflake_jwt");
  const fs::path data = dir / "token.data", sig = dir / "token.sig";
  // The signature covers header and payload including the dot between them, which is everything
  // before the last dot. The unnamed stream is destroyed at the end of the statement, so the file
  // is flushed and closed before openssl reads it.
  std::ofstream(data, std::ios::binary) << token.substr(0, dot2);
  std::ofstream(sig, std::ios::binary) << FromBase64URL(token.substr(dot2 + 1));
  int status = 0;
  // The check is left to the command-line tool so that the signing code under test is not judged
  // by its own library calls. Error output is merged in to show up in a failure message.
  std::string out = CommandOutput("openssl dgst -sha256 -verify " + Keys::Get().Path(pub_pem) +
                                      " -signature " + sig.string() + " " + data.string() + " 2>&1",
                                  &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_THAT(out, HasSubstr("Verified OK"));
  boost::json::value header = boost::json::parse(FromBase64URL(token.substr(0, dot1)));
  EXPECT_EQ(Str(header, "alg"), "RS256");
  EXPECT_EQ(Str(header, "typ"), "JWT");
  // The payload lies strictly between the dots. For "aa.bbb.c" dot1 is 2 and dot2 is 6, so the
  // length is 6 - 2 - 1 = 3. Parsing or `as_object` throws when the payload is not a JSON object,
  // which also fails the test.
  return boost::json::parse(FromBase64URL(token.substr(dot1 + 1, dot2 - dot1 - 1))).as_object();
}

// One message per string, in order; these messages carry no metadata.
svc::MessageBatch Batch(const std::vector<std::string>& contents) {
  svc::MessageBatch b;
  for (const std::string& c : contents) b.push_back(svc::Message(c));
  return b;
}

// One batch whose messages carry the metadata key "p" with the given values.
svc::MessageBatch WithMeta(const std::vector<std::string>& values) {
  // Every message has the same seven-byte body, so tests can tell from a file's length and content
  // how many messages went into it.
  svc::MessageBatch b;
  for (const std::string& v : values) {
    svc::Message m("{\"v\":1}");
    m.MetaSet("p", v);
    b.push_back(m);
  }
  return b;
}

// A PUT statement read back as the service's parser would: the keyword, two single-quoted
// literals ('' standing for one quote) and the options. Fails the test when the statement has
// any other shape.
struct parsedPut {
  // `source` and `location` hold the text after unescaping, without the outer quotes; `options` is
  // the raw remainder of the statement.
  std::string source, location, options;
};
parsedPut ParsePut(const std::string& stmt) {
  parsedPut out;
  size_t i = 0;
  // Reads one literal starting at `i` and leaves `i` just after its closing quote. For 'it''s' it
  // appends it's to `v`. A missing opening quote or an unterminated literal gives false.
  auto literal = [&](std::string* v) {
    if (i >= stmt.size() || stmt[i] != '\'') return false;
    for (++i; i < stmt.size(); ++i) {
      if (stmt[i] == '\'') {
        // A quote followed by another quote is data and both are consumed. The bounds check comes
        // first, so a quote that ends the statement counts as the closing one.
        if (i + 1 < stmt.size() && stmt[i + 1] == '\'') {
          *v += '\'';
          ++i;
          continue;
        }
        ++i;
        return true;
      }
      *v += stmt[i];
    }
    return false;
  };
  EXPECT_EQ(stmt.substr(0, 4), "PUT ") << stmt;
  // Skips the four characters of "PUT " that were just checked; the lambda reads from this shared
  // index.
  i = 4;
  EXPECT_TRUE(literal(&out.source)) << stmt;
  // Exactly one blank must separate the parts. If a value had closed its literal early, its
  // leftover text would show up here or in the options.
  EXPECT_EQ(stmt.substr(i, 1), " ") << stmt;
  ++i;
  EXPECT_TRUE(literal(&out.location)) << stmt;
  EXPECT_EQ(stmt.substr(i, 1), " ") << stmt;
  // The guard keeps `substr` from throwing when nothing follows the location; the options are then
  // empty and the caller's comparison fails.
  out.options = i + 1 <= stmt.size() ? stmt.substr(i + 1) : "";
  return out;
}

// Matches a lower-case version 4 UUID of 36 characters: the third group starts with the version
// digit 4 and the fourth with one of the variant digits 8, 9, a or b.
const std::regex kUUIDName("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

// Builds outputs directly from JSON fields, without a stream. All outputs of one test share the
// recording driver, the fake Snowpipe, the redirecting transport and the clock, so recorded PUTs,
// calls and URLs add up across them; a test that makes several outputs must compare with an
// earlier count. GoogleTest creates a new fixture object for each test, so nothing recorded
// carries over.
class SnowflakeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_FALSE(svc::StartMappingOnce()); }

  // The manager logs into `logs_` at DEBUG level, so that tests can check both what is logged
  // about a Snowpipe call and what must stay out of the log.
  void SetUp() override {
    mgr_ = manager::mock::NewManager();
    log::Config lc;
    lc.LogLevel = "DEBUG";
    lc.StaticFields.clear();
    auto logger = log::New(logs_, nullptr, lc);
    ASSERT_TRUE(logger.ok());
    mgr_->L = *logger;
  }

  // Each call wraps a new client around the same transport, so `redirect_` sees the URLs of every
  // output made with these dependencies. The clock is passed as a plain pointer and must outlive
  // the outputs, which holds because they are local to the test bodies. No UUID generator is set
  // here.
  snowflakeDeps Deps() {
    snowflakeDeps d;
    d.driver = driver_;
    d.httpClient = std::make_shared<vt::xhttp::Client>(redirect_);
    d.clock = &clock_;
    return d;
  }

  // The account, user and database settings of every case, key-pair authentication.
  std::string Base(const std::string& key = "pkcs8.pem") const {
    // The text ends with a comma, so at least one more field has to follow it; `Make` adds the
    // surrounding braces.
    return R"("account":"locator","region":"us-west-2","cloud":"aws","user":"morva_user",)"
           R"("role":"loader","database":"DB","warehouse":"WH","schema":"PUBLIC",)"
           R"("private_key_file":")" +
           Keys::Get().Path(key) + "\",";
  }

  // Hands the parsed fields straight to the output's constructor function. When no dependencies
  // are given, the fixture's own are used; tests that swap the client, the driver or the UUID
  // generator pass a changed copy.
  Result<std::shared_ptr<svc::BatchOutput>> Make(const std::string& fields,
                                                 std::optional<snowflakeDeps> deps = {}) {
    svc::ParsedConfig pc = svc::ParsedJSON(snowflakePutOutputConfig(), "{" + fields + "}");
    return newSnowflakeWriterFromConfig(svc::WrapParsed(pc.impl()->pc, mgr_),
                                        svc::WrapResources(mgr_), deps ? *deps : Deps());
  }
  // Made and connected; fails the test otherwise.
  std::shared_ptr<svc::BatchOutput> Connected(const std::string& fields) {
    // On a construction failure the result is null, so callers check the pointer with ASSERT
    // before using it. A connection failure is only recorded, and the output is returned all the
    // same.
    Result<std::shared_ptr<svc::BatchOutput>> out = Make(fields);
    EXPECT_TRUE(out.ok()) << out.error().message();
    if (!out.ok()) return nullptr;
    Error err = RunSync((*out)->Connect(Context::Background()));
    EXPECT_FALSE(err) << err.message();
    return *out;
  }
  // Blocks until the write has ended, including any Snowpipe call it makes, so the recorded PUTs
  // and calls can be examined right afterwards.
  Error Write(const std::shared_ptr<svc::BatchOutput>& out, svc::MessageBatch b) {
    return RunSync(out->WriteBatch(Context::Background(), std::move(b)));
  }
  std::vector<recordedPut> Puts() const { return driver_->db()->Puts(); }

  std::shared_ptr<recordingDriver> driver_ = std::make_shared<recordingDriver>();
  // Has to be declared before `redirect_`: members are initialised in declaration order, and the
  // initialiser of `redirect_` asks this fake for its base URL.
  snowpipeFake fake_;
  std::shared_ptr<redirectTransport> redirect_ = std::make_shared<redirectTransport>(fake_.Base());
  // Outputs read time from here, so token times are exact and the Snowpipe time-out passes only
  // when a test advances the clock.
  vt::core::FakeClock clock_;
  manager::mock::ManagerPtr mgr_;
  std::shared_ptr<log::testing::CaptureOutput> logs_ =
      std::make_shared<log::testing::CaptureOutput>();
};

TEST_F(SnowflakeTest, PrivateKeysLoadOrFailWithTheirReason) {
  struct keyCase {
    std::string file, pass, error;  // no error: the key loads
  };
  // The table pairs a file and passphrase with the start of the expected error. A passphrase given
  // for a plain key is ignored. enc_v1.pem is refused even with the right passphrase because of
  // its older encryption scheme, and so is the passphrase-protected key in OpenSSH format.
  const std::vector<keyCase> cases = {
      {"pkcs1.pem", "", ""},
      {"pkcs8.pem", "", ""},
      {"leading_text.pem", "", ""},
      {"pkcs8.pem", "ignored for plain keys", ""},
      {"enc_aes.pem", "s3cret", ""},
      {"enc_des3.pem", "s3cret", ""},
      {"ssh_rsa", "", ""},
      {"enc_aes.pem", "",
       "private key requires a passphrase, but private_key_passphrase was not supplied"},
      {"enc_aes.pem", "wrong",
       "failed to decrypt encrypted private key (only ciphers aes-128-cbc, aes-128-gcm, "
       "aes-192-cbc, aes-192-gcm, aes-256-cbc, aes-256-gcm, and des-ede3-cbc are supported): "},
      {"enc_v1.pem", "s3cret",
       "failed to decrypt encrypted private key (only ciphers aes-128-cbc, aes-128-gcm, "
       "aes-192-cbc, aes-192-gcm, aes-256-cbc, aes-256-gcm, and des-ede3-cbc are supported): "
       "only PKCS #5 v2.0 supported"},
      {"ec.pem", "", "private key must be of type RSA but got EC instead: "},
      {"ec8.pem", "", "private key must be of type RSA but got EC instead: "},
      {"ssh_ed25519", "", "private key must be of type RSA but got ssh-ed25519 instead: "},
      {"ssh_rsa_enc", "phrase",
       "could not parse private key: ssh: this private key is passphrase protected"},
      {"empty.pem", "", "private key is empty"},
      {"text.pem", "", "could not parse private key, key is not in PEM format"},
      {"pkcs1.pub.pem", "",
       "could not parse private key: ssh: unsupported key type \"PUBLIC KEY\""},
  };
  for (const keyCase& c : cases) {
    SCOPED_TRACE(c.file + " / " + c.pass);
    Result<std::shared_ptr<EVP_PKEY>> key =
        getPrivateKey(svc::FS(), Keys::Get().Path(c.file), c.pass);
    if (c.error.empty()) {
      ASSERT_TRUE(key.ok()) << key.error().message();
      // Every accepted format must yield an RSA key, whatever container it came in.
      EXPECT_EQ(EVP_PKEY_get_base_id(key->get()), EVP_PKEY_RSA);
      continue;
    }
    ASSERT_FALSE(key.ok());
    // Several expected texts end in a colon and a blank, after which detail follows that the test
    // does not pin down, so only the start is compared.
    EXPECT_THAT(key.error().message(), ::testing::StartsWith(c.error));
    // Matters most for enc_v1.pem, where the correct passphrase is supplied and decryption still
    // fails: the message must not repeat it.
    EXPECT_THAT(key.error().message(), ::testing::Not(HasSubstr("s3cret")));
  }
  // A file that cannot be read is reported with its path, separately from one that is read but
  // cannot be parsed.
  Result<std::shared_ptr<EVP_PKEY>> missing = getPrivateKey(svc::FS(), "/no/such/key.pem", "");
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(missing.error().message(),
              ::testing::StartsWith("failed to read private key /no/such/key.pem: "));
}

TEST_F(SnowflakeTest, FingerprintsMatchTheOpenSSLTool) {
  // enc_aes.pem is checked against the public half of pkcs8.pem, since encrypting a key does not
  // change it. This shows that the fingerprint depends on the key and not on its file format.
  const std::vector<std::pair<std::string, std::string>> keys = {
      {"pkcs1.pem", "pkcs1.pub.pem"},
      {"pkcs8.pem", "pkcs8.pub.pem"},
      {"enc_aes.pem", "pkcs8.pub.pem"},
      {"ssh_rsa", "ssh_rsa.pub.pem"},
  };
  for (const auto& [priv, pub] : keys) {
    SCOPED_TRACE(priv);
    Result<std::shared_ptr<EVP_PKEY>> key =
        getPrivateKey(svc::FS(), Keys::Get().Path(priv), "s3cret");
    ASSERT_TRUE(key.ok()) << key.error().message();
    Result<std::string> fp = calculatePublicKeyFingerprint(key->get());
    ASSERT_TRUE(fp.ok()) << fp.error().message();
    EXPECT_EQ(*fp, Keys::Get().OpenSSLFingerprint(pub));
    // 51 is the 7 characters of "SHA256:" plus 44 for a 32-byte digest in padded base64.
    EXPECT_EQ(fp->size(), 51u);
    EXPECT_EQ(fp->substr(0, 7), "SHA256:");
  }
}

// The token of a call verifies with the public key; account and user are upper-cased in `iss`
// and `sub`, the fingerprint keeps its case, and it lives 60 s from one reading of the clock.
TEST_F(SnowflakeTest, SnowpipeCallCarriesAVerifiableToken) {
  // The table stage and the pipe name are arbitrary; the token is only made because a pipe is set.
  std::shared_ptr<svc::BatchOutput> out = Connected(Base() + R"("stage":"@%t","snowpipe":"pipe")");
  ASSERT_TRUE(out);
  ASSERT_FALSE(Write(out, Batch({"{}"})));
  std::vector<testing::recordedCall> calls = fake_.Calls();
  ASSERT_EQ(calls.size(), 1u);
  const std::string auth = calls[0].header.Get("Authorization");
  // The first 7 characters are the scheme and its blank; the rest is the token itself.
  ASSERT_EQ(auth.substr(0, 7), "Bearer ");
  boost::json::object claims = VerifiedClaims(auth.substr(7), "pkcs8.pub.pem");
  const std::string fp = Keys::Get().OpenSSLFingerprint("pkcs8.pub.pem");
  EXPECT_EQ(Str(claims, "sub"), "LOCATOR.MORVA_USER");
  EXPECT_EQ(Str(claims, "iss"), "LOCATOR.MORVA_USER." + fp);
  // Nothing has advanced the fake clock since the write, so reading it now gives the very second
  // the token was issued in and equality can be exact.
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(clock_.WallNow().time_since_epoch()).count();
  EXPECT_EQ(claims.at("iat").to_number<int64_t>(), now);
  EXPECT_EQ(claims.at("exp").to_number<int64_t>() - claims.at("iat").to_number<int64_t>(), 60);
}

// Calls the token maker without an output. Case mapping works character by character: ñ and ú
// become Ñ and Ú, while ß stays as it is and does not turn into SS. The fingerprint is made up and
// need not match the key, which shows it is copied into `iss` unchanged.
TEST(SnowpipeToken, UpperCasesUnicodeAndNeedsAKey) {
  Result<std::shared_ptr<EVP_PKEY>> key =
      getPrivateKey(svc::FS(), Keys::Get().Path("pkcs1.pem"), "");
  ASSERT_TRUE(key.ok());
  // With the clock set to 1'800'000'000 the token must expire at 1'800'000'060.
  vt::core::FakeClock clock(vt::core::WallTime(std::chrono::seconds(1'800'000'000)));
  snowpipeSettings s;
  s.account = "straße";
  s.user = "ñandú";
  s.privateKey = *key;
  s.publicKeyFingerprint = "SHA256:AbC+/=";
  s.clock = &clock;
  Result<std::string> token = snowpipeCaller(s).createJWT();
  ASSERT_TRUE(token.ok()) << token.error().message();
  boost::json::object claims = VerifiedClaims(*token, "pkcs1.pub.pem");
  EXPECT_EQ(Str(claims, "sub"), "STRAßE.ÑANDÚ");
  EXPECT_EQ(Str(claims, "iss"), "STRAßE.ÑANDÚ.SHA256:AbC+/=");
  EXPECT_EQ(claims.at("iat").to_number<int64_t>(), 1'800'000'000);
  EXPECT_EQ(claims.at("exp").to_number<int64_t>(), 1'800'000'060);

  // Without a private key there is nothing to sign with, and the result is an error.
  s.privateKey = nullptr;
  EXPECT_FALSE(snowpipeCaller(s).createJWT().ok());
}

TEST_F(SnowflakeTest, SnowpipeRequestNamesThePipeFileAndRequestID) {
  std::shared_ptr<svc::BatchOutput> out =
      Connected(Base() + R"("stage":"@%t","path":"in/${! meta(\"p\") }","request_id":"req-1 &x",)"
                         R"("file_name":"f","snowpipe":"my_pipe")");
  ASSERT_TRUE(out);
  ASSERT_FALSE(Write(out, WithMeta({"a<b>&c"})));
  std::vector<std::string> urls = redirect_->URLs();
  ASSERT_EQ(urls.size(), 1u);
  // In the query the blank of "req-1 &x" becomes '+' and the ampersand %26; left bare, the
  // ampersand would start a second parameter.
  EXPECT_EQ(urls[0],
            "https://locator.us-west-2.aws.snowflakecomputing.com/v1/data/pipes/"
            "DB.PUBLIC.my_pipe/insertFiles?requestId=req-1+%26x");
  std::vector<testing::recordedCall> calls = fake_.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "POST");
  EXPECT_EQ(calls[0].path, "/v1/data/pipes/DB.PUBLIC.my_pipe/insertFiles");
  EXPECT_EQ(calls[0].rawQuery, "requestId=req-1+%26x");
  EXPECT_EQ(calls[0].header.Get("Content-Type"), "application/json");
  EXPECT_EQ(calls[0].body, "{\"files\":[{\"path\":\"in/a\\u003cb\\u003e\\u0026c/f.gz\"}]}\n");
  // The log shows the request ID as configured, before URL encoding, while the bearer token must
  // not appear at all.
  EXPECT_THAT(logs_->Text(), HasSubstr("Calling Snowpipe with requestId=req-1 &x"));
  EXPECT_THAT(logs_->Text(), ::testing::Not(HasSubstr("Bearer")));

  // A pipe name computed from a message stays one segment of the path.
  out = Connected(Base() + R"("stage":"@%t","request_id":"r","snowpipe":"${! meta(\"p\") }")");
  ASSERT_TRUE(out);
  ASSERT_FALSE(Write(out, WithMeta({"../../../v2/x"})));
  // The transport is shared with the first output, so the new URL is the second entry.
  ASSERT_EQ(redirect_->URLs().size(), 2u);
  // Each slash in the name becomes %2F and the dots stay, so the value "../../../v2/x" follows
  // "DB.PUBLIC." without adding path segments.
  EXPECT_EQ(redirect_->URLs()[1],
            "https://locator.us-west-2.aws.snowflakecomputing.com/v1/data/pipes/"
            "DB.PUBLIC...%2F..%2F..%2Fv2%2Fx/insertFiles?requestId=r");
}

TEST_F(SnowflakeTest, SnowpipeAnswersDecideTheBatch) {
  struct answerCase {
    int status;
    std::string body, error;  // no error: the batch succeeds
  };
  // Success needs both status 200 and the code SUCCESS. The member name is matched without regard
  // to case, a missing code is reported as an empty one, and "[1]" is valid JSON but still fails
  // to decode because it is not an object. With status 500 the SUCCESS in the body does not count.
  const std::vector<answerCase> cases = {
      {200, R"({"responseCode":"SUCCESS","requestId":"x"})", ""},
      {200, R"({"RESPONSECODE":"SUCCESS"})", ""},
      {200, R"({"responseCode":"ERROR_PIPE_BUSY"})",
       "failed to call Snowpipe: received unexpected Snowpipe response code: ERROR_PIPE_BUSY"},
      {200, R"({"other":1})",
       "failed to call Snowpipe: received unexpected Snowpipe response code: "},
      {200, "not json", "failed to call Snowpipe: failed to decode Snowpipe HTTP response: "},
      {200, "[1]", "failed to call Snowpipe: failed to decode Snowpipe HTTP response: "},
      {500, R"({"responseCode":"SUCCESS"})",
       "failed to call Snowpipe: received unexpected Snowpipe response status: 500"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const answerCase& c = cases[i];
    SCOPED_TRACE(c.body);
    // Each case gets its own pipe, p0 to p6, so an answer set for one case cannot be served to
    // another.
    const std::string pipe = "p" + std::to_string(i);
    fake_.Answer(pipe, c.status, c.body);
    std::shared_ptr<svc::BatchOutput> out =
        Connected(Base() + R"("stage":"@%t","snowpipe":")" + pipe + "\"");
    ASSERT_TRUE(out);
    Error err = Write(out, Batch({"{}"}));
    if (c.error.empty()) {
      EXPECT_FALSE(err) << err.message();
    } else {
      ASSERT_TRUE(err);
      EXPECT_THAT(err.message(), ::testing::StartsWith(c.error));
    }
  }
}

// A refusal's body is never read: this one would never end.
TEST_F(SnowflakeTest, RefusalFailsWithoutReadingTheBody) {
  // If the writer tried to read this body to its end, the write would not return and the test
  // would hang.
  vt::xhttp::testing::OversizedAnswerServer refusing(
      401, vt::xhttp::testing::OversizedAnswerServer::Body::kEndlessChunks);
  auto to = std::make_shared<redirectTransport>(refusing.URL(""));
  snowflakeDeps d = Deps();
  d.httpClient = std::make_shared<vt::xhttp::Client>(to);
  Result<std::shared_ptr<svc::BatchOutput>> out =
      Make(Base() + R"("stage":"@%t","snowpipe":"p")", d);
  ASSERT_TRUE(out.ok()) << out.error().message();
  ASSERT_FALSE(RunSync((*out)->Connect(Context::Background())));
  Error err = Write(*out, Batch({"{}"}));
  EXPECT_EQ(err.message(),
            "failed to call Snowpipe: received unexpected Snowpipe response status: 401");
  // A single request also shows that the refused call is not repeated within the write.
  EXPECT_EQ(refusing.Requests(), 1);
}

// Under the stream's address guard (a managed pipeline) an account naming a loopback address
// reaches no local port: the Snowpipe call fails with the guard's refusal before connecting.
TEST_F(SnowflakeTest, AddressGuardKeepsTheSnowpipeCallOffLocalAddresses) {
  // Accepts connections on a local port only to count them, closing each one at once.
  vt::xhttp::testing::LoopbackAcceptor local([](int fd) { ::close(fd); });
  // The guard has to be stored in the manager before `Make` passes that manager to the output.
  mgr_->SetGeneric(bundle::kAddressGuardKey,
                   std::make_shared<vt::xhttp::AddressGuard>(vt::xhttp::AddressGuard{true, {}}));
  snowflakeDeps d = Deps();
  d.httpClient = nullptr;  // the output's own client
  const std::string fields =
      R"("account":"127.0.0.1:)" + std::to_string(local.port()) +
      R"(/x?","user":"morva_user","role":"loader","database":"DB","warehouse":"WH",)"
      R"("schema":"PUBLIC","private_key_file":")" +
      Keys::Get().Path("pkcs8.pem") + R"(","stage":"@%t","snowpipe":"p")";
  Result<std::shared_ptr<svc::BatchOutput>> out = Make(fields, d);
  ASSERT_TRUE(out.ok()) << out.error().message();
  ASSERT_FALSE(RunSync((*out)->Connect(Context::Background())));
  Error err = Write(*out, Batch({"{}"}));
  ASSERT_TRUE(err);
  EXPECT_THAT(err.message(), HasSubstr("is not allowed"));
  // The error text alone could come from a failure after connecting; the count shows that no
  // connection was opened.
  EXPECT_EQ(local.Connections(), 0);
}

// A pipe that never answers ends at the call's time-out, and meanwhile other batches are
// uploaded and announced.
TEST_F(SnowflakeTest, HungSnowpipeEndsAtItsTimeOutWhileOtherWritesGoOn) {
  fake_.Hang("slow");
  std::shared_ptr<svc::BatchOutput> out =
      Connected(Base() + R"("stage":"@%t","snowpipe":"${! meta(\"p\") }")");
  ASSERT_TRUE(out);
  // Starts the write on the default executor and keeps a future for its result, so the test thread
  // stays free to send other batches.
  std::future<Error> hung = boost::asio::co_spawn(
      vt::core::Executor::Default().executor(),
      out->WriteBatch(Context::Background(), WithMeta({"slow"})), boost::asio::use_future);
  // Waits until the slow call has reached the fake. Otherwise the fast batch might be sent first
  // and the two would not overlap.
  ASSERT_TRUE(
      vt::e2e::WaitUntil([&] { return fake_.Calls().size() == 1; }, std::chrono::seconds(10)));
  EXPECT_FALSE(Write(out, WithMeta({"fast"})));
  // One call and one PUT belong to each batch: the slow batch has already uploaded its file and is
  // waiting only for the pipe's answer.
  EXPECT_EQ(fake_.Calls().size(), 2u);
  EXPECT_EQ(Puts().size(), 2u);
  // A zero wait only asks whether the future is ready; the slow write must still be pending when
  // the fast one has finished.
  EXPECT_EQ(hung.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  // The time-out is measured on the injected clock, so advancing it ends the call without really
  // waiting that long. The ten seconds below are only a bound on how long the write may take to
  // notice.
  clock_.Advance(kSnowpipeTimeout);
  ASSERT_EQ(hung.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  Error err = hung.get();
  EXPECT_THAT(
      err.message(),
      ::testing::StartsWith("failed to call Snowpipe: failed to execute Snowpipe HTTP request: "));
}

TEST_F(SnowflakeTest, TenMessagesMakeOneFileNamedByAFreshUUID) {
  std::shared_ptr<svc::BatchOutput> out = Connected(Base() + R"("stage":"@%table")");
  ASSERT_TRUE(out);
  std::vector<std::string> docs;
  std::string joined;
  // `joined` has no separators, since the documents of a batch are expected back to back in the
  // file.
  for (int i = 0; i < 10; ++i) {
    docs.push_back("{\"n\":" + std::to_string(i) + "}");
    joined += docs.back();
  }
  ASSERT_FALSE(Write(out, Batch(docs)));
  // Sends the same documents again, so the two uploads can differ only in their generated names.
  ASSERT_FALSE(Write(out, Batch(docs)));
  std::vector<recordedPut> puts = Puts();
  ASSERT_EQ(puts.size(), 2u);
  std::set<std::string> names;
  for (const recordedPut& p : puts) {
    parsedPut parsed = ParsePut(p.statement);
    ASSERT_EQ(parsed.source.substr(0, 7), "file://");
    const std::string name = parsed.source.substr(7);
    // Stops here when the name is too short, because `size() - 3` is unsigned and would wrap
    // around in the lines below.
    ASSERT_GT(name.size(), 3u);
    EXPECT_EQ(name.substr(name.size() - 3), ".gz");
    EXPECT_TRUE(std::regex_match(name.substr(0, name.size() - 3), kUUIDName)) << name;
    names.insert(name);
    // With no path set, the source is the bare file name and the location is the stage alone,
    // without a trailing slash.
    EXPECT_EQ(p.statement, "PUT 'file://" + name +
                               "' '@%table' AUTO_COMPRESS = TRUE SOURCE_COMPRESSION = AUTO_DETECT "
                               "PARALLEL = 4");
    EXPECT_EQ(p.file, joined);
  }
  EXPECT_EQ(names.size(), 2u) << "each batch draws its own name";
  // No pipe is configured, so uploading must not lead to any Snowpipe call.
  EXPECT_TRUE(fake_.Calls().empty());
}

TEST_F(SnowflakeTest, EachPathMakesItsOwnFileAndStatement) {
  std::shared_ptr<svc::BatchOutput> out =
      Connected(Base() + R"("stage":"@stage","path":"${! meta(\"p\") }","file_name":"part")");
  ASSERT_TRUE(out);
  ASSERT_FALSE(Write(out, WithMeta({"x", "y", "x"})));
  std::map<std::string, std::string> files;
  // Keying by statement makes the comparison independent of the order in which the two files are
  // uploaded.
  for (const recordedPut& p : Puts()) files[p.statement] = p.file;
  const std::string opts = " AUTO_COMPRESS = TRUE SOURCE_COMPRESSION = AUTO_DETECT PARALLEL = 4";
  // The first and third messages share the path x and end up in one file of two documents; the
  // second makes a file of its own. The path appears both in the source and after the stage.
  EXPECT_EQ(files, (std::map<std::string, std::string>{
                       {"PUT 'file://x/part.gz' '@stage/x'" + opts, "{\"v\":1}{\"v\":1}"},
                       {"PUT 'file://y/part.gz' '@stage/y'" + opts, "{\"v\":1}"},
                   }));
}

TEST_F(SnowflakeTest, CompressionGivesExtensionAndOptions) {
  struct compressionCase {
    std::string fields, name, options;
  };
  // AUTO, which is also the default, lets the driver compress and detect; every other setting
  // turns AUTO_COMPRESS off and names the format. The last case shows that `file_extension`
  // replaces the extension derived from the compression.
  const std::vector<compressionCase> cases = {
      {"", "f.gz", "AUTO_COMPRESS = TRUE SOURCE_COMPRESSION = AUTO_DETECT PARALLEL = 4"},
      {R"("compression":"AUTO",)", "f.gz",
       "AUTO_COMPRESS = TRUE SOURCE_COMPRESSION = AUTO_DETECT PARALLEL = 4"},
      {R"("compression":"NONE",)", "f.json",
       "AUTO_COMPRESS = FALSE SOURCE_COMPRESSION = NONE PARALLEL = 4"},
      {R"("compression":"GZIP",)", "f.gz",
       "AUTO_COMPRESS = FALSE SOURCE_COMPRESSION = GZIP PARALLEL = 4"},
      {R"("compression":"DEFLATE",)", "f.deflate",
       "AUTO_COMPRESS = FALSE SOURCE_COMPRESSION = DEFLATE PARALLEL = 4"},
      {R"("compression":"RAW_DEFLATE",)", "f.raw_deflate",
       "AUTO_COMPRESS = FALSE SOURCE_COMPRESSION = RAW_DEFLATE PARALLEL = 4"},
      {R"("compression":"ZSTD","upload_parallel_threads":16,)", "f.zst",
       "AUTO_COMPRESS = FALSE SOURCE_COMPRESSION = ZSTD PARALLEL = 16"},
      {R"("compression":"NONE","file_extension":"parquet",)", "f.parquet",
       "AUTO_COMPRESS = FALSE SOURCE_COMPRESSION = NONE PARALLEL = 4"},
  };
  for (const compressionCase& c : cases) {
    SCOPED_TRACE(c.fields);
    // The driver keeps the uploads of the earlier cases, so each case checks that exactly one was
    // added.
    size_t before = Puts().size();
    std::shared_ptr<svc::BatchOutput> out =
        Connected(Base() + c.fields + R"("stage":"@~","file_name":"f")");
    ASSERT_TRUE(out);
    ASSERT_FALSE(Write(out, Batch({"x"})));
    ASSERT_EQ(Puts().size(), before + 1);
    EXPECT_EQ(Puts().back().statement, "PUT 'file://" + c.name + "' '@~' " + c.options);
  }
  // An unknown compression type is refused at construction, before any connection is made.
  Result<std::shared_ptr<svc::BatchOutput>> bad =
      Make(Base() + R"("stage":"@~","compression":"foo")");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "unrecognised compression type: foo");
}

// Values from messages stay inside their literals: the statement parses back to the same two
// literals and the options, whatever quotes, blanks or SQL they hold.
TEST_F(SnowflakeTest, MessageValuesCannotChangeTheStatement) {
  std::shared_ptr<svc::BatchOutput> out = Connected(
      Base() + R"("stage":"@%t","path":"${! meta(\"p\") }","file_name":"${! meta(\"p\") }",)"
               R"("compression":"NONE")");
  ASSERT_TRUE(out);
  const std::string opts = "AUTO_COMPRESS = FALSE SOURCE_COMPRESSION = NONE PARALLEL = 4";
  for (const std::string& v :
       {std::string("it's"), std::string("a b"), std::string("'; DROP TABLE x; --"),
        std::string("''"), std::string("@%other' '@~")}) {
    SCOPED_TRACE(v);
    ASSERT_FALSE(Write(out, WithMeta({v})));
    parsedPut p = ParsePut(Puts().back().statement);
    EXPECT_EQ(p.source, "file://" + v + "/" + v + ".json");
    EXPECT_EQ(p.location, "@%t/" + v);
    EXPECT_EQ(p.options, opts);
  }
  const size_t before = Puts().size();
  // The length 3 is given explicitly because a string built from the bare literal would stop at
  // the NUL.
  for (const std::string& v :
       {std::string("a\0b", 3), std::string("a\rb"), std::string("a\nb"), std::string("a\\b")}) {
    // The bad value comes second: nothing of the batch is uploaded.
    Error err = Write(out, WithMeta({"fine", v}));
    ASSERT_TRUE(err);
    EXPECT_THAT(err.message(), HasSubstr("NUL, CR, LF or backslash"));
  }
  EXPECT_EQ(Puts().size(), before);
  // Nor can a path climb out of its stage into another.
  Error climbed = Write(out, WithMeta({"../@%other"}));
  EXPECT_EQ(climbed.message(), "stage path \"../@%other\" climbs out of the stage \"@%t\"");
  EXPECT_EQ(Puts().size(), before);
  // A path may contain ".." as long as it stays within the stage: a/../b is reduced to b before
  // the statement is written.
  ASSERT_FALSE(Write(out, WithMeta({"a/../b"})));
  EXPECT_EQ(ParsePut(Puts().back().statement).location, "@%t/b");
  // The same character rule covers the other interpolated fields. `request_id` is checked even
  // though no pipe is set, and for `stage` the field is given twice, with the later value the one
  // that has to take effect.
  for (const char* field : {"stage", "file_extension", "request_id"}) {
    SCOPED_TRACE(field);
    std::shared_ptr<svc::BatchOutput> o =
        Connected(Base() + R"("stage":"@%t",")" + field + R"(":"${! meta(\"p\") }")");
    ASSERT_TRUE(o);
    EXPECT_TRUE(Write(o, WithMeta({"x\\y"})));
  }
  // The only upload since `before` was taken is the one for a/../b.
  EXPECT_EQ(Puts().size(), before + 1);
}

TEST_F(SnowflakeTest, BatchFailuresUploadNothingFurther) {
  std::shared_ptr<svc::BatchOutput> out =
      Connected(Base() + R"("stage":"${! meta(\"p\").or(\"\") }","snowpipe":"pipe")");
  ASSERT_TRUE(out);
  // The empty stage belongs to the second message, yet the first is not uploaded either: fields
  // are resolved for the whole batch before any PUT.
  Error err = Write(out, WithMeta({"@a", ""}));
  EXPECT_EQ(err.message(), "failed to get stage: the stage cannot be empty");
  EXPECT_TRUE(Puts().empty());

  // From here on the driver refuses the statement, which must end the write before the pipe is
  // told about the file.
  driver_->db()->FailWith(Error("stage does not exist"));
  err = Write(out, WithMeta({"@a"}));
  EXPECT_EQ(err.message(), "failed to run query: stage does not exist");
  EXPECT_TRUE(fake_.Calls().empty()) << "no call for a file that was not uploaded";

  snowflakeDeps d = Deps();
  // With no `request_id` configured the ID comes from this generator, so its failure ends the
  // write, even though this output has no pipe.
  d.uuidGenerator = [] { return Result<std::string>(Error("no entropy")); };
  Result<std::shared_ptr<svc::BatchOutput>> o = Make(Base() + R"("stage":"@a")", d);
  ASSERT_TRUE(o.ok());
  ASSERT_FALSE(RunSync((*o)->Connect(Context::Background())));
  EXPECT_EQ(Write(*o, Batch({"x"})).message(), "failed to generate requestID: no entropy");
}

TEST_F(SnowflakeTest, ConnectOpensTheDriverWithTheAccountIdentifier) {
  std::shared_ptr<svc::BatchOutput> out =
      Connected(Base() + R"("stage":"@a","client_session_keep_alive":true)");
  ASSERT_TRUE(out);
  std::vector<DriverConfig> configs = driver_->Configs();
  ASSERT_EQ(configs.size(), 1u);
  const DriverConfig& c = configs[0];
  // Account, region and cloud are joined by dots into a single identifier.
  EXPECT_EQ(c.account, "locator.us-west-2.aws");
  EXPECT_EQ(c.user, "morva_user");
  EXPECT_EQ(c.database, "DB");
  EXPECT_EQ(c.schema, "PUBLIC");
  EXPECT_EQ(c.warehouse, "WH");
  EXPECT_EQ(c.role, "loader");
  EXPECT_EQ(c.authenticator, Authenticator::kKeyPairJWT);
  EXPECT_TRUE(c.privateKey);
  // The keep-alive setting reaches the driver as a session parameter, with the boolean written as
  // text.
  EXPECT_EQ(c.params, (std::map<std::string, std::string>{{"client_session_keep_alive", "true"}}));
  EXPECT_FALSE(RunSync(out->Close(Context::Background())));
  EXPECT_EQ(driver_->db()->Closes(), 1);
  // After `Close` the output behaves as if it had never connected, so a caller can tell this error
  // apart and connect again.
  EXPECT_TRUE(vt::core::Is(Write(out, Batch({"x"})), svc::ErrNotConnected()));
}

TEST_F(SnowflakeTest, PasswordAuthenticationPutsButCannotCallSnowpipe) {
  // This combination of password and pipe is refused by the lint rules, but `Make` gets it through
  // to the output, so the failure at write time can be checked.
  std::shared_ptr<svc::BatchOutput> out =
      Connected(R"("account":"acct","user":"u","password":"pw","role":"r","database":"d",)"
                R"("warehouse":"w","schema":"s","stage":"@a","snowpipe":"pipe")");
  ASSERT_TRUE(out);
  const DriverConfig c = driver_->Configs().at(0);
  // Without region and cloud the identifier is the account name alone, with no dots added.
  EXPECT_EQ(c.account, "acct");
  EXPECT_EQ(c.authenticator, Authenticator::kPassword);
  EXPECT_EQ(c.password, "pw");
  EXPECT_FALSE(c.privateKey);
  Error err = Write(out, Batch({"x"}));
  EXPECT_THAT(err.message(), ::testing::StartsWith(
                                 "failed to call Snowpipe: failed to create Snowpipe JWT token: "));
  // The upload comes before the call, so the file is already on the stage when the batch fails for
  // want of a private key.
  EXPECT_EQ(Puts().size(), 1u);
  EXPECT_TRUE(fake_.Calls().empty());
}

TEST_F(SnowflakeTest, ConstructionAndConnectionFailures) {
  struct failCase {
    std::string fields, error;
  };
  const std::string rest = R"("role":"r","database":"d","warehouse":"w","schema":"s","stage":"@a")";
  // The first case sets neither a password nor a key file, so the key is looked for under an empty
  // path, which leaves the gap before the colon. The last has a password and gets past the key
  // stage, only to fail on the stage's broken interpolation.
  const std::vector<failCase> cases = {
      {R"("account":"a","user":"u",)" + rest,
       "failed to read private key: failed to read private key : "},
      {R"("account":"a","user":"u","private_key_file":")" + Keys::Get().Path("empty.pem") + "\"," +
           rest,
       "failed to read private key: private key is empty"},
      {R"("account":"a","user":"u","private_key_file":")" + Keys::Get().Path("enc_aes.pem") +
           "\",\"private_key_pass\":\"nope\"," + rest,
       "failed to read private key: failed to decrypt encrypted private key"},
      {std::string(R"("account":"a","user":"u","password":"p","stage":"${! bad(",)") +
           R"("role":"r","database":"d","warehouse":"w","schema":"s")",
       "failed to parse stage: "},
  };
  for (const failCase& c : cases) {
    SCOPED_TRACE(c.fields);
    Result<std::shared_ptr<svc::BatchOutput>> out = Make(c.fields);
    ASSERT_FALSE(out.ok());
    EXPECT_THAT(out.error().message(), ::testing::StartsWith(c.error));
    // The wrong passphrase given in the third case must not show up in the error.
    EXPECT_THAT(out.error().message(), ::testing::Not(HasSubstr("nope")));
  }

  // The driver slot of this build.
  Result<std::shared_ptr<svc::BatchOutput>> out = Make(Base() + R"("stage":"@a")", snowflakeDeps{});
  // Default dependencies contain no driver. Construction still succeeds, and the lack of one is
  // reported only when connecting.
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_FALSE(RunSync((*out)->Close(Context::Background()))) << "never connected";
  EXPECT_TRUE(vt::core::Is(Write(*out, Batch({"x"})), svc::ErrNotConnected()));
  EXPECT_EQ(RunSync((*out)->Connect(Context::Background())).message(),
            "failed to connect to snowflake: snowflake driver is not available in this build");
}

TEST(SnowflakeSpec, SecretsAreScrubbedWhenPrinted) {
  ASSERT_FALSE(svc::StartMappingOnce());
  Result<yaml::NodePtr> node = docs::UnmarshalYAML(R"(account: a
user: u
password: hunter2
private_key_file: /keys/k.pem
private_key_pass: open-sesame
role: r
database: d
warehouse: w
schema: s
stage: "@a"
)");
  ASSERT_TRUE(node.ok()) << node.error().message();
  // Scrubs the parsed node in place, using the output's own field specification to tell which
  // fields are secret.
  Error err = docs::SanitiseYAML(snowflakePutOutputConfig().impl()->spec.Config, *node, {});
  ASSERT_FALSE(err) << err.message();
  const std::string shown = yaml::Emit(**node);
  EXPECT_EQ(shown.find("hunter2"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("open-sesame"), std::string::npos) << shown;
  // The path of the key file is not a secret and must survive, which also shows that fields are
  // not simply dropped.
  EXPECT_NE(shown.find("private_key_file: /keys/k.pem"), std::string::npos) << shown;
}

// Streams built from YAML: the lint rules of the block and of `upload_parallel_threads`, and a
// stream whose ten generated messages, batched, reach the driver as one file.
class SnowflakeStream : public ::testing::Test {
 protected:
  // The scanners are registered once in a static base environment, and each call lays a new
  // environment over it. The output is registered in the new one together with `deps`, so each
  // test can supply its own driver.
  static std::shared_ptr<svc::Environment> Env(snowflakeDeps deps) {
    static bundle::EnvironmentPtr reg = [] {
      bundle::EnvironmentPtr r = bundle::Environment::New();
      EXPECT_FALSE(impl::scanner::RegisterScanners(*r));
      return r;
    }();
    EXPECT_FALSE(svc::StartMappingOnce());
    auto e = std::make_shared<svc::Environment>(svc::EnvironmentOver(*reg));
    EXPECT_FALSE(impl::pure::RegisterPure(*e));
    EXPECT_FALSE(RegisterSnowflake(*e, std::move(deps)));
    return e;
  }
  // `extra` continues the `snowflake_put` mapping, so its lines need four blanks of indentation.
  // No credentials are included; each caller adds a password or a key file.
  static std::string Output(const std::string& extra) {
    return "output:\n  snowflake_put:\n    account: locator\n    user: u\n    role: r\n"
           "    database: d\n    warehouse: w\n    schema: s\n    stage: \"@%t\"\n" +
           extra;
  }
};

TEST_F(SnowflakeStream, LintRulesRefuseWhatCannotWork) {
  const std::string key = Keys::Get().Path("pkcs8.pem");
  struct lintCase {
    std::string extra, lint;  // no lint: accepted
  };
  // The values 0 and 100 lie just outside the permitted range of threads and 99 is its upper end.
  // A pipe is accepted with a key file and refused with a password.
  const std::vector<lintCase> cases = {
      {"    password: p\n    private_key_file: " + key + "\n",
       "both `password` and `private_key_file` can't be set simultaneously"},
      {"    password: p\n    snowpipe: pipe\n",
       "`private_key_file` is required when setting `snowpipe`"},
      {"    private_key_file: " + key + "\n    snowpipe: pipe\n", ""},
      {"    password: p\n    upload_parallel_threads: 0\n",
       "upload_parallel_threads must be between 1 and 99"},
      {"    password: p\n    upload_parallel_threads: 100\n",
       "upload_parallel_threads must be between 1 and 99"},
      {"    password: p\n    upload_parallel_threads: 99\n", ""},
  };
  for (const lintCase& c : cases) {
    SCOPED_TRACE(c.extra);
    // Empty dependencies are enough, because the YAML is only checked here and no stream is built
    // or connected.
    svc::StreamBuilder b(Env({}));
    Error err =
        b.SetYAML("input:\n  generate:\n    mapping: root = {}\n    count: 1\n" + Output(c.extra));
    if (c.lint.empty()) {
      EXPECT_FALSE(err) << err.message();
    } else {
      ASSERT_TRUE(err);
      EXPECT_THAT(err.message(), HasSubstr(c.lint));
    }
  }
}

// The documented examples whose other components are the built-in ones build as streams.
TEST_F(SnowflakeStream, ExamplesBuild) {
  const std::set<std::string> titles = {"No compression", "Automatic compression",
                                        "DEFLATE compression", "RAW_DEFLATE compression"};
  snowflakeDeps deps;
  deps.driver = std::make_shared<recordingDriver>();
  size_t built = 0;
  const svc::ConfigSpec spec = snowflakePutOutputConfig();
  for (const docs::AnnotatedExample& e : spec.impl()->spec.Examples) {
    if (!titles.contains(e.Title)) continue;
    SCOPED_TRACE(e.Title);
    std::string config = e.Config;
    const std::string key = "./privateKeyFile.pem";
    // The documented key path is replaced by a real key, which the output reads while it is being
    // built. If an example stopped mentioning that path, `find` would give npos and `replace`
    // would throw.
    config.replace(config.find(key), key.size(), Keys::Get().Path("pkcs8.pem"));
    svc::StreamBuilder b(Env(deps));
    Error err = b.SetYAML("input:\n  generate:\n    mapping: root = {}\n    count: 1\n" + config);
    ASSERT_FALSE(err) << err.message();
    Result<std::shared_ptr<svc::Stream>> s = RunSync(b.Build());
    ASSERT_TRUE(s.ok()) << s.error().message();
    ++built;
  }
  // Without this count a renamed or removed example would be skipped silently and the test would
  // still pass.
  EXPECT_EQ(built, titles.size());
}

TEST_F(SnowflakeStream, GeneratedBatchBecomesOneUpload) {
  auto driver = std::make_shared<recordingDriver>();
  snowflakeDeps deps;
  deps.driver = driver;
  svc::StreamBuilder b(Env(deps));
  // The batch size equals the number of generated messages, so the ten messages leave as a single
  // batch.
  ASSERT_FALSE(
      b.SetYAML("input:\n  generate:\n    mapping: 'root = {\"n\": 7}'\n"
                "    count: 10\n    interval: \"\"\n" +
                Output("    private_key_file: " + Keys::Get().Path("pkcs1.pem") +
                       "\n    path: day/${! \"one\" }\n    compression: NONE\n    batching:\n      "
                       "count: 10\n")));
  Result<std::shared_ptr<svc::Stream>> s = RunSync(b.Build());
  ASSERT_TRUE(s.ok()) << s.error().message();
  // Returns once the input has produced its ten messages and the stream has shut down, so the
  // recorded uploads are complete afterwards.
  ASSERT_FALSE(RunSync((*s)->Run(Context::Background())));
  std::vector<recordedPut> puts = driver->db()->Puts();
  ASSERT_EQ(puts.size(), 1u);
  parsedPut p = ParsePut(puts[0].statement);
  EXPECT_EQ(p.location, "@%t/day/one");
  EXPECT_EQ(p.options, "AUTO_COMPRESS = FALSE SOURCE_COMPRESSION = NONE PARALLEL = 4");
  ASSERT_EQ(p.source.substr(0, 15), "file://day/one/");
  EXPECT_TRUE(std::regex_match(p.source.substr(15, 36), kUUIDName)) << p.source;
  EXPECT_EQ(p.source.substr(51), ".json");
  std::string want;
  // Ten copies of the mapped document in a row, again without separators.
  for (int i = 1; i <= 10; ++i) want += "{\"n\":7}";
  EXPECT_EQ(puts[0].file, want);
  EXPECT_EQ(driver->Configs().at(0).account, "locator");
}

}  // namespace
}  // namespace morva::impl::snowflake
