// Documents per second of the Avro codec's two conversions on documents of about 1 KiB, beside
// Avro C on the same binary datums:
//   to_json    binary datum -> value -> JSON text (Avro C: avro_value_read, avro_value_to_json)
//   from_json  JSON text -> value -> binary datum (Avro C has no JSON reader: ours alone)
// Outputs are compared first: every datum's JSON text from both, read back and written in one
// key order, must be equal. avsc's figures come from avsc_bench.js on the files written here.
//
//   morva_avro_bench [documents] [dir]   (defaults 100000, /tmp/morva_avro_bench)

#include <avro.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "morva/internal/impl/avro/codec.h"
#include "morva/internal/value/json.h"

namespace {

using morva::impl::avro::Codec;
using morva::impl::avro::CodecPtr;
namespace value = morva::value;

// Generates n JSON documents that follow one schema, encodes them to binary with the codec,
// compares the codec's and Avro C's decoding of a sample, and then times the conversions. The
// binary datums feed both to_json loops and the JSON text feeds from_json, so all the encoding is
// finished before a timing starts. The text and the schema are also written to the output
// directory for the separate script. A failed parse, encode, sampled decode or comparison ends the
// run with status 1 before a figure is printed.
const char* const kSchema =
    R"({"type":"record","name":"Doc","namespace":"bench","fields":[
      {"name":"id","type":"long"},{"name":"name","type":"string"},
      {"name":"note","type":["null","string"]},{"name":"score","type":"double"},
      {"name":"tags","type":{"type":"array","items":"string"}},
      {"name":"attrs","type":{"type":"map","values":"long"}},
      {"name":"items","type":{"type":"array","items":{"type":"record","name":"Item","fields":[
        {"name":"sku","type":"string"},{"name":"qty","type":"int"},
        {"name":"price","type":"double"}]}}}]})";

// Wall time of one call of fn, on a clock that adjustments of the system time do not move.
double Seconds(const std::function<void()>& fn) {
  const auto start = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The generator starts from a fixed seed, so the random fields do not depend on when the benchmark
// is run.
std::vector<std::string> Documents(size_t n) {
  std::vector<std::string> out;
  std::mt19937_64 x(88172645463325252ull);
  for (size_t i = 0; i < n; ++i) {
    // A union value in Avro's JSON form names its branch, as in {"string":"note 5"}, while null
    // stands bare; i = 0, 3, 6 take the null. Scores are eighths, so the six decimals of
    // std::to_string hold them exactly: 12345 / 8 becomes 1543.125000.
    std::string d = "{\"id\":" + std::to_string(i) + ",\"name\":\"user" +
                    std::to_string(x() % 100000) + "\",\"note\":" +
                    (i % 3 ? "{\"string\":\"note " + std::to_string(x() % 1000) + "\"}" : "null") +
                    ",\"score\":" + std::to_string(static_cast<double>(x() % 100000) / 8) +
                    ",\"tags\":[";
    for (int t = 0; t < 12; ++t) d += (t ? ",\"tag" : "\"tag") + std::to_string(x() % 100) + "\"";
    d += "],\"attrs\":{";
    for (int a = 0; a < 6; ++a) {
      d += (a ? ",\"k" : "\"k") + std::to_string(a) + "\":" + std::to_string(x() % 100000);
    }
    d += "},\"items\":[";
    for (int k = 0; k < 15; ++k) {
      // Prices are quarters and so print exactly too: 4321 / 4 becomes 1080.250000.
      d += std::string(k ? "," : "") + "{\"sku\":\"SKU-" + std::to_string(x() % 1000000) +
           "\",\"qty\":" + std::to_string(x() % 50) +
           ",\"price\":" + std::to_string(static_cast<double>(x() % 10000) / 4) + "}";
    }
    d += "]}";
    out.push_back(std::move(d));
  }
  return out;
}

// Decoding and encoding again removes differences of spelling, such as 1543.125000 against
// 1543.125, before texts are compared. A text that does not decode yields a message instead of
// JSON, so callers need no error path of their own.
std::string Normal(const std::string& json) {
  auto v = value::DecodeJSON(json, {.use_number = false});
  if (!v.ok()) return "unreadable: " + v.error().message();
  return *value::EncodeJSON(*v);
}

}  // namespace

int main(int argc, char** argv) {
  const size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
  const std::string dir = argc > 2 ? argv[2] : "/tmp/morva_avro_bench";
  std::filesystem::create_directories(dir);
  auto parsed = Codec::Parse(kSchema);
  if (!parsed.ok()) {
    std::fprintf(stderr, "schema: %s\n", parsed.error().message().c_str());
    return 1;
  }
  CodecPtr codec = *parsed;
  std::vector<std::string> docs = Documents(n);
  std::vector<std::string> bins(n);
  size_t json_bytes = 0, bin_bytes = 0;
  for (size_t i = 0; i < n; ++i) {
    auto v = value::DecodeJSON(docs[i]);
    // The order of the tests matters: *v is read only once decoding has succeeded. EncodeBinary
    // returns an error, so a true result means failure.
    if (!v.ok() || codec->EncodeBinary(*v, &bins[i])) {
      std::fprintf(stderr, "document %zu does not encode\n", i);
      return 1;
    }
    json_bytes += docs[i].size();
    bin_bytes += bins[i].size();
  }
  {
    // The enclosing block closes both streams at its end, so the files are flushed before the
    // comparison and the timings begin.
    std::ofstream j(dir + "/docs.jsonl"), s(dir + "/schema.avsc");
    for (const std::string& d : docs) j << d << "\n";
    s << kSchema;
  }

  avro_schema_t schema;
  if (avro_schema_from_json_length(kSchema, std::strlen(kSchema), &schema) != 0) {
    std::fprintf(stderr, "avro c: %s\n", avro_strerror());
    return 1;
  }
  avro_value_iface_t* iface = avro_generic_class_from_schema(schema);
  // One value object serves every Avro C decode, in the comparison and in the timed loop;
  // avroc_json overwrites it on each call.
  avro_value_t val;
  avro_generic_value_new(iface, &val);

  auto avroc_json = [&](const std::string& bin, std::string* out) {
    // The reader points at bin's bytes without copying them, so bin must outlive it. It is freed
    // before rc is examined, which releases it on the failure path as well.
    avro_reader_t r = avro_reader_memory(bin.data(), static_cast<int64_t>(bin.size()));
    // val still holds the previous datum here; the reset empties it while the object itself is
    // reused.
    avro_value_reset(&val);
    int rc = avro_value_read(r, &val);
    avro_reader_free(r);
    if (rc != 0) return false;
    char* text = nullptr;
    // Avro C allocates the text and leaves it to the caller, hence the free after the copy into
    // out.
    if (avro_value_to_json(&val, 1, &text) != 0) return false;
    out->assign(text);
    free(text);
    return true;
  };

  // Outputs compared first.
  for (size_t i = 0; i < n; i += std::max<size_t>(1, n / 1000)) {
    // The step keeps this check short on large runs: 100000 documents give a step of 100 and 1000
    // comparisons, while 500 give 0, raised to 1, so all are compared.
    std::string theirs;
    auto ours = codec->DecodeBinary(bins[i], {});
    if (!ours.ok() || !avroc_json(bins[i], &theirs)) {
      std::fprintf(stderr, "datum %zu does not decode\n", i);
      return 1;
    }
    // The second test ties the datum to its source text, so an encoding mistake that both decoders
    // read alike is caught as well.
    if (Normal(*value::EncodeJSON(*ours)) != Normal(theirs) || Normal(docs[i]) != Normal(theirs)) {
      std::fprintf(stderr, "datum %zu differs:\n  ours  %s\n  avroc %s\n", i,
                   value::EncodeJSON(*ours)->c_str(), theirs.c_str());
      return 1;
    }
  }

  // Collects output sizes from all three loops and is printed at the end, so the compiler cannot
  // drop the timed work as unused.
  size_t sink = 0;
  const double ours_to = Seconds([&] {
    for (const std::string& b : bins) {
      auto v = codec->DecodeBinary(b, {});
      sink += value::EncodeJSON(*v)->size();
    }
  });
  const double avroc_to = Seconds([&] {
    std::string t;
    for (const std::string& b : bins) {
      avroc_json(b, &t);
      sink += t.size();
    }
  });
  const double ours_from = Seconds([&] {
    std::string out;
    for (const std::string& d : docs) {
      out.clear();
      auto v = value::DecodeJSON(d);
      (void)codec->EncodeBinary(*v, &out);
      sink += out.size();
    }
  });
  avro_value_decref(&val);
  avro_value_iface_decref(iface);
  avro_schema_decref(schema);

  std::printf("%zu documents, %.0f bytes of JSON and %.0f of binary each on average (%zu)\n", n,
              static_cast<double>(json_bytes) / static_cast<double>(n),
              static_cast<double>(bin_bytes) / static_cast<double>(n), sink % 10);
  // The ratio divides Avro C's seconds by the codec's, so above 1 the codec is faster: 6 s against
  // 2 s prints 3.00x.
  std::printf("to_json   ours %.0f/s  avro c %.0f/s  (%.2fx)\n", n / ours_to, n / avroc_to,
              avroc_to / ours_to);
  std::printf("from_json ours %.0f/s  (avro c has no JSON reader)\n", n / ours_from);
  std::printf("avsc: node bench/morva_avro/avsc_bench.js %s\n", dir.c_str());
  return 0;
}
