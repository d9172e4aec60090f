/*
 * Runs whole argument lists through a small flag set and compares values, leftover arguments,
 * error texts and usage output word for word. The set is in return mode, so a failed parse comes
 * back as an error and does not end the test process.
 */
#include "pkg/xflags/flag_set.h"

#include <gtest/gtest.h>

namespace vt::xflags {
namespace {

using std::chrono::milliseconds;

// One flag of each type. `set` has to stay the first member, because the pointers below are
// initialised by calls on it. Each case builds its own object, since parsed values would otherwise
// carry over.
struct Flags {
  FlagSet set{"agent", FlagSet::OnError::kReturn};
  const std::string* name = set.String("name", "def", "a name");
  const bool* on = set.Bool("on", false, "a switch");
  const int64_t* port = set.Int("kafkaPort", 9092, "a port");
  const core::Duration* wait = set.DurationFlag("wait", milliseconds(250), "a wait");
};

// The cases cover one and two dashes, both ways of giving a value, hexadecimal "0x10" as 16, and
// the three ways flags end: a plain word, "--" and a lone "-". "--" is dropped from the leftover
// arguments, while the other two stay in them.
TEST(FlagSetTest, ParsesGoStyleArguments) {
  struct Case {
    std::vector<std::string> args;
    std::string name;
    bool on;
    int64_t port;
    core::Duration wait;
    std::vector<std::string> rest;
  } cases[] = {
      {{}, "def", false, 9092, milliseconds(250), {}},
      {{"-name", "x", "--on", "-kafkaPort=19092", "--wait=1s"},
       "x",
       true,
       19092,
       milliseconds(1000),
       {}},
      {{"-on=false", "-kafkaPort", "0x10"}, "def", false, 16, milliseconds(250), {}},
      {{"-name=a=b", "foo", "-kafkaPort=1"},
       "a=b",
       false,
       9092,
       milliseconds(250),
       {"foo", "-kafkaPort=1"}},
      {{"-on", "--", "-name=z"}, "def", true, 9092, milliseconds(250), {"-name=z"}},
      {{"-", "-on"}, "def", false, 9092, milliseconds(250), {"-", "-on"}},
  };
  for (const auto& c : cases) {
    Flags f;
    ASSERT_FALSE(f.set.Parse(c.args)) << c.args.size();
    EXPECT_EQ(*f.name, c.name);
    EXPECT_EQ(*f.on, c.on);
    EXPECT_EQ(*f.port, c.port);
    EXPECT_EQ(*f.wait, c.wait);
    EXPECT_EQ(f.set.Args(), c.rest);
  }
}

// 99999999999999999999 consists of valid digits but exceeds 64 bits, so it is reported as out of
// range and not as a parse error. "-wait=30" fails because a duration needs a unit.
TEST(FlagSetTest, ErrorsAreThoseUsersKnow) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"-kafkaPort"}, "flag needs an argument: -kafkaPort"},
      {{"-kafkaPort=abc"}, "invalid value \"abc\" for flag -kafkaPort: parse error"},
      {{"-kafkaPort=99999999999999999999"},
       "invalid value \"99999999999999999999\" for flag -kafkaPort: value out of range"},
      {{"-on=yes"}, "invalid boolean value \"yes\" for -on: parse error"},
      {{"-wait=30"}, "invalid value \"30\" for flag -wait: parse error"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    Flags f;
    core::Error e = f.set.Parse(c.args);
    ASSERT_TRUE(e) << c.want;
    EXPECT_EQ(e.message(), c.want);
  }
  // The set defines no help flag, so each spelling yields the sentinel.
  for (const char* help : {"-h", "-help", "--help"}) {
    Flags f;
    EXPECT_TRUE(core::Is(f.set.Parse({help}), ErrHelp())) << help;
  }
}

// A command that takes flags only refuses what would otherwise end the flags unnoticed.
TEST(FlagSetTest, FlagsOnlyRefusesStrayArguments) {
  struct Case {
    std::vector<std::string> args;
    std::string want;  // empty: accepted
  } cases[] = {
      {{"-on", "-kafkaPort=1"}, ""},
      {{"extra", "-kafkaPort=1"}, "unexpected argument \"extra\": agent takes flags only"},
      {{"-on", "extra"}, "unexpected argument \"extra\": agent takes flags only"},
      {{"-on", "--", "-name=z"}, "unexpected argument \"-name=z\": agent takes flags only"},
      {{"-"}, "unexpected argument \"-\": agent takes flags only"},
      {{"-nope", "extra"}, "flag provided but not defined: -nope"},
  };
  for (const auto& c : cases) {
    Flags f;
    core::Error e = f.set.ParseFlagsOnly(c.args);
    // A successful parse returns an empty error whose message is "", so one comparison serves
    // accepted and refused cases alike.
    EXPECT_EQ(e.message(), c.want) << c.args.front();
  }
  Flags f;
  ASSERT_FALSE(f.set.ParseFlagsOnly({"-on", "-kafkaPort=1"}));
  EXPECT_TRUE(*f.on);
  EXPECT_EQ(*f.port, 1);
}

// "-on" shows neither a type nor a default, because it is a bool and false is its zero value.
TEST(FlagSetTest, UsageListsFlagsSortedWithDefaults) {
  Flags f;
  EXPECT_EQ(f.set.UsageText(),
            "Usage of agent:\n"
            "  -kafkaPort int\n    \ta port (default 9092)\n"
            "  -name string\n    \ta name (default \"def\")\n"
            "  -on\n    \ta switch\n"
            "  -wait duration\n    \ta wait (default 250ms)\n");
  f.set.SetUsagePreface("Usage: agent [flags]\n");
  // `rfind` from position 0 can match only at the start, so this is a prefix check.
  EXPECT_EQ(f.set.UsageText().rfind("Usage: agent [flags]\nUsage of agent:\n  -kafkaPort int\n", 0),
            0u);
}

TEST(FlagSetTest, SplitCommaSeparatedArgument) {
  using S = std::set<std::string>;
  // No value gives an empty set, whereas an empty string gives a set holding one empty name.
  EXPECT_EQ(SplitCommaSeparatedArgument(std::nullopt), S{});
  EXPECT_EQ(SplitCommaSeparatedArgument(std::string("")), S{""});
  EXPECT_EQ(SplitCommaSeparatedArgument(std::string(" Proxy , JOBS ")), (S{"proxy", "jobs"}));
  EXPECT_EQ(SplitCommaSeparatedArgument(std::string("proxy,,jobs")), (S{"proxy", "", "jobs"}));
}

}  // namespace
}  // namespace vt::xflags
