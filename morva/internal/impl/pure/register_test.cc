/*
 * Checks the registered components from the outside: configurations are read by name, built
 * through a mock manager or the stream builder, and then run or expected to fail. The RegisterTest
 * fixture shares the global environment among its tests, while the RegisterThroughPlugins tests
 * each fill a new registry through the plug-in overload. Expected error texts include the prefix
 * added around a constructor's own message.
 */
#include "morva/internal/impl/pure/register.h"

#include <algorithm>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "morva/internal/component/buffer/config.h"
#include "morva/internal/component/input/config.h"
#include "morva/internal/component/output/config.h"
#include "morva/internal/component/output/test_util.h"
#include "morva/internal/component/processor/config.h"
#include "morva/internal/component/test_util.h"
#include "morva/internal/component/tracer/config.h"
#include "morva/internal/impl/pure/processor_mapping.h"
#include "morva/internal/impl/pure/test_util.h"
#include "morva/internal/manager/mock/manager.h"
#include "morva/public/service/interop.h"
#include "morva/public/service/stream.h"
#include "morva/public/service/testplugins/plugins.h"
#include "pkg/core/executor.h"

namespace morva::impl::pure {
namespace {

using component::testing::Ack;
using component::testing::Take;
using component::testing::Text;
using testing::JSON;
using vt::core::Error;

// Registration happens once for the suite, whereas each test gets its own mock manager, since
// gtest constructs a new fixture object per test.
class RegisterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    (void)testing::Env();
    // The function-local static registers just once even if the suite is set up again in the same
    // process, for instance when the tests are repeated. The global environment outlasts the
    // suite, so a second run would add the same names to it again.
    static const Error registered = RegisterPure(*bundle::GlobalEnvironment());
    ASSERT_FALSE(registered) << registered.message();
  }
  manager::mock::ManagerPtr mgr = manager::mock::NewManager();
};

// Covers both the input and the processors listed beside it. The generator numbers its messages
// and the attached mutation multiplies by ten, so the second message must read {"id":2,"seen":20}.
TEST_F(RegisterTest, GenerateRunsWithItsOwnProcessors) {
  auto conf = component::input::FromAny(
      *bundle::GlobalEnvironment(),
      JSON(R"j({"generate":{"mapping":"root.id = count(\"registered\")","interval":"",)j"
           R"j("count":3},"processors":[{"mutation":"root.seen = this.id * 10"}]})j"));
  ASSERT_TRUE(conf.ok()) << conf.error().message();
  auto in = mgr->NewInput(*conf);
  ASSERT_TRUE(in.ok()) << in.error().message();
  for (int i = 1; i <= 3; ++i) {
    auto t = Take((*in)->TransactionChan());
    ASSERT_TRUE(t.ok()) << t.error().message();
    EXPECT_EQ(Text(t->Payload.At(0)),
              "{\"id\":" + std::to_string(i) + ",\"seen\":" + std::to_string(i * 10) + "}");
    // Each message is acknowledged before the next is taken, and the returned error must be empty.
    EXPECT_FALSE(Ack(*t, Error()));
  }
  // With count at 3 a fourth take has to fail, after which the input must close without being told
  // to.
  EXPECT_FALSE(Take((*in)->TransactionChan()).ok());
  EXPECT_FALSE(component::testing::WaitClosed(**in));
}

// Reading the configuration succeeds even with a batch_size of 0; the refusal comes from the
// constructor. This shows that its message passes through the plug-in wrapping intact, with the
// manager's prefix in front.
TEST_F(RegisterTest, ConstructorFailuresNameTheComponent) {
  auto conf = component::input::FromAny(
      *bundle::GlobalEnvironment(), JSON(R"({"generate":{"mapping":"root = 1","batch_size":0}})"));
  ASSERT_TRUE(conf.ok()) << conf.error().message();
  auto in = mgr->NewInput(*conf);
  ASSERT_FALSE(in.ok());
  EXPECT_EQ(in.error().message(),
            "failed to init input <no label>: batch_size must be at least 1, got 0");
}

// One message carries an error and the other does not. The first must be refused with its error in
// the text, and the second must reach the `drop` child and be acknowledged as ok.
TEST_F(RegisterTest, RejectErroredWrapsItsChild) {
  auto conf = component::output::FromAny(*bundle::GlobalEnvironment(),
                                         JSON(R"({"reject_errored":{"drop":{}}})"));
  ASSERT_TRUE(conf.ok()) << conf.error().message();
  auto out = mgr->NewOutput(*conf);
  ASSERT_TRUE(out.ok()) << out.error().message();
  auto q = std::make_shared<component::TransactionQueue>(0);
  ASSERT_FALSE((*out)->Consume(q));
  component::output::testing::AckRecorder acks;
  message::Transaction bad = acks.Make("bad", {"x"});
  // The error is set on the message inside the transaction before it is sent, as if an earlier
  // processor had failed on it.
  bad.Payload.Get(0).ErrorSet(Error("boom"));
  component::testing::Harness h;
  h.Send(q, bad);
  h.Send(q, acks.Make("good", {"y"}));
  // Acknowledgements arrive asynchronously, so the test waits for both before comparing the list,
  // which also fixes their order.
  ASSERT_TRUE(component::testing::Eventually([&] { return acks.Count() == 2; }));
  EXPECT_EQ(acks.Acks(),
            (std::vector<std::string>{"bad:rejecting due to failed processing: boom", "good:ok"}));
  // Closing the queue tells the output that no more transactions will come; the wait for it to
  // close depends on this.
  q->Close();
  EXPECT_FALSE(component::testing::WaitClosed(**out));
}

TEST_F(RegisterTest, TheNoneComponents) {
  const bundle::Environment& env = *bundle::GlobalEnvironment();
  auto buf = component::buffer::FromAny(env, JSON(R"({"none":{}})"));
  ASSERT_TRUE(buf.ok()) << buf.error().message();
  // The configuration is accepted but building must fail, as the registered factory returns only
  // an error.
  auto built = env.buffers->Init(*buf, mgr);
  ASSERT_FALSE(built.ok());
  EXPECT_EQ(built.error().message(), "failed to init buffer <no label>: not implemented");
  // Names are exact: "None" is no buffer at all.
  component::buffer::Config other = *buf;
  // Only the type is changed on the copy, so the different error shows that the lookup is
  // sensitive to case and does not get as far as a factory.
  other.Type = "None";
  EXPECT_EQ(env.buffers->Init(other, mgr).error().message(),
            "buffer type of 'None' was not recognised");
  auto tr = component::tracer::FromAny(env, JSON(R"({"none":{}})"));
  ASSERT_TRUE(tr.ok());
  EXPECT_TRUE(env.tracers->Init(*tr, mgr).ok());
  component::metrics::Config mc;
  mc.Type = "none";
  auto m = env.metrics->Init(mc, mgr);
  ASSERT_TRUE(m.ok());
  // The exporter is built, yet it offers no handler to serve.
  EXPECT_EQ((*m)->HandlerFunc(), nullptr);
}

// The processors registered through the plug-in API fail to build with the texts their own
// constructors give.
TEST_F(RegisterTest, MappingParseFailuresReadAsTheProcessorsOwn) {
  using Ctor = vt::core::Result<component::processor::V1Ptr> (*)(
      const docs::ParsedConfig&, component::ObservabilityPtr, const tarquish::Environment&);
  const std::pair<std::string, Ctor> procs[] = {{"mapping", NewMappingProcessor},
                                                {"mutation", NewMutationProcessor},
                                                {"tarquish", NewTarquishProcessor}};
  for (const auto& entry : procs) {
    const std::string& name = entry.first;
    SCOPED_TRACE(name);
    // The constructor is called directly to obtain the expected text, so the test does not repeat
    // the parser's wording. The escaped newline in the JSON below decodes to the same two-line
    // mapping.
    auto own =
        entry.second(docs::ParsedConfig(value::Value::String("root = \nwat")), mgr, testing::Env());
    ASSERT_FALSE(own.ok());
    auto conf = component::processor::FromAny(*bundle::GlobalEnvironment(),
                                              JSON("{\"" + name + "\":\"root = \\nwat\"}"));
    ASSERT_TRUE(conf.ok()) << conf.error().message();
    auto built = mgr->NewProcessor(*conf);
    ASSERT_FALSE(built.ok());
    EXPECT_EQ(built.error().message(),
              "failed to init processor <no label>: " + own.error().message());
  }
}

// generate, mapping and drop registered into a plug-in environment run in a stream the public
// builder makes: every generated message is mapped, and drop acknowledges each (the input ends
// only once its messages are acknowledged).
TEST(RegisterThroughPlugins, GenerateMappingAndDropRunThroughTheStreamBuilder) {
  (void)testing::Env();
  // A new registry keeps this test apart from the global one, so what it finds was registered
  // through the plug-in overload.
  bundle::EnvironmentPtr reg = bundle::Environment::New();
  auto env = std::make_shared<pub::service::Environment>(pub::service::EnvironmentOver(*reg));
  ASSERT_FALSE(RegisterPure(*env));
  // Supplies the `test_collect` output, which records what it is given under the name "moved".
  ASSERT_FALSE(pub::service::testplugins::RegisterAll(*env));
  const std::string input =
      "input:\n"
      "  generate:\n"
      "    mapping: 'root.id = count(\"plugin_builder\")'\n"
      "    interval: ''\n"
      "    count: 3\n"
      "pipeline:\n"
      "  processors:\n"
      "    - mapping: 'root = \"n\" + (this.id * 10).string()'\n";
  // The same input and pipeline run twice. The first run shows what was written, and the second
  // shows that a stream ending in `drop` finishes.
  const std::string outputs[] = {"  test_collect:\n    record: moved\n", "  drop: {}\n"};
  for (const std::string& output : outputs) {
    SCOPED_TRACE(output);
    pub::service::StreamBuilder b(env);
    ASSERT_FALSE(b.SetYAML(input + "output:\n" + output));
    auto s = vt::core::RunSync(b.Build());
    ASSERT_TRUE(s.ok()) << s.error().message();
    // Run returning without an error means that the stream ended by itself after its three
    // messages.
    EXPECT_FALSE(vt::core::RunSync((*s)->Run(vt::core::Context::Background())));
  }
  std::shared_ptr<pub::service::testplugins::Record> rec =
      pub::service::testplugins::RecordFor("moved");
  // The pipeline's threads may hand the three on in any order.
  std::vector<std::string> written = rec->written;
  std::sort(written.begin(), written.end());
  // Ids 1, 2 and 3 times ten, as strings after the "n", give n10, n20 and n30. Sorting as text
  // keeps that order because all have the same length.
  EXPECT_EQ(written, (std::vector<std::string>{"n10", "n20", "n30"}));
  // Only the first of the two streams used this output, hence a single close.
  EXPECT_EQ(rec->outputCloses.load(), 1);
}

// The linter runs the rule of `catch` on its list and again on each item: a `catch` with
// children is accepted, and one holding a `try` is refused with the rule's own text.
TEST(RegisterThroughPlugins, CatchListsAreLintedAsLists) {
  (void)testing::Env();
  bundle::EnvironmentPtr reg = bundle::Environment::New();
  auto env = std::make_shared<pub::service::Environment>(pub::service::EnvironmentOver(*reg));
  ASSERT_FALSE(RegisterPure(*env));
  const std::string head =
      "input:\n"
      "  generate:\n"
      "    mapping: 'root = {}'\n"
      "    interval: ''\n"
      "    count: 2\n"
      "pipeline:\n"
      "  processors:\n"
      "    - mapping: 'root = throw(\"failed\")'\n";
  const std::string tail = "output:\n  drop: {}\n";
  {
    pub::service::StreamBuilder b(env);
    // Two children make the value a real list with more than one item, which the linter must
    // accept.
    vt::core::Error err = b.SetYAML(head +
                                    "    - catch:\n"
                                    "        - mapping: 'root = \"fixed\"'\n"
                                    "        - mutation: 'root.n = 1'\n" +
                                    tail);
    ASSERT_FALSE(err) << err.message();
    auto s = vt::core::RunSync(b.Build());
    ASSERT_TRUE(s.ok()) << s.error().message();
    // Every message fails in the first mapping, yet the stream as a whole must end without an
    // error. What the messages contain is not checked.
    EXPECT_FALSE(vt::core::RunSync((*s)->Run(vt::core::Context::Background())));
  }
  // The same processor written in two ways, by its key and by its type field; the rule has to
  // recognise both.
  for (const std::string& nested : {std::string("        - try:\n            - noop: {}\n"),
                                    std::string("        - type: try\n")}) {
    SCOPED_TRACE(nested);
    pub::service::StreamBuilder b(env);
    vt::core::Error err = b.SetYAML(head + "    - catch:\n" + nested + tail);
    ASSERT_TRUE(err);
    EXPECT_NE(err.message().find("'catch' block contains a 'try' block which will never execute"),
              std::string::npos)
        << err.message();
    // A single item is not an array, so running the list rule on it could add a type error. That
    // text must not show up beside the real refusal.
    EXPECT_EQ(err.message().find("expected array value"), std::string::npos) << err.message();
  }
}

}  // namespace
}  // namespace morva::impl::pure
