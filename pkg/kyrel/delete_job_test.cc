// The delete job against a scripted broker: the request names topics by ID only, answers in any
// order keep each ID with its own stream ID, unknown topics (by name or ID code) are gone, and
// malformed inputs or answers fail the job.

#include <gtest/gtest.h>

#include "kafkaproto/generated/metadata_request.h"
#include "pkg/blob/driver_util.h"
#include "pkg/kyrel/kyrel_testing.h"

namespace vt::kyrel {
namespace {

namespace kp = kafkaproto;
using testing::AnsweredTopic;
using testing::ID;

// Encodes the 16 raw bytes, not a printed form of the ID, because decodeTopicIDs expects exactly
// 16 bytes after decoding.
std::string b64(const std::array<uint8_t, 16>& id) {
  return blob::Base64Encode(std::string_view(reinterpret_cast<const char*>(id.data()), id.size()));
}

struct Answered {
  std::array<uint8_t, 16> id;
  int16_t error;
};

// A broker that answers Metadata by ID with the given topics, in the given order.
struct Source {
  zolvane::testing::FakeBroker fb{1};
  explicit Source(std::vector<Answered> answer) {
    // The handler captures this to reach fb, so a Source has to stay where it was built while the
    // broker serves. The scripted answer is copied into the handler and does not depend on the
    // constructor's argument.
    fb.Handle(
        3, [this, answer](int32_t, const kp::DecodedRequest& d) -> std::unique_ptr<kp::Response> {
          auto resp = testing::BrokersAnswer(fb, d);
          const auto& req = dynamic_cast<const kp::MetadataRequest&>(*d.request);
          if (!req.Topics.has_value()) return resp;
          // The first topic decides for the whole request: no name there means the topics are
          // asked by ID. An empty list is not counted as by ID and is handled separately below.
          bool byID = !req.Topics->empty() && !(*req.Topics)[0].Name.has_value();
          if (!byID && !req.Topics->empty()) return resp;
          // An empty list with a non-empty script goes on to the loop, which lets a test answer a
          // topic that nobody asked for.
          if (req.Topics->empty() && answer.empty()) return resp;
          for (const Answered& a : answer)
            resp->Topics.push_back(AnsweredTopic("", a.id, 1, a.error));
          // Names are removed from the answer, so the job can match topics by ID alone.
          for (auto& t : resp->Topics) t.Name = std::nullopt;
          return resp;
        });
  }

  // IDs are taken as text and stream IDs as a separate list, so a test can pass malformed IDs or
  // lists of its own choosing.
  agentpoolpb::JobInput Job(std::vector<std::string> ids, std::vector<uint32_t> streams) {
    agentpoolpb::JobInput job = testing::KyrelJob(agentpoolpb::TOPIC_DELETE_JOB);
    auto* in = job.mutable_kyrel_job()->mutable_topic_delete_job_input();
    for (auto& i : ids) in->add_topic_id(i);
    for (uint32_t s : streams) in->add_rsm_stream_id(s);
    testing::AddBroker(in->mutable_brokers(), "127.0.0.1", fb.Port(1));
    return job;
  }

  // The Metadata requests that named topics by ID.
  std::vector<std::shared_ptr<kp::MetadataRequest>> ByIDRequests() const {
    std::vector<std::shared_ptr<kp::MetadataRequest>> out;
    for (const auto& f : fb.Frames()) {
      if (f.key != 3) continue;
      auto d = kp::DecodeRequest(f.frame);
      if (!d.ok()) continue;
      // The key filter above leaves Metadata requests, which the cast expects. release() hands the
      // decoded request to the shared pointer, so it outlives d, which ends with this iteration.
      std::shared_ptr<kp::MetadataRequest> req(
          dynamic_cast<kp::MetadataRequest*>(d->request.release()));
      if (req->Topics.has_value() && !req->Topics->empty() && !(*req->Topics)[0].Name) {
        out.push_back(req);
      }
    }
    return out;
  }
};

TEST(KyrelDeleteJob, AnswersInAnyOrderKeepTheirStreamIDs) {
  // Answered fourth... : third found, first unknown by name, second unknown by ID, fourth refused.
  Source src({{ID(30), 0}, {ID(10), 3}, {ID(20), 100}, {ID(40), 29}});
  testing::TestHandler h;
  // IDs 10, 20, 30, 40 are paired with streams 11, 22, 33, 44, while the source answers in the
  // order 30, 10, 20, 40. Pairing by answer position would give 30 the stream 11; the right result
  // is 33, 11, 22, 44.
  auto out = h.Run(src.Job({b64(ID(10)), b64(ID(20)), b64(ID(30)), b64(ID(40))}, {11, 22, 33, 44}));
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(out->kyrel_result().job_type(), agentpoolpb::TOPIC_DELETE_JOB);
  const auto& o = out->kyrel_result().topic_delete_job_output();
  EXPECT_EQ(std::vector<std::string>(o.topic_id().begin(), o.topic_id().end()),
            (std::vector<std::string>{b64(ID(30)), b64(ID(10)), b64(ID(20)), b64(ID(40))}));
  EXPECT_EQ(std::vector<bool>(o.topic_found().begin(), o.topic_found().end()),
            (std::vector<bool>{true, false, false, true}));
  EXPECT_EQ(std::vector<uint32_t>(o.rsm_stream_id().begin(), o.rsm_stream_id().end()),
            (std::vector<uint32_t>{33, 11, 22, 44}));

  auto reqs = src.ByIDRequests();
  // The four topics travel in one request, not in one request per topic.
  ASSERT_EQ(reqs.size(), 1u);
  // Metadata requests carry topic IDs from version 10 on; a lower version could not express this
  // question.
  EXPECT_GE(reqs[0]->GetVersion(), 10);
  // Asking whether a topic still exists must not bring it into being.
  EXPECT_FALSE(reqs[0]->AllowAutoTopicCreation);
  EXPECT_FALSE(reqs[0]->IncludeTopicAuthorizedOperations);
  ASSERT_EQ(reqs[0]->Topics->size(), 4u);
  EXPECT_EQ((*reqs[0]->Topics)[0].TopicId, ID(10));
  EXPECT_EQ((*reqs[0]->Topics)[3].TopicId, ID(40));
}

TEST(KyrelDeleteJob, BadIDsFailBeforeSending) {
  std::array<uint8_t, 16> id = ID(1);
  // Fifteen of the sixteen bytes are encoded as valid base64, so the input passes decoding and
  // fails at the length check.
  const std::string fifteen =
      blob::Base64Encode(std::string_view(reinterpret_cast<const char*>(id.data()), 15));
  struct Case {
    std::string id;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {fifteen, "[invariant violation] invalid topic id length 15"},
           {"not*base64", "could not base64 decode source cluster topic id: "},
       }) {
    SCOPED_TRACE(c.id);
    Source src({});
    testing::TestHandler h;
    auto out = h.Run(src.Job({c.id}, {1}));
    ASSERT_FALSE(out.ok());
    EXPECT_NE(out.error().message().find(c.message), std::string::npos) << out.error().message();
    // No connection at all shows that the IDs are checked before the source is contacted.
    EXPECT_EQ(src.fb.Connections(1), 0);
  }
}

TEST(KyrelDeleteJob, MalformedAnswersFailTheJob) {
  struct Case {
    std::string name;
    std::vector<Answered> answer;
    std::vector<std::string> ids;
    std::string message;
  };
  // The first two cases have equal counts and so reach the matching loop: two answers for ID 10
  // both resolve to position 0, and ID 50 resolves to none. The last two stop at the count check,
  // with 1 answer against 2 IDs and 1 against 0. The expected texts also fix how an ID prints:
  // ID(10) is the bytes 10 to 25.
  const std::vector<Case> cases = {
      {"same ID twice",
       {{ID(10), 0}, {ID(10), 0}},
       {b64(ID(10)), b64(ID(10))},
       "one topic id found twice in response [10 11 12 13 14 15 16 17 18 19 20 21 22 23 24 25] "
       "[[10 11 12 13 14 15 16 17 18 19 20 21 22 23 24 25] "
       "[10 11 12 13 14 15 16 17 18 19 20 21 22 23 24 25]]"},
      {"answered ID not asked",
       {{ID(50), 0}},
       {b64(ID(10))},
       "response topic id not found in decoded topic ids: "
       "[50 51 52 53 54 55 56 57 58 59 60 61 62 63 64 65] "
       "[[10 11 12 13 14 15 16 17 18 19 20 21 22 23 24 25]]"},
      {"fewer answered",
       {{ID(10), 0}},
       {b64(ID(10)), b64(ID(20))},
       "invalid metadata request response in delete job handler"},
      {"none asked, one answered",
       {{ID(10), 0}},
       {},
       "invalid metadata request response in delete job handler"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Source src(c.answer);
    testing::TestHandler h;
    // One stream ID per topic rules out the missing-stream error, so a failure comes from the
    // answer itself.
    std::vector<uint32_t> streams(c.ids.size(), 5);
    auto out = h.Run(src.Job(c.ids, streams));
    ASSERT_FALSE(out.ok());
    EXPECT_NE(out.error().message().find("unable to handle topic delete job: "), std::string::npos);
    EXPECT_NE(out.error().message().find(c.message), std::string::npos) << out.error().message();
  }
}

// A source that cannot be asked fails the job: no answer must never read as "every topic gone".
TEST(KyrelDeleteJob, UnreachableSourceFailsTheJob) {
  int port;
  {
    // The broker lives just long enough to yield a port number; its scope ends before the job
    // runs, so the job is pointed at a broker that is gone.
    zolvane::testing::FakeBroker gone(1);
    port = gone.Port(1);
  }
  agentpoolpb::JobInput job = testing::KyrelJob(agentpoolpb::TOPIC_DELETE_JOB);
  auto* in = job.mutable_kyrel_job()->mutable_topic_delete_job_input();
  in->add_topic_id(b64(ID(10)));
  in->add_rsm_stream_id(11);
  testing::AddBroker(in->mutable_brokers(), "127.0.0.1", port);
  testing::TestHandler h;
  auto out = h.Run(job, std::chrono::seconds(2));
  ASSERT_FALSE(out.ok()) << out->DebugString();
  // The inner text is the one topicDelete adds when the metadata request fails, which shows that
  // the job got past ID decoding and client creation.
  EXPECT_NE(out.error().message().find("unable to handle topic delete job: could not handle issue "
                                       "metadata request in delete job handler: "),
            std::string::npos)
      << out.error().message();
}

}  // namespace
}  // namespace vt::kyrel
