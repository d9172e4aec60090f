#pragma once

// The Parquet components: the `parquet_encode` batch processor, the `parquet_decode` processor,
// the `parquet` input and the deprecated `parquet` processor, and the `parse_parquet` mapping
// method, all over the own reader and writer of parquet.h.

#include <memory>
#include <string>
#include <vector>

#include "morva/internal/bundle/environment.h"
#include "morva/internal/bundle/management.h"
#include "morva/internal/component/input/interface.h"
#include "morva/internal/component/processor/interface.h"
#include "morva/internal/docs/component.h"
#include "morva/internal/docs/parsed_config.h"
#include "morva/internal/impl/parquet/parquet.h"

namespace morva::impl::parquet {

docs::ComponentSpec EncodeProcessorSpec();
docs::ComponentSpec DecodeProcessorSpec();
docs::ComponentSpec InputSpec();
docs::ComponentSpec DeprecatedProcessorSpec();

vt::core::Result<component::processor::V1Ptr> NewEncodeProcessor(
    const docs::ParsedConfig& conf, const bundle::NewManagementPtr& mgr);
vt::core::Result<component::processor::V1Ptr> NewDecodeProcessor(
    const docs::ParsedConfig& conf, const bundle::NewManagementPtr& mgr);
vt::core::Result<component::input::StreamedPtr> NewInput(const docs::ParsedConfig& conf,
                                                         bundle::NewManagementPtr mgr);
// The input before its replay and reader wrappers.
vt::core::Result<component::input::AsyncPtr> NewInputAsync(const docs::ParsedConfig& conf,
                                                           const bundle::NewManagementPtr& mgr);
vt::core::Result<component::processor::V1Ptr> NewDeprecatedProcessor(
    const docs::ParsedConfig& conf, const bundle::NewManagementPtr& mgr);

// What the components' specs share: name, type, status, version 1.0.0, the category and the
// summary.
docs::ComponentSpec BaseSpec(std::string name, std::string_view type, std::string_view status,
                             std::string category, std::string summary);
// The batch a writer returns: the first message alone, its content replaced by the file.
std::vector<message::Batch> FileBatch(message::Batch& batch, std::string file);

// The components.
vt::core::Error RegisterParquet(bundle::Environment& env);

}  // namespace morva::impl::parquet
