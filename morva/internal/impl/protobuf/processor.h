#pragma once

// The `protobuf` processor: each message converted between the Protocol Buffers binary encoding
// and the proto3 JSON mapping, by a message type of the `.proto` files found under
// `import_paths`, parsed once at construction. Decoding is bounded in nesting depth and size, and
// so is the JSON text; a message that fails keeps its content and is flagged.

#include "morva/internal/bundle/environment.h"
#include "morva/internal/bundle/management.h"
#include "morva/internal/component/processor/interface.h"
#include "morva/internal/docs/component.h"
#include "morva/internal/docs/parsed_config.h"

namespace morva::impl::protobuf {

// How deep messages may nest in binary input, and how large it may be.
inline constexpr int kMaxDecodeDepth = 100;
inline constexpr size_t kMaxDecodeBytes = size_t{64} << 20;
// How large the JSON text of one converted message may be.
inline constexpr size_t kMaxJSONBytes = size_t{64} << 20;

docs::ComponentSpec ProtobufProcessorSpec();
vt::core::Result<component::processor::V1Ptr> NewProtobuf(const docs::ParsedConfig& conf,
                                                          const bundle::NewManagementPtr& mgr);

vt::core::Error RegisterProtobuf(bundle::Environment& env);

}  // namespace morva::impl::protobuf
