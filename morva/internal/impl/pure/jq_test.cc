#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "morva/internal/component/test_util.h"
#include "morva/internal/impl/pure/parse_test_peers.h"
#include "morva/internal/impl/pure/processor_jq.h"
#include "morva/internal/impl/pure/test_util.h"
#include "morva/internal/manager/mock/manager.h"
#include "morva/internal/value/json.h"
#include "pkg/core/executor.h"

#ifndef VT_JQ_WORKER
#define VT_JQ_WORKER "morva_jq_worker"
#endif

namespace morva::impl::pure {
namespace {

using testing::Conf;

class JQTest : public ::testing::Test {
 protected:
  vt::core::Result<component::processor::V1Ptr> Make(const std::string& query, bool raw = false,
                                                     bool output_raw = false,
                                                     JQLimits limits = JQLimits(),
                                                     std::string exe = VT_JQ_WORKER) {
    value::Object o;
    o.emplace(value::Bytes("query"), value::Value::String(query));
    o.emplace(value::Bytes("raw"), value::Value::Bool(raw));
    o.emplace(value::Bytes("output_raw"), value::Value::Bool(output_raw));
    JQWorkerCommand cmd{std::move(exe), {"__jq-worker"}};
    return NewJQProcessor(
        Conf(JQProcessorSpec(), *value::EncodeJSON(value::Value::MakeObject(std::move(o)))), mgr,
        limits, cmd);
  }
  // Each message's outcome: its content, " !" and the error when flagged; none when dropped.
  std::vector<std::string> Outcome(const std::string& query, const std::vector<std::string>& in,
                                   bool raw = false, bool output_raw = false) {
    auto p = Make(query, raw, output_raw);
    EXPECT_TRUE(p.ok()) << query << ": " << (p.ok() ? "" : p.error().message());
    return p.ok() ? testing::Outcome(*p, in) : std::vector<std::string>{"?"};
  }
  manager::mock::ManagerPtr mgr = manager::mock::NewManager();
};

// Keys in byte order, as a message's document holds them.
const char* const kDoc =
    R"({"a":1,"b":{"c":[3,1,2],"d":"text"},"f":1.5,"n":null,"people":[{"age":30,"name":"ann"},)"
    R"({"age":25,"name":"bob"}],"s":"héllo <&>","t":true})";

// Each program on kDoc, here and in the jq command (`jq -cS`): one result is the message, several
// an array of them, none drop it; an error flags the message with jq's message.
TEST_F(JQTest, AgreesWithTheJQCommand) {
  const std::vector<std::string> programs = {
      ".",
      ".a",
      ".b.c | sort",
      ".people[] | .name",
      "[.people[] | select(.age > 26) | .name]",
      ".b.c | add",
      ".missing",
      "empty",
      "keys",
      "to_entries | map(.key)",
      ".f * 2",
      ".s",
      ".s | length",
      "[.b.c[] | . * 10]",
      "{x: .a, y: .b.d}",
      ".b.c | map(tostring) | join(\"-\")",
      "[range(5)]",
      "reduce .b.c[] as $x (0; . + $x)",
      ".people | map({(.name): .age}) | add",
      "path(..)",
      "[paths]",
      ".b | has(\"c\")",
      "[.[] | type]",
      "tojson",
      "(.a, .f, .s)",
      "[limit(3; repeat(1))]",
      "def f(x): x * 2; f(.a)",
      ".a as $v | [$v, $v + 1]",
      "[splits(\"l\")] ",
      ".s | test(\"h.llo\")",
      ".s | ascii_downcase",
      "@base64 \"\\(.b.d)\"",
      "[.people[] | .age] | min, max",
      "getpath([\"b\",\"c\",0])",
      ".n // \"dflt\"",
      "try error(\"x\") catch .",
      "[.[] | numbers]",
      "env | type",
      // run-time errors
      ".a.b",
      "error(\"custom failure\")",
      ".s + 1",
      "{} | .[0]",
  };
  for (const std::string& prog : programs) {
    SCOPED_TRACE(prog);
    testing::RunResult want = testing::Run({"jq", "-cS", prog}, kDoc);
    ASSERT_NE(want.status, -1) << "jq is missing";
    std::vector<std::string> got = Outcome(prog, {kDoc});
    if (want.status != 0) {
      ASSERT_EQ(got.size(), 1u);
      // "jq: error (at <stdin>:0): MESSAGE"
      size_t colon = want.err.find("): ");
      ASSERT_NE(colon, std::string::npos) << want.err;
      std::string msg = want.err.substr(colon + 3);
      while (!msg.empty() && msg.back() == '\n') msg.pop_back();
      EXPECT_EQ(got[0], std::string(kDoc) + " !" + msg);
      continue;
    }
    std::vector<std::string> lines;
    for (size_t at = 0, nl; (nl = want.out.find('\n', at)) != std::string::npos; at = nl + 1) {
      lines.push_back(want.out.substr(at, nl - at));
    }
    if (lines.empty()) {
      EXPECT_TRUE(got.empty()) << got[0];
    } else if (lines.size() == 1) {
      EXPECT_EQ(got, std::vector<std::string>{lines[0]});
    } else {
      std::string all = "[";
      for (size_t i = 0; i < lines.size(); ++i) all += (i ? "," : "") + lines[i];
      EXPECT_EQ(got, std::vector<std::string>{all + "]"});
    }
  }
}

TEST_F(JQTest, RawInputsOutputsMetadataAndFailures) {
  EXPECT_EQ(Outcome(".", {"hello"}, true), (std::vector<std::string>{R"("hello")"}));
  EXPECT_EQ(Outcome(".", {"hello"}, true, true), (std::vector<std::string>{"hello"}));
  EXPECT_EQ(Outcome("\"a\", \"b\"", {"{}"}, false, true), (std::vector<std::string>{"ab"}));
  EXPECT_EQ(Outcome("\"a\", \"b\"", {"{}"}), (std::vector<std::string>{R"(["a","b"])"}));
  EXPECT_EQ(Outcome("{z: 1, a: \"<&>\"}, 2", {"{}"}, false, true),
            (std::vector<std::string>{R"({"a":"\u003c\u0026\u003e","z":1}2)"}));
  EXPECT_EQ(Outcome("empty", {"{}"}, false, true), (std::vector<std::string>{}));
  EXPECT_EQ(Outcome("null", {"{}"}), (std::vector<std::string>{"null"}));
  // Not JSON: flagged and unchanged.
  EXPECT_EQ(Outcome(".", {"not json"}),
            (std::vector<std::string>{"not json !invalid character 'o' in literal at offset 1"}));
  // Metadata keeps its types.
  auto p = Make("[$metadata.n, $metadata.s, $metadata.missing]");
  ASSERT_TRUE(p.ok());
  message::Batch b = component::testing::Msgs({"{}"});
  b.At(0).MetaSetMut("n", value::Value::Int(7));
  b.At(0).MetaSetMut("s", value::Value::String("v"));
  auto got = vt::core::RunSync((*p)->ProcessBatch(vt::core::Context(), std::move(b)));
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ(component::testing::Text((*got)[0].At(0)), R"([7,"v",null])");

  // A worker that cannot start flags the message.
  auto missing = Make(".", false, false, JQLimits(), "/nonexistent/worker");
  ASSERT_TRUE(missing.ok());
  std::vector<std::string> none = testing::Outcome(*missing, {"{}"});
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(none[0].rfind("{} !jq worker /nonexistent/worker did not start: ", 0), 0u) << none[0];

  for (const char* bad : {".a |", "{", "[1,2"}) {
    auto c = Make(bad);
    ASSERT_FALSE(c.ok()) << bad;
    EXPECT_EQ(c.error().message().rfind("error parsing jq query: ", 0), 0u) << c.error().message();
  }
  auto unknown = Make("nosuchfunction(1)");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message().rfind("error compiling jq query: ", 0), 0u)
      << unknown.error().message();
  EXPECT_NE(unknown.error().message().find("nosuchfunction/1 is not defined"), std::string::npos)
      << unknown.error().message();
}

// A program that stops itself fails the message, whatever it yielded before and whatever exit
// code it names; the worker then serves the next message.
TEST_F(JQTest, HaltsFailTheMessage) {
  const struct {
    const char* program;
    const char* error;
  } cases[] = {
      {"1, halt", "halted"},
      {"\"stopped\" | halt_error(0)", "stopped"},
      {"{a: 1} | halt_error(5)", "{\"a\":1} (not a string)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    const std::string flagged = std::string("{} !") + c.error;
    EXPECT_EQ(Outcome(c.program, {"{}", "{}"}), (std::vector<std::string>{flagged, flagged}));
  }
}

// A worker holds none of this process's descriptors: a connection the agent closes is closed for
// its peer, whatever workers are running.
// A program reads its worker's environment through `$ENV` and `env`: the process's secrets are
// kept out of it, as out of every child's, and the rest is there.
TEST_F(JQTest, ProgramsSeeTheEnvironmentLessItsSecrets) {
  ::setenv("VELLUMTIDE_JQ_TEST_KEY", "agent-secret", 1);
  ::setenv("JQ_TEST_PASSWORD", "hunter2", 1);
  ::setenv("JQ_TEST_PLAIN", "visible", 1);
  auto p = Make("[$ENV.VELLUMTIDE_JQ_TEST_KEY, env.JQ_TEST_PASSWORD, $ENV.JQ_TEST_PLAIN]");
  ::unsetenv("VELLUMTIDE_JQ_TEST_KEY");
  ::unsetenv("JQ_TEST_PASSWORD");
  ::unsetenv("JQ_TEST_PLAIN");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(testing::Outcome(*p, {"{}"}), (std::vector<std::string>{R"([null,null,"visible"])"}));
}

TEST_F(JQTest, WorkersHoldNoDescriptorOfTheAgent) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);  // not close-on-exec, as Asio's are
  auto p = Make(".a");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(testing::Outcome(*p, {R"({"a":1})"}), (std::vector<std::string>{"1"}));
  // The worker is idle in the pool now; closing our end must end the connection at once.
  close(sv[0]);
  ASSERT_EQ(fcntl(sv[1], F_SETFL, O_NONBLOCK), 0);
  char c;
  const ssize_t got = read(sv[1], &c, 1);
  EXPECT_EQ(got, 0) << "the connection stayed open: " << (got < 0 ? strerror(errno) : "data");
  close(sv[1]);
}

// Programs without end stop at a limit with a clear error, and the processor goes on with a new
// worker.
TEST_F(JQTest, HostileProgramsEndAtTheLimits) {
  JQLimits limits;
  limits.deadline = std::chrono::seconds(2);
  limits.memory_bytes = uint64_t{512} << 20;
  struct Case {
    const char* program;
    std::vector<std::string> any_of;  // the error holds one of these
  };
  const Case cases[] = {
      {"repeat(.)", {"yielded more than 100000 results", "deadline of 2s"}},
      {"[range(1e9)]", {"deadline of 2s", "memory limit is 512 MiB"}},
      {"def f: f; f", {"deadline of 2s", "memory limit is 512 MiB"}},
      {"[limit(1e9; repeat(\"xxxxxxxxxxxxxxxx\"))] | add | [.]",
       {"deadline of 2s", "memory limit is 512 MiB"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    auto p = Make(c.program, false, false, limits);
    ASSERT_TRUE(p.ok()) << p.error().message();
    auto start = std::chrono::steady_clock::now();
    std::vector<std::string> got = testing::Outcome(*p, {"1"});
    ASSERT_EQ(got.size(), 1u);
    bool matched = false;
    for (const std::string& want : c.any_of) matched |= got[0].find(want) != std::string::npos;
    EXPECT_TRUE(matched) << got[0];
    EXPECT_EQ(got[0].rfind("1 !", 0), 0u) << got[0];
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  }
#if !defined(__SANITIZE_THREAD__)  // the thread sanitizer's workers have no memory limit
  // A worker that outgrows its memory limit ends the run with an error, long before the deadline.
  JQLimits small = limits;
  small.memory_bytes = uint64_t{256} << 20;
  small.deadline = std::chrono::seconds(120);
  auto grows = Make("[range(1e9)] | length", false, false, small);
  ASSERT_TRUE(grows.ok());
  auto start = std::chrono::steady_clock::now();
  std::vector<std::string> oom = testing::Outcome(*grows, {"1"});
  ASSERT_EQ(oom.size(), 1u);
  EXPECT_EQ(oom[0].rfind(
                "1 !jq worker stopped before the program ended (its memory limit is 256 MiB)", 0),
            0u)
      << oom[0];
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(100));
#endif

  // A worker killed at its deadline is replaced.
  auto p = Make("if . == 0 then repeat(.) | empty else . + 1 end", false, false, limits);
  ASSERT_TRUE(p.ok());
  std::vector<std::string> got = testing::Outcome(*p, {"0", "1", "2"});
  ASSERT_EQ(got.size(), 3u);
  EXPECT_NE(got[0].find("deadline of 2s"), std::string::npos) << got[0];
  EXPECT_EQ(got[1], "2");
  EXPECT_EQ(got[2], "3");
}

}  // namespace
}  // namespace morva::impl::pure
