/*
 * Drives the `aws_sqs` output against an in-process endpoint that plays the queue, and checks both
 * sides of each write. Most tests assemble a stream config as YAML, run it to its end, then
 * compare the calls the endpoint recorded or the messages it queued with the acknowledgements the
 * input plug-in kept under a record name. That name ties a run to its results, so tests and table
 * cases each take their own. The last test builds the output directly instead, because it has to
 * call Close while a write is still pending.
 */
#include "morva/internal/impl/aws/sqs_output.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>
#include <future>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "morva/internal/impl/aws/test_util.h"
#include "tests/e2e/process.h"

namespace morva::impl::aws {
namespace {

namespace json = boost::json;
using testing::BuildAndRun;
using testing::Captured;
using testing::CaptureEndpoint;

// Builds the YAML of a whole stream. The batch count equals the number of input lines, so the
// lines are meant to reach the output as one batch. `pipeline` must be empty or a complete
// top-level block ending in a newline, and `fields` must be lines indented by four spaces, since
// it lands directly inside the `aws_sqs` block.
std::string Stream(const CaptureEndpoint& ep, const std::string& record, int count,
                   const std::string& pipeline, const std::string& fields) {
  // A YAML flow list: a count of 3 gives `[m0, m1, m2]`. The tests recognise messages by these
  // bodies.
  std::string lines = "[";
  for (int i = 0; i < count; ++i) lines += (i ? ", m" : "m") + std::to_string(i);
  lines += "]";
  return "input:\n  test_lines:\n    record: " + record + "\n    lines: " + lines + "\n" +
         pipeline +
         "output:\n"
         "  aws_sqs:\n"
         "    url: '" +
         ep.URL() +
         "/000000000000/q'\n"
         "    region: eu-west-1\n"
         "    endpoint: '" +
         ep.URL() +
         "'\n"
         "    credentials: {id: SQSKEY, secret: s}\n"
         "    batching: {count: " +
         std::to_string(count) + "}\n" + fields;
}

// Parses the body of every request the endpoint has recorded, in order, checking each one's
// headers on the way. It does not filter by action, so a request of another kind fails the test
// that calls it.
std::vector<json::object> Calls(CaptureEndpoint& ep) {
  std::vector<json::object> out;
  for (const Captured& r : ep.Requests()) {
    EXPECT_EQ(r.header.Get("X-Amz-Target"), "AmazonSQS.SendMessageBatch");
    EXPECT_EQ(r.header.Get("Content-Type"), "application/x-amz-json-1.0");
    // The credential scope of an AWS signature reads date/region/service/aws4_request. Matching
    // from the region on leaves out the date, which changes from run to run.
    EXPECT_NE(r.header.Get("Authorization").find("/eu-west-1/sqs/aws4_request"), std::string::npos);
    out.push_back(json::parse(r.body).as_object());
  }
  return out;
}

// The acknowledgements recorded under this name, copied while the record's mutex is held. An empty
// string stands for a message acknowledged without an error.
std::vector<std::string> Acks(const std::string& record) {
  auto rec = pub::service::testplugins::RecordFor(record);
  std::lock_guard<std::mutex> l(rec->mu);
  return rec->acks;
}

// A batch of 25 goes out as calls of 10, 10 and 5 entries with the IDs 0 to 24, each carrying
// its body, delay, its own interpolated group ID and the valid metadata keys as String
// attributes.
TEST(SQSOutput, BatchesOfTenWithIDsAndAttributes) {
  // Only the first metadata key may become an attribute. The others each break one rule: a
  // reserved `aws.` or `Amazon.` prefix, two dots in a row, a dot at the start or the end, or a
  // space.
  CaptureEndpoint ep;
  vt::core::Error err =
      BuildAndRun(Stream(ep, "sqso-25", 25,
                         "pipeline:\n  threads: 1\n  processors:\n    - mapping: |\n"
                         "        meta \"My_Key-1.b2\" = \"kept\"\n"
                         "        meta \"aws.x\" = \"refused\"\n"
                         "        meta \"Amazon.y\" = \"refused\"\n"
                         "        meta \"a..b\" = \"refused\"\n"
                         "        meta \".a\" = \"refused\"\n"
                         "        meta \"a.\" = \"refused\"\n"
                         "        meta \"a b\" = \"refused\"\n",
                         "    delay_seconds: '${! 7 }'\n"
                         "    message_group_id: 'g${! batch_index() }-${! content() }'\n"));
  ASSERT_FALSE(err) << err.message();
  std::vector<json::object> calls = Calls(ep);
  // Must be an ASSERT: the loop below indexes `sizes`, which has three elements, by call number.
  ASSERT_EQ(calls.size(), 3u);
  const size_t sizes[] = {10, 10, 5};
  // Runs on across the calls and is not reset for each. The second call therefore starts with ID
  // 10 and group `g10-m10`, which shows that IDs and `batch_index()` count within the whole batch,
  // not within a request.
  int next = 0;
  for (size_t c = 0; c < calls.size(); ++c) {
    EXPECT_EQ(calls[c].at("QueueUrl").as_string(), ep.URL() + "/000000000000/q");
    const json::array& entries = calls[c].at("Entries").as_array();
    ASSERT_EQ(entries.size(), sizes[c]);
    for (const json::value& v : entries) {
      const json::object& e = v.as_object();
      EXPECT_EQ(e.at("Id").as_string(), std::to_string(next));
      EXPECT_EQ(e.at("MessageBody").as_string(), "m" + std::to_string(next));
      // The delay is configured as an interpolated string but has to arrive as a JSON integer;
      // `as_int64` throws for a string.
      EXPECT_EQ(e.at("DelaySeconds").as_int64(), 7);
      EXPECT_EQ(e.at("MessageGroupId").as_string(),
                "g" + std::to_string(next) + "-m" + std::to_string(next));
      const json::object& attrs = e.at("MessageAttributes").as_object();
      ASSERT_EQ(attrs.size(), 1u) << json::serialize(attrs);
      EXPECT_EQ(attrs.at("My_Key-1.b2").as_object().at("StringValue").as_string(), "kept");
      EXPECT_EQ(attrs.at("My_Key-1.b2").as_object().at("DataType").as_string(), "String");
      ++next;
    }
  }
  EXPECT_EQ(Acks("sqso-25"), std::vector<std::string>(25, ""));
}

// A request holds at most what the queue takes in one SendMessageBatch, bodies and attributes
// together: ten messages of 40 KiB each (with an attribute) go out as requests of six and four,
// in order, each message once.
TEST(SQSOutput, RequestsStayWithinTheBatchSizeLimit) {
  pub::service::testplugins::ResetRecords();
  CaptureEndpoint ep;
  // Each body is 40960 bytes of padding plus two for `m0` to `m9`, and the attribute adds 11
  // (`note`, `String`, `n`), so 40973 per entry. Six entries make 245838 bytes, within the limit
  // of 262144; a seventh would make 286811. The endpoint refuses a larger call.
  const std::string pad(40 << 10, 'x');
  vt::core::Error err = BuildAndRun(
      Stream(ep, "sqso-large", 10,
             "pipeline:\n  threads: 1\n  processors:\n    - mapping: |\n"
             "        meta note = \"n\"\n"
             "        root = content().string() + \"" +
                 pad + "\"\n",
             "    max_retries: 2\n"
             "    backoff: {initial_interval: 1ms, max_interval: 1ms, max_elapsed_time: 10s}\n"));
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(Acks("sqso-large"), std::vector<std::string>(10, ""));
  std::vector<std::string> queued;
  for (const testing::FakeSQSMessage& m : ep.Queue()) {
    // Two characters identify a message, as the indexes stay below 10; the rest is padding.
    queued.push_back(m.body.value_or("").substr(0, 2));
    EXPECT_EQ(m.attributes.count("note"), 1u);
  }
  EXPECT_EQ(queued,
            (std::vector<std::string>{"m0", "m1", "m2", "m3", "m4", "m5", "m6", "m7", "m8", "m9"}));
  std::vector<size_t> sizes;
  for (const json::object& c : Calls(ep)) sizes.push_back(c.at("Entries").as_array().size());
  EXPECT_EQ(sizes, (std::vector<size_t>{6, 4}));
}

// Of twelve valid keys only the ten that sort first are sent.
TEST(SQSOutput, AtMostTenAttributes) {
  CaptureEndpoint ep;
  std::string mapping = "pipeline:\n  threads: 1\n  processors:\n    - mapping: |\n";
  // Sets `ka` to `kl`; the last two, `kk` and `kl`, are the ones that must be dropped.
  for (char c = 'a'; c < 'a' + 12; ++c) {
    mapping += std::string("        meta k") + c + " = \"" + c + "\"\n";
  }
  vt::core::Error err = BuildAndRun(Stream(ep, "sqso-attrs", 1, mapping, ""));
  ASSERT_FALSE(err) << err.message();
  std::vector<json::object> calls = Calls(ep);
  ASSERT_EQ(calls.size(), 1u);
  const json::object& attrs =
      calls[0].at("Entries").as_array()[0].as_object().at("MessageAttributes").as_object();
  std::vector<std::string> keys;
  for (const auto& kv : attrs) keys.push_back(std::string(kv.key()));
  // A JSON object keeps its members in the order they arrived, so sorting limits the check to
  // which keys were chosen, not their order in the request.
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"ka", "kb", "kc", "kd", "ke", "kf", "kg", "kh", "ki", "kj"}));
}

// The queue refuses attributes without a value: metadata with an empty value is left out and
// takes none of the ten places, and the message goes out with the rest.
TEST(SQSOutput, EmptyMetadataValuesAreLeftOut) {
  pub::service::testplugins::ResetRecords();
  CaptureEndpoint ep;
  // `a0` sorts before all the `k` keys. If the empty value were counted before being dropped, it
  // would use up the first place and `kj` would be missing.
  std::string mapping =
      "pipeline:\n  threads: 1\n  processors:\n    - mapping: |\n        meta a0 = \"\"\n";
  for (char c = 'a'; c < 'a' + 10; ++c) {
    mapping += std::string("        meta k") + c + " = \"" + c + "\"\n";
  }
  vt::core::Error err = BuildAndRun(Stream(ep, "sqso-empty", 1, mapping, "    max_retries: 1\n"));
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(Acks("sqso-empty"), std::vector<std::string>{""});
  const std::vector<testing::FakeSQSMessage> queued = ep.Queue();
  ASSERT_EQ(queued.size(), 1u);
  std::vector<std::string> keys;
  // No sort is needed here: the endpoint keeps attributes in a `std::map`, already in key order.
  for (const auto& kv : queued[0].attributes) keys.push_back(kv.first);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"ka", "kb", "kc", "kd", "ke", "kf", "kg", "kh", "ki", "kj"}));
}

// A delay outside 0..900, or no number, fails the batch before any call.
TEST(SQSOutput, BadDelaysFailBeforeAnyCall) {
  struct Case {
    std::string delay;
    std::string error;
  };
  // The first two are numbers just past the range or below it, the third is not a number, and the
  // last fails while the interpolation is evaluated. The last two errors are compared only up to
  // the detail that follows the prefix.
  const Case cases[] = {
      {"901", "delay seconds must be between 0 and 900"},
      {"-1", "delay seconds must be between 0 and 900"},
      {"soon", "delay seconds invalid input: "},
      {"${! throw(\"x\") }", "delay seconds interpolation: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.delay);
    CaptureEndpoint ep;
    std::string record = "sqso-delay-" + c.delay;
    vt::core::Error err =
        BuildAndRun(Stream(ep, record, 1, "", "    delay_seconds: '" + c.delay + "'\n"));
    // The run itself ends without an error: a bad delay is accepted when the stream is built and
    // shows up only in the acknowledgement of the message.
    ASSERT_FALSE(err) << err.message();
    std::vector<std::string> acks = Acks(record);
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_NE(acks[0].find(c.error), std::string::npos) << acks[0];
    EXPECT_TRUE(ep.Requests().empty());
  }
}

// Entries the queue refuses in an answer that otherwise succeeds: one refused for a fault of the
// queue is sent again alone and the write succeeds with every message queued once; one refused
// for the sender's fault fails the write, and is not queued. An entry the answer names neither
// successful nor failed was not sent either: it is sent again.
TEST(SQSOutput, EntriesRefusedInTheAnswerAreResentOrFailTheWrite) {
  struct Case {
    bool senderFault;
    bool omitted;  // left out of the answer instead of refused in it
    std::vector<std::string> queued;
    std::string ackError;  // in the acknowledgement of every message; empty: none
  };
  // `m1` is the entry singled out in each case. When it is sent again it lands behind `m0` and
  // `m2`, which were queued by the first call, hence the order m0, m2, m1.
  const Case cases[] = {
      {false, false, {"m0", "m2", "m1"}, ""},
      {true, false, {"m0", "m2"}, "record failed with code: Refused"},
      {false, true, {"m0", "m2", "m1"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.senderFault) + (c.omitted ? " omitted" : ""));
    const std::string record = c.omitted       ? "sqso-omitted"
                               : c.senderFault ? "sqso-sender"
                                               : "sqso-queue";
    CaptureEndpoint ep;
    if (c.omitted) {
      ep.OmitSQSBody("m1", 1);
    } else {
      // The count of 1 spends the refusal on the first attempt, so a resend of `m1` is accepted.
      ep.RefuseSQSBody("m1", 1, c.senderFault);
    }
    vt::core::Error err = BuildAndRun(
        Stream(ep, record, 3, "",
               "    backoff: {initial_interval: 1ms, max_interval: 1ms, max_elapsed_time: 10s}\n"));
    ASSERT_FALSE(err) << err.message();
    std::vector<std::string> queued;
    for (const testing::FakeSQSMessage& m : ep.Queue()) queued.push_back(m.body.value_or(""));
    EXPECT_EQ(queued, c.queued);
    std::vector<std::string> acks = Acks(record);
    // Without this the loop below would pass on an empty list.
    ASSERT_FALSE(acks.empty());
    for (const std::string& a : acks) {
      if (c.ackError.empty()) {
        EXPECT_EQ(a, "");
      } else {
        // The error is expected on every message, including `m0` and `m2`, although those two were
        // queued.
        EXPECT_NE(a.find(c.ackError), std::string::npos) << a;
      }
    }
    const std::vector<json::object> calls = Calls(ep);
    // A sender's fault must not lead to a second call; the other cases need exactly one more.
    ASSERT_EQ(calls.size(), c.senderFault ? 1u : 2u);
    if (!c.senderFault) {
      const json::array& resent = calls[1].at("Entries").as_array();
      ASSERT_EQ(resent.size(), 1u);
      EXPECT_EQ(resent[0].as_object().at("MessageBody").as_string(), "m1");
    }
  }
}

// Close ends a write that waits in its back-off at once, with the failure it waited after.
TEST(SQSOutput, CloseCutsTheBackOffShort) {
  CaptureEndpoint ep;
  // Far more failures than the test can use up, so no attempt can succeed and end the write by
  // itself.
  ep.FailSQS("SendMessageBatch", 1000);
  testing::DirectBuild build;
  auto p =
      build.Parse(sqsOutputSpec(), R"({"url":")" + ep.URL() +
                                       R"(/000000000000/q","region":"eu-west-1",)"
                                       R"("endpoint":")" +
                                       ep.URL() +
                                       R"(","credentials":{"id":"K","secret":"s"},)"
                                       R"("backoff":{"initial_interval":"1h","max_interval":"1h",)"
                                       R"("max_elapsed_time":"0s"}})");
  vt::core::Result<pub::service::BatchOutputWithPolicy> o =
      NewSQSWriterFromParsed(p.first, p.second);
  ASSERT_TRUE(o.ok()) << o.error().message();
  std::shared_ptr<pub::service::BatchOutput> out = o->output;
  ASSERT_FALSE(vt::core::RunSync(out->Connect(vt::core::Context::Background())));
  // The output is passed as a parameter, not captured: a coroutine copies its parameters into its
  // frame, so the shared pointer keeps the output alive while the write is suspended.
  auto write = [](std::shared_ptr<pub::service::BatchOutput> w) -> vt::core::Task<vt::core::Error> {
    pub::service::MessageBatch b;
    b.push_back(pub::service::Message("m"));
    co_return co_await w->WriteBatch(vt::core::Context::Background(), std::move(b));
  };
  std::future<vt::core::Error> done = boost::asio::co_spawn(
      vt::core::Executor::Default().executor(), write(out), boost::asio::use_future);
  // Close must not come before the first attempt, or there would be no failure for the write to
  // report.
  ASSERT_TRUE(vt::e2e::WaitUntil([&] { return !ep.Requests().empty(); }, std::chrono::seconds(20)));
  EXPECT_EQ(done.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  ASSERT_FALSE(vt::core::RunSync(out->Close(vt::core::Context::Background())));
  // A bounded wait, so that a Close which does not wake the write fails the test here instead of
  // blocking in `get()`.
  ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  vt::core::Error err = done.get();
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("status 500"), std::string::npos) << err.message();
  // Still one request: Close ends the wait without prompting a further attempt.
  EXPECT_EQ(ep.Requests().size(), 1u);
}

}  // namespace
}  // namespace morva::impl::aws
