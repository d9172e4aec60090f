#pragma once

// The scanners that cut a byte stream by position alone: `lines` (one message per line, or per
// piece between custom delimiters), `re_match` (one message per segment starting where a
// regular expression matches), `chunker` (fixed-size pieces) and `to_the_end` (the whole
// stream, up to the process-wide cap of codec/read_limit.h). Each batch holds one message with
// its own copy of the bytes; every scanner acknowledges its source through the aggregation of
// aggregate.h.

#include "morva/internal/component/scanner/interface.h"
#include "morva/internal/docs/component.h"
#include "morva/internal/docs/parsed_config.h"

namespace morva::impl::scanner {

docs::ComponentSpec LinesScannerSpec();
docs::ComponentSpec ReMatchScannerSpec();
docs::ComponentSpec ChunkerScannerSpec();
docs::ComponentSpec ToTheEndScannerSpec();

// Each reads its fields from a configuration with their defaults filled in.
vt::core::Result<component::scanner::CreatorPtr> NewLinesScanner(const docs::ParsedConfig& conf);
// The pattern's compile error fails it.
vt::core::Result<component::scanner::CreatorPtr> NewReMatchScanner(const docs::ParsedConfig& conf);
// A size below 1 fails it: "chunker size must be at least 1, got %v".
vt::core::Result<component::scanner::CreatorPtr> NewChunkerScanner(const docs::ParsedConfig& conf);
vt::core::Result<component::scanner::CreatorPtr> NewToTheEndScanner(const docs::ParsedConfig& conf);

}  // namespace morva::impl::scanner
