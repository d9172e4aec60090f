// The client's URI: the time-out defaults beneath the URL's options, and the credential of the
// username and password fields in place of the URL's only when both are set.

#include "morva/internal/impl/mongodb/client.h"

#include <gtest/gtest.h>

#include <string>

namespace morva::impl::mongodb {
namespace {

// The settings are filled in order: url, username, password, database, clients. Each lookup falls
// back to 0, so reading 30000 or 10000 shows that clientURI wrote the default itself.
TEST(ClientURI, TimeOutDefaultsYieldToTheURL) {
  vt::core::Result<URI> u = clientURI({"mongodb://h:1/?connectTimeoutMS=2500", "", "", "db", 1});
  ASSERT_TRUE(u.ok()) << u.error().message();
  EXPECT_EQ(mongoc_uri_get_option_as_int32(u->get(), MONGOC_URI_CONNECTTIMEOUTMS, 0), 2500);
  EXPECT_EQ(mongoc_uri_get_option_as_int32(u->get(), MONGOC_URI_SOCKETTIMEOUTMS, 0), 30000);
  EXPECT_EQ(mongoc_uri_get_option_as_int32(u->get(), MONGOC_URI_SERVERSELECTIONTIMEOUTMS, 0),
            30000);
  // Without the option in the URL the connect time-out is 10000, so the 2500 above came from the
  // URL.
  u = clientURI({"mongodb://h:1/", "", "", "db", 1});
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(mongoc_uri_get_option_as_int32(u->get(), MONGOC_URI_CONNECTTIMEOUTMS, 0), 10000);
}

TEST(ClientURI, CredentialFields) {
  struct tc {
    std::string url, user, password;
    const char* wantUser;
    const char* wantMechanism;  // null for none
    const char* wantSource;
  };
  // Two hosts, a credential, a mechanism and a source, so that a replaced credential has something
  // to leave behind in each place.
  const std::string url = "mongodb://u1:p1@h:1,g:2/?authMechanism=PLAIN&authSource=ext&appname=a";
  // With u2 and p2 both set, PLAIN and ext go along with u1, and the source falls back to "admin",
  // not to the configured "db". With one of them empty, u1, PLAIN and ext all stay. The fourth URL
  // separates its options with a semicolon, and its authSource must go too.
  const tc cases[] = {
      {url, "u2", "p2", "u2", nullptr, "admin"},
      {url, "u2", "", "u1", "PLAIN", "ext"},
      {url, "", "p2", "u1", "PLAIN", "ext"},
      {"mongodb://h:1/?authSource=ext;appname=a", "u2", "p2", "u2", nullptr, "admin"},
      {"mongodb://h:1/?appname=a", "u2", "p2", "u2", nullptr, "admin"},
  };
  for (const tc& c : cases) {
    vt::core::Result<URI> u = clientURI({c.url, c.user, c.password, "db", 1});
    ASSERT_TRUE(u.ok()) << c.url << ": " << u.error().message();
    EXPECT_STREQ(mongoc_uri_get_username(u->get()), c.wantUser) << c.url;
    const char* mech = mongoc_uri_get_auth_mechanism(u->get());
    if (c.wantMechanism) {
      EXPECT_STREQ(mech, c.wantMechanism) << c.url;
    } else {
      EXPECT_EQ(mech, nullptr) << c.url;
    }
    EXPECT_STREQ(mongoc_uri_get_auth_source(u->get()), c.wantSource) << c.url;
    // Dropping the URL's credential must not take unrelated options with it.
    EXPECT_STREQ(mongoc_uri_get_appname(u->get()), "a") << c.url;
  }
}

}  // namespace
}  // namespace morva::impl::mongodb
