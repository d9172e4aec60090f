// The socket input and output against loopback peers.

#include "morva/internal/impl/io/socket.h"

#include <future>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "morva/internal/component/component.h"
#include "morva/internal/impl/io/socket_test_peer.h"
#include "morva/internal/impl/pure/test_util.h"
#include "morva/internal/manager/mock/manager.h"
#include "pkg/core/executor.h"

namespace morva::impl::io {
namespace {

using namespace testing;  // NOLINT
using pure::testing::Conf;
using vt::core::Context;
using vt::core::Error;
using vt::core::Result;

// Runs the socket input and output against plain loopback peers and pins down the bytes on the
// wire, the messages read and the error given at each stage of a connection. Reader and Writer
// only build the component from JSON: the test sets up a listener, calls Connect, and takes the
// other end with Accept. After a lost connection has been reported once, further calls answer
// ErrNotConnected until the test calls Connect again, as the runtime would. Reader also takes a
// clock, which lets the dial time-out run on fake time.
std::shared_ptr<socketReader> Reader(const std::string& conf,
                                     vt::core::Clock& clock = vt::core::SystemClock()) {
  // The manager pointer is a temporary released at the end of this statement, so the manager can
  // be relied on only during construction.
  Result<std::shared_ptr<socketReader>> r =
      newSocketReaderFromParsed(Conf(SocketInputSpec(), conf), *manager::mock::NewManager(), clock);
  EXPECT_TRUE(r.ok()) << r.error().message();
  // ASSERT cannot be used in a function that returns a value, so a failed build is recorded by
  // EXPECT and handed back as null.
  return r.ok() ? *r : nullptr;
}

std::shared_ptr<socketWriter> Writer(const std::string& conf) {
  Result<std::shared_ptr<socketWriter>> w =
      newSocketWriterFromParsed(Conf(SocketOutputSpec(), conf), *manager::mock::NewManager());
  EXPECT_TRUE(w.ok()) << w.error().message();
  return w.ok() ? *w : nullptr;
}

// Reads until a message arrives or an error other than a time-out ends the attempt; the text of
// the message, or "error: " and the error.
std::string Next(socketReader& in) {
  for (int i = 0; i < 1000; ++i) {
    auto [ctx, cancel] = vt::core::WithTimeout(Context::Background(), std::chrono::seconds(10));
    Result<component::input::ReadResult> r = vt::core::RunSync(in.ReadBatch(ctx));
    cancel();
    if (r.ok()) {
      std::string out;
      // Messages are joined without a separator: a batch of "a" and "b" would give "ab", so
      // expecting "a" and then "b" also checks that they came in separate batches.
      for (size_t j = 0; j < r->batch.Len(); ++j)
        out += std::string(r->batch.At(j).AsBytes().view());
      return out;
    }
    return "error: " + r.error().message();
  }
  return "no message";
}

Error Write(socketWriter& w, std::vector<std::string> msgs) {
  message::Batch b;
  // All the strings go into one batch, so a call with two of them is a single WriteBatch of two
  // messages.
  for (const std::string& m : msgs) b.Append(message::Part(value::Bytes(m)));
  return vt::core::RunSync(w.WriteBatch(Context::Background(), std::move(b)));
}

TEST(SocketInput, LinesFromTheServerThenReconnectAfterItCloses) {
  RegisterOnce();
  struct Case {
    std::string network;
  };
  for (const Case& c : {Case{"tcp"}, Case{"unix"}}) {
    SCOPED_TRACE(c.network);
    std::string path = SocketPath("in.sock");
    // The listener comes first because the config needs its port, and because it completes
    // connections before Accept is called. That is why Connect can return before Accept on this
    // one thread.
    Fd lis = c.network == "tcp" ? Bound(SOCK_STREAM) : BoundUnix(path);
    std::string address = c.network == "tcp" ? "127.0.0.1:" + std::to_string(PortOf(lis.fd)) : path;
    std::shared_ptr<socketReader> in =
        Reader(R"({"network":")" + c.network + R"(","address":")" + address + R"("})");
    ASSERT_TRUE(in);
    // Not dialled yet: the runtime is told to connect.
    EXPECT_EQ(Next(*in), "error: " + component::ErrNotConnected().message());
    ASSERT_FALSE(vt::core::RunSync(in->Connect(Context::Background())));
    Fd first = Accept(lis);
    ASSERT_GE(first.fd, 0);
    first.Put("a\nb\n");
    // The peer closes before the input has read anything, so both lines must still be delivered
    // ahead of the end of the stream.
    first.Reset();
    EXPECT_EQ(Next(*in), "a");
    EXPECT_EQ(Next(*in), "b");
    // The server's close is a time-out, after which the input dials again.
    EXPECT_EQ(Next(*in), "error: " + component::ErrTimeout().message());
    // The time-out was the one report of the lost connection. Reading does not dial again by
    // itself; only the Connect below does, and the same listener accepts it.
    EXPECT_EQ(Next(*in), "error: " + component::ErrNotConnected().message());
    ASSERT_FALSE(vt::core::RunSync(in->Connect(Context::Background())));
    Fd second = Accept(lis);
    ASSERT_GE(second.fd, 0);
    second.Put("c\n");
    EXPECT_EQ(Next(*in), "c");
    EXPECT_FALSE(vt::core::RunSync(in->Close(Context::Background())));
    // Closing the input closes its connection.
    EXPECT_EQ(second.ReadAll(), "");
  }
}

TEST(SocketInput, ReadWaitingWhenTheContextEndsKeepsTheConnection) {
  RegisterOnce();
  Fd lis = Bound(SOCK_STREAM);
  std::shared_ptr<socketReader> in = Reader(R"({"network":"tcp","address":"127.0.0.1:)" +
                                            std::to_string(PortOf(lis.fd)) + R"("})");
  ASSERT_FALSE(vt::core::RunSync(in->Connect(Context::Background())));
  Fd conn = Accept(lis);
  auto [ctx, cancel] = vt::core::WithCancel(Context::Background());
  // The read runs on the executor so that this thread is free to cancel it. Its context has no
  // deadline and the peer has sent nothing, so only the cancel can end it.
  std::future<Result<component::input::ReadResult>> pending = boost::asio::co_spawn(
      vt::core::Executor::Default().executor(), in->ReadBatch(ctx), boost::asio::use_future);
  // The cancel may arrive before or after the read has begun to wait; both orders must end in
  // ErrTimeout.
  cancel();
  Result<component::input::ReadResult> r = pending.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), component::ErrTimeout().message());
  // Sent on the same connection after the cancelled read, without another Connect, so the line
  // arrives only if that connection was kept.
  conn.Put("still here\n");
  EXPECT_EQ(Next(*in), "still here");
  EXPECT_FALSE(vt::core::RunSync(in->Close(Context::Background())));
}

TEST(SocketInput, DialErrors) {
  RegisterOnce();
  // Binding and then closing yields a port that nobody listens on, so the dial is refused at once
  // instead of waiting.
  Fd closed = Bound(SOCK_STREAM);
  int port = PortOf(closed.fd);
  closed.Reset();
  std::shared_ptr<socketReader> in =
      Reader(R"({"network":"tcp","address":"127.0.0.1:)" + std::to_string(port) + R"("})");
  Error err = vt::core::RunSync(in->Connect(Context::Background()));
  ASSERT_TRUE(err);
  // The whole text is compared: the network, the address and the system's reason.
  EXPECT_EQ(err.message(), "dial tcp 127.0.0.1:" + std::to_string(port) + ": Connection refused");
  // Still not connected; the runtime retries.
  EXPECT_EQ(Next(*in), "error: " + component::ErrNotConnected().message());
  std::shared_ptr<socketReader> bad = Reader(R"({"network":"unix","address":"/nonexistent/x"})");
  err = vt::core::RunSync(bad->Connect(Context::Background()));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "dial unix /nonexistent/x: No such file or directory");
  // An unknown codec is refused while building, so the address "x" is never dialled.
  EXPECT_FALSE(newSocketReaderFromParsed(
                   Conf(SocketInputSpec(), R"({"network":"tcp","address":"x","codec":"bogus"})"),
                   *manager::mock::NewManager())
                   .ok());
}

TEST(SocketInput, DialToAServerThatNeverAnswersTimesOut) {
  RegisterOnce();
  // A listener whose backlog is full drops further handshakes, so a dial waits.
  Fd lis = Bound(SOCK_STREAM, 0);
  int port = PortOf(lis.fd);
  // The fillers are never accepted. They stay in the vector until the test ends, because closing
  // them could make room in the queue.
  std::vector<Fd> fillers;
  for (int i = 0; i < 4; ++i) {
    // Without SOCK_NONBLOCK the connect that finds the queue full would block this thread. Its
    // result is ignored, since a handshake still under way is expected.
    Fd f(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
    sockaddr_in a = Loopback(port);
    (void)::connect(f.fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(std::move(f));
  }
  // The reader is given a reference to the clock, so the clock is declared first and destroyed
  // last.
  vt::core::FakeClock clock;
  std::shared_ptr<socketReader> in =
      Reader(R"({"network":"tcp","address":"127.0.0.1:)" + std::to_string(port) + R"("})", clock);
  std::future<Error> dial =
      boost::asio::co_spawn(vt::core::Executor::Default().executor(),
                            in->Connect(Context::Background()), boost::asio::use_future);
  // The clock may move only once the dial has set its timer. A timer set after the advance would
  // count from the later time and still be pending at the end.
  ASSERT_TRUE(Eventually([&] { return clock.PendingTimers() == 1; }));
  // One second short of the limit the dial must still be waiting; the zero-length wait below looks
  // without giving it more time.
  clock.Advance(kDialTimeout - std::chrono::seconds(1));
  EXPECT_EQ(dial.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  // Together the two steps add up to exactly kDialTimeout, so the timer must fire at the limit and
  // not later.
  clock.Advance(std::chrono::seconds(1));
  // The time-out ends the handshake under way at once, not when the kernel gives up.
  ASSERT_EQ(dial.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  Error err = dial.get();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "dial tcp 127.0.0.1:" + std::to_string(port) + ": i/o timeout");
}

TEST(SocketOutput, CodecsFrameTheMessages) {
  RegisterOnce();
  Fd lis = Bound(SOCK_STREAM);
  std::string addr = "127.0.0.1:" + std::to_string(PortOf(lis.fd));
  struct Case {
    std::string codec;
    std::string want;
  };
  // Each case writes the batch "a", "b\n" and then the batch "c". With lines, "a" and "c" gain a
  // newline while "b\n" already ends in one. With delim:| no message ends in the delimiter, so all
  // three gain it and the newline stays as data. append adds nothing.
  const Case cases[] = {
      {"lines", "a\nb\nc\n"},
      {"delim:|", "a|b\n|c|"},
      {"append", "ab\nc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.codec);
    std::shared_ptr<socketWriter> w =
        Writer(R"({"network":"tcp","address":")" + addr + R"(","codec":")" + c.codec + R"("})");
    ASSERT_FALSE(vt::core::RunSync(w->Connect(Context::Background())));
    Fd conn = Accept(lis);
    EXPECT_FALSE(Write(*w, {"a", "b\n"}));
    EXPECT_FALSE(Write(*w, {"c"}));
    // ReadAll reads until the peer closes, so the writer is closed first; otherwise it would sit
    // out its ten-second wait.
    EXPECT_FALSE(vt::core::RunSync(w->Close(Context::Background())));
    EXPECT_EQ(conn.ReadAll(), c.want);
  }
  // Nothing follows the colon, so the delimiter is empty and the build fails before the address is
  // used.
  EXPECT_EQ(newSocketWriterFromParsed(
                Conf(SocketOutputSpec(), R"({"network":"tcp","address":"x","codec":"delim:"})"),
                *manager::mock::NewManager())
                .error()
                .message(),
            "custom delimiter codec requires a non-empty delimiter");
}

// A batch over a stream socket goes out in writes of about a MiB, none splitting a message:
// the peer reads every message with its suffix, in order.
TEST(SocketOutput, ALargeBatchArrivesWholeAndInOrder) {
  RegisterOnce();
  Fd lis = Bound(SOCK_STREAM);
  std::shared_ptr<socketWriter> w =
      Writer(R"({"network":"tcp","address":"127.0.0.1:)" + std::to_string(PortOf(lis.fd)) +
             R"("})");
  ASSERT_FALSE(vt::core::RunSync(w->Connect(Context::Background())));
  Fd conn = Accept(lis);
  std::vector<std::string> msgs;
  std::string want;
  for (int i = 0; i < 40; ++i) {
    // Messages 5, 15, 25 and 35 are large and the other 36 small, about 3 MB in all, so the batch
    // needs several writes with both sizes around the cuts. The leading number makes a change of
    // order visible.
    msgs.push_back(std::to_string(i) + std::string(i % 10 == 5 ? 700000 : 5000, 'x'));
    want += msgs.back() + "\n";
  }
  // The batch can be more than the socket buffers hold, so the writer has to run while this thread
  // reads. Closing in the same task, after the write, gives ReadAll its end, and the write's own
  // error is what is returned.
  std::future<Error> wrote = std::async(std::launch::async, [&] {
    Error err = Write(*w, msgs);
    (void)vt::core::RunSync(w->Close(Context::Background()));
    return err;
  });
  std::string got = conn.ReadAll();
  EXPECT_FALSE(wrote.get());
  // The sizes are compared first, and the texts only as true or false, so that a failure does not
  // print megabytes.
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want);
}

TEST(SocketOutput, AllBytesOpensOneConnectionPerMessage) {
  RegisterOnce();
  std::string path = SocketPath("out.sock");
  Fd lis = BoundUnix(path);
  std::shared_ptr<socketWriter> w =
      Writer(R"({"network":"unix","address":")" + path + R"(","codec":"all-bytes"})");
  ASSERT_FALSE(vt::core::RunSync(w->Connect(Context::Background())));
  // Connect opened one connection, but two messages need two. The writer dials the second one
  // itself in the middle of the batch, while this thread accepts and reads.
  std::future<Error> wrote = std::async(std::launch::async, [&] {
    return Write(*w, {"one", "two"});
  });
  std::vector<std::string> got;
  // ReadAll returns when the writer closes the connection, which marks the end of the message. The
  // accepted end is a temporary, closed before the next Accept.
  for (int i = 0; i < 2; ++i) got.push_back(Accept(lis).ReadAll());
  EXPECT_FALSE(wrote.get());
  EXPECT_EQ(got, (std::vector<std::string>{"one", "two"}));
  // Each message's connection is closed after it: the next write asks for a new one.
  EXPECT_EQ(Write(*w, {"three"}).message(), component::ErrNotConnected().message());
  ASSERT_FALSE(vt::core::RunSync(w->Connect(Context::Background())));
  // This can run on one thread: the listener's queue holds the connection and the socket buffer
  // holds the few bytes until they are read.
  EXPECT_FALSE(Write(*w, {"three"}));
  EXPECT_EQ(Accept(lis).ReadAll(), "three");
}

TEST(SocketOutput, UDPSendsTheSuffixAsADatagramOfItsOwn) {
  RegisterOnce();
  Fd peer = Bound(SOCK_DGRAM);
  std::shared_ptr<socketWriter> w = Writer(R"({"network":"udp","address":"127.0.0.1:)" +
                                           std::to_string(PortOf(peer.fd)) + R"("})");
  ASSERT_FALSE(vt::core::RunSync(w->Connect(Context::Background())));
  // "hello" lacks the newline, so the suffix follows as a second datagram; "done\n" already has
  // it, so nothing follows. That makes three datagrams, and each ReadSome takes one.
  EXPECT_FALSE(Write(*w, {"hello", "done\n"}));
  EXPECT_EQ(peer.ReadSome(), "hello");
  EXPECT_EQ(peer.ReadSome(), "\n");
  EXPECT_EQ(peer.ReadSome(), "done\n");
}

TEST(SocketOutput, WriteToAServerThatWentAwayFailsThenRedials) {
  RegisterOnce();
  Fd lis = Bound(SOCK_STREAM);
  std::string addr = "127.0.0.1:" + std::to_string(PortOf(lis.fd));
  std::shared_ptr<socketWriter> w = Writer(R"({"network":"tcp","address":")" + addr + R"("})");
  ASSERT_FALSE(vt::core::RunSync(w->Connect(Context::Background())));
  Accept(lis).Abort();
  // The reset reaches the writer within a write or two.
  Error err;
  // A write can still succeed after the peer has gone, as the kernel may accept the bytes before
  // it has handled the reset. The loop stops at the first error, and the limit keeps it from
  // running forever.
  for (int i = 0; i < 100 && !err; ++i) err = Write(*w, {"x"});
  ASSERT_TRUE(err);
  // The failing write reports its own cause. Only the next one finds no connection and says so.
  EXPECT_NE(err.message(), component::ErrNotConnected().message());
  EXPECT_EQ(Write(*w, {"y"}).message(), component::ErrNotConnected().message());
  ASSERT_FALSE(vt::core::RunSync(w->Connect(Context::Background())));
  Fd again = Accept(lis);
  EXPECT_FALSE(Write(*w, {"y"}));
  EXPECT_FALSE(vt::core::RunSync(w->Close(Context::Background())));
  // The "y" refused with ErrNotConnected was not kept for later: the new connection carries only
  // the one written after the redial, and none of the "x" messages.
  EXPECT_EQ(again.ReadAll(), "y\n");
}

}  // namespace
}  // namespace morva::impl::io
