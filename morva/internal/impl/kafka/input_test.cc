/*
 * Drives the input made by newZolvaKafkaReaderFromConfig through its whole life, from construction
 * errors and lints to connecting, reading, rebalancing and closing. Build turns a JSON config into
 * an input over a mock manager, and the tests run its coroutines to their end with RunSync. Tests
 * that need records or a group talk to a FakeBroker, filled through the matching writer and, for
 * groups, answered by a scripted coordinator; the others get by without a broker. The last test
 * leaves the input aside and checks how zirLogger maps log levels.
 */
#include "morva/internal/impl/kafka/input.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "morva/internal/component/component.h"
#include "morva/internal/docs/lint.h"
#include "morva/internal/docs/mapping_language.h"
#include "morva/internal/impl/kafka/client_options.h"
#include "morva/internal/impl/kafka/output.h"
#include "morva/internal/log/logger.h"
#include "morva/internal/log/test_util.h"
#include "morva/internal/manager/mock/manager.h"
#include "morva/internal/value/json.h"
#include "morva/public/service/errors.h"
#include "morva/public/service/impl.h"
#include "morva/public/service/message_test_util.h"
#include "morva/public/service/test_util.h"
#include "pkg/core/executor.h"
#include "tests/e2e/process.h"
#include "zolvane/pkg/zir/client_testutil.h"
#include "zolvane/pkg/zir/group_coordinator_testing.h"
#include "zolvane/testing/fake_broker.h"

namespace morva::impl::kafka {
namespace {

namespace svc = pub::service;
namespace zir = zolvane::zir;
using vt::core::Context;
using vt::core::Error;
using vt::core::Result;
using vt::core::RunSync;

class ZolvaInputTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, so that the configs parsed in Build find the
  // mapping language started.
  static void SetUpTestSuite() { svc::StartMappingLanguageOnce(); }

  // The parsed config is wrapped again around the mock manager, so that the config and the
  // resources handed to the constructor refer to the same one. A construction error comes back in
  // the Result instead of failing the test here.
  static Result<component::input::AsyncPtr> Build(const std::string& json) {
    auto mgr = std::make_shared<manager::mock::Manager>();
    svc::ParsedConfig pc = svc::ParsedJSON(zolvaKafkaInputSpec(), json);
    return newZolvaKafkaReaderFromConfig(svc::WrapParsed(pc.impl()->pc, mgr),
                                         svc::WrapResources(mgr));
  }
};

TEST_F(ZolvaInputTest, ConstructionErrors) {
  struct Case {
    std::string json;
    std::string error;  // a prefix of the message
  };
  // A space after the colon is enough to make the partition unreadable, and a negative partition
  // is refused as well. In the SASL case the first mechanism is valid, so the expected index 1
  // shows that the message counts from zero.
  const Case cases[] = {
      {R"({"seed_brokers":["a:1"],"topics":["foo: 0"]})", "failed to parse partition number"},
      {R"({"seed_brokers":["a:1"],"topics":["foo:-1"]})", "failed to parse"},
      {R"({"seed_brokers":["a:1"],"topics":["foo"],"checkpoint_limit":0})",
       "checkpoint_limit must be at least 1"},
      {R"({"seed_brokers":["a:1"],"topics":["foo"],"sasl":[{"mechanism":"PLAIN","username":"u",
          "password":"p"},{"mechanism":"NOPE"}]})",
       "mechanism 1: unknown mechanism: NOPE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    Result<component::input::AsyncPtr> in = Build(c.json);
    ASSERT_FALSE(in.ok());
    // Comparing a prefix leaves room for details after the checked words; the full message is
    // printed when the comparison fails.
    EXPECT_EQ(in.error().message().substr(0, c.error.size()), c.error) << in.error().message();
  }
}

TEST_F(ZolvaInputTest, LintsExplicitPartitionsWithAGroupOrExpressions) {
  struct Case {
    std::string conf;
    std::vector<std::string> want;
  };
  // The first two cases conflict. The last two do not: an empty consumer_group counts as no group,
  // and a group together with regular expression topics is allowed as long as no partition is
  // named. In "foo,bar:1-2" one partition range inside a comma separated item is enough to trigger
  // the lint.
  const Case cases[] = {
      {R"({"topics":["foo:0"],"consumer_group":"g"})",
       {"(1,1) this input does not support both a consumer group and explicit topic partitions"}},
      {R"({"topics":["foo,bar:1-2"],"regexp_topics":true})",
       {"(1,1) this input does not support both regular expression topics and explicit topic "
        "partitions"}},
      {R"({"topics":["foo:0"],"consumer_group":""})", {}},
      {R"({"topics":["foo"],"consumer_group":"g","regexp_topics":true})", {}},
  };
  std::shared_ptr<const docs::TarquishLanguage> lang = docs::TarquishLanguage::Deactivated();
  docs::LintContext ctx = docs::NewLintContext(docs::NewLintConfig(nullptr, lang));
  // The lint function is taken from the spec and called directly, without linting a whole config.
  // The position 1, 1 passed to it below is what appears as "(1,1)" in the expected texts.
  docs::LintFunc fn = zolvaKafkaInputSpec().impl()->spec.Config.GetLintFunc(lang.get());
  ASSERT_TRUE(fn);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.conf);
    Result<value::Value> v = value::DecodeJSON(c.conf);
    ASSERT_TRUE(v.ok());
    std::vector<std::string> got;
    for (const docs::Lint& l : fn(ctx, 1, 1, *v)) got.push_back(l.Text());
    EXPECT_EQ(got, c.want);
  }
}

TEST_F(ZolvaInputTest, CloseBeforeConnectAndConnectAfterClose) {
  Result<component::input::AsyncPtr> in =
      Build(R"({"seed_brokers":["127.0.0.1:1"],"topics":["foo"]})");
  ASSERT_TRUE(in.ok()) << in.error().message();
  // Closing an input that never connected has nothing to stop and succeeds. It is still final: the
  // Connect that follows reports the closed type, not a connection error, and a read reports that
  // there is no connection.
  EXPECT_FALSE(RunSync((*in)->Close(Context::Background())));
  Error err = RunSync((*in)->Connect(Context::Background()));
  EXPECT_TRUE(vt::core::Is(err, component::ErrTypeClosed())) << err.message();
  Result<component::input::ReadResult> read = RunSync((*in)->ReadBatch(Context::Background()));
  ASSERT_FALSE(read.ok());
  EXPECT_TRUE(vt::core::Is(read.error(), component::ErrNotConnected()));
}

// Connected to a port nobody listens on: a second Connect does nothing, Close ends the poll
// loop and its client, and a read after that reports the end of the connection.
TEST_F(ZolvaInputTest, ConnectTwiceThenClose) {
  // The same steps run without a group and then as a member of one; the group text is spliced into
  // the JSON object, which is why it starts with a comma.
  for (const std::string group : {"", R"(,"consumer_group":"g")"}) {
    SCOPED_TRACE(group);
    const int port = vt::e2e::FreeLoopbackPort();
    Result<component::input::AsyncPtr> in =
        Build(R"({"seed_brokers":["127.0.0.1:)" + std::to_string(port) + R"("],"topics":["foo"])" +
              group + "}");
    ASSERT_TRUE(in.ok()) << in.error().message();
    // Connect succeeds although no broker answers, so it does not wait for the cluster to be
    // reached.
    EXPECT_FALSE(RunSync((*in)->Connect(Context::Background())));
    EXPECT_FALSE(RunSync((*in)->Connect(Context::Background())));
    EXPECT_FALSE(RunSync((*in)->Close(Context::Background())));
    Result<component::input::ReadResult> read = RunSync((*in)->ReadBatch(Context::Background()));
    ASSERT_FALSE(read.ok());
    EXPECT_TRUE(vt::core::Is(read.error(), component::ErrNotConnected())) << read.error().message();
  }
}

// The records of one fetch (the whole log, written before the input starts) are handed over
// together, so that the next one is there without waiting; those the stream had not read when the
// input closed are not handed on after that, and neither is anything else.
TEST_F(ZolvaInputTest, RecordsOfAFetchAreThereAtOnceAndNotReadAfterClose) {
  // One broker with one topic; the inner list has an entry per partition, so "t" has partition 0
  // alone.
  zolvane::testing::FakeBroker fb(1, {{"t", {1}}});
  // Makes the broker keep what the writer sends, so that the input can fetch it afterwards.
  fb.KeepProduced();
  Result<std::shared_ptr<svc::BatchOutput>> w = newZolvaKafkaWriterFromConfig(
      svc::ParsedJSON(zolvaKafkaOutputConfig(), R"({"seed_brokers":[")" + fb.Address(1) +
                                                    R"("],"topic":"t",)" +
                                                    R"("idempotent_write":false})"),
      svc::Logger());
  ASSERT_TRUE(w.ok()) << w.error().message();
  ASSERT_FALSE(RunSync((*w)->Connect(Context::Background())));
  svc::MessageBatch b;
  for (int i = 0; i < 5; ++i) b.push_back(svc::NewMessage("value " + std::to_string(i)));
  ASSERT_FALSE(RunSync((*w)->WriteBatch(Context::Background(), std::move(b))));
  // The writer is closed before the input is built, which leaves the log at its final five records
  // when the first fetch arrives.
  ASSERT_FALSE(RunSync((*w)->Close(Context::Background())));

  Result<component::input::AsyncPtr> in =
      Build(R"({"seed_brokers":[")" + fb.Address(1) + R"("],"topics":["t:0"]})");
  ASSERT_TRUE(in.ok()) << in.error().message();
  ASSERT_FALSE(RunSync((*in)->Connect(Context::Background())));
  Result<component::input::ReadResult> first = RunSync((*in)->ReadBatch(Context::Background()));
  ASSERT_TRUE(first.ok()) << first.error().message();
  // Without a batching policy in the config each record is a batch of its own, so the five records
  // need five reads.
  ASSERT_EQ(first->batch.Len(), 1u);
  EXPECT_EQ(first->batch.At(0).AsBytes().view(), "value 0");
  // ReadBatchNow gives no value where ReadBatch would wait. A value here therefore shows that
  // "value 1" was already at hand after the first read.
  std::optional<Result<component::input::ReadResult>> second =
      (*in)->ReadBatchNow(Context::Background());
  ASSERT_TRUE(second.has_value());
  ASSERT_TRUE(second->ok()) << second->error().message();
  ASSERT_EQ((*second)->batch.Len(), 1u);
  EXPECT_EQ((*second)->batch.At(0).AsBytes().view(), "value 1");
  // The first batch alone is acknowledged. The second stays open while the input closes, and Close
  // must still return without an error.
  EXPECT_FALSE(RunSync(first->ack(Context::Background(), Error())));

  EXPECT_FALSE(RunSync((*in)->Close(Context::Background())));
  // "value 2" to "value 4" were fetched but not read. After Close they must be gone from the
  // immediate read as well as from the waiting one below.
  EXPECT_FALSE((*in)->ReadBatchNow(Context::Background()).has_value());
  Result<component::input::ReadResult> after = RunSync((*in)->ReadBatch(Context::Background()));
  ASSERT_FALSE(after.ok());
  EXPECT_TRUE(vt::core::Is(after.error(), component::ErrNotConnected())) << after.error().message();
}

// A partition revoked while the poll loop waits for the stream to take a batch of another one:
// the records of that partition which the same fetch still holds are not handed on, since the
// group has moved the partition on and will hand its records out from the committed offset.
TEST_F(ZolvaInputTest, RecordsOfARevokedPartitionLeftInAFetchAreNotHandedOn) {
  zolvane::testing::FakeBroker fb(1, {{"t", {1, 1}}});
  fb.KeepProduced();
  // One member, committed at 5 on every partition; its assignment follows coord.assign.
  zir::testutil::coordinator coord;
  coord.install(fb);
  // Appends n records to one partition with the manual partitioner, through a writer of its own
  // that is closed again. The ASSERT macros in here leave the lambda and not the test, so a
  // failure is recorded while the test goes on.
  auto produce = [&](int32_t partition, int n) {
    Result<std::shared_ptr<svc::BatchOutput>> w = newZolvaKafkaWriterFromConfig(
        svc::ParsedJSON(zolvaKafkaOutputConfig(),
                        R"({"seed_brokers":[")" + fb.Address(1) +
                            R"("],"topic":"t","partitioner":"manual","partition":")" +
                            std::to_string(partition) + R"(","idempotent_write":false})"),
        svc::Logger());
    ASSERT_TRUE(w.ok()) << w.error().message();
    ASSERT_FALSE(RunSync((*w)->Connect(Context::Background())));
    svc::MessageBatch b;
    for (int i = 0; i < n; ++i) b.push_back(svc::NewMessage("v"));
    ASSERT_FALSE(RunSync((*w)->WriteBatch(Context::Background(), std::move(b))));
    ASSERT_FALSE(RunSync((*w)->Close(Context::Background())));
  };
  produce(0, 10);
  produce(1, 10);

  // Batches of two leave the poll loop with more of the same fetch to deliver, so it is waiting
  // for a reader when the rebalance comes. The commit period of an hour keeps timed commits out of
  // the test.
  Result<component::input::AsyncPtr> in =
      Build(R"({"seed_brokers":[")" + fb.Address(1) +
            R"("],"topics":["t"],"consumer_group":"g","commit_period":"1h",)" +
            R"("batching":{"count":2}})");
  ASSERT_TRUE(in.ok()) << in.error().message();
  ASSERT_FALSE(RunSync((*in)->Connect(Context::Background())));
  // Each read gets a deadline of 20 seconds, so that a batch that never comes fails the test
  // instead of hanging it. Calling ctx.second afterwards releases the timeout's context.
  auto read = [&]() -> Result<component::input::ReadResult> {
    std::pair<Context, vt::core::CancelFunc> ctx =
        vt::core::WithTimeout(Context::Background(), std::chrono::seconds(20));
    Result<component::input::ReadResult> r = RunSync((*in)->ReadBatch(ctx.first));
    ctx.second();
    return r;
  };
  auto partitionOf = [](const component::input::ReadResult& r) {
    return r.batch.At(0).MetaGet("kafka_partition")->int_value();
  };

  // The fetch holds offsets 5 to 9 of both partitions; the first partition it gives is kept.
  Result<component::input::ReadResult> first = read();
  ASSERT_TRUE(first.ok()) << first.error().message();
  // Which partition comes first is not fixed, so the test takes the one it sees as the kept one
  // and has the other revoked.
  const int64_t kept = partitionOf(*first);
  const int32_t revoked = kept == 0 ? 1 : 0;
  EXPECT_FALSE(RunSync(first->ack(Context::Background(), Error())));

  // The poll loop now waits for the stream to take the kept partition's next batch; meanwhile
  // the group takes the other partition away. The member rejoins once its revoke is done.
  {
    // The coordinator's fields are changed under its mutex because the fake broker may be
    // answering a request from them at the same time. The new assignment and the heartbeat code go
    // in together, so the rejoin that the code causes already finds the smaller assignment.
    std::lock_guard lock(coord.mu);
    coord.assign = zir::testutil::lists{{"t", {static_cast<int32_t>(kept)}}};
    coord.heartbeatCodes = {27};  // REBALANCE_IN_PROGRESS
  }
  // Waits for the rejoin before reading again. Reading earlier would free the poll loop while the
  // other partition still belonged to the member, and its batch could then rightly be delivered.
  ASSERT_TRUE(
      zir::testutil::eventually([&] { return coord.joins() >= 3; }, std::chrono::seconds(20)));
  // The kept partition had five records from offset 5: the first batch took 5 and 6, the next
  // takes 7 and 8, and 9 is left alone. The records added here at 10 and 11 let it fill a batch of
  // two.
  produce(static_cast<int32_t>(kept), 2);

  // Offsets 7 and 8 of the kept partition, then 9 and 10 of it: nothing of the revoked one.
  for (int i = 0; i < 2; ++i) {
    Result<component::input::ReadResult> next = read();
    ASSERT_TRUE(next.ok()) << next.error().message();
    // One batch from the revoked partition is enough to fail; the offsets themselves are described
    // above but not compared.
    EXPECT_EQ(partitionOf(*next), kept) << "batch " << i << " of partition " << revoked;
    EXPECT_FALSE(RunSync(next->ack(Context::Background(), Error())));
  }
  EXPECT_FALSE(RunSync((*in)->Close(Context::Background())));
}

// A coordinator that never answers LeaveGroup holds closing for a bounded time, not for as long
// as the client would retry it (30 s and more).
TEST_F(ZolvaInputTest, CloseGivesUpOnALeaveTheCoordinatorNeverAnswers) {
  zolvane::testing::FakeBroker fb(1, {{"t", {1}}});
  zir::testutil::coordinator coord;
  coord.install(fb);
  // Several silent steps are scripted, so that a client that sends LeaveGroup again meets the same
  // silence and not a normal answer.
  std::vector<zolvane::testing::Step> silent;
  for (int i = 0; i < 8; ++i) {
    silent.push_back(zolvane::testing::Step::Expect(zir::testutil::kLeave).Silent());
  }
  fb.ScriptKey(1, zir::testutil::kLeave, silent);
  Result<component::input::AsyncPtr> in =
      Build(R"({"seed_brokers":[")" + fb.Address(1) + R"("],"topics":["t"],"consumer_group":"g"})");
  ASSERT_TRUE(in.ok()) << in.error().message();
  ASSERT_FALSE(RunSync((*in)->Connect(Context::Background())));
  // The member must have reached SyncGroup first. Closed any earlier, the input might have no
  // membership to give up and would send no LeaveGroup.
  ASSERT_TRUE(fb.WaitForRequest(zir::testutil::kSync, 1, std::chrono::seconds(20)));

  // The deadline lies below the 30 seconds for which the client would go on retrying, so a Close
  // that waited for those retries would return an error here.
  std::pair<Context, vt::core::CancelFunc> within =
      vt::core::WithTimeout(Context::Background(), std::chrono::seconds(20));
  Error err = RunSync((*in)->Close(within.first));
  within.second();
  EXPECT_FALSE(err) << err.message();
  // A wait of zero seconds only looks at what has already arrived: the leave must have been sent
  // by the time Close returned.
  EXPECT_TRUE(fb.WaitForRequest(zir::testutil::kLeave, 1, std::chrono::seconds(0)));
  // A failed close leaves the poll loop running against the broker: wait for it to end.
  if (err) (void)RunSync((*in)->Close(Context::Background()));
}

// Option combinations the client refuses fail Connect, and the input stays unconnected.
TEST_F(ZolvaInputTest, ConnectReturnsTheClientsRefusal) {
  struct Case {
    std::string fields;
    std::string error;
  };
  // Each conflict passes construction and shows up in Connect. The first two are the combinations
  // the lint warns about; the third names the same topic both as a whole and with a partition.
  const Case cases[] = {
      {R"("topics":["foo:0"],"consumer_group":"g")",
       "invalid direct-partition consuming option when consuming as a group"},
      {R"("topics":["foo:0"],"regexp_topics":true)",
       "invalid direct-partition consuming option when consuming as regex"},
      {R"("topics":["foo","foo:1"])",
       "topic \"foo\" seen in both ConsumePartitions and ConsumeTopics"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fields);
    Result<component::input::AsyncPtr> in =
        Build(R"({"seed_brokers":["127.0.0.1:1"],)" + c.fields + "}");
    ASSERT_TRUE(in.ok()) << in.error().message();
    Error err = RunSync((*in)->Connect(Context::Background()));
    ASSERT_TRUE(err);
    // The refusal is searched for anywhere in the message, so text added around it does not
    // matter.
    EXPECT_NE(err.message().find(c.error), std::string::npos) << err.message();
    Result<component::input::ReadResult> read = RunSync((*in)->ReadBatch(Context::Background()));
    ASSERT_FALSE(read.ok());
    EXPECT_TRUE(vt::core::Is(read.error(), component::ErrNotConnected()));
  }
}

TEST_F(ZolvaInputTest, ClientLoggerFollowsTheComponentLevel) {
  struct Case {
    std::string level;
    zir::LogLevel want;
  };
  // The client is kept quieter than the component: its debug lines need TRACE and its info lines
  // need DEBUG. At INFO and at WARN alike it logs from warnings upwards.
  const Case cases[] = {{"TRACE", zir::LogLevelDebug}, {"DEBUG", zir::LogLevelInfo},
                        {"INFO", zir::LogLevelWarn},   {"WARN", zir::LogLevelWarn},
                        {"ERROR", zir::LogLevelError}, {"OFF", zir::LogLevelNone}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    auto out = std::make_shared<log::testing::CaptureOutput>();
    log::Config conf;
    conf.LogLevel = c.level;
    conf.StaticFields = {};
    Result<std::shared_ptr<log::Logger>> l = log::New(out, nullptr, conf);
    ASSERT_TRUE(l.ok());
    zirLogger zl(svc::WrapLogger(*l));
    EXPECT_EQ(zl.Level(), c.want);
  }
  auto out = std::make_shared<log::testing::CaptureOutput>();
  log::Config conf;
  // At TRACE nothing is filtered out, so one line of each kind can be followed to the level it is
  // written at.
  conf.LogLevel = "TRACE";
  conf.StaticFields = {};
  Result<std::shared_ptr<log::Logger>> l = log::New(out, nullptr, conf);
  ASSERT_TRUE(l.ok());
  zirLogger zl(svc::WrapLogger(*l));
  // The values are passed as a key and its value, not as format arguments. The "%v" therefore
  // stays in the message as it is, and "broker" becomes a field with the value 3.
  zl.Log(zir::LogLevelWarn, "w %v", {std::string("broker"), int32_t{3}});
  zl.Log(zir::LogLevelInfo, "i", {});
  zl.Log(zir::LogLevelDebug, "d", {});
  const std::string text = out->Text();
  EXPECT_NE(text.find("level=warning msg=\"w %v\" broker=3"), std::string::npos) << text;
  // Info from the client is written as debug and debug as trace, one step down, in keeping with
  // the level table above; a warning stays a warning.
  EXPECT_NE(text.find("level=debug msg=i"), std::string::npos) << text;
  EXPECT_NE(text.find("level=trace msg=d"), std::string::npos) << text;
}

}  // namespace
}  // namespace morva::impl::kafka
