#include "morva/tools/morva/docs_cmd.h"

#include <gtest/gtest.h>

#include <sstream>

#include "morva/internal/docs/test_language.h"
#include "morva/tools/morva/test_registry.h"

namespace morva::tools {
namespace {

const auto* const kStart = ::testing::AddGlobalTestEnvironment(new docs::StartLanguage);

TEST(DocsCommand, PrintsThePageOfARegisteredComponent) {
  auto env = TestRegistry();
  std::ostringstream out, err;
  ASSERT_EQ(RunDocs(*env, "input", "feed", out, err), 0) << err.str();
  const std::string page = out.str();
  EXPECT_EQ(page.substr(0, 39), "---\ntitle: feed\nslug: feed\ntype: input\n") << page;
  // The common block leaves the advanced tls object out; the advanced one scrubs nothing that is
  // not there and keeps the field order.
  EXPECT_NE(page.find("# Common config fields, showing default values\ninput:\n  label: \"\"\n"
                      "  feed:\n    path: \"\"\n    max_buffer: 1000000\n```"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("# All config fields, showing default values\ninput:\n  label: \"\"\n"
                      "  feed:\n    path: \"\"\n    max_buffer: 1000000\n    tls:\n"
                      "      enabled: false\n"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("### `tls.root_cas`"), std::string::npos);
}

TEST(DocsCommand, UnknownKindOrNameIsAnError) {
  auto env = TestRegistry();
  struct Case {
    const char* kind;
    const char* name;
    const char* err;
  };
  for (const Case& c : {
           Case{"inputs", "feed",
                "morva docs: unknown component kind 'inputs': one of buffer, cache, input, "
                "metrics, output, processor, rate_limit, scanner, tracer\n"},
           Case{"output", "feed", "morva docs: no output component named 'feed'\n"},
       }) {
    std::ostringstream out, err;
    EXPECT_EQ(RunDocs(*env, c.kind, c.name, out, err), 1);
    EXPECT_EQ(err.str(), c.err);
    EXPECT_EQ(out.str(), "");
  }
}

}  // namespace
}  // namespace morva::tools
