#include "pkg/pipelines/build.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "pkg/core/event.h"
#include "pkg/core/test_temp_dir.h"
#include "pkg/instrumentation/metrics.h"
#include "pkg/pipelines/test_env.h"
#include "pkg/xhttp/test_util.h"
#include "tests/e2e/process.h"

namespace vt::pipelines {
namespace {

instrumentation::Scope Quiet() {
  return instrumentation::Scope(logging::Logger(), std::make_shared<instrumentation::NoopMetrics>(),
                                nullptr);
}

// The static pipeline comes from the bucket as it is written; an object that is not there
// fails with its bucket and path named.
TEST(StaticPipeline, FetchesAndBuildsFromTheBucket) {
  const core::testing::TempDir dir("static_pipeline");
  std::ofstream(dir / "p.yaml") << "input:\n  generate:\n    count: 1\n    interval: \"\"\n"
                                   "    mapping: root = 1\noutput:\n  drop: {}\n";
  blob::StorePtr store = blob::NewStore(Quiet());
  const std::string bucket = "file://" + dir.path();
  auto built = core::RunSync(FetchAndBuildMorvaPipeline(core::Context::Background(), store, Quiet(),
                                                        bucket, "p.yaml", false, "z", 9092));
  ASSERT_TRUE(built.ok()) << built.error().message();
  EXPECT_FALSE(core::RunSync((*built)->Run(core::Context::Background())));

  // A bare file:// bucket reads the path as a local file's.
  auto local = core::RunSync(FetchAndBuildMorvaPipeline(core::Context::Background(), store, Quiet(),
                                                        "file://", (dir / "p.yaml").string(), false,
                                                        "z", 9092));
  ASSERT_TRUE(local.ok()) << local.error().message();

  auto missing = core::RunSync(FetchAndBuildMorvaPipeline(
      core::Context::Background(), store, Quiet(), bucket, "missing.yaml", false, "z", 9092));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message().rfind("error fetching configuration bytes from bucketURL: " +
                                                bucket + " and path: missing.yaml, err: ",
                                            0),
            0u)
      << missing.error().message();
}

// Managed pipelines see no environment variables and cannot read the host through mappings.
TEST(ManagedPipeline, RestrictedEnvironment) {
  Pipeline p;
  p.set_id("id");
  p.set_name("n");
  ::setenv("VT_PIPELINES_TEST_SECRET", "s3cret", 1);
  struct Case {
    std::string mapping;
    std::string err;  // a part of the build error; empty: builds
  };
  const Case cases[] = {
      {"root = env(\"VT_PIPELINES_TEST_SECRET\")", "env"},
      {"root = file(\"/etc/passwd\")", "file"},
      {"root = hostname()", "hostname"},
      {"import \"./x.tarq\"\nroot = 1", "import"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mapping);
    std::string yaml = "input:\n  generate:\n    count: 1\n    interval: \"\"\n    mapping: |\n";
    yaml += "      " + std::string(c.mapping.substr(0, c.mapping.find('\n'))) + "\n";
    if (c.mapping.find('\n') != std::string::npos) {
      yaml += "      " + c.mapping.substr(c.mapping.find('\n') + 1) + "\n";
    }
    yaml += "output:\n  drop: {}\n";
    // The lint refuses what it can see (an import is not read); components are made when the
    // stream starts, so other refusals fail the run.
    auto built = core::RunSync(
        BuildMorvaPipeline(core::Context::Background(), yaml, "", false, 9092, Quiet(), &p));
    core::Error refused =
        built.ok() ? core::RunSync((*built)->Run(core::Context::Background())) : built.error();
    ASSERT_TRUE(refused);
    EXPECT_NE(refused.message().find(c.err), std::string::npos) << refused.message();
    EXPECT_EQ(refused.message().find("no such file"), std::string::npos) << refused.message();
    // The static pipeline may use them.
    if (c.err == "import") continue;
    auto open = core::RunSync(
        BuildMorvaPipeline(core::Context::Background(), yaml, "", false, 9092, Quiet(), nullptr));
    ASSERT_TRUE(open.ok()) << open.error().message();
    EXPECT_FALSE(core::RunSync((*open)->Run(core::Context::Background())));
  }
}

// ${NAME} references come out empty in a managed pipeline and as set in the static one.
TEST(ManagedPipeline, NoEnvironmentVariables) {
  Pipeline p;
  p.set_id("id");
  p.set_name("n");
  ::setenv("VT_PIPELINES_TEST_SECRET", "s3cret", 1);
  const core::testing::TempDir dir("managed_env");
  for (bool managed : {true, false}) {
    SCOPED_TRACE(managed);
    const std::filesystem::path out = dir / (managed ? "managed" : "static");
    const std::string yaml =
        "input:\n  generate:\n    count: 1\n    interval: \"\"\n"
        "    mapping: 'root = \"v=${VT_PIPELINES_TEST_SECRET}\"'\noutput:\n  file:\n"
        "    codec: lines\n    path: " +
        out.string() + "\n";
    ManagedRestrictions allow;
    allow.AllowLocalComponents = true;
    auto built = core::RunSync(BuildMorvaPipeline(core::Context::Background(), yaml, "", false,
                                                  9092, Quiet(), managed ? &p : nullptr, allow));
    ASSERT_TRUE(built.ok()) << built.error().message();
    EXPECT_FALSE(core::RunSync((*built)->Run(core::Context::Background())));
    std::ifstream in(out);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, managed ? "v=" : "v=s3cret");
  }
}

// A managed pipeline's HTTP clients, and the AWS clients of a custom endpoint, reach no loopback
// address (nor link-local, metadata, or the agent's own ports); the same text as the static
// pipeline, or with local components allowed, reaches the server.
TEST(ManagedPipeline, HTTPClientsReachNoLocalAddress) {
  xhttp::testing::LoopbackAcceptor server([](int fd) {
    char buf[4096];
    (void)::read(fd, buf, sizeof buf);
    const char reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
    (void)::write(fd, reply, sizeof reply - 1);
    ::close(fd);
  });
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port());
  const std::string generate =
      "input:\n  generate:\n    count: 1\n    interval: \"\"\n    mapping: 'root = \"x\"'\n";
  const std::string http = generate + "pipeline:\n  processors:\n    - http:\n        url: " + url +
                           "/x\n        verb: GET\n        retries: 0\noutput:\n  drop: {}\n";
  const std::string s3 = generate +
                         "cache_resources:\n  - label: c\n    aws_s3:\n      bucket: b\n"
                         "      region: us-east-1\n      force_path_style_urls: true\n"
                         "      endpoint: " +
                         url +
                         "\n      credentials: {id: AKID, secret: SECRET}\n"
                         "pipeline:\n  processors:\n    - cache:\n        resource: c\n"
                         "        operator: get\n        key: k\noutput:\n  drop: {}\n";
  // The DynamoDB cache checks its table while it is built, on a client of its own.
  const std::string dynamodb = generate +
                               "cache_resources:\n  - label: c\n    aws_dynamodb:\n      table: t\n"
                               "      hash_key: k\n      data_key: v\n      region: us-east-1\n"
                               "      endpoint: " +
                               url +
                               "\n      credentials: {id: AKID, secret: SECRET}\n"
                               "output:\n  drop: {}\n";
  Pipeline p;
  p.set_id("id");
  p.set_name("n");
  struct Case {
    const char* name;
    const std::string* yaml;
    bool managed;
    bool allow_local;
    bool reaches;
    bool builds = true;  // the DynamoDB cache fails to build on the fake's answer either way
  } cases[] = {
      {"http, managed", &http, true, false, false},
      {"http, managed, local components allowed", &http, true, true, true},
      {"http, static", &http, false, false, true},
      {"s3 endpoint, managed", &s3, true, false, false},
      {"s3 endpoint, static", &s3, false, false, true},
      {"dynamodb endpoint, managed", &dynamodb, true, false, false, false},
      {"dynamodb endpoint, static", &dynamodb, false, false, true, false},
  };
  int before = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManagedRestrictions r;
    r.AllowLocalComponents = c.allow_local;
    r.RefusedPorts = {9092};
    auto built = core::RunSync(BuildMorvaPipeline(core::Context::Background(), *c.yaml, "", false,
                                                  9092, Quiet(), c.managed ? &p : nullptr, r));
    if (c.builds) {
      ASSERT_TRUE(built.ok()) << built.error().message();
      EXPECT_FALSE(core::RunSync((*built)->Run(core::Context::Background())));
    } else {
      EXPECT_FALSE(built.ok());
    }
    if (c.reaches) {
      EXPECT_GE(server.Connections() - before, 1);
    } else {
      EXPECT_EQ(server.Connections() - before, 0);
    }
    before = server.Connections();
  }
}

// Lines a pipeline logs, kept for a test to wait on.
class KeptLines final : public logging::LineWriter {
 public:
  void WriteLine(std::string_view line) override {
    std::lock_guard l(mu_);
    text_.append(line).push_back('\n');
  }
  std::string Text() const {
    std::lock_guard l(mu_);
    return text_;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

// A managed pipeline's Cassandra client, which dials its nodes itself, reaches no loopback
// address either: its connection is refused before it is dialled. The static pipeline reaches
// the server.
TEST(ManagedPipeline, CassandraClientReachesNoLocalAddress) {
  xhttp::testing::LoopbackAcceptor server([](int fd) { ::close(fd); });
  const std::string yaml =
      "input:\n  generate:\n    count: 1\n    interval: \"\"\n    mapping: 'root = \"x\"'\n"
      "output:\n  cassandra:\n    addresses: [ 127.0.0.1:" +
      std::to_string(server.port()) + " ]\n    query: INSERT INTO ks.t (v) VALUES (?)\n" +
      "    args_mapping: root = [ content().string() ]\n";
  Pipeline p;
  p.set_id("id");
  p.set_name("n");
  for (bool managed : {true, false}) {
    SCOPED_TRACE(managed);
    auto lines = std::make_shared<KeptLines>();
    instrumentation::Scope scope(logging::Logger(std::make_shared<logging::StructuredLogger>(
                                     logging::NewJSONHandler(lines))),
                                 std::make_shared<instrumentation::NoopMetrics>(), nullptr);
    const int before = server.Connections();
    auto built = core::RunSync(BuildMorvaPipeline(core::Context::Background(), yaml, "", false,
                                                  9092, scope, managed ? &p : nullptr, {}));
    ASSERT_TRUE(built.ok()) << built.error().message();
    auto [ctx, cancel] = core::WithCancel(core::Context::Background());
    std::thread run([&, stream = *built, ctx = ctx] { (void)core::RunSync(stream->Run(ctx)); });
    if (managed) {
      EXPECT_TRUE(
          e2e::WaitUntil([&] { return lines->Text().find("is not allowed") != std::string::npos; },
                         std::chrono::seconds(30)))
          << lines->Text();
      EXPECT_EQ(server.Connections(), before);
    } else {
      EXPECT_TRUE(
          e2e::WaitUntil([&] { return server.Connections() > before; }, std::chrono::seconds(30)));
    }
    cancel();
    run.join();
  }
}

// The refusal of components that reach the host holds whatever form names them (an explicit
// `type` with its `plugin` fields), and covers the raw socket and websocket clients, which the
// address guard of the HTTP clients does not: the agent's own ports stay out of reach.
TEST(ManagedPipeline, HostReachingComponentsRefusedInEveryForm) {
  xhttp::testing::LoopbackAcceptor server([](int fd) {
    char buf[4096];
    (void)::read(fd, buf, sizeof buf);
    ::close(fd);
  });
  const core::testing::TempDir dir("refused_forms");
  const std::string out = dir.File("written");
  const std::string port = std::to_string(server.port());
  const std::string generate =
      "input:\n  generate:\n    count: 1\n    interval: \"\"\n    mapping: 'root = \"x\"'\n";
  struct Case {
    std::string yaml;
    std::string refused;  // a part of the build error
    bool ends = false;    // were it built, its run would end by itself
  } cases[] = {
      {generate + "output:\n  type: file\n  plugin:\n    path: " + out + "\n    codec: lines\n",
       "the file component", true},
      {generate +
           "pipeline:\n  processors:\n    - type: command\n      plugin:\n        name: "
           "touch\n        args_mapping: 'root = [\"" +
           out + "\"]'\noutput:\n  drop: {}\n",
       "the command component", true},
      {"input:\n  type: stdin\noutput:\n  drop: {}\n", "the stdin component"},
      {generate + "output:\n  socket:\n    network: tcp\n    address: 127.0.0.1:" + port + "\n",
       "the socket component", true},
      {generate + "output:\n  socket:\n    network: unix\n    address: " + dir.File("s.sock") +
           "\n",
       "the socket component"},
      // The text is built after its ${NAME:default} references are replaced: what they expand
      // to is checked, and text that would expand again is refused.
      {generate + "output:\n  ${X:file}:\n    path: " + out + "\n    codec: lines\n",
       "the file component", true},
      {generate + "output:\n  \"\\x24{X:file}\":\n    path: " + out + "\n    codec: lines\n",
       "environment references", true},
      {"input:\n  websocket:\n    url: ws://127.0.0.1:" + port + "/\noutput:\n  drop: {}\n",
       "the websocket component"},
  };
  Pipeline p;
  p.set_id("id");
  p.set_name("n");
  ManagedRestrictions r;
  r.RefusedPorts = {9092};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto built = core::RunSync(
        BuildMorvaPipeline(core::Context::Background(), c.yaml, "", false, 9092, Quiet(), &p, r));
    if (built.ok()) {
      ADD_FAILURE() << "built";
      if (c.ends) (void)core::RunSync((*built)->Run(core::Context::Background()));
      continue;
    }
    EXPECT_NE(built.error().message().find("managed pipelines cannot use " + c.refused),
              std::string::npos)
        << built.error().message();
  }
  EXPECT_FALSE(std::filesystem::exists(out));
  EXPECT_EQ(server.Connections(), 0);
}

// At exit every stream still running stops, managed or static: their runs end, and their outputs
// stay as they were while a stream built afterwards writes on.
TEST(HardStopStreams, StopsEveryRunningStream) {
  Pipeline p;
  p.set_id("id");
  p.set_name("n");
  ManagedRestrictions allow;
  allow.AllowLocalComponents = true;
  const core::testing::TempDir dir("hard_stop");
  auto yaml = [](const std::string& out) {
    return "input:\n  generate:\n    interval: 2ms\n    mapping: root = 1\noutput:\n  file:\n"
           "    codec: lines\n    path: " +
           out + "\n";
  };
  auto build = [&](const std::string& out, bool managed) {
    auto built = core::RunSync(BuildMorvaPipeline(core::Context::Background(), yaml(out), "", false,
                                                  9092, Quiet(), managed ? &p : nullptr, allow));
    EXPECT_TRUE(built.ok()) << built.error().message();
    return built.ok() ? *built : nullptr;
  };
  auto run = [](StreamPtr s, core::Event ended) -> core::Task<void> {
    (void)co_await s->Run(core::Context::Background());
    ended.Set();
  };
  const std::string outs[] = {dir.File("managed"), dir.File("static"), dir.File("later")};
  std::vector<core::Event> ended(3);
  for (int i = 0; i < 2; ++i) {
    StreamPtr s = build(outs[i], i == 0);
    ASSERT_NE(s, nullptr);
    core::Spawn(run(std::move(s), ended[i]));
  }
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(
        vt::e2e::WaitUntil([&] { return LinesOf(outs[i]).size() >= 5; }, std::chrono::seconds(30)))
        << outs[i];
  }

  HardStopStreams(std::chrono::seconds(10));
  // The stop has returned; each run's own return follows on its loop thread.
  size_t written[2];
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(ended[i].WaitBlockingFor(std::chrono::seconds(10))) << outs[i];
    written[i] = LinesOf(outs[i]).size();
  }
  StreamPtr later = build(outs[2], true);
  ASSERT_NE(later, nullptr);
  core::Spawn(run(later, ended[2]));
  ASSERT_TRUE(
      vt::e2e::WaitUntil([&] { return LinesOf(outs[2]).size() >= 20; }, std::chrono::seconds(30)));
  for (int i = 0; i < 2; ++i) EXPECT_EQ(LinesOf(outs[i]).size(), written[i]) << outs[i];
  HardStopStreams(std::chrono::seconds(10));
  EXPECT_TRUE(ended[2].WaitBlockingFor(std::chrono::seconds(10)));
}

}  // namespace
}  // namespace vt::pipelines
