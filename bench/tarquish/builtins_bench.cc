// A realistic transformation with built-in string and array methods, written once as a mapping
// and once as a jq program run through libjq, over the same seeded JSON documents of about 1 KiB,
// one thread each, in one run:
//
//   mapping                                         jq
//   root.id = this.id                               id: .id
//   root.name = this.user.first.uppercase() + ...   name: ((.user.first|ascii_upcase) + ...)
//   root.email = this.user.email.lowercase()        email: (.user.email|ascii_downcase)
//   root.code = this.sku.trim_prefix("SKU-")        code: (.sku|ltrimstr("SKU-"))
//   root.note = this.note.replace_all(...)          note: (.note|split("  ")|join(" "))
//   root.path = this.path.split("/").join(".")      path: (.path|split("/")|join("."))
//   root.total = this.price * this.qty              total: (.price * .qty)
//   root.tags = this.tags.filter(...)               tags: [.tags[]|select(. != "internal")]
//   inactive documents deleted                      select(.status != "inactive")
//
// Before timing, every document's outputs are compared as parsed JSON. Each side then parses the
// document, transforms it and writes the result: ours is MapPart on a message of the document's
// bytes and AsBytes of the result, jq's jv_parse, jq_start/jq_next and jv_dump_string. Reported:
// documents per second, input MB/s and output bytes per input byte, and the ratio of the two
// sides. VT_BENCH_DOCS sets the number of documents (100000 by default).

#include <benchmark/benchmark.h>
extern "C" {
#include <jq.h>
#include <jv.h>
}

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "bench/ratio_reporter.h"
#include "morva/internal/message/batch.h"
#include "morva/internal/tarquish/mapping/executor.h"
#include "morva/internal/tarquish/parser/context.h"
#include "morva/internal/tarquish/parser/mapping_parser.h"
#include "morva/internal/tarquish/startup.h"
#include "morva/internal/tarquish/text/runes.h"
#include "morva/internal/value/json.h"

namespace {

using morva::message::Batch;
using morva::message::Part;
using morva::value::Bytes;

constexpr const char* kMapping = R"(root.id = this.id
root.name = this.user.first.uppercase() + " " + this.user.last
root.email = this.user.email.lowercase()
root.code = this.sku.trim_prefix("SKU-")
root.note = this.note.replace_all("  ", " ")
root.path = this.path.split("/").join(".")
root.total = this.price * this.qty
root.tags = this.tags.filter(t -> t != "internal")
root = if this.status == "inactive" { deleted() }
)";

constexpr const char* kJqProgram =
    "select(.status != \"inactive\") | {id: .id, "
    "name: ((.user.first | ascii_upcase) + \" \" + .user.last), "
    "email: (.user.email | ascii_downcase), code: (.sku | ltrimstr(\"SKU-\")), "
    "note: (.note | split(\"  \") | join(\" \")), path: (.path | split(\"/\") | join(\".\")), "
    "total: (.price * .qty), tags: [.tags[] | select(. != \"internal\")]}";

size_t DocCount() {
  const char* n = std::getenv("VT_BENCH_DOCS");
  return n != nullptr && std::atol(n) > 0 ? static_cast<size_t>(std::atol(n)) : 100000;
}

// Documents of about 1 KiB from a fixed seed; one in five is inactive.
const std::vector<std::string>& Docs() {
  static const auto* docs = [] {
    auto* out = new std::vector<std::string>();
    std::mt19937_64 rng(20240501);
    const char* firsts[] = {"ada", "grace", "alan", "edsger", "barbara", "ken", "margaret"};
    const char* lasts[] = {"Lovelace", "Hopper", "Turing", "Dijkstra", "Liskov", "Thompson"};
    const char* tags[] = {"web", "internal", "eu", "beta", "mobile", "internal", "paid"};
    const size_t n = DocCount();
    out->reserve(n);
    for (size_t i = 0; i < n; ++i) {
      std::string first = firsts[rng() % 7], last = lasts[rng() % 6];
      std::string d = "{\"id\":" + std::to_string(1000000000 + rng() % 1000000000) +
                      ",\"status\":\"" + (rng() % 5 == 0 ? "inactive" : "active") +
                      "\",\"user\":{\"first\":\"" + first + "\",\"last\":\"" + last +
                      "\",\"email\":\"" + first + "." + last + "@Example.COM\"},\"sku\":\"SKU-" +
                      std::to_string(rng() % 100000) + "\",\"path\":\"/srv/" +
                      std::to_string(rng() % 100) + "/data/file" + std::to_string(i) +
                      ".json\",\"price\":" + std::to_string(rng() % 10000) + "." +
                      std::to_string(10 + rng() % 90) +
                      ",\"qty\":" + std::to_string(1 + rng() % 9) + ",\"tags\":[";
      for (size_t t = 0, nt = 3 + rng() % 5; t < nt; ++t) {
        if (t > 0) d += ",";
        d += "\"" + std::string(tags[rng() % 7]) + "\"";
      }
      d += "],\"note\":\"";
      while (d.size() < 1000) d += rng() % 3 == 0 ? "order  placed " : "after payment ";
      d += "\"}";
      out->push_back(std::move(d));
    }
    return out;
  }();
  return *docs;
}

morva::tarquish::mapping::ExecutorPtr Mapping() {
  static const auto exec = [] {
    vt::core::Error err = morva::tarquish::Start(morva::tarquish::DefaultSteps());
    if (err) {
      std::fprintf(stderr, "start-up: %s\n", err.message().c_str());
      std::exit(1);
    }
    auto r =
        morva::tarquish::parser::ParseMapping(morva::tarquish::parser::GlobalContext(), kMapping);
    if (!r.ok()) {
      std::fprintf(
          stderr, "mapping: %s\n",
          r.Err->ErrorAtPosition(morva::tarquish::text::Runes::FromUTF8(kMapping)).c_str());
      std::exit(1);
    }
    return r.Payload;
  }();
  return exec;
}

// Our output for a document, or "" when it was deleted; false on an error.
bool RunOurs(const morva::tarquish::mapping::ExecutorPtr& exec, const Bytes& doc, Bytes* out) {
  Batch batch({Part(doc)});
  auto r = exec->MapPart(0, batch);
  if (!r.ok()) return false;
  *out = r->has_value() ? (*r)->AsBytes() : Bytes();
  return true;
}

// jq's output for a document, or "" when it selected nothing; false on an error.
bool RunJq(jq_state* jq, const std::string& doc, std::string* out) {
  jv in = jv_parse_sized(doc.data(), static_cast<int>(doc.size()));
  if (!jv_is_valid(in)) {
    jv_free(in);
    return false;
  }
  jq_start(jq, in, 0);
  jv result = jq_next(jq);
  out->clear();
  if (jv_is_valid(result)) {
    jv text = jv_dump_string(result, 0);
    out->assign(jv_string_value(text), static_cast<size_t>(jv_string_length_bytes(jv_copy(text))));
    jv_free(text);
    jv rest = jq_next(jq);
    jv_free(rest);
  } else {
    jv_free(result);
  }
  return true;
}

std::string Canonical(std::string_view json) {
  if (json.empty()) return "<none>";
  auto v = morva::value::DecodeJSON(json, {.use_number = false});
  if (!v.ok()) return "<invalid: " + v.error().message() + ">";
  auto e = morva::value::EncodeJSON(*v);
  return e.ok() ? *e : "<unencodable>";
}

jq_state* CompiledJq() {
  jq_state* jq = jq_init();
  if (jq == nullptr || !jq_compile(jq, kJqProgram)) {
    std::fprintf(stderr, "jq could not compile the program\n");
    std::exit(1);
  }
  return jq;
}

// Both sides must agree on every document before anything is timed.
void CompareOutputs() {
  const auto exec = Mapping();
  jq_state* jq = CompiledJq();
  size_t kept = 0;
  for (const std::string& d : Docs()) {
    Bytes ours;
    std::string theirs;
    if (!RunOurs(exec, Bytes::Copy(d), &ours) || !RunJq(jq, d, &theirs)) {
      std::fprintf(stderr, "a side failed on %s\n", d.c_str());
      std::exit(1);
    }
    std::string a = Canonical(ours.view()), b = Canonical(theirs);
    if (a != b) {
      std::fprintf(stderr, "outputs differ on %s\n  ours: %s\n  jq:   %s\n", d.c_str(), a.c_str(),
                   b.c_str());
      std::exit(1);
    }
    kept += ours.empty() ? 0 : 1;
  }
  jq_teardown(&jq);
  std::printf("outputs agree on %zu documents (%zu kept, %zu deleted)\n", Docs().size(), kept,
              Docs().size() - kept);
}

void Report(benchmark::State& state, size_t in_bytes, size_t out_bytes) {
  state.SetBytesProcessed(static_cast<int64_t>(in_bytes));
  state.counters["docs"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["out_per_in"] = static_cast<double>(out_bytes) / static_cast<double>(in_bytes);
}

void BM_Mapping(benchmark::State& state) {
  const auto exec = Mapping();
  std::vector<Bytes> docs;
  for (const std::string& d : Docs()) docs.push_back(Bytes::Copy(d));
  size_t i = 0, in = 0, out = 0;
  for (auto _ : state) {
    const Bytes& d = docs[i++ % docs.size()];
    Bytes result;
    if (!RunOurs(exec, d, &result)) {
      state.SkipWithError("the mapping failed");
      break;
    }
    in += d.size();
    out += result.size();
    benchmark::DoNotOptimize(result.data());
  }
  Report(state, in, out);
}
BENCHMARK(BM_Mapping)->Unit(benchmark::kMicrosecond);

void BM_Jq(benchmark::State& state) {
  jq_state* jq = CompiledJq();
  const std::vector<std::string>& docs = Docs();
  size_t i = 0, in = 0, out = 0;
  std::string result;
  for (auto _ : state) {
    const std::string& d = docs[i++ % docs.size()];
    if (!RunJq(jq, d, &result)) {
      state.SkipWithError("jq failed");
      break;
    }
    in += d.size();
    out += result.size();
    benchmark::DoNotOptimize(result.data());
  }
  jq_teardown(&jq);
  Report(state, in, out);
}
BENCHMARK(BM_Jq)->Unit(benchmark::kMicrosecond);

class Ratios final : public vt::bench::RatioReporter {
 protected:
  void PrintRatios() override {
    const double ours = Time("BM_Mapping"), jq = Time("BM_Jq");
    if (ours > 0 && jq > 0) {
      std::printf("\nratio (both measured in this run, one thread each)\n");
      std::printf("  documents per second, mapping / libjq: %.2f (goal >= 5)\n", jq / ours);
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  CompareOutputs();
  Ratios reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
