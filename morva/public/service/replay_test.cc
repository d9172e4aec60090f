// The auto-replay and max-in-flight wrappers, driven as the runtime drives an input.

#include "morva/public/service/replay.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "morva/internal/value/json.h"
#include "morva/public/service/errors.h"
#include "morva/public/service/impl.h"
#include "pkg/core/executor.h"

namespace morva::pub::service {
namespace {

using testing::ElementsAre;
using vt::core::Context;
using vt::core::Error;
using vt::core::Result;
using vt::core::Task;

// Reads its lines one by one, then ends; records what the wrappers acknowledge.
class Lines final : public Input {
 public:
  explicit Lines(std::vector<std::string> l) : lines(std::move(l)) {}
  std::vector<std::string> lines;
  size_t next = 0;
  std::vector<std::string> acked;

  Task<Error> Connect(Context) override { co_return Error(); }
  Task<Result<ReadResult>> Read(Context) override {
    // The end is reported again on every later read, as next stays at the size.
    if (next >= lines.size()) co_return ErrEndOfInput();
    ReadResult r;
    r.msg = Message(lines[next]);
    // The acknowledgement may run after next has moved on, so it carries its own copy of the line.
    // It also holds a bare this, which the tests satisfy by keeping the child alive.
    std::string line = lines[next++];
    r.ack = [this, line](Context, Error err) { return Record(line, err); };
    co_return r;
  }
  Task<Error> Close(Context) override { co_return Error(); }

 private:
  Task<Error> Record(std::string line, Error err) {
    // An ack of "a" is recorded as "a", and a nack with the error "rejected" as "a:rejected", so a
    // nack that reached the child would be visible in the list.
    acked.push_back(line + (err ? ":" + err.message() : ""));
    co_return Error();
  }
};

// Delivers all its lines as a single batch and then ends. The counter goes up only for
// acknowledgements without an error.
class OneBatch final : public BatchInput {
 public:
  explicit OneBatch(std::vector<std::string> l) : lines(std::move(l)) {}
  std::vector<std::string> lines;
  bool done = false;
  int acks = 0;

  Task<Error> Connect(Context) override { co_return Error(); }
  Task<Result<BatchReadResult>> ReadBatch(Context) override {
    if (done) co_return ErrEndOfInput();
    done = true;
    BatchReadResult r;
    for (const std::string& l : lines) r.batch.emplace_back(l);
    r.ack = [this](Context, Error err) { return Count(err); };
    co_return r;
  }
  Task<Error> Close(Context) override { co_return Error(); }

 private:
  Task<Error> Count(Error err) {
    if (!err) acks++;
    co_return Error();
  }
};

// Copies the bytes out so that batches can be compared as plain strings.
std::vector<std::string> Contents(const MessageBatch& b) {
  std::vector<std::string> out;
  for (const Message& m : b) out.emplace_back(m.AsBytes());
  return out;
}

// Follows one batch through three deliveries: all five messages, then the two that failed, then
// those two again after an error that names no message.
TEST(AutoReplay, NacksAtOneAndThreeOfFiveReplayThoseTwoInOrder) {
  auto child = std::make_shared<OneBatch>(std::vector<std::string>{"m0", "m1", "m2", "m3", "m4"});
  std::shared_ptr<BatchInput> in = AutoRetryNacksBatched(child);
  vt::core::RunSync(
      [](std::shared_ptr<BatchInput> in, std::shared_ptr<OneBatch> child) -> Task<void> {
        const Context bg;
        Result<BatchReadResult> first = co_await in->ReadBatch(bg);
        EXPECT_TRUE(first.ok());
        // The fatal ASSERT macros use a plain return, which a coroutine cannot contain, so the
        // check is an EXPECT followed by co_return.
        if (!first.ok()) co_return;
        EXPECT_THAT(Contents(first->batch), ElementsAre("m0", "m1", "m2", "m3", "m4"));
        // Downstream sees the batch reversed; the error still names messages 3 and 1.
        MessageBatch errored = {first->batch[4], first->batch[3], first->batch[2], first->batch[1],
                                first->batch[0]};
        BatchError berr(errored, Error("two failed"));
        // The indexes refer to the reversed batch: 1 is m3 and 3 is m1. The error texts give the
        // original positions, and the replay is expected in the order of the errored batch.
        berr.Failed(1, Error("three")).Failed(3, Error("one"));
        Error nacked = co_await first->ack(bg, berr.ToError());
        EXPECT_FALSE(nacked);
        // The nack was absorbed by the wrapper: the child has seen no successful acknowledgement
        // while messages are outstanding.
        EXPECT_EQ(child->acks, 0);

        Result<BatchReadResult> replay = co_await in->ReadBatch(bg);
        EXPECT_TRUE(replay.ok());
        if (!replay.ok()) co_return;
        EXPECT_THAT(Contents(replay->batch), ElementsAre("m3", "m1"));
        // A plain error replays the whole (replayed) batch.
        Error again = co_await replay->ack(bg, Error("plain"));
        EXPECT_FALSE(again);
        Result<BatchReadResult> whole = co_await in->ReadBatch(bg);
        EXPECT_TRUE(whole.ok());
        if (!whole.ok()) co_return;
        EXPECT_THAT(Contents(whole->batch), ElementsAre("m3", "m1"));
        // Accepting the two remaining messages settles the batch of five, and the child is
        // acknowledged once, however many deliveries it took.
        Error done = co_await whole->ack(bg, Error());
        EXPECT_FALSE(done);
        EXPECT_EQ(child->acks, 1);
        // Nothing is pending any more, so this read can report the child's end.
        Result<BatchReadResult> end = co_await in->ReadBatch(bg);
        EXPECT_FALSE(end.ok());
        if (!end.ok()) {
          EXPECT_TRUE(end.error().SameAs(ErrEndOfInput()));
        }
      }(in, child));
}

// Covers the order of replays against new reads, the shielding of the kept message from downstream
// changes, and the end of input with acknowledgements arriving out of order.
TEST(AutoReplay, ANackedMessageComesBackBeforeNewOnesAndTheEndWaitsForAcks) {
  auto child = std::make_shared<Lines>(std::vector<std::string>{"a", "b"});
  std::shared_ptr<Input> in = AutoRetryNacks(child);
  vt::core::RunSync([](std::shared_ptr<Input> in, std::shared_ptr<Lines> child) -> Task<void> {
    const Context bg;
    Result<ReadResult> a = co_await in->Read(bg);
    EXPECT_TRUE(a.ok());
    if (!a.ok()) co_return;
    // Changes only the delivered copy; the replay below must still read "a".
    a->msg.SetBytes("changed downstream");
    Error nacked = co_await a->ack(bg, Error("rejected"));
    EXPECT_FALSE(nacked);
    Result<ReadResult> again = co_await in->Read(bg);
    EXPECT_TRUE(again.ok());
    if (!again.ok()) co_return;
    EXPECT_EQ(again->msg.AsBytes(), "a");
    // The replayed "a" is still unacknowledged here, which does not hold up reading the next
    // message.
    Result<ReadResult> b = co_await in->Read(bg);
    EXPECT_TRUE(b.ok());
    if (!b.ok()) co_return;
    EXPECT_EQ(b->msg.AsBytes(), "b");
    Error ab = co_await b->ack(bg, Error());
    EXPECT_FALSE(ab);
    // The child has ended but "a" awaits its acknowledgement: the next read waits for it.
    Error ac = co_await again->ack(bg, Error());
    EXPECT_FALSE(ac);
    // Both messages are settled by now, so the read ends instead of waiting.
    Result<ReadResult> end = co_await in->Read(bg);
    EXPECT_FALSE(end.ok());
    // The order is that of the successful acknowledgements, not of the reads. There is no
    // "a:rejected" entry because the nack never reached the child.
    EXPECT_THAT(child->acked, ElementsAre("b", "a"));
  }(in, child));
}

// A parsed configuration of the toggle field, as registration would hand it over.
ParsedConfig ToggleConfig(const std::string& json) {
  ConfigSpec spec;
  // Uses the real field definition, so that an empty object picks up its default of true.
  spec.Field(NewAutoRetryNacksToggleField());
  Result<value::Value> v = value::DecodeJSON(json);
  std::pair<docs::ParsedConfig, Error> pc = docs::ParsedConfigFromAny(spec.impl()->spec.Config, *v);
  EXPECT_FALSE(pc.second) << pc.second.message();
  return WrapParsed(std::move(pc.first), nullptr);
}

// Compares pointers: a switched-off toggle and a limit of 0 must hand back the very input they
// were given, while the default must return a wrapper.
TEST(AutoReplay, TheToggleAndALimitOfZero) {
  auto child = std::make_shared<Lines>(std::vector<std::string>{});
  Result<std::shared_ptr<Input>> off =
      AutoRetryNacksToggled(ToggleConfig(R"({"auto_replay_nacks": false})"), child);
  ASSERT_TRUE(off.ok());
  EXPECT_EQ(*off, child);
  Result<std::shared_ptr<Input>> on = AutoRetryNacksToggled(ToggleConfig("{}"), child);
  ASSERT_TRUE(on.ok());
  EXPECT_NE(*on, child);
  EXPECT_EQ(InputWithMaxInFlight(0, child), child);
}

// With a limit of 2, two reads stay unacknowledged, a cancelled read is refused, and a third is
// spawned to show that it completes after one acknowledgement.
TEST(MaxInFlight, TheThirdReadWaitsForAnAcknowledgement) {
  auto child = std::make_shared<Lines>(std::vector<std::string>{"1", "2", "3"});
  std::shared_ptr<Input> in = InputWithMaxInFlight(2, child);
  vt::core::RunSync([](std::shared_ptr<Input> in) -> Task<void> {
    const Context bg;
    Result<ReadResult> one = co_await in->Read(bg);
    Result<ReadResult> two = co_await in->Read(bg);
    EXPECT_TRUE(one.ok() && two.ok());
    if (!one.ok() || !two.ok()) co_return;
    // A read whose context has already ended does not wait, and takes nothing.
    std::pair<Context, vt::core::CancelFunc> cancelled = vt::core::WithCancel(bg);
    cancelled.second();
    // Both units are taken, so this read would have to wait, and its cancelled context makes it
    // fail instead.
    Result<ReadResult> refused = co_await in->Read(cancelled.first);
    EXPECT_FALSE(refused.ok());

    auto third_done = std::make_shared<std::atomic<bool>>(false);
    auto third = std::make_shared<std::optional<Result<ReadResult>>>();
    vt::core::Event finished;
    // Everything the coroutine uses is passed as a parameter and so lives in its frame. The lambda
    // object itself is gone after this statement, while the read may still be waiting, so captures
    // would dangle.
    vt::core::Spawn([](std::shared_ptr<Input> in, std::shared_ptr<std::atomic<bool>> flag,
                       std::shared_ptr<std::optional<Result<ReadResult>>> out,
                       vt::core::Event ev) -> Task<void> {
      Result<ReadResult> r = co_await in->Read(Context());
      // The result is stored before the event is set, so whoever wakes on the event finds it in
      // place.
      out->emplace(std::move(r));
      flag->store(true);
      ev.Set();
    }(in, third_done, third, finished));
    // The third read holds no unit until one of the first two is acknowledged.
    EXPECT_FALSE(third_done->load());
    // Gives back one of the two units, which the waiting read can then take.
    Error acked = co_await one->ack(bg, Error());
    EXPECT_FALSE(acked);
    // The spawned read may finish on another thread, so its result is looked at only after the
    // event.
    Error waited = co_await vt::core::WaitEvent(finished, bg);
    EXPECT_FALSE(waited);
    EXPECT_TRUE(third->has_value() && (*third)->ok());
    if (third->has_value() && (*third)->ok()) {
      // Getting "3" also shows that the refused read took no message from the child.
      EXPECT_EQ((**third)->msg.AsBytes(), "3");
    }
  }(in));
}

}  // namespace
}  // namespace morva::pub::service
