/*
 * Runs codec names through GetWriter and compares what comes back: for accepted names the append
 * flag and the full bytes WithSuffix builds, for rejected ones the exact error text.
 */
#include "morva/internal/codec/writer.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace morva::codec {
namespace {

TEST(WriterCodecs, SuffixAndAppendModeByName) {
  struct Case {
    std::string codec;
    std::string message;
    std::string written;
    bool append;
  };
  // "a|" ends with only part of "||", so the whole delimiter follows it, giving "a|||". An empty
  // message under "lines" still yields a line break.
  const Case cases[] = {
      {"lines", "a", "a\n", true},      {"lines", "a\n", "a\n", true},
      {"lines", "", "\n", true},        {"lines", "a\r\n", "a\r\n", true},
      {"delim:||", "a||", "a||", true}, {"delim:||", "a|", "a|||", true},
      {"delim:||", "a", "a||", true},   {"delim:\t", "a", "a\t", true},
      {"append", "a", "a", true},       {"append", "", "", true},
      {"all-bytes", "a", "a", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.codec + " on '" + c.message + "'");
    vt::core::Result<Writer> w = GetWriter(c.codec);
    // Must be fatal, since the checks below dereference the result.
    ASSERT_TRUE(w.ok()) << w.error().message();
    EXPECT_EQ(w->append_mode, c.append);
    EXPECT_EQ(WithSuffix(w->suffix, c.message), c.written);
  }
}

TEST(WriterCodecs, UnknownNamesFail) {
  // "gzip/lines" shows that a known name inside a longer one doesn't match.
  const std::pair<std::string, std::string> cases[] = {
      {"delim:", "custom delimiter codec requires a non-empty delimiter"},
      {"gzip/lines", "codec was not recognised: gzip/lines"},
      {"LINES", "codec was not recognised: LINES"},
      {"", "codec was not recognised: "},
  };
  for (const auto& [name, want] : cases) {
    vt::core::Result<Writer> w = GetWriter(name);
    ASSERT_FALSE(w.ok()) << name;
    EXPECT_EQ(w.error().message(), want);
  }
}

}  // namespace
}  // namespace morva::codec
