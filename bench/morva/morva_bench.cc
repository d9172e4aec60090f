// The stream processor's message model and JSON codec, side by side with their peers in one run:
//   - passing a message through (ShallowCopy, then AsBytes) at 64 B, 1 KiB and 1 MiB, with a
//     counting allocator showing that no payload byte is allocated, and memcpy of the payload for
//     scale;
//   - decoding and encoding four documents (a 1 KiB event, 64 KiB nested, number-heavy and
//     escape-heavy) with our codec, simdjson (DOM parse, to_string) and libjq (jv_parse, sorted
//     jv_dump_string).
// After the runs a table gives the ratios the goals are stated in.

#include <benchmark/benchmark.h>

#include "bench/ratio_reporter.h"
extern "C" {
#include <jv.h>
}
#include <simdjson.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <string>

#include "morva/internal/message/part.h"
#include "morva/internal/value/json.h"

namespace {

// Compares the cost of message copies and of JSON work across libraries. The replaced operator new
// feeds one running byte total, which the pass-through benchmark samples before and after its
// loop. The JSON benchmarks take a document index as argument, and Docs builds the four texts
// once, so every codec gets identical input. Names and arguments set at registration form the keys
// under which Ratios later finds the times, so the two must stay in step.
std::atomic<uint64_t> g_allocated{0};

}  // namespace

// Every allocation of the process is counted, so a benchmark can tell what one message cost.
void* operator new(size_t n) {
  // Adds up requested sizes and is not reduced by a delete, so the difference of two readings is
  // what was allocated between them. Relaxed order is enough for a plain total. Memory that C code
  // such as libjq takes straight from malloc is not counted.
  g_allocated.fetch_add(n, std::memory_order_relaxed);
  // malloc(0) may return null, but operator new must not, so a request for 0 bytes asks for 1.
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
// Both forms must be replaced with operator new, because its memory comes from malloc and has to
// go back through free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

using morva::message::Part;
using morva::value::Bytes;

// Pass-through

void BM_PassThrough(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const Part source(Bytes::Adopt(std::string(size, 'p')));
  // Read after the source part exists, so building its payload is not charged to the messages.
  const uint64_t before = g_allocated.load();
  for (auto _ : state) {
    Part copy = source.ShallowCopy();
    Bytes out = copy.AsBytes();
    benchmark::DoNotOptimize(out.data());
  }
  const double per_msg = static_cast<double>(g_allocated.load() - before) / state.iterations();
  state.counters["alloc_bytes_per_msg"] = per_msg;
  // One payload copy per message would bring the 1 MiB case to at least 1048576 bytes and fail it.
  // The 64-byte case is exempt, since small bookkeeping allocations alone could reach that size.
  if (per_msg >= static_cast<double>(size) && size > 64) {
    state.SkipWithError("payload bytes were allocated");
  }
}
BENCHMARK(BM_PassThrough)->Arg(64)->Arg(1 << 10)->Arg(1 << 20);

void BM_Memcpy(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  std::string src(size, 'p');
  std::string dst(size, 0);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), size);
    benchmark::DoNotOptimize(dst.data());
    // Makes the compiler assume that the written bytes are read, so it can't drop the copies.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_Memcpy)->Arg(64)->Arg(1 << 10)->Arg(1 << 20);

// Documents

std::string EventDoc() {
  // The message text is padded with a 41-byte phrase until the document has at least 1000 bytes;
  // with the closing quote and brace it ends between 1002 and 1042.
  std::string s =
      R"({"timestamp":"2024-05-01T10:00:00.123456789Z","level":"info","service":"checkout",)"
      R"("host":"ip-10-0-12-34.eu-west-1.compute.internal","trace_id":"4bf92f3577b34da6a3ce929d0e0e4736",)"
      R"("span_id":"00f067aa0ba902b7","user":{"id":228930314431312345,"name":"Ada Lovelace",)"
      R"("email":"ada@example.com","plan":"enterprise","verified":true},)"
      R"("cart":{"items":[{"sku":"A-1001","qty":2,"price":19.99},{"sku":"B-2002","qty":1,)"
      R"("price":5.25},{"sku":"C-3003","qty":4,"price":0.99}],"total":49.19,"currency":"EUR"},)"
      R"("tags":["web","eu","beta","priority"],"latency_ms":12.75,"retries":0,)"
      R"("message":")";
  while (s.size() < 1000) s += "order placed after payment authorisation ";
  s += R"("})";
  return s;
}

// Each branch holds four subtrees of the next lower depth, and depth 0 writes a leaf. The counter
// is shared by all calls, so leaf ids go on rising from one tree to the next.
void AppendNested(std::string* s, int depth, int* counter) {
  if (depth == 0) {
    *s += R"({"id":)" + std::to_string((*counter)++) + R"(,"name":"leaf","ok":true,"v":1.5})";
    return;
  }
  *s += R"({"level":)" + std::to_string(depth) + R"(,"children":[)";
  for (int i = 0; i < 4; ++i) {
    if (i > 0) *s += ',';
    AppendNested(s, depth - 1, counter);
  }
  *s += R"(],"meta":{"kind":"branch","weight":)" + std::to_string(depth * 3) + "}}";
}

std::string NestedDoc() {
  std::string s = "[";
  int counter = 0;
  // Size is tested only between whole trees. A tree of depth 5 has 1024 leaves and 341 branches,
  // about 63 KiB, so a second one is added and the document ends near 128 KiB.
  while (s.size() < 64 * 1024) {
    if (s.size() > 1) s += ',';
    AppendNested(&s, 5, &counter);
  }
  return s + "]";
}

std::string NumbersDoc() {
  std::string s = "[";
  for (int i = 0; s.size() < 64 * 1024; ++i) {
    if (i > 0) s += ',';
    // Cycles through four shapes of number: 4 gives 31676, 5 gives 5.5, 6 gives -6e-6 and 7 gives
    // 76777144087. The LL factors keep the last shape in 64-bit arithmetic.
    switch (i % 4) {
      case 0:
        s += std::to_string(i * 7919);
        break;
      case 1:
        s += std::to_string(i) + "." + std::to_string(i % 1000);
        break;
      case 2:
        s += "-" + std::to_string(i) + "e-" + std::to_string(i % 20);
        break;
      default:
        s += std::to_string(i * 104729LL * 104729LL);
    }
  }
  return s + "]";
}

std::string EscapesDoc() {
  std::string s = "[";
  for (int i = 0; s.size() < 64 * 1024; ++i) {
    if (i > 0) s += ',';
    // In this raw literal the backslashes reach the document as JSON escapes. The next, ordinary
    // literal adds unescaped UTF-8 bytes, so a decoder meets both forms in one string.
    s += R"("line\none\ttab \"quoted\" back\\slash caf\u00e9 \u2028 )";
    s += "na\xc3\xafve \xe6\x97\xa5\xe6\x9c\xac \\/ end\"";
  }
  return s + "]";
}

const std::map<std::string, std::string>& Docs() {
  // Built on first use, which the benchmarks trigger before their timed loops, and deliberately
  // not freed, so no destructor runs at exit.
  static const auto* docs = new std::map<std::string, std::string>{
      {"event_1k", EventDoc()},
      {"nested_64k", NestedDoc()},
      {"numbers", NumbersDoc()},
      {"escapes", EscapesDoc()},
  };
  return *docs;
}

// The order defines the document index. Each name must also be a key in Docs, or at() throws.
constexpr const char* kDocNames[] = {"event_1k", "nested_64k", "numbers", "escapes"};

std::string DocName(int64_t i) { return kDocNames[i]; }

const std::string& Doc(const benchmark::State& state) { return Docs().at(DocName(state.range(0))); }

void DocArgs(benchmark::internal::Benchmark* b) {
  // Must cover exactly the indexes of kDocNames, which is read without a bounds check.
  for (int i = 0; i < 4; ++i) b->Arg(i);
  b->ArgName("doc");
}

void BM_DecodeOurs(benchmark::State& state) {
  const std::string& doc = Doc(state);
  // The decoded value dies at the end of each pass, so freeing it is part of the time.
  for (auto _ : state) {
    auto v = morva::value::DecodeJSON(doc);
    if (!v.ok()) state.SkipWithError(v.error().message().c_str());
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
  state.SetLabel(DocName(state.range(0)));
}

void BM_DecodeSimdjson(benchmark::State& state) {
  const simdjson::padded_string padded(Doc(state));  // simdjson reads past the end: a padded copy
  // Kept across iterations so that its buffers are reused.
  simdjson::dom::parser parser;
  for (auto _ : state) {
    simdjson::dom::element e;
    if (parser.parse(padded).get(e) != simdjson::SUCCESS) state.SkipWithError("simdjson");
    benchmark::DoNotOptimize(e);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * padded.size()));
  state.SetLabel(DocName(state.range(0)));
}

void BM_DecodeJq(benchmark::State& state) {
  const std::string& doc = Doc(state);
  for (auto _ : state) {
    jv v = jv_parse_sized(doc.data(), static_cast<int>(doc.size()));
    if (!jv_is_valid(v)) state.SkipWithError("jq");
    jv_free(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
  state.SetLabel(DocName(state.range(0)));
}

void BM_EncodeOurs(benchmark::State& state) {
  const std::string& doc = Doc(state);
  const auto v = morva::value::DecodeJSON(doc);
  size_t bytes = 0;
  for (auto _ : state) {
    auto out = morva::value::EncodeJSON(*v);
    // Output is counted rather than input, since the encoded text can differ in length from the
    // document.
    bytes += out->size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.SetLabel(DocName(state.range(0)));
}

void BM_EncodeSimdjson(benchmark::State& state) {
  const simdjson::padded_string padded(Doc(state));
  simdjson::dom::parser parser;
  // Refers to memory held by the parser, which must therefore outlive it and not parse again.
  simdjson::dom::element e;
  if (parser.parse(padded).get(e) != simdjson::SUCCESS) state.SkipWithError("simdjson");
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out = simdjson::to_string(e);
    bytes += out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.SetLabel(DocName(state.range(0)));
}

void BM_EncodeJq(benchmark::State& state) {
  const std::string& doc = Doc(state);
  jv v = jv_parse_sized(doc.data(), static_cast<int>(doc.size()));
  size_t bytes = 0;
  for (auto _ : state) {
    // libjq calls consume the references they are given. Copying v keeps it for the next pass, and
    // copying s below keeps it until its own jv_free.
    jv s = jv_dump_string(jv_copy(v), JV_PRINT_SORTED);
    bytes += static_cast<size_t>(jv_string_length_bytes(jv_copy(s)));
    jv_free(s);
  }
  jv_free(v);
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.SetLabel(DocName(state.range(0)));
}

BENCHMARK(BM_DecodeOurs)->Apply(DocArgs);
BENCHMARK(BM_DecodeSimdjson)->Apply(DocArgs);
BENCHMARK(BM_DecodeJq)->Apply(DocArgs);
BENCHMARK(BM_EncodeOurs)->Apply(DocArgs);
BENCHMARK(BM_EncodeSimdjson)->Apply(DocArgs);
BENCHMARK(BM_EncodeJq)->Apply(DocArgs);

// Prints the runs as usual, then the ratios of the goals.
class Ratios final : public vt::bench::RatioReporter {
 protected:
  void PrintRatios() override {
    std::printf("\nratios (each side measured in this run)\n");
    const double small = Time("BM_PassThrough/64"), big = Time("BM_PassThrough/1048576");
    // Guards the division when either run has no positive time.
    if (small > 0 && big > 0) {
      std::printf("  pass-through time per message, 1 MiB / 64 B: %.2f (goal: within 1.20)\n",
                  big / small);
    }
    for (int i = 0; i < 4; ++i) {
      const std::string doc = "/doc:" + std::to_string(i);
      const double ours = Time("BM_DecodeOurs" + doc), simd = Time("BM_DecodeSimdjson" + doc),
                   jq = Time("BM_DecodeJq" + doc);
      const double eours = Time("BM_EncodeOurs" + doc), esimd = Time("BM_EncodeSimdjson" + doc),
                   ejq = Time("BM_EncodeJq" + doc);
      // Each figure is the peer's time divided by ours, so larger is better for us: 10 us for
      // simdjson against 20 us for ours prints 0.50x and just meets that goal.
      std::printf(
          "  %-10s parse: %.2fx simdjson (goal >= 0.5), %.2fx libjq (goal >= 2); "
          "encode: %.2fx libjq (goal >= 2), %.2fx simdjson\n",
          DocName(i).c_str(), simd / ours, jq / ours, ejq / eours, esimd / eours);
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // A hand-written main is needed to pass this reporter to the run.
  Ratios reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
