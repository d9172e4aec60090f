/*
 * Pins the error texts, what each record wraps, and how failures are classified. The table tests
 * build their errors by hand; LoopbackFailures then provokes real failures on local sockets and
 * checks that the connection layer produces the shapes the tables assume. Its blocks are
 * independent: each opens its own listener, dials it, makes the server side misbehave and judges
 * the resulting error. Accepted server descriptors are plain integers that each block closes
 * itself.
 */
#include "zolvane/pkg/zir/errors.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "pkg/core/executor.h"
#include "pkg/core/sprintf.h"
#include "zolvane/pkg/kerr/kerr.h"
#include "zolvane/pkg/zir/net.h"
#include "zolvane/pkg/zir/net_errors.h"

namespace zolvane::zir {
namespace {

using vt::core::Context;

TEST(ClientErrors, FixedTexts) {
  struct {
    // A reference suffices because fixed errors are never destroyed, and it keeps the identity
    // that the checks below compare.
    const Error& err;
    const char* text;
  } cases[] = {
      {errUnknownBroker(), "unknown broker"},
      {errChosenBrokerDead(),
       "the internal broker struct chosen to issue this request has died--either the broker id "
       "is migrating or no longer exists"},
      {errCorrelationIDMismatch(), "correlation ID mismatch"},
      {errUnknownRequestKey(), "request key is unknown"},
      {errBrokerTooOld(),
       "broker is too old; the broker has already indicated it will not know how to handle the "
       "request"},
      {errNotGroup(), "invalid group function call when not assigned a group"},
      {errNotTransactional(),
       "invalid attempt to begin a transaction with a non-transactional client"},
      {errNotInTransaction(), "cannot produce record transactionally if not in a transaction"},
      {errNoTopic(), "cannot produce record with no topic and no default topic"},
      {errPurged(), "topic purged while buffered"},
      {errMissingMetadataPartition(),
       "metadata update is missing a partition that we were previously using"},
      {errNoCommittedOffset(), "partition has no prior committed offset"},
      {errReloadProducerID(), "producer id needs reloading"},
      {ErrRecordTimeout(), "records have timed out before they were able to be produced"},
      {ErrRecordRetries(), "record failed after being retried too many times"},
      {ErrMaxBuffered(), "the maximum amount of records are buffered, cannot buffer more"},
      {ErrAborting(), "client is aborting buffered records"},
      {ErrClientClosed(), "client closed"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.err.message(), c.text);
    EXPECT_TRUE(vt::core::Is(vt::core::Errorf("wrapped: %w", c.err), c.err)) << c.text;
  }
  // Equal text is not enough: a new Error with the same words is a different error.
  EXPECT_FALSE(vt::core::Is(errUnknownBroker(), Error("unknown broker")));
}

TEST(ClientErrors, RecordTexts) {
  // Shared by the rows that wrap something. Is finds it through the copies that New makes, so
  // copying an Error keeps its identity.
  Error inner("boom");
  struct {
    Error err;
    std::string text;
    bool wraps_inner;
  } cases[] = {
      {errProducerIDLoadFail::New(Error()),
       "unable to initialize a producer ID due to request failures", false},
      {errProducerIDLoadFail::New(inner),
       "unable to initialize a producer ID due to request failures: boom", true},
      {ErrFirstReadEOF::New(firstReadTLS, inner),
       "broker closed the connection immediately after a dial, which happens if the client is "
       "using TLS when the broker is not expecting it: is TLS misconfigured on the client or the "
       "broker?",
       true},
      {ErrFirstReadEOF::New(firstReadSASL, inner),
       "broker closed the connection immediately after a request was issued, which happens when "
       "SASL is required but not provided: is SASL missing?",
       true},
      {ErrDataLoss::New("t", 3, 100, 7),
       "topic t partition 3 lost records; the client consumed to offset 100 but was reset to "
       "offset 7",
       false},
      {errUnknownController::New(-1), "broker replied that the controller broker is not available",
       false},
      {errUnknownController::New(3),
       "broker replied that the controller broker is 3, but did not reply with that broker in "
       "the broker list",
       false},
      {errUnknownCoordinator::New(2, {"g", coordinatorTypeGroup}),
       "broker replied that group g has broker coordinator 2, but did not reply with that broker "
       "in the broker list",
       false},
      {errUnknownCoordinator::New(2, {"tx", coordinatorTypeTxn}),
       "broker replied that txn id tx has broker coordinator 2, but did not reply with that "
       "broker in the broker list",
       false},
      {errUnknownCoordinator::New(2, {"k", 5}),
       "broker replied to an unknown coordinator key k (type 5) that it has a broker coordinator "
       "2, but did not reply with that broker in the broker list",
       false},
      {ErrGroupSession::New(inner), "unable to join group session: boom", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.err.message(), c.text);
    EXPECT_EQ(vt::core::Is(c.err, inner), c.wraps_inner) << c.text;
  }
  // Row 4 is the ErrDataLoss row, counting from 0. A row inserted above it must move this index,
  // or As finds no such payload to dereference.
  EXPECT_EQ(vt::core::As<ErrDataLoss>(cases[4].err)->ResetTo, 7);
}

TEST(Classifiers, ConstructedErrors) {
  Error refused =
      NewOpError("dial", "tcp", "127.0.0.1:1", NewSyscallError("connect", ECONNREFUSED));
  // No SyscallError inside: the deadline itself is the cause, which makes this both a timeout and
  // a context error.
  Error dial_timeout = NewOpError("dial", "tcp", "127.0.0.1:1", vt::core::ErrDeadlineExceeded());
  Error reset = NewOpError("read", "tcp", "127.0.0.1:1", NewSyscallError("read", ECONNRESET));
  Error read_canceled = NewOpError("read", "tcp", "127.0.0.1:1", vt::core::ErrCanceled());
  Error closed = NewOpError("write", "tcp", "127.0.0.1:1", ErrNetClosed());
  // Derives from both bases so that FindTemporary can cast from the payload to TemporaryError;
  // struct inheritance is public, which that cast needs.
  struct Temp final : vt::core::ErrorPayload, TemporaryError {
    explicit Temp(bool t) : t(t) {}
    bool Temporary() const override { return t; }
    bool t;
  };
  Error temp = Error::WithPayload("temporary", std::make_shared<Temp>(true));
  Error not_temp = Error::WithPayload("permanent", std::make_shared<Temp>(false));
  struct {
    const char* name;
    Error err;
    // Expected answers, in the order the four checks below ask for them. The refused dial is
    // skippable but not retryable, the timed-out dial the reverse, and the reset read is both.
    bool retryable, dial_non_timeout, context, skippable;
  } cases[] = {
      {"none", Error(), false, false, false, false},
      {"refused dial", refused, false, true, false, true},
      {"dial timeout", dial_timeout, true, false, true, false},
      {"reset read", reset, true, false, false, true},
      {"read canceled", read_canceled, false, false, true, false},
      {"closed connection", closed, true, false, false, true},
      {"bare EOF", vt::core::ErrEOF(), true, false, false, false},
      {"producer id load", errProducerIDLoadFail::New(Error()), true, false, false, false},
      {"dead broker", vt::core::Errorf("x: %w", errChosenBrokerDead()), true, false, false, false},
      {"correlation", errCorrelationIDMismatch(), true, false, false, false},
      {"controller", errUnknownController::New(1), true, false, false, false},
      {"coordinator", errUnknownCoordinator::New(1, {"g", 0}), true, false, false, false},
      {"temporary", temp, true, false, false, false},
      {"not temporary", not_temp, false, false, false, false},
      {"unknown broker", errUnknownBroker(), false, false, false, true},
      {"first read TLS", ErrFirstReadEOF::New(firstReadTLS, vt::core::ErrEOF()), true, false, false,
       false},
      {"first read SASL", ErrFirstReadEOF::New(firstReadSASL, vt::core::ErrEOF()), true, false,
       false, false},
      {"kafka error", kerr::NotLeaderForPartition(), false, false, false, false},
      {"plain context", vt::core::ErrDeadlineExceeded(), false, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isRetryableBrokerErr(c.err), c.retryable);
    EXPECT_EQ(isDialNonTimeoutErr(c.err), c.dial_non_timeout);
    EXPECT_EQ(isContextErr(c.err), c.context);
    EXPECT_EQ(isSkippableBrokerErr(c.err), c.skippable);
  }
}

// A listening socket on a free loopback port; accept() hands out the server side.
class Listener {
 public:
  Listener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 from the zeroed address lets the kernel pick a free port, which getsockname reads
    // back below.
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // From here the kernel completes connections by itself and queues them, so a test can finish
    // Dial before it calls Accept on the same thread.
    listen(fd_, 8);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Listener() { close(fd_); }
  // Blocks until a connection is queued. The caller owns the returned descriptor and must close
  // it.
  int Accept() { return accept(fd_, nullptr, nullptr); }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  // Closes the listener so that a dial to its port is refused.
  void Stop() {
    close(fd_);
    // Keeps the destructor from closing a descriptor number that has since been given to another
    // socket; close(-1) merely fails.
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

vt::core::Result<ConnPtr> Dial(const std::string& addr) {
  return vt::core::RunSync(DialTCP(Context::Background(), addr, std::chrono::seconds(5)));
}

vt::core::Result<size_t> ReadOnce(const ConnPtr& conn, Context ctx) {
  // Connection and context are by-value parameters, so the coroutine frame owns them across
  // suspension; a capture would live in the lambda object instead. The buffer is in the frame too.
  auto read = [](ConnPtr c, Context x) -> vt::core::Task<vt::core::Result<size_t>> {
    char buf[16];
    co_return co_await c->Read(x, std::span<char>(buf, sizeof buf));
  };
  return vt::core::RunSync(read(conn, std::move(ctx)));
}

// The classifiers judge what the connection layer produces on loopback.
TEST(Classifiers, LoopbackFailures) {
  {
    Listener l;
    std::string addr = l.Address();
    // With the listener gone nothing accepts on that port, so the dial is refused rather than left
    // to time out.
    l.Stop();
    auto conn = Dial(addr);
    ASSERT_FALSE(conn.ok());
    EXPECT_NE(vt::core::As<SyscallError>(conn.error()), nullptr) << conn.error().message();
    EXPECT_EQ(vt::core::As<OpError>(conn.error())->Op, "dial");
    EXPECT_TRUE(isDialNonTimeoutErr(conn.error()));
    EXPECT_FALSE(isRetryableBrokerErr(conn.error()));
    EXPECT_TRUE(isSkippableBrokerErr(conn.error()));
  }
  {
    Listener l;
    auto conn = Dial(l.Address());
    ASSERT_TRUE(conn.ok()) << conn.error().message();
    int server = l.Accept();
    linger lg{1, 0};  // close with a reset
    // A zero linger time makes close send a reset instead of an orderly end, so it must be set
    // before the close. The read then fails with ECONNRESET, not end of stream.
    setsockopt(server, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    close(server);
    auto n = ReadOnce(*conn, Context::Background());
    ASSERT_FALSE(n.ok());
    EXPECT_EQ(vt::core::As<OpError>(n.error())->Op, "read") << n.error().message();
    EXPECT_EQ(vt::core::As<SyscallError>(n.error())->Errno, ECONNRESET);
    EXPECT_TRUE(isRetryableBrokerErr(n.error()));
    EXPECT_FALSE(isDialNonTimeoutErr(n.error()));
  }
  {
    Listener l;
    auto conn = Dial(l.Address());
    ASSERT_TRUE(conn.ok());
    int server = l.Accept();
    // Ends only the server's sending side, so the client sees an orderly end of stream while the
    // socket stays open until after the checks.
    shutdown(server, SHUT_WR);
    auto n = ReadOnce(*conn, Context::Background());
    ASSERT_FALSE(n.ok());
    // The end of stream is expected as ErrEOF itself, like the "bare EOF" row of the table above,
    // whereas the reset came inside an OpError.
    EXPECT_TRUE(n.error().SameAs(vt::core::ErrEOF())) << n.error().message();
    EXPECT_TRUE(isRetryableBrokerErr(n.error()));
    close(server);
  }
  {
    Listener l;
    auto conn = Dial(l.Address());
    ASSERT_TRUE(conn.ok());
    // The server stays connected and sends nothing, so cancellation is what ends the read.
    int server = l.Accept();
    auto [ctx, cancel] = vt::core::WithCancel(Context::Background());
    std::thread canceller([&, c = cancel] {
      // The read is under way or about to start; either way the context ends it.
      c();
    });
    auto n = ReadOnce(*conn, ctx);
    // Joined before the assertions: a failing ASSERT returns from the test, and destroying a
    // joinable std::thread terminates the process.
    canceller.join();
    ASSERT_FALSE(n.ok());
    EXPECT_EQ(vt::core::As<OpError>(n.error())->Op, "read");
    EXPECT_TRUE(isContextErr(n.error())) << n.error().message();
    // The error is an OpError, yet its context cause keeps it out of both classes, as in the "read
    // canceled" row.
    EXPECT_FALSE(isSkippableBrokerErr(n.error()));
    EXPECT_FALSE(isRetryableBrokerErr(n.error()));
    (*conn)->Close();
    // A background context rules out the earlier cancellation as the reason: this read fails
    // because the connection was closed.
    auto after = ReadOnce(*conn, Context::Background());
    EXPECT_TRUE(vt::core::Is(after.error(), ErrNetClosed())) << after.error().message();
    EXPECT_TRUE(isRetryableBrokerErr(after.error()));
    close(server);
  }
}

}  // namespace
}  // namespace zolvane::zir
