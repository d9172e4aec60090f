/*
 * Runs the tracer, profiler and agent-host functions against real process state: environment
 * variables, the default logger and the global tracer provider. The fixture captures log output
 * and clears the two environment variables around each test, while tests that install a tracer put
 * the provider back to null themselves. A one-request server on the loopback interface plays the
 * metadata endpoint, so the HTTP client is exercised over real sockets. Results are judged by
 * returned errors, the environment and the captured log lines.
 */
#include "pkg/instrumentation/tracing.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "pkg/instrumentation/test_util.h"

namespace vt::instrumentation {
namespace {

using testing::CaptureWriter;

// Answers one HTTP request on 127.0.0.1 with a fixed response, then closes.
class OneShotHTTPServer {
 public:
  // The port is left at 0, so the kernel picks a free one and getsockname reads it back. Listening
  // starts before the thread does, so a client may connect as soon as the constructor returns,
  // even if accept has not been reached yet.
  explicit OneShotHTTPServer(std::string response) : response_(std::move(response)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    socklen_t len = sizeof(sa);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    listen(fd_, 1);
    thread_ = std::thread([this] {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      // Limits each read to five seconds, so a client that connects but never finishes its request
      // cannot block the join for good.
      timeval tv{5, 0};
      setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
      char buf[4096];
      std::string req;
      // A GET has no body, so the blank line after the headers ends the request. It may arrive in
      // several pieces, hence the accumulation.
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = recv(c, buf, sizeof(buf), 0);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      request_ = req;
      send(c, response_.data(), response_.size(), MSG_NOSIGNAL);
      // Closing the connection is what ends the body for a response without Content-Length.
      close(c);
    });
  }
  ~OneShotHTTPServer() {
    // If no client ever came, the thread is still blocked in accept. On Linux closing the
    // descriptor would not wake it, but the shutdown does, and then the join can finish.
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    if (thread_.joinable()) thread_.join();
  }
  std::string Endpoint() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string request() {
    // The thread writes request_, so joining first makes the read free of a race. It waits until a
    // client has been served; a second call finds the thread already joined and just returns the
    // text.
    if (thread_.joinable()) thread_.join();
    return request_;
  }

 private:
  int fd_;
  int port_ = 0;
  std::string response_;
  std::string request_;
  std::thread thread_;
};

class TracingTest : public ::testing::Test {
 protected:
  // The variables are cleared before each test as well as after, because a value inherited from
  // the shell would send the start functions to the network.
  void SetUp() override {
    logging::SetPanicOnInvariantForTesting(false);
    log_ = std::make_shared<CaptureWriter>();
    logging::ConfigureDefaultLoggerWithHandler(
        logging::NewJSONHandler(log_, logging::JSONHandlerOptions{logging::LevelDebug}));
    unsetenv("AWS_REGION");
    unsetenv("DD_AGENT_HOST");
  }
  void TearDown() override {
    unsetenv("AWS_REGION");
    unsetenv("DD_AGENT_HOST");
  }
  std::shared_ptr<CaptureWriter> log_;
};

TEST_F(TracingTest, BeforeStartSpansCarryNoIDs) {
  trace::SetTracerProvider(nullptr);
  auto [ctx, span] = Tracer()->Start(core::Context::Background(), "op");
  EXPECT_EQ(types::ActiveSpan(ctx), nullptr);
  // Ending a span with an error must also work when the span records nothing.
  EndSpan(span, core::Error("ignored"));
}

TEST_F(TracingTest, StartedTracerIsConstantAndFeedsLogLines) {
  // AWS_REGION is unset here, so the start makes no metadata request.
  auto stop = StartDatadogTracer("vyre-agent", 1.0);
  ASSERT_TRUE(stop.ok()) << stop.error().message();
  EXPECT_EQ(log_->Matching("\"msg\":\"starting tracer\"").size(), 1u);
  EXPECT_EQ(log_->Matching("\"msg\":\"started tracer\"").size(), 1u);
  auto provider = trace::GetTracerProvider();
  // Pointer equality for different names shows that a single tracer serves the whole process.
  EXPECT_EQ(provider->GetTracer("a"), provider->GetTracer("b"));
  EXPECT_EQ(provider->GetTracer("a"), Tracer());

  auto [ctx, span] = Tracer()->Start(core::Context::Background(), "op");
  EXPECT_EQ(span->GetTracerProvider(), provider);
  EXPECT_EQ(trace::SpanFromContext(ctx), span);
  // The context passed on holds the wrapper, so this also shows that a wrapped span works as a
  // parent.
  auto [child_ctx, child] = Tracer()->Start(ctx, "child");
  EXPECT_EQ(child->GetSpanContext().trace_id, span->GetSpanContext().trace_id);

  logging::Logger logger(logging::DefaultLogger());
  logger.Info(child_ctx, "inside");
  auto lines = log_->Matching("\"msg\":\"inside\"");
  ASSERT_EQ(lines.size(), 1u);
  // The log line takes its IDs from the context it is given: the trace ID is shared with the root,
  // while the span ID is the child's. Both are written in decimal.
  EXPECT_NE(lines[0].find("\"dd.trace_id\":" + std::to_string(span->GetSpanContext().trace_id) +
                          ",\"dd.span_id\":" + std::to_string(child->GetSpanContext().span_id)),
            std::string::npos)
      << lines[0];

  // Propagation goes through the installed W3C propagator.
  std::map<std::string, std::string> headers;
  // The flags start at offset 53 of the header: 3 for the version and dash, 33 for the trace ID
  // and dash, 17 for the span ID and dash.
  trace::GetTextMapPropagator()->Inject(child_ctx, &headers);
  ASSERT_EQ(headers.count("traceparent"), 1u);
  // The wrapped span still reports its trace as sampled (rate 1).
  EXPECT_EQ(headers["traceparent"].substr(53), "01");

  (*stop)();
  // The wrappers are still installed after the stop, so Tracer() goes on working; the provider
  // beneath them is what no longer records.
  auto [after_ctx, after] = Tracer()->Start(core::Context::Background(), "after");
  EXPECT_FALSE(after->IsRecording());
  EXPECT_EQ(types::ActiveSpan(after_ctx), nullptr);
  // The provider is global, so it is reset for the tests that follow.
  trace::SetTracerProvider(nullptr);
}

TEST_F(TracingTest, EndSpanRecordsTheError) {
  auto p = std::make_shared<trace::RecordingTracerProvider>(trace::RecordingTracerConfig{});
  auto [c1, ok] = p->GetTracer("")->Start(core::Context::Background(), "ok");
  // A default-constructed error means no error: the span ends, but its status must stay unset
  // rather than turn into a success status.
  EndSpan(ok, core::Error());
  auto d1 = std::dynamic_pointer_cast<trace::RecordedSpan>(ok)->Data();
  EXPECT_TRUE(d1.ended);
  EXPECT_EQ(d1.status, trace::StatusCode::kUnset);
  EXPECT_TRUE(d1.errors.empty());
  auto [c2, bad] = p->GetTracer("")->Start(core::Context::Background(), "bad");
  EndSpan(bad, core::Error("x"));
  auto d2 = std::dynamic_pointer_cast<trace::RecordedSpan>(bad)->Data();
  EXPECT_EQ(d2.status, trace::StatusCode::kError);
  EXPECT_EQ(d2.status_description, "x");
  EXPECT_EQ(d2.errors, std::vector<std::string>{"x"});
}

TEST_F(TracingTest, ProfilerConfigAndSimulation) {
  EXPECT_EQ(NewProfilerConfig("vyre-agent", false).profile_types.size(), 4u);
  EXPECT_EQ(NewProfilerConfig("vyre-agent", true).profile_types.size(), 5u);
  setenv("AWS_REGION", "simulation", 1);
  auto stop = StartProfiler("vyre-agent", false);
  ASSERT_TRUE(stop.ok());
  // An empty log proves that the simulation check comes before the starting message.
  EXPECT_TRUE(log_->Lines().empty());
  EXPECT_FALSE(ProfilerRunning());
  (*stop)();
  unsetenv("AWS_REGION");
  auto started = StartProfiler("vyre-agent", true);
  ASSERT_TRUE(started.ok());
  EXPECT_EQ(log_->Matching("\"msg\":\"starting profiler\"").size(), 1u);
  EXPECT_TRUE(ProfilerRunning());
  // The stop function of the first start has not run yet. The second attempt must fail without
  // clearing the flag, and the stop call below then releases it.
  EXPECT_FALSE(StartProfiler("vyre-agent", true).ok());  // one profiler per process
  (*started)();
  EXPECT_FALSE(ProfilerRunning());
}

// An error that converts to false means success, so EXPECT_FALSE on these calls asserts that they
// did not fail. In the first two the endpoint is never contacted.
TEST_F(TracingTest, AgentHostFromInstanceMetadata) {
  // Off AWS nothing happens.
  EXPECT_FALSE(MaybeSetDDAgentHost("metrics", "127.0.0.1:1"));
  EXPECT_EQ(getenv("DD_AGENT_HOST"), nullptr);
  setenv("AWS_REGION", "simulation", 1);
  EXPECT_FALSE(MaybeSetDDAgentHost("metrics", "127.0.0.1:1"));
  EXPECT_EQ(getenv("DD_AGENT_HOST"), nullptr);

  setenv("AWS_REGION", "us-east-1", 1);
  // The body is the eight characters of the address plus a newline, which makes the declared
  // length 9.
  OneShotHTTPServer server("HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n10.0.0.5\n");
  EXPECT_FALSE(MaybeSetDDAgentHost("metrics", server.Endpoint()));
  ASSERT_NE(getenv("DD_AGENT_HOST"), nullptr);
  EXPECT_EQ(std::string(getenv("DD_AGENT_HOST")), "10.0.0.5\n");  // used as it is
  // Searching backwards from position 0 can match just at the start, so a result of 0 means the
  // request begins with this line.
  EXPECT_EQ(server.request().rfind("GET /latest/meta-data/local-ipv4 HTTP/1.1\r\n", 0), 0u);
  EXPECT_EQ(
      log_->Matching("detected service running in AWS, fetching DD_AGENT_HOST value from: http://" +
                     server.Endpoint() + "/latest/meta-data/local-ipv4")
          .size(),
      1u);
  // The two lines are the one announcing the fetch and the one announcing the value; a 200 answer
  // adds no warning, and the earlier calls returned before logging.
  EXPECT_EQ(log_->Matching("\"source\":\"metrics\"").size(), 2u);
}

TEST_F(TracingTest, AgentHostErrorAnswersAndFailures) {
  setenv("AWS_REGION", "us-east-1", 1);
  {
    OneShotHTTPServer server("HTTP/1.1 404 Not Found\r\n\r\nnope");  // read until close
    EXPECT_FALSE(MaybeSetDDAgentHost("tracing", server.Endpoint()));
    // The body of a 404 is stored like that of a 200; the warning is the one difference.
    EXPECT_EQ(std::string(getenv("DD_AGENT_HOST")), "nope");
    EXPECT_EQ(log_->Matching("unexpected status from instance metadata").size(), 1u);
  }
  // The socket is bound but never listens, so connecting is refused. Keeping it open until after
  // the call reserves the port, so no other process can start listening there.
  int fd = socket(AF_INET, SOCK_STREAM, 0);  // a port with nobody listening
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
  socklen_t len = sizeof(sa);
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  std::string refused = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  core::Error err = MaybeSetDDAgentHost("tracing", refused);
  close(fd);
  ASSERT_TRUE(err);
  // A refused connection fails before any headers arrive, so it is worded as a fetching error and
  // not as a reading error.
  EXPECT_EQ(err.message().rfind("error fetching self IP in AWS: ", 0), 0u) << err.message();
  EXPECT_EQ(MaybeSetDDAgentHost("tracing", "nocolon")
                .message()
                .rfind("error creating request for self IP in AWS: ", 0),
            0u);
}

}  // namespace
}  // namespace vt::instrumentation
