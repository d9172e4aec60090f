/*
 * Checks grok from the JSON configuration of its processor down to the fields found in each line.
 * Most tests build a processor through the fixture, feed it lines and compare the resulting text,
 * with the error appended for flagged messages; one test drives the compiler directly to go
 * through the default library. Failures at construction are compared by message, including the
 * bounds on depth and size. The last test starts a real nginx and sends it requests with curl, so
 * both programs must be installed.
 */
#include "morva/internal/impl/pure/grok/grok.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "morva/internal/component/test_util.h"
#include "morva/internal/impl/pure/parse_test_peers.h"
#include "morva/internal/impl/pure/processor_grok.h"
#include "morva/internal/impl/pure/test_util.h"
#include "morva/internal/manager/mock/manager.h"
#include "morva/internal/value/json.h"
#include "pkg/core/executor.h"
#include "pkg/core/test_temp_dir.h"

namespace morva::impl::pure {
namespace {

namespace fs = std::filesystem;
using component::testing::Msgs;
using component::testing::Text;
using testing::Conf;

// googletest makes a new fixture for each test, so the manager and the scratch directory are not
// shared between tests.
class GrokTest : public ::testing::Test {
 protected:
  vt::core::Result<component::processor::V1Ptr> Grok(const std::string& json) {
    return NewGrokProcessor(Conf(GrokProcessorSpec(), json), mgr);
  }
  // Each line's outcome: its content, and " !" with the error when flagged.
  std::vector<std::string> Outcome(const std::string& json, const std::vector<std::string>& lines) {
    // A processor that fails to build gives an empty list, so the caller's comparison fails as
    // well and nothing dereferences the missing processor.
    auto p = Grok(json);
    EXPECT_TRUE(p.ok()) << json << ": " << (p.ok() ? "" : p.error().message());
    return p.ok() ? testing::Outcome(*p, lines) : std::vector<std::string>{};
  }
  manager::mock::ManagerPtr mgr = manager::mock::NewManager();
  const vt::core::testing::TempDir scratch_{"grok_test"};
};

// Uses the default options, so every reference inside a default definition has to resolve within
// the default library.
TEST_F(GrokTest, EveryDefaultPatternCompilesAlone) {
  grok::Options opts;
  auto c = grok::Compiler::New(opts);
  ASSERT_TRUE(c.ok());
  // Adding or removing a default pattern means changing this number.
  EXPECT_EQ(grok::DefaultPatterns().size(), 76u);
  for (const auto& [name, def] : grok::DefaultPatterns()) {
    auto e = (*c)->Compile("%{" + std::string(name) + "}");
    EXPECT_TRUE(e.ok()) << name << ": " << (e.ok() ? "" : e.error().message());
    // RE2 would refuse look-around when compiling; these searches name the offending entry
    // directly. "(?<" covers both forms of look-behind.
    EXPECT_EQ(def.find("(?="), std::string_view::npos) << name;
    EXPECT_EQ(def.find("(?!"), std::string_view::npos) << name;
    EXPECT_EQ(def.find("(?<"), std::string_view::npos) << name;
  }
}

// Each row builds one processor and sends all its lines as input. Outcomes are compared as text,
// so the type shows: "%{INT:n}" gives "42" in quotes, while the same with ":int" gives a bare
// number. Objects are expected with their keys in alphabetical order. A line that no expression
// matches keeps its content and gains the error.
TEST_F(GrokTest, ExpressionsTable) {
  struct Case {
    const char* conf;
    std::vector<std::string> in;
    std::vector<std::string> want;
  };
  // In the rows with "^(?:%{WORD:a})?x" and the input "x", the optional word cannot take the only
  // x, because the pattern still needs one after it. So a stays unset: with empty values removed,
  // Parse returns no fields and the next expression runs; with them kept, the result is an empty
  // string.
  const Case cases[] = {
      // type hints: int, float, none
      {R"({"expressions":["%{WORD:first},%{INT:second:int},%{NUMBER:third:float}"]})",
       {"foo,1,1.5", "42"},
       {R"({"first":"foo","second":1,"third":1.5})", "42 !no pattern matches found"}},
      // the first expression that yields a value wins; the second is tried after a miss
      {R"({"expressions":["^%{INT:n}$","%{WORD:w}"]})",
       {"42", "abc"},
       {R"({"n":"42"})", R"({"w":"abc"})"}},
      // all captures empty with remove_empty_values: no result, the next expression is tried
      {R"({"expressions":["^(?:%{WORD:a})?x","%{GREEDYDATA:all}"]})", {"x"}, {R"({"all":"x"})"}},
      {R"({"expressions":["^(?:%{WORD:a})?x"],"remove_empty_values":false})",
       {"x"},
       {R"({"a":""})"}},
      // a conversion failure fails that expression only
      {R"({"expressions":["%{WORD:n:int}","%{WORD:w}"]})", {"abc"}, {R"({"w":"abc"})"}},
      {R"({"expressions":["%{WORD:n:bool}"]})", {"abc"}, {"abc !no pattern matches found"}},
      // dot paths and the escaped dot
      {R"({"expressions":["%{WORD:a.b} %{WORD:c~1d}"]})",
       {"x y"},
       {R"({"a":{"b":"x"},"c.d":"y"})"}},
      // a bare reference is captured under the pattern's name only when asked
      {R"({"expressions":["%{WORD} %{INT:n}"],"named_captures_only":false})",
       {"ab 7"},
       {R"({"WORD":"ab","n":"7"})"}},
      {R"({"expressions":["%{WORD} %{INT:n}"]})", {"ab 7"}, {R"({"n":"7"})"}},
      // a definition named like a default pattern does not replace it
      {R"({"expressions":["%{WORD:w}"],"pattern_definitions":{"WORD":"[0-9]+"}})",
       {"abc"},
       {R"({"w":"abc"})"}},
      // definitions reference each other in any order; named references inside them count
      {R"({"expressions":["%{OUTER}"],"pattern_definitions":{"OUTER":"%{INNER:i}-%{NUM:n:int}",)"
       R"("NUM":"[0-9]+","INNER":"[a-z]+"},"use_default_patterns":false})",
       {"ab-3"},
       {R"({"i":"ab","n":3})"}},
      // a named group written in the expression or a definition captures under its name
      {R"j({"expressions":["(?P<level>[A-Z]+) %{GREEDYDATA:msg}"]})j",
       {"WARN disk full"},
       {R"({"level":"WARN","msg":"disk full"})"}},
      {R"j({"expressions":["%{LVL} (?P<n>[0-9]+)"],"pattern_definitions":{"LVL":"(?P<lvl>[a-z]+)"}})j",
       {"info 7"},
       {R"({"lvl":"info","n":"7"})"}},
      // the last capture of a repeated name wins
      {R"({"expressions":["%{WORD:x} %{WORD:x}"]})", {"a b"}, {R"({"x":"b"})"}},
      {R"({"expressions":["%{SYSLOGBASE} %{GREEDYDATA:msg}"]})",
       {"Oct 11 22:14:15 mymachine su[230]: 'su root' failed"},
       {R"({"logsource":"mymachine","msg":"'su root' failed","pid":"230","program":"su",)"
        R"("timestamp":"Oct 11 22:14:15"})"}},
      {R"({"expressions":["%{IP:a} %{IP:b} %{UUID:u}"]})",
       {"2001:db8::ff00:42:8329 10.0.0.255 123e4567-e89b-12d3-a456-426614174000"},
       {R"({"a":"2001:db8::ff00:42:8329","b":"10.0.0.255",)"
        R"("u":"123e4567-e89b-12d3-a456-426614174000"})"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.conf);
    EXPECT_EQ(Outcome(c.conf, c.in), c.want);
  }
}

// Every configuration here has to fail while the processor is built, before any message arrives.
TEST_F(GrokTest, ConstructionFailures) {
  struct Case {
    const char* conf;
    const char* want;
  };
  // The row with D to F reuses A, B and C many times, which is allowed, and expands to only some
  // ten thousand bytes, far below the size bound. The cycle is found when E is met again with D, E
  // and F open, and the message starts at E because D is not part of the loop. The malformed name
  // fails while the library is built, hence its different prefix, even though the expression never
  // uses it.
  const Case cases[] = {
      {R"({"expressions":["%{NOPE:x}"]})",
       "failed to compile Grok pattern '%{NOPE:x}': no pattern found for %{NOPE}"},
      {R"({"expressions":["%{A}"],"pattern_definitions":{"A":"x%{B}","B":"%{A}y"}})",
       "failed to compile Grok pattern '%{A}': pattern reference cycle: A -> B -> A"},
      {R"({"expressions":["%{SELF}"],"pattern_definitions":{"SELF":"(%{SELF})?"}})",
       "failed to compile Grok pattern '%{SELF}': pattern reference cycle: SELF -> SELF"},
      {R"({"expressions":["%{D}"],"pattern_definitions":{"A":"aaaaaaaaaaaaaaaa","B":"%{A}%{A}%{A}%{A}",)"
       R"("C":"%{B}%{B}%{B}%{B}%{B}%{B}%{B}%{B}","D":"%{C}%{C}%{C}%{C}%{C}%{C}%{C}%{C}%{E}",)"
       R"("E":"%{C}%{C}%{C}%{C}%{C}%{C}%{C}%{C}%{F}","F":"%{E}"}})",
       "failed to compile Grok pattern '%{D}': pattern reference cycle: E -> F -> E"},
      {R"({"expressions":["(unclosed"]})",
       "failed to compile Grok pattern '(unclosed': missing ): (unclosed"},
      {R"({"expressions":["%{WORD}"],"pattern_definitions":{"bad name":"x"}})",
       "failed to create grok compiler: invalid pattern name 'bad name'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.conf);
    auto p = Grok(c.conf);
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().message(), c.want);
  }
  // A long chain without a cycle stops at the depth bound, not at the end of the stack.
  std::string chain = R"("C0":"x")";
  // C5000 refers to C4999 and so on down. Expansion opens C5000 to C4001, which makes 1000
  // patterns, and refuses C4000.
  for (int i = 1; i <= 5000; ++i) {
    chain += ",\"C" + std::to_string(i) + "\":\"%{C" + std::to_string(i - 1) + "}\"";
  }
  auto deep = Grok(R"({"expressions":["%{C5000}"],"pattern_definitions":{)" + chain + "}}");
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(
      deep.error().message(),
      "failed to compile Grok pattern '%{C5000}': pattern references nested deeper than 1000");
  // An expansion that grows without a cycle stops at its bound.
  std::string defs = R"("P0":"ab")";
  // Each level holds the one below twice, so P24 would contain 2^24 copies of "ab", 32 MiB before
  // any group syntax. With only 25 levels the depth bound is not reached, so the size bound has to
  // stop it.
  for (int i = 1; i <= 24; ++i) {
    defs += ",\"P" + std::to_string(i) + "\":\"%{P" + std::to_string(i - 1) + "}%{P" +
            std::to_string(i - 1) + "}\"";
  }
  auto big = Grok(R"({"expressions":["%{P24}"],"pattern_definitions":{)" + defs + "}}");
  ASSERT_FALSE(big.ok());
  EXPECT_NE(big.error().message().find("expands past 1048576 bytes"), std::string::npos)
      << big.error().message();
}

TEST_F(GrokTest, PatternPaths) {
  const std::string& dir = scratch_.path();
  // Covers the odd lines a pattern file may hold: a comment, a blank line, a CRLF ending and a
  // name with no definition. The carriage return must not end up in THING, or the plain inputs
  // below would not match. The temporary stream closes at the end of the statement, so the file is
  // complete before it is read.
  std::ofstream(dir + "/b.grok") << "# comment\n\nTHING %{WORD:late}\r\nNOSPACE\n";
  // With the whole directory loaded, PAIR uses the THING from b.grok. "x y" then captures late
  // twice and the second value, y, stays; the integer version from this file would not match at
  // all.
  std::ofstream(dir + "/a.grok") << "THING %{INT:early}\nPAIR %{THING} %{THING}\n";
  // A subdirectory among the files must not make loading the directory fail.
  fs::create_directories(dir + "/sub");
  // A directory loads its files in name order, a later definition replacing an earlier one.
  EXPECT_EQ(Outcome(R"({"expressions":["%{PAIR}"],"pattern_paths":[")" + dir + R"("]})", {"x y"}),
            (std::vector<std::string>{R"({"late":"y"})"}));
  // A file definition replaces a configured one.
  EXPECT_EQ(Outcome(R"({"expressions":["%{THING}"],"pattern_definitions":{"THING":"%{INT:n}"},)"
                    R"("pattern_paths":[")" +
                        dir + R"(/b.grok"]})",
                    {"x"}),
            (std::vector<std::string>{R"({"late":"x"})"}));
  // Loaded alone, a.grok keeps its own THING, which shows that the replacement above came from
  // b.grok.
  EXPECT_EQ(
      Outcome(R"({"expressions":["%{THING}"],"pattern_paths":[")" + dir + R"(/a.grok"]})", {"7"}),
      (std::vector<std::string>{R"({"early":"7"})"}));

  // The path is looked up as written before it is expanded, so a wildcard fails too.
  for (const std::string& bad : {dir + "/missing.grok", dir + "/nothing*", dir + "/a*"}) {
    auto p = Grok(R"({"expressions":["%{WORD}"],"pattern_paths":[")" + bad + R"("]})");
    ASSERT_FALSE(p.ok()) << bad;
    // Only the start of the message is compared; the reason after it is left open.
    EXPECT_EQ(p.error().message().rfind("failed to parse patterns from path '" + bad + "': ", 0),
              0u)
        << p.error().message();
  }
  // This device exists and can be read without end, so it has to be refused for its file type and
  // not by reading it.
  auto dev = Grok(R"({"expressions":["%{WORD}"],"pattern_paths":["/dev/zero"]})");
  ASSERT_FALSE(dev.ok());
  EXPECT_EQ(dev.error().message(),
            "failed to parse patterns from path '/dev/zero': /dev/zero: not a regular file");
}

// Access lines written by the distribution's nginx for curl requests.
TEST_F(GrokTest, CombinedApacheLogParsesNginxAccessLines) {
  // A machine without nginx fails this test instead of skipping it. The second check is there
  // because /usr/sbin is often not on an ordinary user's PATH.
  ASSERT_EQ(testing::Run({"sh", "-c", "command -v nginx || test -x /usr/sbin/nginx"}).status, 0)
      << "nginx is missing";
  std::string nginx = fs::exists("/usr/sbin/nginx") ? "/usr/sbin/nginx" : "nginx";
  const std::string& dir = scratch_.path();
  int port = testing::NodePeer::FreePort();
  // All files nginx writes are directed into the scratch directory, so no system paths or root
  // rights are needed. Running in the foreground as a single process keeps it under the control of
  // the Server object below. The "combined" format is built into nginx and adds the referrer and
  // the user agent to the common fields.
  std::ofstream(dir + "/nginx.conf")
      << "daemon off;\nmaster_process off;\nworker_processes 1;\npid " << dir
      << "/nginx.pid;\nerror_log " << dir << "/error.log;\nevents {}\nhttp {\n  access_log " << dir
      << "/access.log combined;\n  client_body_temp_path " << dir << ";\n  proxy_temp_path " << dir
      << ";\n  fastcgi_temp_path " << dir << ";\n  uwsgi_temp_path " << dir
      << ";\n  scgi_temp_path " << dir << ";\n  server {\n    listen 127.0.0.1:" << port
      << ";\n    location / { return 200 \"ok\\n\"; }\n    location /missing { return 404; }\n  "
         "}\n}\n";
  testing::Server server({nginx, "-p", dir, "-c", dir + "/nginx.conf"});
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Ends when the port answers, when nginx exits early or after 30 seconds; the assertion after
  // the loop tells success from the other two.
  while (!testing::CanConnect(port) && server.Running() &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::yield();
  }
  ASSERT_TRUE(testing::CanConnect(port)) << "nginx did not listen";
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  ASSERT_EQ(testing::Run({"curl", "-s", "-o", "/dev/null", base + "/a/b?x=1&y=2"}).status, 0);
  // The agent contains spaces to show that a quoted string is captured whole and not cut at the
  // first blank.
  ASSERT_EQ(testing::Run({"curl", "-s", "-o", "/dev/null", "-X", "POST", "-d", "body", "-A",
                          "agent with spaces", "-e", "http://ref.example/", base + "/post"})
                .status,
            0);
  // -I sends a HEAD request. Without -f, curl exits with 0 on a 404 too, so the status check still
  // holds.
  ASSERT_EQ(testing::Run({"curl", "-s", "-o", "/dev/null", "-I", base + "/missing"}).status, 0);
  server.Stop(SIGQUIT);  // a graceful stop: every access line is written
  std::ifstream logf(dir + "/access.log");
  std::vector<std::string> lines;
  for (std::string l; std::getline(logf, l);) lines.push_back(l);
  // The curl calls ran one after another, so the lines are in request order, which the table below
  // relies on.
  ASSERT_EQ(lines.size(), 3u);

  auto p = Grok(R"({"expressions":["%{COMBINEDAPACHELOG}"]})");
  ASSERT_TRUE(p.ok());
  auto got = vt::core::RunSync((*p)->ProcessBatch(vt::core::Context(), Msgs(lines)));
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->size(), 1u);
  struct Want {
    const char* verb;
    const char* request;
    const char* response;
    const char* bytes;
    const char* referrer;
    const char* agent_prefix;
  };
  // The 3 bytes are the body "ok\n"; a HEAD response has no body, hence 0. Referrer and agent keep
  // their quotes because QS captures them along with the text. The curl version varies, so the
  // agent is given only as a prefix.
  const Want want[] = {
      {"GET", "/a/b?x=1&y=2", "200", "3", "\"-\"", "\"curl/"},
      {"POST", "/post", "200", "3", "\"http://ref.example/\"", "\"agent with spaces\""},
      {"HEAD", "/missing", "404", "0", "\"-\"", "\"curl/"},
  };
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(lines[i]);
    const message::Part& m = (*got)[0].At(i);
    ASSERT_FALSE(m.ErrorGet()) << m.ErrorGet().message();
    auto v = m.AsStructured();
    ASSERT_TRUE(v.ok());
    // Returns "?" for a missing field and also for one that is not a string, so a number stored
    // with a type would show up as a mismatch.
    auto field = [&](const char* k) {
      const value::Value* f = (*v)->Find(k);
      return f && f->is(value::Kind::kString) ? std::string(f->str().view()) : std::string("?");
    };
    EXPECT_EQ(field("verb"), want[i].verb);
    EXPECT_EQ(field("request"), want[i].request);
    EXPECT_EQ(field("response"), want[i].response);
    EXPECT_EQ(field("bytes"), want[i].bytes);
    EXPECT_EQ(field("clientip"), "127.0.0.1");
    EXPECT_EQ(field("httpversion"), "1.1");
    EXPECT_EQ(field("referrer"), want[i].referrer);
    EXPECT_EQ(field("agent").rfind(want[i].agent_prefix, 0), 0u) << field("agent");
    // The time differs on every run, but the format has a fixed width, so only the length is
    // compared.
    EXPECT_EQ(field("timestamp").size(), std::string("28/Dec/2026:02:30:00 +0000").size());
  }
}

}  // namespace
}  // namespace morva::impl::pure
