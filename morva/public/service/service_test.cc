// The plug-in API from a host's side: test plug-ins of every kind built from YAML through the
// stream builder, run and stopped; the builder's and the stream's errors; the error
// translations at the plug-in border.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "morva/internal/component/component.h"
#include "morva/internal/component/metrics/local.h"
#include "morva/internal/component/output/config.h"
#include "morva/internal/component/test_util.h"
#include "morva/internal/impl/pure/register.h"
#include "morva/internal/log/logger.h"
#include "morva/internal/manager/type.h"
#include "morva/internal/tarquish/startup.h"
#include "morva/internal/value/json.h"
#include "morva/public/service/errors.h"
#include "morva/public/service/impl.h"
#include "morva/public/service/owned.h"
#include "morva/public/service/stream.h"
#include "morva/public/service/test_util.h"
#include "morva/public/service/testplugins/plugins.h"
#include "pkg/core/executor.h"

namespace morva::pub::service {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using vt::core::Context;
using vt::core::Error;
using vt::core::Result;
using vt::core::Task;

// The initializer does the work and nothing reads the flag, hence maybe_unused. Records are looked
// up by name through a free function, so without a reset the counts and written lines of one test
// could show up in another that uses the same record name.
[[maybe_unused]] const bool kRecordsReset = ResetBeforeEachTest(testplugins::ResetRecords);

// Metrics counted in memory, with the number of times the exporter was closed.
class CountingMetrics final : public component::metrics::Type {
 public:
  std::shared_ptr<component::metrics::Local> local = component::metrics::NewLocal();
  // Atomic because a stream may be torn down on an executor thread while the test thread polls
  // this count.
  std::atomic<int> closes{0};

  Error Close() override {
    closes++;
    return Error();
  }
  component::metrics::StatCounterPtr GetCounter(const std::string& p) override {
    return local->GetCounter(p);
  }
  component::metrics::StatCounterVecPtr GetCounterVec(
      const std::string& p, const component::metrics::Labels& l) override {
    return local->GetCounterVec(p, l);
  }
  component::metrics::StatGaugePtr GetGauge(const std::string& p) override {
    return local->GetGauge(p);
  }
  component::metrics::StatGaugeVecPtr GetGaugeVec(const std::string& p,
                                                  const component::metrics::Labels& l) override {
    return local->GetGaugeVec(p, l);
  }
  component::metrics::StatTimerPtr GetTimer(const std::string& p) override {
    return local->GetTimer(p);
  }
  component::metrics::StatTimerVecPtr GetTimerVec(const std::string& p,
                                                  const component::metrics::Labels& l) override {
    return local->GetTimerVec(p, l);
  }
  component::metrics::HTTPHandlerPtr HandlerFunc() override { return nullptr; }
};

// GoogleTest makes a fresh fixture for each test, so the environment and the metrics counter start
// from zero every time. The environment holds the pure components, the test plug-ins and a metrics
// type whose instance the test can inspect. Error converts to true when it holds a failure, which
// is why success is written as EXPECT_FALSE or ASSERT_FALSE throughout.
class ServiceTest : public testing::Test {
 protected:
  void SetUp() override {
    bundle::EnvironmentPtr reg = bundle::Environment::New();
    ASSERT_FALSE(impl::pure::RegisterPure(*reg));
    // The constructor lambda captures this copy of the pointer rather than the fixture. Every
    // stream of one test that names test_counting therefore shares the single object that the test
    // reads through metrics_.
    std::shared_ptr<CountingMetrics> m = metrics_;
    docs::ComponentSpec spec;
    spec.Name = "test_counting";
    spec.Config = docs::FieldObject("", "");
    ASSERT_FALSE(reg->metrics->Add([m](const component::metrics::Config&, bundle::NewManagementPtr)
                                       -> Result<component::metrics::TypePtr> { return m; },
                                   spec));
    // The public environment is assembled around the internal registry by hand, so that the
    // counting metrics, which are registered on the internal side, and the plug-ins, which are
    // registered through the public API, end up in the same place.
    auto impl = std::make_shared<Environment::Impl>();
    impl->env = reg;
    env_ = std::make_shared<Environment>(impl);
    ASSERT_FALSE(testplugins::RegisterAll(*env_));
  }

  // A built stream of the text, or the first failure.
  Result<std::shared_ptr<Stream>> BuildFrom(const std::string& yaml) {
    // Lint errors from SetYAML and failures from Build come back through the same Result, so a
    // test can't tell from it alone which step failed. The builder dies on return, so the stream
    // has to live without it.
    StreamBuilder b(env_);
    VT_RETURN_IF_ERROR(b.SetYAML(yaml));
    return vt::core::RunSync(b.Build());
  }

  std::shared_ptr<CountingMetrics> metrics_ = std::make_shared<CountingMetrics>();
  EnvironmentPtr env_;
};

// Gives the input, the processor and the output the same record name, so one Record collects what
// was written, the acknowledgements and all three close counts. The lines argument is pasted in as
// YAML, for example "[a, b]". Two callers depend on the layout: one finds the output's record by
// the "metrics" that follows it, and another appends a further top-level section at the end.
std::string Pipeline(const std::string& record, const std::string& lines) {
  return "input:\n"
         "  test_lines:\n"
         "    lines: " +
         lines +
         "\n"
         "    record: " +
         record +
         "\n"
         "  processors:\n"
         "    - test_upper:\n"
         "        record: " +
         record +
         "\n"
         "pipeline:\n"
         "  threads: 1\n"  // one pipeline thread keeps the messages in their order
         "  processors:\n"
         "    - test_split: {}\n"
         "output:\n"
         "  test_collect:\n"
         "    record: " +
         record +
         "\n"
         "metrics:\n"
         "  test_counting: {}\n";
}

// The lines are upper-cased by the input's own processor, before the pipeline sees them. Each
// acknowledgement is recorded as its error's message, so three empty strings mean three messages
// delivered without error.
TEST_F(ServiceTest, PluginsOfEveryKindRunFromYAMLAndCountUnderTheirPath) {
  auto s = BuildFrom(Pipeline("every_kind", "[a, b, c]"));
  ASSERT_TRUE(s.ok()) << s.error().message();
  // The input runs out: Run stops the stream itself and returns that stop's result.
  EXPECT_FALSE(vt::core::RunSync((*s)->Run(Context::Background())));
  std::shared_ptr<testplugins::Record> rec = testplugins::RecordFor("every_kind");
  EXPECT_THAT(rec->written, ElementsAre("A", "B", "C"));
  EXPECT_THAT(rec->acks, ElementsAre("", "", ""));
  EXPECT_EQ(rec->inputCloses.load(), 1);
  EXPECT_EQ(rec->outputCloses.load(), 1);
  EXPECT_EQ(rec->processorCloses.load(), 1);
  EXPECT_EQ(metrics_->closes.load(), 1);

  std::map<std::string, int64_t> counters = metrics_->local->GetCounters();
  // Joins the matching counters as "key=value;" so that labels and value can be searched as text.
  // The closing quote in the path check matters: it keeps "root.input.processors.0" from passing
  // for "root.input". The value 3 is one read per line.
  std::string found;
  for (const auto& [k, v] : counters) {
    if (k.find("test_reads") != std::string::npos) found += k + "=" + std::to_string(v) + ";";
  }
  EXPECT_THAT(found, HasSubstr("path=\"root.input\""));
  EXPECT_THAT(found, HasSubstr("=3;"));
}

TEST_F(ServiceTest, BatchInputThroughABlockingBatchOutput) {
  std::string yaml =
      "input:\n"
      "  test_batch_lines:\n"
      "    lines: [x, y, z, w]\n"
      "    record: blocking\n"
      "output:\n"
      "  test_batch_collect:\n"
      "    record: blocking\n"
      "    max_in_flight: 2\n"
      "    batching:\n"
      "      count: 2\n"
      "      processors:\n"
      "        - test_upper: {record: blocking}\n"
      "metrics:\n"
      "  test_counting: {}\n";
  auto s = BuildFrom(yaml);
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_FALSE(vt::core::RunSync((*s)->Run(Context::Background())));
  std::shared_ptr<testplugins::Record> rec = testplugins::RecordFor("blocking");
  // With two writes allowed in flight, the batches [X, Y] and [Z, W] may be recorded in either
  // order, so the contents are compared without regard to order.
  std::multiset<std::string> got(rec->written.begin(), rec->written.end());
  // Batched by two and upper-cased by the policy's processor at each flush.
  EXPECT_EQ(got, (std::multiset<std::string>{"W", "X", "Y", "Z"}));
  // The input sent its four lines as one batch, so it gets one acknowledgement back, even though
  // the output's policy divided that batch into two writes.
  EXPECT_THAT(rec->acks, ElementsAre(""));
  EXPECT_EQ(rec->outputCloses.load(), 1);
}

// A failed SetYAML leaves the builder as it was.
// A component that batches by itself: its Batcher groups by count, runs the policy's processor
// at each flush, counts "batch_created" under the component's path + "batching", and closes
// that processor when the component closes.
TEST_F(ServiceTest, AComponentsOwnBatcherGroupsByItsPolicy) {
  std::string yaml =
      "input:\n"
      "  test_batch_lines:\n"
      "    lines: [a, b, c, d, e]\n"
      "    record: regroup\n"
      "  processors:\n"
      "    - test_regroup:\n"
      "        batching:\n"
      "          count: 2\n"
      "          processors:\n"
      "            - test_upper: {record: regroup}\n"
      "output:\n"
      "  test_collect:\n"
      "    record: regroup\n"
      "metrics:\n"
      "  test_counting: {}\n";
  auto s = BuildFrom(yaml);
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_FALSE(vt::core::RunSync((*s)->Run(Context::Background())));
  std::shared_ptr<testplugins::Record> rec = testplugins::RecordFor("regroup");
  // Two by two, the last one alone at the end of what it was given.
  EXPECT_THAT(rec->written, ElementsAre("0:A", "0:B", "1:C", "1:D", "2:E"));
  // The only processor carrying this record is the one inside the policy, so this single close is
  // the one made for the batcher.
  EXPECT_EQ(rec->processorCloses.load(), 1);

  // Only the groups that reached the count are counted under the "count" mechanism: two of the
  // three, because the group holding E was flushed by the end of the data and not by its size.
  std::string created;
  for (const auto& [k, v] : metrics_->local->GetCounters()) {
    if (k.find("batch_created") != std::string::npos) created += k + "=" + std::to_string(v) + ";";
  }
  EXPECT_THAT(created, HasSubstr("mechanism=\"count\""));
  EXPECT_THAT(created, HasSubstr("path=\"root.input.processors.0.batching\""));
  EXPECT_THAT(created, HasSubstr("=2;"));
}

// A batch output that only wraps a runtime output: registration uses that output itself, whatever
// max in flight the plug-in returns; its own calls are never made.
class WrappingOutput final : public BatchOutput {
 public:
  explicit WrappingOutput(component::output::StreamedPtr out) : out_(std::move(out)) {}
  Task<Error> Connect(Context) override { co_return Error("not the runtime output"); }
  Task<Error> WriteBatch(Context, MessageBatch) override {
    co_return Error("not the runtime output");
  }
  Task<Error> Close(Context) override { co_return Error("not the runtime output"); }
  // The pointer is type-erased, so the receiver has to know that it points to an UnwrappedOutput.
  // The runtime output is copied into it as a shared pointer, and the wrapper keeps its own
  // reference.
  std::shared_ptr<void> Unwrap() const override {
    return std::make_shared<UnwrappedOutput>(UnwrappedOutput{out_});
  }

 private:
  component::output::StreamedPtr out_;
};

TEST_F(ServiceTest, AnUnwrappedBatchOutputIsUsedAsItIs) {
  ASSERT_FALSE(env_->RegisterBatchOutput(
      "test_wrapping", ConfigSpec(),
      [](const ParsedConfig&, Resources res) -> Result<BatchOutputWithPolicy> {
        // Steps from the public Resources back to the runtime's manager, which is what can build
        // an internal output. The configuration is decoded from JSON in the same shape as a user's
        // output section and resolved against the manager's own environment, where test_collect is
        // registered.
        bundle::NewManagementPtr mgr = UnwrapManagement(res.XUnwrapper());
        VT_ASSIGN_OR_RETURN(value::Value v,
                            value::DecodeJSON(R"({"test_collect": {"record": "wrapped"}})"));
        VT_ASSIGN_OR_RETURN(component::output::Config conf,
                            component::output::FromAny(*mgr->Environment(), v));
        VT_ASSIGN_OR_RETURN(component::output::StreamedPtr out, mgr->NewOutput(conf));
        BatchOutputWithPolicy o;
        o.output = std::make_shared<WrappingOutput>(std::move(out));
        // Zero is refused as a max in flight for an ordinary output, so a run that succeeds with
        // it shows that the value isn't consulted for an unwrapped one.
        o.maxInFlight = 0;
        return o;
      }));
  auto s = BuildFrom(
      "input:\n  test_lines: {lines: [a, b], record: wrapped}\noutput:\n  test_wrapping: {}\n");
  ASSERT_TRUE(s.ok()) << s.error().message();
  // If registration had wrapped the plug-in as usual, Connect would have failed with "not the
  // runtime output" and no line would have reached the record.
  EXPECT_FALSE(vt::core::RunSync((*s)->Run(Context::Background())));
  std::shared_ptr<testplugins::Record> rec = testplugins::RecordFor("wrapped");
  EXPECT_THAT(rec->written, ElementsAre("a", "b"));
  EXPECT_THAT(rec->acks, ElementsAre("", ""));
  EXPECT_EQ(rec->outputCloses.load(), 1);
}

TEST_F(ServiceTest, FailedSetYAMLLeavesTheBuilderUnchanged) {
  {
    StreamBuilder b(env_);
    ASSERT_FALSE(b.SetYAML(Pipeline("unchanged", "[k]")));
    // The unknown field foo stands on the third line of this text, and that is the position the
    // lint error reports. The input section before it is valid, so a builder that applied the text
    // piece by piece would have taken the line q.
    Error err = b.SetYAML(
        "input:\n"
        "  test_lines: {lines: [q]}\n"
        "foo: bar\n");
    EXPECT_EQ(err.message(), "lint errors: (3,1) field foo not recognised");
    ASSERT_TRUE(AsLintError(err).has_value());
    EXPECT_EQ(AsLintError(err)->at(0).Line, 3);
    // The builder is still usable after the refusal and builds from the first text: the record
    // holds K, the upper-cased k of that pipeline.
    auto s = vt::core::RunSync(b.Build());
    ASSERT_TRUE(s.ok()) << s.error().message();
    EXPECT_FALSE(vt::core::RunSync((*s)->Run(Context::Background())));
    EXPECT_THAT(testplugins::RecordFor("unchanged")->written, ElementsAre("K"));
  }
}

TEST_F(ServiceTest, OutputWithNoWritesInFlightFailsToBuild) {
  {
    std::string yaml = Pipeline("zero", "[a]");
    // Only the output's record line is directly followed by "metrics", so the search skips the
    // same record name in the input and the processor. The 12 characters replaced are "record:
    // zero"; the newline after them stays and ends the inserted max_in_flight line.
    yaml.replace(yaml.find("record: zero\nmetrics"), 12, "record: zero\n    max_in_flight: 0");
    auto s = BuildFrom(yaml);
    // The build succeeds, because the components are made when the stream runs. The bad value
    // therefore surfaces as the result of Run.
    ASSERT_TRUE(s.ok()) << s.error().message();
    Error err = vt::core::RunSync((*s)->Run(Context::Background()));
    EXPECT_THAT(err.message(), HasSubstr("invalid maxInFlight parameter: 0"));
  }
}

TEST_F(ServiceTest, UnknownMetricsTypeIsRefused) {
  // Linting already finds no such component, so the builder never reaches the registry's
  // constructor.
  auto s =
      BuildFrom("input:\n  test_lines: {lines: []}\noutput:\n  drop: {}\nmetrics:\n  type: nope\n");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "lint errors: (6,1) failed to obtain docs for metrics type nope");
}

// A build that fails after the metrics were made closes them again.
TEST_F(ServiceTest, AFailedBuildClosesWhatItMade) {
  // The extra section lands at the top level because the pipeline text ends after its metrics
  // section. It names a certificate file and no key, and the build fails at the HTTP server, by
  // which time the metrics exist.
  auto s = BuildFrom(Pipeline("failed_build", "[a]") +
                     "http:\n  enabled: true\n  address: 127.0.0.1:0\n  cert_file: only.pem\n");
  ASSERT_FALSE(s.ok());
  EXPECT_THAT(s.error().message(), HasSubstr("unable to create stream HTTP server due to: "));
  // A count of one shows both that the metrics had been made and that the failing build released
  // them once.
  EXPECT_EQ(metrics_->closes.load(), 1);
}

TEST_F(ServiceTest, StopBeforeRunAndRunTwice) {
  {
    auto s = BuildFrom(Pipeline("twice", "[a]"));
    ASSERT_TRUE(s.ok()) << s.error().message();
    // A Stop that comes too early returns an error and leaves the stream usable: the Run after it
    // succeeds. A stream runs once, so the second Run is refused even though the first ended
    // normally.
    EXPECT_EQ(vt::core::RunSync((*s)->Stop(Context::Background())).message(),
              "stream has not been run yet");
    EXPECT_FALSE(vt::core::RunSync((*s)->Run(Context::Background())));
    EXPECT_EQ(vt::core::RunSync((*s)->Run(Context::Background())).message(),
              "stream has already been run");
  }
}

// A stream dropped without having been run closes what its build made: the resources (an
// output resource here, whose task holds it alive) and the metrics.
TEST_F(ServiceTest, AStreamDroppedUnrunClosesWhatItsBuildMade) {
  auto s = BuildFrom(
      "input:\n  test_lines: {lines: [a], record: unrun}\n"
      "output:\n  drop: {}\n"
      "output_resources:\n  - label: res_out\n    test_collect: {record: unrun_res}\n"
      "metrics:\n  test_counting: {}\n");
  ASSERT_TRUE(s.ok()) << s.error().message();
  std::shared_ptr<testplugins::Record> res = testplugins::RecordFor("unrun_res");
  // The refused Stop must not release anything, so both counts are still zero after it. This
  // separates closing by Stop from closing by the drop below.
  EXPECT_EQ(vt::core::RunSync((*s)->Stop(Context::Background())).message(),
            "stream has not been run yet");
  EXPECT_EQ(res->outputCloses.load(), 0);
  EXPECT_EQ(metrics_->closes.load(), 0);
  // Assigning an error replaces the Result's value and with it the test's only reference to the
  // stream, which destroys it.
  s = Error("dropped");
  // The closing isn't finished when the assignment returns, as it involves asynchronous work, so
  // the counts are polled instead of being read once.
  EXPECT_TRUE(component::testing::Eventually([&] {
    return res->outputCloses.load() == 1 && metrics_->closes.load() == 1;
  })) << res->outputCloses.load()
      << " " << metrics_->closes.load();
  // The stream itself was never built, so its input was never made.
  EXPECT_EQ(testplugins::RecordFor("unrun")->inputCloses.load(), 0);
}

// An output whose batching policy cannot be completed closes the policy processors it had
// already built: a later processor that cannot be built, or a period that does not parse.
TEST_F(ServiceTest, AFailedBatchingPolicyClosesTheProcessorsItBuilt) {
  // The policy text is pasted under "batching:", so its continuation lines carry that section's
  // six spaces of indentation. The % stands for the record name and is filled in by the loop. Each
  // case has its own record, which keeps one case's close from counting for the other.
  struct Case {
    std::string record;
    std::string policy;
    std::string error;
  } cases[] = {
      {"policy_resource",
       "count: 2\n      processors:\n        - test_upper: {record: %}\n"
       "        - resource: missing\n",
       "processor resource 'missing' was not found"},
      {"policy_period", "period: soon\n      processors:\n        - test_upper: {record: %}\n",
       "failed to parse duration string"},
  };
  for (Case& c : cases) {
    c.policy.replace(c.policy.find('%'), 1, c.record);
    auto s = BuildFrom(
        "input:\n  test_lines: {lines: [a]}\n"
        "output:\n  test_batch_collect:\n    batching:\n      " +
        c.policy);
    // Both policies pass linting and the build. The missing resource and the unparsable period are
    // found only when Run makes the output.
    ASSERT_TRUE(s.ok()) << s.error().message();
    Error err = vt::core::RunSync((*s)->Run(Context::Background()));
    EXPECT_THAT(err.message(), HasSubstr(c.error)) << c.record;
    std::shared_ptr<testplugins::Record> rec = testplugins::RecordFor(c.record);
    // The processor may still be closing when Run returns its error, so the count is awaited. It
    // must reach exactly one: zero would be a leaked processor and two a double close.
    EXPECT_TRUE(component::testing::Eventually([&] { return rec->processorCloses.load() == 1; }))
        << c.record << ": " << rec->processorCloses.load();
  }
}

// A logger writing its lines into a string.
class LinesOutput final : public log::Output {
 public:
  Error Write(std::string_view lines) override {
    std::lock_guard lock(mu);
    text.append(lines);
    return Error();
  }
  std::string Text() {
    std::lock_guard lock(mu);
    return text;
  }
  std::mutex mu;
  std::string text;
};

TEST_F(ServiceTest, ComponentFieldsBuildChildrenBelowTheirPath) {
  auto out = std::make_shared<LinesOutput>();
  auto logger = log::New(out, nullptr, log::Config{});
  ASSERT_TRUE(logger.ok());
  StreamBuilder b(env_);
  // The logger replaces the one the builder would make from the configuration, so the lines of
  // components deep in the tree arrive in the test's string.
  b.SetLogger(WrapLogger(*logger));
  ASSERT_FALSE(b.SetYAML(
      "input:\n  test_lines: {lines: [p, q], record: fields}\n"
      "pipeline:\n  threads: 1\n  processors:\n"
      "    - test_chain:\n        processors:\n"
      "          - test_upper: {record: fields}\n          - test_split: {}\n"
      "output:\n  test_fanout:\n    outputs:\n"
      "      - test_collect: {record: fields_a}\n      - test_collect: {record: fields_b}\n"
      "metrics:\n  test_counting: {}\n"));
  auto s = vt::core::RunSync(b.Build());
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_FALSE(vt::core::RunSync((*s)->Run(Context::Background())));
  // Both children of the fan-out get the full stream. The single pipeline thread keeps P before Q,
  // which the ordered match requires, and the upper case shows that the chain ran its own child
  // processors.
  EXPECT_THAT(testplugins::RecordFor("fields_a")->written, ElementsAre("P", "Q"));
  EXPECT_THAT(testplugins::RecordFor("fields_b")->written, ElementsAre("P", "Q"));
  EXPECT_EQ(testplugins::RecordFor("fields_a")->outputCloses.load(), 1);
  // The child processor is owned by test_chain and isn't known to the pipeline directly, so this
  // close has to come through its parent's.
  EXPECT_EQ(testplugins::RecordFor("fields")->processorCloses.load(), 1);
  std::string text = out->Text();
  // Below the fan-out's own fields, which sit under its name.
  EXPECT_THAT(text, HasSubstr("msg=\"collect ready\" @service=morva label=\"\" "
                              "path=root.output.test_fanout.outputs.0\n"));
  EXPECT_THAT(text, HasSubstr("path=root.output.test_fanout.outputs.1\n"));
}

// A plug-in's logger fills its format the way the stream's own loggers do, and only for lines
// its level lets through.
TEST_F(ServiceTest, PluginLoggerFormatsLikeTheStreamsLoggersAtItsLevel) {
  auto out = std::make_shared<LinesOutput>();
  log::Config c;
  // Without static fields a line is just its level and message, which lets the whole output be
  // compared as one string.
  c.StaticFields = {};
  auto logger = log::New(out, nullptr, c);
  ASSERT_TRUE(logger.ok());
  const Logger l = WrapLogger(*logger);
  // The default level lets info through and holds back debug and trace, so the first two calls
  // leave no text. The newline that ends a format is dropped: the Infof line shows none inside its
  // quotes.
  l.Debugf("hidden %v\n", "x");
  l.Tracef("hidden %d", 1);
  l.Infof("read %d messages from '%v'\n", 3, "in");
  // The format is processed even with no arguments, so %% becomes a single percent sign. Info
  // below takes its text literally, and the lone % in "100%" stays as it is.
  l.Warnf("50%% done");
  l.Errorf("failed: %v", vt::core::Error("boom"));
  l.Info("plain 100%");
  EXPECT_EQ(out->Text(),
            "level=info msg=\"read 3 messages from 'in'\"\n"
            "level=warning msg=\"50% done\"\n"
            "level=error msg=\"failed: boom\"\n"
            "level=info msg=\"plain 100%\"\n");
}

// A component's parsed configuration as registration hands it over, under a real manager.
ParsedConfig PluginConfig(const bundle::EnvironmentPtr& reg, const ConfigSpec& spec,
                          const std::string& json) {
  std::vector<manager::Option> opts = {manager::OptSetEnvironment(reg)};
  auto mgr = vt::core::RunSync(manager::New(manager::ResourceConfig{}, std::move(opts)));
  EXPECT_TRUE(mgr.ok());
  Result<value::Value> v = value::DecodeJSON(json);
  EXPECT_TRUE(v.ok());
  std::pair<docs::ParsedConfig, Error> pc = docs::ParsedConfigFromAny(spec.impl()->spec.Config, *v);
  EXPECT_FALSE(pc.second) << pc.second.message();
  return WrapParsed(std::move(pc.first), (*mgr)->IntoPath({"plugin"}));
}

TEST_F(ServiceTest, ComponentFieldErrors) {
  ConfigSpec spec;
  spec.Field(NewProcessorListField("processors")).Field(NewOutputListField("outputs"));
  const bundle::EnvironmentPtr& reg = env_->impl()->env;
  // The flag selects which list getter reads the configuration. The indexes in the messages count
  // from zero: "value 2" is the third processor and "output 1" the second output. In the first
  // case an element can't be parsed, and in the second all elements parse but one can't be
  // initialised.
  struct Case {
    std::string json;
    bool outputs;
    std::string want;
  };
  const Case cases[] = {
      // A bad third element: nothing is built.
      {R"({"processors": [{"test_upper": {"record": "bad_list"}}, {"test_split": {}},
           {"nope": {}}]})",
       false, "value 2: "},
      {R"({"outputs": [{"test_collect": {"record": "bad_build"}},
           {"test_collect": {"record": "bad_build", "max_in_flight": 0}}]})",
       true,
       "output 1: failed to init output <no label> path root.plugin.outputs.1: invalid "
       "maxInFlight parameter: 0"},
  };
  for (const Case& c : cases) {
    ParsedConfig conf = PluginConfig(reg, spec, c.json);
    Error err = c.outputs ? FieldOutputList(conf, {"outputs"}).error()
                          : FieldProcessorList(conf, {"processors"}).error();
    EXPECT_THAT(err.message(), HasSubstr(c.want)) << c.json;
  }
  // Nothing of the list with a bad element was built, so nothing of it will be closed either.
  EXPECT_EQ(testplugins::RecordFor("bad_list")->processorCloses.load(), 0);
  ParsedConfig empty = PluginConfig(reg, spec, R"({"outputs": []})");
  // A path of several segments is joined with dots in the error, so the caller sees the full name
  // of the missing field.
  EXPECT_EQ(FieldOutput(empty, {"a", "b"}).error().message(),
            "field 'a.b' was not found in the config");
  Result<std::vector<OwnedOutput>> none = FieldOutputList(empty, {"outputs"});
  // A list that is present but empty is a success with no outputs, unlike a missing field, which
  // is an error.
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

// An owned output takes a non-blocking write only when its consumer is ready for it at once.
TEST_F(ServiceTest, OwnedOutputWrites) {
  ConfigSpec spec;
  spec.Field(NewOutputField("output"));
  ParsedConfig conf =
      PluginConfig(env_->impl()->env, spec, R"({"output": {"test_collect": {"record": "owned"}}})");
  Result<OwnedOutput> out = FieldOutput(conf, {"output"});
  ASSERT_TRUE(out.ok()) << out.error().message();
  // Buffered but full: the write is refused at once and its acknowledgement never runs.
  ASSERT_FALSE(out->PrimeBuffered(0));
  // An output can be primed once, whichever way it was done, so Prime fails after PrimeBuffered.
  EXPECT_EQ(out->Prime().message(), "type has already been started");
  // The lambda captures nothing and takes the output as a parameter, because a coroutine's
  // parameters are copied into its frame while captures stay in the lambda object, which is a
  // temporary here. The copy is a handle to the same output: closing it is what the record counts
  // below.
  vt::core::RunSync([](OwnedOutput o) -> Task<void> {
    const Context bg;
    Error written = co_await o.Write(bg, Message("one"));
    EXPECT_FALSE(written) << written.message();
    MessageBatch b = {Message("two"), Message("three")};
    Error batch = co_await o.WriteBatch(bg, b);
    EXPECT_FALSE(batch) << batch.message();
    Error closed = co_await o.Close(bg);
    EXPECT_FALSE(closed) << closed.message();
  }(*out));
  // Each write is awaited before the next starts, so the order is fixed, and the batch keeps its
  // own order after the single message.
  EXPECT_THAT(testplugins::RecordFor("owned")->written, ElementsAre("one", "two", "three"));
  EXPECT_EQ(testplugins::RecordFor("owned")->outputCloses.load(), 1);
}

// A plug-in writes through a named output resource and waits for each delivery.
TEST_F(ServiceTest, WritesThroughAnOutputResource) {
  auto s = BuildFrom(
      "input:\n  test_lines: {lines: [a, b], record: via}\n"
      "output:\n  test_via_resource: {resource: res_out}\n"
      "output_resources:\n  - label: res_out\n    test_collect: {record: res_out}\n"
      "metrics:\n  test_counting: {}\n");
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_FALSE(vt::core::RunSync((*s)->Run(Context::Background())));
  EXPECT_THAT(testplugins::RecordFor("res_out")->written, ElementsAre("a", "b"));
  // The input's acknowledgements arrive without error after the plug-in's writes to the resource
  // were delivered, so a failure in the resource would be visible here.
  EXPECT_THAT(testplugins::RecordFor("via")->acks, ElementsAre("", ""));
}

// An owned input hands over what its input reads, then the end of the input; a context that
// has ended gets its own error.
TEST_F(ServiceTest, OwnedInputReads) {
  ConfigSpec spec;
  spec.Field(NewInputField("input"));
  ParsedConfig conf = PluginConfig(env_->impl()->env, spec,
                                   R"({"input": {"test_lines": {"lines": ["r1", "r2"],
                                                                "record": "owned_in"}}})");
  Result<OwnedInput> in = FieldInput(conf, {"input"});
  ASSERT_TRUE(in.ok()) << in.error().message();
  vt::core::RunSync([](OwnedInput i) -> Task<void> {
    const Context bg;
    std::pair<Context, vt::core::CancelFunc> ended = vt::core::WithCancel(bg);
    ended.second();
    // The read with the cancelled context must fail without taking a message: the loop below still
    // gets r1 first.
    Result<BatchReadResult> none = co_await i.ReadBatch(ended.first);
    EXPECT_FALSE(none.ok());
    std::vector<std::string> got;
    for (;;) {
      Result<BatchReadResult> r = co_await i.ReadBatch(bg);
      if (!r.ok()) {
        // The end of the input is compared by identity, so any other error, even one that wraps
        // it, fails the test. The loop leaves on every error, so a failing input can't make it
        // spin.
        EXPECT_TRUE(r.error().SameAs(ErrEndOfInput())) << r.error().message();
        break;
      }
      for (const Message& m : r->batch) got.emplace_back(m.AsBytes());
      // An empty Error acknowledges success, which the input records as an empty string.
      // Acknowledging before the next read keeps one batch outstanding at a time.
      Error acked = co_await r->ack(bg, Error());
      EXPECT_FALSE(acked);
    }
    EXPECT_THAT(got, ElementsAre("r1", "r2"));
    Error closed = co_await i.Close(bg);
    EXPECT_FALSE(closed);
  }(*in));
  std::shared_ptr<testplugins::Record> rec = testplugins::RecordFor("owned_in");
  EXPECT_THAT(rec->acks, ElementsAre("", ""));
  EXPECT_EQ(rec->inputCloses.load(), 1);
}

// With its one write stuck, the output takes nothing more at once: a non-blocking write is
// refused and its acknowledgement never runs.
TEST_F(ServiceTest, ANonBlockingWriteWithNoReaderIsRefused) {
  ConfigSpec spec;
  spec.Field(NewOutputField("output"));
  ParsedConfig conf =
      PluginConfig(env_->impl()->env, spec, R"({"output": {"test_gated": {"record": "gated"}}})");
  Result<OwnedOutput> out = FieldOutput(conf, {"output"});
  ASSERT_TRUE(out.ok()) << out.error().message();
  std::shared_ptr<testplugins::Record> rec = testplugins::RecordFor("gated");
  // A promise gives out its future once, and it is taken here before anything is written, so the
  // test can wait for the moment when the output has begun its first write.
  std::future<void> first = rec->firstWrite.get_future();
  // Shared ownership, because the callback may outlive a given call and run on another thread
  // while the test holds the counter.
  auto acks = std::make_shared<std::atomic<int>>(0);
  // The count goes up when the callback is called, not when its task is awaited. The returned task
  // comes from an inner lambda without captures, so its frame refers to nothing in the outer one.
  AckFunc ack = [acks](Context, Error) {
    acks->fetch_add(1);
    return []() -> Task<Error> { co_return Error(); }();
  };
  vt::core::Event written;
  // This write can't finish until the gate opens, so it runs in the background; awaiting it on the
  // test thread would block for good. The event is a shared handle, and Set on the copy wakes the
  // wait further down.
  vt::core::Spawn([](OwnedOutput o, vt::core::Event done) -> Task<void> {
    Error err = co_await o.Write(Context(), Message("in flight"));
    EXPECT_FALSE(err) << err.message();
    done.Set();
  }(*out, written));
  // Offers made before this point could reach an idle writer and be accepted, which would make the
  // count below meaningless.
  first.wait();
  // The writer holds its one write; it may have taken one more offer, never two.
  Error refused;
  // Counts attempts, including the refused one. If x0 is taken and x1 refused, offered is 2; if x0
  // is refused at once, it is 1. The limit of 3 ends the loop should nothing be refused, and the
  // message check then fails.
  int offered = 0;
  while (!refused && offered < 3) {
    refused = out->WriteBatchNonBlocking({Message("x" + std::to_string(offered))}, ack);
    offered++;
  }
  EXPECT_EQ(refused.message(), "a blocking write attempt was aborted");
  EXPECT_LE(offered, 2);
  // Opening the gate releases the stuck write. It must come before the wait and the Close below,
  // which would otherwise have nothing to wait for but a blocked writer.
  rec->gate.set_value();
  Error waited = vt::core::RunSync(vt::core::WaitEvent(written, Context::Background()));
  EXPECT_FALSE(waited);
  Error closed = vt::core::RunSync(out->Close(Context::Background()));
  EXPECT_FALSE(closed) << closed.message();
  // Every attempt but the last was accepted, so the accepted ones were acknowledged once and the
  // refused one not at all. Close comes first so that accepted writes have finished by now.
  EXPECT_EQ(acks->load(), offered - 1);
}

// The host's Stop races the Stop that Run makes once the stream has closed: every part is
// closed once.
TEST_F(ServiceTest, HostStopRacingRunClosesEachPartOnce) {
  std::string lines = "[";
  // Builds "[l0, l1, ...]" with 2000 entries, enough work that the stream should still be running
  // when Stop is called after the first write.
  for (int i = 0; i < 2000; i++) lines += (i ? ", l" : "l") + std::to_string(i);
  lines += "]";
  auto s = BuildFrom(Pipeline("race", lines));
  ASSERT_TRUE(s.ok()) << s.error().message();
  std::shared_ptr<Stream> strm = *s;
  // Fetched before the stream runs: the plug-ins later find this same record by name, so the
  // future is in place before the first write can happen.
  std::shared_ptr<testplugins::Record> rec = testplugins::RecordFor("race");
  std::future<void> first = rec->firstWrite.get_future();

  std::promise<Error> ran;
  std::future<Error> run_result = ran.get_future();
  // Run goes to the background so the test thread is free to call Stop. The promise is passed by
  // pointer and lives in the test's frame; the get below waits for its value before that frame
  // ends.
  vt::core::Spawn([](std::shared_ptr<Stream> st, std::promise<Error>* out) -> Task<void> {
    Error err = co_await st->Run(Context::Background());
    out->set_value(err);
  }(strm, &ran));
  first.wait();
  Error stopped = vt::core::RunSync(strm->Stop(Context::Background()));
  Error run_err = run_result.get();
  // Neither side may see the other's stop as a failure: both calls return without error, whichever
  // of them did the closing.
  EXPECT_FALSE(stopped) << stopped.message();
  EXPECT_FALSE(run_err) << run_err.message();
  EXPECT_EQ(rec->inputCloses.load(), 1);
  EXPECT_EQ(rec->outputCloses.load(), 1);
  EXPECT_EQ(rec->processorCloses.load(), 1);
  EXPECT_EQ(metrics_->closes.load(), 1);
}

// A plug-in processor runs a mapping from its own field on the messages of a stream.
TEST_F(ServiceTest, PluginMappingsRunOnStreamMessages) {
  // The mapping runtime is started before the YAML is given to the builder, as the processor's
  // mapping field depends on it.
  const Error& started = StartMappingOnce();
  ASSERT_FALSE(started) << started.message();
  auto s = BuildFrom(
      "input:\n"
      "  test_lines: {lines: [a, b, c]}\n"
      "pipeline:\n"
      "  processors:\n"
      "    - test_map:\n"
      "        mapping: 'root = if content() == \"b\" { deleted() } else { {\"v\": content()"
      ".string(), \"n\": batch_size()} }'\n"
      "output:\n"
      "  test_collect: {record: mapped}\n");
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_FALSE(vt::core::RunSync((*s)->Run(Context::Background())));
  // The message b is deleted by the mapping, so two of the three lines arrive. The batch size is 1
  // because test_lines sends each line by itself, and the keys come out sorted, with n before v
  // although the mapping names v first.
  EXPECT_THAT(testplugins::RecordFor("mapped")->written,
              ElementsAre(R"({"n":1,"v":"a"})", R"({"n":1,"v":"c"})"));
}

// The quoted include of a line, if it has one.
std::optional<std::string> QuotedInclude(const std::string& line) {
  size_t at = line.find_first_not_of(" \t");
  if (at == std::string::npos || line.compare(at, 8, "#include") != 0) return std::nullopt;
  size_t open = line.find('"', at);
  if (open == std::string::npos) return std::nullopt;
  size_t close = line.find('"', open + 1);
  if (close == std::string::npos) return std::nullopt;
  return line.substr(open + 1, close - open - 1);
}

// The test plug-ins see the public headers only, also through what those headers include.
TEST(PublicHeaders, TestPluginsIncludeOnlyThePublicAPI) {
  std::string root = std::string(VT_SOURCE_ROOT) + "/";
  // Every file of the test plug-ins, so that a new one cannot escape the check.
  std::vector<std::string> todo;
  for (const auto& e :
       std::filesystem::directory_iterator(root + "morva/public/service/testplugins")) {
    todo.push_back("morva/public/service/testplugins/" + e.path().filename().string());
  }
  // Directory iteration has no specified order; sorting makes the failure output stable between
  // runs.
  std::sort(todo.begin(), todo.end());
  // Guards against passing by default: with an empty directory there would be no includes to
  // object to.
  EXPECT_GE(todo.size(), 4u);
  std::set<std::string> seen;
  std::vector<std::string> bad;
  // The plug-ins' own includes: public headers only.
  for (const std::string& f : std::vector<std::string>(todo)) {
    std::ifstream in(root + f);
    ASSERT_TRUE(in.good()) << f;
    std::string line;
    while (std::getline(in, line)) {
      std::optional<std::string> inc = QuotedInclude(line);
      // rfind with position 0 tests for a prefix. Here the rule is strict: any quoted include
      // outside morva/public/ is reported, including those from other source trees.
      if (inc && inc->rfind("morva/public/", 0) != 0) bad.push_back(f + " includes " + *inc);
    }
  }
  // And nothing they reach includes the runtime's headers.
  while (!todo.empty()) {
    std::string f = todo.back();
    todo.pop_back();
    // Headers include one another and share includes, so a file already walked is skipped. Without
    // this a cycle of includes would keep the loop going forever.
    if (!seen.insert(f).second) continue;
    std::ifstream in(root + f);
    ASSERT_TRUE(in.good()) << f;
    std::string line;
    while (std::getline(in, line)) {
      std::optional<std::string> found = QuotedInclude(line);
      if (!found) continue;
      const std::string& inc = *found;
      // The rule for reached headers is narrower than for the plug-ins themselves: internal
      // headers are reported, public ones are followed, and quoted includes from elsewhere are
      // neither.
      if (inc.rfind("morva/internal/", 0) == 0) bad.push_back(f + " includes " + inc);
      if (inc.rfind("morva/public/", 0) == 0) todo.push_back(inc);
    }
  }
  EXPECT_THAT(bad, testing::IsEmpty());
  EXPECT_GE(seen.size(), 6u);  // the walk reached the public headers
}

TEST(Errors, TranslationsAtTheBorder) {
  EXPECT_FALSE(publicToInternalErr(Error()));
  // The end of the input is recognised through the wrapping and replaced by the runtime's closed
  // error, so the "reading: " prefix is gone from the message.
  EXPECT_EQ(publicToInternalErr(vt::core::Errorf("reading: %w", ErrEndOfInput())).message(),
            "type was closed");
  EXPECT_TRUE(vt::core::Is(publicToInternalErr(ErrEndOfBuffer()), component::ErrTypeClosed()));
  EXPECT_TRUE(vt::core::Is(publicToInternalErr(ErrNotConnected()), component::ErrNotConnected()));
  Error plain("plain");
  // An error with no counterpart in the runtime passes through as the same object, not as a copy
  // with the same text.
  EXPECT_TRUE(publicToInternalErr(plain).SameAs(plain));

  // The wait time survives the translation, and the error inside the back-off is translated as
  // well: the public "not connected" becomes the runtime's.
  Error backoff = publicToInternalErr(NewErrBackOff(ErrNotConnected(), std::chrono::seconds(3)));
  const component::BackOff* b = component::AsBackOff(backoff);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->Wait, std::chrono::seconds(3));
  EXPECT_TRUE(vt::core::Is(backoff, component::ErrNotConnected()));

  MessageBatch batch = {Message("a"), Message("b"), Message("c")};
  BatchError berr(batch, Error("general"));
  // The batch has indexes 0 to 2, so a failure reported for index 3 is ignored and the count stays
  // at zero.
  berr.Failed(3, Error("outside"));
  EXPECT_EQ(berr.IndexedErrors(), 0u);
  std::vector<std::string> walked;
  berr.WalkMessages([&](int64_t i, const Message& m, const Error& e) {
    walked.push_back(std::to_string(i) + std::string(m.AsBytes()) + e.message());
    return true;
  });
  // With no message marked as failed, the general error applies to each of them.
  EXPECT_THAT(walked, ElementsAre("0ageneral", "1bgeneral", "2cgeneral"));
  berr.Failed(1, Error("one"));
  walked.clear();
  berr.WalkMessages([&](int64_t i, const Message&, const Error& e) {
    walked.push_back(std::to_string(i) + e.message());
    return true;
  });
  // Once a single message is marked, the others count as delivered: indexes 0 and 2 now carry an
  // empty error instead of the general one.
  EXPECT_THAT(walked, ElementsAre("0", "1one", "2"));
  // Into the runtime and back out again.
  Error internal = publicToInternalErr(vt::core::Errorf("write: %w", berr.ToError()));
  EXPECT_NE(vt::core::As<batch::Error>(internal), nullptr);
  // The batch error is found below the added wrapping, and what comes back is the batch error
  // itself, so its message is "general" without either prefix. The failure recorded for index 1
  // survives both crossings.
  Error out = toPublicBatchError(vt::core::Errorf("wrapped: %w", internal));
  ASSERT_TRUE(AsBatchError(out).has_value());
  EXPECT_EQ(out.message(), "general");
  EXPECT_EQ(AsBatchError(out)->IndexedErrors(), 1u);
  EXPECT_TRUE(toPublicBatchError(plain).SameAs(plain));
}

TEST(Errors, WalkWithBatchedErrors) {
  MessageBatch one = {Message("a")};
  Error mine("mine");
  // For a single message the callback's error is returned as it is; a batch error would add
  // nothing.
  EXPECT_TRUE(
      WalkWithBatchedErrors(one, [&](int64_t, const Message&) { return mine; }).SameAs(mine));
  MessageBatch three = {Message("a"), Message("b"), Message("c")};
  // Messages 0 and 2 fail while 1 succeeds, giving two indexed errors. The batch's general text is
  // that of the first failure, "bad 0".
  Error err = WalkWithBatchedErrors(three, [](int64_t i, const Message&) {
    return i == 1 ? Error() : vt::core::Errorf("bad %v", i);
  });
  std::optional<BatchError> b = AsBatchError(err);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->IndexedErrors(), 2u);
  EXPECT_EQ(b->Text(), "bad 0");
  std::vector<int64_t> visited;
  // A lost connection ends the walk: index 2 isn't visited, and the error comes back itself and
  // not as a batch error, so the caller can recognise it and reconnect.
  err = WalkWithBatchedErrors(three, [&](int64_t i, const Message&) {
    visited.push_back(i);
    return i == 1 ? ErrNotConnected() : Error();
  });
  EXPECT_TRUE(err.SameAs(ErrNotConnected()));
  EXPECT_THAT(visited, ElementsAre(0, 1));
}

TEST(Messages, CopiesAndIndexes) {
  Message m("{}");
  m.MetaSet("k", "v");
  // The copy has its own metadata, so changing k in it leaves the original's value alone. Setting
  // a key to the empty string removes it, as the second result of MetaGet shows.
  Message c = m.Copy();
  c.MetaSet("k", "changed");
  c.MetaSet("gone", "");
  EXPECT_EQ(m.MetaGet("k").first, "v");
  EXPECT_EQ(c.MetaGet("k").first, "changed");
  c.MetaSet("k", "");
  EXPECT_FALSE(c.MetaGet("k").second);
  // Unlike Copy, WithContext gives a message that shares its content with the original, so bytes
  // set through w are seen through m.
  Message w = m.WithContext(Context::Background());
  w.SetBytes("shared");
  EXPECT_EQ(m.AsBytes(), "shared");

  MessageBatch b = {Message("a"), Message("b"), Message("c")};
  Indexer idx(b);
  // The index stays with a message through Copy. In this batch c comes first and a second, yet
  // they are still found at 2 and 0, their places in the indexed batch; a message that wasn't part
  // of it gives -1.
  MessageBatch reordered = {b[2].Copy(), b[0].Copy()};
  EXPECT_EQ(idx.IndexOf(reordered[0]), 2);
  EXPECT_EQ(idx.IndexOf(reordered[1]), 0);
  EXPECT_EQ(idx.IndexOf(Message("other")), -1);
  BatchError berr(reordered, Error("x"));
  // The index given to Failed refers to the error's own batch, so 0 marks c. The walk follows that
  // batch's order but reports the indexer's positions: 2 for c with its error, then 0 for a with
  // none.
  berr.Failed(0, Error("first"));
  std::vector<std::string> walked;
  berr.WalkMessagesIndexedBy(idx, [&](int64_t i, const Message& src, const Error& e) {
    walked.push_back(std::to_string(i) + std::string(src.AsBytes()) + e.message());
    return true;
  });
  EXPECT_THAT(walked, ElementsAre("2cfirst", "0a"));
}

}  // namespace
}  // namespace morva::pub::service
