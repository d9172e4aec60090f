/*
 * Drives a BuffConn over a real loopback TCP pair and checks what reaches the far socket, and
 * when. Pair builds both ends, each test moves the near end into the connection, and Await turns
 * its coroutine calls into plain blocking ones. Tests about flush timing pass a FakeClock, so a
 * delayed flush comes due only when Advance is called. The far end is read with ordinary socket
 * calls, independent of the code under test.
 */
#include "pkg/xnet/buff_conn.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/strand.hpp>
#include <future>

namespace vt::xnet {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

template <class T>
T Await(core::Task<T> task) {
  // Wraps the result in an optional, which RunSync hands back and the caller then moves out of.
  auto wrapped = [](core::Task<T> t) -> core::Task<std::optional<T>> {
    co_return co_await std::move(t);
  };
  return std::move(*core::RunSync(wrapped(std::move(task))));
}

// A connected pair: the near end (wrapped by the tests) and the far end, a blocking socket
// with a receive time limit.
struct Pair {
  tcp::socket near{asio::make_strand(core::Executor::Default().io())};
  tcp::socket far{core::Executor::Default().io()};
  Pair() {
    // Port 0 lets the kernel choose a free port. The acceptor is already listening, so connect can
    // finish before accept is called on this same thread.
    tcp::acceptor acc(core::Executor::Default().io(),
                      tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    near.connect(acc.local_endpoint());
    far = acc.accept();
    // Ten seconds. If expected bytes never come, FarRead returns short and the comparison fails
    // instead of hanging the test.
    timeval tv{10, 0};
    ::setsockopt(far.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  }
  bool FarHasData() {
    pollfd p{far.native_handle(), POLLIN, 0};
    // A zero timeout makes this a snapshot of the present moment.
    return ::poll(&p, 1, 0) > 0;
  }
  std::string FarRead(size_t n) {
    std::string out(n, '\0');
    // MSG_WAITALL gathers the full n bytes even when they arrive in several segments.
    ssize_t got = ::recv(far.native_handle(), out.data(), n, MSG_WAITALL);
    out.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return out;
  }
};

TEST(BuffConnTest, BufferSizes) {
  struct Case {
    // The read buffer never goes below 16 here, while the write buffer takes any positive size: 8
    // gives 16 and 8. Zero and negative sizes give 16 and 4096.
    int size;
    size_t read, write;
  } cases[] = {{0, 16, 4096}, {-5, 16, 4096}, {8, 16, 8}, {32768, 32768, 32768}};
  for (const auto& c : cases) {
    Pair p;
    auto conn = BuffConn::New(std::move(p.near), c.size);
    EXPECT_EQ(conn->ReadBufferSize(), c.read) << c.size;
    EXPECT_EQ(conn->WriteBufferSize(), c.write) << c.size;
  }
}

TEST(BuffConnTest, SmallWritesWaitForTheTimerAndGoOutTogether) {
  core::FakeClock clock;
  Pair p;
  auto conn = BuffConn::New(std::move(p.near), 4096, clock);
  for (int i = 0; i < 3; ++i) {
    auto n = Await(conn->Write(std::string(10, static_cast<char>('a' + i))));
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(*n, 10u);
  }
  // One flush is pending however many writes came.
  EXPECT_EQ(clock.PendingTimers(), 1u);
  EXPECT_FALSE(p.FarHasData());
  // The flush is due 5 ms after the first write, so nothing may show at 4 ms and all 30 bytes must
  // show at 5.
  clock.Advance(std::chrono::milliseconds(4));
  EXPECT_FALSE(p.FarHasData());
  clock.Advance(std::chrono::milliseconds(1));
  EXPECT_EQ(p.FarRead(30), std::string(10, 'a') + std::string(10, 'b') + std::string(10, 'c'));
}

TEST(BuffConnTest, WritesBeyondTheBufferGoOutAtOnce) {
  core::FakeClock clock;
  Pair p;
  auto conn = BuffConn::New(std::move(p.near), 16, clock);
  ASSERT_TRUE(Await(conn->Write("0123456789")).ok());
  // 10 buffered + 20 more: the buffer fills, is flushed, and the rest waits for the timer.
  ASSERT_TRUE(Await(conn->Write("abcdefghijklmnopqrst")).ok());
  // Six letters top up the ten digits to 16 bytes, which go out without the clock moving. The
  // other 14 fit in the emptied buffer and stay there.
  EXPECT_EQ(p.FarRead(16), "0123456789abcdef");
  EXPECT_FALSE(p.FarHasData());
  clock.Advance(std::chrono::milliseconds(5));
  EXPECT_EQ(p.FarRead(14), "ghijklmnopqrst");
  // A write larger than the empty buffer goes straight to the socket.
  std::string big(100, 'z');
  ASSERT_TRUE(Await(conn->Write(big)).ok());
  EXPECT_EQ(p.FarRead(100), big);
}

TEST(BuffConnTest, FailedTimerFlushIsReportedToTheNextWriteThenSticks) {
  core::FakeClock clock;
  Pair p;
  ::shutdown(p.near.native_handle(), SHUT_WR);
  auto conn = BuffConn::New(std::move(p.near), 4096, clock);
  // This succeeds although the sending side is shut down, because the four bytes are only
  // buffered.
  ASSERT_TRUE(Await(conn->Write("lost")).ok());
  clock.Advance(std::chrono::milliseconds(5));
  // The flush runs on the connection's strand; the next Write after it sees its failure.
  core::Result<size_t> first = size_t{0};
  // Advance does not wait for the flush to finish on the strand, so several writes may succeed
  // before one reports the failure. The bound keeps the test finite.
  for (int i = 0; i < 1000; ++i) {
    first = Await(conn->Write("x"));
    if (!first.ok()) break;
    clock.Advance(std::chrono::milliseconds(5));
  }
  ASSERT_FALSE(first.ok());
  auto second = Await(conn->Write("y"));
  ASSERT_FALSE(second.ok());
  // The same message twice shows that the first failure is kept.
  EXPECT_EQ(second.error().message(), first.error().message());
  EXPECT_FALSE(Await(conn->Close()));
}

TEST(BuffConnTest, ReadsThroughTheBufferAndCloseFlushes) {
  Pair p;
  auto conn = BuffConn::New(std::move(p.near), 16);
  // These 21 bytes exceed the 16-byte buffer and are read at most 5 at a time, so the loop has to
  // go past one buffer's worth.
  std::string sent = "hello, buffered world";
  ASSERT_EQ(::send(p.far.native_handle(), sent.data(), sent.size(), 0),
            static_cast<ssize_t>(sent.size()));
  std::string got;
  char buf[5];
  while (got.size() < sent.size()) {
    auto n = Await(conn->Read(std::span<char>(buf, sizeof(buf))));
    ASSERT_TRUE(n.ok()) << n.error().message();
    got.append(buf, *n);
  }
  EXPECT_EQ(got, sent);
  ASSERT_TRUE(Await(conn->Write("bye")).ok());
  EXPECT_FALSE(Await(conn->Close()));
  EXPECT_EQ(p.FarRead(3), "bye");
  p.far.close();
}

TEST(BuffConnTest, ReadReportsEndOfInput) {
  Pair p;
  auto conn = BuffConn::New(std::move(p.near), 0);
  p.far.close();
  char buf[8];
  auto n = Await(conn->Read(std::span<char>(buf, sizeof(buf))));
  ASSERT_FALSE(n.ok());
  EXPECT_TRUE(core::Is(n.error(), core::ErrEOF()));
}

}  // namespace
}  // namespace vt::xnet
