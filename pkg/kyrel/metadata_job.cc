// The metadata job: the non-internal source topics whose names match the job's expressions, each
// with its ID, partition count and non-sensitive configuration.

#include <re2/re2.h>

#include <map>

#include "pkg/core/sprintf.h"
#include "pkg/kyrel/handler.h"
#include "pkg/stream/pb/jobs.h"
#include "pkg/xerrors/invariant.h"
#include "zolvane/pkg/admin/admin.h"

namespace vt::kyrel {
namespace {

// Applies to the listing and to the configuration read separately, so the two together may take up
// to 30 seconds, unless the caller's context ends sooner.
constexpr core::Duration kMetadataTimeout = std::chrono::seconds(15);

using agentpoolpb::KyrelTopicMetadataJobOutput;
using agentpoolpb::KyrelTopicMetadataJobTopicState;

// Both members hold the same topics. The map finds a topic by name and sets the order of the
// output, while the list is what the configuration request is made from.
struct keptTopics {
  std::map<std::string, KyrelTopicMetadataJobTopicState> states;
  std::vector<std::string> names;  // in the order kept
};

core::Result<keptTopics> selectTopics(const logging::Logger& log, const core::Context& ctx,
                                      const zolvane::admin::Metadata& listed,
                                      const agentpoolpb::KyrelTopicMetadataJobInput& in) {
  // Quiet keeps RE2 from logging a bad expression itself; the error is returned and fails the job.
  RE2 re(stream::pb::CombinedTopicRegex(in), RE2::Quiet);
  if (!re.ok()) return core::Errorf("could not compile topic regex: %s", re.error());
  keptTopics kept;
  for (const zolvane::admin::TopicDetail& t : listed.Topics) {
    // The match may lie anywhere in the name, so "orders" keeps "orders-eu" and an exact name
    // needs "^logs$". This test comes before the error test so that a failing topic nobody asked
    // for is not logged.
    if (t.IsInternal || !RE2::PartialMatch(t.Topic, re)) continue;
    if (t.Err) {
      log.Error(ctx, "could not fetch topic metadata in kyrel job handler", "topic", t.Topic, "id",
                zolvane::admin::TopicIDString(t.ID), logging::Error(t.Err));
      continue;
    }
    KyrelTopicMetadataJobTopicState s;
    s.set_name(t.Topic);
    // The raw bytes of the ID, not its text form. The length is given because the bytes may
    // include zeros.
    s.set_id(std::string(reinterpret_cast<const char*>(t.ID.data()), t.ID.size()));
    s.set_num_partitions(t.Partitions);
    // If a name is listed twice, the first one stays and the name is not asked for again.
    if (kept.states.emplace(t.Topic, std::move(s)).second) kept.names.push_back(t.Topic);
  }
  return kept;
}

// Adds the described configuration to the kept topics in place. A failure for one topic sets that
// topic's flag and leaves the others as they are.
void addConfigs(const logging::Logger& log, const core::Context& ctx,
                const std::vector<zolvane::admin::ResourceConfigs>& described, keptTopics& kept) {
  std::map<std::string, bool> answered;
  for (const zolvane::admin::ResourceConfigs& rc : described) {
    auto it = kept.states.find(rc.Name);
    if (it == kept.states.end()) {
      log.Error(ctx, "couldn't find topic in topicMap in kyrel metadata job handler", "topic",
                rc.Name);
      continue;
    }
    // Set before the error test, so that a topic answered with an error is not logged again below
    // as missing.
    answered[rc.Name] = true;
    if (rc.Err) {
      log.Error(ctx, "could not fetch config for topic", "topic", rc.Name, logging::Error(rc.Err));
      it->second.set_error_fetching_topic_configs(true);
      // Drops entries that an earlier result for the same name may have added.
      it->second.clear_configs();
      continue;
    }
    for (const zolvane::admin::ConfigEntry& c : rc.Configs) {
      if (c.Sensitive) {
        log.NonPagingInvariantViolation(ctx, "found sensitive config", "config", c.Name);
        continue;
      }
      auto* out = it->second.add_configs();
      out->set_key(c.Name);
      // An entry without a value is reported as an empty string, so the receiver cannot tell the
      // two apart.
      out->set_value(c.Value.value_or(""));
    }
  }
  // A kept topic that the answer leaves out has no known configuration: mirroring it with
  // defaults could, say, turn a compacted topic into a deleting one.
  for (const std::string& name : kept.names) {
    if (answered.count(name) != 0) continue;
    log.Error(ctx, "could not fetch config for topic", "topic", name,
              logging::Error(core::Error("topic missing from the configuration answer")));
    kept.states[name].set_error_fetching_topic_configs(true);
  }
}

}  // namespace

core::Task<core::Result<KyrelTopicMetadataJobOutput>> Handler::handleTopicMetadataJob(
    core::Context ctx, const agentpoolpb::KyrelJobInput& job) {
  if (!job.has_topic_metadata_job_input()) {
    co_return xerrors::NewInvariantViolation(
        core::Error("topic metadata job does not contain input"));
  }
  const auto& in = job.topic_metadata_job_input();
  auto cl = getClientFromBrokers(in.brokers());
  if (!cl.ok()) co_return cl.error();
  // The input is passed by reference into the job, which must therefore outlive this coroutine.
  // The operation is handed to closingClient, so the client is closed on errors and exceptions as
  // well.
  core::Task<core::Result<KyrelTopicMetadataJobOutput>> op = topicMetadata(ctx, *cl, in);
  core::Task<core::Result<KyrelTopicMetadataJobOutput>> closing = closingClient(*cl, std::move(op));
  co_return co_await std::move(closing);
}

core::Task<core::Result<KyrelTopicMetadataJobOutput>> Handler::topicMetadata(
    core::Context ctx, std::shared_ptr<zolvane::zir::Client> cl,
    const agentpoolpb::KyrelTopicMetadataJobInput& in) {
  const logging::Logger& log = scope_.Logger();
  zolvane::admin::Client adm(cl);
  core::Result<zolvane::admin::Metadata> listed;
  {
    // The timeout is released before the result is looked at, so the error return below needs no
    // cleanup of its own.
    auto limited = core::WithTimeout(ctx, kMetadataTimeout);
    listed = co_await adm.AllMetadata(limited.first);
    limited.second();
  }
  if (!listed.ok())
    co_return core::Errorf("could not perform kyrel metadata job: %w", listed.error());

  auto kept = selectTopics(log, ctx, *listed, in);
  if (!kept.ok()) co_return kept.error();

  // With no kept topic the configuration call is skipped, and the job succeeds with an empty
  // output.
  if (!kept->names.empty()) {
    core::Result<std::vector<zolvane::admin::ResourceConfigs>> described;
    {
      auto limited = core::WithTimeout(ctx, kMetadataTimeout);
      described = co_await adm.DescribeTopicConfigs(limited.first, kept->names);
      limited.second();
    }
    if (!described.ok()) {
      // A failure of the whole call fails the job, unlike an error on a single topic, which only
      // sets that topic's flag.
      co_return core::Errorf("could not perform kyrel describe config job %w", described.error());
    }
    addConfigs(log, ctx, *described, *kept);
  }

  KyrelTopicMetadataJobOutput out;
  // Walks the map, so topics are reported in name order: "logs" before "orders-eu", even if listed
  // the other way round.
  for (auto& entry : kept->states) *out.add_topicstate() = std::move(entry.second);
  co_return out;
}

}  // namespace vt::kyrel
