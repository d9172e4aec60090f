#pragma once

// The branch processor: every message of a batch is mapped into a request, the requests run
// through child processors as one batch, and each result is mapped back onto the message it
// came from. The origin messages always leave in their order; failures flag them. The same
// record is the unit a workflow runs its branches with.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "morva/internal/bundle/management.h"
#include "morva/internal/docs/component.h"
#include "morva/internal/docs/parsed_config.h"
#include "morva/internal/impl/pure/children.h"
#include "morva/internal/tarquish/mapping/executor.h"

namespace morva::impl::pure {

docs::ComponentSpec BranchProcessorSpec();
// The fields a branch is configured with (also each entry of a workflow's branches).
docs::FieldSpecs BranchFields();

// One failure of one message: its position and the error.
struct branchMapError {
  size_t index;
  vt::core::Error err;
};

// Per position: a message, or nothing (vacant).
using AlignedParts = std::vector<std::optional<message::Part>>;

// A path read or written by a mapping: "metadata" or "path", then the key or field segments.
using BranchPath = std::vector<std::string>;

struct BranchResult {
  AlignedParts results;
  std::vector<branchMapError> errs;
  // The whole batch failed; results is empty then.
  vt::core::Error err;
};

class Branch final : public component::processor::V1 {
 public:
  Branch(bundle::NewManagementPtr mgr, tarquish::mapping::ExecutorPtr request_map,
         tarquish::mapping::ExecutorPtr result_map, Children children);

  vt::core::Task<vt::core::Error> Close(vt::core::Context ctx) override;
  // Always the input batch itself, changed in place, and no error.
  vt::core::Task<vt::core::Result<std::vector<message::Batch>>> ProcessBatch(
      vt::core::Context ctx, message::Batch batch) override;

  // Runs the requests (vacant positions skipped) through the children, with reference as the
  // batch the request mapping reads; the results are aligned to the request positions.
  vt::core::Task<BranchResult> createResult(vt::core::Context ctx, AlignedParts requests,
                                            message::Batch reference) const;
  // Maps each present result onto the origin message at its position, in place.
  vt::core::Result<std::vector<branchMapError>> overlayResult(message::Batch& origin,
                                                              const AlignedParts& results) const;

  vt::core::Result<std::vector<BranchPath>> targetsUsed() const;
  std::vector<BranchPath> targetsProvided() const;

 private:
  log::ModularPtr log_;
  tracing::ProviderPtr tracer_;
  tarquish::mapping::ExecutorPtr requestMap_;
  tarquish::mapping::ExecutorPtr resultMap_;
  Children children_;
  ProcessorMetrics m_;
};

vt::core::Result<std::shared_ptr<Branch>> newBranchFromParsed(const docs::ParsedConfig& conf,
                                                              const bundle::NewManagementPtr& mgr);

vt::core::Result<component::processor::V1Ptr> NewBranchProcessor(const docs::ParsedConfig& conf,
                                                                 bundle::NewManagementPtr mgr);

// Places results back at the request positions: skipped (and failed) positions stay vacant.
// Fails when the counts do not add up to n.
vt::core::Result<AlignedParts> alignBranchResult(size_t n, std::vector<size_t> skipped,
                                                 const std::vector<message::Part>& results);

}  // namespace morva::impl::pure
