// Schema validation on the Produce path. BM_ProduceValidation runs the produce handler over 16
// partitions x 100 framed records, Avro (~190 B values, format 0) or JSON (~280 B, format 1),
// with value validation off (0) or on (1) for the same records; the validator cache is warm, so
// on / off is the validators' cost inside a request. BM_AvroDatum compares our Avro
// validator (0) with Avro C reading the same datums (1).

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "bench/produce/bench_request.h"
#include "pkg/core/executor.h"
#include "pkg/kafka/agent/produce/fakes.h"
#include "pkg/kafka/agent/produce/produce.h"
#include "pkg/schemaregistry/avroc/avroc.h"
#include "pkg/schemaregistry/cache/validator_cache.h"
#include "pkg/schemaregistry/schema_registry.h"
#include "services/agent/agent/schema_validation.h"

namespace vt::kafka::agent::produce {
namespace {

namespace sr = schemaregistry;

// Builds order records by hand, frames them with a schema id and times them through the produce
// handler, then times two Avro readers on datums of their own. AvroOrder and JSONOrder must agree
// with the two schemas below, and the ids given to Framed must agree with the ones Registry
// answers for. Registry replies from memory, so schema lookups involve no network. BM_AvroDatum
// uses none of this: it takes its schema and datums from sr::avroc and calls the validators
// directly, without framing or a request.
constexpr const char* kAvro =
    R"({"type":"record","name":"Order","namespace":"com.acme","fields":[)"
    R"({"name":"id","type":"long"},{"name":"customer","type":"string"},)"
    R"({"name":"note","type":["null","string"]},{"name":"lines","type":{"type":"array",)"
    R"("items":{"type":"record","name":"Line","fields":[{"name":"sku","type":"string"},)"
    R"({"name":"qty","type":"int"},{"name":"price","type":"double"}]}}}]})";
constexpr const char* kJSON =
    R"({"title":"order","type":"object","required":["id","customer","lines"],"properties":{)"
    R"("id":{"type":"integer","minimum":0},"customer":{"type":"string","maxLength":64},)"
    R"("note":{"type":["string","null"]},"lines":{"type":"array","items":{"type":"object",)"
    R"("required":["sku","qty"],"properties":{"sku":{"type":"string","pattern":"^[A-Z]{3}-[0-9]+$"},)"
    R"("qty":{"type":"integer","minimum":1},"price":{"type":"number"}}}}}})";

// A registry that holds schema 1 (Avro) and 2 (JSON) under "bench-value".
class Registry final : public sr::client::RegistryClient {
 public:
  core::Task<core::Result<std::optional<std::vector<std::string>>>> SubjectsByID(core::Context,
                                                                                 int64_t) override {
    // The topic name "bench" plus "-value", the usual subject name for record values; the same
    // answer is given for every id.
    co_return std::optional<std::vector<std::string>>(std::vector<std::string>{"bench-value"});
  }
  core::Task<core::Result<sr::Schema>> SchemaByID(core::Context, int64_t id) override {
    sr::Schema s;
    // Any id but 1 gets the JSON schema; the records here carry only 1 and 2.
    s.Schema = id == 1 ? kAvro : kJSON;
    s.Type = id == 1 ? sr::SchemaType::TypeAvro : sr::SchemaType::TypeJSON;
    co_return s;
  }
  core::Task<core::Result<sr::Schema>> SchemaByVersion(core::Context, std::string,
                                                       int64_t) override {
    co_return core::Error("no references");
  }
};

// Avro's variable-length integer: the sign moves to the lowest bit, so small negatives stay short,
// then seven bits go out per byte, lowest first. 1000 becomes 2000 and is written as D0 0F.
std::string ZigZag(int64_t v) {
  uint64_t u = (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63);
  std::string out;
  while (u >= 0x80) {
    // The cast keeps the low seven bits plus the flag that says another byte follows.
    out.push_back(static_cast<char>(u | 0x80));
    u >>= 7;
  }
  out.push_back(static_cast<char>(u));
  return out;
}
// The prefix counts bytes, not characters: "abc" becomes 06 61 62 63.
std::string AvroString(const std::string& s) { return ZigZag(static_cast<int64_t>(s.size())) + s; }

// The registry wire format: a zero byte, then the id in four bytes, big-endian. Id 2 gives 00 00
// 00 00 02 before the payload.
std::string Framed(uint32_t id, const std::string& payload) {
  std::string out(1, '\0');
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(id >> shift));
  return out + payload;
}

// Avro binary carries no field names, so the values must follow the order of kAvro's fields. The
// ZigZag(1) before the note picks the second union branch, "string".
std::string AvroOrder(int i) {
  std::string d =
      ZigZag(1000 + i) + AvroString("customer-" + std::to_string(i) + "@example.com") + ZigZag(1) +
      AvroString(
          "leave at the door, ring twice; the side entrance is round the back, past the garage");
  // An array is written in blocks: this count of 4, the four items, then the zero count at the
  // return that ends the array. A change to the number of lines must change both this and the
  // loop.
  d += ZigZag(4);
  for (int l = 0; l < 4; ++l) {
    d += AvroString("SKU-" + std::to_string(100 + l)) + ZigZag(l + 1);
    double price = 9.99 * (l + 1);
    // Avro stores a double as eight little-endian bytes, so copying it from memory relies on a
    // little-endian host.
    d.append(reinterpret_cast<const char*>(&price), 8);
  }
  return d + ZigZag(0);
}

std::string JSONOrder(int i) {
  std::string d = R"({"id":)" + std::to_string(1000 + i) + R"(,"customer":"customer-)" +
                  std::to_string(i) +
                  R"(@example.com","note":"leave at the door, ring twice","lines":[)";
  for (int l = 0; l < 4; ++l) {
    if (l) d += ",";
    // std::to_string writes six decimals, so the first price appears as 9.990000, still a valid
    // JSON number.
    d += R"({"sku":"SKU-)" + std::to_string(100 + l) + R"(","qty":)" + std::to_string(l + 1) +
         R"(,"price":)" + std::to_string(9.99 * (l + 1)) + "}";
  }
  return d + "]}";
}

// Topic, validator, handler and batch are all set up before the timed loop in RunBenchRequests.
void BM_ProduceValidation(benchmark::State& state) {
  const bool json_format = state.range(0) == 1;
  const bool on = state.range(1) == 1;
  constexpr int kPartitions = 16, kRecords = 100;
  auto batcher = std::make_shared<fakes::Batcher>();
  batcher->keep = false;
  auto topics = std::make_shared<fakes::Topics>();
  topics->Add(
      "bench", 1, kPartitions, streampb::CREATE_TIME, [on](streampb::StreamConfiguration& c) {
        // The validator is wired into the handler in both cases; only these topic settings differ
        // between off and on.
        if (!on) return;
        auto& v =
            (*c.mutable_configuration())[streampb::StreamConfiguration::VALUE_SCHEMA_VALIDATION];
        v.set_value_type(streampb::ConfigurationValue::BOOL);
        v.set_bool_value(true);
        auto& w = (*c.mutable_configuration())
            [streampb::StreamConfiguration::SCHEMA_VALIDATION_WARNING_ONLY];
        w.set_value_type(streampb::ConfigurationValue::BOOL);
        w.set_bool_value(false);
      });
  instrumentation::Scope scope(logging::Logger(), fakes::Metrics::New(),
                               fakes::CheapMetrics::New());
  ProduceHandler::Deps d;
  d.Batcher = batcher;
  d.Topics = topics;
  d.Schemas = vt::agent::NewRegistrySchemaValidator(
      sr::cache::NewSchemaRegistryCache(scope, std::make_shared<Registry>()));
  ProduceHandler handler(d, ProduceConfig{});

  std::vector<std::string> values;
  int64_t value_bytes = 0;
  for (int i = 0; i < kRecords; ++i) {
    values.push_back(json_format ? Framed(2, JSONOrder(i)) : Framed(1, AvroOrder(i)));
    value_bytes += static_cast<int64_t>(values.back().size());
  }
  std::vector<kafkaproto::Record> recs;
  for (const auto& v : values) recs.push_back(fakes::Rec(std::nullopt, v));
  // Every partition views this one batch, so a request handles 16 x 100 = 1600 records.
  std::string batch = fakes::MakeBatch(recs);
  const ProduceRequest r = BenchRequest(batch, kPartitions);
  const int64_t records =
      RunBenchRequests(state, handler, scope, r, int64_t{kPartitions} * kRecords);
  if (records < 0) return;
  state.SetItemsProcessed(records);
  // Mean size of one framed value, its five header bytes included.
  state.counters["value_bytes"] = static_cast<double>(value_bytes) / kRecords;
}
// Real time is needed because the request runs on the executor, whose work the calling thread's
// CPU time would miss.
BENCHMARK(BM_ProduceValidation)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->ArgNames({"json", "validation"})
    ->UseRealTime();

// The 64 datums are encoded before timing starts, and both validators are built whichever one is
// measured, so a schema that either rejects skips both variants.
void BM_AvroDatum(benchmark::State& state) {
  const bool avro_c = state.range(0) == 1;
  std::vector<std::string> datums;
  for (int i = 0; i < 64; ++i) {
    auto d = sr::avroc::WriteOrderDatum(i);
    if (!d.ok()) {
      state.SkipWithError(d.error().message().c_str());
      return;
    }
    datums.push_back(*d);
  }
  auto ours = sr::SchemaToValidator(sr::HydratedSchema{sr::avroc::OrderSchemaJSON(), {}},
                                    sr::SchemaType::TypeAvro);
  auto theirs = sr::avroc::Schema::FromJSON(sr::avroc::OrderSchemaJSON());
  if (!ours.ok() || !theirs.ok()) {
    state.SkipWithError("schema does not compile");
    return;
  }
  int64_t n = 0, bytes = 0;
  for (auto _ : state) {
    for (const auto& d : datums) {
      bool ok = avro_c ? (*theirs)->ReadsWhole(d) : (*ours)->Validate(d).first;
      if (!ok) {
        // A refused datum ends the run, so no figure is reported for a validator that stops early.
        state.SkipWithError("datum refused");
        return;
      }
      bytes += static_cast<int64_t>(d.size());
    }
    n += static_cast<int64_t>(datums.size());
  }
  state.SetItemsProcessed(n);
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_AvroDatum)->Arg(0)->Arg(1);

}  // namespace
}  // namespace vt::kafka::agent::produce

BENCHMARK_MAIN();
