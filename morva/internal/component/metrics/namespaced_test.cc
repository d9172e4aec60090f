/*
 * Checks the views by comparing text records of what reaches the back end and what is logged.
 * RecordingType notes each stat it hands out and each operation on it, and CapturingLogger keeps
 * the formatted lines, so a test can compare whole sequences in order. The fixture makes a new
 * pair for each test and starts the mapping language first, which Compile relies on. The last test
 * uses the local back end and a do-nothing logger instead, because the recorders append to plain
 * vectors without a lock.
 */
#include "morva/internal/component/metrics/namespaced.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_join.h"
#include "morva/internal/component/metrics/local.h"
#include "morva/internal/log/logger.h"
#include "morva/internal/tarquish/testutil/language.h"
#include "pkg/core/sprintf.h"

namespace morva::component::metrics {
namespace {

// A back end that writes down what it is asked for, and what is done with the stats it gives.
class RecordingType final : public Type {
 public:
  // Fetches and operations share this one list, so their relative order is checked too. A fetch
  // starts with "get "; an operation starts with the name of the stat.
  std::vector<std::string> calls;

  vt::core::Error Close() override { return {}; }
  HTTPHandlerPtr HandlerFunc() override { return nullptr; }
  StatCounterPtr GetCounter(const std::string& path) override { return Stat("counter " + path); }
  StatGaugePtr GetGauge(const std::string& path) override { return Stat("gauge " + path); }
  StatTimerPtr GetTimer(const std::string& path) override { return Stat("timer " + path); }
  StatCounterVecPtr GetCounterVec(const std::string& path, const Labels& names) override {
    const std::string name = Family("counter", path, names);
    // The family's name is captured by value since the lambda outlives this call. The raw this
    // requires the back end to outlive the families and stats it gave out.
    return FakeCounterVec([this, name](const Labels& v) { return Stat(With(name, v)); });
  }
  StatGaugeVecPtr GetGaugeVec(const std::string& path, const Labels& names) override {
    const std::string name = Family("gauge", path, names);
    return FakeGaugeVec([this, name](const Labels& v) { return Stat(With(name, v)); });
  }
  StatTimerVecPtr GetTimerVec(const std::string& path, const Labels& names) override {
    const std::string name = Family("timer", path, names);
    return FakeTimerVec([this, name](const Labels& v) { return Stat(With(name, v)); });
  }

 private:
  // One object implements all three stat interfaces, so Stat can serve counters, gauges and timers
  // alike, and the kind shows in the name alone.
  struct Recorder final : StatCounter, StatGauge, StatTimer {
    RecordingType* owner;
    std::string name;
    void Note(const std::string& what) { owner->calls.push_back(name + " " + what); }
    void Incr(int64_t n) override { Note("incr " + std::to_string(n)); }
    // The float variants leave the amount out of the record, so a test can see that one was called
    // but not with what value.
    void IncrFloat64(double) override { Note("incr float"); }
    void Decr(int64_t n) override { Note("decr " + std::to_string(n)); }
    void DecrFloat64(double) override { Note("decr float"); }
    void Set(int64_t n) override { Note("set " + std::to_string(n)); }
    void SetFloat64(double) override { Note("set float"); }
    void Timing(int64_t n) override { Note("timing " + std::to_string(n)); }
  };
  std::shared_ptr<Recorder> Stat(const std::string& name) {
    calls.push_back("get " + name);
    auto r = std::make_shared<Recorder>();
    r->owner = this;
    r->name = name;
    return r;
  }
  // Family logs the request for the family itself; the stat taken from it is logged later by Stat.
  // One labelled fetch therefore leaves two "get" lines, then one for each operation.
  std::string Family(const std::string& kind, const std::string& path, const Labels& names) {
    const std::string name = kind + "_vec " + path + " [" + absl::StrJoin(names, " ") + "]";
    calls.push_back("get " + name);
    return name;
  }
  static std::string With(const std::string& name, const Labels& v) {
    return name + " with [" + absl::StrJoin(v, " ") + "]";
  }
};

// A logger that keeps its lines as "LEVEL text" (for one task at a time).
class CapturingLogger final : public log::Modular {
 public:
  // Held by pointer for two reasons: Logf is const yet has to append, and the copies made by
  // WithArgs and WithFields must write to the same list as the original.
  std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();

  log::ModularPtr WithArgs(std::vector<value::Value>) const override {
    return std::make_shared<CapturingLogger>(*this);
  }
  log::ModularPtr WithFields(const std::map<std::string, std::string>&) const override {
    return std::make_shared<CapturingLogger>(*this);
  }
  void Logf(log::Level level, std::string_view format,
            std::initializer_list<vt::core::FmtArg> args) const override {
    // The level is used as an index, so this order has to match the numbering of log::Level.
    static const char* const names[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR", "FATAL"};
    lines->push_back(std::string(names[static_cast<int>(level)]) + " " +
                     vt::core::SprintfArgs(format, args));
  }
  [[noreturn]] void Fatalf(std::string_view,
                           std::initializer_list<vt::core::FmtArg>) const override {
    // The function is declared as not returning, so it has to end the process here.
    std::abort();
  }
};

class NamespacedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes gtest skip the test body, so no mapping is compiled when the
    // language did not start.
    ASSERT_FALSE(tarquish::testutil::StartLanguage())
        << tarquish::testutil::StartLanguage().message();
  }
  MappingPtr Compile(std::string_view text) {
    auto m = NewMapping(text, logger_);
    // The text after << is evaluated when the expectation fails, so error() is not read on a good
    // result. The test goes on after a failure here, with a null mapping.
    EXPECT_TRUE(m.ok()) << m.error().message();
    return m.ok() ? *m : nullptr;
  }
  std::vector<std::string> Lines() const { return *logger_->lines; }

  // Kept by concrete type so that tests can read calls; it converts to the base pointer when a
  // view is made from it.
  std::shared_ptr<RecordingType> back_ = std::make_shared<RecordingType>();
  std::shared_ptr<CapturingLogger> logger_ = std::make_shared<CapturingLogger>();
};

TEST_F(NamespacedTest, StaticLabelsAreSortedAndPassedToFamilies) {
  // Given with path first, but the view keeps its labels sorted by name, so the back end is
  // expected to see [label path] with [a root.input].
  NamespacedPtr view = NewNamespaced(back_)->WithLabels({"path", "root.input", "label", "a"});
  view->GetCounter("input_received")->Incr(2);
  // A trailing name without a value is ignored; a repeated name replaces the old value.
  NewNamespaced(back_)->WithLabels({"a", "1", "a", "2", "b"})->GetGauge("g")->Set(7);
  // Family names follow the static ones, and so do their values.
  NewNamespaced(back_)
      ->WithLabels({"path", "p"})
      ->GetTimerVec("t", {"topic"})
      ->With({"t1"})
      ->Timing(5);
  // With no static labels the family comes straight from the back end, so its names hold just the
  // caller's own.
  NewNamespaced(back_)->GetCounterVec("plain", {"topic"})->With({"t2"})->Incr(1);
  // No labels at all: the plain getter is used, which shows as a single "get" line without "_vec".
  NewNamespaced(back_)->GetTimer("bare")->Timing(1);
  EXPECT_EQ(back_->calls, (std::vector<std::string>{
                              "get counter_vec input_received [label path]",
                              "get counter_vec input_received [label path] with [a root.input]",
                              "counter_vec input_received [label path] with [a root.input] incr 2",
                              "get gauge_vec g [a]",
                              "get gauge_vec g [a] with [2]",
                              "gauge_vec g [a] with [2] set 7",
                              "get timer_vec t [path topic]",
                              "get timer_vec t [path topic] with [p t1]",
                              "timer_vec t [path topic] with [p t1] timing 5",
                              "get counter_vec plain [topic]",
                              "get counter_vec plain [topic] with [t2]",
                              "counter_vec plain [topic] with [t2] incr 1",
                              "get timer bare",
                              "timer bare timing 1",
                          }));
  // Views are copies: the first one was not changed by deriving from it.
  EXPECT_EQ(view->Child(), back_);
  auto other = std::make_shared<RecordingType>();
  view->WithStats(other)->GetCounter("x");
  // One for the family and one for the stat taken from it; nothing is recorded on the stat itself.
  // The label order shows that the new view kept the labels of the first.
  EXPECT_EQ(other->calls.size(), 2u);
  EXPECT_EQ(other->calls[0], "get counter_vec x [label path]");
}

// Runs one mapping per case on the metric "in" and compares both the back end's calls and the log.
// The cases cover each way MapPath can end: unchanged, deleted, renamed, wrong type, failed run
// and no program.
TEST_F(NamespacedTest, MappingsRenameRelabelAndDrop) {
  struct Case {
    const char* mapping;
    std::vector<std::string> labels;
    // Empty when the metric is dropped, as Incr then lands on a do-nothing counter.
    std::vector<std::string> want;  // the back end's calls for GetCounter("in") then Incr(1)
    std::vector<std::string> log;
  };
  // The log column also fixes the order of steps in MapPath: label lines come before the line
  // about the path, and a failed run logs no label lines. Deleting all metadata leaves no labels,
  // so the plain getter is expected there.
  const Case cases[] = {
      {"meta env = \"prod\"",
       {"path", "p"},
       {"get counter_vec in [env path]", "get counter_vec in [env path] with [prod p]",
        "counter_vec in [env path] with [prod p] incr 1"},
       {"TRACE Metrics label 'env' created with static value 'prod'.\n",
        "TRACE Metrics label 'path' created with static value 'p'.\n",
        "TRACE Metrics path 'in' registered unchanged.\n"}},
      {"root = deleted()",
       {"path", "p"},
       {},
       {"TRACE Metrics label 'path' created with static "
        "value 'p'.\n",
        "TRACE Deleting metrics path: in\n"}},
      {"meta = deleted()",
       {"path", "p"},
       {"get counter in", "counter in incr 1"},
       {"TRACE Metrics path 'in' registered unchanged.\n"}},
      {"root = \"renamed_\" + this\nmeta path = @path.uppercase()",
       {"path", "p"},
       {"get counter_vec renamed_in [path]", "get counter_vec renamed_in [path] with [P]",
        "counter_vec renamed_in [path] with [P] incr 1"},
       {"TRACE Metrics label 'path' created with static value 'P'.\n",
        "TRACE Updated metrics path 'in' to: renamed_in\n"}},
      // A result that is not text keeps the path and the labels it came with.
      {"root = 5\nmeta x = \"y\"",
       {"path", "p"},
       {"get counter_vec in [path]", "get counter_vec in [path] with [p]",
        "counter_vec in [path] with [p] incr 1"},
       {"TRACE Metrics label 'path' created with static value 'p'.\n",
        "TRACE Metrics label 'x' created with static value 'y'.\n",
        "ERROR Path mapping returned invalid result, expected string, found int64\n"}},
      {"root = null",
       {},
       {"get counter in", "counter in incr 1"},
       {"ERROR Path mapping returned invalid result, expected string, found null\n"}},
      // A failing run keeps the path and loses the labels.
      {"root = throw(\"nope\")",
       {"path", "p"},
       {"get counter in", "counter in incr 1"},
       {"ERROR Failed to apply path mapping on 'in': failed assignment (line 1): nope\n"}},
      // An empty text passes everything through.
      {"",
       {"path", "p"},
       {"get counter_vec in [path]", "get counter_vec in [path] with [p]",
        "counter_vec in [path] with [p] incr 1"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mapping);
    // Both records are shared by all cases, so they are emptied before each. The logger's list is
    // cleared in place, since replacing the pointer would part it from copies that share the list.
    back_->calls.clear();
    logger_->lines->clear();
    MappingPtr m = Compile(c.mapping);
    // Compile reports a bad text without stopping, so this check keeps the null mapping from being
    // run by the view.
    ASSERT_NE(m, nullptr);
    StatCounterPtr s = NewNamespaced(back_)->WithLabels(c.labels)->WithMapping(m)->GetCounter("in");
    // Called for dropped metrics as well, which shows that the counter returned is not null.
    s->Incr(1);
    EXPECT_EQ(back_->calls, c.want);
    EXPECT_EQ(Lines(), c.log);
  }
}

TEST_F(NamespacedTest, MappingOrderFamiliesAndStaticVariables) {
  // Added first A then B: B runs first and A sees its result.
  MappingPtr a = Compile("root = this + \"_a\"");
  MappingPtr b = Compile("root = this + \"_b\"");
  // WithMapping puts the newer one in front: "g" becomes "g_b" in B, and A then takes that as its
  // input and gives "g_b_a".
  NewNamespaced(back_)->WithMapping(a)->WithMapping(b)->GetGauge("g");
  EXPECT_EQ(back_->calls, (std::vector<std::string>{"get gauge g_b_a"}));

  // A dropped family gives stats that do nothing, and the back end is never asked.
  back_->calls.clear();
  MappingPtr drop = Compile("root = deleted()");
  StatCounterVecPtr dropped =
      NewNamespaced(back_)->WithLabels({"path", "p"})->WithMapping(drop)->GetCounterVec("c", {"t"});
  // The static label path is set on this view too, so it also shows that a drop takes precedence
  // over the labelled route.
  dropped->With({"x"})->Incr(3);
  EXPECT_TRUE(back_->calls.empty());

  // Static variables.
  MappingPtr vars = Compile("root = this + $suffix");
  // Gives a new mapping that shares the program; the variable is looked up at run time, so `vars`
  // could compile without a value for $suffix.
  MappingPtr with_vars = vars->WithStaticVars({{"suffix", value::Value::String("_s")}});
  NewNamespaced(back_)->WithMapping(with_vars)->GetTimer("t");
  EXPECT_EQ(back_->calls, (std::vector<std::string>{"get timer t_s"}));
  // The mapping it came from has none, so its run fails and keeps the path.
  back_->calls.clear();
  NewNamespaced(back_)->WithMapping(vars)->GetTimer("t");
  EXPECT_EQ(back_->calls, (std::vector<std::string>{"get timer t"}));
  ASSERT_FALSE(Lines().empty());
  // The list still holds lines from the earlier runs in this test, so the last one is the one that
  // belongs to this run.
  EXPECT_EQ(Lines().back(),
            "ERROR Failed to apply path mapping on 't': failed assignment (line 1): variable "
            "'suffix' undefined\n");
}

TEST_F(NamespacedTest, BadMappingTextIsPositioned) {
  auto m = NewMapping("root = this\nroot.x = nope()", logger_);
  ASSERT_FALSE(m.ok());
  // The second line, "root.x = nope()", is 15 characters long, so char 16 is the place just after
  // the closing bracket. The message is complete already at compile time, before any metric is
  // fetched.
  EXPECT_EQ(m.error().message(), "line 2 char 16: unrecognised function 'nope'");
}

// One view and its mapping serve many tasks at once; each run works on parts of its own.
TEST_F(NamespacedTest, ManyTasksShareOneViewOverTheLocalBackEnd) {
  auto local = NewLocal();
  // The capturing logger is for one task at a time, and each run here would log from several
  // threads at once.
  auto m = NewMapping("root = \"app_\" + this\nmeta env = \"prod\"", log::Noop());
  ASSERT_TRUE(m.ok()) << m.error().message();
  NamespacedPtr view = NewNamespaced(local)->WithLabels({"path", "p"})->WithMapping(*m);
  std::vector<std::thread> tasks;
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop goes on changing it while the thread runs; view may
    // be captured by reference because the threads are joined before it goes away.
    tasks.emplace_back([&view, t] {
      for (int i = 0; i < 50; ++i) {
        view->GetCounter("hits")->Incr(1);
        // t % 2 makes four threads share each label value, so the same labelled counter is fetched
        // and raised from several threads.
        view->GetCounterVec("by_task", {"task"})->With({std::to_string(t % 2)})->Incr(1);
      }
    });
  }
  for (std::thread& t : tasks) t.join();
  // All 8 threads add 50 to hits, giving 400; four threads for each task value give 4 * 50 = 200.
  // The mapping's env sorts before path, and the caller's task follows the static labels. A lost
  // update or a mixed-up label would change a total or add a key.
  EXPECT_EQ(local->GetCounters(), (std::map<std::string, int64_t>{
                                      {R"(app_by_task{env="prod",path="p",task="0"})", 200},
                                      {R"(app_by_task{env="prod",path="p",task="1"})", 200},
                                      {R"(app_hits{env="prod",path="p"})", 400},
                                  }));
}

}  // namespace
}  // namespace morva::component::metrics
