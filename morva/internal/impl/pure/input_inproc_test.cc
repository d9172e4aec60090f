#include "morva/internal/impl/pure/input_inproc.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "morva/internal/impl/pure/compose_test_util.h"
#include "morva/internal/impl/pure/output_inproc.h"
#include "morva/internal/manager/mock/manager.h"

namespace morva::impl::pure {
namespace {

using namespace std::chrono_literals;
using component::testing::Harness;
using component::testing::Take;
using testing::Answers;
using testing::Eventually;
using testing::SendLater;

struct Rig {
  Rig() {
    mgr->L = h.obs->Logger();
    mgr->M = h.obs->Metrics();
  }
  Harness h;
  manager::mock::ManagerPtr mgr = manager::mock::NewManager();
  Answers up;
};

TEST(Inproc, NothingIsLostWhileTheReaderStartsLate) {
  Rig r;
  auto out = newInprocOutput("pipe", r.mgr);
  auto upstream = std::make_shared<component::TransactionQueue>(0);
  ASSERT_FALSE(out->Consume(upstream));
  EXPECT_TRUE(out->ConnectionStatus().AllActive());
  std::vector<message::Transaction> ts;
  ts.push_back(r.up.Make("a", {"a"}));
  ts.push_back(r.up.Make("b", {"b"}));
  SendLater(upstream, std::move(ts));
  auto in = newInprocInput("pipe", r.mgr, r.h.clock);
  for (const char* want : {"a", "b"}) {
    auto got = Take(in->TransactionChan());
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(testing::Contents(got->Payload), want);
    EXPECT_FALSE(component::testing::Ack(*got, vt::core::Error()));
  }
  EXPECT_EQ(r.up.Acks(), (std::vector<std::string>{"a:ok", "b:ok"}));
  in->TriggerStopConsuming();
  EXPECT_FALSE(testing::WaitClosed(*in));
  upstream->Close();
  EXPECT_FALSE(testing::WaitClosed(*out));
}

TEST(Inproc, AnInputStartedFirstWaitsAndFollowsAReplacedPipe) {
  Rig r;
  auto in = newInprocInput("pipe", r.mgr, r.h.clock);
  EXPECT_EQ(r.h.PassTimer(), 1s);  // no output yet: looked up again a second later
  EXPECT_NE(r.h.out->Text().find("Failed to connect to inproc output 'pipe': pipe was not found"),
            std::string::npos)
      << r.h.out->Text();
  for (const char* m : {"first", "second"}) {
    SCOPED_TRACE(m);
    // The input found no pipe and waits to look again.
    ASSERT_TRUE(Eventually([&] { return r.h.clock.PendingTimers() > 0; }));
    auto out = newInprocOutput("pipe", r.mgr);
    auto upstream = std::make_shared<component::TransactionQueue>(0);
    ASSERT_FALSE(out->Consume(upstream));
    SendLater(upstream, r.up.Make(m, {m}));
    EXPECT_EQ(r.h.PassTimer(), 1s);
    auto got = Take(in->TransactionChan());
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(testing::Contents(got->Payload), m);
    EXPECT_FALSE(component::testing::Ack(*got, vt::core::Error()));
    // The output stops and closes its pipe; the input looks the ID up again.
    upstream->Close();
    EXPECT_FALSE(testing::WaitClosed(*out));
  }
  EXPECT_EQ(r.up.Acks(), (std::vector<std::string>{"first:ok", "second:ok"}));
  in->TriggerStopConsuming();
  EXPECT_FALSE(testing::WaitClosed(*in));
}

TEST(Inproc, HardStopOfAnOutputNobodyReadsAnswersItsTransaction) {
  Rig r;
  auto out = newInprocOutput("nobody", r.mgr);
  auto upstream = std::make_shared<component::TransactionQueue>(0);
  ASSERT_FALSE(out->Consume(upstream));
  testing::SendTo(upstream, r.up.Make("a", {"a"}));
  out->TriggerCloseNow();
  EXPECT_FALSE(testing::WaitClosed(*out));
  EXPECT_EQ(r.up.Acks(), std::vector<std::string>{"a:type was closed"});
  EXPECT_FALSE(r.mgr->GetPipe("nobody").ok());
}

TEST(Resource, MissingResourcesAreRefused) {
  Rig r;
  auto o = newResourceOutput("nope", r.mgr);
  ASSERT_FALSE(o.ok());
  EXPECT_EQ(o.error().message(), "output resource 'nope' was not found");
  auto i = newResourceInput("nope", r.mgr);
  ASSERT_FALSE(i.ok());
  EXPECT_EQ(i.error().message(), "input resource 'nope' was not found");
}

TEST(Resource, PassesTransactionsThroughUnchanged) {
  Rig r;
  r.mgr->Inputs["in"] = std::make_shared<manager::mock::Input>();
  auto written = std::make_shared<std::vector<std::string>>();
  r.mgr->Outputs["out"] = std::make_shared<manager::mock::OutputWriter>(
      [written](vt::core::Context ctx, message::Transaction t) -> vt::core::Task<vt::core::Error> {
        written->push_back(testing::Contents(t.Payload));
        co_return co_await t.Ack(ctx, vt::core::Error());
      });
  auto in = newResourceInput("in", r.mgr, r.h.clock);
  ASSERT_TRUE(in.ok());
  auto out = newResourceOutput("out", r.mgr, r.h.clock);
  ASSERT_TRUE(out.ok());
  ASSERT_FALSE((*out)->Consume((*in)->TransactionChan()));
  testing::SendTo(r.mgr->Inputs["in"]->TChan, r.up.Make("a", {"a"}));
  ASSERT_TRUE(Eventually([&] { return r.up.Count() == 1; }));
  EXPECT_EQ(*written, std::vector<std::string>{"a"});
  EXPECT_EQ(r.up.Acks(), std::vector<std::string>{"a:ok"});
  // The resource's queue ends: the resource input ends, and with it the output.
  r.mgr->Inputs["in"]->TChan->Close();
  EXPECT_FALSE(testing::WaitClosed(**in));
  EXPECT_FALSE(testing::WaitClosed(**out));
}

}  // namespace
}  // namespace morva::impl::pure
