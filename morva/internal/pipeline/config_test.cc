/*
 * Builds pipelines from hand-made configurations and checks the layer chosen, the path each
 * processor is built under, how maps and YAML are read, and where an input's or output's own
 * pipeline lands among given ones. Each test makes a World, whose registry holds two test
 * processors and whose handle resolves types through it. Pipelines that should work are driven end
 * to end by RunOne, which sends one message, acknowledges the result and shuts the pipeline down.
 * The test processors report back into their World, so it is declared first in a test and outlives
 * the pipelines.
 */
#include "morva/internal/pipeline/config.h"

#include <gtest/gtest.h>

#include <atomic>

#include "morva/internal/component/input/processors/append.h"
#include "morva/internal/component/output/processors/append.h"
#include "morva/internal/component/test_util.h"
#include "morva/internal/manager/mock/manager.h"
#include "morva/internal/manager/type.h"
#include "morva/internal/pipeline/pool.h"
#include "morva/internal/pipeline/processor.h"
#include "morva/internal/yaml/value.h"
#include "morva/internal/yaml/yaml.h"

namespace morva::pipeline {
namespace {

using component::testing::Msgs;
using component::testing::Text;
using component::testing::Upstream;
using vt::core::Context;
using vt::core::Error;
using vt::core::Result;
using vt::core::RunSync;

// A registry with the processor "tag", which appends "-<label>" to every message and notes the
// path its handle was scoped to.
struct World {
  // The member initialisers have cloned env before this body runs, so both types are registered
  // before the manager is made over that registry. Both constructors capture this, so a World must
  // stay at the address where it was made.
  World() {
    docs::ComponentSpec spec;
    spec.Name = "tag";
    (void)env->processors->Add(
        [this](const component::processor::Config& c,
               bundle::NewManagementPtr mgr) -> Result<component::processor::V1Ptr> {
          // A handle scoped to "pipeline", "processors" and "0" gives
          // "root.pipeline.processors.0"; the label follows after a space when the path is noted.
          std::string path = "root";
          for (const auto& s : mgr->Path()) path += "." + s;
          {
            // Held for the append alone. Tests read the list without the lock, once the build that
            // fills it has returned.
            std::lock_guard lock(mu);
            paths.push_back(path + " " + mgr->Label());
          }
          // Copied out of the configuration, because the processor runs after this call, when the
          // reference c may no longer be valid.
          std::string suffix = "-" + c.Label;
          return component::processor::V1Ptr(std::make_shared<manager::mock::Processor>(
              [suffix](message::Batch b) -> Result<std::vector<message::Batch>> {
                // New parts are made from the text alone, so nothing else attached to a message is
                // carried over; the number and order of messages stay the same.
                std::vector<message::Part> parts;
                for (size_t i = 0; i < b.Len(); ++i) {
                  parts.emplace_back(value::Bytes(Text(b.At(i)) + suffix));
                }
                return std::vector<message::Batch>{message::Batch(std::move(parts))};
              }));
        },
        spec);
    docs::ComponentSpec counted;
    counted.Name = "counted";
    (void)env->processors->Add(
        [this](const component::processor::Config&,
               bundle::NewManagementPtr) -> Result<component::processor::V1Ptr> {
          return component::processor::V1Ptr(std::make_shared<Counted>(this));
        },
        counted);
    Result<manager::TypePtr> m = RunSync(manager::New({}, {manager::OptSetEnvironment(env)}));
    mgr = *m;
  }

  // Passes batches on and counts its closes.
  class Counted final : public component::processor::V1 {
   public:
    explicit Counted(World* w) : w_(w) {}
    vt::core::Task<Error> Close(Context) override {
      w_->closes++;
      co_return Error();
    }
    vt::core::Task<Result<std::vector<message::Batch>>> ProcessBatch(Context,
                                                                     message::Batch b) override {
      co_return std::vector<message::Batch>{std::move(b)};
    }

   private:
    World* w_;
  };

  bundle::EnvironmentPtr env = bundle::GlobalEnvironment()->Clone();
  bundle::NewManagementPtr mgr;
  std::mutex mu;
  std::vector<std::string> paths;
  // Atomic because a test polls it while closes may still be running on another thread.
  std::atomic<int> closes{0};
};

// Sets just the type and the label. A type the registry does not hold, such as "nope", gives a
// configuration whose build fails.
component::processor::Config Tag(std::string label, std::string type = "tag") {
  component::processor::Config c;
  c.Type = std::move(type);
  c.Label = std::move(label);
  return c;
}

// One message through the pipeline; its text at the far end.
std::string RunOne(const component::processor::PipelinePtr& p, const std::string& text) {
  // The queue is closed further down, so a pipeline can go through this helper once and is
  // finished afterwards.
  auto in = std::make_shared<component::TransactionQueue>(0);
  EXPECT_FALSE(p->Consume(in));
  Upstream up;
  // Sent from a second thread, so that this one is free to take the result while the send may
  // still be waiting.
  std::thread sender([&] { (void)RunSync(in->Send(Context(), up.Make({text}))); });
  Result<message::Transaction> got = component::testing::Take(p->TransactionChan());
  // Joined before the early return below, since destroying a joinable std::thread terminates the
  // program.
  sender.join();
  if (!got.ok()) return got.error().message();
  std::string out = Text(got->Payload.At(0));
  EXPECT_FALSE(component::testing::Ack(*got, Error()));
  // Closing the queue is what lets the pipeline run out of input and end, so it has to come before
  // the wait.
  in->Close();
  EXPECT_FALSE(component::testing::WaitClosed(*p));
  // Answers are looked up by the text as sent, "x" and not "x-a-b". One entry means the
  // acknowledgement above reached the sender once.
  EXPECT_EQ(up.Acks(text).size(), 1u);
  return out;
}

TEST(PipelineNewTest, BuildsProcessorsUnderTheirPathsAndPicksTheLayer) {
  World w;
  Config conf;
  conf.Threads = 1;
  conf.Processors = {Tag("a"), Tag("b")};
  // The handle is scoped to "pipeline" here, as a stream would do; New adds "processors" and the
  // position itself.
  Result<component::processor::PipelinePtr> p = New(conf, w.mgr->IntoPath({"pipeline"}));
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_NE(dynamic_cast<Processor*>(p->get()), nullptr);
  EXPECT_EQ(w.paths, (std::vector<std::string>{"root.pipeline.processors.0 a",
                                               "root.pipeline.processors.1 b"}));
  EXPECT_EQ(RunOne(*p, "x"), "x-a-b");

  // 0 and -1 both ask for one thread per logical processor. They must give a pool even on a
  // machine with a single one, where the thread count alone would not tell the layers apart.
  for (int64_t threads : {0, -1, 3}) {
    conf.Threads = threads;
    Result<component::processor::PipelinePtr> pool = New(conf, w.mgr);
    ASSERT_TRUE(pool.ok());
    EXPECT_NE(dynamic_cast<Pool*>(pool->get()), nullptr) << threads;
    EXPECT_EQ(RunOne(*pool, "y"), "y-a-b");
  }

  // Threads is still 3 from the loop. The first processor builds, the second does not, and its
  // error arrives without the processor being named around it.
  conf.Processors = {Tag("a"), Tag("", "nope")};
  EXPECT_EQ(New(conf, w.mgr).error().message(), "processor type of 'nope' was not recognised");
}

// Each thread costs memory up front: a count beyond any use is refused rather than allocated.
TEST(PipelineNewTest, AThreadCountBeyondTheLimitIsRefused) {
  World w;
  Config conf;
  conf.Processors = {Tag("", "counted")};
  // The second value does not fit in 32 bits: its low 32 bits are all zero, so narrowing it before
  // the check would turn it into 0, a valid request for the default pool.
  for (int64_t threads : {int64_t{2000000000}, int64_t{1} << 40}) {
    conf.Threads = threads;
    Result<component::processor::PipelinePtr> p = New(conf, w.mgr);
    ASSERT_FALSE(p.ok()) << threads;
    EXPECT_EQ(p.error().message(),
              "pipeline threads of " + std::to_string(threads) + " exceed the limit of 65536");
  }
  conf.Threads = 64;
  Result<component::processor::PipelinePtr> p = New(conf, w.mgr);
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_EQ(dynamic_cast<Pool*>(p->get())->Workers(), 64u);
}

// No pipeline is made, so nothing else would ever close the processors built before the one that
// failed.
TEST(PipelineNewTest, AFailedBuildClosesTheProcessorsAlreadyBuilt) {
  World w;
  for (int64_t threads : {1, 3}) {
    SCOPED_TRACE(threads);
    // The World is shared by both rounds, so the count starts again for the single-thread layer
    // and for the pool.
    w.closes = 0;
    Config conf;
    conf.Threads = threads;
    conf.Processors = {Tag("", "counted"), Tag("", "counted"), Tag("", "nope")};
    EXPECT_EQ(New(conf, w.mgr).error().message(), "processor type of 'nope' was not recognised");
    // Two closes are expected from three entries, as "nope" never became a processor. The count is
    // polled rather than read once, so closes may finish after New returns.
    EXPECT_TRUE(component::testing::Eventually([&] { return w.closes.load() == 2; }))
        << w.closes.load();
  }
}

// Wrapping the node as a value makes FromAny take its YAML branch, which is stricter than the map
// branch; a parse failure is returned as it is.
Result<Config> FromYAMLText(const docs::Provider& p, const std::string& text) {
  Result<yaml::NodePtr> node = yaml::Parse(text);
  if (!node.ok()) return node.error();
  return pipeline::FromAny(p, yaml::NodeValue(*node));
}

TEST(PipelineFromAnyTest, MapAndYAMLForms) {
  World w;
  value::Object tagged;
  // The processor is given in the short form {tag: {}}, where the key names the type.
  tagged.insert_or_assign(value::Bytes("tag"), value::Value::MakeObject());
  value::Array list;
  list.push_back(value::Value::MakeObject(tagged));
  value::Object m;
  m.insert_or_assign(value::Bytes("threads"), value::Value::Int(3));
  m.insert_or_assign(value::Bytes("processors"), value::Value::MakeArray(list));
  Result<Config> fromMap = pipeline::FromAny(*w.env, value::Value::MakeObject(m));
  ASSERT_TRUE(fromMap.ok()) << fromMap.error().message();
  EXPECT_EQ(fromMap->Threads, 3);
  ASSERT_EQ(fromMap->Processors.size(), 1u);
  EXPECT_EQ(fromMap->Processors[0].Type, "tag");

  // A mapping where the list belongs: no processors from a map, an error from YAML.
  value::Object bad;
  bad.insert_or_assign(value::Bytes("processors"), value::Value::MakeObject(tagged));
  Result<Config> lenient = pipeline::FromAny(*w.env, value::Value::MakeObject(bad));
  ASSERT_TRUE(lenient.ok());
  EXPECT_EQ(lenient->Threads, -1);
  EXPECT_TRUE(lenient->Processors.empty());
  // The value of "processors" is a mapping that starts at its first key, on the third line of the
  // text; 4 is the node kind of a mapping.
  EXPECT_EQ(FromYAMLText(*w.env, "threads: 2\nprocessors:\n  tag: {}\n").error().message(),
            "line 3: expected array value, got 4");

  // Both spellings of a processor are read: the type as the key, and the type under "type".
  Result<Config> fromYAML = FromYAMLText(*w.env, "processors:\n  - tag: {}\n  - type: tag\n");
  ASSERT_TRUE(fromYAML.ok()) << fromYAML.error().message();
  EXPECT_EQ(fromYAML->Threads, -1);
  EXPECT_EQ(fromYAML->Processors.size(), 2u);
  EXPECT_FALSE(FromYAMLText(*w.env, "threads: many\n").ok());
  // rfind with position 0 can match at the start alone, so this checks the prefix and leaves the
  // type name at the end open.
  EXPECT_EQ(pipeline::FromAny(*w.env, value::Value::String("x"))
                .error()
                .message()
                .rfind("unexpected value, expected object, got ", 0),
            0u);
}

TEST(AppendFromConfigTest, InputsPutTheirOwnPipelineFirstAndOutputsLast) {
  World w;
  // Stands for a pipeline supplied by the caller; with no processors it is told apart by its
  // position in the list.
  component::processor::PipelineConstructorFunc given = []() {
    return Result<component::processor::PipelinePtr>(NewProcessor({}));
  };
  component::input::Config in;
  EXPECT_EQ(component::input::processors::AppendFromConfig(in, w.mgr, {given}).size(), 1u);
  in.Processors = {Tag("a")};
  bundle::PipelineConstructors ins =
      component::input::processors::AppendFromConfig(in, w.mgr->IntoPath({"input"}), {given});
  ASSERT_EQ(ins.size(), 2u);
  // The list holds constructors, so the input's processors are built by this call, and the last
  // noted path is theirs.
  Result<component::processor::PipelinePtr> first = ins[0]();
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(RunOne(*first, "i"), "i-a");
  EXPECT_EQ(w.paths.back(), "root.input.processors.0 a");

  component::output::Config out;
  out.Processors = {Tag("b")};
  bundle::PipelineConstructors outs =
      component::output::processors::AppendFromConfig(out, w.mgr->IntoPath({"output"}), {given});
  ASSERT_EQ(outs.size(), 2u);
  Result<component::processor::PipelinePtr> last = outs[1]();
  ASSERT_TRUE(last.ok());
  EXPECT_EQ(RunOne(*last, "o"), "o-b");
  EXPECT_EQ(w.paths.back(), "root.output.processors.0 b");

  // Failures: named for inputs, unchanged for outputs.
  in.Processors = {Tag("", "nope")};
  out.Processors = {Tag("", "nope")};
  // AppendFromConfig has no way to return an error itself; the failure appears when the
  // constructor is called.
  EXPECT_EQ(component::input::processors::AppendFromConfig(in, w.mgr)[0]().error().message(),
            "failed to create processor 'nope': processor type of 'nope' was not recognised");
  EXPECT_EQ(component::output::processors::AppendFromConfig(out, w.mgr)[0]().error().message(),
            "processor type of 'nope' was not recognised");
}

}  // namespace
}  // namespace morva::pipeline
