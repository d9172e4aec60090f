#pragma once

// The `wasm` processor: runs a function exported by a WebAssembly module once for each message
// of a batch. The module reaches the message through the host module "morva_wasm"
// (v0_msg_as_bytes, v0_msg_set_bytes, v0_msg_get_meta, v0_msg_set_meta) and may use the WASI
// subset of wasi.h. A runner (one instance of the module) serves one batch at a time; idle runners
// wait in a pool, and a runner whose module trapped or exited is closed instead.

#include <functional>
#include <memory>
#include <string>

#include "morva/internal/impl/wasm/instance.h"
#include "morva/internal/impl/wasm/module.h"
#include "morva/public/service/component.h"
#include "morva/public/service/config.h"
#include "morva/public/service/environment.h"
#include "morva/public/service/resources.h"

namespace morva::impl::wasm {

struct ProcessorOptions {
  DecodeLimits decode;
  RuntimeLimits runtime;
  // Called on the pool thread once a batch holds its runner, before the module runs (tests use it
  // to hold two batches at once).
  std::function<void()> runner_taken;
};

pub::service::ConfigSpec WasmProcessorConfig();

// Reads `function`, `module_path` and the bounds, reads the module file and builds the processor.
vt::core::Result<std::shared_ptr<pub::service::BatchProcessor>> newWasmAllocProcessorFromConfig(
    const pub::service::ParsedConfig& conf, pub::service::Resources res);

// Decodes the module and creates the first runner; fails when the module is invalid, cannot be
// instantiated or does not export functionName.
vt::core::Result<std::shared_ptr<pub::service::BatchProcessor>> newWasmAllocProcessor(
    const std::string& functionName, std::string wasmBinary, pub::service::Resources res,
    ProcessorOptions opts = {});

vt::core::Error RegisterWasm(pub::service::Environment& env);

}  // namespace morva::impl::wasm
