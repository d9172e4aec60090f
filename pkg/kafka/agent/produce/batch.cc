/*
 * Checks the header fields of a batch against the rules of the request's version and returns the
 * first violation, or nullopt when there is none. Only the header is read, not the records.
 */
#include "pkg/kafka/agent/produce/batch.h"

#include "pkg/core/sprintf.h"

namespace vt::kafka::agent::produce {

std::optional<types::KafkaError> ValidateRecordBatch(int16_t version,
                                                     const kafkaproto::RecordBatch& h) {
  if (version < 3) return std::nullopt;
  if (h.num_records <= 0) {
    return types::ErrInvalidRecord.WithSubError(core::Sprintf(
        "produce requests with version %d must have at least one record batch per partition",
        version));
  }
  if (h.magic != 2) {
    return types::ErrInvalidRecord.WithSubError(
        core::Sprintf("produce requests with version %d and magic %d are only allowed to contain "
                      "record batches with magic version 2, but contains %d",
                      version, h.magic, h.magic));
  }
  // From version 7 on the codec is not looked at here, so even codec 6 passes.
  if (version <= 6) {
    uint8_t codec = h.Codec();
    // Tested before zstd so that each case gets its own message: 5 is unknown, 4 is known but too
    // new for these versions.
    if (codec > 4)
      return types::ErrUnsupportedCompressionType.WithSubError("unknown compression type");
    if (codec == 4) {
      return types::ErrUnsupportedCompressionType.WithSubError(core::Sprintf(
          "produce requests with version %d are not allowed to use ZStandard compression",
          version));
    }
  }
  return std::nullopt;
}

}  // namespace vt::kafka::agent::produce
