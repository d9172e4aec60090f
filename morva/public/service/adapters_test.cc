// The forward adapters as the runtime's reader and writer see them.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "morva/internal/component/component.h"
#include "morva/public/service/errors.h"
#include "morva/public/service/impl.h"
#include "pkg/core/executor.h"

namespace morva::pub::service {
namespace {

using vt::core::Context;
using vt::core::Error;
using vt::core::Result;
using vt::core::Task;

// Fails every call with the error it is given.
class Failing final : public Input, public Output {
 public:
  explicit Failing(Error e) : err(std::move(e)) {}
  Error err;
  int closes = 0;
  bool closeCtxDone = false;
  std::vector<std::string> written;

  Task<Error> Connect(Context) override { co_return err; }
  Task<Result<ReadResult>> Read(Context) override { co_return err; }
  Task<Error> Write(Context, Message m) override {
    written.emplace_back(m.AsBytes());
    co_return err;
  }
  Task<Error> Close(Context ctx) override {
    closes++;
    closeCtxDone = ctx.IsDone();
    co_return Error();
  }
};

TEST(Adapters, ErrorsCrossTranslatedBothWays) {
  struct Case {
    Error plugin;
    std::string want;
  };
  const Case cases[] = {
      {ErrEndOfInput(), "type was closed"},
      {vt::core::Errorf("reading: %w", ErrEndOfInput()), "type was closed"},
      {ErrNotConnected(), "not connected to target source or sink"},
  };
  for (const Case& c : cases) {
    auto p = std::make_shared<Failing>(c.plugin);
    component::input::AsyncPtr reader = NewReaderAdapter(p);
    Result<component::input::ReadResult> r =
        vt::core::RunSync(reader->ReadBatch(Context::Background()));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.want);
  }
  // A back-off request from Connect keeps its wait on both sides.
  auto p = std::make_shared<Failing>(NewErrBackOff(Error("busy"), std::chrono::seconds(7)));
  for (Error err : {vt::core::RunSync(NewReaderAdapter(p)->Connect(Context::Background())),
                    vt::core::RunSync(NewWriterAdapter(p)->Connect(Context::Background()))}) {
    const component::BackOff* b = component::AsBackOff(err);
    ASSERT_NE(b, nullptr) << err.message();
    EXPECT_EQ(b->Wait, std::chrono::seconds(7));
  }
}

TEST(Adapters, ASingleMessageOutputWritesTheFirstOnly) {
  auto p = std::make_shared<Failing>(Error());
  component::output::AsyncSinkPtr w = NewWriterAdapter(p);
  message::Batch b = message::QuickBatch({value::Bytes("a"), value::Bytes("b"), value::Bytes("c")});
  EXPECT_FALSE(vt::core::RunSync(w->WriteBatch(Context::Background(), b)));
  EXPECT_THAT(p->written, testing::ElementsAre("a"));
}

}  // namespace
}  // namespace morva::pub::service
