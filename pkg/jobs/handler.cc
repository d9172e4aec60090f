/*
 * Routes a stream job to one of four handlers by its type, after checking that the job and the
 * stream client name the same virtual cluster. The chosen handler's result is returned as it is.
 * The class stays private to this file, and callers hold it through the Handler interface.
 */
#include "pkg/jobs/handler.h"

#include "pkg/core/sprintf.h"
#include "pkg/stream/pb/wire.h"
#include "pkg/xerrors/invariant.h"

namespace vt::jobs {
namespace {

class Dispatch final : public types::Handler {
 public:
  // Only kyrel may be null, since its case alone checks before the call; the other three are
  // dereferenced directly.
  Dispatch(types::HandlerPtr compaction, types::HandlerPtr dead_scanner,
           types::HandlerPtr publish_metrics, types::HandlerPtr kyrel)
      : compaction_(std::move(compaction)),
        dead_scanner_(std::move(dead_scanner)),
        publish_metrics_(std::move(publish_metrics)),
        kyrel_(std::move(kyrel)) {}

  core::Task<core::Result<agentpoolpb::JobOutput>> HandleStreamJob(
      core::Context ctx, const agentpoolpb::JobInput& job,
      std::shared_ptr<streamclient::StreamClient> client) override {
    // client is dereferenced before anything else and must not be null. The check comes before the
    // switch, so a job of another cluster reaches no handler, whatever its type.
    const std::string client_vci = client->VirtualClusterID().String();
    if (job.virtual_cluster_id() != client_vci) {
      co_return xerrors::NewInvariantViolation(
          core::Errorf("job virtual cluster ID: %s != stream client virtual cluster ID: %s",
                       job.virtual_cluster_id(), client_vci));
    }
    switch (job.job_type()) {
      case agentpoolpb::COMPACTION_JOB_TYPE:
        co_return co_await compaction_->HandleStreamJob(ctx, job, client);
      case agentpoolpb::DEADSCANNER_JOB_TYPE:
        co_return co_await dead_scanner_->HandleStreamJob(ctx, job, client);
      case agentpoolpb::PUBLISH_VIRTUAL_CLUSTER_METRICS_JOB_TYPE:
        co_return co_await publish_metrics_->HandleStreamJob(ctx, job, client);
      case agentpoolpb::KYREL_JOB_TYPE:
        if (!kyrel_) {
          co_return xerrors::NewInvariantViolation(
              core::Error("kyrel job submitted when kyrel handler is nil"));
        }
        co_return co_await kyrel_->HandleStreamJob(ctx, job, client);
      // Unlike the two cases above, an unknown type gives a plain error and not an invariant
      // violation.
      default:
        co_return core::Error(
            core::Sprintf("unhandled job type %v", stream::pb::EnumText(job.job_type())));
    }
  }

 private:
  types::HandlerPtr compaction_, dead_scanner_, publish_metrics_, kyrel_;
};

}  // namespace

types::HandlerPtr NewHandler(types::HandlerPtr compaction, types::HandlerPtr dead_scanner,
                             types::HandlerPtr publish_metrics, types::HandlerPtr kyrel) {
  return std::make_shared<Dispatch>(std::move(compaction), std::move(dead_scanner),
                                    std::move(publish_metrics), std::move(kyrel));
}

}  // namespace vt::jobs
