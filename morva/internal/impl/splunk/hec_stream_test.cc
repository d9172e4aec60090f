// The splunk_hec output as a stream builds it: a batch reaches a recording HEC fake as one
// request of newline-separated event documents, gzip-compressed when asked; and the token is
// scrubbed where the block is shown.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <mutex>
#include <string>
#include <vector>

#include "morva/internal/bundle/environment.h"
#include "morva/internal/docs/sanitise.h"
#include "morva/internal/impl/io/register.h"
#include "morva/internal/impl/pure/register.h"
#include "morva/internal/impl/pure/test_util.h"
#include "morva/internal/impl/splunk/hec.h"
#include "morva/internal/manager/templates.h"
#include "morva/internal/yaml/yaml.h"
#include "morva/public/service/interop.h"
#include "morva/public/service/stream.h"
#include "pkg/core/executor.h"
#include "pkg/xhttp/compression.h"
#include "pkg/xhttp/test_util.h"

namespace morva::impl::splunk {
namespace {

namespace svc = pub::service;
namespace json = boost::json;

// Built on the first call and then shared by the tests, so the registrations run once per process.
// An Error reads as true when it holds a failure, which is why success is checked with
// EXPECT_FALSE.
std::shared_ptr<svc::Environment> Env() {
  static std::shared_ptr<svc::Environment> env = [] {
    (void)impl::pure::testing::Env();  // the mapping grammar
    // Static as well, because the service environment is made over a reference to this registry.
    static bundle::EnvironmentPtr reg = bundle::Environment::New();
    EXPECT_FALSE(impl::pure::RegisterPure(*reg));
    EXPECT_FALSE(impl::io::RegisterIO(*reg));
    EXPECT_FALSE(manager::RegisterBuiltinTemplates(*reg));
    return std::make_shared<svc::Environment>(svc::EnvironmentOver(*reg));
  }();
  return env;
}

struct Posted {
  vt::xhttp::Header header;
  std::string path, body;
};

// Answers as a HEC endpoint does and keeps every request.
class HECFake {
 public:
  HECFake() {
    server_.mux().Handle(
        "/",
        [this](const vt::core::Context&,
               const vt::xhttp::Request& req) -> vt::core::Task<vt::xhttp::Response> {
          {
            // The lock guards the list between this handler and Posts(), and is released before
            // the answer is built.
            std::lock_guard<std::mutex> l(mu_);
            posted_.push_back(Posted{req.header, req.path, req.body});
          }
          vt::xhttp::Response resp;
          // A request to a wrong path is still recorded, but its 404 lets the output see a
          // failure.
          resp.status = req.path == "/services/collector/event" ? 200 : 404;
          resp.header.Set("Content-Type", "application/json");
          resp.body = R"({"text":"Success","code":0})";
          co_return resp;
        });
    server_.Start();
  }
  std::string URL() const { return server_.URL("/services/collector/event"); }
  std::vector<Posted> Posts() {
    std::lock_guard<std::mutex> l(mu_);
    return posted_;
  }

 private:
  vt::xhttp::testing::TestServer server_;
  std::mutex mu_;
  std::vector<Posted> posted_;
};

TEST(HECStream, ABatchOfThreeIsOneRequestOfThreeLines) {
  for (bool gzip : {false, true}) {
    SCOPED_TRACE(gzip ? "gzip" : "plain");
    HECFake fake;
    svc::StreamBuilder b(Env());
    // The counter has its own name in each pass, hec_p or hec_z, so that the second message of
    // both passes is the structured one. batching_count equals the three generated messages, so
    // the batch fills by count and does not wait for the default period of 30s.
    ASSERT_FALSE(b.SetYAML(R"(
input:
  generate:
    count: 3
    interval: ""
    mapping: |
      root = if count("hec_)" +
                           std::string(gzip ? "z" : "p") +
                           R"(") == 2 { {"event": {"n": 2}, "host": "old"} } else { "plain text" }
output:
  splunk_hec:
    url: )" + fake.URL() + R"(
    token: tok-123
    gzip: )" + (gzip ? "true" : "false") +
                           R"(
    event_host: h1
    event_index: main
    batching_count: 3
)"));
    auto s = vt::core::RunSync(b.Build());
    ASSERT_TRUE(s.ok()) << s.error().message();
    vt::core::Error ran = vt::core::RunSync((*s)->Run(vt::core::Context::Background()));
    ASSERT_FALSE(ran) << ran.message();

    std::vector<Posted> posts = fake.Posts();
    ASSERT_EQ(posts.size(), 1u);
    const Posted& p = posts[0];
    EXPECT_EQ(p.header.Get("Authorization"), "Splunk tok-123");
    EXPECT_EQ(p.header.Get("Content-Type"), "application/json");
    std::string body = p.body;
    if (gzip) {
      EXPECT_EQ(p.header.Get("Content-Encoding"), "gzip");
      vt::xhttp::GzipResource gz(1);
      vt::core::Result<std::string> plain = gz.Decompress(p.body);
      ASSERT_TRUE(plain.ok()) << "the body is not gzip";
      body = *plain;
    } else {
      // The header has to be absent, not just empty.
      EXPECT_FALSE(p.header.Has("Content-Encoding"));
    }
    // An empty body would still enter the loop below once and hand an empty string to the JSON
    // parser.
    ASSERT_FALSE(body.empty());
    EXPECT_NE(body.back(), '\n') << "no newline after the last document";
    std::vector<json::object> docs;
    // Splits at newlines, taking the end of the body as the last one. For a body of 3 bytes,
    // "1\n2", from goes 0, 2, 4: the pieces are "1" and "2", and 4 > 3 ends the loop.
    for (size_t from = 0; from <= body.size();) {
      size_t nl = std::min(body.find('\n', from), body.size());
      docs.push_back(json::parse(body.substr(from, nl - from)).as_object());
      from = nl + 1;
    }
    ASSERT_EQ(docs.size(), 3u) << body;
    EXPECT_EQ(json::serialize(docs[0]), R"({"event":"plain text","host":"h1","index":"main"})");
    // The configured h1 has replaced the message's own "old", while source and sourcetype, left
    // empty in the configuration, add no keys.
    EXPECT_EQ(json::serialize(docs[1]), R"({"event":{"n":2},"host":"h1","index":"main"})");
    EXPECT_EQ(json::serialize(docs[2]), json::serialize(docs[0]));
  }
}

TEST(HECStream, TheTokenIsScrubbedWhereTheBlockIsShown) {
  (void)Env();
  // Env() has to run first, as it sets up the mapping grammar that compiling the template relies
  // on.
  vt::core::Result<tmpl::CompiledPtr> t = CompileHEC();
  ASSERT_TRUE(t.ok()) << t.error().message();
  struct Case {
    const char* token;
    const char* shown;
  };
  // A literal token is replaced, while a reference to an environment variable is shown as written,
  // since it gives away only the variable's name.
  const Case cases[] = {{"tok-123", "!!!SECRET_SCRUBBED!!!"}, {"${HEC_TOKEN}", "${HEC_TOKEN}"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token);
    auto node = yaml::Parse(std::string("url: https://h/services/collector/event\ntoken: ") + "\"" +
                            c.token + "\"\n");
    ASSERT_TRUE(node.ok()) << node.error().message();
    yaml::NodePtr root = *node;
    // Works on root in place, guided by the field specs that carry the secret mark.
    ASSERT_FALSE(docs::SanitiseYAML((*t)->spec.Config.Children, root, {}));
    std::string shown;
    // Keys and values alternate among the children: url is at 0 with its value at 1, token at 2
    // with its value at 3.
    for (size_t i = 0; i + 1 < root->children.size(); i += 2) {
      if (root->children[i]->value == "token") shown = root->children[i + 1]->value;
    }
    EXPECT_EQ(shown, c.shown);
  }
}

}  // namespace
}  // namespace morva::impl::splunk
