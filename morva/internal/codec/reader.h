#pragma once

// Reader codecs: a codec name such as `lines`, `gzip/csv` or `delim:x` turned into a reader
// constructor that, given one opened byte stream, its path and the acknowledgement of the whole
// stream, returns a reader yielding message batches.
//
// Names: the whole names `csv-gzip` (read as `gzip/csv`), `tar-gzip` (`gzip/tar`) and `auto`
// (chosen per stream from its path); otherwise a chain of elements joined by "/": stream stages
// (`gzip`, `pgzip`, `skipbom`), exactly one structured codec, then batch stages (`multipart`).
//
// Readers acknowledge their source once: with success after the end of the stream has been
// read and every batch acknowledged with success (at Close when that came first), with the
// first failure (a batch acknowledged with an error, a read failure), and with "service
// shutting down" when closed before the end. Streams are opened without waiting: what a
// stage or codec reads when a stream opens (a gzip header, a CSV header row) is read by the
// first Next, whose failure rejects the stream.

#include <cstdint>
#include <functional>
#include <string>

#include "morva/internal/component/scanner/interface.h"
#include "morva/internal/docs/field_spec.h"
#include "pkg/core/result.h"

namespace morva::codec {

using Reader = component::scanner::Scanner;
using ReaderPtr = component::scanner::ScannerPtr;
using ReaderAckFn = component::scanner::AckFn;

struct ReaderConfig {
  // The longest segment the `lines`, `delim:` and `regex:` readers hold, in bytes.
  int64_t MaxScanTokenSize = 1000000;
};

// Called once per opened stream; it owns the stream from then on.
using ReaderConstructor = std::function<vt::core::Result<ReaderPtr>(
    const std::string& path, component::scanner::ReadCloserPtr stream, ReaderAckFn ack)>;

// Configuration errors of the name come back here, before any stream is opened.
vt::core::Result<ReaderConstructor> GetReader(const std::string& name, const ReaderConfig& conf);

// The documentation field of reader codec names.
docs::FieldSpec NewReaderDocs(const std::string& name);

// The name `auto` chooses for a path: `gzip/tar`, `gzip/csv`, `csv`, `tar`, `avro-ocf` or
// `all-bytes`.
std::string AutoCodecName(const std::string& path);

}  // namespace morva::codec
