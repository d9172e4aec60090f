#pragma once

// The `avro` processor: each message converted between an Avro encoding ("textual", "binary" or
// "single") and a structured document by one schema, given inline or loaded once at
// construction from `schema_path` (file://, http:// or https:// with the server verified; the
// fetch is bounded in time and bytes, refuses answers outside 2xx and connects only where the
// schema fetch's address guard allows). A message that fails keeps its content and is flagged.
//
// The `avro` scanner: an Avro container file as one message per datum, the datum as JSON text
// (Avro JSON, or standard JSON with `raw_json`).

#include <chrono>
#include <cstdint>

#include "morva/internal/bundle/environment.h"
#include "morva/internal/bundle/management.h"
#include "morva/internal/component/processor/interface.h"
#include "morva/internal/component/scanner/interface.h"
#include "morva/internal/docs/component.h"
#include "morva/internal/docs/parsed_config.h"

namespace morva::impl::avro {

// How long a schema fetch over HTTP may take, and how many bytes its answer may hold.
inline constexpr auto kSchemaFetchTimeout = std::chrono::seconds(30);
inline constexpr int64_t kMaxSchemaBytes = int64_t{16} << 20;

docs::ComponentSpec AvroProcessorSpec();
vt::core::Result<component::processor::V1Ptr> NewAvroProcessor(const docs::ParsedConfig& conf,
                                                               const bundle::NewManagementPtr& mgr);

docs::ComponentSpec AvroScannerSpec();
vt::core::Result<component::scanner::CreatorPtr> NewAvroScanner(const docs::ParsedConfig& conf);

// Registers both.
vt::core::Error RegisterAvro(bundle::Environment& env);

}  // namespace morva::impl::avro
