#include "morva/internal/impl/prometheus/exporter.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "morva/internal/docs/conversion.h"
#include "morva/internal/docs/yaml_lint.h"
#include "morva/internal/log/logger.h"
#include "morva/internal/log/test_util.h"
#include "morva/internal/value/json.h"
#include "morva/public/service/impl.h"
#include "pkg/compression/compression.h"
#include "pkg/core/executor.h"
#include "pkg/core/test_command.h"
#include "pkg/core/test_temp_dir.h"
#include "pkg/xhttp/server.h"

namespace morva::impl::prometheus {
namespace {

namespace fs = std::filesystem;
namespace svc = pub::service;
using vt::core::testing::CommandOutput;

docs::ParsedConfig Conf(const std::string& json) {
  auto v = value::DecodeJSON(json);
  EXPECT_TRUE(v.ok()) << json;
  auto c = docs::ParsedConfigFromAny(PrometheusMetricsSpec().Config, *v);
  EXPECT_FALSE(c.second) << c.second.message();
  return c.first;
}

class PrometheusTest : public ::testing::Test {
 protected:
  PrometheusTest() {
    log::Config lc;
    lc.Format = "logfmt";
    lc.StaticFields.clear();
    logger = svc::WrapLogger(*log::New(out, nullptr, lc));
  }

  std::shared_ptr<svc::MetricsExporter> New(const std::string& json, exporterOpts opts = {}) {
    auto e = FromParsed(Conf(json), logger, opts);
    EXPECT_TRUE(e.ok()) << (e.ok() ? "" : e.error().message());
    return e.ok() ? *e : nullptr;
  }

  // promtool's verdict on the text; empty when it finds nothing wrong.
  std::string Promtool(const std::string& text) {
    fs::path f = dir / "exposition.txt";
    std::ofstream(f) << text;
    return CommandOutput("promtool check metrics < " + f.string() + " 2>&1; echo rc=$?");
  }

  std::shared_ptr<log::testing::CaptureOutput> out =
      std::make_shared<log::testing::CaptureOutput>();
  svc::Logger logger;
  vt::core::testing::TempDir dir{"prom_test"};
};

TEST_F(PrometheusTest, SummariesCountersAndGaugesInTheTextFormat) {
  auto e = New("{}");
  e->NewCounterCtor("items_received_total", {"label", "path"})({"a", "b"})->Incr(3);
  e->NewCounterCtor("items_received_total", {"label", "path"})({"a\"\n", "c"})->Incr(1);
  e->NewGaugeCtor("buffer:depth", {})({})->Set(7);
  auto t = e->NewTimerCtor("latency", {})({});
  for (int i = 1; i <= 100; ++i) t->Timing(i * 1000);
  std::string text = Exposition(*e);
  EXPECT_EQ(text,
            "# HELP buffer:depth Morva Gauge metric\n"
            "# TYPE buffer:depth gauge\n"
            "buffer:depth 7\n"
            "# HELP items_received_total Morva Counter metric\n"
            "# TYPE items_received_total counter\n"
            "items_received_total{label=\"a\",path=\"b\"} 3\n"
            "items_received_total{label=\"a\\\"\\n\",path=\"c\"} 1\n"
            "# HELP latency Morva Timing metric\n"
            "# TYPE latency summary\n"
            "latency{quantile=\"0.5\"} 50500\n"
            "latency{quantile=\"0.9\"} 90900\n"
            "latency{quantile=\"0.99\"} 99990\n"
            "latency_sum 5.05e+06\n"
            "latency_count 100\n");
  // Recording-rule names hold colons, which promtool's naming lint flags; nothing else.
  EXPECT_EQ(Promtool(text), "buffer:depth metric names should not contain ':'\nrc=3\n");

  std::optional<vt::xhttp::Handler> h = e->HandlerFunc();
  ASSERT_TRUE(h.has_value());
  for (std::string accept : {"", "gzip", "deflate, gzip;q=0.5", "gzip;q=0"}) {
    vt::xhttp::Request req;
    if (!accept.empty()) req.header.Set("Accept-Encoding", accept);
    vt::xhttp::Response r = vt::core::RunSync((*h)(vt::core::Context(), req));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header.Get("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    bool zipped = accept == "gzip" || accept == "deflate, gzip;q=0.5";
    EXPECT_EQ(r.header.Get("Content-Encoding"), zipped ? "gzip" : "") << accept;
    std::string body = r.body;
    if (zipped) {
      body.clear();
      ASSERT_FALSE(vt::compression::GzipCompressor().Decompress(body, r.body, 1 << 20));
    }
    EXPECT_EQ(body, text) << accept;
  }
}

// A summary's quantiles follow what was observed lately, on the exporter's clock; its sum and
// count keep every observation.
TEST_F(PrometheusTest, SummaryQuantilesMoveToRecentObservationsAsTheClockAdvances) {
  vt::core::FakeClock clock;
  exporterOpts opts;
  opts.clock = &clock;
  auto e = New("{}", opts);
  auto t = e->NewTimerCtor("latency", {})({});
  for (int i = 0; i < 5000; ++i) t->Timing(10);
  EXPECT_NE(Exposition(*e).find("latency{quantile=\"0.5\"} 10\n"), std::string::npos);
  clock.Advance(std::chrono::minutes(10));
  for (int i = 0; i < 2000; ++i) t->Timing(1000);
  const std::string text = Exposition(*e);
  for (const char* want : {"latency{quantile=\"0.5\"} 1000\n", "latency{quantile=\"0.9\"} 1000\n",
                           "latency_sum 2.05e+06\n", "latency_count 7000\n"}) {
    EXPECT_NE(text.find(want), std::string::npos) << want << " in\n" << text;
  }
}

// Observations from several threads at once, while the text is gathered, are each counted once.
TEST_F(PrometheusTest, ConcurrentObservationsAndGatheringsLoseNothing) {
  for (const char* conf : {"{}", R"({"use_histogram_timing":true})"}) {
    auto e = New(conf);
    auto t = e->NewTimerCtor("latency", {})({});
    constexpr int kThreads = 4;
    constexpr int kEach = 20000;
    std::atomic<bool> done{false};
    std::thread gatherer([&] {
      while (!done.load()) (void)Exposition(*e);
    });
    std::vector<std::thread> observers;
    for (int i = 0; i < kThreads; ++i) {
      observers.emplace_back([&t] {
        for (int j = 0; j < kEach; ++j) t->Timing(1'000'000'000);
      });
    }
    for (std::thread& th : observers) th.join();
    done.store(true);
    gatherer.join();
    const std::string text = Exposition(*e);
    const bool hist = std::string(conf) != "{}";
    for (std::string want : {std::string("latency_count 80000\n"),
                             std::string(hist ? "latency_sum 80000\n" : "latency_sum 8e+13\n")}) {
      EXPECT_NE(text.find(want), std::string::npos) << want << " in\n" << text;
    }
  }
}

TEST_F(PrometheusTest, HistogramsInSecondsWithTheDefaultBuckets) {
  auto e = New(R"({"use_histogram_timing":true,"summary_quantiles_objectives":[]})");
  e->NewTimerCtor("write_latency", {"out"})({"x"})->Timing(30'000'000);  // 0.03 s
  std::string text = Exposition(*e);
  EXPECT_NE(text.find("# TYPE write_latency histogram\n"
                      "write_latency_bucket{out=\"x\",le=\"0.005\"} 0\n"
                      "write_latency_bucket{out=\"x\",le=\"0.01\"} 0\n"
                      "write_latency_bucket{out=\"x\",le=\"0.025\"} 0\n"
                      "write_latency_bucket{out=\"x\",le=\"0.05\"} 1\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("write_latency_bucket{out=\"x\",le=\"10\"} 1\n"
                      "write_latency_bucket{out=\"x\",le=\"+Inf\"} 1\n"
                      "write_latency_sum{out=\"x\"} 0.03\n"
                      "write_latency_count{out=\"x\"} 1\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(Promtool(text), "rc=0\n");
}

// The configured buckets, quantiles and process metrics are what the exposition shows.
TEST_F(PrometheusTest, ConfiguredBucketsQuantilesAndProcessMetrics) {
  auto hist = New(R"({"use_histogram_timing":true,"histogram_buckets":[0.02,0.5]})");
  hist->NewTimerCtor("write_latency", {})({})->Timing(30'000'000);  // 0.03 s
  std::string text = Exposition(*hist);
  EXPECT_NE(text.find("write_latency_bucket{le=\"0.02\"} 0\n"
                      "write_latency_bucket{le=\"0.5\"} 1\n"
                      "write_latency_bucket{le=\"+Inf\"} 1\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("le=\"0.005\""), std::string::npos) << text;
  EXPECT_EQ(text.find("process_"), std::string::npos) << text;

  auto summary = New(R"({"summary_quantiles_objectives":[{"quantile":0.25,"error":0.01}],)"
                     R"("add_process_metrics":true})");
  auto t = summary->NewTimerCtor("latency", {})({});
  for (int i = 1; i <= 100; ++i) t->Timing(i * 1000);
  text = Exposition(*summary);
  EXPECT_NE(text.find("latency{quantile=\"0.25\"} 25250\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("quantile=\"0.5\""), std::string::npos) << text;
  for (const char* name : {"process_cpu_seconds_total ", "process_open_fds ",
                           "process_resident_memory_bytes ", "process_start_time_seconds "}) {
    EXPECT_NE(text.find(std::string("\n") + name), std::string::npos) << name << " in\n" << text;
  }
  EXPECT_EQ(Promtool(text), "rc=0\n");
}

TEST_F(PrometheusTest, RefusedNamesAndLabelsAreLoggedAndCountNothing) {
  auto e = New("{}");
  for (std::string bad : {"1abc", "", "caf\xc3\xa9"}) e->NewCounterCtor(bad, {})({})->Incr(1);
  auto first = e->NewCounterCtor("c", {"a", "b"});
  e->NewCounterCtor("c", {"a", "b", "x"})({"1", "2", "3"})->Incr(5);
  first({"1", "2"})->Incr(1);
  first({"only one"})->Incr(1);                          // wrong number of values
  first({"\xff", "2"})->Incr(1);                         // not UTF-8
  e->NewGaugeCtor("c", {"a", "b"})({"1", "2"})->Set(9);  // the name is a counter's
  e->NewTimerCtor("t", {"quantile"})({"x"})->Timing(1);
  first({"1", "2"})->Incr(-4);  // counters only grow
  EXPECT_EQ(Exposition(*e),
            "# HELP c Morva Counter metric\n# TYPE c counter\nc{a=\"1\",b=\"2\"} 1\n");
  std::string logs = out->Text();
  EXPECT_NE(logs.find("Ignoring metric '1abc' due to invalid name"), std::string::npos) << logs;
  EXPECT_NE(logs.find("Ignoring metric '' due to invalid name"), std::string::npos) << logs;
  EXPECT_NE(logs.find("Metrics label mismatch 2 versus 3 [a b x] for name 'c', skipping metric"),
            std::string::npos)
      << logs;
  EXPECT_NE(logs.find("Ignoring metric 't'"), std::string::npos) << logs;
}

// A gateway on loopback: answers each request with `status`, or never answers when silent.
class FakeGateway {
 public:
  FakeGateway(int status, bool silent) : status_(status), silent_(silent) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakeGateway() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    for (int c : conns_) ::close(c);
  }
  int port() const { return port_; }
  std::string Request() {
    std::lock_guard lock(mu_);
    return request_;
  }

 private:
  void Serve() {
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      conns_.push_back(c);
      if (silent_) continue;
      std::string got;
      char buf[4096];
      size_t want = std::string::npos;
      while (want == std::string::npos || got.size() < want) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
        size_t end = got.find("\r\n\r\n");
        if (end != std::string::npos && want == std::string::npos) {
          size_t cl = got.find("Content-Length: ");
          want = end + 4 + (cl == std::string::npos ? 0 : std::stoul(got.substr(cl + 16)));
        }
      }
      {
        std::lock_guard lock(mu_);
        request_ = got;
      }
      std::string answer = "HTTP/1.1 " + std::to_string(status_) +
                           " X\r\nContent-Length: 4\r\nConnection: close\r\n\r\nnope";
      (void)::write(c, answer.data(), answer.size());
    }
  }

  int status_;
  bool silent_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::vector<int> conns_;
  std::mutex mu_;
  std::string request_;
};

TEST_F(PrometheusTest, TheFinalPushPutsTheTextWithBasicAuthAndSkipsTheFileOnFailure) {
  FakeGateway gw(202, false);
  std::string url = "127.0.0.1:" + std::to_string(gw.port()) + "/";
  auto e = New(R"({"push_url":")" + url +
               R"(","push_job_name":"a/b",)"
               R"("push_basic_auth":{"username":"u","password":"p"}})");
  e->NewCounterCtor("sent", {})({})->Incr(2);
  EXPECT_FALSE(e->Close(vt::core::Context()));
  std::string req = gw.Request();
  EXPECT_EQ(req.rfind("PUT /metrics/job@base64/YS9i HTTP/1.1\r\n", 0), 0u) << req;
  EXPECT_NE(req.find("Authorization: Basic dTpw\r\n"), std::string::npos) << req;
  EXPECT_NE(req.find("\r\n\r\n# HELP sent Morva Counter metric\n# TYPE sent counter\nsent 2\n"),
            std::string::npos)
      << req;

  FakeGateway refusing(500, false);
  fs::path file = dir / "metrics.prom";
  auto failing = New(R"({"push_url":"http://127.0.0.1:)" + std::to_string(refusing.port()) +
                     R"(","push_basic_auth":{"username":"only"},"file_output_path":")" +
                     file.string() + R"("})");
  vt::core::Error err = failing->Close(vt::core::Context());
  EXPECT_EQ(err.message(), "unexpected status code 500 while pushing to http://127.0.0.1:" +
                               std::to_string(refusing.port()) + "/metrics/job/morva_push: nope");
  EXPECT_EQ(refusing.Request().find("Authorization"), std::string::npos);
  EXPECT_FALSE(fs::exists(file));

  auto nojob = New(R"({"push_url":"http://127.0.0.1:1","push_job_name":""})");
  EXPECT_EQ(nojob->Close(vt::core::Context()).message(), "job name is empty");
}

// Credentials written in push_url authenticate the push and never show in what a failed push
// reports.
TEST_F(PrometheusTest, CredentialsInThePushURLAuthenticateAndStayOutOfErrors) {
  FakeGateway gw(202, false);
  auto e =
      New(R"({"push_url":"http://pusher:s3cret@127.0.0.1:)" + std::to_string(gw.port()) + R"("})");
  EXPECT_FALSE(e->Close(vt::core::Context()));
  std::string req = gw.Request();
  EXPECT_EQ(req.rfind("PUT /metrics/job/morva_push HTTP/1.1\r\n", 0), 0u) << req;
  EXPECT_NE(req.find("Authorization: Basic cHVzaGVyOnMzY3JldA==\r\n"), std::string::npos) << req;

  // Nothing listens on port 1: the push fails in the transport, whose error names the URL.
  auto unreachable = New(R"({"push_url":"http://pusher:s3cret@127.0.0.1:1","push_interval":"1h"})");
  vt::core::Error err = unreachable->Close(vt::core::Context());
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("127.0.0.1:1"), std::string::npos) << err.message();
  EXPECT_EQ(err.message().find("s3cret"), std::string::npos) << err.message();
}

TEST_F(PrometheusTest, AGatewayThatNeverAnswersEndsThePushAtItsDeadline) {
  FakeGateway gw(200, true);
  exporterOpts opts;
  opts.pushTimeout = std::chrono::milliseconds(300);
  auto e = New(R"({"push_url":"http://127.0.0.1:)" + std::to_string(gw.port()) + R"("})", opts);
  auto start = std::chrono::steady_clock::now();
  vt::core::Error err = e->Close(vt::core::Context());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_NE(err.message().find("gave no answer within 300ms"), std::string::npos) << err.message();
}

TEST_F(PrometheusTest, TheFileIsReplacedWholeWithMode0644) {
  fs::path file = dir / "metrics.prom";
  std::ofstream(file) << "old";
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
  auto e = New(R"({"file_output_path":")" + file.string() + R"("})");
  e->NewGaugeCtor("g", {})({})->Set(1);
  ASSERT_FALSE(e->Close(vt::core::Context()));
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "# HELP g Morva Gauge metric\n# TYPE g gauge\ng 1\n");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  size_t entries = 0;
  for (const auto& entry : fs::directory_iterator(dir.path())) entries += entry.is_regular_file();
  EXPECT_EQ(entries, 1u);  // no temporary file left

  auto missing = New(R"({"file_output_path":")" + (dir / "no" / "m.prom").string() + R"("})");
  EXPECT_TRUE(missing->Close(vt::core::Context()));
  EXPECT_FALSE(fs::exists(dir / "no"));
}

TEST_F(PrometheusTest, ConstructionErrorsAndThePlainHTTPPasswordLint) {
  EXPECT_EQ(FromParsed(Conf(R"({"push_url":"http://x","push_interval":"soon"})"), logger)
                .error()
                .message()
                .rfind("failed to parse push interval: ", 0),
            0u);
  EXPECT_TRUE(FromParsed(Conf(R"({"push_interval":"soon"})"), logger).ok());  // not read
  docs::ComponentSpec spec = PrometheusMetricsSpec();
  docs::LintContext ctx = docs::NewLintContext(docs::NewLintConfig(nullptr));
  auto lints = [&](const std::string& yaml) {
    auto root = docs::UnmarshalYAML(yaml);
    EXPECT_TRUE(root.ok());
    return docs::LintYAML(spec.Config, ctx, *root);
  };
  auto plain = lints("push_url: http://gw:9091\npush_basic_auth:\n  username: u\n  password: p\n");
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_NE(plain[0].What.find("in the clear"), std::string::npos);
  EXPECT_TRUE(
      lints("push_url: https://gw\npush_basic_auth:\n  username: u\n  password: p\n").empty());
  // A gateway on this machine's loopback interface: the password never crosses the network.
  EXPECT_TRUE(
      lints("push_url: http://127.0.0.1:9091\npush_basic_auth:\n  username: u\n  password: p\n")
          .empty());
}

}  // namespace
}  // namespace morva::impl::prometheus
