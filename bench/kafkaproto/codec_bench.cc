// Encode and decode of a Produce request and a Fetch response carrying 1 MiB of records (the
// figures, bytes per second, show whether record bytes are copied), and of a Metadata answer
// made of many small fields.

#include <benchmark/benchmark.h>

#include <string>

#include "kafkaproto/generated/messages.h"
#include "kafkaproto/record_batch.h"

namespace kafkaproto {
namespace {

// One record batch of about 1 MiB: 1024 records of 1 KiB values.
const std::string& MiBOfRecords() {
  static const std::string batch = [] {
    std::string value(1000, 'v');
    std::vector<Record> recs(1024);
    for (size_t i = 0; i < recs.size(); ++i) {
      recs[i].offset_delta = static_cast<int32_t>(i);
      recs[i].timestamp_delta = static_cast<int64_t>(i);
      recs[i].value = value;
    }
    RecordBatch h;
    h.last_offset_delta = 1023;
    std::string out;
    (void)AppendRecordBatch(out, h, recs);
    return out;
  }();
  return batch;
}

ProduceRequest MakeProduce(int16_t version) {
  ProduceRequest p;
  p.SetVersion(version);
  p.Acks = -1;
  p.TimeoutMs = 30000;
  auto& t = p.TopicData.emplace_back();
  t.Name = "topic";
  auto& part = t.PartitionData.emplace_back();
  part.Index = 0;
  part.Records = Bytes::View(MiBOfRecords());
  return p;
}

FetchResponse MakeFetch(int16_t version) {
  FetchResponse f;
  f.SetVersion(version);
  auto& t = f.Responses.emplace_back();
  t.Topic = "topic";
  auto& part = t.Partitions.emplace_back();
  part.HighWatermark = 1024;
  part.Records = Bytes::View(MiBOfRecords());
  return f;
}

template <class M>
void Encode(benchmark::State& state, const M& m) {
  std::string out;
  for (auto _ : state) {
    out.clear();
    if (m.AppendTo(out)) state.SkipWithError("encode failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(out.size()));
}

template <class M>
void Decode(benchmark::State& state, const M& m, DecodeMode mode) {
  std::string enc;
  if (m.AppendTo(enc)) state.SkipWithError("encode failed");
  for (auto _ : state) {
    M got;
    got.SetVersion(m.GetVersion());
    if (got.ReadFrom(enc, mode)) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(got);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(enc.size()));
}

void BM_ProduceEncode(benchmark::State& s) {
  Encode(s, MakeProduce(static_cast<int16_t>(s.range(0))));
}
void BM_ProduceDecodeAlias(benchmark::State& s) {
  Decode(s, MakeProduce(static_cast<int16_t>(s.range(0))), DecodeMode::kAlias);
}
void BM_ProduceDecodeCopy(benchmark::State& s) {
  Decode(s, MakeProduce(static_cast<int16_t>(s.range(0))), DecodeMode::kCopy);
}
void BM_FetchEncode(benchmark::State& s) { Encode(s, MakeFetch(static_cast<int16_t>(s.range(0)))); }
void BM_FetchDecodeAlias(benchmark::State& s) {
  Decode(s, MakeFetch(static_cast<int16_t>(s.range(0))), DecodeMode::kAlias);
}
void BM_FetchDecodeCopy(benchmark::State& s) {
  Decode(s, MakeFetch(static_cast<int16_t>(s.range(0))), DecodeMode::kCopy);
}

// Parsing the batch (CRC-32C over 1 MiB) and decoding its 1024 records as views.
void BM_RecordBatchDecode(benchmark::State& state) {
  const std::string& b = MiBOfRecords();
  for (auto _ : state) {
    auto batch = ParseRecordBatch(b);
    RecordStorage st;
    auto recs = DecodeRecords(*batch, st);
    benchmark::DoNotOptimize(recs);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(b.size()));
}

// A Metadata answer of 100 topics with 10 partitions each: many small fields and arrays, where
// the per-field work of the codec (length checks, count bounds) shows.
MetadataResponse MakeMetadata(int16_t version) {
  MetadataResponse m;
  m.SetVersion(version);
  for (int b = 0; b < 3; ++b) {
    auto& br = m.Brokers.emplace_back();
    br.NodeId = b;
    br.Host = "broker-" + std::to_string(b) + ".example.internal";
    br.Port = 9092;
  }
  for (int t = 0; t < 100; ++t) {
    auto& topic = m.Topics.emplace_back();
    topic.Name = "topic-" + std::to_string(t);
    for (int p = 0; p < 10; ++p) {
      auto& part = topic.Partitions.emplace_back();
      part.PartitionIndex = p;
      part.LeaderId = p % 3;
      part.ReplicaNodes = {0, 1, 2};
      part.IsrNodes = {0, 1, 2};
    }
  }
  return m;
}

void BM_MetadataEncode(benchmark::State& s) {
  Encode(s, MakeMetadata(static_cast<int16_t>(s.range(0))));
}
void BM_MetadataDecode(benchmark::State& s) {
  Decode(s, MakeMetadata(static_cast<int16_t>(s.range(0))), DecodeMode::kCopy);
}

// Produce v8 is the last classic version, v9 the first flexible; Fetch v11 and v12 likewise.
BENCHMARK(BM_ProduceEncode)->Arg(8)->Arg(ProduceRequest::kMaxVersion);
BENCHMARK(BM_ProduceDecodeAlias)->Arg(8)->Arg(ProduceRequest::kMaxVersion);
BENCHMARK(BM_ProduceDecodeCopy)->Arg(ProduceRequest::kMaxVersion);
BENCHMARK(BM_FetchEncode)->Arg(11)->Arg(FetchResponse::kMaxVersion);
BENCHMARK(BM_FetchDecodeAlias)->Arg(11)->Arg(FetchResponse::kMaxVersion);
BENCHMARK(BM_FetchDecodeCopy)->Arg(FetchResponse::kMaxVersion);
BENCHMARK(BM_RecordBatchDecode);
// Metadata v8 is the last classic version, v9 the first flexible.
BENCHMARK(BM_MetadataEncode)->Arg(8)->Arg(MetadataResponse::kMaxVersion);
BENCHMARK(BM_MetadataDecode)->Arg(8)->Arg(MetadataResponse::kMaxVersion);

}  // namespace
}  // namespace kafkaproto

BENCHMARK_MAIN();
