// Documents per second of the MessagePack codec's two conversions on documents of about 1 KiB:
//   to_json    MessagePack -> value -> JSON text
//   from_json  JSON text (numbers kept as text) -> value -> MessagePack
// Outputs are compared first: every document written as MessagePack and read back gives the
// JSON document it came from. The peer's figures come from pip_msgpack_bench.py on the files
// written here (the documents as JSON lines and as length-prefixed MessagePack).
//
//   morva_msgpack_bench [documents] [dir]   (defaults 100000, /tmp/morva_msgpack_bench)

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "morva/internal/impl/msgpack/codec.h"
#include "morva/internal/value/json.h"

namespace {

namespace mp = morva::impl::msgpack;
namespace value = morva::value;

double Seconds(const std::function<void()>& fn) {
  const auto start = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::vector<std::string> Documents(size_t n) {
  std::vector<std::string> out;
  std::mt19937_64 x(88172645463325252ull);
  for (size_t i = 0; i < n; ++i) {
    std::string d =
        "{\"id\":" + std::to_string(i) + ",\"name\":\"user" + std::to_string(x() % 100000) +
        "\",\"note\":" + (i % 3 ? "\"note " + std::to_string(x() % 1000) + "\"" : "null") +
        ",\"ok\":" + (i % 2 ? "true" : "false") +
        ",\"score\":" + std::to_string(static_cast<double>(x() % 100000) / 8) + ",\"tags\":[";
    for (int t = 0; t < 12; ++t) d += (t ? ",\"tag" : "\"tag") + std::to_string(x() % 100) + "\"";
    d += "],\"attrs\":{";
    for (int a = 0; a < 6; ++a) {
      d += (a ? ",\"k" : "\"k") + std::to_string(a) + "\":" + std::to_string(x() % 100000);
    }
    d += "},\"items\":[";
    for (int k = 0; k < 15; ++k) {
      d += std::string(k ? "," : "") + "{\"sku\":\"SKU-" + std::to_string(x() % 1000000) +
           "\",\"qty\":" + std::to_string(x() % 50) +
           ",\"price\":" + std::to_string(static_cast<double>(x() % 10000) / 4) + "}";
    }
    d += "]}";
    out.push_back(std::move(d));
  }
  return out;
}

std::string Normal(std::string_view json) {
  auto v = value::DecodeJSON(json, {.use_number = false});
  if (!v.ok()) return "unreadable: " + v.error().message();
  return *value::EncodeJSON(*v);
}

}  // namespace

int main(int argc, char** argv) {
  const size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
  const std::string dir = argc > 2 ? argv[2] : "/tmp/morva_msgpack_bench";
  std::filesystem::create_directories(dir);
  std::vector<std::string> docs = Documents(n);
  std::vector<std::string> packed(n);
  size_t json_bytes = 0, packed_bytes = 0;
  for (size_t i = 0; i < n; ++i) {
    auto v = value::DecodeJSON(docs[i]);
    if (!v.ok() || mp::Encode(*v, &packed[i])) {
      std::fprintf(stderr, "document %zu does not encode\n", i);
      return 1;
    }
    json_bytes += docs[i].size();
    packed_bytes += packed[i].size();
  }
  {
    std::ofstream j(dir + "/docs.jsonl"), m(dir + "/docs.msgpack", std::ios::binary);
    for (size_t i = 0; i < n; ++i) {
      j << docs[i] << "\n";
      const uint32_t len = static_cast<uint32_t>(packed[i].size());
      const char head[4] = {static_cast<char>(len >> 24), static_cast<char>(len >> 16),
                            static_cast<char>(len >> 8), static_cast<char>(len)};
      m.write(head, 4);
      m << packed[i];
    }
  }

  // Outputs compared first.
  for (size_t i = 0; i < n; ++i) {
    auto back = mp::Decode(packed[i]);
    if (!back.ok() || Normal(*value::EncodeJSON(*back)) != Normal(docs[i])) {
      std::fprintf(stderr, "document %zu differs after a round trip\n", i);
      return 1;
    }
  }

  size_t sink = 0;
  const double to = Seconds([&] {
    for (const std::string& b : packed) {
      auto v = mp::Decode(b);
      sink += value::EncodeJSON(*v)->size();
    }
  });
  const double from = Seconds([&] {
    std::string out;
    for (const std::string& d : docs) {
      out.clear();
      auto v = value::DecodeJSON(d);
      (void)mp::Encode(*v, &out);
      sink += out.size();
    }
  });
  std::printf("%zu documents, %.0f bytes of JSON and %.0f of MessagePack each on average (%zu)\n",
              n, static_cast<double>(json_bytes) / static_cast<double>(n),
              static_cast<double>(packed_bytes) / static_cast<double>(n), sink % 10);
  std::printf("to_json   ours %.0f/s\n", n / to);
  std::printf("from_json ours %.0f/s\n", n / from);
  std::printf("peer: /usr/bin/python3 bench/morva_msgpack/pip_msgpack_bench.py %s\n", dir.c_str());
  return 0;
}
