/*
 * Tests the resource manager against a clone of the component registry in which small test doubles
 * stand in for real components. A World registers those doubles, builds a manager from a
 * ResourceConfig, and records what was constructed, closed and written, so a test drives the
 * manager through RunSync and then reads the World back. Time is simulated where a timer matters:
 * the test waits until the World's clock has a pending timer and then advances it. A World must
 * outlive its manager, because the registered constructors and the caches hold raw pointers to it.
 */
#include "morva/internal/manager/type.h"

#include <gtest/gtest.h>

#include <future>

#include "morva/internal/component/metrics/local.h"
#include "morva/internal/component/output/async_writer.h"
#include "morva/internal/component/output/test_util.h"
#include "morva/internal/component/test_util.h"
#include "morva/internal/filepath/ifs/fs.h"
#include "morva/internal/log/logger.h"
#include "morva/internal/manager/mock/manager.h"
#include "morva/internal/manager/wrappers.h"
#include "morva/internal/tarquish/testutil/language.h"
#include "pkg/core/executor.h"
#include "pkg/instrumentation/trace/trace.h"
#include "pkg/xsync/wait.h"

namespace morva::manager {
namespace {

using component::testing::Eventually;
using component::testing::Msgs;
using component::testing::Text;
using component::testing::Upstream;
using vt::core::Context;
using vt::core::Error;
using vt::core::Result;
using vt::core::RunSync;
using vt::core::Task;

// Test-only components registered into a clone of the global registry; the world records what
// they were built with and what happened to them.
struct World {
  // The member initialisers have run by now, so env, although declared further down, is already
  // cloned. The lambdas capture this, which ties the entries they add to env to the lifetime of
  // this World.
  World() {
    env->inputs->Add(
        [this](const component::input::Config& c,
               bundle::NewManagementPtr mgr) -> Result<component::input::StreamedPtr> {
          Note("input", c.Label, *mgr);
          auto in = std::make_shared<mock::Input>();
          // Locked after Note has returned, because Note takes the same non-recursive mutex.
          std::lock_guard lock(mu);
          inputs.push_back(in);
          return component::input::StreamedPtr(in);
        },
        Spec("fed"));
    env->inputs->Add(LookBack(), Spec("look_back"));
    env->inputs->Add(
        [this](const component::input::Config& c,
               bundle::NewManagementPtr mgr) -> Result<component::input::StreamedPtr> {
          Note("input", c.Label, *mgr);
          // Fails after the attempt is recorded. The bare text lets a test see what the manager
          // puts in front of a constructor's own error.
          return Error("boom");
        },
        Spec("broken_in"));
    env->caches->Add(
        [this](const component::cache::Config& c,
               bundle::NewManagementPtr mgr) -> Result<component::cache::V1Ptr> {
          Note("cache", c.Label, *mgr);
          // Counted through the handle passed in, so the exported counter name shows which label
          // and path that handle carries.
          mgr->Metrics()->GetCounter("built")->Incr(1);
          // The cache is named after the config label, not the name it is stored under. One stored
          // as "c" with label "c2" answers "me" with "c2" and counts its closes under "c2".
          return component::cache::V1Ptr(std::make_shared<CountingCache>(this, c.Label));
        },
        Spec("mem"));
    env->processors->Add(
        [this](const component::processor::Config& c,
               bundle::NewManagementPtr mgr) -> Result<component::processor::V1Ptr> {
          Note("processor", c.Label, *mgr);
          return component::processor::V1Ptr(std::make_shared<mock::Processor>(
              [](message::Batch b) -> Result<std::vector<message::Batch>> {
                return std::vector<message::Batch>{std::move(b)};
              }));
        },
        Spec("same"));
    env->rateLimits->Add(
        [this](const component::ratelimit::Config& c,
               bundle::NewManagementPtr mgr) -> Result<component::ratelimit::V1Ptr> {
          Note("rate limit", c.Label, *mgr);
          return component::ratelimit::V1Ptr(std::make_shared<mock::RateLimit>(
              [](const Context&) -> Result<vt::core::Duration> { return vt::core::Duration(0); }));
        },
        Spec("open"));
    env->outputs->Add(
        [this](const component::output::Config& c, bundle::NewManagementPtr mgr,
               bundle::PipelineConstructors) -> Result<component::output::StreamedPtr> {
          Note("output", c.Label, *mgr);
          auto sink = std::make_shared<component::output::testing::ScriptedSink>();
          {
            std::lock_guard lock(mu);
            // The World keeps a share of the sink, so a test can still ask for its writes and
            // closes once the manager has dropped the output. The order is build order: a
            // replacement output is the next index.
            sinks.push_back(sink);
          }
          return component::output::StreamedPtr(
              component::output::NewAsyncWriter("sink", 1, sink, mgr));
        },
        Spec("sink"));
    env->outputs->Add(
        [this](const component::output::Config& c, bundle::NewManagementPtr mgr,
               bundle::PipelineConstructors) -> Result<component::output::StreamedPtr> {
          Note("output", c.Label, *mgr);
          return component::output::StreamedPtr(std::make_shared<Stuck>());
        },
        Spec("stuck"));
  }

  static docs::ComponentSpec Spec(std::string name) {
    docs::ComponentSpec s;
    s.Name = std::move(name);
    return s;
  }

  // An input whose constructor looks for the resource "later" before building. Constructors do
  // not wait, so this test-only one runs the access to completion on another executor thread.
  bundle::InputSet::Constructor LookBack() {
    return [this](const component::input::Config& c,
                  bundle::NewManagementPtr mgr) -> Result<component::input::StreamedPtr> {
      Note("input", c.Label, *mgr);
      // The callback yields an empty Error, so an error text in look_back can come only from the
      // access itself.
      bundle::InputAccessFn fn = [](component::input::Streamed&) -> Task<Error> {
        return NoError();
      };
      Error access = RunSync(mgr->AccessInput(Context(), "later", fn));
      {
        std::lock_guard lock(mu);
        look_back = std::string(mgr->ProbeInput("later") ? "probe true, " : "probe false, ") +
                    access.message();
      }
      return component::input::StreamedPtr(std::make_shared<mock::Input>());
    };
  }

  static Task<Error> NoError() { co_return Error(); }

  // Records one line per constructor call, for example "cache c label=c path=/cache_resources".
  // The label is written twice, from the config and from the handle, so a handle scoped to the
  // wrong resource would show up.
  void Note(const std::string& kind, const std::string& label, const bundle::NewManagement& m) {
    std::string path;
    for (const auto& s : m.Path()) path += "/" + s;
    std::lock_guard lock(mu);
    built.push_back(kind + " " + label + " label=" + m.Label() + " path=" + path);
  }

  // A cache that counts its closes; a close fails while fail_close is set.
  class CountingCache final : public component::cache::V1 {
   public:
    CountingCache(World* w, std::string label) : w_(w), label_(std::move(label)) {}
    Task<Error> Add(Context, std::string, std::string, std::optional<vt::core::Duration>) override {
      co_return Error();
    }
    Task<Error> Close(Context) override {
      // No co_await happens while this is held, so the thread that locks the mutex is also the one
      // that unlocks it.
      std::lock_guard lock(w_->mu);
      // Returns before the count, so closes holds successful closes only: one failed close
      // followed by a good one reads as 1.
      if (w_->fail_close) co_return Error("still busy");
      w_->closes[label_]++;
      co_return Error();
    }
    Task<Error> Delete(Context, std::string) override { co_return Error(); }
    Task<Result<std::string>> Get(Context, std::string key) override {
      // The key "me" lets a test find out which instance it reached. Any other key is absent, even
      // after Set or Add, since neither stores anything.
      if (key == "me") co_return label_;
      co_return component::ErrKeyNotFound();
    }
    Task<Error> Set(Context, std::string, std::string, std::optional<vt::core::Duration>) override {
      co_return Error();
    }
    Task<Error> SetMulti(Context, std::map<std::string, component::cache::TTLItem>) override {
      co_return Error();
    }

   private:
    World* w_;
    std::string label_;
  };

  // An output that starts consuming and never takes anything; it stops when closed now.
  class Stuck final : public component::output::Streamed {
   public:
    component::ConnectionStatuses ConnectionStatus() const override { return {}; }
    // Reports success but never receives from the queue, so a write sent to this output finds no
    // taker.
    Error Consume(component::TransactionQueuePtr) override { return {}; }
    void TriggerCloseNow() override { closed_.Set(); }
    // The event is set by TriggerCloseNow alone, so a test using this output has to call that
    // before it waits for shutdown; a soft stop is not enough.
    Task<Error> WaitForClose(Context ctx) override {
      co_return co_await vt::xsync::AwaitEvent(closed_, std::move(ctx));
    }

   private:
    vt::core::Event closed_;
  };

  // The index is build order: 0 is the input from the config, 1 the one a later StoreInput built.
  // An index that was never built throws from at().
  std::shared_ptr<mock::Input> Input(size_t i) {
    std::lock_guard lock(mu);
    return inputs.at(i);
  }
  int Closes(const std::string& label) {
    std::lock_guard lock(mu);
    // The subscript inserts a zero for a label that was never closed, so such a label reads as 0.
    return closes[label];
  }

  // A private clone, so that the test types neither leak into the global registry nor collide with
  // those of another World.
  bundle::EnvironmentPtr env = bundle::GlobalEnvironment()->Clone();
  vt::core::FakeClock clock;
  // Declared after clock because members are initialised in declaration order and this one takes
  // the clock's address.
  std::shared_ptr<component::metrics::Local> local = component::metrics::NewLocal(&clock);
  // Held by the components when they write the records below, since they may run on executor
  // threads while the test thread carries on.
  std::mutex mu;
  std::vector<std::string> built;
  std::vector<std::shared_ptr<mock::Input>> inputs;
  std::vector<std::shared_ptr<component::output::testing::ScriptedSink>> sinks;
  std::map<std::string, int> closes;
  std::string look_back;
  bool fail_close = false;

  // Gives a fresh vector on each call, so a test can append options of its own; where two set the
  // same thing, the later one wins.
  std::vector<Option> Opts() {
    return {OptSetEnvironment(env), OptSetClock(&clock),
            OptSetMetrics(component::metrics::NewNamespaced(local))};
  }
  Result<TypePtr> Make(ResourceConfig conf) { return RunSync(New(std::move(conf), Opts())); }
};

template <class C>
C Conf(std::string type, std::string label) {
  C c;
  c.Type = std::move(type);
  c.Label = std::move(label);
  return c;
}
// Each of these is a pointer to a function template instance. The type comes first and the label
// second: In("fed", "a") is an input of type "fed" labelled "a".
auto In = Conf<component::input::Config>;
auto Out = Conf<component::output::Config>;
auto CacheConf = Conf<component::cache::Config>;
auto Proc = Conf<component::processor::Config>;
auto Limit = Conf<component::ratelimit::Config>;

// A manager over the world's registry with these resources; null, and a failure, when New fails.
TypePtr Build(World& w, ResourceConfig conf) {
  Result<TypePtr> m = w.Make(std::move(conf));
  // ASSERT_TRUE cannot be used in a function that returns a value, so callers have to assert on
  // the returned pointer before using it.
  EXPECT_TRUE(m.ok()) << (m.ok() ? "" : m.error().message());
  return m.ok() ? *m : nullptr;
}

ResourceConfig Inputs(std::vector<component::input::Config> in) {
  ResourceConfig c;
  c.ResourceInputs = std::move(in);
  return c;
}

ResourceConfig Outputs(std::vector<component::output::Config> out) {
  ResourceConfig c;
  c.ResourceOutputs = std::move(out);
  return c;
}

// Labels form one namespace over all kinds, and the whole config is checked before the first
// constructor runs. The check has its own order: with 'a' used by an input and a cache, the cache
// is reported, so inputs are reserved first, although caches are built before inputs.
TEST(ManagerNewTest, LabelsAreReservedAcrossKindsBeforeAnythingIsBuilt) {
  struct Case {
    std::string name;
    ResourceConfig conf;
    std::string err;
  };
  std::vector<Case> cases;
  {
    ResourceConfig c;
    c.ResourceInputs = {In("fed", "a")};
    c.ResourceCaches = {CacheConf("mem", "a")};
    cases.push_back({"cache after input", c,
                     "cache resource label 'a' collides with a previously defined resource"});
  }
  {
    ResourceConfig c;
    c.ResourceOutputs = {Out("sink", "p")};
    // The output is assigned first above, yet the error names the output: reservation follows a
    // fixed order of kinds, not the order in which the config was filled in.
    c.ResourceProcessors = {Proc("same", "p")};
    cases.push_back({"output after processor", c,
                     "output resource label 'p' collides with a previously defined resource"});
  }
  {
    ResourceConfig c;
    // This cache is valid by itself. It is here to show that a bad label in another kind keeps it
    // from being built as well.
    c.ResourceCaches = {CacheConf("mem", "c")};
    c.ResourceRateLimits = {Limit("open", "")};
    cases.push_back({"empty rate limit label", c, "rate limit resource has an empty label"});
  }
  {
    ResourceConfig c;
    c.ResourceInputs = {In("fed", "x"), In("fed", "x")};
    cases.push_back(
        {"same kind", c, "input resource label 'x' collides with a previously defined resource"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new World for each case, so that built holds nothing from the case before.
    World w;
    Result<TypePtr> m = w.Make(c.conf);
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error().message(), c.err);
    EXPECT_TRUE(w.built.empty());
  }
}

// The config is filled in with inputs first, but construction runs rate limits, caches,
// processors, inputs, outputs. A change to that order changes which resources a constructor can
// already reach.
TEST(ManagerNewTest, BuildsInKindOrderWithScopedHandles) {
  World w;
  ResourceConfig c;
  c.ResourceInputs = {In("fed", "i")};
  c.ResourceCaches = {CacheConf("mem", "c")};
  c.ResourceProcessors = {Proc("same", "p")};
  c.ResourceOutputs = {Out("sink", "o")};
  c.ResourceRateLimits = {Limit("open", "r")};
  Result<TypePtr> m = w.Make(c);
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(w.built, (std::vector<std::string>{
                         "rate limit r label=r path=/rate_limit_resources",
                         "cache c label=c path=/cache_resources",
                         "processor p label=p path=/processor_resources",
                         "input i label=i path=/input_resources",
                         "output o label=o path=/output_resources",
                     }));
  // The constructor's metrics carry its label and path.
  EXPECT_EQ(w.local->GetCounters()["built{label=\"c\",path=\"root.cache_resources\"}"], 1);
  (*m)->TriggerStopConsuming();
  // An Error tests true when it holds a failure, so this expects a clean shutdown. The stop
  // requested just before is needed, because the wait does not finish while the input and output
  // are still running.
  EXPECT_FALSE(RunSync((*m)->WaitForClose(Context())));
}

// Names are reserved before any constructor runs, so "later" already exists for a probe. Its input
// is built after "first", so an access made from the constructor of "first" finds nothing to hand
// out.
TEST(ManagerNewTest, ResourceListedLaterProbesTrueButCannotBeReachedYet) {
  World w;
  ResourceConfig c;
  c.ResourceInputs = {In("look_back", "first"), In("fed", "later")};
  Result<TypePtr> m = w.Make(c);
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(w.look_back, "probe true, unable to locate resource: later");
  (*m)->TriggerStopConsuming();
  EXPECT_FALSE(RunSync((*m)->WaitForClose(Context())));
}

TEST(ManagerNewTest, BuildFailureIsReturnedAnnotatedAndNoManager) {
  World w;
  ResourceConfig c;
  c.ResourceInputs = {In("broken_in", "bad")};
  Result<TypePtr> m = w.Make(c);
  ASSERT_FALSE(m.ok());
  // The manager adds the kind, the label and the dotted path in front of the constructor's "boom".
  EXPECT_EQ(m.error().message(), "failed to init input 'bad' path root.input_resources: boom");
}

// Nobody can reach the resources of a manager that was not made: those built before the failure
// are stopped and closed rather than left running.
TEST(ManagerNewTest, BuildFailureStopsWhatWasAlreadyBuilt) {
  World w;
  ResourceConfig c;
  c.ResourceInputs = {In("fed", "in")};
  c.ResourceCaches = {CacheConf("mem", "c")};
  // Outputs are built last and in list order, so when "nope" fails, the cache, the input and the
  // first sink already exist and have to be undone. An unknown type is reported without the
  // "failed to init" prefix that a constructor's own error gets.
  c.ResourceOutputs = {Out("sink", "o"), Out("nope", "bad")};
  Result<TypePtr> m = w.Make(c);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().message(), "output type of 'nope' was not recognised");
  EXPECT_FALSE(w.Input(0)->ConnectionStatus().AllActive());
  EXPECT_EQ(w.Closes("c"), 1);
  ASSERT_EQ(w.sinks.size(), 1u);
  EXPECT_EQ(w.sinks.at(0)->Closes(), 1);
}

// Keeps the paths only; the description and the handler are ignored, which is why the tests can
// pass a null handler.
class RecordingReg final : public APIReg {
 public:
  void RegisterEndpoint(const std::string& path, const std::string&, vt::xhttp::Handler) override {
    paths.push_back(path);
  }
  std::vector<std::string> paths;
};

TEST(ManagerScopeTest, EndpointsAreNamespacedByStream) {
  struct Case {
    std::string stream, path, want;
  };
  // The stream name is put in front first and the result is cleaned afterwards. "/s/a//b/./../c/"
  // loses the empty and "." segments and the final slash, and ".." removes "b", giving "/s/a/c".
  // In "/s/../../x" the first ".." removes "s" and the second has nothing left to remove, giving
  // "/x".
  std::vector<Case> cases = {
      {"", "/ready", "/ready"},
      {"s", "/ready", "/s/ready"},
      {"s", "a//b/./../c/", "/s/a/c"},
      {"s", "/../../x", "/x"},
  };
  for (const Case& c : cases) {
    auto reg = std::make_shared<RecordingReg>();
    World w;
    std::vector<Option> opts = w.Opts();
    opts.push_back(OptSetAPIReg(reg));
    Result<TypePtr> m = RunSync(New({}, opts));
    ASSERT_TRUE(m.ok());
    bundle::NewManagementPtr h = *m;
    if (!c.stream.empty()) h = h->ForStream(c.stream);
    // The extra path segment must not show in the endpoint: only the stream takes part in its
    // name.
    h->IntoPath({"deeper"})->RegisterEndpoint(c.path, "d", nullptr);
    EXPECT_EQ(reg->paths, std::vector<std::string>{c.want}) << c.stream << " " << c.path;
  }
  // The default registrar takes registrations and drops them.
  World w;
  Result<TypePtr> m = w.Make({});
  ASSERT_TRUE(m.ok());
  (*m)->ForStream("s")->RegisterEndpoint("/ready", "d", nullptr);
}

TEST(ManagerScopeTest, IntoPathExtendsACopyInDottedForm) {
  World w;
  Result<TypePtr> m = w.Make({});
  ASSERT_TRUE(m.ok());
  bundle::NewManagementPtr x = (*m)->IntoPath({"x"});
  // Two of the segments contain characters that matter in the dotted form. A dot would look like a
  // separator and is written "~1"; the tilde is written "~0" so that it cannot be mistaken for the
  // start of an escape. "b.c" becomes "b~1c" and "t~d" becomes "t~0d".
  bundle::NewManagementPtr deep = x->IntoPath({"a", "b.c", "t~d"});
  bundle::NewManagementPtr deeper = deep->IntoPath({"z"});
  // Checked after two further handles were derived from x: each derivation works on a copy, so the
  // parent keeps its own single segment.
  EXPECT_EQ(x->Path(), (std::vector<std::string>{"x"}));
  EXPECT_EQ(deep->Path(), (std::vector<std::string>{"x", "a", "b.c", "t~d"}));
  EXPECT_EQ(deeper->Path().size(), 5u);
  deep->ForStream("s")->Metrics()->GetCounter("hits")->Incr(1);
  EXPECT_EQ(w.local->GetCounters()["hits{path=\"root.x.a.b~1c.t~0d\",stream=\"s\"}"], 1);
}

TEST(ManagerScopeTest, OptionsReachTheirAccessors) {
  World w;
  auto logger = log::Noop();
  auto tracer = std::make_shared<vt::instrumentation::trace::RecordingTracerProvider>(
      vt::instrumentation::trace::RecordingTracerConfig{});
  // The deleter does nothing because ifs::OS() returns a reference to an object this pointer does
  // not own.
  auto fs = std::shared_ptr<ifs::FS>(&ifs::OS(), [](ifs::FS*) {});
  std::vector<Option> opts = w.Opts();
  opts.push_back(OptSetEngineVersion("v1.2.3"));
  opts.push_back(OptSetLogger(logger));
  opts.push_back(OptSetTracer(tracer));
  opts.push_back(OptSetFS(fs));
  opts.push_back(OptSetEngineVersion("v9"));  // a later option wins
  Result<TypePtr> m = RunSync(New({}, opts));
  ASSERT_TRUE(m.ok());
  bundle::NewManagementPtr h = (*m)->IntoPath({"x"});
  EXPECT_EQ(h->EngineVersion(), "v9");
  EXPECT_EQ(h->Tracer(), tracer);
  EXPECT_EQ(h->FS(), fs);
  EXPECT_EQ(h->Environment(), w.env);
  EXPECT_EQ((*m)->Logger(), logger);
  EXPECT_TRUE((*m)->GetDocs("fed", docs::TypeInput).has_value());
  // "fed" was registered as an input only, so the lookup depends on the kind as well as the name.
  EXPECT_FALSE((*m)->GetDocs("fed", docs::TypeOutput).has_value());
  EXPECT_FALSE(RunSync((*m)->CloseObservability(Context())));
  EXPECT_TRUE(tracer->IsShutdown());
}

TEST(ManagerScopeTest, AddedMetricsAndMappingsApplyToDerivedHandlesOnly) {
  World w;
  Result<TypePtr> m = w.Make({});
  ASSERT_TRUE(m.ok());
  auto extra = component::metrics::NewLocal();
  // The derived handle counts into both stores: "twice" appears in each with the value 1. The
  // manager it came from keeps counting into its own store alone, so "once" never reaches extra.
  bundle::NewManagementPtr both = (*m)->WithAddedMetrics(extra);
  both->Metrics()->GetCounter("twice")->Incr(1);
  (*m)->Metrics()->GetCounter("once")->Incr(1);
  EXPECT_EQ(w.local->GetCounters()["twice"], 1);
  EXPECT_EQ(extra->GetCounters()["twice"], 1);
  EXPECT_EQ(extra->GetCounters().count("once"), 0u);

  ASSERT_FALSE(tarquish::testutil::StartLanguage());
  // The mapping rewrites the metric name, with this standing for the old one: "hits" is exported
  // as "renamed_hits" and no longer under its own name.
  Result<component::metrics::MappingPtr> mapping =
      component::metrics::NewMapping("root = \"renamed_\" + this", log::Noop());
  ASSERT_TRUE(mapping.ok());
  (*m)->WithMetricsMapping(*mapping)->Metrics()->GetCounter("hits")->Incr(1);
  EXPECT_EQ(w.local->GetCounters()["renamed_hits"], 1);
  EXPECT_EQ(w.local->GetCounters().count("hits"), 0u);
}

// The handles come from two different derivations, one by path and one by stream, so what one sets
// and the other reads must live in state they both share with the manager.
TEST(ManagerSharingTest, PipesAndGenericValuesAreSharedByDerivedHandles) {
  World w;
  Result<TypePtr> m = w.Make({});
  ASSERT_TRUE(m.ok());
  bundle::NewManagementPtr a = (*m)->IntoPath({"a"});
  bundle::NewManagementPtr b = (*m)->ForStream("b");
  EXPECT_EQ(a->GetPipe("p").error().message(), "pipe was not found");
  auto q1 = std::make_shared<component::TransactionQueue>(0);
  // A second queue is needed because UnsetPipe compares the queue as well as the name. A component
  // that unregisters late therefore cannot remove a queue that has since been registered under the
  // same name.
  auto q2 = std::make_shared<component::TransactionQueue>(0);
  a->SetPipe("p", q1);
  b->UnsetPipe("p", q2);  // another queue: stays
  EXPECT_EQ(*b->GetPipe("p"), q1);
  b->UnsetPipe("p", q1);
  EXPECT_FALSE(a->GetPipe("p").ok());

  auto first = a->GetOrSetGeneric("k", std::make_shared<int>(1));
  auto second = b->GetOrSetGeneric("k", std::make_shared<int>(2));
  // The flag tells whether a value was already present. The first call stores its 1 and gets
  // false; the second gets true together with the stored 1, and its own 2 is dropped.
  EXPECT_FALSE(first.second);
  EXPECT_EQ(*std::static_pointer_cast<int>(first.first), 1);
  EXPECT_TRUE(second.second);
  EXPECT_EQ(*std::static_pointer_cast<int>(second.first), 1);
}

// Puts a cache error into out as text and returns success, so an error from RunSync means that the
// access failed, not the lookup of the key.
Task<Error> GetInto(component::cache::V1& c, std::string key, std::string* out) {
  Result<std::string> r = co_await c.Get(Context(), key);
  *out = r.ok() ? *r : r.error().message();
  co_return Error();
}

bundle::CacheAccessFn Getter(std::string key, std::string* out) {
  // This lambda is not a coroutine itself; it passes its captures on as arguments. GetInto's frame
  // then holds its own copy of key and of the pointer, so the task does not depend on the lambda
  // staying alive. The string behind out must still outlive the task.
  return [key, out](component::cache::V1& c) { return GetInto(c, key, out); };
}

TEST(ManagerResourcesTest, CacheStoreReplacesAndRemoveForgets) {
  World w;
  ResourceConfig conf;
  conf.ResourceCaches = {CacheConf("mem", "c")};
  TypePtr m = Build(w, conf);
  ASSERT_TRUE(m);
  std::string got;
  ASSERT_FALSE(RunSync(m->AccessCache(Context(), "c", Getter("me", &got))));
  EXPECT_EQ(got, "c");

  // A store over an existing cache closes it first; a close failure keeps the old one.
  w.fail_close = true;
  EXPECT_EQ(RunSync(m->StoreCache(Context(), "c", CacheConf("mem", "c2"))).message(), "still busy");
  ASSERT_FALSE(RunSync(m->AccessCache(Context(), "c", Getter("me", &got))));
  EXPECT_EQ(got, "c");
  w.fail_close = false;
  // The label differs from the resource name and is accepted here, whereas StoreInput and
  // StoreOutput refuse a label that is neither empty nor the name. The close count of "c" is 1
  // because the failed attempt above was not counted.
  ASSERT_FALSE(RunSync(m->StoreCache(Context(), "c", CacheConf("mem", "c2"))));
  EXPECT_EQ(w.Closes("c"), 1);
  ASSERT_FALSE(RunSync(m->AccessCache(Context(), "c", Getter("me", &got))));
  EXPECT_EQ(got, "c2");

  // The stored cache is measured under its label.
  ASSERT_FALSE(RunSync(m->AccessCache(Context(), "c", Getter("absent", &got))));
  EXPECT_EQ(got, "key does not exist");
  // The label in the metric is the config's "c2", not the resource name "c", and the miss is
  // counted without any help from the test cache.
  EXPECT_EQ(w.local->GetCounters()
                ["cache_not_found{label=\"c2\",operation=\"get\",path=\"root.cache_resources\"}"],
            1);

  ASSERT_FALSE(RunSync(m->RemoveCache(Context(), "c")));
  EXPECT_EQ(w.Closes("c2"), 1);
  EXPECT_FALSE(m->ProbeCache("c"));
  EXPECT_EQ(RunSync(m->RemoveCache(Context(), "c")).message(), "unable to locate resource: c");
  EXPECT_EQ(RunSync(m->AccessCache(Context(), "c", Getter("me", &got))).message(),
            "unable to locate resource: c");
  // A failed store of a new name leaves no entry.
  component::processor::Config unknown = Proc("nope", "");
  EXPECT_EQ(RunSync(m->StoreProcessor(Context(), "p", unknown)).message(),
            "processor type of 'nope' was not recognised");
  EXPECT_FALSE(m->ProbeProcessor("p"));
}

// The old cache is closed before its replacement is built: when that build fails, nothing is
// left in use that was already closed, and the shutdown does not close it a second time.
TEST(ManagerResourcesTest, AFailedReplacementLeavesNoClosedCacheBehind) {
  World w;
  ResourceConfig conf;
  conf.ResourceCaches = {CacheConf("mem", "c")};
  TypePtr m = Build(w, conf);
  ASSERT_TRUE(m);
  EXPECT_EQ(RunSync(m->StoreCache(Context(), "c", CacheConf("nope", "c"))).message(),
            "cache type of 'nope' was not recognised");
  EXPECT_EQ(w.Closes("c"), 1);
  // A marker rather than an empty string, so that the check below can tell a callback that never
  // ran from one that wrote a result.
  std::string got = "not called";
  EXPECT_EQ(RunSync(m->AccessCache(Context(), "c", Getter("me", &got))).message(),
            "unable to locate resource: c");
  EXPECT_EQ(got, "not called");
  EXPECT_FALSE(RunSync(m->WaitForClose(Context())));
  EXPECT_EQ(w.Closes("c"), 1);
}

Task<Error> KeepQueue(component::input::Streamed& in, component::TransactionQueuePtr* out) {
  *out = in.TransactionChan();
  co_return Error();
}

// Gives the queue that readers of this resource see, or null when the resource cannot be reached.
// Capturing q by reference is fine because RunSync finishes before this function returns.
component::TransactionQueuePtr QueueOf(const TypePtr& m, const std::string& name) {
  component::TransactionQueuePtr q;
  bundle::InputAccessFn fn = [&q](component::input::Streamed& in) { return KeepQueue(in, &q); };
  Error err = RunSync(m->AccessInput(Context(), name, fn));
  return err ? nullptr : q;
}

// Sends into a test input's queue; returns once the wrapper took the transaction.
void Feed(const std::shared_ptr<mock::Input>& in, message::Transaction t) {
  ASSERT_FALSE(RunSync(in->TChan->Send(Context(), std::move(t))));
}

// Takes the queue by value and keeps the context as a local, so both live in the coroutine frame
// for as long as the receive is suspended, whatever has become of the caller.
Task<vt::xsync::Received<message::Transaction>> ReceiveOwned(component::TransactionQueuePtr q) {
  const Context ctx;
  co_return co_await q->Receive(ctx);
}

// Starts the receive on the executor and returns at once, so a test can have a reader waiting
// while its own thread swaps or stops the input.
std::future<vt::xsync::Received<message::Transaction>> ReceiveLater(
    component::TransactionQueuePtr q) {
  return boost::asio::co_spawn(vt::core::Executor::Default().executor(), ReceiveOwned(q),
                               boost::asio::use_future);
}

TEST(ManagerInputsTest, SwapKeepsTheReadersQueueAndResumesAfterThePoll) {
  World w;
  TypePtr m = Build(w, Inputs({In("fed", "in")}));
  ASSERT_TRUE(m);
  component::TransactionQueuePtr q = QueueOf(m, "in");
  ASSERT_TRUE(q);
  auto reader = ReceiveLater(q);  // waits through the swap

  // A label that does not match the name: the old input is closed all the same.
  EXPECT_EQ(RunSync(m->StoreInput(Context(), "in", In("fed", "other"))).message(),
            "label 'other' must be empty or match the resource name 'in'");
  EXPECT_FALSE(w.Input(0)->ConnectionStatus().AllActive());
  EXPECT_EQ(QueueOf(m, "in"), q);

  ASSERT_FALSE(RunSync(m->StoreInput(Context(), "in", In("fed", ""))));
  EXPECT_EQ(QueueOf(m, "in"), q);
  Upstream up;
  // On its own thread because the send completes only when the wrapper takes the transaction, and
  // that needs the clock advance made further down on this thread.
  std::thread feeder([&] { Feed(w.Input(1), up.Make({"after swap"})); });
  // The wrapper finds the new input at its next poll.
  ASSERT_TRUE(Eventually([&] { return w.clock.PendingTimers() > 0; }));
  // A wait of zero only looks at the state: the reader must still be waiting, since the poll has
  // not come round yet.
  EXPECT_EQ(reader.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  w.clock.Advance(InputWrapper::kSwapPoll);
  feeder.join();
  vt::xsync::Received<message::Transaction> got = reader.get();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(Text(got->Payload.At(0)), "after swap");
  EXPECT_FALSE(RunSync(got->Ack(Context(), Error())));
  EXPECT_EQ(up.Acks("after swap").size(), 1u);

  // Removing the resource ends the wrapper: readers see the queue close.
  auto ended = ReceiveLater(q);
  ASSERT_FALSE(RunSync(m->RemoveInput(Context(), "in")));
  EXPECT_TRUE(vt::core::Is(ended.get().error(), vt::xsync::ErrChannelClosed()));
  EXPECT_FALSE(m->ProbeInput("in"));
}

TEST(ManagerInputsTest, InputEndingByItselfClosesTheWrappersQueue) {
  World w;
  TypePtr m = Build(w, Inputs({In("fed", "in")}));
  ASSERT_TRUE(m);
  component::TransactionQueuePtr q = QueueOf(m, "in");
  auto reader = ReceiveLater(q);
  w.Input(0)->TriggerStopConsuming();  // the input's own end of data
  EXPECT_TRUE(vt::core::Is(reader.get().error(), vt::xsync::ErrChannelClosed()));
  // No stop is requested first: the only input has already ended, so there is nothing left to keep
  // the wait from finishing.
  EXPECT_FALSE(RunSync(m->WaitForClose(Context())));
  EXPECT_FALSE(m->ProbeInput("in"));
}

// A store over an input that already ended by itself: nothing reads from the ended wrapper any
// more, so the new input gets a wrapper of its own, is read and is stopped at shutdown.
TEST(ManagerInputsTest, AStoreOverAnEndedInputIsReadAndStopped) {
  World w;
  TypePtr m = Build(w, Inputs({In("fed", "in")}));
  ASSERT_TRUE(m);
  // Kept to observe the end of the first wrapper. The store below does not reopen this queue;
  // readers have to fetch the new one.
  component::TransactionQueuePtr old_queue = QueueOf(m, "in");
  auto ended = ReceiveLater(old_queue);
  w.Input(0)->TriggerStopConsuming();
  EXPECT_TRUE(vt::core::Is(ended.get().error(), vt::xsync::ErrChannelClosed()));

  ASSERT_FALSE(RunSync(m->StoreInput(Context(), "in", In("fed", ""))));
  component::TransactionQueuePtr q = QueueOf(m, "in");
  ASSERT_TRUE(q);
  auto reader = ReceiveLater(q);
  Upstream up;
  std::thread feeder([&] { Feed(w.Input(1), up.Make({"after the end"})); });
  vt::xsync::Received<message::Transaction> got = reader.get();
  if (!got.ok()) w.Input(1)->TriggerStopConsuming();  // no reader: free the feeder
  feeder.join();
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(Text(got->Payload.At(0)), "after the end");
  EXPECT_FALSE(RunSync(got->Ack(Context(), Error())));

  m->TriggerStopConsuming();
  EXPECT_FALSE(RunSync(m->WaitForClose(Context())));
  // Shows that the stop reached the new input. Had it been attached to the ended wrapper, nothing
  // would have passed the stop on.
  EXPECT_FALSE(w.Input(1)->ConnectionStatus().AllActive());
}

// The end of the input reaches the wrapper's readers while the input's queue is still open (what
// it sent is still being answered), unless the input was closed to be swapped for another.
TEST(ManagerInputsTest, TheInputsEndReachesReadersButASwapsDoesNot) {
  World w;
  TypePtr m = Build(w, Inputs({In("fed", "in")}));
  ASSERT_TRUE(m);
  component::TransactionQueuePtr q = QueueOf(m, "in");
  ASSERT_TRUE(q);
  Upstream up;
  // With no reader on q, the wrapper is left holding this transaction while the input beneath it
  // is swapped. It is still delivered afterwards, to the reader started below.
  Feed(w.Input(0), up.Make({"before the swap"}));
  ASSERT_FALSE(RunSync(m->StoreInput(Context(), "in", In("fed", ""))));
  // The swapped-out input announcing its end: another input follows, so readers keep waiting.
  w.Input(0)->TChan->AnnounceEnd();
  auto held = ReceiveLater(q);
  vt::xsync::Received<message::Transaction> got = held.get();
  ASSERT_TRUE(got.ok());
  EXPECT_FALSE(q->InputEnded().IsSet());

  // The new input's own end: announced to readers at once, the queue stays open for answers.
  Feed(w.Input(1), up.Make({"last"}));
  auto last = ReceiveLater(q);
  w.Input(1)->TChan->AnnounceEnd();
  // The announcement crosses to the wrapper's queue on another thread, so this waits for it, with
  // a limit in real time.
  ASSERT_TRUE(q->InputEnded().WaitBlockingFor(std::chrono::seconds(10)));
  vt::xsync::Received<message::Transaction> got_last = last.get();
  ASSERT_TRUE(got_last.ok());
  EXPECT_EQ(Text(got_last->Payload.At(0)), "last");
  // Both answers are given after the end was announced, which works because the announcement does
  // not close the queue.
  EXPECT_FALSE(RunSync(got->Ack(Context(), Error())));
  EXPECT_FALSE(RunSync(got_last->Ack(Context(), Error())));
  EXPECT_EQ(up.Acks("last").size(), 1u);
  m->TriggerStopConsuming();
  EXPECT_FALSE(RunSync(m->WaitForClose(Context())));
}

TEST(ManagerInputsTest, SoftStopWhileHoldingATransactionNacksItAsClosed) {
  World w;
  TypePtr m = Build(w, Inputs({In("fed", "in")}));
  ASSERT_TRUE(m);
  Upstream up;
  Feed(w.Input(0), up.Make({"held"}));  // taken by the wrapper, no reader to hand it to
  m->TriggerStopConsuming();
  EXPECT_FALSE(RunSync(m->WaitForClose(Context())));
  // The sender gets exactly one answer, and it is an error, so it knows that the held message was
  // not delivered.
  std::vector<Error> acks = up.Acks("held");
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].message(), "type was closed");
}

// Stores the outcome of the write in out and returns success itself, which keeps a failed write
// apart from a failed access.
Task<Error> Write(component::output::Sync& o, Context ctx, message::Transaction t, Error* out) {
  *out = co_await o.WriteTransaction(std::move(ctx), std::move(t));
  co_return Error();
}

Error WriteTo(const TypePtr& m, const std::string& name, Context ctx, message::Transaction t) {
  Error result;
  // The context and the transaction are captured by value and copied into each call. result is
  // captured by reference, which holds because RunSync completes before WriteTo returns.
  bundle::OutputAccessFn fn = [ctx, t, &result](component::output::Sync& o) {
    return Write(o, ctx, t, &result);
  };
  // An access failure takes precedence; in that case no write result was recorded.
  if (Error err = RunSync(m->AccessOutput(Context(), name, fn))) return err;
  return result;
}

TEST(ManagerOutputsTest, WritesTimeOutAndAreRefusedOnceStopped) {
  World w;
  TypePtr m = Build(w, Outputs({Out("stuck", "o")}));
  ASSERT_TRUE(m);
  Upstream up;
  // Runs on the World's clock, so the one second passes when the test advances it. The second
  // member of the pair cancels the context.
  auto timed = vt::core::WithTimeout(Context(), std::chrono::seconds(1), w.clock);
  // The write blocks until its context expires, so it needs a thread of its own while this one
  // moves the clock.
  auto writing = std::async(std::launch::async,
                            [&] { return WriteTo(m, "o", timed.first, up.Make({"late"})); });
  ASSERT_TRUE(Eventually([&] { return w.clock.PendingTimers() > 0; }));
  w.clock.Advance(std::chrono::seconds(1));
  EXPECT_EQ(writing.get().message(), "action timed out");
  timed.second();

  m->TriggerStopConsuming();
  m->TriggerStopConsuming();  // closes the queue once
  // Refused, never reported as delivered.
  EXPECT_EQ(WriteTo(m, "o", Context(), up.Make({"after stop"})).message(), "type was closed");
  // A refusal is reported through the error of the write alone. The transaction is not answered as
  // well, so the sender hears about it once.
  EXPECT_TRUE(up.Acks("after stop").empty());
  // The stuck output ignores the soft stop above, so without this call the wait below would not
  // finish.
  m->TriggerCloseNow();
  EXPECT_FALSE(RunSync(m->WaitForClose(Context())));
}

TEST(ManagerOutputsTest, WritesReachTheOutputAndAFailedReplacementRefusesWrites) {
  World w;
  TypePtr m = Build(w, Outputs({Out("sink", "o")}));
  ASSERT_TRUE(m);
  Upstream up;
  ASSERT_FALSE(WriteTo(m, "o", Context(), up.Make({"one"})));
  // The write returns when the transaction is taken, which may be before the sink's answer
  // arrives, so the answer is polled for.
  ASSERT_TRUE(Eventually([&] { return up.Acks("one").size() == 1; }));
  EXPECT_FALSE(up.Acks("one")[0]);
  EXPECT_EQ(w.sinks.at(0)->Written(), std::vector<std::string>{"one"});

  // The old output is stopped before the label is checked; its wrapper then refuses writes
  // instead of accepting what it can no longer deliver.
  EXPECT_EQ(RunSync(m->StoreOutput(Context(), "o", Out("sink", "x"))).message(),
            "label 'x' must be empty or match the resource name 'o'");
  EXPECT_EQ(WriteTo(m, "o", Context(), up.Make({"two"})).message(), "type was closed");
  EXPECT_EQ(w.sinks.at(0)->Closes(), 1);

  ASSERT_FALSE(RunSync(m->StoreOutput(Context(), "o", Out("sink", "o"))));
  ASSERT_FALSE(WriteTo(m, "o", Context(), up.Make({"three"})));
  ASSERT_TRUE(Eventually([&] { return up.Acks("three").size() == 1; }));
  // The second sink holds "three" alone: the refused "two" was not kept back and replayed to the
  // replacement.
  EXPECT_EQ(w.sinks.at(1)->Written(), std::vector<std::string>{"three"});
  m->TriggerStopConsuming();
  EXPECT_FALSE(RunSync(m->WaitForClose(Context())));
}

TEST(ManagerOutputsTest, AnOutputClosedNowRefusesWritesInsteadOfTimingOut) {
  World w;
  TypePtr m = Build(w, Outputs({Out("sink", "o")}));
  ASSERT_TRUE(m);
  m->TriggerCloseNow();
  Upstream up;
  // The bound only keeps a regression from hanging the test.
  auto bounded = vt::core::WithTimeout(Context(), std::chrono::seconds(20));
  // The write must end with the refusal. "action timed out" here would mean that it had waited for
  // a reader that no longer exists.
  EXPECT_EQ(WriteTo(m, "o", bounded.first, up.Make({"late"})).message(), "type was closed");
  bounded.second();
  EXPECT_TRUE(up.Acks("late").empty());
  EXPECT_FALSE(RunSync(m->WaitForClose(Context())));
}

// A wait that fails does not end the shutdown: every other resource is still waited for or
// closed, the first failure is returned and the failed resource stays for a later attempt.
TEST(ManagerShutdownTest, ExpiringContextStillClosesTheResourcesAfterTheFirst) {
  World w;
  ResourceConfig conf;
  conf.ResourceInputs = {In("fed", "in")};
  conf.ResourceCaches = {CacheConf("mem", "c")};
  conf.ResourceOutputs = {Out("sink", "o")};
  TypePtr m = Build(w, conf);
  ASSERT_TRUE(m);
  // Nothing was triggered: the input does not stop within the context.
  auto timed = vt::core::WithTimeout(Context(), std::chrono::seconds(2), w.clock);
  auto waiting =
      std::async(std::launch::async, [&] { return RunSync(m->WaitForClose(timed.first)); });
  ASSERT_TRUE(Eventually([&] { return w.clock.PendingTimers() > 0; }));
  w.clock.Advance(std::chrono::seconds(2));
  Error err = waiting.get();
  timed.second();
  // The output has not stopped either, but the error names the input, the first to fail. The cache
  // is closed even though the context has already expired by then.
  EXPECT_EQ(err.message(), "resource 'in' failed to cleanly shutdown: context deadline exceeded");
  EXPECT_EQ(w.Closes("c"), 1);
  EXPECT_FALSE(m->ProbeCache("c"));
  EXPECT_TRUE(m->ProbeInput("in"));
  EXPECT_TRUE(m->ProbeOutput("o"));

  m->TriggerStopConsuming();
  EXPECT_FALSE(RunSync(m->WaitForClose(Context())));
  // Still 1 after the second attempt: a cache that closed successfully is dropped from the
  // manager, so a retry deals only with what remains.
  EXPECT_EQ(w.Closes("c"), 1);
  EXPECT_FALSE(m->ProbeInput("in"));
  EXPECT_FALSE(m->ProbeOutput("o"));
  EXPECT_EQ(w.sinks.at(0)->Closes(), 1);
}

TEST(ManagerShutdownTest, AFailingCloseStillClosesTheResourcesAfterIt) {
  World w;
  ResourceConfig conf;
  conf.ResourceCaches = {CacheConf("mem", "c")};
  conf.ResourceOutputs = {Out("sink", "o")};
  TypePtr m = Build(w, conf);
  ASSERT_TRUE(m);
  m->TriggerStopConsuming();
  {
    // Needed because a cache's Close reads the flag under the same mutex, possibly on an executor
    // thread.
    std::lock_guard lock(w.mu);
    w.fail_close = true;
  }
  Error err = RunSync(m->WaitForClose(Context()));
  EXPECT_EQ(err.message(), "resource 'c' failed to cleanly shutdown: still busy");
  EXPECT_TRUE(m->ProbeCache("c"));
  // The output is waited for although the cache before it failed, and its entry goes while the
  // cache's stays.
  EXPECT_FALSE(m->ProbeOutput("o"));
  EXPECT_EQ(w.sinks.at(0)->Closes(), 1);

  {
    std::lock_guard lock(w.mu);
    w.fail_close = false;
  }
  EXPECT_FALSE(RunSync(m->WaitForClose(Context())));
  // The count is 1 after two attempts, since the failing close returned before it was counted.
  EXPECT_EQ(w.Closes("c"), 1);
  EXPECT_FALSE(m->ProbeCache("c"));
}

}  // namespace
}  // namespace morva::manager
