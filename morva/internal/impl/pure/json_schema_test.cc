/*
 * Exercises the JSON schema processor from construction to its verdict on messages. The fixture
 * turns a schema, or a path to one, into processor configuration, and the tests then either
 * inspect the construction error or send batches through and compare the outcome. Schemas come
 * inline, from files in a scratch directory, from the installed draft test suite and from a local
 * TLS server. The schema is fetched while the processor is built, so the environment and the
 * manager have to be set up before the fixture's helpers are called.
 */
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "morva/internal/component/test_util.h"
#include "morva/internal/impl/pure/parse_test_peers.h"
#include "morva/internal/impl/pure/processor_json_schema.h"
#include "morva/internal/impl/pure/test_util.h"
#include "morva/internal/manager/mock/manager.h"
#include "morva/internal/value/json.h"
#include "pkg/core/executor.h"
#include "pkg/core/test_temp_dir.h"
#include "pkg/xhttp/address_guard.h"

namespace morva::impl::pure {
namespace {

namespace fs = std::filesystem;
using testing::Conf;

// Four rules that the tests can break one at a time: a required key, a string type, a lower bound
// of 0 and no further properties. It is passed inline and also written to disk to be loaded by
// path.
const char* const kPerson =
    R"({"type":"object","required":["firstName"],)"
    R"("properties":{"firstName":{"type":"string"},)"
    R"("age":{"type":"integer","minimum":0}},"additionalProperties":false})";

// googletest builds a new fixture object for each test, so what one test stores in the manager or
// writes to the scratch directory does not reach the next.
class JSONSchemaTest : public ::testing::Test {
 protected:
  // Goes through encoded JSON, so quotes and backslashes inside a schema are escaped by the
  // encoder and not by the test. The result is returned unchecked because several tests want the
  // construction error itself.
  vt::core::Result<component::processor::V1Ptr> Make(const value::Value& conf) {
    auto text = value::EncodeJSON(conf);
    return NewJSONSchemaProcessor(Conf(JSONSchemaProcessorSpec(), *text), mgr);
  }
  vt::core::Result<component::processor::V1Ptr> Inline(const std::string& schema) {
    value::Object o;
    o.emplace(value::Bytes("schema"), value::Value::String(schema));
    return Make(value::Value::MakeObject(std::move(o)));
  }
  // An empty schema leaves the field out of the configuration altogether, so a path-only case does
  // not also configure an inline schema.
  vt::core::Result<component::processor::V1Ptr> ByPath(const std::string& path,
                                                       const std::string& schema = "") {
    value::Object o;
    o.emplace(value::Bytes("schema_path"), value::Value::String(path));
    if (!schema.empty()) o.emplace(value::Bytes("schema"), value::Value::String(schema));
    return Make(value::Value::MakeObject(std::move(o)));
  }
  manager::mock::ManagerPtr mgr = manager::mock::NewManager();
  const vt::core::testing::TempDir scratch_{"json_schema_test"};
};

TEST_F(JSONSchemaTest, ViolationsBecomeOneLineEach) {
  auto p = Inline(kPerson);
  ASSERT_TRUE(p.ok()) << p.error().message();
  // The doubled blanks and the space after the brace would be lost if a passing message were
  // parsed and encoded again.
  const std::string ok = R"({ "firstName": "Ada",  "age": 36 })";
  // The four messages share one batch, and a failing one does not stop those after it. {"foo":1}
  // breaks two rules, so its error has two lines. "nope" starts like null, which is why the
  // complaint is about the 'o' at offset 1.
  EXPECT_EQ(testing::Outcome(*p, {ok, R"({"firstName":"Bo","age":-21})", R"({"foo":1})", "nope"}),
            (std::vector<std::string>{
                ok,  // byte for byte
                R"({"firstName":"Bo","age":-21} !age must be greater than or equal to 0)",
                "{\"foo\":1} !(root) firstName is required\n"
                "(root) fooadditional property foo is not allowed",
                "nope !invalid character 'o' in literal at offset 1"}));
}

TEST_F(JSONSchemaTest, ConstructionFailures) {
  struct Case {
    std::string path;
    std::string schema;
    std::string want;
  };
  // Each want is the beginning of the message, since the rest can depend on the loader. /dev/zero
  // opens without trouble but has no end, so it has to be refused for its file type before it is
  // read.
  const Case cases[] = {
      {"", "", "either schema or schema_path must be provided"},
      {"/tmp/schema.json", "",
       "invalid schema_path provided, must start with file://, http:// or https://"},
      {"", "{not json", "failed to load JSON schema definition: "},
      {"file:///nonexistent/schema.json", "", "failed to load JSON schema definition: "},
      {"file:///dev/zero", "",
       "failed to load JSON schema definition: /dev/zero: not a regular file"},
      {"", R"({"$ref":"http://example.com/other.json"})",
       "failed to load JSON schema definition: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.schema);
    auto p = c.path.empty() ? Inline(c.schema) : ByPath(c.path, c.schema);
    ASSERT_FALSE(p.ok());
    // rfind with position 0 can match at the start only, which makes this a prefix test: a result
    // of 0 means the message begins with want.
    EXPECT_EQ(p.error().message().rfind(c.want, 0), 0u) << p.error().message();
  }
  // Both given: only the path is loaded.
  const std::string& dir = scratch_.path();
  // The temporary stream is destroyed at the end of this statement, so the text is flushed and the
  // file closed before the processor opens it. The blank in the name makes the next line depend on
  // %20 being decoded.
  std::ofstream(dir + "/person schema.json") << kPerson;
  auto both = ByPath("file://" + dir + "/person%20schema.json", "{broken");
  ASSERT_TRUE(both.ok()) << both.error().message();
  EXPECT_EQ(testing::Outcome(*both, {R"({"firstName":1})"}),
            (std::vector<std::string>{
                R"({"firstName":1} !firstName invalid type. expected: string, given: integer)"}));
}

// The required tests of the suite's drafts 4, 6 and 7, each schema given to the processor with
// its draft named, and each instance a message.
TEST_F(JSONSchemaTest, PassesTheSuitesRequiredTests) {
  const fs::path root = "/usr/share/json-schema-test-suite/tests";
  ASSERT_TRUE(fs::exists(root)) << "json-schema-test-suite is missing";
  // The URI is put into schemas that do not name a draft, because the same keyword can mean
  // different things from one draft to another.
  const std::pair<const char*, const char*> drafts[] = {
      {"draft4", "http://json-schema.org/draft-04/schema#"},
      {"draft6", "http://json-schema.org/draft-06/schema#"},
      {"draft7", "http://json-schema.org/draft-07/schema#"}};
  int ran = 0;
  std::vector<std::string> failed;
  for (const auto& [dir, uri] : drafts) {
    std::vector<fs::path> files;
    // The iterator does not descend, so tests in subdirectories, such as the suite's optional
    // ones, are left out.
    for (const auto& e : fs::directory_iterator(root / dir)) {
      // Remote references are refused by design.
      if (e.is_regular_file() && e.path().filename() != "refRemote.json") files.push_back(e.path());
    }
    // Directory order is unspecified; sorting keeps the first reported failure the same from run
    // to run.
    std::sort(files.begin(), files.end());
    for (const fs::path& file : files) {
      std::stringstream text;
      text << std::ifstream(file).rdbuf();
      value::Value groups = testing::JSON(text.str());
      for (const value::Value& g : groups.array()) {
        value::Value schema = *g.Find("schema");
        // Drafts 6 and 7 also allow true and false as whole schemas, and those have no place for a
        // $schema key. A schema that already names its draft keeps it.
        if (schema.is(value::Kind::kObject) && !schema.Find("$schema")) {
          schema.mutable_object().emplace(value::Bytes("$schema"), value::Value::String(uri));
        }
        auto p = Inline(*value::EncodeJSON(schema));
        std::string where =
            file.filename().string() + ": " + std::string(g.Find("description")->str().view());
        // A schema that does not load is recorded as one failure, and its instances are neither
        // run nor counted in ran.
        if (!p.ok()) {
          failed.push_back(where + ": " + p.error().message());
          continue;
        }
        for (const value::Value& t : g.Find("tests")->array()) {
          ++ran;
          auto got = vt::core::RunSync(
              (*p)->ProcessBatch(vt::core::Context(),
                                 component::testing::Msgs({*value::EncodeJSON(*t.Find("data"))})));
          // An instance is valid when the call succeeds, gives one batch and leaves the first
          // message without an error. The size is checked before the index is used.
          bool valid = got.ok() && got->size() == 1 && !(*got)[0].At(0).ErrorGet();
          if (valid != t.Find("valid")->bool_value()) {
            failed.push_back(where + " / " + std::string(t.Find("description")->str().view()));
          }
        }
      }
    }
  }
  // Guards against a run that passes because it found next to nothing to test.
  EXPECT_GT(ran, 1000);
  // The streamed text is evaluated only when the expectation fails, and then failed has a first
  // element.
  EXPECT_TRUE(failed.empty()) << failed.size() << " failed, first: " << failed.front();
}

// A schema served over TLS loads when its server's CA is trusted, and fails with another CA.
TEST_F(JSONSchemaTest, HttpsSchemaIsVerified) {
  const std::string& dir = scratch_.path();
  auto sh = [&](const std::string& cmd) {
    testing::RunResult r = testing::Run({"sh", "-c", "cd '" + dir + "' && " + cmd});
    EXPECT_EQ(r.status, 0) << cmd << ": " << r.err;
  };
  // Two self-signed authorities made the same way. The server's certificate is signed by the
  // first, so the second is well formed but vouches for nothing here.
  for (const char* ca : {"ca", "other"}) {
    sh(std::string("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=") + ca +
       " -keyout " + ca + ".key -out " + ca + ".pem 2>/dev/null");
  }
  // The client connects to an IP address, which is matched against the certificate's
  // subjectAltName entries, so the extension file has to supply 127.0.0.1.
  sh("openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -keyout srv.key -out srv.csr "
     "2>/dev/null && printf 'subjectAltName=IP:127.0.0.1\\n' > ext.cnf && openssl x509 -req -in "
     "srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile ext.cnf -out srv.pem "
     "2>/dev/null");
  std::ofstream(dir + "/person.json") << kPerson;
  int port = testing::NodePeer::FreePort();
  // The working directory belongs to the whole process. It is changed just for the start of the
  // server, whose relative certificate and key names need it too, and is put back at once.
  const std::string cwd = fs::current_path().string();
  fs::current_path(dir);  // s_server -WWW serves the working directory
  testing::Server server({"openssl", "s_server", "-quiet", "-accept",
                          "127.0.0.1:" + std::to_string(port), "-cert", "srv.pem", "-key",
                          "srv.key", "-WWW"});
  fs::current_path(cwd);
  // The wait ends when the port answers, when the server has exited or after 30 seconds, so a
  // server that fails to start does not hang the test.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!testing::CanConnect(port) && server.Running() &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::yield();
  }
  ASSERT_TRUE(testing::CanConnect(port)) << "openssl s_server did not listen";
  const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/person.json";

  // setenv may invalidate the pointer from getenv, so the text is copied first. The pointer is
  // afterwards used just to tell a variable that was set from one that was not.
  const char* old = getenv("SSL_CERT_FILE");
  std::string saved = old ? old : "";
  setenv("SSL_CERT_FILE", (dir + "/ca.pem").c_str(), 1);
  auto trusted = ByPath(url);
  // A stream that guards its clients' addresses (its configuration came from outside).
  mgr->SetGeneric(bundle::kAddressGuardKey,
                  std::make_shared<vt::xhttp::AddressGuard>(vt::xhttp::AddressGuard{true, {}}));
  // The right CA is still in force here, so the address guard is the one thing that differs from
  // the load before.
  auto guarded = ByPath(url);
  // Without this the next load would be refused for its address and would say nothing about the
  // certificate.
  mgr->SetGeneric(bundle::kAddressGuardKey, nullptr);
  setenv("SSL_CERT_FILE", (dir + "/other.pem").c_str(), 1);
  auto untrusted = ByPath(url);
  // The environment is restored before the first ASSERT on the results, because a failing ASSERT
  // returns from the test and would leave the scratch CA file in force for later tests.
  if (old) {
    setenv("SSL_CERT_FILE", saved.c_str(), 1);
  } else {
    unsetenv("SSL_CERT_FILE");
  }
  ASSERT_TRUE(trusted.ok()) << trusted.error().message();
  EXPECT_EQ(testing::Outcome(*trusted, {R"({"age":-1,"firstName":"x"})"}),
            (std::vector<std::string>{
                R"({"age":-1,"firstName":"x"} !age must be greater than or equal to 0)"}));
  ASSERT_FALSE(guarded.ok());
  EXPECT_NE(guarded.error().message().find("address 127.0.0.1 is not allowed"), std::string::npos)
      << guarded.error().message();
  ASSERT_FALSE(untrusted.ok());
  EXPECT_EQ(untrusted.error().message().rfind("failed to load JSON schema definition: ", 0), 0u);
  // Shows that the load failed on verification and not, say, on a refused connection.
  EXPECT_NE(untrusted.error().message().find("certificate"), std::string::npos)
      << untrusted.error().message();
  server.Stop();
}

}  // namespace
}  // namespace morva::impl::pure
