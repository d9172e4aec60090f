#include "morva/internal/stream/stream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "morva/internal/bundle/management.h"
#include "morva/internal/component/test_util.h"
#include "morva/internal/manager/type.h"
#include "pkg/core/clock.h"
#include "pkg/core/executor.h"

namespace morva::stream {
namespace {

using component::ConnectionStatuses;
using component::TransactionQueue;
using component::TransactionQueuePtr;
using component::testing::Eventually;
using vt::core::Context;
using vt::core::Error;
using vt::core::Task;

// What the fake layers report to the test.
struct Record {
  std::atomic<bool> input_connected{false};
  std::atomic<bool> input_has_status{true};
  std::atomic<bool> output_connected{false};
  std::atomic<int> input_stops{0};
  std::atomic<int> input_close_now{0};
  std::atomic<int> output_close_now{0};
  // Whether the input's WaitForClose waits for its context instead of the stop.
  std::atomic<bool> input_hangs{false};
  std::mutex mu;
  std::optional<vt::core::TimePoint> graceful_deadline;
  bool graceful_had_deadline = false;
  TransactionQueuePtr input_queue;
  TransactionQueuePtr output_queue;
};

class FakeInput final : public component::input::Streamed {
 public:
  FakeInput(std::shared_ptr<Record> r, bundle::NewManagementPtr mgr)
      : r_(std::move(r)), mgr_(std::move(mgr)) {
    std::lock_guard lock(r_->mu);
    r_->input_queue = q_;
  }
  ConnectionStatuses ConnectionStatus() const override {
    ConnectionStatuses out;
    if (!r_->input_has_status) return out;
    out.push_back(r_->input_connected ? component::ConnectionActive(*mgr_)
                                      : component::ConnectionPending(*mgr_));
    return out;
  }
  TransactionQueuePtr TransactionChan() override { return q_; }
  void TriggerCloseNow() override {
    r_->input_close_now++;
    stopped_.Set();
    q_->Close();
  }
  void TriggerStopConsuming() override {
    r_->input_stops++;
    if (!r_->input_hangs) {
      stopped_.Set();
      q_->Close();
    }
  }
  Task<Error> WaitForClose(Context ctx) override {
    {
      std::lock_guard lock(r_->mu);
      if (!r_->graceful_had_deadline) {
        r_->graceful_had_deadline = true;
        r_->graceful_deadline = ctx.Deadline();
      }
    }
    co_return co_await vt::core::WaitEvent(stopped_, ctx);
  }

 private:
  std::shared_ptr<Record> r_;
  bundle::NewManagementPtr mgr_;
  TransactionQueuePtr q_ = std::make_shared<TransactionQueue>(0);
  vt::core::Event stopped_;
};

class FakeOutput final : public component::output::Streamed {
 public:
  FakeOutput(std::shared_ptr<Record> r, bundle::NewManagementPtr mgr)
      : r_(std::move(r)), mgr_(std::move(mgr)) {}
  ConnectionStatuses ConnectionStatus() const override {
    ConnectionStatuses out;
    out.push_back(r_->output_connected ? component::ConnectionActive(*mgr_)
                                       : component::ConnectionPending(*mgr_));
    return out;
  }
  Error Consume(TransactionQueuePtr q) override {
    {
      std::lock_guard lock(r_->mu);
      r_->output_queue = q;
    }
    vt::core::Spawn(Drain(q, closed_));
    return {};
  }
  void TriggerCloseNow() override {
    r_->output_close_now++;
    closed_.Set();
  }
  Task<Error> WaitForClose(Context ctx) override {
    co_return co_await vt::core::WaitEvent(closed_, ctx);
  }

 private:
  // Acknowledges everything until the queue closes, then reports itself closed.
  static Task<void> Drain(TransactionQueuePtr q, vt::core::Event closed) {
    const Context bg;
    for (;;) {
      auto got = co_await q->Receive(bg);
      if (!got.ok()) break;
      message::Transaction t = std::move(*got);
      Error none;
      Error ack = co_await t.Ack(bg, none);
      (void)ack;
    }
    closed.Set();
  }

  std::shared_ptr<Record> r_;
  bundle::NewManagementPtr mgr_;
  vt::core::Event closed_;
};

// Stops a stream a test leaves running, so no task outlives the test.
void Finish(const std::shared_ptr<Type>& s) {
  auto ctx = vt::core::WithTimeout(Context::Background(), std::chrono::seconds(20));
  Error err = vt::core::RunSync(s->Stop(ctx.first));
  ctx.second();
  EXPECT_FALSE(err) << err.message();
}

docs::ComponentSpec Spec(std::string name) {
  docs::ComponentSpec s;
  s.Name = std::move(name);
  return s;
}

struct Fixture {
  Fixture() {
    env = bundle::Environment::New();
    auto rec = record;
    EXPECT_FALSE(env->inputs->Add(
        [rec](const component::input::Config&,
              bundle::NewManagementPtr mgr) -> vt::core::Result<component::input::StreamedPtr> {
          return component::input::StreamedPtr(std::make_shared<FakeInput>(rec, mgr));
        },
        Spec("fake")));
    EXPECT_FALSE(env->outputs->Add(
        [rec](const component::output::Config&, bundle::NewManagementPtr mgr,
              bundle::PipelineConstructors) -> vt::core::Result<component::output::StreamedPtr> {
          return component::output::StreamedPtr(std::make_shared<FakeOutput>(rec, mgr));
        },
        Spec("fake")));
  }

  vt::core::Result<std::shared_ptr<Type>> Build(std::string buffer_type = "none") {
    auto mgr = vt::core::RunSync(
        manager::New({}, {manager::OptSetEnvironment(env), manager::OptSetLogger(logger)}));
    if (!mgr.ok()) return mgr.error();
    Config conf;
    conf.Input.Type = "fake";
    conf.Output.Type = "fake";
    conf.Buffer.Type = std::move(buffer_type);
    auto closes = on_close;
    return Type::New(conf, *mgr, {OptOnClose([closes] { (*closes)++; }), OptClock(clock)});
  }

  std::shared_ptr<Record> record = std::make_shared<Record>();
  bundle::EnvironmentPtr env;
  std::shared_ptr<log::testing::CaptureOutput> out =
      std::make_shared<log::testing::CaptureOutput>();
  log::ModularPtr logger = component::testing::DebugLogger(out);
  std::shared_ptr<std::atomic<int>> on_close = std::make_shared<std::atomic<int>>(0);
  vt::core::FakeClock clock;
};

TEST(StreamTest, WithoutBufferOrProcessorsTheInputQueueFeedsTheOutput) {
  Fixture f;
  auto s = f.Build();
  ASSERT_TRUE(s.ok()) << s.error().message();
  {
    std::lock_guard lock(f.record->mu);
    ASSERT_NE(f.record->input_queue, nullptr);
    EXPECT_EQ(f.record->input_queue, f.record->output_queue);
  }
  Finish(*s);
}

TEST(StreamTest, ABufferTypeIsMatchedExactly) {
  Fixture f;
  auto s = f.Build("None");
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().message().find("buffer type of 'None' was not recognised"), std::string::npos)
      << s.error().message();
}

TEST(StreamTest, ReadinessFollowsConnectionsThenTermination) {
  Fixture f;
  f.record->input_has_status = false;
  f.record->output_connected = true;
  auto s = f.Build();
  ASSERT_TRUE(s.ok()) << s.error().message();
  struct Row {
    bool input_status, input, output;
    int status;
    std::string body;
  };
  for (const Row& r : std::vector<Row>{
           {false, false, true, 503, "input not connected\n"},
           {true, false, true, 503, "input not connected\n"},
           {true, true, false, 503, "output not connected\n"},
           {true, false, false, 503, "input not connected\noutput not connected\n"},
           {true, true, true, 200, "OK"},
       }) {
    f.record->input_has_status = r.input_status;
    f.record->input_connected = r.input;
    f.record->output_connected = r.output;
    vt::xhttp::Response resp = (*s)->Readiness();
    EXPECT_EQ(resp.status, r.status) << r.body;
    EXPECT_EQ(resp.body, r.body);
  }

  // The input runs out: the output closes by itself, and the stream is terminated for good,
  // whatever the connections say.
  Error stopped = vt::core::RunSync((*s)->StopGracefully(Context::Background()));
  EXPECT_FALSE(stopped) << stopped.message();
  ASSERT_TRUE(Eventually([&] { return (*s)->Closed(); }));
  EXPECT_EQ(f.on_close->load(), 1);
  vt::xhttp::Response resp = (*s)->Readiness();
  EXPECT_EQ(resp.status, 404);
  EXPECT_EQ(resp.body, "Stream terminated\n");
}

// The graceful stage gets three quarters of the time left when that is more than a second, else
// the caller's own context.
TEST(StreamTest, StopGivesTheGracefulStageThreeQuartersOfTheTimeLeft) {
  struct Row {
    std::chrono::milliseconds left;
    std::optional<std::chrono::milliseconds> graceful;  // none: the caller's deadline
  };
  for (const Row& r :
       std::vector<Row>{{std::chrono::milliseconds(2000), std::chrono::milliseconds(1500)},
                        {std::chrono::milliseconds(1200), std::nullopt}}) {
    Fixture f;
    auto s = f.Build();
    ASSERT_TRUE(s.ok()) << s.error().message();
    auto ctx = vt::core::WithTimeout(Context::Background(), r.left, f.clock);
    Error err = vt::core::RunSync((*s)->Stop(ctx.first));
    ctx.second();
    EXPECT_FALSE(err) << err.message();
    std::lock_guard lock(f.record->mu);
    ASSERT_TRUE(f.record->graceful_deadline.has_value());
    auto expect = f.clock.Now() + (r.graceful ? *r.graceful : r.left);
    EXPECT_EQ(*f.record->graceful_deadline, expect) << r.left.count();
    EXPECT_EQ(f.record->input_close_now.load(), 0) << "a clean graceful stop forces nothing";
  }
}

// A graceful stage that runs out of time is not an error worth logging: the forced stage follows
// with the caller's context and closes every layer.
TEST(StreamTest, AnExpiredGracefulStageFallsBackToTheForcedStopQuietly) {
  Fixture f;
  f.record->input_hangs = true;
  auto s = f.Build();
  ASSERT_TRUE(s.ok()) << s.error().message();
  auto ctx = vt::core::WithTimeout(Context::Background(), std::chrono::seconds(4), f.clock);
  auto stop = vt::core::asio::co_spawn(vt::core::Executor::Default().executor(),
                                       (*s)->Stop(ctx.first), vt::core::asio::use_future);
  // The graceful stage waits on its own 3 s timer; let it expire.
  ASSERT_TRUE(Eventually([&] { return f.clock.PendingTimers() >= 2; }));
  f.clock.Advance(std::chrono::seconds(3));
  Error err = stop.get();
  ctx.second();
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(f.record->input_close_now.load(), 1);
  EXPECT_EQ(f.record->output_close_now.load(), 1);
  EXPECT_EQ(f.out->Text().find("Encountered error"), std::string::npos) << f.out->Text();
  ASSERT_TRUE(Eventually([&] { return (*s)->Closed(); }));
  EXPECT_EQ(f.on_close->load(), 1);
}

}  // namespace
}  // namespace morva::stream
