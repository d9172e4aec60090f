/*
 * Flattens a snapshot of a virtual cluster into a list of gauges, sets them one by one on the
 * metrics client, and then removes the series that the previous snapshot had and this one lacks.
 * The list from BuildGauges drives both the setting and the removal. What was published last is
 * kept per virtual cluster in published_, under mu_, and is replaced after the whole list has been
 * set.
 */
#include "pkg/publishmetrics/handler.h"

#include <algorithm>

#include "pkg/core/sprintf.h"
#include "pkg/instrumentation/datadog_client.h"
#include "pkg/ratelimit/ratelimiter.h"
#include "pkg/stream/pb/jobs.h"

namespace vt::publishmetrics {

using instrumentation::TagSet;
using logging::Attr;
using logging::StringAttr;

namespace {

// Searches nested multi clients recursively, so one DogStatsD client among several is enough to
// pace the whole job. A null client gives false, since dynamic_cast of null yields null.
bool IsDogStatsD(const instrumentation::MetricsClientPtr& m) {
  if (dynamic_cast<const instrumentation::DatadogMetricsClient*>(m.get()) != nullptr) return true;
  if (auto* multi = dynamic_cast<const instrumentation::MultiMetricsClient*>(m.get())) {
    for (const auto& c : multi->clients()) {
      if (IsDogStatsD(c)) return true;
    }
  }
  return false;
}

// Collects the gauges of one snapshot. It holds references to the cluster id and the config, so it
// must not outlive either.
class Builder {
 public:
  Builder(const std::string& vci, const PublishMetricsConfig& cfg) : vci_(vci), cfg_(cfg) {}

  // "virtual_cluster_id" first, then the given tags, less those of the deny list.
  std::vector<Attr> Tags(std::vector<Attr> filtered, std::vector<Attr> kept = {}) const {
    // The deny list is checked against the filtered tags alone. With "partition" and "group_state"
    // denied, a partition tag is dropped, but group_state stays because it is passed as kept.
    std::vector<Attr> out;
    out.push_back(StringAttr("virtual_cluster_id", vci_));
    for (auto& a : kept) out.push_back(std::move(a));
    for (auto& a : filtered) {
      const auto& deny = cfg_.ConsumerGroupsTagDenyList;
      if (std::find(deny.begin(), deny.end(), a.key) == deny.end()) out.push_back(std::move(a));
    }
    return out;
  }
  void Add(std::string name, std::vector<Attr> tags, double value) {
    gauges.push_back({std::move(name), instrumentation::types::NewTagSet(std::move(tags)), value});
  }

  std::vector<GaugeToPush> gauges;

 private:
  const std::string& vci_;
  const PublishMetricsConfig& cfg_;
};

// The state is carried as a tag with the value 1, so a group that changes state gets a new series
// and the old one is left for DropSeriesNotIn to remove. The lambdas build fresh tags for each
// gauge because Tags consumes the vector it is given.
void GroupGauges(Builder& b, const agentpoolpb::ConsumerGroupState& g) {
  auto group = [&] { return std::vector<Attr>{StringAttr("consumer_group", g.name())}; };
  b.Add("consumer_group_state", b.Tags(group(), {StringAttr("group_state", g.state())}), 1);
  b.Add("consumer_group_generation_id", b.Tags(group()), g.generation_id());
  b.Add("consumer_group_num_members", b.Tags(group()), g.members_size());
  b.Add("consumer_group_num_topics", b.Tags(group()), g.topics_size());
  int64_t partitions = 0;
  for (const auto& t : g.topics()) {
    for (const auto& p : t.partitions()) {
      ++partitions;
      auto tags = [&] {
        return b.Tags({StringAttr("consumer_group", g.name()), StringAttr("topic", t.name()),
                       StringAttr("partition", std::to_string(p.partition()))});
      };
      b.Add("consumer_group_lag", tags(), static_cast<double>(stream::pb::ConsumerGroupLag(p)));
      // Without an estimate the gauge is left out rather than set to 0, which would read as no
      // lag.
      if (auto secs = stream::pb::EstimatedLagSeconds(p)) {
        b.Add("consumer_group_estimated_lag_very_coarse_do_not_use_to_measure_e2e_seconds", tags(),
              *secs);
      }
      b.Add("consumer_group_max_offset", tags(), static_cast<double>(p.max_offset()));
    }
  }
  b.Add("consumer_group_num_partitions", b.Tags(group()), static_cast<double>(partitions));
}

std::string SeriesKey(const GaugeToPush& g) { return g.tags.ConcatTags(); }

}  // namespace

// Tags on the deny list do not reduce the number of gauges: partitions that differ in a denied tag
// alone give several entries with equal name and tags, and the last one set wins.
std::vector<GaugeToPush> BuildGauges(const agentpoolpb::PublishVirtualClusterMetricsJobInput& in,
                                     const std::string& vci, const PublishMetricsConfig& cfg) {
  Builder b(vci, cfg);
  if (cfg.DisableAllMetrics) return {};
  if (!cfg.DisableConsumerGroupMetrics) {
    for (const auto& g : in.state().groups()) GroupGauges(b, g);
  }
  for (const auto& t : in.topics()) {
    for (const auto& p : t.partitions()) {
      b.Add("max_offset",
            b.Tags({StringAttr("topic", t.name()),
                    StringAttr("partition", std::to_string(p.partition()))}),
            static_cast<double>(p.max_offset()));
    }
  }
  for (const auto& [level, count] : in.file_count_per_level()) {
    b.Add("files_count", b.Tags({}, {StringAttr("compaction_level", std::to_string(level))}),
          static_cast<double>(count));
  }
  b.Add("topics_count", b.Tags({}), static_cast<double>(in.stream_count()));
  b.Add("topics_count_limit", b.Tags({}), static_cast<double>(in.stream_count_limit()));
  b.Add("partitions_count", b.Tags({}), static_cast<double>(in.shard_count()));
  b.Add("partitions_count_limit", b.Tags({}), static_cast<double>(in.shard_count_limit()));
  // The explicit move is needed because gauges is a member of b, not a local variable, and a plain
  // return would copy the vector.
  return std::move(b.gauges);
}

Handler::Handler(const instrumentation::Scope& scope, PublishMetricsConfig cfg, std::string vci,
                 core::Clock& clock)
    : scope_(scope.WithLoggerTags({StringAttr("module", "publishmetrics_handler")})),
      cfg_(std::move(cfg)),
      vci_(std::move(vci)),
      clock_(clock) {}

// The job is taken by reference into a coroutine, so the caller must keep it alive until the task
// has finished. The cluster id comes from the job, so one handler can hold published series for
// several clusters.
core::Task<core::Result<agentpoolpb::JobOutput>> Handler::HandleStreamJob(
    core::Context ctx, const agentpoolpb::JobInput& job,
    std::shared_ptr<streamclient::StreamClient>) {
  if (!job.has_publish_virtual_cluster_metrics_job()) {
    co_return core::Error("invalid publish metrics job: no input received");
  }
  const std::string& vci = job.virtual_cluster_id();
  const logging::Logger& log = scope_.Logger();
  log.Info(ctx, core::Sprintf("Publishing metrics for %s (disabled: %t)", vci,
                              cfg_.DisableConsumerGroupMetrics));
  std::vector<GaugeToPush> gauges =
      BuildGauges(job.publish_virtual_cluster_metrics_job(), vci, cfg_);
  const auto& metrics = scope_.Metrics();
  std::shared_ptr<ratelimit::Ratelimiter> pace;
  // Spread over about half the job's time-out; a time-out of 0 sets no pace.
  if (IsDogStatsD(metrics) && job.timeout_ms() > 0 && !gauges.empty()) {
    // The time-out is in milliseconds, so dividing by 2000 gives half of it in seconds: 3000
    // gauges with 60000 ms give 3000 / 30 = 100 per second. The checks above keep both the divisor
    // and the rate above zero.
    const double rate =
        static_cast<double>(gauges.size()) / (static_cast<double>(job.timeout_ms()) / 2000.0);
    pace = ratelimit::NewLocalRateLimiter(rate, 10, clock_);
  }
  for (const GaugeToPush& g : gauges) {
    if (pace) {
      // Returning here skips DropSeriesNotIn, so published_ still describes the last snapshot that
      // went out whole.
      if (core::Error e = co_await pace->Acquire(ctx)) co_return e;
    }
    metrics->SetGaugeRaw(g.name, g.tags, g.value);
  }
  // Removal follows the setting, so a series present in both snapshots stays in place throughout.
  DropSeriesNotIn(vci, gauges);
  log.Info(ctx, core::Sprintf("Done publishing metrics for %s", vci), "metrics_count",
           static_cast<int64_t>(gauges.size()));
  agentpoolpb::JobOutput out;
  out.set_job_type(agentpoolpb::PUBLISH_VIRTUAL_CLUSTER_METRICS_JOB_TYPE);
  out.set_job_id(job.job_id());
  out.set_job_priority(job.job_priority());
  // The call marks the result as present although it has no fields set.
  out.mutable_publish_virtual_cluster_metrics_result();
  co_return out;
}

// Compares snapshots by gauge name and joined tags, and keeps the TagSet because the client needs
// it for the removal. If topic t2 was there before and is gone now, its series are removed. A
// cluster's first snapshot finds an empty map and removes nothing, while an empty list removes all
// that the cluster had. Duplicate gauges collapse into one entry.
void Handler::DropSeriesNotIn(const std::string& vci, const std::vector<GaugeToPush>& gauges) {
  std::map<std::pair<std::string, std::string>, TagSet> now;
  for (const auto& g : gauges) now.emplace(std::make_pair(g.name, SeriesKey(g)), g.tags);
  std::lock_guard lock(mu_);
  auto& before = published_[vci];
  for (const auto& [key, tags] : before) {
    if (!now.count(key)) scope_.Metrics()->RemoveGaugeRaw(key.first, tags);
  }
  before = std::move(now);
}

}  // namespace vt::publishmetrics
