/*
 * Tests the azblob driver at three levels. The string that shared-key signing covers and the
 * refusals of OpenDriver need no server; the error texts for a SAS client are checked against a
 * loopback server that drops its connections; the fixture tests talk to a local azurite process.
 * The fixture starts the peer before the test body, and that start also sets the process's Azure
 * credentials, which the store needs because the peer's bucket URL names the endpoint alone. Tests
 * then go through the store, or build a driver straight from a peer client where they need a SAS
 * token or raw list entries.
 */
#include <gtest/gtest.h>

#include "pkg/blob/access_check.h"
#include "pkg/blob/azblob/driver.h"
#include "pkg/blob/azurite_peer.h"
#include "pkg/blob/store.h"
#include "pkg/blob/test_util.h"
#include "pkg/xhttp/client.h"
#include "pkg/xhttp/test_util.h"

namespace vt::blob {
namespace {

using testing::NoopScope;
using testing::ReadAllOf;
using testing::TestCtx;

// Pins the exact text that gets signed, since one differing byte makes the signature useless. The
// four empty lines after the verb include the Content-Length slot: a length of "0" is signed as an
// empty line. The x-ms- names come out lower-cased and sorted, and the account name stands before
// a path that already begins with it, giving "/acct/acct/c/k%20x". Query names that differ in case
// alone fall together with their values sorted, so Prefix=b and prefix=a become "prefix:a,b".
TEST(AzblobSigning, SharedKeyStringToSign) {
  xhttp::Header h;
  h.Set("X-Ms-Date", "Mon, 01 Jan 2024 00:00:00 GMT");
  h.Set("X-Ms-Version", "2021-08-06");
  h.Set("X-Ms-Blob-Type", "BlockBlob");
  h.Set("Content-Length", "0");
  h.Set("Content-Type", "text/plain");
  std::vector<std::pair<std::string, std::string>> q = {
      {"restype", "container"}, {"comp", "list"}, {"Prefix", "b"}, {"prefix", "a"}};
  EXPECT_EQ(azblob::SharedKeyStringToSign("PUT", h, "acct", "/acct/c/k%20x", q),
            "PUT\n\n\n\n\ntext/plain\n\n\n\n\n\n\n"
            "x-ms-blob-type:BlockBlob\nx-ms-date:Mon, 01 Jan 2024 00:00:00 GMT\n"
            "x-ms-version:2021-08-06\n"
            "/acct/acct/c/k%20x\ncomp:list\nprefix:a,b\nrestype:container");
}

// The account is set and both credential variables are cleared, so the empty query can fail on
// nothing but the credentials. The second case lacks credentials too, yet must report the unknown
// argument.
TEST(AzblobOpen, Refusals) {
  setenv("AZURE_STORAGE_ACCOUNT", "acct", 1);
  unsetenv("AZURE_STORAGE_KEY");
  unsetenv("AZURE_STORAGE_SAS_TOKEN");
  struct Case {
    std::map<std::string, std::string> query;
    std::string want;
  };
  const Case cases[] = {
      {{}, "needs credentials"},
      {{{"colour", "blue"}}, "unknown query parameter"},
  };
  for (const auto& c : cases) {
    auto d = azblob::OpenDriver({"c", c.query});
    ASSERT_FALSE(d.ok());
    EXPECT_NE(d.error().message().find(c.want), std::string::npos) << d.error().message();
  }
  // A key that is present but cannot be decoded has to fail at open, not at the first request. It
  // is unset afterwards because the environment is shared by the whole test process.
  setenv("AZURE_STORAGE_KEY", "not base64!", 1);
  EXPECT_FALSE(azblob::OpenDriver({"c", {}}).ok());
  unsetenv("AZURE_STORAGE_KEY");
}

// A SAS token travels in the query of every request. A request that gets no answer (here the
// server hangs up on it) fails with an error that callers log; it must not carry the token's
// signature, which grants the token's access to whoever reads the log.
TEST(AzblobSAS, FailedRequestErrorsDoNotCarryTheSignature) {
  const std::string sig = "c2VjcmV0LXNpZ25hdHVyZS1ieXRlcw%3D%3D";
  // Reading the request head before closing means the client has already sent its URL, token
  // included, when the connection drops.
  xhttp::testing::LoopbackAcceptor hangs_up([&](int fd) {
    (void)hangs_up.ReadHead(fd);
    ::close(fd);
  });
  azblob::ClientOptions o;
  o.account = "acct";
  o.sas_token = "?sv=2020-12-06&sr=c&sp=racwdl&se=2030-01-01T00%3A00%3A00Z&sig=" + sig;
  o.endpoint = "http://127.0.0.1:" + std::to_string(hangs_up.port()) + "/acct";
  auto d = azblob::NewDriver(std::make_shared<azblob::Client>(o), "c");
  struct Case {
    const char* op;
    std::function<Error()> call;
  };
  // One entry for each kind of driver call. List itself returns no error, so its failure is taken
  // from the first Next.
  const Case cases[] = {
      {"upload", [&] { return d->Upload(TestCtx(), "dir/k", "value", {}); }},
      {"read", [&] { return d->NewRangeReader(TestCtx(), "dir/k", 2, 5).error(); }},
      {"attributes", [&] { return d->Attributes(TestCtx(), "dir/k").error(); }},
      {"delete", [&] { return d->Delete(TestCtx(), "dir/k"); }},
      {"list",
       [&] {
         return d->List({"dir/", ""})->Next(TestCtx()).error();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    Error err = c.call();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message().find(sig), std::string::npos) << err.message();
    // The address must survive in the message, so dropping the whole URL from the error would not
    // pass either.
    EXPECT_NE(err.message().find("127.0.0.1"), std::string::npos) << err.message();
  }
  // The cause stays attached: a call whose context ended is still seen as such.
  auto [ended, cancel] = core::WithCancel(TestCtx());
  cancel();
  Error err = d->Attributes(ended, "dir/k").error();
  EXPECT_TRUE(core::Is(err, core::ErrCanceled())) << err.message();
  EXPECT_EQ(err.message().find(sig), std::string::npos) << err.message();
}

// Each test gets a fresh peer with its own in-memory data. A fatal failure in SetUp keeps the test
// body from running, so the bodies may use peer_ without a null check.
class AzuriteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    peer_ = testing::AzuritePeer::Start();
    if (!peer_) GTEST_FAIL() << testing::AzuritePeer::MissingReason();
  }
  std::unique_ptr<testing::AzuritePeer> peer_;
};

TEST_F(AzuriteTest, AccessCheckPasses) {
  auto store = NewStore(NoopScope());
  ASSERT_FALSE(
      CheckBucketAccess(TestCtx(), *store, NoopScope(), peer_->BucketURL(), "vellumtide/vc"));
  // An immediate end of the listing shows that the access check left no object behind under its
  // permissions prefix.
  auto it = store->List(TestCtx(), peer_->BucketURL(), "vellumtide/vc/permissions/");
  ASSERT_TRUE(it.ok());
  EXPECT_TRUE(core::Is((*it)->Next(TestCtx()).error(), core::ErrEOF()));
}

TEST_F(AzuriteTest, LargeStreamedUploadInBlocksAndDelimiterListing) {
  auto store = NewStore(NoopScope());
  const std::string url = peer_->BucketURL();
  std::string data(9 * 1024 * 1024 + 5, 'x');
  // Changes a byte every 4093 positions so that the data is not uniform and misplaced content can
  // show up in the comparison.
  for (size_t i = 0; i < data.size(); i += 4093) data[i] = static_cast<char>(i);
  PutStreamOptions opts;
  opts.PartSizeHint = 1;  // 8 MiB parts: two blocks
  auto w = store->PutStream(TestCtx(), url, "d/big", opts);
  ASSERT_TRUE(w.ok());
  ASSERT_FALSE((*w)->Write(data.data(), data.size()).err);
  ASSERT_FALSE((*w)->Close());
  EXPECT_EQ(*store->GetBytes(TestCtx(), url, "d/big"), data);
  // A range that starts exactly at the object's end reads as empty and is not an error.
  EXPECT_EQ(*store->GetBytesRange(TestCtx(), url, "d/big", data.size(), 10), "");
  opts.Concurrency = 2;
  ASSERT_FALSE(store->PutBytes(TestCtx(), url, "d/sub/x", NewUnpooledBytes(data), opts));
  EXPECT_EQ(*store->GetBytes(TestCtx(), url, "d/sub/x"), data);
  // The four bytes straddle the 8 MiB part boundary, two on each side, so the read depends on the
  // blocks being joined in order.
  EXPECT_EQ(*store->GetBytesRange(TestCtx(), url, "d/sub/x", 8 * 1024 * 1024 - 2, 4),
            data.substr(8 * 1024 * 1024 - 2, 4));

  // Goes below the store to see is_dir. With delimiter "/", "d/sub/x" is reported as the directory
  // "d/sub/", while "d/big" has no further slash and stays an object.
  auto d = azblob::NewDriver(peer_->NewClient(), testing::AzuritePeer::kContainer);
  auto it = d->List({"d/", "/"});
  std::vector<std::pair<std::string, bool>> got;
  while (true) {
    auto e = it->Next(TestCtx());
    // Any error ends the loop, the end of the list included; a listing that broke off early would
    // fail the comparison below.
    if (!e.ok()) break;
    got.emplace_back(e->key, e->is_dir);
  }
  EXPECT_EQ(got, (std::vector<std::pair<std::string, bool>>{{"d/big", false}, {"d/sub/", true}}));
}

TEST_F(AzuriteTest, SASTokenAndSignedURL) {
  // The keyed client signs the token. The client built from that token gets no account key, so its
  // requests succeed on the token alone.
  auto keyed = peer_->NewClient();
  auto sas = keyed->ContainerSAS(testing::AzuritePeer::kContainer, "racwdl", std::chrono::hours(1));
  ASSERT_TRUE(sas.ok()) << sas.error().message();
  auto d = azblob::NewDriver(peer_->NewClient(*sas), testing::AzuritePeer::kContainer);
  ASSERT_FALSE(d->Upload(TestCtx(), "sas/obj", "hello", {}));
  auto r = d->NewRangeReader(TestCtx(), "sas/obj", 1, 3);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(ReadAllOf(**r), "ell");

  // A token that does not verify is refused.
  std::string bad = *sas;
  // Overwrites the first four characters after "sig=" and leaves the token's other fields and its
  // length as they were.
  bad.replace(bad.find("sig=") + 4, 4, "AAAA");
  auto refused = azblob::NewDriver(peer_->NewClient(bad), testing::AzuritePeer::kContainer);
  auto err = refused->Upload(TestCtx(), "sas/other", "x", {});
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("status 403"), std::string::npos) << err.message();

  auto store = NewStore(NoopScope());
  SignedURLOptions o;
  o.Method = "GET";
  o.Expiry = std::chrono::minutes(5);
  auto url = store->SignedURL(TestCtx(), peer_->BucketURL(), "sas/obj", o);
  ASSERT_TRUE(url.ok()) << url.error().message();
  // A plain HTTP client without Azure settings fetches the object, so the access has to come from
  // the URL itself.
  auto http = xhttp::NewDefaultClient();
  auto resp = core::RunSync(http->Get(TestCtx(), *url));
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(resp->status, 200) << resp->body;
  EXPECT_EQ(resp->body, "hello");
}

}  // namespace
}  // namespace vt::blob
