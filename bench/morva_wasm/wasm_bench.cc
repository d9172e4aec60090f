// Messages per second of upper-casing 1 KiB messages three ways, in the same run:
//   BM_WasmProcessor  the `wasm` processor running the C module's `process` export (through
//                     v0_msg_as_bytes and v0_msg_set_bytes), batches of 64
//   BM_Mapping        the mapping `root = content().uppercase()` on each message
//   BM_Native         a C++ loop copying the content upper-cased into a new message content
// Outputs are compared first. The closing lines give the wasm processor's rate as a ratio of
// the other two.
//
//   morva_wasm_bench [benchmark flags]

#include <benchmark/benchmark.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bench/ratio_reporter.h"
#include "morva/internal/impl/wasm/processor.h"
#include "morva/internal/manager/mock/manager.h"
#include "morva/internal/message/batch.h"
#include "morva/internal/tarquish/mapping/executor.h"
#include "morva/internal/tarquish/parser/context.h"
#include "morva/internal/tarquish/parser/mapping_parser.h"
#include "morva/internal/tarquish/startup.h"
#include "morva/public/service/impl.h"
#include "pkg/core/executor.h"

namespace {

using morva::pub::service::Message;
using morva::pub::service::MessageBatch;

// The same fixed set of messages goes through three upper-casing paths, and each path returns its
// outputs as plain strings, so that they can be compared and timed alike. main checks all three
// against Upper before any timing; this first pass also builds the function-local statics
// (contents, wasm processor, mapping executor), which keeps their set-up out of the measured
// loops. Reporter then finds the times by benchmark name and turns them into rates.
constexpr size_t kBatch = 64;
constexpr size_t kMessageBytes = 1024;

const std::vector<std::string>& Contents() {
  static const std::vector<std::string> docs = [] {
    std::vector<std::string> out;
    // The fixed seed gives the same contents in every run, so figures from separate runs compare
    // like with like.
    std::mt19937 rng(7);
    const char alphabet[] = "abcdefghijklmnopqrstuvwxyz ABCXYZ0123456789,.";
    for (size_t i = 0; i < kBatch; i++) {
      std::string d(kMessageBytes, ' ');
      // The - 1 leaves out the literal's terminating NUL, which would otherwise turn up as a
      // character.
      for (char& c : d) c = alphabet[rng() % (sizeof(alphabet) - 1)];
      out.push_back(std::move(d));
    }
    return out;
  }();
  return docs;
}

std::string Upper(std::string s) {
  // toupper is undefined for negative values other than EOF, hence the step through unsigned char.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::shared_ptr<morva::pub::service::BatchProcessor> WasmProcessor() {
  static std::shared_ptr<morva::pub::service::BatchProcessor> p = [] {
    std::ifstream in(WASM_BENCH_MODULE, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    auto r = morva::impl::wasm::newWasmAllocProcessor(
        "process", ss.str(),
        morva::pub::service::WrapResources(morva::manager::mock::NewManager()));
    if (!r.ok()) {
      std::fprintf(stderr, "wasm processor: %s\n", r.error().message().c_str());
      std::exit(1);
    }
    return *r;
  }();
  return p;
}

// Builds new messages on each call, since RunNative overwrites the contents of its batch. The wasm
// and native timings both include this building.
MessageBatch Batch() {
  MessageBatch b;
  for (const std::string& c : Contents()) b.push_back(Message(c));
  return b;
}

std::vector<std::string> RunWasm() {
  auto r = vt::core::RunSync(WasmProcessor()->ProcessBatch(vt::core::Context(), Batch()));
  std::vector<std::string> out;
  if (!r.ok()) {
    std::fprintf(stderr, "wasm batch: %s\n", r.error().message().c_str());
    std::exit(1);
  }
  // Only the first returned batch is read, so a reply split over several batches would come out
  // short and fail main's comparison.
  for (const Message& m : (*r)[0]) out.emplace_back(m.AsBytes());
  return out;
}

const morva::tarquish::mapping::ExecutorPtr& Mapping() {
  static morva::tarquish::mapping::ExecutorPtr exec = [] {
    // Start comes before the parse, and the static initializer runs both just once per process.
    if (vt::core::Error err = morva::tarquish::Start(morva::tarquish::DefaultSteps())) {
      std::fprintf(stderr, "mapping start: %s\n", err.message().c_str());
      std::exit(1);
    }
    auto r = morva::tarquish::parser::ParseMapping(morva::tarquish::parser::GlobalContext(),
                                                   "root = content().uppercase()");
    if (!r.ok()) {
      std::fprintf(stderr, "the mapping does not parse\n");
      std::exit(1);
    }
    return r.Payload;
  }();
  return exec;
}

std::vector<std::string> RunMapping() {
  std::vector<std::string> out;
  for (const std::string& c : Contents()) {
    // Each message gets a batch of its own, so index 0 below is always the message at hand.
    morva::message::Batch batch({morva::message::Part(morva::value::Bytes(c))});
    auto r = Mapping()->MapPart(0, batch);
    if (!r.ok() || !r->has_value()) {
      std::fprintf(stderr, "the mapping failed\n");
      std::exit(1);
    }
    out.push_back((*r)->AsBytes().str());
  }
  return out;
}

std::vector<std::string> RunNative() {
  std::vector<std::string> out;
  MessageBatch b = Batch();
  for (Message& m : b) {
    // The content is copied into a string first, so the new bytes do not depend on the content
    // being replaced.
    m.SetBytes(Upper(std::string(m.AsBytes())));
    out.emplace_back(m.AsBytes());
  }
  return out;
}

void BM_WasmProcessor(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(RunWasm());
  // One iteration handles a whole batch, so 10 iterations count as 640 messages.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBatch));
}
void BM_Mapping(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(RunMapping());
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBatch));
}
void BM_Native(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(RunNative());
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBatch));
}
// UseRealTime adds the "/real_time" suffix that PrintRatios looks up, and the microsecond unit is
// what its rate formula expects; change them together.
BENCHMARK(BM_WasmProcessor)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Mapping)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Native)->UseRealTime()->Unit(benchmark::kMicrosecond);

class Reporter : public vt::bench::RatioReporter {
 protected:
  void PrintRatios() override {
    double wasm = Time("BM_WasmProcessor/real_time");
    double mapping = Time("BM_Mapping/real_time");
    double native = Time("BM_Native/real_time");
    // Without a positive time for all three nothing is printed, which also rules out a division by
    // zero below.
    if (wasm <= 0 || mapping <= 0 || native <= 0) return;
    // A batch time of 128 us gives 64 / 0.000128 = 500,000 messages/s.
    auto rate = [](double us) { return kBatch / (us / 1e6); };
    std::printf("messages/s of 1 KiB: wasm %.0f, mapping %.0f, native %.0f\n", rate(wasm),
                rate(mapping), rate(native));
    // Rates are inverse to times, so the wasm time is the divisor: mapping 50 us against wasm 100
    // us prints 0.50, half the mapping's rate.
    std::printf("wasm / mapping rate: %.2f; wasm / native rate: %.3f\n", mapping / wasm,
                native / wasm);
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> want;
  // RunNative calls Upper too, so for that path the comparison tests the trip through Message, not
  // the upper-casing itself.
  for (const std::string& c : Contents()) want.push_back(Upper(c));
  if (RunWasm() != want || RunMapping() != want || RunNative() != want) {
    std::fprintf(stderr, "the three sides disagree on the upper-cased messages\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
