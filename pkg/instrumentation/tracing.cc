/*
 * Sets up tracing and the profiler state for the process. Starting the tracer or the profiler
 * first runs the agent-host step, which on AWS asks the metadata endpoint for the local address
 * over a small hand-written HTTP client and stores it in DD_AGENT_HOST. The tracer start then
 * wraps a recording tracer in constant classes and installs them globally; Tracer() reads that
 * global, so spans come back wrapped and lead to the constant provider. Profiler starts share one
 * atomic flag, which the returned stop function clears.
 */
#include "pkg/instrumentation/tracing.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "pkg/build/build_info.h"
#include "pkg/core/sprintf.h"
#include "pkg/logging/logger.h"
#include "pkg/xerrors/invariant.h"

namespace vt::instrumentation {
namespace {

// An unset variable and an empty one both give an empty string, so callers cannot tell them apart.
// The null check is needed because a std::string must not be built from a null pointer.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

logging::Logger DefaultLogger() { return logging::Logger(logging::DefaultLogger()); }

class ConstantProvider;

// Forwards the span operations to the wrapped span but answers GetTracerProvider with the provider
// it was given. IDs and recording state are therefore those of the inner span, while code that
// goes from a span back to its provider reaches the installed one.
class ConstantSpan final : public trace::Span {
 public:
  ConstantSpan(trace::SpanPtr span, std::shared_ptr<trace::TracerProvider> provider)
      : span_(std::move(span)), provider_(std::move(provider)) {}
  void End() override { span_->End(); }
  void AddEvent(std::string_view name, std::vector<logging::Attr> attrs) override {
    span_->AddEvent(name, std::move(attrs));
  }
  bool IsRecording() const override { return span_->IsRecording(); }
  void RecordError(const core::Error& err) override { span_->RecordError(err); }
  trace::SpanContext GetSpanContext() const override { return span_->GetSpanContext(); }
  void SetStatus(trace::StatusCode code, std::string_view d) override { span_->SetStatus(code, d); }
  void SetName(std::string_view name) override { span_->SetName(name); }
  void SetAttributes(std::vector<logging::Attr> attrs) override {
    span_->SetAttributes(std::move(attrs));
  }
  std::shared_ptr<trace::TracerProvider> GetTracerProvider() const override { return provider_; }
  const trace::SpanPtr& wrapped() const { return span_; }

 private:
  trace::SpanPtr span_;
  std::shared_ptr<trace::TracerProvider> provider_;
};

class ConstantTracer final : public trace::Tracer {
 public:
  ConstantTracer(std::shared_ptr<trace::Tracer> t) : t_(std::move(t)) {}
  // Called after construction because provider and tracer refer to each other: the provider needs
  // the tracer to exist first. The reference back is weak, since two shared pointers would keep
  // both alive forever.
  void SetProvider(std::weak_ptr<trace::TracerProvider> p) { provider_ = std::move(p); }
  std::pair<core::Context, trace::SpanPtr> Start(const core::Context& ctx, std::string_view name,
                                                 std::vector<logging::Attr> attrs,
                                                 std::vector<trace::Link> links) override {
    auto [inner_ctx, span] = t_->Start(ctx, name, std::move(attrs), std::move(links));
    // The lock yields null if no provider was set or it is already gone, and the span then reports
    // a null provider. SetProvider therefore has to run before the first Start.
    auto wrapped = std::make_shared<ConstantSpan>(std::move(span), provider_.lock());
    // The inner tracer has already stored its own span in inner_ctx. Storing the wrapper over it
    // makes SpanFromContext return the same object as the caller receives.
    return {trace::ContextWithSpan(inner_ctx, wrapped), wrapped};
  }

 private:
  std::shared_ptr<trace::Tracer> t_;
  std::weak_ptr<trace::TracerProvider> provider_;
};

class ConstantProvider final : public trace::TracerProvider {
 public:
  explicit ConstantProvider(std::shared_ptr<ConstantTracer> t) : tracer_(std::move(t)) {}
  // The name is ignored and the same pointer is returned each time; StartDatadogTracer relies on
  // this when it compares Tracer() with the tracer it built.
  std::shared_ptr<trace::Tracer> GetTracer(std::string_view) override { return tracer_; }

 private:
  std::shared_ptr<ConstantTracer> tracer_;
};

// True from a successful StartProfiler until its stop function runs.
std::atomic<bool> g_profiler_running{false};

// One plain HTTP/1.1 GET with a deadline; returns the status and body.
struct HTTPAnswer {
  int status = 0;
  std::string body;
};

// Tries the resolved addresses in turn until one connects, all against the same deadline rather
// than a fresh timeout each. On success the caller owns the descriptor, which stays non-blocking,
// so it must poll before reading or writing. On failure the error carries the last reason noted.
core::Result<int> ConnectWithDeadline(const std::string& host, const std::string& port,
                                      std::chrono::steady_clock::time_point deadline) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    return core::Error(core::Sprintf("lookup %s: %s", host, gai_strerror(rc)));
  }
  std::string last = "no address";
  int fd = -1;
  for (addrinfo* ai = res; ai != nullptr && fd < 0; ai = ai->ai_next) {
    int s = socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (s < 0) continue;
    // On a non-blocking socket EINPROGRESS means the connection is still being set up, so it is
    // not a failure; the poll below waits for the outcome.
    if (connect(s, ai->ai_addr, ai->ai_addrlen) != 0 && errno != EINPROGRESS) {
      last = std::strerror(errno);
      close(s);
      continue;
    }
    pollfd p{s, POLLOUT, 0};
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    deadline - std::chrono::steady_clock::now())
                                    .count());
    // The check for left must come first: a negative timeout would make poll wait without limit.
    if (left <= 0 || poll(&p, 1, left) <= 0) {
      last = "i/o timeout";
      close(s);
      continue;
    }
    // Writability alone does not mean success, because a refused connection also wakes the poll.
    // SO_ERROR tells the two apart, with 0 for an established connection.
    int soerr = 0;
    socklen_t len = sizeof(soerr);
    getsockopt(s, SOL_SOCKET, SO_ERROR, &soerr, &len);
    if (soerr != 0) {
      last = std::strerror(soerr);
      close(s);
      continue;
    }
    fd = s;
  }
  freeaddrinfo(res);
  if (fd < 0) return core::Error(core::Sprintf("dial tcp %s:%s: %s", host, port, last));
  return fd;
}

// The timeout becomes one deadline shared by connecting, sending and receiving. read_failed tells
// the caller which stage broke: it stays false for failures before the headers are complete,
// except that an oversized answer always sets it. Any status code counts as success here; the
// caller judges it.
core::Result<HTTPAnswer> HTTPGet(std::string_view endpoint, std::string_view path,
                                 std::chrono::steady_clock::duration timeout, bool* read_failed) {
  *read_failed = false;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  size_t colon = endpoint.rfind(':');
  if (colon == std::string_view::npos) {
    return core::Error(core::Sprintf("invalid endpoint %q", std::string(endpoint)));
  }
  std::string host(endpoint.substr(0, colon)), port(endpoint.substr(colon + 1));
  VT_ASSIGN_OR_RETURN(int fd, ConnectWithDeadline(host, port, deadline));
  // Connection: close asks the server to end the stream after its answer, which marks the end of
  // the body when no Content-Length is sent.
  std::string req = "GET " + std::string(path) + " HTTP/1.1\r\nHost: " + host +
                    "\r\nUser-Agent: vellumtide\r\nConnection: close\r\n\r\n";
  std::string resp;
  core::Error err;
  size_t sent = 0;
  while (!err && sent < req.size()) {
    pollfd p{fd, POLLOUT, 0};
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    deadline - std::chrono::steady_clock::now())
                                    .count());
    if (left <= 0 || poll(&p, 1, left) <= 0) {
      err = core::Error("i/o timeout");
      break;
    }
    // send may accept part of the request, hence the offset and the loop. MSG_NOSIGNAL turns a
    // closed peer into an error return; otherwise SIGPIPE would by default end the process.
    ssize_t n = send(fd, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
    if (n < 0)
      err = core::Error(std::strerror(errno));
    else
      sent += static_cast<size_t>(n);
  }
  size_t header_end = std::string::npos;
  size_t content_length = std::string::npos;
  while (!err) {
    // With a known length, reading stops once the body is complete, without waiting for the server
    // to close. Without one, the loop runs until recv returns 0.
    if (header_end != std::string::npos && content_length != std::string::npos &&
        resp.size() >= header_end + content_length) {
      break;
    }
    pollfd p{fd, POLLIN, 0};
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    deadline - std::chrono::steady_clock::now())
                                    .count());
    if (left <= 0 || poll(&p, 1, left) <= 0) {
      err = core::Error("i/o timeout");
      if (header_end != std::string::npos) *read_failed = true;
      break;
    }
    char buf[4096];
    ssize_t n = recv(fd, buf, sizeof(buf), 0);
    if (n < 0) {
      err = core::Error(std::strerror(errno));
      if (header_end != std::string::npos) *read_failed = true;
      break;
    }
    if (n == 0) break;
    resp.append(buf, static_cast<size_t>(n));
    // Caps the answer, headers included, at 1 MiB so that an endless stream cannot fill memory
    // before the deadline.
    if (resp.size() > (1 << 20)) {
      err = core::Error("answer too large");
      *read_failed = true;
      break;
    }
    if (header_end == std::string::npos) {
      // The search covers the whole buffer rather than the latest chunk, because the blank line
      // may be split between two reads. Body bytes that came with the headers stay in resp.
      size_t e = resp.find("\r\n\r\n");
      if (e != std::string::npos) {
        header_end = e + 4;
        std::string headers = resp.substr(0, e);
        for (auto& c : headers) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // Header names are case-insensitive, hence the lowercase copy. The leading line break
        // keeps a name such as x-content-length from matching; the pattern is 17 characters long,
        // so the number starts 17 past the match, and strtoull skips the space before it.
        size_t cl = headers.find("\r\ncontent-length:");
        if (cl != std::string::npos)
          content_length = std::strtoull(headers.c_str() + cl + 17, nullptr, 10);
      }
    }
  }
  close(fd);
  if (err) return err;
  // The status is read from offset 9, just after "HTTP/1.1 ", so at least 12 characters are needed
  // to hold its three digits.
  if (header_end == std::string::npos || resp.rfind("HTTP/1.", 0) != 0 || resp.size() < 12) {
    return core::Error("malformed HTTP response");
  }
  HTTPAnswer a;
  a.status = std::atoi(resp.c_str() + 9);
  a.body = resp.substr(header_end,
                       content_length == std::string::npos ? std::string::npos : content_length);
  return a;
}

}  // namespace

std::shared_ptr<trace::Tracer> Tracer() { return trace::GetTracerProvider()->GetTracer(""); }

// A null span is accepted and ignored. The error must go on before End, because a recorded span
// drops later changes.
void EndSpan(const trace::SpanPtr& span, const core::Error& err) {
  if (!span) return;
  if (err) {
    span->RecordError(err);
    span->SetStatus(trace::StatusCode::kError, err.message());
  }
  span->End();
}

core::Result<StopFunc> StartDatadogTracer(std::string_view service, double rate) {
  DefaultLogger().Info(core::Context::Background(), "starting tracer");
  // This comes before any provider is created, so an error returns with the installed provider and
  // propagator unchanged.
  if (auto err = MaybeSetDDAgentHost("tracing")) {
    return core::Errorf("error setting DD_AGENT_HOST: %w", err);
  }
  trace::RecordingTracerConfig cfg;
  cfg.service = std::string(service);
  cfg.env = Env("ENVIRONMENT");
  cfg.version = build::VcsRevision();
  cfg.sample_rate = rate;
  cfg.debug_stack = false;
  auto provider = std::make_shared<trace::RecordingTracerProvider>(cfg);
  auto tracer = provider->GetTracer("");
  trace::SetTextMapPropagator(trace::NewTraceContextPropagator());
  auto constant_tracer = std::make_shared<ConstantTracer>(tracer);
  auto constant = std::make_shared<ConstantProvider>(constant_tracer);
  constant_tracer->SetProvider(constant);
  trace::SetTracerProvider(constant);
  // Reads the provider back through the global accessor to prove that the installation took
  // effect. The test span then proves the other direction, from a span to the constant provider.
  if (Tracer() != constant_tracer) {
    logging::StopProcess(xerrors::FormatInvariantViolation(
        "otel did not returned datadog tracer provider after setting it as provider"));
  }
  auto [ctx, test] = Tracer()->Start(core::Context::Background(), "test");
  if (test->GetTracerProvider() != constant) {
    logging::StopProcess(
        xerrors::FormatInvariantViolation("test span tracer provider was not constant provider"));
  }
  test->End();
  DefaultLogger().Info(core::Context::Background(), "started tracer");
  // The capture holds the recording provider itself, not the wrapper, so stopping works even after
  // another provider has been installed.
  return StopFunc([provider] { provider->Shutdown(); });
}

ProfilerConfig NewProfilerConfig(std::string_view service, bool with_block_profile) {
  ProfilerConfig c;
  c.service = std::string(service);
  c.env = Env("ENVIRONMENT");
  c.version = build::VcsRevision();
  c.profile_types = {"cpu", "heap", "mutex", "stacks"};
  if (with_block_profile) c.profile_types.push_back("block");
  return c;
}

core::Result<StopFunc> StartProfiler(std::string_view service, bool with_block_profile) {
  // Returns before logging, the host lookup and the flag, so a simulated start never counts as
  // running and its stop function has nothing to undo.
  if (Env("AWS_REGION") == "simulation") return StopFunc([] {});
  DefaultLogger().Info(core::Context::Background(), "starting profiler");
  if (auto err = MaybeSetDDAgentHost("profiling")) {
    return core::Errorf("error setting DD_AGENT_HOST: %w", err);
  }
  ProfilerConfig cfg = NewProfilerConfig(service, with_block_profile);
  bool expected = false;
  // Test and set are one atomic step, so of two concurrent starts just one succeeds. It follows
  // the host lookup, so a failed lookup does not leave the flag set and block a later start.
  if (!g_profiler_running.compare_exchange_strong(expected, true)) {
    return core::Errorf("failed to start profiler: %w", core::Error("profiler already running"));
  }
  DefaultLogger().Warn(core::Context::Background(),
                       "continuous profiles are not collected: no profile uploader in this build",
                       "service", cfg.service, "env", cfg.env, "version", cfg.version,
                       "profile_types", cfg.profile_types);
  return StopFunc([] { g_profiler_running.store(false); });
}

bool ProfilerRunning() { return g_profiler_running.load(); }

// Returns an empty error both when there is nothing to do and when the variable was set. On an
// error DD_AGENT_HOST keeps its previous value.
core::Error MaybeSetDDAgentHost(std::string_view source, std::string_view metadata_endpoint) {
  std::string region = Env("AWS_REGION");
  if (region.empty() || region == "simulation") return {};
  const std::string path = "/latest/meta-data/local-ipv4";
  const std::string url = "http://" + std::string(metadata_endpoint) + path;
  logging::Attr source_attr = logging::StringAttr("source", std::string(source));
  DefaultLogger().Info(
      core::Context::Background(),
      core::Sprintf("detected service running in AWS, fetching DD_AGENT_HOST value from: %s", url),
      source_attr);
  // Checked before connecting so that a malformed endpoint is reported as a failure to create the
  // request, apart from fetching and reading failures.
  if (metadata_endpoint.empty() || metadata_endpoint.find(':') == std::string_view::npos) {
    return core::Errorf(
        "error creating request for self IP in AWS: %w",
        core::Error(core::Sprintf("invalid endpoint %q", std::string(metadata_endpoint))));
  }
  bool read_failed = false;
  auto answer = HTTPGet(metadata_endpoint, path, std::chrono::seconds(30), &read_failed);
  if (!answer.ok()) {
    if (read_failed)
      return core::Errorf("error reading self IP in AWS from response body: %w", answer.error());
    return core::Errorf("error fetching self IP in AWS: %w", answer.error());
  }
  if (answer->status != 200) {
    // The body is still used, as the agent always did; the warning makes a bad answer visible.
    DefaultLogger().Warn(core::Context::Background(), "unexpected status from instance metadata",
                         "status", static_cast<int64_t>(answer->status), source_attr);
  }
  DefaultLogger().Info(core::Context::Background(),
                       core::Sprintf("setting DD_AGENT_HOST to: %s", answer->body), source_attr);
  // The final 1 overwrites a value already in the environment. The body is not trimmed, so a
  // trailing newline ends up in the variable.
  setenv("DD_AGENT_HOST", answer->body.c_str(), 1);
  return {};
}

}  // namespace vt::instrumentation
