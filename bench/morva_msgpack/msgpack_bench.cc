// Documents per second of the `msgpack` processor's two conversions on documents of about 1 KiB,
// each message through the processor in batches of 100 as a pipeline hands them over:
//   to_json    MessagePack bytes -> value -> JSON text (the message's bytes read back)
//   from_json  JSON bytes -> MessagePack bytes
// Outputs are compared first: every document written as MessagePack and read back gives the
// JSON document it came from, and the processor writes the bytes the codec writes for its value.
//
// Beside it, when built with msgpack-cxx (header-only, unpacked by scripts/setup):
//   to_json    msgpack::unpack -> msgpack::object -> boost::json::value -> boost::json::serialize
//              (msgpack-cxx's own text form prints floats at the stream's default precision of
//              six digits and writes bin as a placeholder, so it is not a JSON encoder)
//   from_json  boost::json::parse -> msgpack::packer (integers in their smallest form, floats as
//              float 64, as ours)
// Its outputs are compared with ours first: the same JSON documents, read back through our
// decoders. The two are measured alternately over several rounds, each round giving a ratio.
// pip's and @msgpack/msgpack's figures come from pip_msgpack_bench.py and msgpack_js_bench.js on
// the files written here (the documents as JSON lines and as length-prefixed MessagePack).
//
//   morva_msgpack_bench [documents] [dir] [rounds]   (defaults 100000, /tmp/morva_msgpack_bench, 5)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#ifdef VT_HAVE_MSGPACK_CXX
#include <boost/json.hpp>
#include <msgpack.hpp>
#endif

#include "bench/processor_batches.h"
#include "morva/internal/impl/msgpack/codec.h"
#include "morva/internal/impl/msgpack/processor.h"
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

morva::component::processor::V1Ptr Proc(const std::string& op) {
  return vt::bench::ProcessorFromJSON(mp::MsgPackProcessorSpec(), R"({"operator":")" + op + R"("})",
                                      mp::NewMsgPackProcessor);
}

#ifdef VT_HAVE_MSGPACK_CXX

boost::json::value ToBoost(const msgpack::object& o) {
  switch (o.type) {
    case msgpack::type::NIL:
      return nullptr;
    case msgpack::type::BOOLEAN:
      return o.via.boolean;
    case msgpack::type::POSITIVE_INTEGER:
      return o.via.u64;
    case msgpack::type::NEGATIVE_INTEGER:
      return o.via.i64;
    case msgpack::type::FLOAT32:
    case msgpack::type::FLOAT64:
      return o.via.f64;
    case msgpack::type::STR:
      return boost::json::string(o.via.str.ptr, o.via.str.size);
    case msgpack::type::ARRAY: {
      boost::json::array a;
      a.reserve(o.via.array.size);
      for (uint32_t i = 0; i < o.via.array.size; ++i) a.push_back(ToBoost(o.via.array.ptr[i]));
      return a;
    }
    case msgpack::type::MAP: {
      boost::json::object m;
      m.reserve(o.via.map.size);
      for (uint32_t i = 0; i < o.via.map.size; ++i) {
        const msgpack::object_kv& kv = o.via.map.ptr[i];
        if (kv.key.type != msgpack::type::STR) throw std::runtime_error("map key is not a string");
        m[boost::json::string_view(kv.key.via.str.ptr, kv.key.via.str.size)] = ToBoost(kv.val);
      }
      return m;
    }
    default:
      throw std::runtime_error("no JSON form for this MessagePack type");
  }
}

std::string PeerToJSON(const std::string& packed) {
  msgpack::object_handle oh = msgpack::unpack(packed.data(), packed.size());
  return boost::json::serialize(ToBoost(oh.get()));
}

void PackBoost(msgpack::packer<msgpack::sbuffer>& pk, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      pk.pack_nil();
      break;
    case boost::json::kind::bool_:
      v.get_bool() ? pk.pack_true() : pk.pack_false();
      break;
    case boost::json::kind::int64:
      pk.pack_int64(v.get_int64());
      break;
    case boost::json::kind::uint64:
      pk.pack_uint64(v.get_uint64());
      break;
    case boost::json::kind::double_:
      pk.pack_double(v.get_double());
      break;
    case boost::json::kind::string: {
      const boost::json::string& s = v.get_string();
      pk.pack_str(static_cast<uint32_t>(s.size()));
      pk.pack_str_body(s.data(), static_cast<uint32_t>(s.size()));
      break;
    }
    case boost::json::kind::array: {
      const boost::json::array& a = v.get_array();
      pk.pack_array(static_cast<uint32_t>(a.size()));
      for (const boost::json::value& e : a) PackBoost(pk, e);
      break;
    }
    case boost::json::kind::object: {
      const boost::json::object& o = v.get_object();
      pk.pack_map(static_cast<uint32_t>(o.size()));
      for (const boost::json::key_value_pair& kv : o) {
        pk.pack_str(static_cast<uint32_t>(kv.key().size()));
        pk.pack_str_body(kv.key().data(), static_cast<uint32_t>(kv.key().size()));
        PackBoost(pk, kv.value());
      }
      break;
    }
  }
}

void PeerFromJSON(const std::string& json, msgpack::sbuffer* out) {
  msgpack::packer<msgpack::sbuffer> pk(*out);
  PackBoost(pk, boost::json::parse(json));
}

#endif

}  // namespace

int main(int argc, char** argv) {
  const size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
  const std::string dir = argc > 2 ? argv[2] : "/tmp/morva_msgpack_bench";
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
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
  vt::bench::WriteDocuments(dir + "/docs.jsonl", dir + "/docs.msgpack", docs, packed);
  std::vector<value::Bytes> doc_bytes, packed_bytes_in;
  for (size_t i = 0; i < n; ++i) {
    doc_bytes.emplace_back(docs[i]);
    packed_bytes_in.emplace_back(packed[i]);
  }
  auto to = Proc("to_json");
  auto from = Proc("from_json");

  // Outputs compared first.
  {
    std::vector<value::Bytes> texts = vt::bench::RunInBatches(to, packed_bytes_in);
    std::vector<value::Bytes> bins = vt::bench::RunInBatches(from, doc_bytes);
    for (size_t i = 0; i < n; ++i) {
      if (Normal(texts[i].view()) != Normal(docs[i]) || bins[i].view() != packed[i]) {
        std::fprintf(stderr, "document %zu differs after a round trip\n", i);
        return 1;
      }
    }
  }
#ifdef VT_HAVE_MSGPACK_CXX
  // The peer's outputs compared with ours first: its JSON text is the document ours writes, and
  // its MessagePack reads back through our decoder as the document it came from.
  for (size_t i = 0; i < n; ++i) {
    msgpack::sbuffer buf;
    PeerFromJSON(docs[i], &buf);
    auto back = mp::Decode(std::string_view(buf.data(), buf.size()));
    if (Normal(PeerToJSON(packed[i])) != Normal(docs[i]) || !back.ok() ||
        Normal(*value::EncodeJSON(*back)) != Normal(docs[i])) {
      std::fprintf(stderr, "document %zu: msgpack-cxx's output differs from ours\n", i);
      return 1;
    }
  }
#endif
  std::printf("%zu documents, %.0f bytes of JSON and %.0f of MessagePack each on average\n", n,
              static_cast<double>(json_bytes) / static_cast<double>(n),
              static_cast<double>(packed_bytes) / static_cast<double>(n));
#ifdef VT_HAVE_MSGPACK_CXX
  std::printf("msgpack-cxx %d.%d.%d beside, outputs equal\n", MSGPACK_VERSION_MAJOR,
              MSGPACK_VERSION_MINOR, MSGPACK_VERSION_REVISION);
#endif
  size_t sink = 0;
  std::vector<double> to_ratio, from_ratio;
  for (int r = 0; r < rounds; ++r) {
    const double ours_to = Seconds([&] { sink += vt::bench::OutputBytes(to, packed_bytes_in); });
    const double ours_from = Seconds([&] { sink += vt::bench::OutputBytes(from, doc_bytes); });
#ifdef VT_HAVE_MSGPACK_CXX
    const double peer_to = Seconds([&] {
      for (const std::string& b : packed) sink += PeerToJSON(b).size();
    });
    const double peer_from = Seconds([&] {
      msgpack::sbuffer buf;
      for (const std::string& d : docs) {
        buf.clear();
        PeerFromJSON(d, &buf);
        sink += buf.size();
      }
    });
    to_ratio.push_back(peer_to / ours_to);
    from_ratio.push_back(peer_from / ours_from);
    std::printf(
        "round %d  to_json ours %.0f/s msgpack-cxx %.0f/s (%.2f x)  "
        "from_json ours %.0f/s msgpack-cxx %.0f/s (%.2f x)\n",
        r + 1, n / ours_to, n / peer_to, to_ratio.back(), n / ours_from, n / peer_from,
        from_ratio.back());
#else
    std::printf("round %d  to_json ours %.0f/s  from_json ours %.0f/s\n", r + 1, n / ours_to,
                n / ours_from);
#endif
  }
#ifdef VT_HAVE_MSGPACK_CXX
  if (!to_ratio.empty()) {
    std::sort(to_ratio.begin(), to_ratio.end());
    std::sort(from_ratio.begin(), from_ratio.end());
    std::printf("to_json   ratio %.2f-%.2f (median %.2f)\n", to_ratio.front(), to_ratio.back(),
                to_ratio[to_ratio.size() / 2]);
    std::printf("from_json ratio %.2f-%.2f (median %.2f)\n", from_ratio.front(), from_ratio.back(),
                from_ratio[from_ratio.size() / 2]);
  }
#else
  std::printf("msgpack-cxx: not found (scripts/setup unpacks it)\n");
#endif
  std::printf("(%zu)\npeers: /usr/bin/python3 bench/morva_msgpack/pip_msgpack_bench.py %s\n"
              "       NODE_PATH=tests/peers/node_modules node bench/morva_msgpack/msgpack_js_bench.js %s\n",
              sink % 10, dir.c_str(), dir.c_str());
  return 0;
}
