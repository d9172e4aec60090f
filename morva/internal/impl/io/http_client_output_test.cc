// The `http_client` output's synchronous responses: the writer built from its configuration
// writes to the Node HTTP server a batch whose first message carries a result store, as the
// HTTP server input attaches one, and the store is read back; and an answer that is not
// propagated still fails the write when it is a broken multipart body.

#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "morva/internal/component/test_util.h"
#include "morva/internal/docs/parsed_config.h"
#include "morva/internal/impl/io/http_client.h"
#include "morva/internal/log/test_util.h"
#include "morva/internal/manager/mock/manager.h"
#include "morva/internal/tarquish/startup.h"
#include "morva/internal/value/json.h"
#include "morva/public/service/impl.h"
#include "pkg/core/executor.h"
#include "pkg/core/test_command.h"
#include "pkg/core/test_temp_dir.h"
#include "tests/e2e/process.h"

namespace morva::impl::io {
namespace {

namespace fs = std::filesystem;
namespace svc = pub::service;
using std::chrono::milliseconds;
using vt::core::Error;
using vt::core::Result;

// The output built from its JSON configuration, as a stream builds it.
Result<std::shared_ptr<svc::BatchOutput>> OutputFromJSON(
    const std::string& json, const std::shared_ptr<manager::mock::Manager>& mgr) {
  Result<value::Value> v = value::DecodeJSON(json);
  if (!v.ok()) return v.error();
  std::pair<docs::ParsedConfig, Error> pc =
      docs::ParsedConfigFromAny(HTTPClientOutputSpec().impl()->spec.Config, *v);
  if (pc.second) return pc.second;
  return NewHTTPClientOutputFromParsed(svc::WrapParsed(std::move(pc.first), mgr),
                                       svc::WrapResources(mgr));
}

TEST(HTTPClientOutput, PropagatedResponsesFollowTheAnswersParts) {
  static const Error started = tarquish::Start(tarquish::DefaultSteps());
  ASSERT_FALSE(started) << started.message();
  const vt::core::testing::TempDir dir("morva_http_output");
  int port = vt::e2e::FreeLoopbackPort();
  ASSERT_GT(port, 0);
  vt::e2e::Child peer({"/usr/bin/node",
                       std::string(VT_SOURCE_DIR) + "/morva/internal/impl/io/testdata/http_peer.js",
                       std::to_string(port),
                       R"({"/w":[{"status":200,"headers":{"Content-Type":"multipart/mixed; )"
                       R"(boundary=XYZ","X-Resp":"yes"},"body":"--XYZ\r\n\r\nr1\r\n--XYZ\r\n\r\n)"
                       R"(r2\r\n--XYZ\r\n\r\nr3\r\n--XYZ\r\n\r\nr4\r\n--XYZ--\r\n"}],)"
                       R"("/cut":[{"status":200,"headers":{"Content-Type":"Multipart/Mixed; )"
                       R"(boundary=XYZ"},"body":"--XYZ\r\n\r\nr1"}]})"},
                      {}, dir / "peer.log");
  ASSERT_TRUE(peer.Started());
  ASSERT_TRUE(vt::e2e::WaitUntil(
      [&] { return vt::e2e::ReadFile(dir / "peer.log").find("listening") != std::string::npos; },
      milliseconds(20000)));

  struct Case {
    bool propagate;
    std::vector<std::string> stored;  // the store's batches
    std::string written;              // the written messages afterwards
  };
  const Case cases[] = {
      // Two written messages, four parts: the written messages take the first two parts, copies
      // of the first message the other two; the extracted header is on all four.
      {true, {"r1:va:200:yes,r2:vb:200:yes,r3:va:200:yes,r4:va:200:yes"}, "r1,r2"},
      {false, {}, "a,b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.propagate);
    auto mgr = std::make_shared<manager::mock::Manager>();
    std::string json = R"({"url":"http://127.0.0.1:)" + std::to_string(port) +
                       R"(/w","batch_as_multipart":true,"propagate_response":)" +
                       (c.propagate ? "true" : "false") +
                       R"(,"extract_headers":{"include_patterns":["x-resp"]}})";
    Result<std::shared_ptr<svc::BatchOutput>> out = OutputFromJSON(json, mgr);
    ASSERT_TRUE(out.ok()) << out.error().message();

    svc::Message a("a");
    a.MetaSet("k", "va");
    std::pair<svc::Message, svc::SyncResponseStore> with = a.WithSyncResponseStore();
    svc::Message b("b");
    b.MetaSet("k", "vb");
    svc::MessageBatch batch;
    batch.push_back(with.first);
    batch.push_back(b);
    Error err = vt::core::RunSync((*out)->WriteBatch(vt::core::Context(), batch));
    ASSERT_FALSE(err) << err.message();
    std::vector<std::string> stored;
    for (const svc::MessageBatch& s : with.second.Read()) {
      std::string text;
      for (const svc::Message& m : s) {
        if (!text.empty()) text += ",";
        text += std::string(m.AsBytes()) + ":" + m.MetaGet("k").first + ":" +
                m.MetaGet("http_status_code").first + ":" + m.MetaGet("x-resp").first;
      }
      stored.push_back(text);
    }
    EXPECT_EQ(stored, c.stored);
    EXPECT_EQ(std::string(batch[0].AsBytes()) + "," + std::string(batch[1].AsBytes()), c.written);
    ASSERT_FALSE(vt::core::RunSync((*out)->Close(vt::core::Context())));
  }

  // Answers that are not propagated are still read through when multipart: one cut off fails
  // the write, whatever the case of its type.
  {
    auto mgr = std::make_shared<manager::mock::Manager>();
    Result<std::shared_ptr<svc::BatchOutput>> out = OutputFromJSON(
        R"({"url":"http://127.0.0.1:)" + std::to_string(port) + R"(/cut"})", mgr);
    ASSERT_TRUE(out.ok()) << out.error().message();
    svc::MessageBatch batch;
    batch.push_back(svc::Message("a"));
    Error err = vt::core::RunSync((*out)->WriteBatch(vt::core::Context(), batch));
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), "unexpected EOF");
    ASSERT_FALSE(vt::core::RunSync((*out)->Close(vt::core::Context())));
  }
}

}  // namespace
}  // namespace morva::impl::io
