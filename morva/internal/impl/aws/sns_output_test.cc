/*
 * Runs one message through a pipeline ending in aws_sns and inspects the form that reaches a
 * capturing endpoint. Stream assembles the configuration, and Published checks that exactly one
 * signed request arrived and decodes its body into a map. Where delivery matters, the tests also
 * read the acknowledgements recorded by the test input under the stream's record name, so each
 * test uses its own name.
 */
#include "morva/internal/impl/aws/sns_output.h"

#include <map>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "morva/internal/impl/aws/test_util.h"

namespace morva::impl::aws {
namespace {

using testing::BuildAndRun;
using testing::Captured;
using testing::CaptureEndpoint;

// The last two arguments are pasted in as text: mapping lines need eight spaces to sit inside the
// `mapping: |` block, and extra output fields need four to sit under aws_sns.
std::string Stream(const CaptureEndpoint& ep, const std::string& record, const std::string& mapping,
                   const std::string& fields) {
  std::string pipeline =
      mapping.empty() ? "" : "pipeline:\n  threads: 1\n  processors:\n    - mapping: |\n" + mapping;
  return "input:\n  test_lines:\n    record: " + record + "\n    lines: [hello]\n" + pipeline +
         "output:\n"
         "  aws_sns:\n"
         "    topic_arn: 'arn:aws:sns:eu-west-1:000000000000:t'\n"
         "    region: eu-west-1\n"
         "    endpoint: '" +
         ep.URL() +
         "'\n"
         "    credentials: {id: SNSKEY, secret: s}\n" +
         fields;
}

std::string Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // An escape needs two more characters after the '%'. In "%3A" they give ':' and the index
    // moves on by two, with the loop's own step passing the third character.
    if (s[i] == '%' && i + 2 < s.size()) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i] == '+' ? ' ' : s[i]);
    }
  }
  return out;
}

// The form of the one Publish call, decoded.
std::map<std::string, std::string> Published(CaptureEndpoint& ep) {
  std::vector<Captured> reqs = ep.Requests();
  // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that returns
  // a value; the empty case is therefore handled by hand.
  EXPECT_EQ(reqs.size(), 1u);
  if (reqs.empty()) return {};
  EXPECT_NE(reqs[0].header.Get("Authorization").find("/eu-west-1/sns/aws4_request"),
            std::string::npos);
  std::map<std::string, std::string> out;
  // A view into reqs, which must stay alive until the loop ends.
  std::string_view body = reqs[0].body;
  while (!body.empty()) {
    std::string_view pair = body.substr(0, body.find('&'));
    // The last pair has no '&' after it, so the length is clamped. For "a=1&b=2" the first round
    // removes 4 characters and the second min(3, 4) = 3.
    body.remove_prefix(std::min(body.size(), pair.size() + 1));
    size_t eq = pair.find('=');
    // Decoding happens after the split, so an encoded '&' or '=' inside a value is not taken for a
    // separator.
    out[Unescape(pair.substr(0, eq))] =
        eq == std::string_view::npos ? "" : Unescape(pair.substr(eq + 1));
  }
  return out;
}

// Every valid metadata key is published as a String attribute, twelve of them included, upper
// case kept; invalid keys are left out.
TEST(SNSOutput, PublishesWithEveryValidAttribute) {
  CaptureEndpoint ep;
  std::string mapping = "        meta \"My_Key-1.b2\" = \"kept\"\n";
  // Names with a reserved prefix in either case, a double dot, a leading dot and a trailing dot.
  for (const char* bad : {"aws.x", "Amazon.y", "a..b", ".a", "a."}) {
    mapping += std::string("        meta \"") + bad + "\" = \"refused\"\n";
  }
  // Adds eleven keys, `ka` to `kk`, which make twelve with the mixed-case one.
  for (char c = 'a'; c < 'a' + 11; ++c) mapping += std::string("        meta k") + c + " = \"v\"\n";
  vt::core::Error err =
      BuildAndRun(Stream(ep, "snso-attrs", mapping, "    message_group_id: 'g-${!content()}'\n"));
  ASSERT_FALSE(err) << err.message();
  std::map<std::string, std::string> form = Published(ep);
  EXPECT_EQ(form["Action"], "Publish");
  EXPECT_EQ(form["TopicArn"], "arn:aws:sns:eu-west-1:000000000000:t");
  EXPECT_EQ(form["Message"], "hello");
  EXPECT_EQ(form["MessageGroupId"], "g-hello");
  EXPECT_EQ(form.count("MessageDeduplicationId"), 0u);
  std::vector<std::string> names;
  // The loop stops at the first missing number, so finding twelve names also proves that the
  // numbering runs from 1 without a gap.
  for (int i = 1; form.count("MessageAttributes.entry." + std::to_string(i) + ".Name"); ++i) {
    const std::string e = "MessageAttributes.entry." + std::to_string(i);
    names.push_back(form[e + ".Name"]);
    EXPECT_EQ(form[e + ".Value.DataType"], "String");
  }
  ASSERT_EQ(names.size(), 12u);
  // Attributes are sent in byte order, and 'M' sorts before 'k'.
  EXPECT_EQ(names.front(), "My_Key-1.b2");
  EXPECT_EQ(form["MessageAttributes.entry.1.Value.StringValue"], "kept");
}

// SNS refuses attributes without a value: metadata with an empty value is left out, and the
// message is published with the rest.
TEST(SNSOutput, EmptyMetadataValuesAreLeftOut) {
  // Clears earlier records so that the acknowledgements read below come from this run.
  pub::service::testplugins::ResetRecords();
  CaptureEndpoint ep;
  ASSERT_FALSE(BuildAndRun(
      Stream(ep, "snso-empty", "        meta empty = \"\"\n        meta kept = \"v\"\n", "")));
  auto rec = pub::service::testplugins::RecordFor("snso-empty");
  {
    std::lock_guard<std::mutex> l(rec->mu);
    // One acknowledgement with an empty error text: dropping the attribute did not fail the
    // message.
    EXPECT_EQ(rec->acks, std::vector<std::string>{""});
  }
  std::map<std::string, std::string> form = Published(ep);
  EXPECT_EQ(form["MessageAttributes.entry.1.Name"], "kept");
  EXPECT_EQ(form["MessageAttributes.entry.1.Value.StringValue"], "v");
  EXPECT_EQ(form.count("MessageAttributes.entry.2.Name"), 0u);
}

// Without metadata nothing but the message goes out; a failing interpolation publishes nothing.
TEST(SNSOutput, NoAttributesAndInterpolationFailures) {
  {
    CaptureEndpoint ep;
    ASSERT_FALSE(BuildAndRun(Stream(ep, "snso-plain", "", "")));
    std::map<std::string, std::string> form = Published(ep);
    EXPECT_EQ(form["Message"], "hello");
    EXPECT_EQ(form.count("MessageAttributes.entry.1.Name"), 0u);
  }
  {
    CaptureEndpoint ep;
    // The pipeline itself builds and runs without an error, because the interpolation is evaluated
    // per message; its failure arrives in the acknowledgement instead.
    ASSERT_FALSE(BuildAndRun(
        Stream(ep, "snso-bad", "", "    message_deduplication_id: '${! throw(\"no id\") }'\n")));
    auto rec = pub::service::testplugins::RecordFor("snso-bad");
    std::lock_guard<std::mutex> l(rec->mu);
    ASSERT_EQ(rec->acks.size(), 1u);
    EXPECT_NE(rec->acks[0].find("dedupe id interpolation: "), std::string::npos) << rec->acks[0];
    EXPECT_TRUE(ep.Requests().empty());
  }
}

}  // namespace
}  // namespace morva::impl::aws
