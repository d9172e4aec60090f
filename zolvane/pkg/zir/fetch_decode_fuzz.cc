// Feeds arbitrary bytes to the decoding of one fetched partition: the first byte picks read
// committed, kept control records and a small or large decompression budget; the rest is the
// partition's records field. Nothing may crash or read outside the input, kept records must
// be in rising offset order at or past the requested offset, and the decompressed total must
// stay within twice the budget.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "zolvane/pkg/zir/fetch_decode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zolvane::zir;
  if (size == 0) return 0;
  static const auto decomp = decompressor::newDecompressor();
  const uint8_t flags = data[0];
  kafkaproto::FetchResponse::PartitionData p;
  p.Records = kafkaproto::Bytes(std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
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
