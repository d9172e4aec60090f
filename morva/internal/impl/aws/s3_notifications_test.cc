// The aws_s3 input reading the objects that S3 event notifications of an SQS queue name: s3rver
// holds the objects, the recording fake the queue.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>
#include <future>
#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "morva/internal/impl/aws/s3_input.h"
#include "morva/internal/impl/aws/service_fakes_test.h"
#include "morva/internal/impl/aws/test_util.h"
#include "morva/public/service/errors.h"
#include "pkg/blob/s3_test_peer.h"
#include "tests/e2e/process.h"

namespace morva::impl::aws {
namespace {

namespace json = boost::json;
namespace svc = pub::service;
using namespace std::chrono_literals;
using testing::CaptureEndpoint;
using testing::FakeSQSMessage;
using vt::blob::testing::S3TestPeer;
using vt::core::Context;
using vt::core::Error;
using vt::core::Result;
using vt::core::RunSync;

// An S3 event notification naming the objects, one record each.
std::string Notification(const std::vector<std::pair<std::string, std::string>>& objects) {
  json::array records;
  for (const auto& [bucket, key] : objects) {
    records.push_back(json::object{{"eventName", "ObjectCreated:Put"},
                                   {"s3", json::object{{"bucket", json::object{{"name", bucket}}},
                                                       {"object", json::object{{"key", key}}}}}});
  }
  return json::serialize(json::object{{"Records", std::move(records)}});
}

class S3Notifications : public ::testing::Test {
 protected:
  void SetUp() override {
    peer_ = S3TestPeer::Start();
    ASSERT_NE(peer_, nullptr) << S3TestPeer::MissingReason();
    s3_ = testing::PeerClient(*peer_);
  }

  void TearDown() override {
    if (in_) {
      EXPECT_FALSE(RunSync(in_->Close(Context::Background())));
    }
  }

  void Put(const std::string& key, const std::string& body) {
    Error err = RunSync(s3_->PutObject(Context::Background(), S3TestPeer::kBucket, key, body, {}));
    ASSERT_FALSE(err) << err.message();
  }

  bool Exists(const std::string& key) {
    return RunSync(s3_->HeadObject(Context::Background(), S3TestPeer::kBucket, key)).ok();
  }

  // The fields of the input: `more` at the top level, `sqsMore` in the sqs block.
  std::string Fields(const std::string& more, const std::string& sqsMore = "") const {
    return R"({"region":"us-east-1","force_path_style_urls":true,"endpoint":")" +
           peer_->Endpoint() +
           R"(","credentials":{"id":"S3RVER","secret":"S3RVER"},"sqs":{"url":")" + sqs_.URL() +
           R"(/000000000000/q","endpoint":")" + sqs_.URL() + "\"" + sqsMore + "}" + more + "}";
  }

  void Start(const std::string& more, const std::string& sqsMore = "") {
    auto p = build_.Parse(s3InputSpec(), Fields(more, sqsMore));
    Result<std::shared_ptr<svc::BatchInput>> in = NewS3ReaderFromParsed(p.first, p.second);
    ASSERT_TRUE(in.ok()) << in.error().message();
    in_ = *in;
    ASSERT_FALSE(RunSync(in_->Connect(Context::Background())));
  }

  // The next batch; receives that bring nothing are read again, as the stream's read loop does.
  svc::BatchReadResult Next() {
    for (int i = 0; i < 50; ++i) {
      std::pair<Context, vt::core::CancelFunc> ctx =
          vt::core::WithTimeout(Context::Background(), 20s);
      Result<svc::BatchReadResult> r = RunSync(in_->ReadBatch(ctx.first));
      ctx.second();
      if (r.ok()) return *r;
      EXPECT_TRUE(vt::core::Is(r.error(), vt::core::ErrCanceled())) << r.error().message();
    }
    ADD_FAILURE() << "no batch";
    return {};
  }

  static std::string Key(const svc::BatchReadResult& r) {
    return r.batch.at(0).MetaGet("s3_key").first;
  }

  size_t Count(const std::string& action) { return sqs_.SQSCalls(action).size(); }

  std::unique_ptr<S3TestPeer> peer_;
  std::shared_ptr<vt::blob::s3::Client> s3_;
  CaptureEndpoint sqs_;
  testing::DirectBuild build_;
  std::shared_ptr<svc::BatchInput> in_;
};

// A notification of three objects is deleted from the queue with the third acknowledgement and
// not before; with delete_objects every object goes once its own messages were delivered.
TEST_F(S3Notifications, NotificationIsDeletedAfterItsLastObject) {
  for (const char* k : {"a", "b", "c"}) Put(k, std::string("body-") + k);
  sqs_.Enqueue(Notification({{"vt-test", "a"}, {"vt-test", "b"}, {"vt-test", "c"}}));
  ASSERT_NO_FATAL_FAILURE(Start(R"(,"delete_objects":true)"));
  std::vector<svc::BatchReadResult> read;
  for (int i = 0; i < 3; ++i) read.push_back(Next());
  EXPECT_EQ(Key(read[0]), "a");
  EXPECT_EQ(Key(read[1]), "b");
  EXPECT_EQ(Key(read[2]), "c");
  EXPECT_EQ(read[1].batch.at(0).AsBytes(), "body-b");
  EXPECT_EQ(read[1].batch.at(0).MetaGet("s3_bucket").first, "vt-test");
  for (int i = 0; i < 2; ++i) {
    EXPECT_FALSE(RunSync(read[i].ack(Context::Background(), Error())));
    EXPECT_EQ(Count("DeleteMessage"), 0u);
    EXPECT_EQ(sqs_.Queue().size(), 1u);
  }
  EXPECT_FALSE(Exists("a"));
  EXPECT_TRUE(Exists("c"));
  EXPECT_FALSE(RunSync(read[2].ack(Context::Background(), Error())));
  // The last object is settled once its scanner has seen its end, on the next read, which finds
  // the queue empty.
  std::pair<Context, vt::core::CancelFunc> ctx = vt::core::WithTimeout(Context::Background(), 20s);
  Result<svc::BatchReadResult> none = RunSync(in_->ReadBatch(ctx.first));
  ctx.second();
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(vt::core::Is(none.error(), vt::core::ErrCanceled())) << none.error().message();
  EXPECT_EQ(Count("DeleteMessage"), 1u);
  EXPECT_TRUE(sqs_.Queue().empty());
  EXPECT_FALSE(Exists("c"));
  json::object receive = sqs_.SQSCalls("ReceiveMessage").at(0);
  EXPECT_EQ(json::serialize(receive.at("AttributeNames")), "[\"SentTimestamp\"]");
  EXPECT_EQ(receive.at("MaxNumberOfMessages").as_int64(), 10);
}

// Settling a notification can fail in the queue. The scanner settles an object itself once it
// has seen the object's end after its messages were acknowledged, or when it is closed before
// the end, and then hears of the failure alone: it is logged.
TEST_F(S3Notifications, FailedSettlementsAreLogged) {
  Put("k", "v");
  ASSERT_NO_FATAL_FAILURE(Start(""));
  sqs_.Enqueue(Notification({{"vt-test", "k"}}));
  sqs_.FailSQS("DeleteMessage", 1);
  svc::BatchReadResult r = Next();
  EXPECT_FALSE(RunSync(r.ack(Context::Background(), Error())));
  std::pair<Context, vt::core::CancelFunc> ctx = vt::core::WithTimeout(Context::Background(), 20s);
  Result<svc::BatchReadResult> none = RunSync(in_->ReadBatch(ctx.first));
  ctx.second();
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(Count("DeleteMessage"), 1u);
  EXPECT_NE(build_.Logs().find("Failed to delete SQS notification: sqs: DeleteMessage: status 500"),
            std::string::npos)
      << build_.Logs();

  sqs_.Enqueue(Notification({{"vt-test", "k"}}));
  sqs_.FailSQS("ChangeMessageVisibility", 1);
  // Read and never acknowledged: closing the input settles it.
  svc::BatchReadResult unacked = Next();
  EXPECT_FALSE(RunSync(in_->Close(Context::Background())));
  EXPECT_EQ(Count("ChangeMessageVisibility"), 1u);
  EXPECT_NE(build_.Logs().find("Failed to push SQS notification back into the queue: sqs: "
                               "ChangeMessageVisibility: status 500"),
            std::string::npos)
      << build_.Logs();
}

// One failed object pushes its notification back once; the others' later acknowledgements
// delete nothing in the queue, though their objects still go; the notification comes again.
TEST_F(S3Notifications, OneFailurePushesTheNotificationBackOnce) {
  for (const char* k : {"a", "b", "c"}) Put(k, k);
  sqs_.Enqueue(Notification({{"vt-test", "a"}, {"vt-test", "b"}, {"vt-test", "c"}}));
  ASSERT_NO_FATAL_FAILURE(Start(R"(,"delete_objects":true)"));
  std::vector<svc::BatchReadResult> read;
  for (int i = 0; i < 3; ++i) read.push_back(Next());
  EXPECT_FALSE(RunSync(read[1].ack(Context::Background(), Error("refused"))));
  EXPECT_FALSE(RunSync(read[2].ack(Context::Background(), Error("refused too"))));
  EXPECT_FALSE(RunSync(read[0].ack(Context::Background(), Error())));
  std::vector<json::object> changes = sqs_.SQSCalls("ChangeMessageVisibility");
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].at("VisibilityTimeout").as_int64(), 0);
  EXPECT_EQ(Count("DeleteMessage"), 0u);
  EXPECT_FALSE(Exists("a"));
  EXPECT_TRUE(Exists("b"));
  ASSERT_EQ(sqs_.Queue().size(), 1u);
  EXPECT_TRUE(sqs_.Queue()[0].visible);
}

// How keys and buckets come out of a notification: form-decoded keys, the configured bucket for
// keys without one, the envelope of an SNS-fed queue. Notifications that name nothing usable,
// an empty key (which names the bucket itself), or a bucket other than the configured one, are
// pushed back at once and counted.
TEST_F(S3Notifications, KeysBucketsAndUnusableNotifications) {
  Put("a b/c", "decoded");
  Put("plain", "own bucket");
  struct Case {
    std::string body;
    std::string key;  // empty: pushed back, with this log text
    std::string log;
  };
  const Case cases[] = {
      {Notification({{"vt-test", "a+b%2Fc"}}), "a b/c", ""},
      {R"({"Records":[{"s3":{"object":{"key":"plain"}}}]})", "plain", ""},
      {Notification({{"vt-test", "bad%zzescape"}}), "",
       "SQS extract key error: failed to parse key from SQS message: invalid URL escape"},
      {Notification({{"other-bucket", "plain"}}), "", "not the configured bucket"},
      {Notification({{"vt-test", ""}}), "", "an object key cannot be empty"},
      {"not json", "", "SQS extract key error: failed to parse SQS message"},
      {R"({"Records":[]})", "", "Extracted zero target keys from SQS message"},
  };
  for (const Case& c : cases) sqs_.Enqueue(c.body);
  ASSERT_NO_FATAL_FAILURE(Start(R"(,"bucket":"vt-test","delete_objects":true)"));
  std::vector<std::string> keys;
  for (int i = 0; i < 2; ++i) {
    svc::BatchReadResult r = Next();
    keys.push_back(Key(r));
    EXPECT_FALSE(RunSync(r.ack(Context::Background(), Error())));
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"a b/c", "plain"}));
  std::vector<json::object> pushed = sqs_.SQSCalls("ChangeMessageVisibilityBatch");
  ASSERT_EQ(pushed.size(), 1u);
  EXPECT_EQ(pushed[0].at("Entries").as_array().size(), 5u);
  for (const json::value& e : pushed[0].at("Entries").as_array()) {
    EXPECT_EQ(e.as_object().at("VisibilityTimeout").as_int64(), 0);
  }
  EXPECT_EQ(build_.Counter("aws_s3_sqs_notifications_pushed_back"), 5);
  const std::string logs = build_.Logs();
  for (const Case& c : cases) {
    if (!c.log.empty()) {
      EXPECT_NE(logs.find(c.log), std::string::npos) << c.log << "\n" << logs;
    }
  }
  // Nothing else is read (the notifications pushed back come again and go back again), and the
  // bucket is still there once the objects read were deleted.
  std::pair<Context, vt::core::CancelFunc> ctx = vt::core::WithTimeout(Context::Background(), 20s);
  Result<svc::BatchReadResult> none = RunSync(in_->ReadBatch(ctx.first));
  ctx.second();
  if (none.ok()) {
    ADD_FAILURE() << "read key '" << Key(*none) << "': " << none->batch.at(0).AsBytes();
    EXPECT_FALSE(RunSync(none->ack(Context::Background(), Error())));
  }
  EXPECT_FALSE(Exists("plain"));
  Error put = RunSync(s3_->PutObject(Context::Background(), S3TestPeer::kBucket, "after", "v", {}));
  EXPECT_FALSE(put) << put.message();
}

// Without a configured bucket the notification names it, and with virtual-hosted addressing the
// name becomes part of the request's host: a name that is no bucket name (one that ends the host
// and starts a path, query or fragment) would send the signed request, and the session token it
// carries, to a host of the sender's choosing. Such notifications are pushed back unread.
TEST_F(S3Notifications, BucketNamesCannotRedirectTheRequest) {
  testing::RecordingFake elsewhere([](const testing::RecordingFake::Request&, size_t) {
    return testing::RecordingFake::Reply(200, "stolen", "text/plain");
  });
  const std::string host = elsewhere.URL().substr(std::string("http://").size());
  const std::string buckets[] = {host + "/x", host + "#", host + "?a=", "a@" + host + "/"};
  for (const std::string& b : buckets) sqs_.Enqueue(Notification({{b, "k"}}));
  std::string fields = Fields("");
  fields.replace(fields.find(R"("force_path_style_urls":true)"), 28,
                 R"("force_path_style_urls":false)");
  auto p = build_.Parse(s3InputSpec(), fields);
  Result<std::shared_ptr<svc::BatchInput>> in = NewS3ReaderFromParsed(p.first, p.second);
  ASSERT_TRUE(in.ok()) << in.error().message();
  in_ = *in;
  ASSERT_FALSE(RunSync(in_->Connect(Context::Background())));
  std::pair<Context, vt::core::CancelFunc> ctx = vt::core::WithTimeout(Context::Background(), 20s);
  Result<svc::BatchReadResult> none = RunSync(in_->ReadBatch(ctx.first));
  ctx.second();
  EXPECT_EQ(elsewhere.Count(), 0u)
      << elsewhere.Requests().at(0).method << " " << elsewhere.Requests().at(0).target;
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(vt::core::Is(none.error(), vt::core::ErrCanceled())) << none.error().message();
  EXPECT_EQ(build_.Counter("aws_s3_sqs_notifications_pushed_back"), 4);
  EXPECT_NE(build_.Logs().find("is not a bucket name"), std::string::npos) << build_.Logs();
}

// An SNS-fed queue wraps each notification in an envelope; without a configured bucket the
// notification's own is read, and with neither the notification cannot be used.
TEST_F(S3Notifications, EnvelopesAndMissingBuckets) {
  Put("inner", "enveloped");
  sqs_.Enqueue(json::serialize(
      json::object{{"Type", "Notification"}, {"Message", Notification({{"vt-test", "inner"}})}}));
  sqs_.Enqueue(R"({"Message":{"not":"a string"}})");
  ASSERT_NO_FATAL_FAILURE(Start("", R"(,"envelope_path":"Message")"));
  svc::BatchReadResult r = Next();
  EXPECT_EQ(Key(r), "inner");
  EXPECT_EQ(r.batch.at(0).AsBytes(), "enveloped");
  EXPECT_NE(build_.Logs().find("expected string at envelope path, found object"), std::string::npos)
      << build_.Logs();
  TearDown();
  in_.reset();

  sqs_.Enqueue(R"({"Records":[{"s3":{"object":{"key":"inner"}}}]})");
  ASSERT_NO_FATAL_FAILURE(Start("", R"(,"bucket_path":"")"));
  std::pair<Context, vt::core::CancelFunc> ctx = vt::core::WithTimeout(Context::Background(), 20s);
  Result<svc::BatchReadResult> none = RunSync(in_->ReadBatch(ctx.first));
  ctx.second();
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(vt::core::Is(none.error(), vt::core::ErrCanceled())) << none.error().message();
  EXPECT_NE(build_.Logs().find("required bucket was not found in SQS message"), std::string::npos)
      << build_.Logs();
}

// Ten unusable notifications of one receive go back in one request of ten entries.
TEST_F(S3Notifications, TenUnusableNotificationsGoBackInOneRequest) {
  for (int i = 0; i < 10; ++i) sqs_.Enqueue(R"({"Records":[]})");
  ASSERT_NO_FATAL_FAILURE(Start(R"(,"bucket":"vt-test")"));
  std::pair<Context, vt::core::CancelFunc> ctx = vt::core::WithTimeout(Context::Background(), 20s);
  Result<svc::BatchReadResult> none = RunSync(in_->ReadBatch(ctx.first));
  ctx.second();
  ASSERT_FALSE(none.ok());
  std::vector<json::object> pushed = sqs_.SQSCalls("ChangeMessageVisibilityBatch");
  ASSERT_EQ(pushed.size(), 1u);
  EXPECT_EQ(pushed[0].at("Entries").as_array().size(), 10u);
  for (const FakeSQSMessage& m : sqs_.Queue()) EXPECT_TRUE(m.visible);
}

// Through a stream built from YAML: the objects arrive with their metadata, and the notification
// is gone from the queue once they were delivered.
// The stream stops after the third object, whose scanner is closed before it saw its end: that
// object's notification goes back into the queue.
TEST_F(S3Notifications, StreamReadsNotifiedObjects) {
  svc::testplugins::ResetRecords();
  Put("x", "first");
  Put("y", "second");
  Put("z", "third");
  sqs_.Enqueue(Notification({{"vt-test", "x"}, {"vt-test", "y"}}));
  const std::string last = sqs_.Enqueue(Notification({{"vt-test", "z"}}));
  Error err = testing::BuildAndRun(
      "input:\n"
      "  read_until:\n"
      "    check: 'meta(\"s3_key\") == \"z\"'\n"
      "    input:\n"
      "      aws_s3:\n"
      "        bucket: vt-test\n"
      "        force_path_style_urls: true\n"
      "        region: us-east-1\n"
      "        endpoint: '" +
      peer_->Endpoint() +
      "'\n"
      "        credentials: {id: S3RVER, secret: S3RVER}\n"
      "        sqs:\n"
      "          url: '" +
      sqs_.URL() +
      "/000000000000/q'\n"
      "          endpoint: '" +
      sqs_.URL() +
      "'\n"
      "pipeline:\n  threads: 1\n  processors:\n    - mapping: 'root = [meta(\"s3_key\"), "
      "content().string()].join(\"|\")'\n"
      "output:\n  test_collect: {record: s3n-stream}\n");
  ASSERT_FALSE(err) << err.message();
  auto rec = svc::testplugins::RecordFor("s3n-stream");
  std::lock_guard<std::mutex> l(rec->mu);
  EXPECT_EQ(rec->written, (std::vector<std::string>{"x|first", "y|second", "z|third"}));
  std::vector<FakeSQSMessage> left = sqs_.Queue();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].id, last);
  EXPECT_TRUE(left[0].visible);
}

// With delay_period 10s an object is downloaded no sooner than 10 s after its notification was
// sent: one sent 3 s ago waits 7 s; one sent 15 s ago, one stamped in the future and one
// without a sending time are downloaded at once.
TEST_F(S3Notifications, DelayPeriodWaitsFromTheSendingTime) {
  Put("k", "v");
  vt::core::FakeClock clock;
  const int64_t now =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.WallNow().time_since_epoch())
          .count();
  struct Case {
    int64_t sentMillis;
    vt::core::Duration wait;
  };
  const Case cases[] = {
      {now - 3000, 7s},
      {now - 15000, vt::core::Duration(0)},
      {now + 60000, vt::core::Duration(0)},
      {0, vt::core::Duration(0)},
  };
  auto p = build_.Parse(s3InputSpec(), Fields("", R"(,"delay_period":"10s")"));
  Result<std::shared_ptr<svc::BatchInput>> in = NewS3ReaderFromParsed(p.first, p.second, clock);
  ASSERT_TRUE(in.ok()) << in.error().message();
  in_ = *in;
  ASSERT_FALSE(RunSync(in_->Connect(Context::Background())));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sentMillis - now);
    FakeSQSMessage m;
    m.body = Notification({{"vt-test", "k"}});
    m.sentMillis = c.sentMillis;
    sqs_.Enqueue(m);
    auto read =
        [](std::shared_ptr<svc::BatchInput> i) -> vt::core::Task<Result<svc::BatchReadResult>> {
      co_return co_await i->ReadBatch(Context::Background());
    };
    std::future<Result<svc::BatchReadResult>> got = boost::asio::co_spawn(
        vt::core::Executor::Default().executor(), read(in_), boost::asio::use_future);
    if (c.wait > vt::core::Duration(0)) {
      ASSERT_TRUE(vt::e2e::WaitUntil([&] { return clock.NextDue().has_value(); }, 20s));
      EXPECT_EQ(*clock.NextDue() - clock.Now(), c.wait);
      EXPECT_EQ(got.wait_for(0ms), std::future_status::timeout);
      clock.Advance(c.wait);
    }
    ASSERT_EQ(got.wait_for(20s), std::future_status::ready);
    Result<svc::BatchReadResult> r = got.get();
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(Key(*r), "k");
    EXPECT_FALSE(clock.NextDue().has_value());
    EXPECT_FALSE(RunSync(r->ack(Context::Background(), Error())));
  }
}

TEST_F(S3Notifications, ConstructionErrors) {
  struct Case {
    std::string more, error;
  };
  const Case cases[] = {
      {R"(,"delay_period":"soon")", "failed to parse grace period: "},
      {R"(,"max_messages":11)", "sqs.max_messages must be between 1 and 10, got 11"},
  };
  for (const Case& c : cases) {
    auto p = build_.Parse(s3InputSpec(), Fields("", c.more));
    Result<std::shared_ptr<svc::BatchInput>> in = NewS3ReaderFromParsed(p.first, p.second);
    ASSERT_FALSE(in.ok()) << c.more;
    EXPECT_NE(in.error().message().find(c.error), std::string::npos) << in.error().message();
  }
}

}  // namespace
}  // namespace morva::impl::aws
