/*
 * Tests the log and metric processors and the logger and JSON exporters by reading back what they
 * leave behind. One fixture gives a mock manager a logger that writes to a captured text buffer
 * and a metrics registry backed by an in-memory aggregator. Processor tests push messages through
 * Run, then compare the captured log lines and the aggregator's cells. Exporter tests record
 * values directly and compare the printed records or the JSON document.
 */
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "morva/internal/component/metrics/local.h"
#include "morva/internal/component/metrics/namespaced.h"
#include "morva/internal/component/test_util.h"
#include "morva/internal/impl/io/metrics_json_api.h"
#include "morva/internal/impl/pure/metrics_local.h"
#include "morva/internal/impl/pure/processor_observe.h"
#include "morva/internal/impl/pure/test_util.h"
#include "morva/internal/log/test_util.h"
#include "morva/internal/manager/mock/manager.h"
#include "morva/public/service/impl.h"
#include "pkg/core/executor.h"

namespace morva::impl::pure {
namespace {

using component::testing::Msgs;
using component::testing::Text;
using testing::Conf;
using vt::core::Result;

class ObserveTest : public ::testing::Test {
 protected:
  // TRACE lets low-level events through, and JSON without static fields leaves only the fields an
  // event sets itself, so whole lines can be compared. The manager must have its logger and
  // metrics before Log or Metric builds a processor from it.
  ObserveTest() {
    (void)testing::Env();
    log::Config lc;
    lc.LogLevel = "TRACE";
    lc.Format = "json";
    lc.StaticFields.clear();
    auto l = log::New(out, nullptr, lc);
    EXPECT_TRUE(l.ok());
    mgr->L = *l;
    // The registry wraps `local`, so the tests can read cells from `local` that the processors
    // update through the manager.
    mgr->M = component::metrics::NewNamespaced(local);
  }

  // Splits the captured text at newlines. A last line without a newline is still returned, while a
  // trailing newline adds no empty entry, so the size equals the number of events.
  std::vector<std::string> Lines() {
    std::vector<std::string> lines;
    std::string text = out->Text();
    size_t at = 0;
    while (at < text.size()) {
      size_t nl = text.find('\n', at);
      if (nl == std::string::npos) nl = text.size();
      lines.push_back(text.substr(at, nl - at));
      at = nl + 1;
    }
    return lines;
  }

  // Sends all inputs as one batch and returns the text of each message that comes out. It also
  // expects exactly one batch back with no message marked as failed, so each caller checks that
  // these processors report trouble in the log and not on the message.
  std::vector<std::string> Run(component::processor::V1& p, const std::vector<std::string>& in) {
    Result<std::vector<message::Batch>> got =
        vt::core::RunSync(p.ProcessBatch(vt::core::Context(), Msgs(in)));
    EXPECT_TRUE(got.ok());
    std::vector<std::string> texts;
    if (!got.ok()) return texts;
    EXPECT_EQ(got->size(), 1u);
    for (const message::Batch& b : *got) {
      for (size_t i = 0; i < b.Len(); ++i) {
        EXPECT_FALSE(b.At(i).ErrorGet()) << b.At(i).ErrorGet().message();
        texts.push_back(Text(b.At(i)));
      }
    }
    return texts;
  }

  component::processor::V1Ptr Log(const std::string& json) {
    auto p = NewLogProcessor(Conf(LogProcessorSpec(), json), mgr);
    EXPECT_TRUE(p.ok()) << json << ": " << (p.ok() ? "" : p.error().message());
    return p.ok() ? *p : nullptr;
  }
  component::processor::V1Ptr Metric(const std::string& json) {
    auto p = NewMetricProcessor(Conf(MetricProcessorSpec(), json), mgr);
    EXPECT_TRUE(p.ok()) << json << ": " << (p.ok() ? "" : p.error().message());
    return p.ok() ? *p : nullptr;
  }

  std::shared_ptr<log::testing::CaptureOutput> out =
      std::make_shared<log::testing::CaptureOutput>();
  std::shared_ptr<component::metrics::Local> local = component::metrics::NewLocal();
  manager::mock::ManagerPtr mgr = manager::mock::NewManager();
};

TEST_F(ObserveTest, LogPrintsOneEventPerMessageWithFieldsAndLeavesTheBatch) {
  // The mapping sets `b` from the id and `fields` sets it again, which shows that `fields` wins
  // the clash. The `meta` assignment must not show up in the event.
  auto p = Log(R"({"level":"warn","message":"got ${! json(\"id\") } 100%",)"
               R"("fields_mapping":"root.b = this.id\nroot.a = 1\nmeta foo = \"x\"",)"
               R"("fields":{"b":"from-fields"}})");
  ASSERT_TRUE(p);
  std::vector<std::string> in = {R"({"id":"one"})", "not json", R"({"id":"two"})"};
  // The second input is not JSON, so its mapping fails, yet all three messages must come out
  // unchanged.
  EXPECT_EQ(Run(*p, in), in);
  std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), 3u) << out->Text();
  // The level `warn` is printed as `warning`, and the bare percent sign survives because the
  // message is not used as a format string.
  EXPECT_EQ(lines[0], R"({"a":1,"b":"from-fields","level":"warning","msg":"got one 100%"})");
  EXPECT_NE(lines[1].find(R"("level":"error")"), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find("Failed to execute fields mapping: "), std::string::npos) << lines[1];
  EXPECT_EQ(lines[2], R"({"a":1,"b":"from-fields","level":"warning","msg":"got two 100%"})");
}

// The first four cases each break a different step: the mapping's result type, the mapping's
// input, the message text and a field's text. Each must log its own error in place of the event.
TEST_F(ObserveTest, LogSkipsEventsItCannotBuild) {
  struct Case {
    std::string conf, in, want;
  };
  const Case cases[] = {
      {R"({"message":"m","fields_mapping":"root = [1]"})", "{}",
       "Fields mapping yielded a non-object result: array"},
      {R"({"message":"m","fields_mapping":"meta foo = \"x\""})", "not json",
       "Failed to extract fields object: "},
      {R"({"message":"${! throw(\"boom\") }"})", "{}", "Message interpolation error: "},
      {R"({"message":"m","fields":{"f":"${! throw(\"boom\") }"}})", "{}",
       "Field f interpolation error: "},
      // A mapping that deletes the message adds no fields; the event still goes out.
      {R"x({"message":"kept","fields_mapping":"root = deleted()"})x", "{}", R"("msg":"kept")"},
  };
  for (const Case& c : cases) {
    out->Clear();
    auto p = Log(c.conf);
    ASSERT_TRUE(p);
    EXPECT_EQ(Run(*p, {c.in}), std::vector<std::string>{c.in});
    // Exactly one line shows that a failed event is replaced by its error, not printed beside it.
    EXPECT_EQ(Lines().size(), 1u) << c.conf << "\n" << out->Text();
    EXPECT_NE(out->Text().find(c.want), std::string::npos) << c.conf << "\n" << out->Text();
  }
  // Refused levels fail when the processor is built, before any message is seen. The error quotes
  // the level in upper case, so `nope` is reported as `NOPE`.
  for (std::string level : {"FATAL", "all", "nope"}) {
    auto p = NewLogProcessor(Conf(LogProcessorSpec(), R"({"level":")" + level + R"("})"), mgr);
    ASSERT_FALSE(p.ok());
    std::string up = level;
    for (char& ch : up) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(p.error().message(), "log level not recognised: " + up);
  }
}

TEST_F(ObserveTest, MetricTypesUpdateTheRegistryAndLogWhatTheyRefuse) {
  auto counter = Metric(R"({"type":"Counter","name":"seen","value":"ignored"})");
  auto by = Metric(R"({"type":"counter_by","name":"by","value":"${! content() }"})");
  auto gauge = Metric(R"({"type":"gauge","name":"g","value":"${! content() }"})");
  auto timing = Metric(R"({"type":"timing","name":"t","value":"${! content() }"})");
  ASSERT_TRUE(counter && by && gauge && timing);
  std::vector<std::string> five = {"a", "b", "c", "d", "e"};
  // A plain counter adds one per message and does not look at `value`, so five messages give 5
  // although the value is the text `ignored`.
  EXPECT_EQ(Run(*counter, five), five);
  // Only 3 and 2 are added, giving 5. The negative, the word, the empty text and `nan` are each
  // refused with one log line.
  Run(*by, {"3", "2", "-1", "abc", "", "nan"});
  // The refused -2.5 must leave the gauge at 7.
  Run(*gauge, {"7", "-2.5"});
  // Only 1500 is recorded. A timing takes whole non-negative numbers, so both the fraction and the
  // negative are refused.
  Run(*timing, {"1500", "1.5", "-3"});
  std::map<std::string, int64_t> c = local->GetCounters();
  EXPECT_EQ(c["seen"], 5);
  EXPECT_EQ(c["by"], 5);
  // Gauges are read from the same map as counters because they share the aggregator's cells.
  EXPECT_EQ(c["g"], 7);
  std::map<std::string, component::metrics::TimerSnapshot> t = local->GetTimings();
  EXPECT_EQ(t["t"].Count(), 1);
  EXPECT_EQ(t["t"].Max(), 1500);
  std::string text = out->Text();
  EXPECT_NE(text.find("Handler error: value -1 is negative"), std::string::npos) << text;
  EXPECT_NE(text.find("Handler error: value -2.500000 is negative"), std::string::npos) << text;
  EXPECT_NE(text.find("Handler error: value is negative"), std::string::npos) << text;
  EXPECT_NE(text.find("Handler error: value nan is not a finite number"), std::string::npos);
  // One line per refused value: four from `counter_by`, one from the gauge and two from the timing
  // make seven. The accepted values log nothing.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 7) << text;

  auto bad =
      NewMetricProcessor(Conf(MetricProcessorSpec(), R"({"type":"histogram","name":"h"})"), mgr);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "metric type unrecognised: histogram");
  auto empty =
      NewMetricProcessor(Conf(MetricProcessorSpec(), R"({"type":"counter","name":""})"), mgr);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message(), "metric name must not be empty");
}

TEST_F(ObserveTest, MetricLabelsAreSortedAndTheirSeriesCapped) {
  std::map<std::string, std::string> labels = {{"b", "${! json(\"b\") }"},
                                               {"a", "${! json(\"a\") }"}};
  // The last argument caps the label combinations at two. The first pair is seen three times and
  // counts to 3, the second once. The third and fourth pairs are new after the cap and are
  // dropped, but the first pair still counts when it returns.
  auto p = newMetricProcessor("counter", "hits", "", labels, mgr, 2);
  ASSERT_TRUE(p.ok()) << p.error().message();
  Run(**p, {R"({"a":"1","b":"x"})", R"({"a":"1","b":"x"})", R"({"a":"2","b":"y"})",
            R"({"a":"3","b":"z"})", R"({"a":"4","b":"w"})", R"({"a":"1","b":"x"})", "not json"});
  std::map<std::string, int64_t> c = local->GetCounters();
  EXPECT_EQ(c[R"(hits{a="1",b="x"})"], 3);
  EXPECT_EQ(c[R"(hits{a="2",b="y"})"], 1);
  EXPECT_FALSE(c.contains(R"(hits{a="3",b="z"})"));
  // The dropped updates are counted in a cell of their own, one for each of the two messages
  // beyond the cap.
  EXPECT_EQ(c["metric_series_dropped"], 2);
  std::string text = out->Text();
  // The two lines are one notice for the cap, although two updates were dropped, and one error for
  // the message whose labels could not be read.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
  EXPECT_NE(text.find("reached its limit"), std::string::npos) << text;
  EXPECT_NE(text.find("Handler error: label interpolation error: "), std::string::npos) << text;
}

TEST_F(ObserveTest, LoggerExporterPrintsEveryCellAndFlushes) {
  auto e = newLoggerFromParsed(Conf(LoggerMetricsSpec(), R"({"flush_metrics":true})"),
                               pub::service::WrapLogger(mgr->L));
  ASSERT_TRUE(e.ok()) << e.error().message();
  (*e)->NewCounterCtor("sent", {"path"})({"p/1"})->Incr(3);
  (*e)->NewGaugeCtor("depth", {})({})->Set(7);
  auto t = (*e)->NewTimerCtor("lat", {})({});
  t->Timing(2500000);
  EXPECT_TRUE(out->Text().empty());  // nothing while it runs without an interval
  EXPECT_FALSE((*e)->Close(vt::core::Context()));
  std::string text = out->Text();
  // The gauge is printed as a `Counter metric` because both kinds live in one map.
  EXPECT_NE(text.find(R"({"level":"info","msg":"Counter metric","name":"depth","value":"7"})"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("msg":"Counter metric","name":"sent","path":"p/1","value":"3")"),
            std::string::npos)
      << text;
  // A whole-number timing is still printed in floating-point form, so 2500000 becomes 2.5e+06.
  EXPECT_NE(text.find(R"("msg":"Timing metric","name":"lat","p50":"2.5e+06")"), std::string::npos)
      << text;
  out->Clear();
  EXPECT_FALSE((*e)->Close(vt::core::Context()));  // flushed: counters print 0 now
  // A flush resets the value but keeps the cell, and this applies to gauges too: `depth` is
  // printed again, now as 0 instead of 7.
  EXPECT_NE(out->Text().find(R"("name":"depth","value":"0")"), std::string::npos) << out->Text();

  // An interval that is not a duration fails construction, so no print loop starts.
  auto bad = newLoggerFromParsed(Conf(LoggerMetricsSpec(), R"({"push_interval":"soon"})"),
                                 pub::service::WrapLogger(mgr->L));
  EXPECT_FALSE(bad.ok());
}

TEST_F(ObserveTest, JSONAPIDocumentHoldsEveryCellSorted) {
  auto e = io::NewJSONAPIMetrics(local);
  EXPECT_EQ(*io::JSONAPIDocument(*local), "{}");
  e->NewCounterCtor("sent", {"path", "label"})({"<a>", "x"})->Incr(2);
  e->NewGaugeCtor("depth", {})({})->Set(7);
  e->NewTimerCtor("lat", {})({})->Timing(1500);
  // Asking for a timer is enough to create its cell. It never receives a value, so its percentiles
  // are reported as 0 rather than left out.
  e->NewTimerCtor("idle", {})({});
  // Keys come out in name order, and so do the labels inside a key: `label` precedes `path`
  // although they were declared the other way round, and each value moves with its name. Angle
  // brackets in the key are written as unicode escapes.
  EXPECT_EQ(*io::JSONAPIDocument(*local), R"({"depth":7,"idle":{"p50":0,"p90":0,"p99":0},)"
                                          R"("lat":{"p50":1500,"p90":1500,"p99":1500},)"
                                          R"("sent{label=\"x\",path=\"\u003ca\u003e\"}":2})");
  std::optional<vt::xhttp::Handler> h = e->HandlerFunc();
  ASSERT_TRUE(h.has_value());
  vt::xhttp::Request req;
  vt::xhttp::Response r = vt::core::RunSync((*h)(vt::core::Context(), req));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header.Get("Content-Type"), "application/json");
}

}  // namespace
}  // namespace morva::impl::pure
