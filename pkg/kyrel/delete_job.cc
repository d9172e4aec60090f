// The delete job: for source topic IDs, whether the source cluster still knows each topic.

#include <array>

#include "pkg/blob/driver_util.h"
#include "pkg/core/sprintf.h"
#include "pkg/kyrel/handler.h"
#include "pkg/xerrors/invariant.h"
#include "zolvane/pkg/admin/admin.h"

namespace vt::kyrel {
namespace {

constexpr core::Duration kDeleteMetadataTimeout = std::chrono::seconds(30);
// Brokers answer an unknown name with UNKNOWN_TOPIC_OR_PARTITION and an unknown ID with
// UNKNOWN_TOPIC_ID; both mean the topic is gone. Any other error (an authorization failure, say)
// leaves the topic counted as found, so that it never leads to a deletion.
constexpr int16_t kUnknownTopicOrPartition = 3;
constexpr int16_t kUnknownTopicID = 100;

using TopicID = std::array<uint8_t, 16>;

// Go's %v of a byte slice: "[1 2 3]".
std::string byteList(const TopicID& id) {
  std::string out = "[";
  for (size_t i = 0; i < id.size(); i++) {
    if (i > 0) out += " ";
    // std::to_string takes the byte as an integer, so 10 prints as "10" and not as a control
    // character.
    out += std::to_string(id[i]);
  }
  return out + "]";
}

std::string byteLists(const std::vector<TopicID>& ids) {
  std::string out = "[";
  for (size_t i = 0; i < ids.size(); i++) {
    if (i > 0) out += " ";
    out += byteList(ids[i]);
  }
  return out + "]";
}

// Keeps input order and duplicates, so ids[i] belongs to topic_id(i); matchAnswer relies on this
// to find the text and stream ID of a match. The first bad entry fails the whole list.
core::Result<std::vector<TopicID>> decodeTopicIDs(
    const google::protobuf::RepeatedPtrField<std::string>& texts) {
  std::vector<TopicID> ids;
  for (const std::string& text : texts) {
    auto raw = blob::Base64Decode(text);
    if (!raw.ok()) {
      return core::Errorf("could not base64 decode source cluster topic id: %w", raw.error());
    }
    // Must come before the copy, which writes as many bytes as were decoded: more than 16 would
    // overrun the array, fewer would leave its tail uninitialized.
    if (raw->size() != 16) {
      return xerrors::NewInvariantViolation(
          core::Errorf("invalid topic id length %d", raw->size()));
    }
    TopicID id;
    std::copy(raw->begin(), raw->end(), id.begin());
    ids.push_back(id);
  }
  return ids;
}

// Ties each answered topic back to its input position and emits results in answer order. Asked [A,
// B] and answered [B, A], it finds positions 1 and 0 and returns B with the second stream ID, then
// A with the first. Equal counts plus no position matched twice mean that a successful result
// covers each asked ID exactly once.
core::Result<agentpoolpb::KyrelTopicDeleteJobOutput> matchAnswer(
    const agentpoolpb::KyrelTopicDeleteJobInput& in, const std::vector<TopicID>& ids,
    const zolvane::admin::Metadata& answer) {
  if (answer.Topics.size() != ids.size()) {
    return core::Error("invalid metadata request response in delete job handler");
  }
  std::vector<bool> matched(ids.size(), false);
  agentpoolpb::KyrelTopicDeleteJobOutput out;
  for (const zolvane::admin::TopicDetail& t : answer.Topics) {
    // The search stops at the first equal ID. If the input lists an ID twice and the source
    // answers it twice, both answers land on the same position and the second fails the check
    // below.
    size_t pos = 0;
    while (pos < ids.size() && ids[pos] != t.ID) pos++;
    if (pos == ids.size()) {
      return xerrors::NewNonPagingInvariantViolation(
          core::Errorf("response topic id not found in decoded topic ids: %s %s", byteList(t.ID),
                       byteLists(ids)));
    }
    if (matched[pos]) {
      return xerrors::NewNonPagingInvariantViolation(core::Errorf(
          "one topic id found twice in response %s %s", byteList(ids[pos]), byteLists(ids)));
    }
    matched[pos] = true;
    // Stream IDs run parallel to topic IDs but are a separate list that may be shorter; this keeps
    // the read below in range. Surplus stream IDs are ignored.
    if (static_cast<int>(pos) >= in.rsm_stream_id_size()) {
      return core::Errorf("topic delete job has no stream ID for topic ID %q", in.topic_id(pos));
    }
    // Returns the input's own text for the ID, not a new encoding. The three lists grow together,
    // so one index describes one topic across them.
    out.add_topic_id(in.topic_id(pos));
    out.add_topic_found(t.ErrorCode != kUnknownTopicOrPartition && t.ErrorCode != kUnknownTopicID);
    out.add_rsm_stream_id(in.rsm_stream_id(pos));
  }
  return out;
}

}  // namespace

core::Task<core::Result<agentpoolpb::KyrelTopicDeleteJobOutput>> Handler::handleTopicDeleteJob(
    core::Context ctx, const agentpoolpb::KyrelJobInput& job) {
  // An unset protobuf message reads as an empty default, which would otherwise look like a job
  // with no topics.
  if (!job.has_topic_delete_job_input()) {
    co_return xerrors::NewInvariantViolation(
        core::Error("topic delete job does not contain input"));
  }
  const auto& in = job.topic_delete_job_input();
  // Bad IDs fail the job before anything reaches the source.
  auto ids = decodeTopicIDs(in.topic_id());
  if (!ids.ok()) co_return ids.error();
  auto cl = getClientFromBrokers(in.brokers());
  if (!cl.ok()) co_return cl.error();
  // topicDelete takes the input by reference and reads it after its own await, so job has to stay
  // alive until the co_await below completes. The IDs are moved into its frame instead.
  core::Task<core::Result<agentpoolpb::KyrelTopicDeleteJobOutput>> op =
      topicDelete(ctx, *cl, in, std::move(*ids));
  core::Task<core::Result<agentpoolpb::KyrelTopicDeleteJobOutput>> closing =
      closingClient(*cl, std::move(op));
  co_return co_await std::move(closing);
}

core::Task<core::Result<agentpoolpb::KyrelTopicDeleteJobOutput>> Handler::topicDelete(
    core::Context ctx, std::shared_ptr<zolvane::zir::Client> cl,
    const agentpoolpb::KyrelTopicDeleteJobInput& in, std::vector<std::array<uint8_t, 16>> ids) {
  zolvane::admin::Client adm(cl);
  core::Result<zolvane::admin::Metadata> answer;
  {
    // The limit covers the metadata request alone; the cancel function is called as soon as the
    // answer is in, before matching starts.
    auto limited = core::WithTimeout(ctx, kDeleteMetadataTimeout);
    answer = co_await adm.TopicMetadataByID(limited.first, ids);
    limited.second();
  }
  // A failed request ends here as an error, so an unreachable source is not reported as topics
  // that were not found.
  if (!answer.ok()) {
    co_return core::Errorf("could not handle issue metadata request in delete job handler: %w",
                           answer.error());
  }
  co_return matchAnswer(in, ids, *answer);
}

}  // namespace vt::kyrel
