// The configuration's YAML layer on a 1 MiB stream configuration of 2,000 components, beside a
// bare libyaml event loop over the same text in the same run: parsing into our tree (positions,
// styles, anchors, comments), and parsing plus decoding into generic values.
//
// `--laughs` instead parses and decodes a billion-laughs document once, prints how long the
// refusal took and the peak resident size of the process (getrusage), and exits 1 unless it was
// refused within 100 ms and 64 MiB. Run it under `/usr/bin/time -v` for a second measure.

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <yaml.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "bench/ratio_reporter.h"
#include "morva/internal/yaml/value.h"
#include "morva/internal/yaml/yaml.h"

namespace {

constexpr int kComponents = 2000;
constexpr size_t kTargetBytes = size_t{1} << 20;

// One processor of the pipeline; `pad` lengthens its description so that the file reaches its
// size. Every tenth one refers to the shared anchored headers.
std::string Component(int i, size_t pad) {
  const std::string id = std::to_string(i);
  std::string s;
  s += "    - label: proc_" + id + " # processor " + id + "\n";
  s += "      branch:\n";
  s += "        request_map: 'root = this.without(\"secret_" + id + "\")'\n";
  s += "        processors:\n";
  s += "          - http:\n";
  s += "              url: http://localhost:4195/post/" + id + "\n";
  s += "              verb: POST\n";
  if (i == 0) {
    s += "              headers: &headers\n";
    s += "                Content-Type: application/json\n";
    s += "                X-Trace: \"on\"\n";
  } else if (i % 10 == 0) {
    s += "              headers: *headers\n";
  } else {
    s += "              headers: {Content-Type: text/plain, X-Id: \"" + id + "\"}\n";
  }
  s += "              timeout: 5s\n";
  s += "              retries: " + std::to_string(i % 7) + "\n";
  s += "              rate: 0x" + std::to_string(10 + i % 90) + "\n";
  s += "              tls: {enabled: false, skip_cert_verify: false}\n";
  s += "        result_map: |\n";
  s += "          root.out_" + id + " = this\n";
  s += "          root.at = now()\n";
  s += "      description: \"" + std::string(pad, 'd') + "\"\n";
  return s;
}

std::string Header() {
  return "http:\n  address: 0.0.0.0:4195\n  enabled: true\n"
         "input:\n  label: in # the only input\n  stdin:\n    codec: lines\n"
         "pipeline:\n  threads: 4\n  processors:\n";
}

std::string Footer() { return "output:\n  label: out\n  stdout:\n    codec: lines\n"; }

// A configuration of kComponents processors, about kTargetBytes long.
const std::string& Configuration() {
  static const std::string text = [] {
    size_t bare = Header().size() + Footer().size();
    for (int i = 0; i < kComponents; ++i) bare += Component(i, 0).size();
    const size_t pad =
        bare < kTargetBytes ? (kTargetBytes - bare + kComponents - 1) / kComponents : 0;
    std::string t = Header();
    for (int i = 0; i < kComponents; ++i) t += Component(i, pad);
    return t + Footer();
  }();
  return text;
}

// Nine levels of nine aliases each: 9^9 strings once expanded, a few hundred bytes as text.
std::string BillionLaughs() {
  std::string t =
      "a: &a [\"lol\", \"lol\", \"lol\", \"lol\", \"lol\", \"lol\", \"lol\", \"lol\", \"lol\"]\n";
  for (char c = 'b'; c <= 'j'; ++c) {
    const std::string prev(1, static_cast<char>(c - 1));
    t += std::string(1, c) + ": &" + c + " [";
    for (int i = 0; i < 9; ++i) t += (i ? ", *" : "*") + prev;
    t += "]\n";
  }
  return t;
}

void BM_ParseLibyamlEvents(benchmark::State& state) {
  const std::string& text = Configuration();
  for (auto _ : state) {
    yaml_parser_t parser;
    if (!yaml_parser_initialize(&parser)) {
      state.SkipWithError("libyaml: out of memory");
      return;
    }
    yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()),
                                 text.size());
    size_t events = 0;
    for (bool done = false; !done;) {
      yaml_event_t event;
      if (!yaml_parser_parse(&parser, &event)) {
        state.SkipWithError("libyaml: parse error");
        yaml_parser_delete(&parser);
        return;
      }
      done = event.type == YAML_STREAM_END_EVENT;
      ++events;
      yaml_event_delete(&event);
    }
    yaml_parser_delete(&parser);
    benchmark::DoNotOptimize(events);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// Parses the configuration each iteration, and decodes it into generic values when `decode`.
void ParseOurs(benchmark::State& state, bool decode) {
  const std::string& text = Configuration();
  for (auto _ : state) {
    auto root = morva::yaml::Parse(text);
    if (!root.ok()) {
      state.SkipWithError(root.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(root->get());
    if (!decode) continue;
    auto v = morva::yaml::DecodeValue(**root);
    if (!v.ok()) {
      state.SkipWithError(v.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(&*v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_ParseOurTree(benchmark::State& state) { ParseOurs(state, false); }
void BM_ParseAndDecodeValues(benchmark::State& state) { ParseOurs(state, true); }

BENCHMARK(BM_ParseLibyamlEvents)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseOurTree)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseAndDecodeValues)->Unit(benchmark::kMillisecond);

class Ratios final : public vt::bench::RatioReporter {
 protected:
  void PrintRatios() override {
    const std::string& text = Configuration();
    std::printf("\nconfiguration: %zu bytes, %d components\n", text.size(), kComponents);
    std::printf("ratios (each side measured in this run)\n");
    const double events = Time("BM_ParseLibyamlEvents"), tree = Time("BM_ParseOurTree"),
                 decoded = Time("BM_ParseAndDecodeValues");
    if (events > 0 && tree > 0) {
      std::printf("  our tree's speed / bare libyaml events: %.2f (goal: at least 0.50)\n",
                  events / tree);
    }
    if (events > 0 && decoded > 0) {
      std::printf("  tree and generic values' speed / bare libyaml events: %.2f\n",
                  events / decoded);
    }
  }
};

long PeakRSSKiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// One refusal of the billion-laughs document: the text parsed, then its expansion measured
// (`measure`) or decoded straight away; what refused it, in how long, and the peak RSS after.
bool Refuse(const std::string& text, bool measure, const char* what) {
  const auto start = std::chrono::steady_clock::now();
  auto root = morva::yaml::Parse(text);
  std::string refusal;
  if (!root.ok()) {
    refusal = root.error().message();
  } else if (measure) {
    refusal = morva::yaml::CheckExpansion(**root).message();
  } else {
    auto v = morva::yaml::DecodeValue(**root);
    if (!v.ok()) refusal = v.error().message();
  }
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  const double peak = static_cast<double>(PeakRSSKiB()) / 1024;
  std::printf(
      "%s: %s\n  refused in %.1f ms (goal: under 100 ms), peak RSS %.1f MiB (goal: under "
      "64 MiB)\n",
      what, refusal.empty() ? "ACCEPTED" : refusal.c_str(), ms, peak);
  return !refusal.empty() && ms < 100 && peak < 64;
}

int Laughs() {
  const std::string text = BillionLaughs();
  std::printf("billion laughs, %zu bytes; peak RSS %.1f MiB before parsing\n", text.size(),
              static_cast<double>(PeakRSSKiB()) / 1024);
  // The measured refusal first: the decoding one raises the peak the other would show.
  const bool measured = Refuse(text, true, "parse, measure the expansion");
  const bool decoded = Refuse(text, false, "parse, decode within the node budget");
  return measured && decoded ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--laughs") == 0) return Laughs();
  benchmark::Initialize(&argc, argv);
  Ratios reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
