// The aws_cloudwatch metrics exporter of a stream, against a recording fake of PutMetricData
// (the Query protocol); the stream's own metrics are mapped away, leaving those of its metric
// processors.

#include "morva/internal/impl/aws/cloudwatch_exporter.h"

#include <map>
#include <set>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "morva/internal/impl/aws/clocked_test_util.h"
#include "morva/internal/impl/aws/service_fakes_test.h"
#include "tests/e2e/process.h"

namespace morva::impl::aws {
namespace {

using testing::RecordingFake;
using testing::RunClocked;

using Form = std::map<std::string, std::string>;

std::string Unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out.push_back(static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i] == '+' ? ' ' : s[i]);
    }
  }
  return out;
}

Form Parse(const std::string& body) {
  Form f;
  for (size_t from = 0; from <= body.size();) {
    size_t amp = std::min(body.find('&', from), body.size());
    std::string pair = body.substr(from, amp - from);
    size_t eq = pair.find('=');
    f[Unescape(pair.substr(0, eq))] = eq == std::string::npos ? "" : Unescape(pair.substr(eq + 1));
    from = amp + 1;
  }
  return f;
}

// The fields of each metric datum of a call, by member number; the prefix stripped.
std::map<int, Form> Data(const Form& f) {
  std::map<int, Form> out;
  const std::string p = "MetricData.member.";
  for (const auto& [k, v] : f) {
    if (k.rfind(p, 0) != 0) continue;
    size_t dot = k.find('.', p.size());
    out[std::stoi(k.substr(p.size(), dot - p.size()))][k.substr(dot + 1)] = v;
  }
  return out;
}

// A datum's dimensions, name to value.
std::map<std::string, std::string> Dimensions(Form& d) {
  std::map<std::string, std::string> out;
  for (int i = 1; d.count("Dimensions.member." + std::to_string(i) + ".Name"); ++i) {
    out[d["Dimensions.member." + std::to_string(i) + ".Name"]] =
        d["Dimensions.member." + std::to_string(i) + ".Value"];
  }
  return out;
}

std::vector<Form> Calls(RecordingFake& fake, size_t want) {
  EXPECT_TRUE(vt::e2e::WaitUntil([&] { return fake.Count() >= want; }, std::chrono::seconds(20)));
  std::vector<Form> out;
  for (const RecordingFake::Request& r : fake.Requests()) {
    EXPECT_EQ(r.header.Get("Content-Type"), "application/x-www-form-urlencoded; charset=utf-8");
    EXPECT_NE(r.header.Get("Authorization").find("/eu-west-1/monitoring/aws4_request"),
              std::string::npos);
    Form f = Parse(r.body);
    EXPECT_EQ(f["Action"], "PutMetricData");
    EXPECT_EQ(f["Version"], "2010-08-01");
    EXPECT_EQ(f["Namespace"], "NS");
    out.push_back(std::move(f));
  }
  return out;
}

RecordingFake::Handler Accept() {
  return [](const RecordingFake::Request&, size_t) {
    return RecordingFake::Reply(200, "<PutMetricDataResponse/>", "text/xml");
  };
}

// The lines through the processors, the metrics going to the fake; flushed when the stream
// closes.
std::string Stream(const RecordingFake& fake, const std::vector<std::string>& lines,
                   const std::string& processors) {
  std::string y =
      "metrics:\n"
      "  mapping: 'root = if this.has_prefix(\"t_\") { this } else { deleted() }'\n"
      "  aws_cloudwatch:\n    namespace: NS\n    flush_period: 1h\n    region: eu-west-1\n"
      "    endpoint: '" +
      fake.URL() + "'\n    credentials: {id: CWKEY, secret: s}\n" +
      "input:\n  test_batch_lines:\n    lines:\n";
  for (const std::string& l : lines) y += "      - '" + l + "'\n";
  return y + "pipeline:\n  processors:\n" + processors + "output:\n  test_collect: {record: cw}\n";
}

// Counters send the sum of the period with unit Count; gauges the distinct values with their
// counts (unit None); a label with an empty value gives no dimension.
TEST(CloudWatchExporter, CountersAndGauges) {
  RecordingFake fake(Accept());
  vt::core::Error err = RunClocked(Stream(
      fake, {"3", "4", "x"},
      "    - metric: {type: counter_by, name: t_count, value: '${! content() }', labels: {topic: "
      "a, partition: ''}}\n"
      "    - metric: {type: gauge, name: t_gauge, value: '${! if content() == \"x\" { \"9\" } "
      "else { \"5\" } }'}\n"
      "    - metric: {type: timing, name: t_timer, value: '${! if content() == \"x\" { "
      "\"999\" } else { \"1999\" } }'}\n"));
  ASSERT_FALSE(err) << err.message();
  std::vector<Form> calls = Calls(fake, 1);
  ASSERT_EQ(calls.size(), 1u);
  std::map<std::string, Form> byName;
  for (auto& [n, d] : Data(calls[0])) byName[d["MetricName"]] = d;
  ASSERT_EQ(byName.size(), 3u);
  Form& c = byName["t_count"];
  EXPECT_EQ(c["Value"], "7");
  EXPECT_EQ(c["Unit"], "Count");
  // The processor's own labels come first: its empty label gives no dimension, nor does the
  // empty partition.
  EXPECT_EQ(Dimensions(c), (std::map<std::string, std::string>{
                               {"path", "root.pipeline.processors.0"}, {"topic", "a"}}));
  EXPECT_FALSE(c["Timestamp"].empty());
  Form& g = byName["t_gauge"];
  EXPECT_EQ(g["Unit"], "None");
  EXPECT_EQ(g.count("Value"), 0u);
  std::map<std::string, std::string> counts;
  for (int i = 1; i <= 2; ++i) {
    counts[g["Values.member." + std::to_string(i)]] = g["Counts.member." + std::to_string(i)];
  }
  EXPECT_EQ(counts, (std::map<std::string, std::string>{{"5", "2"}, {"9", "1"}}));
  EXPECT_EQ(g.count("Values.member.3"), 0u);
  // Timings in microseconds, truncated: 1,999 ns twice is 1 µs twice, 999 ns is 0.
  Form& t = byName["t_timer"];
  EXPECT_EQ(t["Unit"], "Microseconds");
  counts.clear();
  for (int i = 1; i <= 2; ++i) {
    counts[t["Values.member." + std::to_string(i)]] = t["Counts.member." + std::to_string(i)];
  }
  EXPECT_EQ(counts, (std::map<std::string, std::string>{{"1", "2"}, {"0", "1"}}));
}

// 45 series go out as calls of 20, 20 and 5 metric data.
TEST(CloudWatchExporter, TwentySeriesPerCall) {
  RecordingFake fake(Accept());
  std::vector<std::string> lines;
  for (int i = 0; i < 45; ++i) lines.push_back("s" + std::to_string(i));
  vt::core::Error err = RunClocked(
      Stream(fake, lines,
             "    - metric: {type: counter, name: t_series, labels: {n: '${! content() }'}}\n"));
  ASSERT_FALSE(err) << err.message();
  std::vector<Form> calls = Calls(fake, 3);
  std::vector<size_t> sizes;
  std::set<std::string> series;
  for (const Form& f : calls) {
    std::map<int, Form> data = Data(f);
    sizes.push_back(data.size());
    for (auto& [n, d] : data) series.insert(Dimensions(d)["n"]);
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{20, 20, 5}));
  EXPECT_EQ(series.size(), 45u);
}

// A gauge that sees 751 distinct values in a period, 600 of them once, keeps at most 150,
// those seen more than once.
TEST(CloudWatchExporter, ValuesArePruned) {
  RecordingFake fake(Accept());
  std::vector<std::string> lines;
  for (int v = 1; v <= 151; ++v) {
    lines.push_back(std::to_string(v));
    lines.push_back(std::to_string(v));
  }
  for (int v = 1000; v < 1600; ++v) lines.push_back(std::to_string(v));
  vt::core::Error err = RunClocked(
      Stream(fake, lines, "    - metric: {type: gauge, name: t_many, value: '${! content() }'}\n"));
  ASSERT_FALSE(err) << err.message();
  std::vector<Form> calls = Calls(fake, 1);
  ASSERT_EQ(calls.size(), 1u);
  std::map<int, Form> data = Data(calls[0]);
  ASSERT_EQ(data.size(), 1u);
  Form& d = data.begin()->second;
  size_t values = 0;
  for (int i = 1; d.count("Values.member." + std::to_string(i)); ++i) {
    ++values;
    int v = std::stoi(d["Values.member." + std::to_string(i)]);
    EXPECT_LE(v, 151) << "a value seen once was kept";
    EXPECT_EQ(d["Counts.member." + std::to_string(i)], "2");
  }
  EXPECT_EQ(values, 150u);
}

}  // namespace
}  // namespace morva::impl::aws
