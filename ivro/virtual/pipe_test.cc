/*
 * Runs the pipe's two ends against each other on an executor and checks what each side sees: the
 * bytes, the end of input, close errors and cancellation. A write returns only when its bytes are
 * taken, so a write meant to wait is started with co_spawn and held as a future while the test
 * body goes on. A future still pending after 20 ms shows that the write is waiting.
 */
#include "ivro/virtual/pipe.h"

#include <gtest/gtest.h>

namespace vt::ivro::virtual_ {
namespace {

class PipeTest : public ::testing::Test {
 protected:
  PipeTest() : ex_(2, 1) {}
  ~PipeTest() override { ex_.Shutdown(); }

  template <class T>
  T Run(core::Task<T> t) {
    return core::RunSync(std::move(t), ex_);
  }
  core::Executor ex_;
};

// The parts are taken by value so that they live in the coroutine frame: Write parks a pointer to
// the bytes, not a copy. A failed write returns early and skips the close.
core::Task<core::Error> WriteAll(std::shared_ptr<PipeWriter> w, std::vector<std::string> parts,
                                 core::Error close_with) {
  for (const std::string& part : parts) {
    core::Error err = co_await w->Write(core::Context::Background(), part);
    if (err) co_return err;
  }
  w->CloseWithError(close_with);
  co_return core::Error();
}

TEST_F(PipeTest, ReaderGetsEveryByteThenTheWritersEnd) {
  struct Case {
    const char* name;
    core::Error close_with;
    std::string want_error;  // "" reads to end of input
  };
  const Case cases[] = {
      {"closed", core::Error(), ""},
      {"closed with an error", core::Error("range read failed"), "range read failed"},
  };
  for (const Case& c : cases) {
    Pipe p = NewPipe();
    // Larger than the 16 KiB buffer of ReadAll, so this one write is taken in seven reads: six
    // full ones and one of 4 KiB.
    std::string big(100 * 1024, 'x');
    auto writer =
        core::asio::co_spawn(ex_.executor(), WriteAll(p.writer, {"abc", big, "z"}, c.close_with),
                             core::asio::use_future);
    auto got = Run(ReadAll(core::Context::Background(), p.reader));
    EXPECT_FALSE(writer.get()) << c.name;
    if (c.want_error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, "abc" + big + "z");
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().message(), c.want_error);
    }
  }
}

TEST_F(PipeTest, AWriteWaitsForTheReaderAndFailsWhenTheReaderLeaves) {
  Pipe p = NewPipe();
  auto writer =
      core::asio::co_spawn(ex_.executor(), p.writer->Write(core::Context::Background(), "hello"),
                           core::asio::use_future);
  char buf[2];
  auto n = Run(p.reader->Read(core::Context::Background(), buf, sizeof buf));
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf, *n), "he");
  // Three bytes are still parked: the write has not returned.
  EXPECT_EQ(writer.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  p.reader->Close();
  EXPECT_TRUE(core::Is(writer.get(), ErrClosedPipe()));
  // The reader's close lasts, so this write fails before parking its bytes.
  EXPECT_TRUE(core::Is(Run(p.writer->Write(core::Context::Background(), "more")), ErrClosedPipe()));
}

TEST_F(PipeTest, ACancelledWriteTakesItsBytesAlong) {
  Pipe p = NewPipe();
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  auto writer =
      core::asio::co_spawn(ex_.executor(), p.writer->Write(ctx, "gone"), core::asio::use_future);
  EXPECT_EQ(writer.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  cancel();
  EXPECT_TRUE(core::Is(writer.get(), core::Kind::kCanceled));
  // Without this close ReadAll would keep waiting, as the cancelled write left nothing parked.
  p.writer->Close();
  auto got = Run(ReadAll(core::Context::Background(), p.reader));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, "");
}

TEST_F(PipeTest, ADroppedWriterFailsTheReader) {
  Pipe p = NewPipe();
  // Drops the last reference to the writer end; its destructor closes with the error expected
  // below.
  p.writer.reset();
  auto got = Run(ReadAll(core::Context::Background(), p.reader));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "pipe writer dropped without close");
}

TEST_F(PipeTest, BytesReader) {
  auto got = Run(ReadAll(core::Context::Background(), NewBytesReader("payload")));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, "payload");
}

}  // namespace
}  // namespace vt::ivro::virtual_
