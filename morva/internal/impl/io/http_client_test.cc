// The HTTP client connectors as a user runs them: `morva run` (the test host) on a stream
// configuration, against a Node HTTP server that answers from a script of replies and prints
// every request it gets; what the stream delivered is read back from the recorder's file.

#include <filesystem>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "morva/internal/impl/io/testing/host_fixture.h"
#include "pkg/core/test_command.h"

namespace morva::impl::io {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using testing::SplitLines;
using vt::core::testing::CommandOutput;

class HTTPClientTest : public testing::HostTest {
 protected:
  // Starts the server on the replies (a JSON object of path to reply list); false when it did
  // not come up.
  bool StartPeer(const std::string& replies) { return StartNodePeer("http_peer.js", replies); }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // The requests the server got, each as [method, url, body, form part contents]; the body of
  // a multipart form shows as "".
  std::vector<std::string> Requests() {
    return SplitLines(
        CommandOutput("jq -c 'select(.method) | [.method, .url, (if .form then "
                      "\"\" else .body end), [.form[]?.data]]' " +
                      (dir_ / "peer.log").string()));
  }
  size_t RequestCount() {
    std::string text = vt::e2e::ReadFile(dir_ / "peer.log");
    size_t n = 0;
    for (size_t at = text.find("\"method\""); at != std::string::npos;
         at = text.find("\"method\"", at + 1)) {
      ++n;
    }
    return n;
  }

  // A pipeline that turns each message into "content|http_status_code|errored", then the
  // recorder.
  std::string ToRecorder(const std::string& processors = "") {
    return "pipeline:\n"
           "  threads: 1\n"
           "  processors:\n" +
           processors +
           "    - mapping: 'root = content().string() + \"|\" + (@http_status_code | "
           "\"none\").string() + \"|\" + errored().string()'\n"
           "output:\n"
           "  recorder:\n"
           "    path: " +
           Recorded() + "\n";
  }
};

// Replies of the polling cases; the last reply of each list is given again and again, so the
// stream is stopped once it has delivered what the case expects.
TEST_F(HTTPClientTest, PollingInterpolatesThePreviousResponseAndDropsEmptyBodies) {
  struct Case {
    std::string name;
    std::string replies;  // the list for /page
    std::string query;    // the url's query, interpolated
    std::string extra;    // more fields of the input
    std::vector<std::string> lines;
    std::vector<std::string> requests;  // the first requests' urls
  };
  const std::string kMultipart =
      R"({"status":200,"headers":{"Content-Type":"multipart/mixed; boundary=XYZ"},)"
      R"("body":"--XYZ\r\nX-Part: 1\r\n\r\na\r\n--XYZ\r\n\r\nb\r\n--XYZ--\r\n"})";
  const std::vector<Case> cases = {
      // An empty body delivers nothing and leaves the reference batch as it was: the token of
      // the first answer is asked for twice.
      {"pagination",
       R"([{"status":200,"body":"one","headers":{"X-Next":"p2"}},{"status":200,"body":""},)"
       R"({"status":200,"body":"two","headers":{"X-Next":"p3"}},{"status":200,"body":""}])",
       "token=${! meta(\"x-next\") | \"start\" }",
       "    extract_headers:\n      include_patterns: ['x-next']\n",
       {"one|200|false", "two|200|false"},
       {"/page?token=start", "/page?token=p2", "/page?token=p2", "/page?token=p3"}},
      {"empty bodies kept",
       R"([{"status":200,"body":""},{"status":200,"body":"x"}])",
       "n=1",
       "    drop_empty_bodies: false\n",
       {"|200|false", "x|200|false"},
       {"/page?n=1", "/page?n=1"}},
      // One message per part; the next request is interpolated against the first part.
      {"multipart answer",
       "[" + kMultipart + R"(,{"status":200,"body":"after"}])",
       "token=${! content() }",
       "",
       {"a|200|false", "b|200|false", "after|200|false"},
       {"/page?token=", "/page?token=a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    ASSERT_TRUE(StartPeer(R"({"/page":)" + c.replies + "}"));
    StartHost(
        "input:\n"
        "  http_client:\n"
        "    url: '" +
        Base() + "/page?" + c.query + "'\n" + c.extra +
        "    rate_limit: slow\n"
        "rate_limit_resources:\n"
        "  - label: slow\n"
        "    local:\n"
        "      count: 1\n"
        "      interval: 20ms\n" +
        ToRecorder());
    ASSERT_TRUE(WaitLines(c.lines.size())) << Log() << vt::e2e::ReadFile(dir_ / "peer.log");
    ASSERT_TRUE(vt::e2e::WaitUntil([&] { return RequestCount() >= c.requests.size(); },
                                   milliseconds(30000)));
    ASSERT_TRUE(StopHost());
    std::vector<std::string> lines = Lines();
    lines.resize(c.lines.size());
    EXPECT_EQ(lines, c.lines);
    std::vector<std::string> reqs = Requests();
    ASSERT_GE(reqs.size(), c.requests.size());
    for (size_t i = 0; i < c.requests.size(); ++i) {
      EXPECT_EQ(reqs[i], "[\"GET\",\"" + c.requests[i] + "\",\"\",[]]");
    }
    // Empty answers are neither errors nor logged.
    EXPECT_EQ(Log().find("level=error"), std::string::npos) << Log();
    EXPECT_EQ(Log().find("action timed out"), std::string::npos) << Log();
  }
}

// A failing poll is reported and retried; the answer after it is delivered.
TEST_F(HTTPClientTest, PollingRetriesAfterAnUnexpectedStatus) {
  ASSERT_TRUE(
      StartPeer(R"({"/page":[{"status":404,"body":"gone"},{"status":200,"body":"back"}]})"));
  StartHost(
      "input:\n"
      "  http_client:\n"
      "    url: '" +
      Base() + "/page'\n    retries: 0\n" + ToRecorder());
  ASSERT_TRUE(WaitLines(1)) << Log();
  ASSERT_TRUE(StopHost());
  EXPECT_EQ(Lines().at(0), "back|200|false");
  EXPECT_NE(Log().find("HTTP request returned unexpected response code (404): 404 Not Found, "
                       "Error: gone"),
            std::string::npos)
      << Log();
}

// The lines scanner cuts the body as it arrives: the fourth line is delivered while its answer
// is still open. Without `reconnect` the input ends with the body.
TEST_F(HTTPClientTest, StreamingReadsLinesAndReconnectsOrEnds) {
  {
    ASSERT_TRUE(StartPeer(R"({"/s":[{"status":200,"body":"l1\nl2\nl3\n"},)"
                          R"({"status":200,"body":"l4\n","hold":true}]})"));
    StartHost(
        "input:\n"
        "  http_client:\n"
        "    url: '" +
        Base() + "/s'\n    stream:\n      enabled: true\n" + ToRecorder());
    ASSERT_TRUE(WaitLines(4)) << Log();
    EXPECT_EQ(Lines(), (std::vector<std::string>{"l1|none|false", "l2|none|false", "l3|none|false",
                                                 "l4|none|false"}));
    EXPECT_EQ(RequestCount(), 2u);
    ASSERT_TRUE(StopHost());
  }
  TearDown();
  SetUp();
  {
    ASSERT_TRUE(StartPeer(R"({"/s":[{"status":200,"body":"l1\nl2\nl3\n"}]})"));
    StartHost(
        "input:\n"
        "  http_client:\n"
        "    url: '" +
        Base() + "/s'\n    stream:\n      enabled: true\n      reconnect: false\n" + ToRecorder());
    EXPECT_EQ(Exit(milliseconds(30000)), 0) << Log();
    EXPECT_EQ(Lines(),
              (std::vector<std::string>{"l1|none|false", "l2|none|false", "l3|none|false"}));
    EXPECT_EQ(RequestCount(), 1u);
  }
}

std::string Generate(const std::string& list, int batch_size) {
  return "input:\n"
         "  generate:\n"
         "    count: " +
         std::to_string(std::count(list.begin(), list.end(), ',') + 1) +
         "\n"
         "    batch_size: " +
         std::to_string(batch_size) +
         "\n"
         "    interval: ''\n"
         "    mapping: 'root = " +
         list + ".index(count(\"n\") - 1)'\n";
}

TEST_F(HTTPClientTest, OutputPostsEachMessageOrOneMultipartBatch) {
  struct Case {
    std::string name;
    std::string replies;
    std::string extra;
    std::vector<std::string> requests;
  };
  const std::vector<Case> cases = {
      {"one request per message",
       R"([{"status":200}])",
       "",
       {R"(["POST","/w","a",[]])", R"(["POST","/w","b",[]])", R"(["POST","/w","c",[]])"}},
      {"multipart batch",
       R"([{"status":200}])",
       "    batch_as_multipart: true\n",
       {R"(["POST","/w","",["a","b","c"]])"}},
      // Each failed attempt is sent again: two 500s, then the message goes through.
      {"retries",
       R"([{"status":500},{"status":500},{"status":200}])",
       "    retries: 3\n    retry_period: 1ms\n",
       {R"(["POST","/w","a",[]])", R"(["POST","/w","a",[]])", R"(["POST","/w","a",[]])",
        R"(["POST","/w","b",[]])", R"(["POST","/w","c",[]])"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    ASSERT_TRUE(StartPeer(R"({"/w":)" + c.replies + "}"));
    StartHost(Generate(R"(["a","b","c"])", 3) +
              "output:\n"
              "  http_client:\n"
              "    url: '" +
              Base() + "/w'\n" + c.extra);
    EXPECT_EQ(Exit(milliseconds(30000)), 0) << Log();
    EXPECT_EQ(Requests(), c.requests);
  }
}

// The second message fails: the third is never sent, and the whole batch goes back, so the first
// is sent again.
TEST_F(HTTPClientTest, OutputFailureEndsTheBatchAndIsRetriedWhole) {
  ASSERT_TRUE(StartPeer(R"({"/w/a":[{"status":200}],"/w/b":[{"status":500,"body":"down"}],)"
                        R"("/w/c":[{"status":200}]})"));
  StartHost(Generate(R"(["a","b","c"])", 3) +
            "output:\n"
            "  http_client:\n"
            "    url: '" +
            Base() + "/w/${! content() }'\n    retries: 0\n");
  ASSERT_TRUE(vt::e2e::WaitUntil(
      [&] {
        std::vector<std::string> r = Requests();
        return std::count(r.begin(), r.end(), R"(["POST","/w/a","a",[]])") >= 2;
      },
      milliseconds(30000)))
      << Log();
  ASSERT_TRUE(StopHost());
  for (const std::string& r : Requests()) EXPECT_EQ(r.find("/w/c"), std::string::npos) << r;
  EXPECT_NE(Log().find("HTTP request returned unexpected response code (500): 500 Internal Server "
                       "Error, Error: down"),
            std::string::npos)
      << Log();
}

// An input without synchronous responses: each written batch logs one warning and the write
// succeeds.
TEST_F(HTTPClientTest, PropagatingToAnInputWithoutResponsesWarnsPerBatch) {
  ASSERT_TRUE(StartPeer(R"({"/w":[{"status":200,"body":"r"}]})"));
  StartHost(Generate(R"(["a","b"])", 1) +
            "output:\n"
            "  http_client:\n"
            "    url: '" +
            Base() + "/w'\n    propagate_response: true\n");
  EXPECT_EQ(Exit(milliseconds(30000)), 0) << Log();
  std::string log = Log();
  const std::string warning =
      "Unable to propagate response to input: result store not found within batch context";
  size_t n = 0;
  for (size_t at = log.find(warning); at != std::string::npos; at = log.find(warning, at + 1)) {
    ++n;
  }
  EXPECT_EQ(n, 2u) << log;
  EXPECT_EQ(RequestCount(), 2u);
}

// The processor's three ways over one script of answers: /p/a answers "ra", /p/b 404 and /p/c
// a multipart body of two parts.
TEST_F(HTTPClientTest, ProcessorMapsResponsesAndFlagsFailures) {
  struct Case {
    std::string name;
    std::string list;
    int batch_size;
    std::string extra;
    std::vector<std::string> lines;
    std::string logged;                 // a text the log must hold, if any
    std::vector<std::string> requests;  // when given, the requests in order
    std::string userinfo;               // written into the url before its host
    std::string hidden;                 // a text the log must not hold
  };
  const std::vector<Case> cases = {
      {"one after another",
       R"(["a","b","c"])",
       3,
       "",
       {"ra|200|false", "b|404|true", "c1|200|false", "c2|200|false"},
       "HTTP request to '" + std::string("http://127.0.0.1:PORT/p/${! content() }") + "' failed: ",
       {R"(["POST","/p/a","a",[]])", R"(["POST","/p/b","b",[]])", R"(["POST","/p/c","c",[]])"},
       "",
       ""},
      {"parallel",
       R"(["a","b","c"])",
       3,
       "        parallel: true\n",
       {"ra|200|false", "b|404|true", "c|none|true"},
       "unexpected response size: 2",
       {},
       "",
       ""},
      // One multipart request for the batch, to the url of its first message.
      {"batch as multipart",
       R"(["a","b","c"])",
       3,
       "        batch_as_multipart: true\n",
       {"ra|200|false"},
       "",
       {R"(["POST","/p/a","",["a","b","c"]])"},
       "",
       ""},
      {"batch as multipart failing",
       R"(["b","a","c"])",
       3,
       "        batch_as_multipart: true\n",
       {"b|404|true", "a|404|true", "c|404|true"},
       "HTTP request returned unexpected response code (404)",
       {R"(["POST","/p/b","",["b","a","c"]])"},
       "",
       ""},
      // A batch of one is a plain request whatever the two switches say.
      {"batch of one",
       R"(["a"])",
       1,
       "        batch_as_multipart: true\n        parallel: true\n",
       {"ra|200|false"},
       "",
       {R"(["POST","/p/a","a",[]])"},
       "",
       ""},
      // The failure's log line names the url without its password.
      {"credentials in the url",
       R"(["b"])",
       1,
       "",
       {"b|404|true"},
       "HTTP request to 'http://ann:xxxxx@127.0.0.1:PORT/p/${! content() }' failed: ",
       {R"(["POST","/p/b","b",[]])"},
       "ann:s3cret@",
       "s3cret"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    ASSERT_TRUE(StartPeer(
        R"({"/p/a":[{"status":200,"body":"ra"}],"/p/b":[{"status":404,"body":"nope"}],)"
        R"("/p/c":[{"status":200,"headers":{"Content-Type":"multipart/mixed; boundary=XYZ"},)"
        R"("body":"--XYZ\r\n\r\nc1\r\n--XYZ\r\n\r\nc2\r\n--XYZ--\r\n"}]})"));
    StartHost(Generate(c.list, c.batch_size) +
              ToRecorder("    - http:\n"
                         "        url: 'http://" +
                         c.userinfo + Base().substr(7) +
                         "/p/${! content() }'\n        retries: 0\n" + c.extra));
    EXPECT_EQ(Exit(milliseconds(30000)), 0) << Log();
    EXPECT_EQ(Lines(), c.lines) << Log();
    std::string logged = c.logged;
    if (size_t at = logged.find("PORT"); at != std::string::npos) {
      logged.replace(at, 4, std::to_string(port_));
    }
    if (!logged.empty()) {
      EXPECT_NE(Log().find(logged), std::string::npos) << Log();
    }
    if (!c.requests.empty()) {
      EXPECT_EQ(Requests(), c.requests);
    }
    if (!c.hidden.empty()) {
      EXPECT_EQ(Log().find(c.hidden), std::string::npos) << Log();
    }
  }
}

// A request whose answer never ends holds the stream's stop only until the hard stop (the last
// quarter of the 2 s shutdown timeout), which ends the request: the message is left unanswered
// and the process stops cleanly.
TEST_F(HTTPClientTest, ProcessorRequestsEndAtTheHardStop) {
  ASSERT_TRUE(StartPeer(R"({"/h":[{"status":200,"body":"x","hold":true}]})"));
  StartHost("shutdown_timeout: 2s\n" + Generate(R"(["a"])", 1) +
            ToRecorder("    - http:\n"
                       "        url: '" +
                       Base() + "/h'\n        timeout: 300s\n"));
  ASSERT_TRUE(vt::e2e::WaitUntil([&] { return RequestCount() == 1; }, milliseconds(30000)));
  int status = 0;
  ASSERT_TRUE(host_->Stop(SIGTERM, milliseconds(20000), &status)) << Log();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << Log();
  EXPECT_EQ(Log().find("Failed to stop cleanly"), std::string::npos) << Log();
  EXPECT_TRUE(Lines().empty());
}

}  // namespace
}  // namespace morva::impl::io
