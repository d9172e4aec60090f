// Feeds arbitrary bytes to the decoding of one fetched partition: the first byte picks read
// committed, kept control records, a small or large decompression budget and whether batch
// checksums are made to match; the rest is the partition's records field. Nothing may crash or
// read outside the input, kept records must be in rising offset order at or past the requested
// offset, and the decompressed total must stay within twice the budget.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "kafkaproto/record_batch.h"
#include "zolvane/pkg/zir/fetch_decode.h"

namespace {

// Rewrites the checksum of every record batch whose length fits, so that mutations reach the
// decoding behind the checksum.
void fixChecksums(std::string& b) {
  size_t at = 0;
  while (b.size() - at >= 21) {
    auto u8 = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(b[at + i])); };
    int64_t len = static_cast<int32_t>(u8(8) << 24 | u8(9) << 16 | u8(10) << 8 | u8(11));
    if (len < 9 || static_cast<uint64_t>(len) + 12 > b.size() - at) return;
    if (b[at + 16] == 2) {
      const uint32_t crc =
          kafkaproto::RecordBatchCrc(std::string_view(b).substr(at, static_cast<size_t>(len) + 12));
      for (int i = 0; i < 4; i++) b[at + 17 + i] = static_cast<char>(crc >> (24 - 8 * i));
    }
    at += static_cast<size_t>(len) + 12;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zolvane::zir;
  if (size == 0) return 0;
  static const auto decomp = decompressor::newDecompressor();
  const uint8_t flags = data[0];
  kafkaproto::FetchResponse::PartitionData p;
  std::string records(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (flags & 16) fixChecksums(records);
  p.Records = kafkaproto::Bytes(std::move(records));
  p.AbortedTransactions.emplace();
  for (int64_t pid : {-1, 0, 7}) {
    kafkaproto::FetchResponse::AbortedTransaction t;
    t.ProducerId = pid;
    t.FirstOffset = 0;
    p.AbortedTransactions->push_back(t);
  }
  partitionDecoder d;
  d.topic = "t";
  d.isolationLevel = (flags & 1) ? 1 : 0;
  d.keepControl = (flags & 2) != 0;
  d.decomp = decomp.get();
  decodeBudget budget;
  budget.maxBytes = (flags & 4) ? 4096 : (1 << 20);
  cursorOffset o;
  o.offset = (flags & 8) ? 3 : 0;
  const int64_t start = o.offset;
  FetchPartition fp = processRespPartition(o, d, p, budget);
  int64_t last = start - 1;
  for (const auto& r : fp.Records) {
    if (r->Offset <= last) std::abort();
    last = r->Offset;
  }
  if (budget.used >= 2 * budget.maxBytes) std::abort();
  return 0;
}
