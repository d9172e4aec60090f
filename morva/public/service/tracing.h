#pragma once

// Tracing spans carried across a broker: an input's `extract_tracing_map` mapping reads a
// message's propagation fields (W3C Trace Context: traceparent, tracestate) so that the message
// continues the trace it came with, and an output's `inject_tracing_map` mapping writes the
// current span's fields into what it sends. A failing mapping never stops a message: it is
// logged, and the message goes on without tracing changes.

#include <memory>
#include <string>

#include "morva/public/service/component.h"
#include "morva/public/service/config.h"
#include "pkg/core/result.h"

namespace morva::pub::service {

// The optional, advanced mapping fields `extract_tracing_map` and `inject_tracing_map`.
ConfigField NewExtractTracingSpanMappingField();
ConfigField NewInjectTracingSpanMappingField();

// The component wrapped so that every message read starts a span "input_<name>" that is a child
// of the span the extract mapping finds in the message (its result must be an object; its text
// members are the propagation fields, keys in any case). Without a mapping (absent or empty)
// the component itself comes back; a mapping that does not parse fails.
vt::core::Result<std::shared_ptr<Input>> WrapInputExtractTracingSpanMapping(
    const ParsedConfig& conf, std::string input_name, std::shared_ptr<Input> input);
vt::core::Result<std::shared_ptr<BatchInput>> WrapBatchInputExtractTracingSpanMapping(
    const ParsedConfig& conf, std::string input_name, std::shared_ptr<BatchInput> input);

// The component wrapped so that the inject mapping runs on every message written, reading an
// object of the message's span's propagation fields (empty without a span) and changing the
// message before it is written.
vt::core::Result<std::shared_ptr<Output>> WrapOutputExtractTracingSpanMapping(
    const ParsedConfig& conf, std::string output_name, std::shared_ptr<Output> output);
vt::core::Result<std::shared_ptr<BatchOutput>> WrapBatchOutputExtractTracingSpanMapping(
    const ParsedConfig& conf, std::string output_name, std::shared_ptr<BatchOutput> output);

}  // namespace morva::pub::service
