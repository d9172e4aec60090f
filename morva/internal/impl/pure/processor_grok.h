#pragma once

// The `grok` processor: each message's raw bytes matched against grok expressions in order; the
// first that captures at least one value replaces the content with an object of the captures. A
// message that no expression matches passes on flagged with "no pattern matches found".

#include <map>
#include <string>

#include "morva/internal/bundle/management.h"
#include "morva/internal/component/processor/interface.h"
#include "morva/internal/docs/component.h"
#include "morva/internal/docs/parsed_config.h"
#include "morva/internal/filepath/ifs/fs.h"

namespace morva::impl::pure {

docs::ComponentSpec GrokProcessorSpec();

// Loads the definitions of a pattern file, or of every file of a directory in name order, into
// defs (a later definition of a name replaces an earlier one). Only regular files are read, each
// at most kMaxDataDrivenBytes; a line without a space is skipped.
vt::core::Error LoadGrokPatternPath(ifs::FS& fs, const std::string& path,
                                    std::map<std::string, std::string>& defs);

vt::core::Result<component::processor::V1Ptr> NewGrokProcessor(const docs::ParsedConfig& conf,
                                                               const bundle::NewManagementPtr& mgr);

}  // namespace morva::impl::pure
