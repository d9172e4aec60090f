// One log line with ten static fields, four fields added with With and a timestamp, written by
// the morva logger (JSON and logfmt), by spdlog with the same fields in its pattern, and by the
// agent's JSON logger with the same attributes. Every sink counts the bytes under a mutex, as a
// file sink would lock, so the figures compare formatting and locking, not the disk.
//
// After the runs a table gives ns per line and the ratios to spdlog (goal: within 1.5x).

#include <benchmark/benchmark.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <map>
#include <mutex>

#include "bench/ratio_reporter.h"
#include "morva/internal/log/logger.h"
#include "pkg/core/sprintf.h"
#include "pkg/logging/logger.h"

namespace {

namespace mlog = morva::log;
namespace logging = vt::logging;

// The map is built on the first call and shared by all later ones, so the three loggers get the
// same ten fields. std::map keeps them sorted by key, "@service" first and "version" last, which
// fixes their order in the spdlog pattern and in the agent's attributes.
const std::map<std::string, std::string>& StaticFields() {
  static const std::map<std::string, std::string> f = {
      {"@service", "morva"},     {"app", "orders-pipeline"}, {"cluster", "eu-west-1"},
      {"component", "pipeline"}, {"env", "production"},      {"host", "ip-10-0-12-34"},
      {"pod", "pipeline-7c9d"},  {"region", "eu-west"},      {"team", "data-platform"},
      {"version", "1.4.2"}};
  return f;
}

struct Added {
  const char* key;
  const char* value;
};
// MorvaLines passes these entries to With by index, 0 to 3, while the spdlog and agent code loops
// over the whole array. A fifth entry needs a longer With call too, or the morva line would lack a
// field that the others write.
constexpr Added kWith[] = {
    {"label", "kafka_in"}, {"path", "root.input"}, {"stream", "orders"}, {"topic", "orders.v1"}};

class CountingOutput : public mlog::Output {
 public:
  vt::core::Error Write(std::string_view lines) override {
    std::lock_guard lock(mu_);
    bytes += lines.size();
    return {};
  }
  std::mutex mu_;
  size_t bytes = 0;
};

// base_sink locks its Mutex around sink_it_, so bytes needs no lock of its own here. The
// formatting in sink_it_ runs under that lock as well.
template <class Mutex>
class CountingSink : public spdlog::sinks::base_sink<Mutex> {
 public:
  size_t bytes = 0;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    // The formatter ends the line with its end-of-line text, so the newline is part of the count.
    // The this-> is needed because formatter_ belongs to a base class that depends on the template
    // parameter.
    this->formatter_->format(msg, buf);
    bytes += buf.size();
  }
  void flush_() override {}
};

class CountingLines : public logging::LineWriter {
 public:
  void WriteLine(std::string_view line) override { bytes += line.size(); }
  size_t bytes = 0;
};

// Building the logger and adding the fields happen before the loop, so the time per iteration is
// that of one Info call. Only format differs between the two benchmarks that call this.
void MorvaLines(benchmark::State& state, const char* format) {
  auto out = std::make_shared<CountingOutput>();
  mlog::Config c;
  c.Format = format;
  c.AddTimeStamp = true;
  c.StaticFields = StaticFields();
  auto base = mlog::New(out, nullptr, c);
  if (!base.ok()) {
    // After SkipWithError the function has to return: base holds no logger to use, and the
    // benchmark is reported as failed with this message.
    state.SkipWithError(base.error().message().c_str());
    return;
  }
  mlog::ModularPtr log = (*base)->With(kWith[0].key, kWith[0].value, kWith[1].key, kWith[1].value,
                                       kWith[2].key, kWith[2].value, kWith[3].key, kWith[3].value);
  int64_t i = 0;
  // The counter changes the message each time, so no two lines of a run are the same and the line
  // grows with the number of digits.
  for (auto _ : state) log->Info("processed batch %d of %v", ++i, "orders");
  // Average size of a line: 420000 bytes over 1000 iterations give 420. Close values between
  // loggers show that they write comparable lines.
  state.counters["line_bytes"] = static_cast<double>(out->bytes) / state.iterations();
}

void BM_MorvaJSON(benchmark::State& state) { MorvaLines(state, "json"); }
void BM_MorvaLogfmt(benchmark::State& state) { MorvaLines(state, "logfmt"); }
BENCHMARK(BM_MorvaJSON);
BENCHMARK(BM_MorvaLogfmt);

// spdlog has no fields: they are written as literal text of the pattern, in the same form.
std::string SpdlogPattern(bool json) {
  // Keys and values enter the pattern unescaped. That works because none of them holds a quote, a
  // backslash or a percent sign; spdlog would read a percent sign as the start of a flag.
  std::string p;
  if (json) {
    p = "{";
    for (const auto& [k, v] : StaticFields()) p += "\"" + k + "\":\"" + v + "\",";
    // The static fields above each end with a comma and the added ones below each begin with one,
    // so this middle part carries none at either end.
    p += R"("level":"%l","msg":"%v","time":"%Y-%m-%dT%H:%M:%S%z")";
    for (const Added& a : kWith) p += std::string(",\"") + a.key + "\":\"" + a.value + "\"";
    p += "}";
  } else {
    p = R"(time="%Y-%m-%dT%H:%M:%S%z" level=%l msg="%v")";
    // The values stand without quotes, which logfmt allows as long as they contain no space. Only
    // the time and the message are quoted.
    for (const auto& [k, v] : StaticFields()) p += " " + k + "=" + v;
    for (const Added& a : kWith) p += std::string(" ") + a.key + "=" + a.value;
  }
  return p;
}

void SpdlogLines(benchmark::State& state, bool json) {
  auto sink = std::make_shared<CountingSink<std::mutex>>();
  auto log = std::make_shared<spdlog::logger>("bench", sink);
  // set_pattern hands the formatter to the sinks the logger already has, so the sink must be
  // attached first. The pattern is compiled here once, outside the timed loop.
  log->set_pattern(SpdlogPattern(json));
  int64_t i = 0;
  for (auto _ : state) log->info("processed batch {} of {}", ++i, "orders");
  state.counters["line_bytes"] = static_cast<double>(sink->bytes) / state.iterations();
}

void BM_SpdlogJSON(benchmark::State& state) { SpdlogLines(state, true); }
void BM_SpdlogLogfmt(benchmark::State& state) { SpdlogLines(state, false); }
BENCHMARK(BM_SpdlogJSON);
BENCHMARK(BM_SpdlogLogfmt);

void BM_AgentJSON(benchmark::State& state) {
  auto out = std::make_shared<CountingLines>();
  logging::Logger log(std::make_shared<logging::StructuredLogger>(
      logging::NewJSONHandler(out, logging::JSONHandlerOptions{logging::LevelInfo})));
  std::vector<logging::Attr> attrs;
  for (const auto& [k, v] : StaticFields()) attrs.push_back(logging::StringAttr(k, v));
  for (const Added& a : kWith) attrs.push_back(logging::StringAttr(a.key, a.value));
  log = log.WithAttrs(std::move(attrs));
  const vt::core::Context ctx;
  int64_t i = 0;
  for (auto _ : state) {
    // The message is formatted by Sprintf before Info is called, inside the loop, so its cost
    // counts as it does for the other two loggers.
    log.Info(ctx, vt::core::Sprintf("processed batch %d of %v", ++i, "orders"));
  }
  state.counters["line_bytes"] = static_cast<double>(out->bytes) / state.iterations();
}
BENCHMARK(BM_AgentJSON);

class Ratios final : public vt::bench::RatioReporter {
 protected:
  void PrintRatios() override {
    std::printf("\nns per line, measured in this run\n");
    for (const char* form : {"JSON", "Logfmt"}) {
      // The names are put together from the prefix and the form, "BM_Morva" and "JSON" giving
      // "BM_MorvaJSON". Renaming a benchmark function means changing them here too.
      const double ours = Time(std::string("BM_Morva") + form);
      const double spd = Time(std::string("BM_Spdlog") + form);
      // A ratio needs both times, so the line is left out when either is not positive, and there
      // is no division by zero. With 900 ns against 750 ns it prints 1.20x.
      if (ours > 0 && spd > 0) {
        std::printf("  %-6s morva %.0f ns, spdlog %.0f ns: %.2fx spdlog's time (goal <= 1.5)\n",
                    form, ours, spd, ours / spd);
      }
    }
    const double agent = Time("BM_AgentJSON"), spd = Time("BM_SpdlogJSON");
    if (agent > 0 && spd > 0) {
      std::printf("  JSON   agent logger %.0f ns: %.2fx spdlog's time\n", agent, agent / spd);
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  // The last argument 0 keeps a TZ that the caller has set; UTC is only the default. tzset comes
  // before the benchmarks so that local times in the log lines use it.
  setenv("TZ", "UTC", 0);
  tzset();
  benchmark::Initialize(&argc, argv);
  Ratios reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
