/*
 * Pins the exact bytes of the OAUTHBEARER first message and the handling of server answers,
 * driving each mechanism through Authenticate and then its session.
 */
#include "zolvane/pkg/sasl/oauth/oauth.h"

#include <gtest/gtest.h>

namespace zolvane::sasl::oauth {
namespace {

using vt::core::Context;
using vt::core::Result;
using vt::core::RunSync;

TEST(Oauth, InitialMessageBytes) {
  // The literals break after \x01 because a hex escape takes every hex digit that follows:
  // "\x01auth" would read the "a" as part of the number.
  struct {
    const char* name;
    Auth auth;
    std::string want;
  } cases[] = {
      {"token only",
       {"", "t", {}},
       "n,,\x01"
       "auth=Bearer t\x01\x01"},
      {"sorted extensions, empty key dropped, empty value kept",
       {"", "tok", {{"b", "2"}, {"a", "1"}, {"", "x"}, {"c", ""}}},
       "n,,\x01"
       "auth=Bearer tok\x01"
       "a=1\x01"
       "b=2\x01"
       "c=\x01\x01"},
      {"escaped identity",
       {"u,v", "t", {}},
       "n,a=u=2Cv,\x01"
       "auth=Bearer t\x01\x01"},
  };
  for (const auto& c : cases) {
    auto mech = c.auth.AsMechanism();
    EXPECT_EQ(mech->Name(), "OAUTHBEARER");
    Result<Start> start = RunSync(mech->Authenticate(Context::Background(), "h:1"));
    ASSERT_TRUE(start.ok()) << c.name;
    EXPECT_EQ(start->msg, c.want) << c.name;
  }
}

TEST(Oauth, ServerAnswers) {
  Result<Start> start =
      RunSync(Auth{"", "t", {}}.AsMechanism()->Authenticate(Context::Background(), "h:1"));
  ASSERT_TRUE(start.ok());
  Result<Step> ok = RunSync(start->session->Challenge(""));
  ASSERT_TRUE(ok.ok());
  EXPECT_TRUE(ok->done);
  // The session can be asked again after it reported done, since it looks only at the message it
  // is given.
  Result<Step> bad = RunSync(start->session->Challenge("{\"status\":\"invalid_token\"}"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "unexpected data in oauth response");

  // The token is checked in Authenticate, so the error appears before there is a session.
  Result<Start> empty = RunSync(Auth{}.AsMechanism()->Authenticate(Context::Background(), "h:1"));
  EXPECT_EQ(empty.error().message(), "OAUTHBEARER token must be non-empty");
  EXPECT_EQ((Auth{"", "secret-token", {}}.String()), "OAUTHBEARER");
}

}  // namespace
}  // namespace zolvane::sasl::oauth
