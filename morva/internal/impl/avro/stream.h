#pragma once

// The datums of one Avro container file as message batches, one message per datum: the shared
// core of the `avro` scanner and the `avro-ocf` reader codec. The container header is read by the
// first NextBatch, whose failure then fails the stream; the end of the container is
// ErrTypeClosed.

#include "morva/internal/component/scanner/interface.h"
#include "morva/internal/impl/scanner/aggregate.h"

namespace morva::impl::avro {

enum class DatumForm {
  kAvroJSONText,   // raw bytes: JSON text, unions wrapped in an object naming their branch
  kStandardText,   // raw bytes: JSON text, unions as their branch's value
  kLogicalText,    // kStandardText with logical types rendered (see codec.h)
  kAvroJSONValue,  // a structured value, unions wrapped; a null datum gives the bytes "null"
};

scanner::SimpleBatchScannerPtr NewContainerStream(component::scanner::ReadCloserPtr source,
                                                  DatumForm form);

}  // namespace morva::impl::avro
