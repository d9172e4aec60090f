#pragma once

// Running mappings with the program's start-up: the built-ins and every mapping plug-in group,
// with the identifier clocks on a fake clock that tests step.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "morva/internal/impl/pure/mapping_plugins.h"
#include "morva/internal/message/batch.h"
#include "morva/internal/tarquish/parser/context.h"
#include "morva/internal/tarquish/parser/mapping_parser.h"
#include "morva/internal/tarquish/query/builtin_bodies.h"
#include "morva/internal/tarquish/startup.h"
#include "morva/internal/tarquish/testutil/language.h"
#include "morva/internal/tarquish/text/runes.h"
#include "pkg/core/clock.h"

namespace morva::impl::pure::mapping_testing {

// The clock of now(), ulid and snowflake_id in these tests: 2023-11-14T22:13:20Z at the start.
inline vt::core::FakeClock& Clock() {
  static auto* clock = new vt::core::FakeClock();
  return *clock;
}

// The local zone is Europe/Berlin, so that local results do not depend on the host.
inline void StartOnce() {
  static const vt::core::Error* started = [] {
    ::setenv("TZ", "Europe/Berlin", 1);
    ::tzset();
    tarquish::query::SetBuiltinClock(&Clock());
    tarquish::StartupSteps steps = tarquish::DefaultSteps();
    steps.plugins = MappingPluginSteps();
    return new vt::core::Error(tarquish::Start(steps));
  }();
  ASSERT_FALSE(*started) << started->message();
}

// The mapping's output for one message of input: compact JSON or raw text, "Error(…)",
// "Parse(…)" or "<Message deleted>".
inline std::string Run(std::string_view mapping, std::string_view input = "{}") {
  return tarquish::testutil::RunMapping(tarquish::parser::GlobalContext(), mapping, input);
}

// One parsed mapping over several messages in turn.
inline std::vector<std::string> RunSeq(std::string_view mapping,
                                       const std::vector<std::string>& inputs) {
  auto exec = tarquish::parser::ParseMapping(tarquish::parser::GlobalContext(), mapping);
  if (!exec.ok()) {
    return {"Parse(" + exec.Err->ErrorAtPosition(tarquish::text::Runes::FromUTF8(mapping)) + ")"};
  }
  message::Batch batch;
  for (const std::string& in : inputs) batch.Append(message::Part(value::Bytes(in)));
  std::vector<std::string> out;
  for (size_t i = 0; i < inputs.size(); ++i) {
    auto r = exec.Payload->MapPart(static_cast<int64_t>(i), batch);
    if (!r.ok()) {
      out.push_back("Error(" + r.error().message() + ")");
    } else if (!r->has_value()) {
      out.push_back("<Message deleted>");
    } else {
      out.push_back((*r)->AsBytes().str());
    }
  }
  return out;
}

// What a shell command prints; the test fails when it cannot run or fails.
inline std::string Shell(const std::string& cmd) {
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) {
    ADD_FAILURE() << "cannot run " << cmd;
    return "";
  }
  std::string out;
  char buf[4096];
  size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  EXPECT_EQ(::pclose(p), 0) << cmd;
  return out;
}

struct Case {
  const char* mapping;
  const char* input;
  const char* want;
};

// A want of "Error~text" or "Parse~text" is a failure of that kind whose message holds text (the
// engine puts the statement and the call in front of a plug-in's error); any other want is the
// whole output.
inline void ExpectCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    const std::string got = Run(c.mapping, c.input);
    const std::string want = c.want;
    const size_t tilde = want.find('~');
    if (tilde != std::string::npos &&
        (want.rfind("Error~", 0) == 0 || want.rfind("Parse~", 0) == 0)) {
      EXPECT_EQ(got.substr(0, tilde), want.substr(0, tilde)) << c.mapping << " on " << c.input;
      EXPECT_NE(got.find(want.substr(tilde + 1)), std::string::npos)
          << c.mapping << " on " << c.input << ": " << got;
    } else {
      EXPECT_EQ(got, want) << c.mapping << " on " << c.input;
    }
  }
}

}  // namespace morva::impl::pure::mapping_testing
