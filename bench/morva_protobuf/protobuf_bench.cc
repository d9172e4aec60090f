// Documents per second of the protobuf processor's two conversions on documents of about 1 KiB,
// beside a direct loop of libprotobuf (a DynamicMessage of the same .proto file parsed from disk,
// the binary parser and the JSON utilities):
//   to_json    binary message -> JSON text
//   from_json  JSON text -> binary message
// Outputs are compared first: for every document both give the same JSON text and the same bytes.
// The processor runs on batches of 100 messages, as a pipeline hands them over.
//
//   morva_protobuf_bench [documents] [dir]   (defaults 100000, /tmp/morva_protobuf_bench)
// protobufjs's figures come from protobufjs_bench.js on the files written to dir.

#include <google/protobuf/compiler/importer.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/util/json_util.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bench/processor_batches.h"
#include "morva/internal/impl/protobuf/processor.h"
#include "morva/internal/value/json.h"

namespace {

namespace gp = google::protobuf;
namespace value = morva::value;

// Documents writes its keys under these names and in the order of these field numbers, because
// main compares the printed JSON with the input byte for byte. Renaming or renumbering a field
// means changing both.
const char* const kProto = R"(syntax = "proto3";
package bench;
message Item {
  string sku = 1;
  int32 qty = 2;
  double price = 3;
}
message Doc {
  int64 id = 1;
  string name = 2;
  string note = 3;
  double score = 4;
  repeated string tags = 5;
  map<string, int64> attrs = 6;
  repeated Item items = 7;
}
)";

// Wall time of one call of fn, taken from the steady clock so that a change of the system time
// cannot distort a figure.
double Seconds(const std::function<void()>& fn) {
  const auto start = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The text must be exactly what libprotobuf prints back: no spaces, int64 values in quotes, and
// fractions of .5 and .25, which a double holds exactly. The 1 added to id and qty keeps them off
// zero, a value that proto3 JSON leaves out by default.
std::vector<std::string> Documents(size_t n) {
  std::vector<std::string> out;
  // The fixed seed restarts the same pseudo-random sequence in every run, so figures from
  // different runs rest on comparable input.
  std::mt19937_64 x(88172645463325252ull);
  for (size_t i = 0; i < n; ++i) {
    std::string d = "{\"id\":\"" + std::to_string(i + 1) + "\",\"name\":\"user" +
                    std::to_string(x() % 100000) + "\",\"note\":\"note " +
                    std::to_string(x() % 1000) + "\",\"score\":" + std::to_string(x() % 100000) +
                    ".5,\"tags\":[";
    // Only the first element goes without a leading comma: draws of 7 and 42 give "tag7","tag42".
    for (int t = 0; t < 12; ++t) d += (t ? ",\"tag" : "\"tag") + std::to_string(x() % 100) + "\"";
    d += "],\"attrs\":{";
    for (int a = 0; a < 6; ++a) {
      d += (a ? ",\"k" : "\"k") + std::to_string(a) + "\":\"" + std::to_string(x() % 100000 + 1) +
           "\"";
    }
    d += "},\"items\":[";
    for (int k = 0; k < 15; ++k) {
      // The separator is made a std::string first, since two character pointers cannot be added.
      d += std::string(k ? "," : "") + "{\"sku\":\"SKU-" + std::to_string(x() % 1000000) +
           "\",\"qty\":" + std::to_string(x() % 50 + 1) +
           ",\"price\":" + std::to_string(x() % 10000 + 1) + ".25}";
    }
    d += "]}";
    out.push_back(std::move(d));
  }
  return out;
}

class Quiet final : public gp::compiler::MultiFileErrorCollector {
 public:
  void AddError(const std::string& f, int line, int, const std::string& m) override {
    std::fprintf(stderr, "%s:%d: %s\n", f.c_str(), line + 1, m.c_str());
  }
};

// Both op and dir are pasted into the JSON unescaped, so dir must hold no quotes or backslashes.
morva::component::processor::V1Ptr Proc(const std::string& op, const std::string& dir) {
  return vt::bench::ProcessorFromJSON(
      morva::impl::protobuf::ProtobufProcessorSpec(),
      R"({"operator":")" + op + R"(","message":"bench.Doc","import_paths":[")" + dir + R"("]})",
      morva::impl::protobuf::NewProtobuf);
}

}  // namespace

int main(int argc, char** argv) {
  const size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
  const std::string dir = argc > 2 ? argv[2] : "/tmp/morva_protobuf_bench";
  std::filesystem::create_directories(dir);
  // The temporary stream closes at the end of this statement, which puts the schema on disk before
  // the importer opens it.
  std::ofstream(dir + "/doc.proto") << kProto;

  gp::compiler::DiskSourceTree tree;
  tree.MapPath("", dir);
  Quiet errors;
  gp::compiler::Importer importer(&tree, &errors);
  if (importer.Import("doc.proto") == nullptr) return 1;
  // The factory owns the prototype and uses descriptors from the importer's pool. Both must
  // outlive every message made with New, and declaring them in this order destroys the factory
  // first.
  gp::DynamicMessageFactory factory(importer.pool());
  const gp::Message* proto =
      factory.GetPrototype(importer.pool()->FindMessageTypeByName("bench.Doc"));
  gp::util::JsonPrintOptions popts;
  gp::util::JsonParseOptions jopts;

  std::vector<std::string> docs = Documents(n);
  std::vector<std::string> bins(n);
  size_t json_bytes = 0, bin_bytes = 0;
  for (size_t i = 0; i < n; ++i) {
    std::unique_ptr<gp::Message> m(proto->New());
    // The default options reject unknown keys, so a key in Documents that the schema lacks ends
    // the run here.
    if (!gp::util::JsonStringToMessage(docs[i], m.get(), jopts).ok()) {
      std::fprintf(stderr, "document %zu does not parse\n", i);
      return 1;
    }
    bins[i] = m->SerializeAsString();
    json_bytes += docs[i].size();
    bin_bytes += bins[i].size();
  }
  // The documents and their messages for protobufjs_bench.js.
  vt::bench::WriteDocuments(dir + "/docs.jsonl", dir + "/docs.pb", docs, bins);
  auto to = Proc("to_json", dir);
  auto from = Proc("from_json", dir);

  // Each call makes a fresh message, so its allocation is part of the direct figure. The output
  // string is cleared because the timed loops pass the same one for every document.
  auto direct_to = [&](const std::string& b, std::string* out) {
    std::unique_ptr<gp::Message> m(proto->New());
    out->clear();
    return m->ParseFromString(b) && gp::util::MessageToJsonString(*m, out, popts).ok();
  };
  auto direct_from = [&](const std::string& d, std::string* out) {
    std::unique_ptr<gp::Message> m(proto->New());
    out->clear();
    return gp::util::JsonStringToMessage(d, m.get(), jopts).ok() && m->SerializeToString(out);
  };

  // Outputs compared first.
  std::vector<morva::value::Bytes> ours_json = vt::bench::RunInBatches(to, bins),
                                   ours_bin = vt::bench::RunInBatches(from, docs);
  for (size_t i = 0; i < n; ++i) {
    std::string j, b;
    // Besides matching the processor with the direct calls, this requires the JSON to equal the
    // input text, which shows that nothing was lost on the way through binary. A failed direct
    // conversion counts as a difference too.
    if (!direct_to(bins[i], &j) || !direct_from(docs[i], &b) || j != ours_json[i].view() ||
        b != ours_bin[i].view() || j != docs[i]) {
      std::fprintf(stderr, "document %zu differs:\n  ours   %s\n  direct %s\n  input  %s\n", i,
                   std::string(ours_json[i].view()).c_str(), j.c_str(), docs[i].c_str());
      return 1;
    }
  }

  // Adds up output sizes and is printed in part at the end, so the compiler cannot drop the timed
  // work as unused.
  size_t sink = 0;
  const double ours_to = Seconds([&] { sink += vt::bench::OutputBytes(to, bins); });
  const double lib_to = Seconds([&] {
    std::string t;
    for (const std::string& b : bins) {
      // The result can be ignored, as the comparison above has already converted each of these
      // documents successfully.
      direct_to(b, &t);
      sink += t.size();
    }
  });
  const double ours_from = Seconds([&] { sink += vt::bench::OutputBytes(from, docs); });
  const double lib_from = Seconds([&] {
    std::string t;
    for (const std::string& d : docs) {
      direct_from(d, &t);
      sink += t.size();
    }
  });

  std::printf("%zu documents, %.0f bytes of JSON and %.0f of binary each on average (%zu)\n", n,
              static_cast<double>(json_bytes) / static_cast<double>(n),
              static_cast<double>(bin_bytes) / static_cast<double>(n), sink % 10);
  // The ratio divides the direct time by the processor's, so above 1 the processor is faster: 2 s
  // direct against 1 s gives 2.00x.
  std::printf("to_json   ours %.0f/s  libprotobuf %.0f/s  (%.2fx)\n", n / ours_to, n / lib_to,
              lib_to / ours_to);
  std::printf("from_json ours %.0f/s  libprotobuf %.0f/s  (%.2fx)\n", n / ours_from, n / lib_from,
              lib_from / ours_from);
  std::printf("peer: NODE_PATH=tests/peers/node_modules node bench/morva_protobuf/protobufjs_bench.js %s\n",
              dir.c_str());
  return 0;
}
