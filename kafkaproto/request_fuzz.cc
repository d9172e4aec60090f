// Feeds arbitrary bytes to the request decoder. A request that decodes must re-encode to bytes
// that decode again to the same encoding; record batches inside Produce requests are walked too.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kafkaproto/generated/messages.h"
#include "kafkaproto/header.h"
#include "kafkaproto/record_batch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto d = kafkaproto::DecodeRequest(in, kafkaproto::DecodeMode::kAlias);
  if (!d.ok()) return 0;
  // What decoded always fits its wire form again.
  std::string once;
  if (d->request->AppendTo(once)) std::abort();
  auto again = kafkaproto::NewRequest(d->request->ApiKey());
  again->SetVersion(d->request->GetVersion());
  if (again->ReadFrom(once)) std::abort();
  std::string twice;
  if (again->AppendTo(twice)) std::abort();
  if (once != twice) std::abort();

  if (auto* produce = dynamic_cast<kafkaproto::ProduceRequest*>(d->request.get())) {
    for (const auto& topic : produce->TopicData) {
      for (const auto& part : topic.PartitionData) {
        if (!part.Records) continue;
        auto batches = kafkaproto::ParseRecordBatches(part.Records->view(), false);
        if (!batches.ok()) continue;
        for (const auto& b : *batches) {
          kafkaproto::RecordStorage storage;
          (void)kafkaproto::DecodeRecords(b, storage, size_t{16} << 20);
        }
      }
    }
  }
  return 0;
}
