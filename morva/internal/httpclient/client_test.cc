// The HTTP client against real peers: mockttp (statuses, retries on a fake clock, multipart
// bodies read by busboy, multipart responses), oauth2-mock-server (tokens), openssl s_server
// (client certificates) and tinyproxy (HTTP and CONNECT).

#include "morva/internal/httpclient/client.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "gtest/gtest.h"
#include "morva/internal/component/metrics/local.h"
#include "morva/internal/component/metrics/namespaced.h"
#include "morva/internal/component/test_util.h"
#include "morva/internal/docs/parsed_config.h"
#include "morva/internal/docs/yaml_lint.h"
#include "morva/internal/log/test_util.h"
#include "morva/internal/manager/mock/manager.h"
#include "morva/internal/tarquish/startup.h"
#include "morva/internal/value/json.h"
#include "morva/internal/yaml/yaml.h"
#include "morva/public/service/impl.h"
#include "pkg/blob/node_peer.h"
#include "pkg/core/clock.h"
#include "pkg/core/executor.h"
#include "pkg/core/test_temp_dir.h"
#include "pkg/instrumentation/trace/trace.h"
#include "pkg/xhttp/test_util.h"

namespace morva::httpclient {
namespace {

using vt::core::Error;
using vt::core::Result;

// The root of the source tree, fixed at compile time; the node peers' scripts are started by
// absolute path under it, so the tests do not depend on the working directory.
std::string Source() { return VT_SOURCE_DIR; }

// A child process whose standard output is collected line by line.
class LinePeer {
 public:
  // With both_streams the standard error is collected too, else it is dropped.
  static std::unique_ptr<LinePeer> Start(std::vector<std::string> argv, bool both_streams = false) {
    int fds[2];
    if (!vt::e2e::CloexecPipe(fds)) return nullptr;
    pid_t pid = vt::e2e::SpawnChild(argv, -1, fds[1], both_streams ? fds[1] : -1);
    // The parent must drop its own copy of the write end: while it is open, read() on fds[0] never
    // reports the end of output, so ReadLoop would not finish and the destructor would hang in
    // join().
    close(fds[1]);
    if (pid < 0) {
      close(fds[0]);
      return nullptr;
    }
    auto p = std::unique_ptr<LinePeer>(new LinePeer());
    p->pid_ = pid;
    p->fd_ = fds[0];
    // The thread uses the bare pointer, which stays valid because the destructor joins it before
    // the members go away. pid_ and fd_ are set first, since ReadLoop reads fd_ from its first
    // step.
    p->reader_ = std::thread([raw = p.get()] { raw->ReadLoop(); });
    return p;
  }
  ~LinePeer() {
    // The order matters. Ending the child closes its end of the pipe, which lets ReadLoop see the
    // end of output; only then can the join return. The descriptor is closed last, as closing it
    // earlier would pull it from under a read() still in progress.
    kill(pid_, SIGTERM);
    int st;
    waitpid(pid_, &st, 0);
    reader_.join();
    close(fd_);
  }
  // Waits for at least n lines (or the end of output, or 30 s).
  bool WaitLines(size_t n) {
    std::unique_lock lock(mu_);
    // The predicate is checked before sleeping, so lines that have already arrived return at once.
    // The end of output also wakes the wait, so a peer that exits early fails its test without
    // using up the 30 s.
    cv_.wait_for(lock, std::chrono::seconds(30), [&] { return lines_.size() >= n || eof_; });
    // The answer is the line count rather than the reason for waking: a peer that ended after
    // printing fewer than n lines gives false, while one that printed n lines and then ended still
    // gives true.
    return lines_.size() >= n;
  }
  size_t Count() {
    std::lock_guard lock(mu_);
    return lines_.size();
  }
  // Returns a copy, so callers can index and search it without the lock while the reader thread
  // goes on appending.
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  // Runs on reader_ until the pipe ends. Reads need not match lines, so buf keeps the unfinished
  // tail between them: "ab\ncd" followed by "e\n" yields the lines "ab" and "cde". Text after the
  // last newline is never recorded.
  void ReadLoop() {
    std::string buf;
    char chunk[4096];
    for (;;) {
      ssize_t n = read(fd_, chunk, sizeof chunk);
      // An error from read() is treated like the end of output; both lead to eof_ below, which
      // releases any waiter.
      if (n <= 0) break;
      buf.append(chunk, static_cast<size_t>(n));
      size_t nl;
      while ((nl = buf.find('\n')) != std::string::npos) {
        // The lock is taken for one line at a time and never across read(), so Count and Lines do
        // not block while the peer is quiet. buf needs no lock, being local to this thread.
        std::lock_guard lock(mu_);
        lines_.push_back(buf.substr(0, nl));
        buf.erase(0, nl + 1);
        cv_.notify_all();
      }
    }
    std::lock_guard lock(mu_);
    // Set under the lock and followed by a notify, so that a WaitLines call between its check and
    // its sleep cannot miss it.
    eof_ = true;
    cv_.notify_all();
  }
  pid_t pid_ = -1;
  int fd_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  bool eof_ = false;
};

int FreePort() { return vt::blob::testing::NodePeer::FreePort(); }

// The mockttp peer: the first line says it listens; every later line is one request.
struct MockServer {
  int port = 0;
  std::unique_ptr<LinePeer> peer;
  // The port is chosen here and handed to the script with the rules, a JSON array of paths and the
  // replies to give. ready stays false if the process did not start, ended before printing, or
  // printed something else first; tests assert it before using the other methods.
  explicit MockServer(const std::string& rules) {
    port = FreePort();
    peer = LinePeer::Start({"node", Source() + "/morva/internal/httpclient/testdata/mock_http.js",
                            std::to_string(port), rules});
    ready = peer && peer->WaitLines(1) && peer->Lines()[0].find("listening") != std::string::npos;
  }
  std::string URL(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port) + path;
  }
  // Leaves the ready line out of the count. It needs a peer that has printed that line, because
  // the subtraction is unsigned. A request counts once the peer has reported it, which may be
  // later than the client's receipt of the response.
  size_t Requests() { return peer->Count() - 1; }
  // Request i is on line i + 1, after the ready line, so a caller first waits for i + 2 lines:
  // Request(1) needs WaitLines(3). For a line that has not arrived yet, at() throws.
  value::Value Request(size_t i) {
    std::vector<std::string> lines = peer->Lines();
    Result<value::Value> v = value::DecodeJSON(lines.at(i + 1));
    EXPECT_TRUE(v.ok());
    return v.ok() ? *v : value::Value();
  }
  bool ready = false;
};

std::string Str(const value::Value* v) {
  if (v == nullptr || !v->is(value::Kind::kString)) return "<none>";
  return std::string(v->str().data(), v->str().size());
}

// A fresh directory with an authority, a server certificate for 127.0.0.1 and a client
// certificate, made with the openssl tool.
class Certs {
 public:
  // The steps are joined with &&, so the first one that fails leaves ok_ false. The authority
  // comes first because both Issue commands sign with ca.key. The server alone gets a subject
  // alternative name, the loopback IP; host name checks in the TLS tests depend on that being its
  // one name.
  Certs() {
    ok_ =
        Run("openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -subj /CN=ca "
            "-days 2 && printf 'subjectAltName=IP:127.0.0.1\\n' > san.ext && " +
            Issue("server", "-extfile san.ext") + " && " + Issue("client", ""));
  }
  bool ok() const { return ok_; }
  std::string Path(const std::string& name) const { return tmp_.File(name); }

 private:
  // Builds a command that makes a key and a signing request, then has the authority sign it. The
  // name serves as file stem and as common name: "client" gives client.key, client.csr and
  // client.pem with CN=client, the text that the tests look for in the server's page.
  static std::string Issue(const std::string& name, const std::string& extra) {
    return "openssl req -newkey rsa:2048 -nodes -keyout " + name + ".key -out " + name +
           ".csr -subj /CN=" + name + " && openssl x509 -req -in " + name +
           ".csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -out " + name + ".pem " + extra;
  }
  bool Run(const std::string& cmd) {
    // The commands use relative names, hence the cd. The parentheses make the redirection cover
    // the whole chain, where without them it would apply to the last command alone.
    return system(("cd " + tmp_.path() + " && (" + cmd + ") >/dev/null 2>&1").c_str()) == 0;
  }
  vt::core::testing::TempDir tmp_{"morva_httpclient"};
  bool ok_ = false;
};

// `openssl s_server -www` asking every client for a certificate from the test authority.
struct TLSServer {
  std::unique_ptr<LinePeer> peer;
  int port = 0;
  // Port 0 lets the system pick a free port, so the number has to be read back from the server's
  // output. Both streams are collected so that the line is found on whichever one it is printed.
  explicit TLSServer(const Certs& certs) {
    peer = LinePeer::Start(
        {"openssl", "s_server", "-accept", "127.0.0.1:0", "-www", "-Verify", "1", "-CAfile",
         certs.Path("ca.pem"), "-cert", certs.Path("server.pem"), "-key", certs.Path("server.key")},
        true);
    for (size_t n = 1; peer && peer->WaitLines(n); ++n) {
      std::string line = peer->Lines()[n - 1];
      if (line.rfind("ACCEPT ", 0) == 0) {
        port = std::stoi(line.substr(line.rfind(':') + 1));
        break;
      }
    }
  }
  std::string URL() const { return "https://127.0.0.1:" + std::to_string(port) + "/"; }
};

// A file that does not exist yet reads as an empty string, which lets WaitForText begin polling
// before the peer has created its log.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Whether the file comes to hold the text within 20 s (a peer's log line).
bool WaitForText(const std::string& path, const std::string& text) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The whole file is read again every 20 ms. The text is looked for before the deadline is
  // checked, so even a late call looks at least once.
  while (ReadAll(path).find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Keeps every span its tracers start (spans of the recording tracer), so that a test reads what
// a component recorded on spans it never hands out.
class KeepingTracerProvider : public vt::instrumentation::trace::TracerProvider {
 public:
  // Wraps the recording tracer in one that also reports to this provider. The wrapper holds a bare
  // pointer to the provider, which must therefore outlive the tracers it hands out.
  std::shared_ptr<vt::instrumentation::trace::Tracer> GetTracer(std::string_view name) override {
    return std::make_shared<KeepingTracer>(this, inner_->GetTracer(name));
  }
  // Returns copies of the data of the kept spans with this name, in the order they were started.
  // Spans of another type than RecordedSpan are left out. The lock is shared with Start, since a
  // send may open spans on another thread.
  std::vector<vt::instrumentation::trace::SpanData> Spans(std::string_view name) {
    std::lock_guard lock(mu_);
    std::vector<vt::instrumentation::trace::SpanData> out;
    for (const auto& s : spans_) {
      auto rs = std::dynamic_pointer_cast<vt::instrumentation::trace::RecordedSpan>(s);
      if (rs && rs->Data().name == name) out.push_back(rs->Data());
    }
    return out;
  }

 private:
  class KeepingTracer : public vt::instrumentation::trace::Tracer {
   public:
    KeepingTracer(KeepingTracerProvider* owner,
                  std::shared_ptr<vt::instrumentation::trace::Tracer> inner)
        : owner_(owner), inner_(std::move(inner)) {}
    std::pair<vt::core::Context, vt::instrumentation::trace::SpanPtr> Start(
        const vt::core::Context& ctx, std::string_view name, std::vector<vt::logging::Attr> attrs,
        std::vector<vt::instrumentation::trace::Link> links) override {
      auto started = inner_->Start(ctx, name, std::move(attrs), std::move(links));
      std::lock_guard lock(owner_->mu_);
      // Keeping the shared pointer holds the span alive after the component has dropped it, so
      // events and the ended flag can be read once the send is over.
      owner_->spans_.push_back(started.second);
      return started;
    }

   private:
    KeepingTracerProvider* owner_;
    std::shared_ptr<vt::instrumentation::trace::Tracer> inner_;
  };

  std::shared_ptr<vt::instrumentation::trace::RecordingTracerProvider> inner_ =
      std::make_shared<vt::instrumentation::trace::RecordingTracerProvider>(
          vt::instrumentation::trace::RecordingTracerConfig{});
  std::mutex mu_;
  std::vector<vt::instrumentation::trace::SpanPtr> spans_;
};

class ClientTest : public ::testing::Test {
 protected:
  ClientTest() {
    // The function-local static makes the start-up steps run once per process, however many tests
    // build the fixture. Its result is kept, so a failed start is reported by each test and not by
    // the first alone.
    static const Error started = tarquish::Start(tarquish::DefaultSteps());
    EXPECT_FALSE(started) << started.message();
    mgr->L = component::testing::DebugLogger(log);
  }

  // Takes the same road as a real configuration block: JSON to a generic value, parsed against the
  // client's field spec with POST as the default verb, then turned into an OldConfig. Errors of
  // the first two steps fail the test here; the error of ConfigFromParsed is returned for the
  // caller to judge.
  Result<OldConfig> Parse(const std::string& json) {
    svc::ConfigSpec spec;
    spec.Field(ConfigField("POST", false));
    Result<value::Value> v = value::DecodeJSON(json);
    EXPECT_TRUE(v.ok()) << json;
    std::pair<docs::ParsedConfig, Error> pc =
        docs::ParsedConfigFromAny(spec.impl()->spec.Config, v.ok() ? *v : value::Value());
    EXPECT_FALSE(pc.second) << pc.second.message();
    return ConfigFromParsed(svc::WrapParsed(std::move(pc.first), mgr));
  }

  // Builds a client from JSON, or returns null with the reason in *failed when that is given; both
  // the conversion of the block and the construction of the client can be the source. Without a
  // clock argument the client keeps the configured one, so its waits take real time.
  std::shared_ptr<Client> New(const std::string& yaml_json, vt::core::Clock* clock = nullptr,
                              Error* failed = nullptr,
                              const std::function<void(OldConfig&)>& tweak = nullptr) {
    Result<OldConfig> conf = Parse(yaml_json);
    if (!conf.ok()) {
      if (failed) *failed = conf.error();
      return nullptr;
    }
    if (clock) conf->clock = clock;
    // Runs last, on the finished configuration, so a test can set what the JSON block has no field
    // for, such as the address guard.
    if (tweak) tweak(*conf);
    Result<std::shared_ptr<Client>> c = NewClientFromOldConfig(*conf, svc::WrapResources(mgr));
    if (!c.ok()) {
      if (failed) *failed = c.error();
      return nullptr;
    }
    return *c;
  }

  static svc::MessageBatch Batch(std::vector<std::string> texts) {
    svc::MessageBatch b;
    for (auto& t : texts) b.push_back(svc::Message(t));
    return b;
  }

  // Runs the send on its own thread, stepping the clock over each wait once the attempt before
  // it reached the server; returns the offsets of the attempts from the start.
  BatchResult SendStepping(Client& c, vt::core::FakeClock& clock, MockServer& srv,
                           std::vector<int64_t>& attempt_secs, size_t expected,
                           const std::string& content = "hello") {
    // Offsets are measured on the fake clock, and requests are counted from those already
    // reported, so several sends can share one client, clock and server.
    const vt::core::TimePoint start = clock.Now();
    const size_t before = srv.Requests();
    std::future<BatchResult> done = std::async(std::launch::async, [&] {
      return vt::core::RunSync(c.Send(vt::core::Context(), Batch({content})));
    });
    size_t stepped = 0;
    size_t recorded = 0;
    while (done.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
      // Notes the arrival time of each newly reported request. This comes before the clock is
      // moved below; otherwise an attempt made at 0 s could be written down as 1 s.
      while (srv.Requests() - before > recorded) {
        attempt_secs.push_back(
            std::chrono::duration_cast<std::chrono::seconds>(clock.Now() - start).count());
        ++recorded;
      }
      // One step per attempt seen: a timer may be pending before the peer has printed the
      // request's line, and moving then would falsify its offset. For waits of 1, 2 and 4 s the
      // clock goes 0, 1, 3, 7, and the fourth attempt, with no wait after it, ends the send.
      if (clock.PendingTimers() > 0 && recorded > stepped) {
        // Advances exactly to the next due time, so the offsets show the client's own waits and no
        // rounding from the test. NextDue holds a value here because a timer is pending.
        clock.Advance(*clock.NextDue() - clock.Now());
        ++stepped;
      }
    }
    // The response can reach the client before the peer's line reaches this process, so the last
    // attempts may still be unrecorded. The 1 is the ready line. The clock no longer moves, so
    // what is picked up below gets the right time. If fewer than expected arrive, the wait runs
    // out and the caller's comparison fails.
    srv.peer->WaitLines(before + 1 + expected);
    while (srv.Requests() - before > recorded) {
      attempt_secs.push_back(
          std::chrono::duration_cast<std::chrono::seconds>(clock.Now() - start).count());
      ++recorded;
    }
    return done.get();
  }

  // Runs the send on its own thread, stepping the clock over every wait until it ends.
  static BatchResult SendStepAll(Client& c, vt::core::FakeClock& clock, svc::MessageBatch b) {
    std::future<BatchResult> pending = std::async(
        std::launch::async, [&] { return vt::core::RunSync(c.Send(vt::core::Context(), b)); });
    while (pending.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
      if (clock.PendingTimers() > 0) clock.Advance(*clock.NextDue() - clock.Now());
    }
    return pending.get();
  }

  // Collects what the client logs through mgr->L, for the tests that search the text. It and mgr
  // are initialised before the constructor's body, which joins them.
  std::shared_ptr<log::testing::CaptureOutput> log =
      std::make_shared<log::testing::CaptureOutput>();
  // Holds the shared resources that clients are built with. Tests put their metrics, tracer and
  // rate limits in it before calling New.
  std::shared_ptr<manager::mock::Manager> mgr = manager::mock::NewManager();
};

TEST_F(ClientTest, BackOffOn429FollowsTheClientWideSchedule) {
  // A 429 is in the default backoff_on list, so each wait doubles: 1, 2 and 4 s put the attempts
  // at 0, 1, 3 and 7 s. There are four of them because the default is three retries after the
  // first.
  MockServer srv(R"([{"path": "/slow", "status": 429, "body": "slow down"},
                     {"path": "/fine", "status": 200, "body": "ok"}])");
  ASSERT_TRUE(srv.ready) << "the mockttp peer did not start";
  vt::core::FakeClock clock;
  // The path is the message's content.
  auto c = New(R"({"url": ")" + srv.URL("${! content() }") + R"("})", &clock);
  ASSERT_TRUE(c);

  std::vector<int64_t> first;
  BatchResult r1 = SendStepping(*c, clock, srv, first, 4, "/slow");
  ASSERT_TRUE(r1.err);
  EXPECT_EQ(first, (std::vector<int64_t>{0, 1, 3, 7}));
  EXPECT_EQ(r1.err.message(),
            srv.URL("/slow") +
                ": HTTP request returned unexpected response code (429): 429 Too Many Requests, "
                "Error: slow down");
  // The typed error can still be reached beneath the URL prefix, so callers can read the code
  // without parsing the text.
  const auto* unexpected = vt::core::As<ErrUnexpectedHTTPRes>(r1.err);
  ASSERT_NE(unexpected, nullptr);
  EXPECT_EQ(unexpected->Code, 429);

  // The throttle belongs to the client: the next send goes at once, then waits 8, 16, 32 s.
  std::vector<int64_t> second;
  BatchResult r2 = SendStepping(*c, clock, srv, second, 4, "/slow");
  ASSERT_TRUE(r2.err);
  EXPECT_EQ(second, (std::vector<int64_t>{0, 8, 24, 56}));

  // A send that succeeds brings the period back: the next failing send starts over at 1 s.
  std::vector<int64_t> fine;
  ASSERT_FALSE(SendStepping(*c, clock, srv, fine, 1, "/fine").err);
  EXPECT_EQ(fine, (std::vector<int64_t>{0}));
  std::vector<int64_t> third;
  ASSERT_TRUE(SendStepping(*c, clock, srv, third, 4, "/slow").err);
  EXPECT_EQ(third, (std::vector<int64_t>{0, 1, 3, 7}));

  // A send whose context ends during the wait before a retry stops there with the context's
  // error, prefixed with the URL, and makes no further attempt.
  const size_t before = srv.Requests();
  std::pair<vt::core::Context, vt::core::CancelFunc> ctx =
      vt::core::WithCancel(vt::core::Context());
  std::future<BatchResult> pending = std::async(
      std::launch::async, [&] { return vt::core::RunSync(c->Send(ctx.first, Batch({"/slow"}))); });
  // Lines to expect: the ready line, the requests reported before, and the one just sent.
  ASSERT_TRUE(srv.peer->WaitLines(before + 2));
  while (clock.PendingTimers() == 0) std::this_thread::yield();
  ctx.second();
  BatchResult cancelled = pending.get();
  ASSERT_TRUE(cancelled.err);
  EXPECT_EQ(cancelled.err.message(), srv.URL("/slow") + ": context canceled");
  EXPECT_EQ(srv.Requests(), before + 1);
}

// Every attempt ends at the configured timeout against a server that never answers, and the
// retries follow: two attempts, each on a connection of its own.
TEST_F(ClientTest, TimeoutEndsEachAttempt) {
  // Reads each request's header, never answers, and holds the connection until the client
  // drops it (10 s at the most).
  std::atomic<int> requests{0};
  vt::xhttp::testing::LoopbackAcceptor srv([&requests](int fd) {
    std::string got;
    char buf[4096];
    // 500 polls of at most 20 ms give the 10 s limit. The loop ends earlier when the client closes
    // its side and recv returns 0, which is what the client's timeout should cause.
    for (int polls = 0; polls < 500; ++polls) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) == 0) continue;
      ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
      if (n <= 0) break;
      // Counts a request once, when the blank line after its header first appears; body bytes that
      // follow on the same connection find it already there and add nothing.
      bool had = got.find("\r\n\r\n") != std::string::npos;
      got.append(buf, static_cast<size_t>(n));
      if (!had && got.find("\r\n\r\n") != std::string::npos) ++requests;
    }
    ::close(fd);
  });
  const std::string url = "http://127.0.0.1:" + std::to_string(srv.port()) + "/silent";
  auto c =
      New(R"({"url": ")" + url + R"(", "timeout": "300ms", "retries": 1, "retry_period": "10ms"})");
  ASSERT_TRUE(c);
  const auto start = std::chrono::steady_clock::now();
  BatchResult r = vt::core::RunSync(c->Send(vt::core::Context(), Batch({"hello"})));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r.err);
  EXPECT_NE(r.err.message().find("context deadline exceeded"), std::string::npos)
      << r.err.message();
  // Two attempts of 300 ms each must take 600 ms at least. The upper bound lies well under the 10
  // s for which the server holds a connection, so passing it shows that the client's timeout ended
  // the attempts and not the server.
  EXPECT_GE(took, std::chrono::milliseconds(600));
  EXPECT_LT(took, std::chrono::seconds(4));
  EXPECT_EQ(requests, 2);
  EXPECT_EQ(srv.Connections(), 2);

  // A token endpoint that never answers is bounded by the same time-out: the attempt fails once
  // it has passed, rather than when the endpoint lets go of the connection.
  const std::string token_url = "http://127.0.0.1:" + std::to_string(srv.port()) + "/token";
  auto oauth = New(R"({"url": ")" + url + R"(", "timeout": "300ms", "retries": 0, "oauth2": {
                     "enabled": true, "client_key": "id", "client_secret": "s", "token_url": ")" +
                   token_url + R"("}})");
  ASSERT_TRUE(oauth);
  const auto token_start = std::chrono::steady_clock::now();
  BatchResult fetch = vt::core::RunSync(oauth->Send(vt::core::Context(), Batch({"hello"})));
  const auto token_took = std::chrono::steady_clock::now() - token_start;
  ASSERT_TRUE(fetch.err);
  EXPECT_NE(fetch.err.message().find("oauth2: cannot fetch token"), std::string::npos)
      << fetch.err.message();
  EXPECT_NE(fetch.err.message().find("deadline exceeded"), std::string::npos)
      << fetch.err.message();
  EXPECT_LT(token_took, std::chrono::seconds(4));
  // Two requests came from the first client and one more from the token fetch. The request to the
  // URL itself was never sent, since it had no token to carry.
  EXPECT_EQ(requests, 3) << "the token request only";
}

TEST_F(ClientTest, StatusPrecedence) {
  MockServer srv(R"([{"path": "/200", "status": 200, "body": "ok"},
                     {"path": "/204", "status": 204},
                     {"path": "/409", "status": 409, "body": "conflict"},
                     {"path": "/500", "status": 500, "body": "boom"},
                     {"path": "/503", "status": 503, "body": "busy"}])");
  ASSERT_TRUE(srv.ready) << "the mockttp peer did not start";
  // lists is JSON text spliced into the block after the URL, attempts is the number of requests to
  // wait for, and at holds their expected offsets in seconds.
  struct Case {
    std::string path;
    std::string lists;
    size_t attempts;
    bool ok;
    std::vector<int64_t> at;
  };
  // Together the rows fix the order of the lists: drop_on wins over both backoff_on and
  // successful_on, and any of the lists wins over the plain reading of the code. So a 204 in
  // drop_on fails after one attempt, and a 200 in backoff_on is retried and then fails.
  const std::vector<Case> cases = {
      {"/200", "", 1, true, {0}},
      {"/500", "", 4, false, {0, 1, 2, 3}},  // linear: the period each time
      {"/409", R"("successful_on": [409])", 1, true, {0}},
      {"/503", R"("drop_on": [503], "backoff_on": [503])", 1, false, {0}},
      {"/204", R"("drop_on": [204])", 1, false, {0}},
      {"/200", R"("backoff_on": [200], "retries": 1)", 2, false, {0, 1}},
      {"/500", R"("retries": 0)", 1, false, {0}},
      {"/409", R"("successful_on": [409], "drop_on": [409])", 1, false, {0}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.path + " " + tc.lists);
    // Each case has its own clock and client, because the retry period is kept by the client and
    // would carry over into the next case.
    vt::core::FakeClock clock;
    std::string conf = R"({"url": ")" + srv.URL(tc.path) + "\"";
    if (!tc.lists.empty()) conf += ", " + tc.lists;
    auto c = New(conf + "}", &clock);
    ASSERT_TRUE(c);
    std::vector<int64_t> at;
    BatchResult r = SendStepping(*c, clock, srv, at, tc.attempts);
    EXPECT_EQ(at, tc.at);
    EXPECT_EQ(!r.err, tc.ok) << r.err.message();
    if (tc.ok) {
      ASSERT_EQ(r.batch.size(), 1u);
      std::pair<svc::Value, bool> code = r.batch[0].MetaGetMut("http_status_code");
      ASSERT_TRUE(code.second);
    }
  }
}

TEST_F(ClientTest, MultipartBodiesParseWithBusboy) {
  MockServer srv(R"([{"path": "/form", "status": 200}])");
  ASSERT_TRUE(srv.ready) << "the mockttp peer did not start";
  // Used for the batch of two further down. The configured Content-Type is to become the type of
  // each part, while the request itself gets the multipart type.
  auto c = New(
      R"({"url": ")" + srv.URL("/form") +
      R"(", "headers": {"Content-Type": "text/plain"}, "metadata": {"include_prefixes": ["x-"]}})");
  ASSERT_TRUE(c);

  // Explicit parts, each with its disposition.
  {
    svc::ConfigSpec spec;
    // Dereferences the result without checking it, so it is meant for literals known to parse.
    auto ip = [](const std::string& s) { return *svc::NewInterpolatedString(s); };
    // This configuration is filled in by hand and does not pass through the parser, so the verb,
    // timeout and retry periods must be set here.
    OldConfig conf;
    conf.url = ip(srv.URL("/form"));
    conf.verb = "POST";
    conf.timeout = std::chrono::seconds(5);
    conf.retry_period = std::chrono::seconds(1);
    conf.max_retry_backoff = std::chrono::seconds(1);
    // Each part is a disposition, a content type and a body, all interpolated. The first body
    // takes its number from the message: "abcd" has four bytes, so the server should receive {"n":
    // 4}.
    std::vector<MultipartExpressions> parts = {
        {ip(R"(form-data; name="doc"; filename="a.json")"), ip("application/json"),
         ip(R"({"n": ${! content().length() }})")},
        {ip(R"(form-data; name="note"; filename="b.txt")"), ip("text/plain"), ip("second part")}};
    Result<std::shared_ptr<Client>> explicit_client =
        NewClientFromOldConfig(conf, svc::WrapResources(mgr), {WithExplicitMultipart(parts)});
    ASSERT_TRUE(explicit_client.ok()) << explicit_client.error().message();
    BatchResult r =
        vt::core::RunSync((*explicit_client)->Send(vt::core::Context(), Batch({"abcd"})));
    ASSERT_FALSE(r.err) << r.err.message();
    ASSERT_TRUE(srv.peer->WaitLines(2));
    value::Value req = srv.Request(0);
    const value::Value* form = req.Find("form");
    ASSERT_TRUE(form && form->is(value::Kind::kArray)) << *value::EncodeJSON(req);
    ASSERT_EQ(form->array().size(), 2u) << *value::EncodeJSON(req);
    EXPECT_EQ(Str(form->array()[0].Find("name")), "doc");
    EXPECT_EQ(Str(form->array()[0].Find("filename")), "a.json");
    EXPECT_EQ(Str(form->array()[0].Find("mimeType")), "application/json");
    EXPECT_EQ(Str(form->array()[0].Find("data")), R"({"n": 4})");
    EXPECT_EQ(Str(form->array()[1].Find("name")), "note");
    EXPECT_EQ(Str(form->array()[1].Find("data")), "second part");
  }

  // A batch of two: one part per message, its own type and matched metadata as stored.
  svc::MessageBatch two = Batch({"first", "second"});
  two[0].MetaSet("x-trace", "t1");
  // This key does not start with "x-", so the second part should carry its Content-Type and
  // nothing more.
  two[1].MetaSet("other", "no");
  BatchResult r = vt::core::RunSync(c->Send(vt::core::Context(), two));
  ASSERT_FALSE(r.err) << r.err.message();
  // The ready line, the request with explicit parts, and this one, which is therefore Request(1).
  ASSERT_TRUE(srv.peer->WaitLines(3));
  value::Value req = srv.Request(1);
  const value::Value* headers = req.Find("headers");
  ASSERT_TRUE(headers);
  std::string ct = Str(headers->Find("content-type"));
  ASSERT_EQ(ct.rfind("multipart/form-data; boundary=", 0), 0u) << ct;
  // The boundary is not known in advance, so it is taken from the header and used to rebuild the
  // expected body. Comparing every byte checks the line breaks, the order of the part headers and
  // the closing delimiter.
  std::string boundary = ct.substr(strlen("multipart/form-data; boundary="));
  EXPECT_EQ(Str(req.Find("body")), "--" + boundary +
                                       "\r\nContent-Type: text/plain\r\nx-trace: t1\r\n\r\nfirst"
                                       "\r\n--" +
                                       boundary +
                                       "\r\nContent-Type: text/plain\r\n\r\nsecond\r\n--" +
                                       boundary + "--\r\n");
  // The first message's metadata is also a request header, canonically named.
  EXPECT_EQ(Str(headers->Find("x-trace")), "t1");
}

TEST_F(ClientTest, MultipartMixedResponsesBecomeMessages) {
  const std::string body =
      "--zz\r\nContent-Type: text/plain\r\n\r\none\r\n--zz\r\nContent-Type: text/plain\r\n\r\n"
      "two\r\n--zz--\r\n";
  // The rules are JSON, so the line breaks of the body must stay as the escapes \r and \n in the
  // text; the doubled backslashes do that in the ordinary literals, and the raw literals need
  // none.
  std::string rules = R"([{"path": "/mixed", "status": 200, "body": ")" +
                      std::string(
                          "--zz\\r\\nContent-Type: text/plain\\r\\n\\r\\none\\r\\n--zz\\r\\n"
                          "Content-Type: text/plain\\r\\n\\r\\ntwo\\r\\n--zz--\\r\\n") +
                      R"(", "headers": {"content-type": "multipart/mixed; boundary=zz",
                                         "x-request-id": "r-1", "x-other": "o"}},
                          {"path": "/empty", "status": 200, "body": "--zz--\r\n",
                           "headers": {"content-type": "multipart/mixed; boundary=zz"}},
                          {"path": "/plain", "status": 200, "body": ""}])";
  (void)body;
  MockServer srv(rules);
  ASSERT_TRUE(srv.ready) << "the mockttp peer did not start";
  auto c = New(R"({"url": ")" + srv.URL("/mixed") +
               R"(", "extract_headers": {"include_patterns": ["^x-request"]}})");
  ASSERT_TRUE(c);
  BatchResult r = vt::core::RunSync(c->Send(vt::core::Context(), Batch({"q"})));
  ASSERT_FALSE(r.err) << r.err.message();
  ASSERT_EQ(r.batch.size(), 2u);
  EXPECT_EQ(r.batch[0].AsBytes(), "one");
  EXPECT_EQ(r.batch[1].AsBytes(), "two");
  // Every message split from the response carries the status code and the response headers that
  // matched the pattern: x-request-id is let through by ^x-request and x-other is not.
  for (const svc::Message& m : r.batch) {
    EXPECT_EQ(m.MetaGet("x-request-id").first, "r-1");
    EXPECT_FALSE(m.MetaGet("x-other").second);
    EXPECT_EQ(m.MetaGet("http_status_code").first, "200");
  }

  auto empty = New(R"({"url": ")" + srv.URL("/empty") + R"("})");
  BatchResult none = vt::core::RunSync(empty->Send(vt::core::Context(), Batch({"q"})));
  EXPECT_FALSE(none.err) << none.err.message();
  // A multipart response with no parts is a success with an empty batch. The plain response below
  // differs: its empty body still gives one message, empty but with the status code.
  EXPECT_EQ(none.batch.size(), 0u);

  auto plain = New(R"({"url": ")" + srv.URL("/plain") + R"("})");
  BatchResult one = vt::core::RunSync(plain->Send(vt::core::Context(), Batch({"q"})));
  ASSERT_FALSE(one.err) << one.err.message();
  ASSERT_EQ(one.batch.size(), 1u);
  EXPECT_EQ(one.batch[0].AsBytes(), "");
  EXPECT_EQ(one.batch[0].MetaGet("http_status_code").first, "200");
}

TEST_F(ClientTest, LineBreaksInHeadersFailBeforeSending) {
  MockServer srv(R"([{"path": "/h", "status": 200}])");
  ASSERT_TRUE(srv.ready) << "the mockttp peer did not start";
  struct Case {
    std::string conf;
    std::string meta;
  };
  // The value under test reaches a request header in three ways: through an ordinary header,
  // through Host, and through metadata, where the empty prefix matches any key. In the last case
  // meta names the key that holds it.
  const std::vector<Case> cases = {
      {R"("headers": {"X-Name": "${! content() }"})", ""},
      {R"("headers": {"Host": "${! content() }"})", ""},
      {R"("metadata": {"include_prefixes": [""]})", "evil"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.conf);
    auto c = New(R"({"url": ")" + srv.URL("/h") + "\", " + tc.conf + "}");
    ASSERT_TRUE(c);
    // A full line break, a lone newline and a zero byte. The last needs its length of 3 spelled
    // out, as the literal would otherwise end at the zero byte.
    for (const std::string& bad :
         std::vector<std::string>{"a\r\nX-Injected: 1", "a\nb", std::string("a\0b", 3)}) {
      svc::MessageBatch b = Batch({bad});
      if (!tc.meta.empty()) b[0].MetaSet(tc.meta, bad);
      BatchResult r = vt::core::RunSync(c->Send(vt::core::Context(), b));
      EXPECT_TRUE(r.err);
    }
  }
  // A URL with another scheme is refused as well.
  auto ftp = New(R"({"url": "ftp://127.0.0.1/x"})");
  ASSERT_TRUE(ftp);
  EXPECT_TRUE(vt::core::RunSync(ftp->Send(vt::core::Context(), Batch({"x"}))).err);
  // Nothing reached the server.
  EXPECT_EQ(srv.Requests(), 0u);
}

TEST_F(ClientTest, RequestLogRedactsCredentials) {
  MockServer srv(R"([{"path": "/log", "status": 200, "body": "{\"answer\": 42}",
                      "headers": {"set-cookie": "sid=servercookie"}},
                     {"path": "/fail", "status": 500, "body": "bad"}])");
  ASSERT_TRUE(srv.ready) << "the mockttp peer did not start";
  // Places a secret in each spot that a request log could print: a query value, two headers and
  // the basic auth password. The response adds one more in its set-cookie header.
  auto c = New(R"({"url": ")" + srv.URL("/log?token=querysecret&page=2") +
               R"(", "dump_request_log_level": "debug",
                  "headers": {"X-Api-Key": "apikeysecret", "Cookie": "c=cookiesecret", "X-Plain": "shown"},
                  "basic_auth": {"enabled": true, "username": "u", "password": "basicsecret"}})");
  ASSERT_TRUE(c);
  BatchResult r = vt::core::RunSync(c->Send(vt::core::Context(), Batch({R"({"q": 1})"})));
  ASSERT_FALSE(r.err) << r.err.message();
  const std::string text = log->Text();
  // These lines prove that the log was written and still shows the ordinary header and the
  // response body. Without them the absence checks below would also pass on an empty log.
  EXPECT_NE(text.find("http request log"), std::string::npos) << text;
  EXPECT_NE(text.find("shown"), std::string::npos) << text;
  EXPECT_NE(text.find("42"), std::string::npos) << text;
  // The value 2 is harmless, yet it is masked too: redaction covers query values whatever their
  // key, and leaves the keys readable.
  EXPECT_NE(text.find("page=xxxxx"), std::string::npos) << text;
  for (const char* secret : {"querysecret", "apikeysecret", "cookiesecret", "servercookie",
                             "basicsecret", "dTklKVFpP1CvW7LziU"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
  }
  // Error texts drop query values as well.
  auto failing = New(R"({"url": ")" + srv.URL("/fail?token=querysecret") + R"(", "retries": 0})");
  BatchResult f = vt::core::RunSync(failing->Send(vt::core::Context(), Batch({"x"})));
  ASSERT_TRUE(f.err);
  EXPECT_EQ(f.err.message().find("querysecret"), std::string::npos) << f.err.message();
  EXPECT_NE(f.err.message().find("token=xxxxx"), std::string::npos) << f.err.message();
}

TEST_F(ClientTest, CountsCodesWaitsForTheRateLimitAndGuardsAddresses) {
  MockServer srv(R"([{"path": "/404", "status": 404, "body": "missing\nline"},
                     {"path": "/ok", "status": 200, "body": "fine"}])");
  ASSERT_TRUE(srv.ready) << "the mockttp peer did not start";
  // The client counts through the namespaced wrapper, while the test reads the totals back from
  // the local store behind it.
  std::shared_ptr<component::metrics::Local> local = component::metrics::NewLocal();
  mgr->M = component::metrics::NewNamespaced(local);
  // The rate limit asks for 2 s once, fails once (a 1 s wait), then lets the request go.
  int accesses = 0;
  mgr->RateLimits["rl"] = std::make_shared<manager::mock::RateLimit>(
      [&accesses](const vt::core::Context&) -> Result<vt::core::Duration> {
        ++accesses;
        if (accesses == 1) return vt::core::Duration(std::chrono::seconds(2));
        if (accesses == 2) return Error("limiter down");
        return vt::core::Duration(0);
      });
  vt::core::FakeClock clock;
  auto limited = New(R"({"url": ")" + srv.URL("/ok") + R"(", "rate_limit": "rl"})", &clock);
  ASSERT_TRUE(limited);
  const vt::core::TimePoint start = clock.Now();
  BatchResult ok = SendStepAll(*limited, clock, Batch({"x"}));
  ASSERT_FALSE(ok.err) << ok.err.message();
  // The 2 s asked for by the limiter plus the 1 s after its failure. Three accesses give one
  // request, so a limiter error delays the send and does not fail it.
  EXPECT_EQ(clock.Now() - start, std::chrono::seconds(3));
  EXPECT_EQ(accesses, 3);
  EXPECT_NE(log->Text().find("Rate limit error: limiter down"), std::string::npos) << log->Text();

  auto c = New(R"({"url": ")" + srv.URL("/404") + R"(", "retries": 0})");
  ASSERT_TRUE(c);
  BatchResult r = vt::core::RunSync(c->Send(vt::core::Context(), Batch({"x"})));
  ASSERT_TRUE(r.err);
  // The body was "missing\nline": the line break is taken out so that the error stays on one line.
  EXPECT_EQ(r.err.message(), srv.URL("/404") +
                                 ": HTTP request returned unexpected response code (404): 404 Not "
                                 "Found, Error: missingline");
  // Codes are counted by their hundreds. The 2xx is the rate limited send and the 4xx is the send
  // just made; the limiter's own failure adds to neither.
  std::map<std::string, int64_t> counters = local->GetCounters();
  EXPECT_EQ(counters["http_request_code_4xx"], 1);
  EXPECT_EQ(counters["http_request_code_2xx"], 1);
  EXPECT_EQ(local->GetTimings().count("http_request_latency_ns"), 1u);

  // With the guard on, a loopback address is refused before connecting. The peer reports each
  // request it served on its own time: wait for the two served so far (after its ready line).
  ASSERT_TRUE(srv.peer->WaitLines(3));
  const size_t before = srv.Requests();
  // The guard has no field in the block, so it is switched on through the tweak. With no retries
  // the refusal comes back at once.
  auto guarded = New(R"({"url": ")" + srv.URL("/ok") + R"(", "retries": 0})", nullptr, nullptr,
                     [](OldConfig& conf) { conf.address_guard.Enabled = true; });
  ASSERT_TRUE(guarded);
  BatchResult refused = vt::core::RunSync(guarded->Send(vt::core::Context(), Batch({"x"})));
  ASSERT_TRUE(refused.err);
  EXPECT_NE(refused.err.message().find("address 127.0.0.1 is not allowed"), std::string::npos)
      << refused.err.message();
  EXPECT_EQ(srv.Requests(), before);
}

TEST_F(ClientTest, EachSendRunsInChildSpansThatInterpolationsSee) {
  MockServer srv(R"([{"path": "/t", "status": 200}])");
  ASSERT_TRUE(srv.ready) << "the mockttp peer did not start";
  mgr->T = std::make_shared<vt::instrumentation::trace::RecordingTracerProvider>(
      vt::instrumentation::trace::RecordingTracerConfig{});
  auto c = New(R"({"url": ")" + srv.URL("/t") +
               R"(", "headers": {"traceparent": "${! tracing_span().traceparent }"}})");
  ASSERT_TRUE(c);
  BatchResult r = vt::core::RunSync(c->Send(vt::core::Context(), Batch({"x"})));
  ASSERT_FALSE(r.err) << r.err.message();
  ASSERT_TRUE(srv.peer->WaitLines(2));
  std::string tp = Str(srv.Request(0).Find("headers")->Find("traceparent"));
  // A W3C traceparent is 2 + 1 + 32 + 1 + 16 + 1 + 2 = 55 characters long. The trace id starts at
  // offset 3, and one made up of zeros would mean that there was no valid span.
  ASSERT_EQ(tp.size(), 55u) << tp;
  EXPECT_NE(tp.substr(3, 32), std::string(32, '0')) << tp;
}

// A send that fails ends the child span of each message, and every failed attempt leaves its
// event on those spans (the texts "error", "type" and the failure's text pair into the one
// attribute error = "type").
TEST_F(ClientTest, FailuresAreRecordedOnTheChildSpans) {
  MockServer srv(R"([{"path": "/down", "status": 500, "body": "boom"}])");
  ASSERT_TRUE(srv.ready) << "the mockttp peer did not start";
  // The test keeps its own typed pointer, because mgr->T gives access to the tracer interface only
  // and Spans is not part of it.
  auto tracer = std::make_shared<KeepingTracerProvider>();
  mgr->T = tracer;
  vt::core::FakeClock clock;
  auto c = New(R"({"url": ")" + srv.URL("/down") + R"(", "retries": 2})", &clock);
  ASSERT_TRUE(c);
  BatchResult r = SendStepAll(*c, clock, Batch({"a", "b"}));
  ASSERT_TRUE(r.err);
  std::vector<vt::instrumentation::trace::SpanData> spans = tracer->Spans("http_request");
  // One span per message and not per attempt: two messages and three attempts (the first and two
  // retries) give two spans with three events each.
  ASSERT_EQ(spans.size(), 2u);
  for (const auto& span : spans) {
    EXPECT_TRUE(span.ended);
    ASSERT_EQ(span.events.size(), 3u) << "one event for each of the three failed attempts";
    for (const auto& ev : span.events) {
      EXPECT_EQ(ev.name, "event");
      ASSERT_EQ(ev.attrs.size(), 1u);
      EXPECT_TRUE(ev.attrs[0].Equal(vt::logging::StringAttr("error", "type")));
    }
  }
}

TEST_F(ClientTest, ABlockWithOnlyURLTakesTheDefaults) {
  std::vector<std::string> names;
  const svc::ConfigField root = ConfigField("GET", false);
  for (const docs::FieldSpec& f : root.impl()->f.Children) {
    names.push_back(f.Name);
  }
  // Compares the order as well as the names, so adding, removing or moving a field of the block
  // needs a change here.
  EXPECT_EQ(names, (std::vector<std::string>{"url",
                                             "verb",
                                             "headers",
                                             "metadata",
                                             "dump_request_log_level",
                                             "oauth",
                                             "oauth2",
                                             "basic_auth",
                                             "jwt",
                                             "tls",
                                             "extract_headers",
                                             "rate_limit",
                                             "timeout",
                                             "retry_period",
                                             "max_retry_backoff",
                                             "retries",
                                             "backoff_on",
                                             "drop_on",
                                             "successful_on",
                                             "proxy_url",
                                             "max_response_bytes"}));
  // Parse builds its spec with POST as the default verb, which is why POST is expected below
  // although the field list above was made with GET.
  Result<OldConfig> c = Parse(R"({"url": "http://example.com/"})");
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->verb, "POST");
  EXPECT_TRUE(c->headers.empty());
  EXPECT_EQ(c->timeout, std::chrono::seconds(5));
  EXPECT_EQ(c->retry_period, std::chrono::seconds(1));
  EXPECT_EQ(c->max_retry_backoff, std::chrono::seconds(300));
  EXPECT_EQ(c->retries, 3);
  EXPECT_EQ(c->backoff_on, (std::vector<int64_t>{429}));
  EXPECT_TRUE(c->drop_on.empty());
  EXPECT_TRUE(c->successful_on.empty());
  EXPECT_EQ(c->dump_request_log_level, "");
  EXPECT_FALSE(c->tls_enabled);
  EXPECT_EQ(c->proxy_url, "");
  EXPECT_EQ(c->max_response_bytes, vt::xhttp::kDefaultMaxResponseBytes);
  EXPECT_TRUE(c->metadata.IsEmpty());
  EXPECT_TRUE(c->extract_headers.IsEmpty());
  // The oauth2 block is there, disabled: the wrapper hands the base transport back.
  ASSERT_TRUE(c->oauth2.has_value());
  auto base = std::make_shared<vt::xhttp::Transport>();
  // Compares the pointers: a disabled block must return the very same transport and not a wrapper
  // that merely forwards to it.
  EXPECT_EQ(
      (*c->oauth2)(vt::core::Context(), base, &vt::core::SystemClock(), vt::core::Duration(0)),
      base);
}

TEST_F(ClientTest, ConstructionErrors) {
  Error err;
  // The bracket of the IPv6 host is never closed, so the proxy URL cannot be parsed. Nothing
  // connects to the main URL, because no client comes into being.
  EXPECT_FALSE(New(R"({"url": "http://127.0.0.1:1/", "proxy_url": "http://[::1"})", nullptr, &err));
  EXPECT_EQ(err.message().rfind("failed to parse proxy_url string: ", 0), 0u) << err.message();
  EXPECT_FALSE(New(R"({"url": "http://127.0.0.1:1/", "rate_limit": "nope"})", nullptr, &err));
  EXPECT_EQ(err.message(), "rate limit resource 'nope' was not found");
}

TEST_F(ClientTest, OAuth2ClientCredentialsAgainstTheMockServer) {
  const int port = FreePort();
  // This peer prints a ready line and then one line per token request, so Count() is the number of
  // fetches plus one throughout this test.
  std::unique_ptr<LinePeer> oauth =
      LinePeer::Start({"node", Source() + "/morva/internal/httpclient/testdata/oauth2_server.mjs",
                       std::to_string(port)});
  ASSERT_TRUE(oauth && oauth->WaitLines(1) &&
              oauth->Lines()[0].find("listening") != std::string::npos)
      << "the oauth2-mock-server peer did not start";
  MockServer api(R"([{"path": "/api", "status": 200, "body": "ok"}])");
  ASSERT_TRUE(api.ready) << "the mockttp peer did not start";
  const std::string token_url = "http://127.0.0.1:" + std::to_string(port) + "/token";

  // Token expiry is judged on this clock, so the test decides when a token grows old. It is shared
  // by both clients below.
  vt::core::FakeClock clock;
  auto c = New(R"({"url": ")" + api.URL("/api") + R"(", "oauth2": {"enabled": true,
                 "client_key": "id", "client_secret": "oauthsecret", "token_url": ")" +
                   token_url + R"(", "scopes": ["read", "write"],
                 "endpoint_params": {"audience": ["aud1"]}}, "dump_request_log_level": "DEBUG"})",
               &clock);
  ASSERT_TRUE(c);
  auto send = [&] {
    BatchResult r = vt::core::RunSync(c->Send(vt::core::Context(), Batch({"x"})));
    EXPECT_FALSE(r.err) << r.err.message();
  };
  send();
  send();
  // Count 2 means the ready line and one fetch: the second send reused the token of the first,
  // which the equal authorization headers confirm further down.
  ASSERT_EQ(oauth->Count(), 2u) << "one fetch for two sends";
  Result<value::Value> fetch = value::DecodeJSON(oauth->Lines()[1]);
  ASSERT_TRUE(fetch.ok());
  const value::Value* form = fetch->Find("form");
  ASSERT_TRUE(form);
  EXPECT_EQ(Str(form->Find("grant_type")), "client_credentials");
  EXPECT_EQ(Str(form->Find("scope")), "read write");
  EXPECT_EQ(Str(form->Find("audience")), "aud1");
  ASSERT_TRUE(api.peer->WaitLines(3));
  std::string bearer = Str(api.Request(0).Find("headers")->Find("authorization"));
  EXPECT_EQ(bearer.rfind("Bearer ", 0), 0u) << bearer;
  EXPECT_EQ(Str(api.Request(1).Find("headers")->Find("authorization")), bearer);

  // Sends at the same time on a fresh client wait for one fetch and share its token.
  auto shared = New(R"({"url": ")" + api.URL("/api") + R"(", "oauth2": {"enabled": true,
                      "client_key": "id", "client_secret": "s", "token_url": ")" +
                        token_url + R"("}})",
                    &clock);
  ASSERT_TRUE(shared);
  std::vector<std::future<BatchResult>> parallel;
  for (int i = 0; i < 16; ++i) {
    parallel.push_back(std::async(std::launch::async, [&] {
      return vt::core::RunSync(shared->Send(vt::core::Context(), Batch({"x"})));
    }));
  }
  for (auto& f : parallel) EXPECT_FALSE(f.get().err);
  ASSERT_EQ(oauth->Count(), 3u) << "one fetch for sixteen sends at once";
  // The ready line, the two earlier sends and these sixteen. The sixteen are therefore Request(2)
  // to Request(17), each expected to carry the same token.
  ASSERT_TRUE(api.peer->WaitLines(19));
  const std::string shared_bearer = Str(api.Request(2).Find("headers")->Find("authorization"));
  for (size_t i = 3; i < 18; ++i) {
    EXPECT_EQ(Str(api.Request(i).Find("headers")->Find("authorization")), shared_bearer);
  }

  // The token lives 60 s and is renewed 10 s before that.
  clock.Advance(std::chrono::seconds(49));
  send();
  EXPECT_EQ(oauth->Count(), 3u);
  clock.Advance(std::chrono::seconds(2));
  send();
  EXPECT_EQ(oauth->Count(), 4u);

  // Token exchanges are logged without their bodies: no secret or token reaches the log.
  const std::string text = log->Text();
  EXPECT_EQ(text.find("oauthsecret"), std::string::npos) << text;
  // Skips the 7 characters of "Bearer " so that the token itself is searched for.
  EXPECT_EQ(text.find(bearer.substr(7)), std::string::npos) << text;
  EXPECT_EQ(text.find("access_token"), std::string::npos) << text;

  // A parameter that repeats the scopes fails every token request, which sends nothing.
  auto clash = New(R"({"url": ")" + api.URL("/api") + R"(", "retries": 0, "oauth2": {
                     "enabled": true, "token_url": ")" +
                   token_url + R"(", "scopes": ["a"],
                     "endpoint_params": {"scope": ["b"]}}})");
  ASSERT_TRUE(clash);
  BatchResult r = vt::core::RunSync(clash->Send(vt::core::Context(), Batch({"x"})));
  ASSERT_TRUE(r.err);
  EXPECT_NE(r.err.message().find("oauth2: cannot overwrite parameter \"scope\""), std::string::npos)
      << r.err.message();
  EXPECT_EQ(oauth->Count(), 4u);

  // After Close a fresh token cannot be had.
  clock.Advance(std::chrono::seconds(60));
  EXPECT_FALSE(c->Close(vt::core::Context()));
  // Its failures are retried like transport failures: the clock steps over each wait.
  BatchResult closed = SendStepAll(*c, clock, Batch({"x"}));
  ASSERT_TRUE(closed.err);
  EXPECT_NE(closed.err.message().find("context canceled"), std::string::npos)
      << closed.err.message();
  EXPECT_EQ(oauth->Count(), 4u);
}

TEST_F(ClientTest, HTTPSWithAClientCertificate) {
  // Declared before the server so that it is destroyed after it: the directory with the
  // certificates is still there while the process runs.
  Certs certs;
  ASSERT_TRUE(certs.ok()) << "openssl could not make the test certificates";
  TLSServer srv(certs);
  ASSERT_NE(srv.port, 0) << "openssl s_server did not start";
  const std::string tls = R"("tls": {"enabled": true, "root_cas_file": ")" + certs.Path("ca.pem") +
                          R"(", "client_certs": [{"cert_file": ")" + certs.Path("client.pem") +
                          R"(", "key_file": ")" + certs.Path("client.key") + R"("}]})";
  auto c = New(R"({"url": ")" + srv.URL() + R"(", "verb": "GET", )" + tls + "}");
  ASSERT_TRUE(c);
  // An empty batch still sends one request, here a GET without a message, and its response comes
  // back as one message.
  BatchResult r = vt::core::RunSync(c->Send(vt::core::Context(), {}));
  ASSERT_FALSE(r.err) << r.err.message();
  ASSERT_EQ(r.batch.size(), 1u);
  std::string page(r.batch[0].AsBytes());
  // With -www the server answers with a page about the connection. The subject CN=client on it
  // proves that the configured certificate was presented and accepted.
  EXPECT_NE(page.find("Client certificate"), std::string::npos) << page;
  EXPECT_NE(page.find("CN=client"), std::string::npos) << page;

  // Without the certificate the server refuses the handshake.
  auto bare = New(R"({"url": ")" + srv.URL() + R"(", "verb": "GET", "retries": 0, "tls": {
                    "enabled": true, "root_cas_file": ")" +
                  certs.Path("ca.pem") + R"("}})");
  ASSERT_TRUE(bare);
  EXPECT_TRUE(vt::core::RunSync(bare->Send(vt::core::Context(), {})).err);

  // The server's certificate names 127.0.0.1 only: under another name of the same address the
  // chain is trusted but the name is not, unless verification is skipped; with the system's
  // roots the test authority is not trusted at all.
  const std::string by_name = "https://localhost:" + std::to_string(srv.port) + "/";
  // Starts with a comma because it is appended to another member of the tls block. Every case
  // below sends the client certificate, so a failure comes from checking the server and not from
  // the server's demand for one.
  const std::string cert = R"(, "client_certs": [{"cert_file": ")" + certs.Path("client.pem") +
                           R"(", "key_file": ")" + certs.Path("client.key") + R"("}])";
  struct Case {
    std::string url;
    std::string tls;
    std::string error;  // "" for a success
  };
  // In order: right authority but wrong name, the same with verification skipped, right name but
  // no authority given, and that again with verification skipped. Skipping has to lift both the
  // name check and the chain check.
  const std::vector<Case> cases = {
      {by_name, R"("root_cas_file": ")" + certs.Path("ca.pem") + "\"" + cert, "certificate"},
      {by_name,
       R"("root_cas_file": ")" + certs.Path("ca.pem") + R"(", "skip_cert_verify": true)" + cert,
       ""},
      {srv.URL(), R"("skip_cert_verify": false)" + cert, "certificate"},
      {srv.URL(), R"("skip_cert_verify": true)" + cert, ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.url + " " + tc.tls);
    auto client = New(R"({"url": ")" + tc.url + R"(", "verb": "GET", "retries": 0, "tls": {
                        "enabled": true, )" +
                      tc.tls + "}}");
    ASSERT_TRUE(client);
    BatchResult got = vt::core::RunSync(client->Send(vt::core::Context(), {}));
    if (tc.error.empty()) {
      EXPECT_FALSE(got.err) << got.err.message();
    } else {
      ASSERT_TRUE(got.err);
      EXPECT_NE(got.err.message().find(tc.error), std::string::npos) << got.err.message();
    }
  }
}

TEST_F(ClientTest, ProxyURLThroughTinyproxy) {
  // Its directory also holds the proxy's configuration and log. Being declared first, it outlives
  // the servers and the proxy.
  Certs certs;
  ASSERT_TRUE(certs.ok()) << "openssl could not make the test certificates";
  TLSServer tls_srv(certs);
  ASSERT_NE(tls_srv.port, 0) << "openssl s_server did not start";
  MockServer srv(R"([{"path": "/via", "status": 200, "body": "proxied"}])");
  ASSERT_TRUE(srv.ready) << "the mockttp peer did not start";

  const int port = FreePort();
  const std::string conf_path = certs.Path("tinyproxy.conf");
  const std::string log_path = certs.Path("tinyproxy.log");
  {
    // The inner block closes the stream, which writes the file out in full before tinyproxy is
    // started and reads it.
    std::ofstream conf(conf_path);
    conf << "Port " << port << "\nListen 127.0.0.1\nTimeout 30\nLogFile \"" << log_path
         << "\"\nLogLevel Info\nMaxClients 10\nAllow 127.0.0.1\n";
  }
  // With -d tinyproxy stays in the foreground, so the process that LinePeer started is the proxy
  // itself and its destructor can end it.
  std::unique_ptr<LinePeer> proxy = LinePeer::Start({"tinyproxy", "-d", "-c", conf_path});
  ASSERT_TRUE(proxy);
  // Readiness is read from the log file and not from standard output, since the configuration
  // sends the messages there.
  ASSERT_TRUE(WaitForText(log_path, "Accepting connections")) << "tinyproxy did not listen";
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(port);

  // Plain HTTP goes to the proxy in absolute form.
  auto plain = New(R"({"url": ")" + srv.URL("/via") + R"(", "proxy_url": ")" + proxy_url + R"("})");
  ASSERT_TRUE(plain);
  BatchResult r = vt::core::RunSync(plain->Send(vt::core::Context(), Batch({"x"})));
  ASSERT_FALSE(r.err) << r.err.message();
  ASSERT_EQ(r.batch.size(), 1u);
  EXPECT_EQ(r.batch[0].AsBytes(), "proxied");

  // HTTPS is tunnelled with CONNECT, the TLS block still in force.
  const std::string tls = R"("tls": {"enabled": true, "root_cas_file": ")" + certs.Path("ca.pem") +
                          R"(", "client_certs": [{"cert_file": ")" + certs.Path("client.pem") +
                          R"(", "key_file": ")" + certs.Path("client.key") + R"("}]})";
  auto tunnelled = New(R"({"url": ")" + tls_srv.URL() + R"(", "verb": "GET", "proxy_url": ")" +
                       proxy_url + "\", " + tls + "}");
  ASSERT_TRUE(tunnelled);
  BatchResult t = vt::core::RunSync(tunnelled->Send(vt::core::Context(), {}));
  ASSERT_FALSE(t.err) << t.err.message();
  // The server saw the client's certificate, so the TLS handshake ran from end to end through the
  // tunnel and did not stop at the proxy.
  EXPECT_NE(std::string(t.batch.at(0).AsBytes()).find("CN=client"), std::string::npos);

  // The proxy's log shows both requests.
  const std::string via = "POST " + srv.URL("/via");
  const std::string connect = "CONNECT 127.0.0.1:" + std::to_string(tls_srv.port);
  // Polls, because the proxy may write its log line after the response has already been delivered.
  EXPECT_TRUE(WaitForText(log_path, via)) << ReadAll(log_path);
  EXPECT_TRUE(WaitForText(log_path, connect)) << ReadAll(log_path);
}

TEST(ClientConfig, CredentialsOverPlainHTTPAreLintWarnings) {
  svc::ConfigField root = ConfigField("POST", false);
  struct Case {
    std::string yaml;
    size_t warnings;
  };
  // The URL and the token URL are judged separately. With oauth2 on, a plain HTTP token URL costs
  // one warning and a plain HTTP URL another, hence 2 when both are plain and 1 when the URL is
  // https. Without any credentials, plain HTTP gives none.
  const std::vector<Case> cases = {
      {"url: http://example.com/\nbasic_auth:\n  enabled: true\n", 1},
      {"url: https://example.com/\nbasic_auth:\n  enabled: true\n", 0},
      {"url: http://example.com/\n", 0},
      {"url: https://example.com/\noauth2:\n  enabled: true\n  token_url: http://t/\n", 1},
      {"url: http://example.com/\noauth2:\n  enabled: true\n  token_url: http://t/\n", 2},
      // A sidecar on this machine's loopback interface: nothing crosses the network.
      {"url: http://127.0.0.1:8080/\nbasic_auth:\n  enabled: true\n", 0},
      {"url: http://localhost/\noauth2:\n  enabled: true\n  token_url: http://[::1]:9/\n", 0},
  };
  for (const Case& tc : cases) {
    docs::LintContext ctx = docs::NewLintContext(docs::NewLintConfig(nullptr));
    Result<yaml::NodePtr> node = yaml::Parse(tc.yaml);
    ASSERT_TRUE(node.ok());
    size_t warnings = 0;
    for (const docs::Lint& l : docs::LintYAML(root.impl()->f, ctx, *node)) {
      // Lints of other levels are passed over, so the counts speak about warnings alone.
      if (l.Level == docs::LintWarning) ++warnings;
    }
    EXPECT_EQ(warnings, tc.warnings) << tc.yaml;
  }
}

TEST(AddressGuard, RefusesLocalAndMetadataAddresses) {
  // A guard left at its defaults is off and lets even a loopback address through. CheckDialAddress
  // returns an error when it refuses, so true below means refused.
  AddressGuard off;
  EXPECT_FALSE(CheckDialAddress(off, "127.0.0.1", 80));
  // Switched on, with 9092 as a refused port. The last check shows that the port alone is enough:
  // the same public address passes on 443.
  AddressGuard on{true, {9092}};
  for (const char* ip : {"127.0.0.1", "169.254.169.254", "0.0.0.0", "::1", "fe80::1",
                         "::ffff:127.0.0.1", "fd00:ec2::254", "224.0.0.1"}) {
    EXPECT_TRUE(CheckDialAddress(on, ip, 443)) << ip;
  }
  EXPECT_FALSE(CheckDialAddress(on, "93.184.216.34", 443));
  EXPECT_TRUE(CheckDialAddress(on, "93.184.216.34", 9092));
}

}  // namespace
}  // namespace morva::httpclient
