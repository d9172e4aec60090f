/*
 * Runs a LimitListener on loopback with real client sockets and checks its cap, its shutdown and
 * its slow-wait log. StartAccept launches Accept on the executor and returns a future, so a test
 * can hold one accept pending while it closes a connection or the listener. Before acting, the
 * tests poll Waiting through WaitFor to be sure the accept is really queued. The logging test uses
 * a FakeClock to set the waits exactly and swaps the default logger for one that collects lines.
 */
#include "pkg/xnet/limit_listener.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "pkg/logging/handler.h"
#include "pkg/logging/logger.h"

namespace vt::xnet {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using ::testing::HasSubstr;

class Lines : public logging::LineWriter {
 public:
  void WriteLine(std::string_view line) override {
    // Lines may be written from executor threads while the test thread searches them.
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  }
  std::vector<std::string> Matching(const std::string& needle) {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (auto& l : lines_) {
      if (l.find(needle) != std::string::npos) out.push_back(l);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// connect returns once the kernel has queued the connection in the listen backlog, so clients can
// dial before any Accept runs. The caller closes the descriptor.
int Dial(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  return fd;
}

std::unique_ptr<LimitListener> Listen(int n, std::function<void(core::Duration)> emit,
                                      core::Clock& clock = core::SystemClock()) {
  tcp::acceptor acc(asio::make_strand(core::Executor::Default().io()));
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  acc.open(ep.protocol());
  acc.bind(ep);
  acc.listen();
  return std::make_unique<LimitListener>(std::move(acc), n, std::move(emit), clock);
}

using Accepted = std::optional<core::Result<LimitListenerConn>>;

// The listener is captured by reference and must outlive the returned future's work.
std::future<Accepted> StartAccept(LimitListener& l) {
  return asio::co_spawn(
      core::Executor::Default().executor(),
      [&l]() -> core::Task<Accepted> { co_return co_await l.Accept(); }, asio::use_future);
}

bool WaitFor(const std::function<bool()>& cond) {
  // At most 2000 sleeps of 5 ms, about ten seconds.
  for (int i = 0; i < 2000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

TEST(LimitListenerTest, ThirdAcceptWaitsAndDoubleCloseFreesOneSlot) {
  auto l = Listen(2, nullptr);
  uint16_t port = l->LocalEndpoint().port();
  std::vector<int> clients;
  // All three clients connect at once, since the cap limits accepted connections and not the
  // backlog.
  for (int i = 0; i < 3; ++i) clients.push_back(Dial(port));
  auto a = StartAccept(*l).get();
  auto b = StartAccept(*l).get();
  ASSERT_TRUE(a->ok() && b->ok());
  EXPECT_EQ(l->InUse(), 2);
  auto third = StartAccept(*l);
  ASSERT_TRUE(WaitFor([&] { return l->Waiting() == 1; }));
  EXPECT_EQ(third.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

  LimitListenerConn first = std::move(**a);
  EXPECT_FALSE(first.Close());
  // If this freed a slot as well, InUse would fall to 1 below.
  first.Close();
  auto c = third.get();
  ASSERT_TRUE(c->ok()) << c->error().message();
  // One place went to the third connection; the second Close freed nothing.
  EXPECT_EQ(l->InUse(), 2);
  (**b).Close();
  (**c).Close();
  // The first object's slot passed to the third connection, so closing the remaining two brings
  // the count to zero.
  EXPECT_EQ(l->InUse(), 0);
  for (int fd : clients) ::close(fd);
}

TEST(LimitListenerTest, CloseWakesAWaitingAccept) {
  std::atomic<int> emitted{0};
  auto l = Listen(1, [&](core::Duration) { ++emitted; });
  int fd = Dial(l->LocalEndpoint().port());
  auto held = StartAccept(*l).get();
  ASSERT_TRUE(held->ok());
  auto waiting = StartAccept(*l);
  ASSERT_TRUE(WaitFor([&] { return l->Waiting() == 1; }));
  l->Close();
  auto r = waiting.get();
  ASSERT_FALSE(r->ok());
  EXPECT_TRUE(core::Is(r->error(), ErrNetClosing())) << r->error().message();
  // One report for the accept that got its slot and one for the accept woken by Close.
  EXPECT_EQ(emitted.load(), 2);
  // Every later Accept fails the same way.
  auto later = StartAccept(*l).get();
  EXPECT_TRUE(core::Is(later->error(), ErrNetClosing()));
  ::close(fd);
}

TEST(LimitListenerTest, LongSlotWaitsAreLogged) {
  auto lines = std::make_shared<Lines>();
  logging::ConfigureDefaultLoggerWithHandler(
      logging::NewJSONHandler(lines, {.min_level = logging::LevelDebug}));
  struct Case {
    core::Duration wait;
    // The threshold is strict: exactly 100 ms stays silent and 101 ms is logged.
    bool logged;
  } cases[] = {{std::chrono::milliseconds(100), false}, {std::chrono::milliseconds(101), true}};
  for (const auto& c : cases) {
    core::FakeClock clock;
    std::vector<core::Duration> emitted;
    std::mutex mu;
    auto l = Listen(
        1,
        [&](core::Duration d) {
          std::lock_guard lock(mu);
          emitted.push_back(d);
        },
        clock);
    uint16_t port = l->LocalEndpoint().port();
    int f1 = Dial(port), f2 = Dial(port);
    auto held = StartAccept(*l).get();
    ASSERT_TRUE(held->ok());
    auto next = StartAccept(*l);
    // Accept reads its start time before it queues. Advancing the clock earlier could make the
    // measured wait come out as zero.
    ASSERT_TRUE(WaitFor([&] { return l->Waiting() == 1; }));
    clock.Advance(c.wait);
    (**held).Close();
    // The second client is already in the backlog, so the freed slot is all this accept was
    // waiting for.
    auto got = next.get();
    ASSERT_TRUE(got->ok());
    {
      std::lock_guard lock(mu);
      ASSERT_EQ(emitted.size(), 2u);
      // The first accept found a free slot and the fake clock had not moved.
      EXPECT_EQ(emitted[0], core::Duration(0));
      EXPECT_EQ(emitted[1], c.wait) << emitted[0].count();
    }
    // The collected lines are shared by both cases. The silent case runs first, so the single line
    // must come from the 101 ms wait.
    auto logged = lines->Matching("acquired TCP connection slot after long wait");
    if (c.logged) {
      ASSERT_EQ(logged.size(), 1u);
      EXPECT_THAT(logged[0], HasSubstr("\"duration_ms\":101"));
      EXPECT_THAT(logged[0], HasSubstr("\"level\":\"WARN\""));
    } else {
      EXPECT_TRUE(logged.empty());
    }
    ::close(f1);
    ::close(f2);
  }
  // The default logger is global, so it is configured anew for whatever runs next.
  logging::ConfigureDefaultLogger();
}

}  // namespace
}  // namespace vt::xnet
