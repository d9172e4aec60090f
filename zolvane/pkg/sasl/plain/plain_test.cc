/*
 * Checks the PLAIN message bytes, the refusal of incomplete credentials, the passing on of
 * callback errors, and that printing shows only the mechanism's name.
 */
#include "zolvane/pkg/sasl/plain/plain.h"

#include <gtest/gtest.h>

namespace zolvane::sasl::plain {
namespace {

using vt::core::Context;
using vt::core::Result;
using vt::core::RunSync;

Result<Start> Open(const std::shared_ptr<const Mechanism>& m) {
  return RunSync(m->Authenticate(Context::Background(), "broker:9092"));
}

TEST(Plain, FirstMessageBytes) {
  // The lengths are explicit because building a string from a plain literal stops at the first
  // zero byte. For "admin", "u" and "p" the length is 5 + 1 + 1 + 1 + 1 = 9.
  struct {
    Auth auth;
    std::string want;
  } cases[] = {
      {{"", "user", "pass"}, std::string("\0user\0pass", 10)},
      {{"admin", "u", "p"}, std::string("admin\0u\0p", 9)},
  };
  for (const auto& c : cases) {
    auto mech = c.auth.AsMechanism();
    EXPECT_EQ(mech->Name(), "PLAIN");
    Result<Start> start = Open(mech);
    ASSERT_TRUE(start.ok()) << start.error().message();
    EXPECT_EQ(start->msg, c.want);
    // One server answer ends the exchange, whatever it holds.
    Result<Step> step = RunSync(start->session->Challenge("anything"));
    ASSERT_TRUE(step.ok());
    EXPECT_TRUE(step->done);
    EXPECT_TRUE(step->msg.empty());
  }
}

TEST(Plain, ErrorsAndCallback) {
  for (Auth a : {Auth{"", "", "p"}, Auth{"", "u", ""}}) {
    Result<Start> start = Open(a.AsMechanism());
    ASSERT_FALSE(start.ok());
    EXPECT_EQ(start.error().message(), "PLAIN user and pass must be non-empty");
  }
  vt::core::Error refused("no credentials today");
  Result<Start> failed = Open(Plain([&](const Context&) -> Result<Auth> { return refused; }));
  // Compared with SameAs, not by text: the callback's own error must come through.
  EXPECT_TRUE(failed.error().SameAs(refused));

  int calls = 0;
  // The counter is captured by reference and ends up in the user name, so reusing earlier
  // credentials would give "u1" twice.
  auto mech = Plain([&](const Context&) -> Result<Auth> {
    ++calls;
    return Auth{"", "u" + std::to_string(calls), "p"};
  });
  EXPECT_EQ(Open(mech)->msg, std::string("\0u1\0p", 5));
  EXPECT_EQ(Open(mech)->msg, std::string("\0u2\0p", 5));  // fresh credentials per exchange
}

TEST(Plain, PrintsNoSecret) {
  Auth a{"", "alice", "s3cret"};
  EXPECT_EQ(a.String(), "PLAIN");
  EXPECT_EQ(a.AsMechanism()->String(), "PLAIN");
}

}  // namespace
}  // namespace zolvane::sasl::plain
