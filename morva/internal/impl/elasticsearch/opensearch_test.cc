// The opensearch output against the bulk fake: raw payloads kept one line each, requests split
// at the flush size, per-message failures gathered in one batch error, and whole-request
// failures reaching the write's result.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "morva/internal/impl/elasticsearch/bulk_fake.h"
#include "morva/internal/impl/elasticsearch/test_util.h"

namespace morva::impl::elasticsearch {
namespace {

namespace svc = pub::service;

using testing::BulkFake;
using testing::ItemAnswer;
using testing::Op;
using vt::core::Context;
using vt::core::Error;
using vt::core::Result;
using vt::core::RunSync;

class OpenSearchTest : public testing::OutputTest {
 protected:
  // Makes a connected output, or returns null after recording a failure, so callers assert on the
  // result. `fields` is put after the default fields: a case that passes "action" again relies on
  // the later key winning. Connecting is expected to succeed even when `url` can't be reached, as
  // that shows up at the first write.
  std::shared_ptr<svc::BatchOutput> Output(const std::string& fields, const std::string& url = "") {
    const std::string block = R"({"urls":[")" + (url.empty() ? fake_.URL() : url) +
                              R"("],"index":"idx","id":"${! meta(\"id\") }","action":"index")" +
                              (fields.empty() ? "" : "," + fields) + "}";
    auto p = Parse(OpenSearchOutputSpec(), block);
    Result<std::shared_ptr<svc::BatchOutput>> out = NewOpenSearchOutput(p.first, p.second);
    EXPECT_TRUE(out.ok()) << out.error().message();
    if (!out.ok()) return nullptr;
    Error connected = RunSync((*out)->Connect(Context::Background()));
    EXPECT_FALSE(connected) << connected.message();
    return *out;
  }

  // Messages with IDs "0", "1", ... and the given contents.
  static svc::MessageBatch Numbered(const std::vector<std::string>& contents) {
    svc::MessageBatch b;
    for (size_t i = 0; i < contents.size(); ++i) {
      svc::Message m(contents[i]);
      // The block made by Output reads its document ID from this metadata key.
      m.MetaSet("id", std::to_string(i));
      b.push_back(m);
    }
    return b;
  }

  // The recorded error of each message of the batch error err, by position; "" for none.
  static std::vector<std::string> Failures(const Error& err, size_t n) {
    std::vector<std::string> out(n);
    // An error that is no batch error fails the test here and gives empty strings.
    std::optional<svc::BatchError> be = svc::AsBatchError(err);
    EXPECT_TRUE(be) << err.message();
    if (!be) return out;
    be->WalkMessages([&](int64_t i, const svc::Message&, const Error& e) {
      // A message whose error equals the batch error's own text is marked "headline:", so tests
      // can also check which failure became the text of the whole error.
      if (e && e.message() != be->Text()) out[static_cast<size_t>(i)] = e.message();
      if (e && e.message() == be->Text()) out[static_cast<size_t>(i)] = "headline:" + e.message();
      return true;
    });
    return out;
  }

  BulkFake fake_;
};

TEST_F(OpenSearchTest, StreamSendsTheRawPayloads) {
  Error err = testing::BuildAndRun(R"(
input:
  generate:
    count: 2
    interval: ""
    mapping: |
      meta id = "doc-" + count("os_ids").string()
      root = {"b": 1, "a": 2}
output:
  opensearch:
    urls: [ ")" + fake_.URL() + R"(" ]
    index: idx
    action: index
    id: ${! @id }
    batching:
      count: 2
)");
  ASSERT_FALSE(err) << err.message();
  std::vector<Op> ops;
  // Operations are gathered over all requests, so the check doesn't depend on how the two messages
  // were grouped.
  for (const testing::Received& r : fake_.BulkRequests()) {
    ops.insert(ops.end(), r.ops.begin(), r.ops.end());
  }
  ASSERT_EQ(ops.size(), 2u);
  for (const Op& op : ops) {
    // The 34 characters end inside "doc-", before the counter, so one comparison fits both
    // documents.
    EXPECT_EQ(op.action_line.substr(0, 34), R"({"index":{"_index":"idx","_id":"do)");
    // The mapping builds a structured value, and its keys come out sorted when it is turned into
    // bytes. The output then sends those bytes as they are.
    EXPECT_EQ(op.source, R"({"a":2,"b":1})");
  }
}

TEST_F(OpenSearchTest, OperationsAsTheyReachTheCluster) {
  struct Case {
    std::string fields, content;
    std::string action_line, source;
  };
  // In turn: an index with every field, its payload spacing kept; an update that drops the
  // pipeline; a delete whose line break does no harm as the payload isn't sent; an empty ID that
  // leaves out the key; and a payload that needs rewriting.
  const Case cases[] = {
      {R"("pipeline":"p","routing":"r")", R"({ "raw" : true })",
       R"({"index":{"_index":"idx","_id":"0","routing":"r","pipeline":"p"}})",
       R"({ "raw" : true })"},
      {R"("action":"update","pipeline":"p")", R"({"doc":{"a":1}})",
       R"({"update":{"_index":"idx","_id":"0"}})", R"({"doc":{"a":1}})"},
      {R"("action":"delete","routing":"r")", "no body\nis sent",
       R"({"delete":{"_index":"idx","_id":"0","routing":"r"}})", ""},
      {R"("id":"")", "{}", R"({"index":{"_index":"idx"}})", "{}"},
      // A payload with line breaks stays one operation, written again as compact JSON.
      {"", "{\"a\":\n\"x\",\r\n\"b\":[1,\n2]}", R"({"index":{"_index":"idx","_id":"0"}})",
       R"({"a":"x","b":[1,2]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fields);
    // The fake is shared by all the cases, so requests are counted from here.
    size_t before = fake_.BulkRequests().size();
    auto out = Output(c.fields);
    ASSERT_TRUE(out);
    Error err = Write(out, Numbered({c.content}));
    ASSERT_FALSE(err) << err.message();
    std::vector<testing::Received> reqs = fake_.BulkRequests();
    ASSERT_EQ(reqs.size(), before + 1);
    ASSERT_EQ(reqs.back().ops.size(), 1u);
    EXPECT_EQ(reqs.back().ops[0].action_line, c.action_line);
    EXPECT_EQ(reqs.back().ops[0].source, c.source);
  }
}

TEST_F(OpenSearchTest, ALineBreakCannotInjectOperations) {
  auto out = Output("");
  ASSERT_TRUE(out);
  // Sent as it is, the second line would be read as a delete on another index. The leading x makes
  // the whole payload invalid JSON, so it is refused and not rewritten.
  const std::string injected = "x\n{\"delete\":{\"_index\":\"other\",\"_id\":\"1\"}}\n";
  Error err = Write(out, Numbered({"{}", injected, "{}"}));
  std::vector<std::string> f = Failures(err, 3);
  EXPECT_EQ(f[0], "");
  EXPECT_NE(f[1].find("holds a line break and is not JSON"), std::string::npos) << f[1];
  EXPECT_EQ(f[2], "");
  std::vector<testing::Received> reqs = fake_.BulkRequests();
  ASSERT_EQ(reqs.size(), 1u);
  // The messages on either side of the refused one still go out, in a single request.
  ASSERT_EQ(reqs[0].ops.size(), 2u);
  for (const Op& op : reqs[0].ops) EXPECT_EQ(op.action, "index");
}

TEST_F(OpenSearchTest, RequestsSplitAtTheFlushSize) {
  auto out = Output("");
  ASSERT_TRUE(out);
  // Each document is just under a fifth of the flush size, so with its action line the fifth
  // operation takes the request past it and the sixth opens the next.
  const std::string doc = "\"" + std::string(kOpenSearchFlushBytes / 5 - 10, 'x') + "\"";
  std::vector<std::string> contents(6, doc);
  ASSERT_FALSE(Write(out, Numbered(contents)));
  std::vector<testing::Received> reqs = fake_.BulkRequests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].ops.size(), 5u);
  EXPECT_GE(reqs[0].body.size(), kOpenSearchFlushBytes);
  // Taking away the last operation and its two line breaks must leave less than the limit, which
  // shows that the request was not closed an operation too late.
  EXPECT_LT(reqs[0].body.size() - reqs[0].ops.back().source.size() -
                reqs[0].ops.back().action_line.size() - 2,
            kOpenSearchFlushBytes);
  ASSERT_EQ(reqs[1].ops.size(), 1u);
  EXPECT_EQ(reqs[1].ops[0].meta.at("_id").as_string(), "5");
}

// A request that fails as a whole after an earlier one of the write was accepted fails only its
// messages and those of the requests not yet sent: the accepted ones are not sent again.
TEST_F(OpenSearchTest, ARequestFailingAfterAnAcceptedOneFailsOnlyItsMessages) {
  auto out = Output("");
  ASSERT_TRUE(out);
  // Five documents fill the first request, the sixth opens the second.
  const std::string doc = "\"" + std::string(kOpenSearchFlushBytes / 5 - 10, 'x') + "\"";
  // The 0 lets the first request through, and the second is answered with status 503.
  fake_.FailRequests({0, 503});
  Error err = Write(out, Numbered(std::vector<std::string>(6, doc)));
  EXPECT_NE(err.message().find("failed with status 503"), std::string::npos) << err.message();
  std::vector<std::string> f = Failures(err, 6);
  // The five accepted documents carry no error, so a caller that resends the failed messages won't
  // index them twice.
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(f[i], "") << i;
  EXPECT_NE(f[5].find("failed with status 503"), std::string::npos) << f[5];
  // Two requests in all: the refused one was not repeated within the write.
  EXPECT_EQ(fake_.BulkRequests().size(), 2u);
}

TEST_F(OpenSearchTest, RejectedDocumentsFailOnlyTheirMessages) {
  // Picks the answer by action first, then by the operation's number n, so that two of the four
  // index operations are rejected with different errors.
  fake_.SetPolicy([](size_t n, const Op& op) {
    if (op.action == "delete") return ItemAnswer{404};
    if (n == 1) return ItemAnswer{409, "version_conflict_engine_exception", "conflict on 1"};
    if (n == 3) return ItemAnswer{400, "mapper_parsing_exception", "bad 3"};
    return ItemAnswer{201};
  });
  auto out = Output("");
  ASSERT_TRUE(out);
  Error err = Write(out, Numbered({"{}", "{}", "{}", "{}"}));
  // The first rejection gives the batch error its text; the later one is found only by walking the
  // messages.
  EXPECT_EQ(err.message(), "version_conflict_engine_exception: conflict on 1");
  EXPECT_EQ(Failures(err, 4), (std::vector<std::string>{
                                  "", "headline:version_conflict_engine_exception: conflict on 1",
                                  "", "mapper_parsing_exception: bad 3"}));

  // A delete of a missing document: status 404 without an error object.
  auto del = Output(R"("action":"delete")");
  ASSERT_TRUE(del);
  Error missing = Write(del, Numbered({"x", "y"}));
  // With no error type or reason to show, the text falls back to the status, and both messages
  // share it.
  EXPECT_EQ(missing.message(), "status 404: ");
  EXPECT_EQ(Failures(missing, 2),
            (std::vector<std::string>{"headline:status 404: ", "headline:status 404: "}));
}

TEST_F(OpenSearchTest, WholeBatchFailures) {
  struct Case {
    std::string name, fields, url;
    std::string want;
  };
  // A port nothing listens on: a server started and stopped.
  std::string closed;
  {
    // The fake is gone at the end of this block, which leaves its port closed.
    BulkFake gone;
    closed = gone.URL();
  }
  const Case cases[] = {
      {"unreachable", "", closed, "Connection refused"},
      {"refused request", "", "", "failed with status 503"},
      {"action", R"("action":"create")", "", "opensearch action 'create' is not allowed"},
  };
  // There is one answer to use up. The unreachable case doesn't touch this fake and the disallowed
  // action fails before sending, so the 503 goes to the middle case.
  fake_.FailRequests({503});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = Output(c.fields, c.url);
    ASSERT_TRUE(out);
    Error err = Write(out, Numbered({"{}", "{}"}));
    ASSERT_TRUE(err);
    // No document was accepted in these cases, so the write returns a plain error and not one that
    // lists messages.
    EXPECT_FALSE(svc::AsBatchError(err)) << "every message fails: " << err.message();
    EXPECT_NE(err.message().find(c.want), std::string::npos) << err.message();
  }
  // The refused request was the only one that reached the fake.
  EXPECT_EQ(fake_.BulkRequests().size(), 1u);
}

TEST_F(OpenSearchTest, SignedRequestsVerifyAndTheURLCanComeFromTheEnvironment) {
  // The key, secret and region here must equal those in the block below, or the signature won't
  // verify.
  fake_.SetSigningKey("AKIDOS", "ossecret", "us-west-2");
  ASSERT_EQ(setenv("OPENSEARCH_URL", fake_.URL().c_str(), 1), 0);
  auto p = Parse(OpenSearchOutputSpec(), R"({"urls":[],"index":"idx","id":"x","action":"index",)"
                                         R"("aws":{"enabled":true,"region":"us-west-2",)"
                                         R"("credentials":{"id":"AKIDOS","secret":"ossecret"}}})");
  Result<std::shared_ptr<svc::BatchOutput>> out = NewOpenSearchOutput(p.first, p.second);
  // The variable is read while the output is built, so it can be cleared before connecting, and it
  // doesn't leak into other tests.
  unsetenv("OPENSEARCH_URL");
  ASSERT_TRUE(out.ok()) << out.error().message();
  ASSERT_FALSE(RunSync((*out)->Connect(Context::Background())));
  ASSERT_FALSE(Write(*out, Numbered({"{}"})));
  std::vector<testing::Received> reqs = fake_.BulkRequests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_TRUE(reqs[0].signature_ok) << reqs[0].header.Get("Authorization");
}

TEST_F(OpenSearchTest, BasicAuthentication) {
  fake_.RequireBasicAuth("admin", "s3cret");
  auto without = Output("");
  ASSERT_TRUE(without);
  // The output connects without credentials; it is the write that is refused.
  EXPECT_TRUE(Write(without, Numbered({"{}"})));
  auto with = Output(R"("basic_auth":{"enabled":true,"username":"admin","password":"s3cret"})");
  ASSERT_TRUE(with);
  EXPECT_FALSE(Write(with, Numbered({"{}"})));
}

}  // namespace
}  // namespace morva::impl::elasticsearch
