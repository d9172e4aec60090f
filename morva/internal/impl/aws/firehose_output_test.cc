// The aws_kinesis_firehose output against a recording fake of the Firehose JSON 1.1 API.

#include "morva/internal/impl/aws/firehose_output.h"

#include <atomic>
#include <boost/json.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "morva/internal/impl/aws/clocked_test_util.h"
#include "morva/internal/impl/aws/service_fakes_test.h"
#include "morva/internal/impl/aws/test_util.h"
#include "pkg/blob/driver_util.h"

namespace morva::impl::aws {
namespace {

namespace json = boost::json;
using testing::BuildAndRun;
using testing::RecordingFake;

using testing::Acks;

std::string Stream(const RecordingFake& fake, const std::string& record,
                   const std::vector<std::string>& lines, const std::string& extra = "") {
  std::string y = "input:\n  test_batch_lines:\n    record: " + record + "\n    lines:\n";
  for (const std::string& l : lines) y += "      - " + l + "\n";
  return y +
         "output:\n  aws_kinesis_firehose:\n    stream: deliver\n    region: eu-west-1\n"
         "    endpoint: '" +
         fake.URL() +
         "'\n    credentials: {id: FHKEY, secret: s}\n"
         "    backoff: {initial_interval: 1ms, max_interval: 1ms}\n" +
         extra;
}

std::vector<std::string> Lines(size_t n) {
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i) out.push_back("m" + std::to_string(i));
  return out;
}

// Every record answered; the first `failing` records of the first request refused with `code`.
// With `answered` set, the first request's answer lists results for that many records only.
RecordingFake::Handler Answer(size_t failing = 0, std::string code = "",
                              std::optional<size_t> answered = std::nullopt) {
  auto puts = std::make_shared<std::atomic<int>>(0);
  return [failing, code, answered, puts](const RecordingFake::Request& r, size_t) {
    if (r.Target() == "Firehose_20150804.DescribeDeliveryStream") {
      return RecordingFake::Reply(200, R"({"DeliveryStreamDescription":{}})");
    }
    json::object body = json::parse(r.body).as_object();
    size_t n = body.at("Records").as_array().size();
    const bool first = puts->fetch_add(1) == 0;
    json::array responses;
    size_t failed = 0;
    for (size_t i = 0; i < n; ++i) {
      if (first && i < failing) {
        responses.push_back(json::object{{"ErrorCode", code}, {"ErrorMessage", "busy"}});
        ++failed;
      } else {
        responses.push_back(json::object{{"RecordId", "r"}});
      }
    }
    if (first && answered) responses.resize(*answered);
    return RecordingFake::Reply(
        200,
        json::serialize(json::object{
            {"FailedPutCount", failed}, {"Encrypted", false}, {"RequestResponses", responses}}));
  };
}

std::vector<json::object> Puts(RecordingFake& fake) {
  std::vector<json::object> out;
  for (const RecordingFake::Request& r : fake.Requests()) {
    if (r.Target() != "Firehose_20150804.PutRecordBatch") continue;
    EXPECT_EQ(r.header.Get("Content-Type"), "application/x-amz-json-1.1");
    EXPECT_NE(r.header.Get("Authorization").find("/eu-west-1/firehose/aws4_request"),
              std::string::npos);
    out.push_back(json::parse(r.body).as_object());
  }
  return out;
}

// 501 messages go as requests of 500 and 1 records, each record the message's bytes, after the
// delivery stream was described.
TEST(FirehoseOutput, FiveHundredAndOne) {
  RecordingFake fake(Answer());
  vt::core::Error err = BuildAndRun(Stream(fake, "fh-501", Lines(501)));
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(Acks("fh-501"), std::vector<std::string>{""});
  std::vector<RecordingFake::Request> reqs = fake.Requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs[0].Target(), "Firehose_20150804.DescribeDeliveryStream");
  EXPECT_EQ(json::parse(reqs[0].body).at("DeliveryStreamName").as_string(), "deliver");
  std::vector<json::object> puts = Puts(fake);
  ASSERT_EQ(puts.size(), 2u);
  EXPECT_EQ(puts[0].at("DeliveryStreamName").as_string(), "deliver");
  EXPECT_EQ(puts[0].at("Records").as_array().size(), 500u);
  EXPECT_EQ(puts[1].at("Records").as_array().size(), 1u);
  EXPECT_EQ(json::serialize(puts[1].at("Records").as_array()[0]),
            "{\"Data\":\"" + vt::blob::Base64Encode("m500") + "\"}");
}

// Records refused as ServiceUnavailableException go again first in the next request, topped up
// with waiting records to 500; another code fails the batch at once, naming no record data.
TEST(FirehoseOutput, ThrottledRecordsAreResentOthersFail) {
  RecordingFake fake(Answer(2, "ServiceUnavailableException"));
  vt::core::Error err = BuildAndRun(Stream(fake, "fh-throttle", Lines(1000)));
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(Acks("fh-throttle"), std::vector<std::string>{""});
  std::vector<json::object> puts = Puts(fake);
  ASSERT_EQ(puts.size(), 3u);
  EXPECT_EQ(puts[1].at("Records").as_array().size(), 500u);
  EXPECT_EQ(puts[1].at("Records").as_array()[0].at("Data").as_string(),
            vt::blob::Base64Encode("m0").c_str());
  EXPECT_EQ(puts[1].at("Records").as_array()[2].at("Data").as_string(),
            vt::blob::Base64Encode("m500").c_str());
  EXPECT_EQ(puts[2].at("Records").as_array().size(), 2u);

  RecordingFake refusing(Answer(1, "InvalidArgumentException"));
  err = BuildAndRun(Stream(refusing, "fh-refused", Lines(3)));
  ASSERT_FALSE(err) << err.message();
  std::vector<std::string> acks = Acks("fh-refused");
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0], "record failed with code [InvalidArgumentException] busy: batch message 0");
  EXPECT_EQ(Puts(refusing).size(), 1u);
}

// An answer that counts failures but leaves records out of its results confirms none of those:
// they are sent again, not acknowledged as delivered.
TEST(FirehoseOutput, RecordsWithoutAResultAreSentAgain) {
  RecordingFake fake(Answer(1, "ServiceUnavailableException", 2));
  vt::core::Error err = BuildAndRun(Stream(fake, "fh-short", Lines(4)));
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(Acks("fh-short"), std::vector<std::string>{""});
  std::vector<json::object> puts = Puts(fake);
  ASSERT_EQ(puts.size(), 2u);
  // The refused first record and the two without a result go again.
  const json::array& again = puts[1].at("Records").as_array();
  ASSERT_EQ(again.size(), 3u);
  EXPECT_EQ(again[0].at("Data").as_string(), vt::blob::Base64Encode("m0").c_str());
  EXPECT_EQ(again[1].at("Data").as_string(), vt::blob::Base64Encode("m2").c_str());
  EXPECT_EQ(again[2].at("Data").as_string(), vt::blob::Base64Encode("m3").c_str());
}

// A failure count that is not a whole number of the answer's integer type is still a count of
// failures: the records' own results decide, and the refused first record goes again.
TEST(FirehoseOutput, ACountThatIsNoWholeNumberStillNamesFailures) {
  for (const char* count : {"1.5", "1e300", "18446744073709551615"}) {
    SCOPED_TRACE(count);
    auto puts = std::make_shared<std::atomic<int>>(0);
    RecordingFake fake([count, puts](const RecordingFake::Request& r, size_t) {
      if (r.Target() == "Firehose_20150804.DescribeDeliveryStream") {
        return RecordingFake::Reply(200, R"({"DeliveryStreamDescription":{}})");
      }
      if (puts->fetch_add(1) > 0) {
        return RecordingFake::Reply(200, R"({"FailedPutCount":0,"RequestResponses":[]})");
      }
      return RecordingFake::Reply(
          200, std::string(R"({"FailedPutCount":)") + count +
                   R"(,"RequestResponses":[{"ErrorCode":"ServiceUnavailableException",)"
                   R"("ErrorMessage":"busy"},{"RecordId":"r"}]})");
    });
    static std::atomic<int> runs{0};
    const std::string record = "fh-count-" + std::to_string(runs++);
    vt::core::Error err = BuildAndRun(Stream(fake, record, Lines(2)));
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(Acks(record), std::vector<std::string>{""});
    std::vector<json::object> sent = Puts(fake);
    ASSERT_EQ(sent.size(), 2u);
    const json::array& again = sent[1].at("Records").as_array();
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].at("Data").as_string(), vt::blob::Base64Encode("m0").c_str());
  }
}

// A message over 1,000 KiB fails its batch, naming its index, before any request; requests
// hold at most 4 MiB of data.
TEST(FirehoseOutput, RecordAndRequestSizeLimits) {
  RecordingFake fake(Answer());
  const std::string limit(1000 * 1024, 'x');
  vt::core::Error err = BuildAndRun(Stream(fake, "fh-big", {"a", "b", limit + "x", "d"}));
  ASSERT_FALSE(err) << err.message();
  std::vector<std::string> acks = Acks("fh-big");
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0],
            "batch message 2 exceeds the maximum Kinesis Firehose record size of 1000 KiB");
  EXPECT_TRUE(Puts(fake).empty());

  err = BuildAndRun(Stream(fake, "fh-4mib", {limit, limit, limit, limit, limit}));
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(Acks("fh-4mib"), std::vector<std::string>{""});
  std::vector<json::object> puts = Puts(fake);
  ASSERT_EQ(puts.size(), 2u);
  EXPECT_EQ(puts[0].at("Records").as_array().size(), 4u);
  EXPECT_EQ(puts[1].at("Records").as_array().size(), 1u);
}

// Connect fails while the delivery stream cannot be described, and nothing is written until it
// can.
TEST(FirehoseOutput, ConnectWaitsForTheDescription) {
  RecordingFake fake([ok = Answer()](const RecordingFake::Request& r, size_t nth) {
    if (nth < 2) {
      return RecordingFake::Reply(
          400, R"({"__type":"ResourceNotFoundException","message":"no such stream"})");
    }
    return ok(r, nth);
  });
  vt::core::Error err = BuildAndRun(Stream(fake, "fh-connect", Lines(2)));
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(Acks("fh-connect"), std::vector<std::string>{""});
  std::vector<RecordingFake::Request> reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), 4u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(reqs[i].Target(), "Firehose_20150804.DescribeDeliveryStream") << i;
  }
  EXPECT_EQ(reqs[3].Target(), "Firehose_20150804.PutRecordBatch");
}

}  // namespace
}  // namespace morva::impl::aws
