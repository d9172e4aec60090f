/*
 * Exercises the Cloud Storage driver through the generic store and directly, covering token reuse,
 * listing, signing and refused configurations. The tests that reach a bucket start their own
 * FakeGCS, which issues tokens, and point the code at it by the bucket URL or an endpoint option.
 * Credentials come either from GOOGLE_APPLICATION_CREDENTIALS, which is process-wide state shared
 * between tests, or from an account parsed out of the fake's file.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "pkg/blob/gcs/driver.h"
#include "pkg/blob/gcs/fake_gcs.h"
#include "pkg/blob/store.h"
#include "pkg/blob/test_util.h"

// Cloud Storage has no emulator here: these tests run against the in-memory fake of the JSON
// API in fake_gcs.h.

namespace vt::blob {
namespace {

using testing::NoopScope;
using testing::TestCtx;

TEST(GCS, OneTokenServesManyCallsAndListingPages) {
  testing::FakeGCS fake;
  setenv("GOOGLE_APPLICATION_CREDENTIALS", fake.CredentialsFile().c_str(), 1);
  auto store = NewStore(NoopScope());
  const std::string url = fake.BucketURL();
  for (const char* k : {"a/1", "a/2", "a/3", "a/d/x", "a/d/y", "b"}) {
    ASSERT_FALSE(store->PutBytes(TestCtx(), url, k, NewUnpooledBytes(k), {}));
  }
  auto it = store->List(TestCtx(), url, "a/");
  ASSERT_TRUE(it.ok());
  std::vector<std::string> keys;
  while (auto e = (*it)->Next(TestCtx())) keys.push_back(e->key);
  EXPECT_EQ(keys, (std::vector<std::string>{"a/1", "a/2", "a/3", "a/d/x", "a/d/y"}));
  // Six puts and the listing shared one token. The count is read before a second driver is opened
  // below.
  EXPECT_EQ(fake.TokensIssued(), 1);

  auto d = gcs::OpenDriver({testing::FakeGCS::kBucket, {{"endpoint", fake.Endpoint()}}});
  ASSERT_TRUE(d.ok()) << d.error().message();
  auto li = (*d)->List({"a/", "/"});
  std::vector<std::pair<std::string, bool>> got;
  while (auto e = li->Next(TestCtx())) got.emplace_back(e->key, e->is_dir);
  // With the delimiter "/", a/d/x and a/d/y fold into the single directory entry a/d/, while "b"
  // lies outside the prefix.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, bool>>{
                     {"a/1", false}, {"a/2", false}, {"a/3", false}, {"a/d/", true}}));
  auto attrs = store->Attributes(TestCtx(), url, "b");
  ASSERT_TRUE(attrs.ok());
  EXPECT_EQ(attrs->md5, MD5Digest("b"));
}

// A listing page whose next token is the one it was asked with would list that page for ever.
TEST(GCS, ListingFailsWhenItsTokenDoesNotAdvance) {
  testing::FakeGCS fake;  // issues the tokens
  std::atomic<int> pages{0};
  xhttp::testing::TestServer stuck;
  stuck.mux().Handle(
      "/storage/v1/b/",
      [&](const core::Context&, const xhttp::Request&) -> core::Task<xhttp::Response> {
        // The request's page token is ignored, so each answer is the same page and names t1 as the
        // next.
        ++pages;
        xhttp::Response r = xhttp::TextResponse(
            200, R"({"items":[{"name":"a/1","size":"1"}],"nextPageToken":"t1"})");
        r.header.Set("Content-Type", "application/json");
        co_return r;
      });
  stuck.Start();
  gcs::ClientOptions o;
  // Storage calls go to the stuck server, while the account still comes from the fake.
  o.endpoint = stuck.URL("");
  std::ifstream in(fake.CredentialsFile());
  std::stringstream ss;
  ss << in.rdbuf();
  o.account = *gcs::ParseServiceAccount(ss.str());
  auto d = gcs::NewDriver(std::make_shared<gcs::Client>(o), testing::FakeGCS::kBucket);
  auto it = d->List({"a/", ""});
  int listed = 0;
  Error err;
  // The bound ends the test even if the driver keeps following the repeated token.
  while (listed < 10) {
    auto e = it->Next(TestCtx());
    if (!e.ok()) {
      err = e.error();
      break;
    }
    ++listed;
  }
  ASSERT_TRUE(err) << "listed " << listed << " keys without end";
  // An end of input here would pass off a broken listing as a complete one.
  EXPECT_FALSE(core::Is(err, core::ErrEOF())) << err.message();
  EXPECT_NE(err.message().find("page token"), std::string::npos) << err.message();
  // The first page yields a/1 and t1. The second, asked for with t1, names t1 again and fails
  // before its key is handed out: one key, two requests.
  EXPECT_EQ(listed, 1);
  EXPECT_EQ(pages.load(), 2);
}

TEST(GCS, AssertionSignedWithAnotherKeyIsRefused) {
  // Each fake has its own key: the account is taken from one and presented to the other.
  testing::FakeGCS fake, other;
  gcs::ClientOptions o;
  o.endpoint = fake.Endpoint();
  std::ifstream in(other.CredentialsFile());
  std::stringstream ss;
  ss << in.rdbuf();
  o.account = *gcs::ParseServiceAccount(ss.str());
  o.account.token_uri = fake.Endpoint() + "/token";  // the right endpoint, the wrong key
  auto d = gcs::NewDriver(std::make_shared<gcs::Client>(o), testing::FakeGCS::kBucket);
  Error err = d->Upload(TestCtx(), "k", "v", {});
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("fetching an access token: status 400"), std::string::npos)
      << err.message();
  EXPECT_EQ(fake.TokensIssued(), 0);
}

TEST(GCS, SignedURLVerifies) {
  testing::FakeGCS fake;
  // The variable outlives a test, so the final 1 is needed to replace a path set by an earlier
  // one.
  setenv("GOOGLE_APPLICATION_CREDENTIALS", fake.CredentialsFile().c_str(), 1);
  auto store = NewStore(NoopScope());
  SignedURLOptions o;
  o.Method = "GET";
  o.Expiry = std::chrono::minutes(10);
  auto url = store->SignedURL(TestCtx(), fake.BucketURL(), "dir/a b", o);
  ASSERT_TRUE(url.ok()) << url.error().message();
  // The slash in the key stays a path separator, while the space is escaped as %20.
  EXPECT_NE(url->find("/vt-test/dir/a%20b?X-Goog-Algorithm=GOOG4-RSA-SHA256"), std::string::npos)
      << *url;
  EXPECT_NE(url->find("X-Goog-Expires=600"), std::string::npos);
  EXPECT_TRUE(fake.VerifySignedURL("GET", *url));
  // The method is part of what is signed, so a URL for GET does not verify for PUT.
  EXPECT_FALSE(fake.VerifySignedURL("PUT", *url));
  // Eight days is 691200 seconds, past the 604800 (seven days) that V4 signing allows.
  o.Expiry = std::chrono::hours(24 * 8);
  EXPECT_FALSE(store->SignedURL(TestCtx(), fake.BucketURL(), "k", o).ok());
}

TEST(GCS, OpenRefusals) {
  // Clears what earlier tests in this process may have set, or the open could find credentials.
  unsetenv("GOOGLE_APPLICATION_CREDENTIALS");
  auto d = gcs::OpenDriver({"b", {}});
  ASSERT_FALSE(d.ok());
  EXPECT_NE(d.error().message().find("GOOGLE_APPLICATION_CREDENTIALS"), std::string::npos);
  EXPECT_FALSE(gcs::OpenDriver({"b", {{"colour", "blue"}}}).ok());
  EXPECT_FALSE(gcs::ParseServiceAccount(R"({"type":"authorized_user"})").ok());
}

}  // namespace
}  // namespace vt::blob
