// The shared blocks: back-off, batching policy and output max in flight.

#include "morva/public/service/fields.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>

#include "morva/internal/value/json.h"
#include "morva/public/service/impl.h"
#include "morva/public/service/test_util.h"
#include "pkg/core/test_temp_dir.h"

namespace morva::pub::service {
namespace {

using vt::core::Error;
using vt::core::Result;

// Lists a block's children as "name=default" in the order they are declared, so one ElementsAre
// checks names, defaults and order together. Every child must have a default, and it must be a
// string: it is dereferenced and read as one here.
std::vector<std::string> Defaults(const ConfigField& f) {
  std::vector<std::string> out;
  for (const docs::FieldSpec& c : f.impl()->f.Children) {
    out.push_back(c.Name + "=" + std::string(c.Default->str().view()));
  }
  return out;
}

ParsedConfig Parsed(const ConfigSpec& spec, const std::string& json) {
  return ParsedJSON(spec, json);
}

TEST(BackOffField, DefaultsAndReading) {
  EXPECT_THAT(
      Defaults(NewBackOffField("backoff", false)),
      testing::ElementsAre("initial_interval=500ms", "max_interval=10s", "max_elapsed_time=1m"));
  // Defaults given as durations are turned into text, so one minute reads "1m0s" here while the
  // built-in default above stays as "1m". Both stand for 60 seconds.
  BackOffDefaults d{std::chrono::seconds(1), std::chrono::seconds(5), std::chrono::minutes(1)};
  EXPECT_THAT(
      Defaults(NewBackOffField("backoff", true, d)),
      testing::ElementsAre("initial_interval=1s", "max_interval=5s", "max_elapsed_time=1m0s"));
  // Index 2 is `max_elapsed_time`, the order the checks above pin down.
  EXPECT_THAT(NewBackOffField("b", true).impl()->f.Children[2].Description,
              testing::HasSubstr("will result in unbounded retries."));

  ConfigSpec spec;
  spec.Field(NewBackOffField("backoff", true));
  Result<BackOff> unbounded =
      FieldBackOff(Parsed(spec, R"({"backoff": {"initial_interval": "1ms", "max_interval": "2ms",
                                   "max_elapsed_time": "0s"}})"),
                   {"backoff"});
  ASSERT_TRUE(unbounded.ok()) << unbounded.error().message();
  // The interval goes 1 ms, 1.5 ms, then stays at the 2 ms maximum, since 2.25 ms would pass it.
  // With the 50 % spread the longest wait is 2 × 1.5 = 3 ms, hence the bound. The waits are drawn
  // and not slept, and a zero `max_elapsed_time` must keep all of them coming.
  for (int i = 0; i < 100; i++) {
    std::optional<vt::core::Duration> next = unbounded->NextBackOff();
    ASSERT_TRUE(next.has_value());
    EXPECT_LE(*next, std::chrono::milliseconds(3));
  }
  // Text that is no duration fails the read; it does not fall back to the 500ms default.
  Result<BackOff> bad =
      FieldBackOff(Parsed(spec, R"({"backoff": {"initial_interval": "soon"}})"), {"backoff"});
  EXPECT_FALSE(bad.ok());
}

TEST(BackOffField, Toggled) {
  ConfigSpec spec;
  // NewBackOffField does not declare `enabled` itself, so a toggled read of this block must stop
  // at the flag. The second spec below writes the block out by hand to add it.
  ConfigField block = NewBackOffField("backoff", false);
  spec.Field(block);
  // Without `enabled` in the block nothing else is read.
  Result<ToggledBackOff> missing = FieldBackOffToggled(
      Parsed(spec, R"({"backoff": {"initial_interval": "soon"}})"), {"backoff"});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "field 'backoff.enabled' was not found in the config");

  ConfigSpec toggled;
  // The three intervals have no defaults in this block, so each JSON text that uses it gives all
  // three.
  toggled.Field(NewObjectField(
      "backoff", {NewBoolField("enabled").Default(false), NewDurationField("initial_interval"),
                  NewDurationField("max_interval"), NewDurationField("max_elapsed_time")}));
  Result<ToggledBackOff> on = FieldBackOffToggled(
      Parsed(toggled, R"({"backoff": {"enabled": true, "initial_interval": "1ms",
                          "max_interval": "1ms", "max_elapsed_time": "1h"}})"),
      {"backoff"});
  ASSERT_TRUE(on.ok()) << on.error().message();
  EXPECT_TRUE(on->enabled);
  std::optional<vt::core::Duration> next = on->backoff.NextBackOff();
  ASSERT_TRUE(next.has_value());
  // The interval starts at its 1 ms maximum, so the first wait is at most 1.5 ms; the bound of 2
  // ms leaves some room.
  EXPECT_LE(*next, std::chrono::milliseconds(2));
  // The intervals are read, and checked, when the block is off too.
  Result<ToggledBackOff> off = FieldBackOffToggled(
      Parsed(toggled, R"({"backoff": {"initial_interval": "soon", "max_interval": "1ms",
                          "max_elapsed_time": "1h"}})"),
      {"backoff"});
  EXPECT_FALSE(off.ok());
}

TEST(BatchPolicyField, ReadingAndNoop) {
  ConfigSpec spec;
  spec.Field(NewBatchPolicyField("batching"));
  Result<BatchPolicy> p = FieldBatchPolicy(
      Parsed(spec, R"({"batching": {"count": 3, "byte_size": 10, "period": "1s"}})"), {"batching"});
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_EQ(p->Count, 3);
  EXPECT_EQ(p->ByteSize, 10);
  EXPECT_EQ(p->Period, "1s");
  EXPECT_FALSE(p->IsNoop());
  // With the block left out, `count` takes its default of 0 and no other limit is set, which makes
  // the policy a no-op.
  Result<BatchPolicy> none = FieldBatchPolicy(Parsed(spec, "{}"), {"batching"});
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->Count, 0);
  EXPECT_TRUE(none->IsNoop());
  // A processor that does not parse fails the read, naming its position.
  for (const char* procs : {R"([5])", R"([{"no_such_processor": {}}])"}) {
    SCOPED_TRACE(procs);
    Result<BatchPolicy> bad = FieldBatchPolicy(
        Parsed(spec, std::string(R"({"batching": {"count": 2, "processors": )") + procs + "}}"),
        {"batching"});
    // Both lists fail at their first entry, so the message starts with index 0: one holds a number
    // where a processor belongs, the other a processor name that is not known.
    ASSERT_FALSE(bad.ok());
    EXPECT_THAT(bad.error().message(), testing::StartsWith("value 0: "));
  }
  struct Case {
    BatchPolicy p;
    bool noop;
  };
  BatchPolicy one, two, period;
  // A count of 1 is still a no-op, as batches of one message group nothing. A count of 2 is not,
  // and neither is a period alone with the count left at 0.
  one.Count = 1;
  two.Count = 2;
  period.Period = "1s";
  for (const Case& c : {Case{one, true}, Case{two, false}, Case{period, false}}) {
    EXPECT_EQ(c.p.IsNoop(), c.noop) << c.p.Count << " " << c.p.Period;
  }

  ConfigSpec out;
  out.Field(NewOutputMaxInFlightField());
  Result<int> mif = FieldMaxInFlight(Parsed(out, "{}"));
  ASSERT_TRUE(mif.ok());
  EXPECT_EQ(*mif, 64);
}

// A written value keeps its sign and order beyond the range of int: a huge limit is the largest
// one, and a negative one stays negative, so that outputs refuse it.
TEST(MaxInFlightField, ValuesBeyondIntKeepTheirMeaning) {
  ConfigSpec out;
  out.Field(NewOutputMaxInFlightField());
  // The large values are chosen to expose a plain cut to 32 bits: 4294967296 is 2^32 and would
  // become 0, 4294967297 would become 1, and -4294967295 would also become 1, a limit that looks
  // valid. Clamping gives the nearest end of int instead, and 2147483647, the largest int, passes
  // unchanged.
  struct Case {
    const char* json;
    int want;
  } cases[] = {
      {R"({"max_in_flight": 5})", 5},
      {R"({"max_in_flight": 2147483647})", std::numeric_limits<int>::max()},
      {R"({"max_in_flight": 4294967296})", std::numeric_limits<int>::max()},
      {R"({"max_in_flight": 4294967297})", std::numeric_limits<int>::max()},
      {R"({"max_in_flight": -4294967295})", std::numeric_limits<int>::min()},
  };
  for (const Case& c : cases) {
    Result<int> got = FieldMaxInFlight(Parsed(out, c.json));
    ASSERT_TRUE(got.ok()) << c.json << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.json;
  }
}

// The block reads nothing while `enabled` is false unless asked to ignore it; with a root file it
// builds a context.
TEST(TLSField, TogglesAndBuildsSettings) {
  ConfigSpec spec;
  spec.Field(NewTLSToggledField("tls"));
  // `enabled` is left out and the file does not exist, so an attempt to load it would fail. The
  // toggled read succeeding shows that the file was not touched; FieldTLS on the same
  // configuration then fails and names the path.
  ParsedConfig off = Parsed(spec, R"({"tls": {"root_cas_file": "/nonexistent/ca.pem"}})");
  Result<ToggledTLS> skipped = FieldTLSToggled(off, {"tls"});
  ASSERT_TRUE(skipped.ok()) << skipped.error().message();
  EXPECT_FALSE(skipped->enabled);
  EXPECT_EQ(skipped->settings, nullptr);
  Result<TLSSettings> read = FieldTLS(off, {"tls"});
  ASSERT_FALSE(read.ok());
  EXPECT_NE(read.error().message().find("/nonexistent/ca.pem"), std::string::npos)
      << read.error().message();

  // A block that asks for nothing is no error: the result is ok and holds a null pointer, so
  // callers must check both.
  Result<TLSSettings> none = FieldTLS(Parsed(spec, R"({"tls": {}})"), {"tls"});
  ASSERT_TRUE(none.ok()) << none.error().message();
  EXPECT_EQ(*none, nullptr);

  // The directory goes before the settings are used: the file is read when they are parsed.
  std::optional<vt::core::testing::TempDir> dir;
  // Held in an optional so that reset() can delete the directory before the test ends.
  dir.emplace("vt_tls_field");
  const std::string ca = dir->File("ca.pem");
  // Makes a self-signed certificate to act as the root. This needs the openssl tool on the PATH;
  // `-nodes` leaves the key without a pass phrase, so the command does not stop to ask for one.
  const std::string cmd =
      "openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=test-ca -days 1 "
      "-keyout " +
      dir->File("ca.key") + " -out " + ca + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  Result<ToggledTLS> on = FieldTLSToggled(
      Parsed(spec, R"({"tls": {"enabled": true, "root_cas_file": ")" + ca + R"("}})"), {"tls"});
  // From here the certificate file is gone, so the settings can rest only on what was loaded
  // during the read.
  dir.reset();
  ASSERT_TRUE(on.ok()) << on.error().message();
  EXPECT_TRUE(on->enabled);
  EXPECT_NE(on->settings, nullptr);
}

}  // namespace
}  // namespace morva::pub::service
