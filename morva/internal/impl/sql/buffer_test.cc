// The sqlite buffer through its constructor: the stored form, the read order and cursors,
// acknowledgements, the busy retry against a foreign write lock, corrupt rows, the end of input
// and Close. The file is read back with the sqlite3 client.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "morva/internal/impl/sql/batch_v0.h"
#include "morva/internal/impl/sql/sqlite_buffer.h"
#include "morva/internal/impl/sql/testing/servers.h"
#include "morva/public/service/errors.h"
#include "pkg/core/clock.h"
#include "pkg/core/executor.h"
#include "pkg/core/test_command.h"
#include "pkg/core/test_temp_dir.h"
#include "tests/e2e/process.h"

namespace morva::impl::sql {
namespace {

namespace fs = std::filesystem;
namespace service = pub::service;
using service::AckFunc;
using service::BatchReadResult;
using service::MessageBatch;
using vt::core::Context;
using vt::core::Error;
using vt::core::Result;
using vt::core::RunSync;
using vt::core::Task;

// Gives each test a fresh database file in its own temporary directory and a fake clock. Members
// are destroyed in reverse order, so path_ can be built from dir_, and buf_ is let go before the
// clock and the directory it works with.
class BufferTest : public testing::Test {
 protected:
  void TearDown() override { buf_.reset(); }
  std::shared_ptr<service::BatchBuffer> Open() {
    Result<std::shared_ptr<service::BatchBuffer>> b =
        NewSQLiteBuffer(path_.string(), {}, {}, clock_);
    EXPECT_TRUE(b.ok()) << b.error().message();
    return b.ok() ? *b : nullptr;
  }
  std::string Client(const std::string& sql) {
    // Standard error is merged into the output, so a failing client command shows up in the
    // compared text.
    return vt::core::testing::CommandOutput("sqlite3 -batch " + path_.string() + " " +
                                            testing_servers::ShellQuote(sql) + " 2>&1");
  }
  // Writes one batch of the texts and returns how often the input was acknowledged.
  std::shared_ptr<int> Write(service::BatchBuffer& b, const std::vector<std::string>& texts) {
    MessageBatch mb;
    for (const auto& t : texts) mb.push_back(service::NewMessage(t));
    // The counter is shared with the callback, which may be kept longer than this call lasts.
    auto acked = std::make_shared<int>(0);
    AckFunc ack = [acked](Context, Error err) -> Task<Error> {
      if (!err) ++*acked;
      co_return Error();
    };
    EXPECT_FALSE(RunSync(b.WriteBatch(Context::Background(), mb, ack)));
    return acked;
  }
  std::vector<std::string> Texts(const MessageBatch& b) {
    std::vector<std::string> out;
    for (const auto& m : b) out.emplace_back(m.AsBytes());
    return out;
  }
  BatchReadResult Read(service::BatchBuffer& b) {
    Result<BatchReadResult> r = RunSync(b.ReadBatch(Context::Background()));
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? *r : BatchReadResult{};
  }

  vt::core::testing::TempDir dir_{"vt_sqlite_buffer"};
  fs::path path_ = dir_ / "buffer.db";
  vt::core::FakeClock clock_;
  std::shared_ptr<service::BatchBuffer> buf_;
};

// The input is acknowledged once the row is stored: the count is 1 although nothing has been read.
// A row that was never requeued carries the largest signed 64-bit integer in requeue. Write-ahead
// logging is recorded in the file itself, which is why a separate client can see it.
TEST_F(BufferTest, OneMessageIsStoredAsTheTwentyBytesOfVersionZero) {
  buf_ = Open();
  std::shared_ptr<int> acked = Write(*buf_, {"abc"});
  EXPECT_EQ(*acked, 1);
  EXPECT_EQ(Client("SELECT hex(content), requeue FROM messages"),
            "0000000000000001000000018000000003616263|9223372036854775807\n");
  EXPECT_EQ(Client("PRAGMA journal_mode"), "wal\n");
}

// Goes through the encoder and decoder directly, without a database. The empty second message
// shows that boundaries come from the stored lengths, and the integer 7 reads back as the text
// "7".
TEST_F(BufferTest, MetadataAndBatchBoundariesSurviveStorage) {
  MessageBatch b = {service::NewMessage("one"), service::NewMessage("")};
  b[0].MetaSet("k", "v");
  b[1].MetaSetMut("n", service::Value::Int(7));
  std::string enc;
  ASSERT_FALSE(appendBatchV0(b, &enc));
  Result<MessageBatch> back = readBatch(enc);
  ASSERT_TRUE(back.ok());
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ((*back)[0].AsBytes(), "one");
  EXPECT_EQ((*back)[0].MetaGet("k").first, "v");
  EXPECT_EQ((*back)[1].MetaGet("n").first, "7");
  struct tc {
    std::string bytes;
  } corrupt[] = {{std::string("\0\0\0", 3)},
                 {std::string("\0\0\0\1\0\0\0\1", 8)},
                 {std::string("\0\0\0\0\0\0\0\1\0\0\0\5\x80", 13)},
                 {std::string("\0\0\0\0\xff\xff\xff\xff", 8)}};
  // In order, the inputs are too short for the version, carry version 1, announce 5 metadata bytes
  // with only 1 present, and announce 4294967295 messages with no bytes behind them. The explicit
  // sizes are needed because the literals contain zero bytes.
  for (const tc& c : corrupt) {
    Result<MessageBatch> r = readBatch(c.bytes);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "the data appears to be corrupt");
  }
}

TEST_F(BufferTest, AFailedDeliveryIsReadAgainFirstAndNothingIsHandedOutTwice) {
  buf_ = Open();
  for (const char* t : {"a", "b", "c", "d"}) Write(*buf_, {t});
  BatchReadResult a = Read(*buf_);
  BatchReadResult b = Read(*buf_);
  BatchReadResult c = Read(*buf_);
  EXPECT_EQ(Texts(a.batch), std::vector<std::string>{"a"});
  // a fails: it comes back before d; b and c, handed out and not yet acknowledged, do not.
  EXPECT_FALSE(RunSync(a.ack(Context::Background(), Error("nope"))));
  BatchReadResult again = Read(*buf_);
  EXPECT_EQ(Texts(again.batch), std::vector<std::string>{"a"});
  BatchReadResult d = Read(*buf_);
  EXPECT_EQ(Texts(d.batch), std::vector<std::string>{"d"});
  // With the input ended, a read that finds nothing left to hand out returns the end error instead
  // of waiting for more. The four batches still unacknowledged here must not be offered again.
  buf_->EndOfInput();
  Result<BatchReadResult> end = RunSync(buf_->ReadBatch(Context::Background()));
  ASSERT_FALSE(end.ok()) << Texts(end->batch)[0] << " was handed out twice";
  EXPECT_TRUE(vt::core::Is(end.error(), service::ErrEndOfBuffer()));
  // The second delivery of "a" is acknowledged, not the first, which was already answered with a
  // failure. The empty table afterwards shows that a successful acknowledgement deletes the row.
  for (BatchReadResult* r : {&again, &b, &c, &d}) {
    EXPECT_FALSE(RunSync(r->ack(Context::Background(), Error())));
  }
  EXPECT_EQ(Client("SELECT COUNT(*) FROM messages"), "0\n");
}

// c fails before a, so they come back in that order. Then follow b, handed out but never answered,
// and d, never read, in the order they were written.
TEST_F(BufferTest, AReopenedFileDeliversRequeuedRowsFirstThenTheRest) {
  buf_ = Open();
  for (const char* t : {"a", "b", "c", "d"}) Write(*buf_, {t});
  BatchReadResult a = Read(*buf_);
  BatchReadResult b = Read(*buf_);
  BatchReadResult c = Read(*buf_);
  EXPECT_FALSE(RunSync(c.ack(Context::Background(), Error("x"))));
  EXPECT_FALSE(RunSync(a.ack(Context::Background(), Error("x"))));
  EXPECT_FALSE(RunSync(buf_->Close(Context::Background())));
  buf_.reset();
  // The process is gone: every stored row is read again, requeued ones first in requeue order.
  buf_ = Open();
  buf_->EndOfInput();
  std::vector<std::string> order;
  // The bound keeps the test finite should rows be delivered repeatedly; four reads and the end
  // error are expected.
  for (int i = 0; i < 10; ++i) {
    Result<BatchReadResult> r = RunSync(buf_->ReadBatch(Context::Background()));
    if (!r.ok()) {
      EXPECT_TRUE(vt::core::Is(r.error(), service::ErrEndOfBuffer())) << r.error().message();
      break;
    }
    order.push_back(Texts(r->batch)[0]);
  }
  EXPECT_THAT(order, testing::ElementsAre("c", "a", "b", "d"));
}

TEST_F(BufferTest, ACorruptRowIsReportedAndTheNextReadMovesOn) {
  buf_ = Open();
  Write(*buf_, {"first"});
  // Overwrites the stored form with a lone version word of 1, which the reader refuses. The row is
  // the first in a new file, hence id 1, and it is changed before any read can pick it up.
  Client("UPDATE messages SET content = X'00000001' WHERE id = 1");
  Write(*buf_, {"second"});
  Result<BatchReadResult> r = RunSync(buf_->ReadBatch(Context::Background()));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "the data appears to be corrupt");
  // The bad row must not be offered again straight away, or it would hold back every batch behind
  // it.
  EXPECT_EQ(Texts(Read(*buf_).batch), std::vector<std::string>{"second"});
}

// BEGIN IMMEDIATE takes the write lock at once, without waiting for a first write, so the buffer's
// insert meets a busy database until COMMIT. The counter is atomic because the acknowledgement can
// run on an executor thread while this one reads it.
TEST_F(BufferTest, AForeignWriteLockIsWaitedOutOnTimers) {
  buf_ = Open();
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  std::shared_ptr<std::atomic<int>> acked = std::make_shared<std::atomic<int>>(0);
  AckFunc ack = [acked](Context, Error err) -> Task<Error> {
    if (!err) ++*acked;
    co_return Error();
  };
  // The write has to run elsewhere: this thread holds the foreign lock and must go on to release
  // it.
  std::future<Error> done = vt::core::asio::co_spawn(
      vt::core::Executor::Default().executor(),
      buf_->WriteBatch(Context::Background(), {service::NewMessage("x")}, ack),
      vt::core::asio::use_future);
  // The insert found the database busy and waits on a timer of the clock.
  ASSERT_TRUE(
      vt::e2e::WaitUntil([&] { return clock_.PendingTimers() > 0; }, std::chrono::seconds(10)));
  EXPECT_EQ(*acked, 0);
  ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
  // Fake time moves only through Advance. One step may not be enough, since a retry can set a new
  // timer, so the loop steps 2 ms at a time and gives the executor up to 5 ms of real time to
  // react.
  while (done.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
    clock_.Advance(std::chrono::milliseconds(2));
    done.wait_for(std::chrono::milliseconds(5));
  }
  EXPECT_FALSE(done.get());
  EXPECT_EQ(*acked, 1);
  EXPECT_EQ(Client("SELECT COUNT(*) FROM messages"), "1\n");
}

// Close ends a pending read with the same error as the end of input, so a reader needs only one
// way to finish.
TEST_F(BufferTest, CloseWakesAWaitingReaderAndRefusesWrites) {
  buf_ = Open();
  std::future<Result<BatchReadResult>> waiting =
      vt::core::asio::co_spawn(vt::core::Executor::Default().executor(),
                               buf_->ReadBatch(Context::Background()), vt::core::asio::use_future);
  EXPECT_FALSE(RunSync(buf_->Close(Context::Background())));
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(vt::core::Is(waiting.get().error(), service::ErrEndOfBuffer()));
  bool called = false;
  AckFunc ack = [&called](Context, Error) -> Task<Error> {
    called = true;
    co_return Error();
  };
  EXPECT_TRUE(vt::core::Is(
      RunSync(buf_->WriteBatch(Context::Background(), {service::NewMessage("x")}, ack)),
      service::ErrEndOfBuffer()));
  // A refused write reports through its return value alone. Calling the acknowledgement as well
  // would tell the input about a message that was never stored.
  EXPECT_FALSE(called);
}

}  // namespace
}  // namespace morva::impl::sql
