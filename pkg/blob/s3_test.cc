// The S3 client against the s3rver peer and the AWS SDK for JavaScript (npm), and its pure
// parts (signing, answers, credentials) on their own.

#include <gtest/gtest.h>
#include <stdio.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/json.hpp>
#include <cstring>
#include <fstream>

#include "kafkaproto/testing/alloc_tracker.h"
#include "pkg/blob/access_check.h"
#include "pkg/blob/bucket_url.h"
#include "pkg/blob/reset_proxy.h"
#include "pkg/blob/s3/client.h"
#include "pkg/blob/s3/credentials.h"
#include "pkg/blob/s3/sigv4.h"
#include "pkg/blob/s3/sts.h"
#include "pkg/blob/s3_driver.h"
#include "pkg/blob/s3_test_peer.h"
#include "pkg/blob/store.h"
#include "pkg/blob/test_util.h"
#include "pkg/core/sprintf.h"
#include "pkg/core/system_error.h"
#include "pkg/instrumentation/test_util.h"
#include "pkg/xhttp/test_util.h"

namespace vt::blob {
namespace {

using testing::NoopScope;
using testing::S3TestPeer;
using testing::TestCtx;
using xhttp::testing::Await;

// Runs a node script with the peers' modules on its path; returns its standard output.
std::string RunNode(const std::string& node_modules, const std::string& script,
                    const std::string& input) {
  // The script and its input go in as files, so neither has to survive shell quoting. The script
  // finds the input's path in process.argv[2].
  testing::TempDir dir;
  std::string js = dir.path() + "/script.js", in = dir.path() + "/input.json";
  // Both streams are temporaries destroyed at the end of their statement, which flushes and closes
  // the files before node starts.
  std::ofstream(js) << script;
  std::ofstream(in) << input;
  // Standard error is dropped, so the result holds only what the script prints. The scripts print
  // their own failures as "ERROR ..." on standard output, where the caller's JSON parse fails and
  // the assertion shows the text.
  std::string cmd = "NODE_PATH='" + node_modules + "' node '" + js + "' '" + in + "' 2>/dev/null";
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  // An empty result is no JSON either, so a failed start is reported by the callers' parse check.
  if (!p) return "";
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// Returns the node_modules directory when the peer's script, the named module and a node binary
// are all found, and an empty string otherwise. The callers assert that the result is not empty,
// so a missing tool fails the test and does not skip it.
std::string NodeModulesWith(const char* module) {
  std::string script = S3TestPeer::FindScript();
  if (script.empty()) return "";
  std::string nm = S3TestPeer::NodeDir(script);
  return std::filesystem::exists(nm + "/" + module) && system("command -v node >/dev/null") == 0
             ? nm
             : "";
}

// Signatures depend on the time, so both signers must be given the same one: these are the seconds
// sent to the script as "time".
core::WallTime FixedTime() {
  return core::WallTime(std::chrono::seconds(1440938160));  // 2015-08-30T12:36:00Z
}

// Prints a JSON array with one entry per case, in input order: the bare signature for a presigned
// case, the whole Authorization header for the others. The path arrives percent-encoded, so
// uriEscapePath is off to keep it from being escaped twice. Sha256 is the hash class the signer
// expects; given a secret it computes an HMAC.
const char* kSignScript = R"JS(
const fs = require('fs');
const crypto = require('crypto');
const { SignatureV4 } = require('@aws-sdk/signature-v4');
class Sha256 {
  constructor(secret) { this.h = secret ? crypto.createHmac('sha256', secret) : crypto.createHash('sha256'); }
  update(d) { this.h.update(typeof d === 'string' ? Buffer.from(d) : Buffer.from(d)); }
  async digest() { return new Uint8Array(this.h.digest()); }
}
(async () => {
  const cases = JSON.parse(fs.readFileSync(process.argv[2]));
  const out = [];
  for (const c of cases) {
    const signer = new SignatureV4({
      credentials: { accessKeyId: c.ak, secretAccessKey: c.sk, sessionToken: c.token || undefined },
      region: c.region, service: c.service, sha256: Sha256, uriEscapePath: false,
      applyChecksum: c.service === 's3' });
    const req = { method: c.method, protocol: 'http:', hostname: c.host, path: c.path,
                  query: c.query, headers: c.headers, body: c.body };
    const date = new Date(c.time * 1000);
    if (c.presign) {
      // As S3 presigns: the payload is not signed, and the header saying so is neither signed
      // nor moved into the query.
      req.headers['x-amz-content-sha256'] = 'UNSIGNED-PAYLOAD';
      const skip = new Set(['x-amz-content-sha256']);
      const r = await signer.presign(req, { signingDate: date, expiresIn: c.expires,
                                            unsignableHeaders: skip, unhoistableHeaders: skip });
      out.push(r.query['X-Amz-Signature']);
    } else {
      const r = await signer.sign(req, { signingDate: date });
      out.push(r.headers['authorization']);
    }
  }
  console.log(JSON.stringify(out));
})().catch(e => { console.log('ERROR ' + e); });
)JS";

// Signs each request with this client and with the SDK and compares the texts. For unpresigned
// cases the whole Authorization header is compared, so the credential scope and the list of signed
// headers must agree as well as the signature.
TEST(SigV4, MatchesTheAWSSDKForJavaScript) {
  std::string nm = NodeModulesWith("@aws-sdk/signature-v4");
  ASSERT_FALSE(nm.empty()) << "@aws-sdk/signature-v4 (npm) and node are needed";
  // The cases below are filled in by position, so the order of these members matters. An empty
  // token means credentials without a session.
  struct Case {
    std::string method, path, service, token, body;
    std::vector<std::pair<std::string, std::string>> query, headers;
    bool presign = false;
  };
  std::vector<Case> cases;
  cases.push_back({"GET", "/bucket/key.bin", "s3", "", "", {}, {}});
  // The path holds escapes that must be signed as they stand, and the metadata value has outer and
  // repeated blanks, which signing trims and folds to "a b".
  cases.push_back(
      {"PUT",
       "/bucket/dir/a%20b%2Bc%C3%A9",
       "s3",
       "",
       "payload bytes",
       {},
       {{"Content-Type", "application/octet-stream"}, {"X-Amz-Meta-Owner", "  a   b "}}});
  // A query parameter without a value is still signed, as "uploads=".
  cases.push_back({"POST", "/bucket/k", "s3", "", "", {{"uploads", ""}}, {}});
  // Slash, blank, plus and equals sign in query values must be percent-encoded in the signed form;
  // a raw "+" or "/" would change the signature.
  cases.push_back(
      {"GET",
       "/bucket/",
       "s3",
       "",
       "",
       {{"list-type", "2"}, {"prefix", "vellumtide/vci x/"}, {"continuation-token", "a+b/c="}},
       {}});
  // A session token is sent as a header of its own and signed with the rest, as is the Range
  // header.
  cases.push_back(
      {"GET", "/bucket/k", "s3", "session-token/123", "", {}, {{"Range", "bytes=10-99"}}});
  // STS is signed under another service name and without the payload hash header that S3 requests
  // carry.
  cases.push_back({"POST",
                   "/",
                   "sts",
                   "",
                   "Action=AssumeRole&Version=2011-06-15",
                   {},
                   {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}}});
  cases.push_back({"GET", "/bucket/presigned%20key", "s3", "tok", "", {}, {}, true});

  boost::json::array in;
  std::vector<std::string> mine;
  s3::Credentials creds;
  creds.access_key_id = "AKIDEXAMPLE";
  creds.secret_access_key = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
  // Each case is built twice from the same values: as a SigningRequest for this client and as a
  // JSON object for the script. A value put into only one of them shows up as a signature
  // mismatch.
  for (const auto& c : cases) {
    s3::Credentials cr = creds;
    cr.session_token = c.token;
    s3::SigningRequest r;
    r.method = c.method;
    r.host = "127.0.0.1:9000";
    r.escaped_path = c.path;
    r.query = c.query;
    for (const auto& [k, v] : c.headers) r.header.Set(k, v);
    r.payload_hash = s3::HexSHA256(c.body);

    boost::json::object o;
    o["ak"] = cr.access_key_id;
    o["sk"] = cr.secret_access_key;
    o["token"] = cr.session_token;
    o["region"] = "us-east-1";
    o["service"] = c.service;
    o["method"] = c.method;
    o["host"] = r.host;
    o["path"] = c.path;
    o["body"] = c.body;
    o["time"] = 1440938160;
    o["presign"] = c.presign;
    o["expires"] = 900;
    boost::json::object q, h;
    for (const auto& [k, v] : c.query) q[k] = v;
    // The script signs just the headers it is handed, so the host has to be listed among them.
    h["host"] = r.host;
    for (const auto& [k, v] : c.headers) h[k] = v;
    if (c.presign) {
      std::string qs = s3::PresignQuery(r, cr, "us-east-1", "s3", FixedTime(), 900);
      // The signature starts after "X-Amz-Signature=", which is 16 characters long. If it is the
      // last parameter, find returns npos and the oversized count makes substr run to the end of
      // the string.
      size_t at = qs.find("X-Amz-Signature=") + 16;
      mine.push_back(qs.substr(at, qs.find('&', at) - at));
    } else {
      // For S3 the payload hash is itself a signed header. Adding it for the STS case would put a
      // name into the script's SignedHeaders that belongs to S3 requests only.
      if (c.service == "s3") h["x-amz-content-sha256"] = r.payload_hash;
      // The result is left in the request's own header, from which the next line takes it.
      s3::SignRequest(r, cr, "us-east-1", c.service, FixedTime());
      mine.push_back(r.header.Get("Authorization"));
    }
    o["query"] = q;
    o["headers"] = h;
    in.push_back(o);
  }
  std::string out = RunNode(nm, kSignScript, boost::json::serialize(in));
  // The overload with an error code does not throw, so output that is no JSON ends in an assertion
  // showing what the script printed.
  boost::system::error_code ec;
  auto theirs = boost::json::parse(out, ec);
  ASSERT_FALSE(ec) << out;
  // The loop below indexes both lists together, so a differing length has to end the test first.
  ASSERT_EQ(theirs.as_array().size(), mine.size());
  for (size_t i = 0; i < mine.size(); ++i) {
    EXPECT_EQ(mine[i], std::string(theirs.as_array()[i].as_string())) << "case " << i;
  }
}

TEST(S3Answers, ListPageAndErrors) {
  // Two Contents and one CommonPrefixes make three entries, the prefix coming last as a directory.
  auto page = s3::ParseListPage(
      "<ListBucketResult><IsTruncated>true</IsTruncated><NextContinuationToken>t2"
      "</NextContinuationToken><Contents><Key>a/1</Key><Size>12</Size><LastModified>"
      "2024-01-02T03:04:05.000Z</LastModified><ETag>\"0123456789abcdef0123456789abcdef\"</ETag>"
      "</Contents><Contents><Key>a/2</Key><Size>3</Size><ETag>\"abc-2\"</ETag></Contents>"
      "<CommonPrefixes><Prefix>a/sub/</Prefix></CommonPrefixes></ListBucketResult>");
  ASSERT_TRUE(page.ok()) << page.error().message();
  ASSERT_EQ(page->entries.size(), 3u);
  EXPECT_EQ(page->entries[0].key, "a/1");
  EXPECT_EQ(page->entries[0].size, 12);
  // The 32 hex digits between the ETag's quotes are decoded to 16 raw bytes.
  EXPECT_EQ(page->entries[0].md5.size(), 16u);
  EXPECT_EQ(page->entries[1].md5, "");  // a multipart ETag is no digest
  EXPECT_TRUE(page->entries[2].is_dir);
  EXPECT_EQ(page->next_token, "t2");
  // A page that says more follows but gives no token cannot be continued. Taking it as the last
  // page would silently shorten the listing, so it is an error.
  EXPECT_FALSE(s3::ParseListPage("<ListBucketResult><IsTruncated>true</IsTruncated>"
                                 "</ListBucketResult>")
                   .ok());
  EXPECT_FALSE(s3::ParseListPage("not xml <<").ok());

  xhttp::Response resp;
  resp.status = 404;
  resp.body = "<Error><Code>NoSuchKey</Code><Message>gone</Message></Error>";
  Error nf = s3::ErrorFromResponse("GetObject", "k", resp);
  // The error must serve both uses: callers match it with core::Is, while its text keeps the
  // operation, key, status, code and message.
  EXPECT_TRUE(core::Is(nf, ErrNotFound()));
  EXPECT_EQ(nf.message(), "s3: GetObject \"k\": status 404 NoSuchKey: gone");
  resp.status = 503;
  resp.body = "<Error><Code>SlowDown</Code></Error>";
  Error slow = s3::ErrorFromResponse("PutObject", "k", resp);
  // A throttled request must not pass for a missing object, since a caller may take "not found" as
  // a normal answer.
  EXPECT_FALSE(core::Is(slow, ErrNotFound()));
  EXPECT_TRUE(instrumentation::IsThrottlingError(slow));
}

// Every test gets its own peer, a store that logs nowhere and a URL that reaches the peer
// directly. Tests that need to watch or alter traffic put a proxy in between and keep url_ or
// peer_->BucketURL() for looking at what the peer really holds.
class S3PeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    peer_ = S3TestPeer::Start();
    // A missing peer is a failure: scripts/setup installs it.
    if (!peer_) GTEST_FAIL() << S3TestPeer::MissingReason();
    // GTEST_FAIL returns from SetUp and the test body is then not run, so from here on peer_ is
    // set.
    store_ = NewStore(NoopScope());
    url_ = peer_->BucketURL();
  }
  std::unique_ptr<S3TestPeer> peer_;
  StorePtr store_;
  std::string url_;
};

// Makes n reproducible bytes from a linear congruential generator: the same seed gives the same
// bytes. With seed 7 the first state is 7 * 1664525 + 1013904223 = 1025555898, whose top byte is
// 0x3D. Data without a short period lets a comparison catch a part that was lost, repeated or put
// in the wrong place.
std::string Pattern(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  uint32_t x = seed;
  for (size_t i = 0; i < n; ++i) {
    // Unsigned arithmetic wraps modulo 2^32, which the generator relies on.
    x = x * 1664525u + 1013904223u;
    // The top byte is used because the low bits of such a generator repeat quickly; the lowest
    // byte has a period of 256.
    s[i] = static_cast<char>(x >> 24);
  }
  return s;
}

// Fetches each key with the SDK's own client and prints a JSON object from key to the hex SHA-256
// of the bytes. Digests keep the output small for objects of many megabytes.
const char* kReadBackScript = R"JS(
const fs = require('fs');
const crypto = require('crypto');
const { S3Client, GetObjectCommand } = require('@aws-sdk/client-s3');
(async () => {
  const c = JSON.parse(fs.readFileSync(process.argv[2]));
  const s3 = new S3Client({ region: 'us-east-1', endpoint: c.endpoint, forcePathStyle: true,
    credentials: { accessKeyId: 'S3RVER', secretAccessKey: 'S3RVER' } });
  const out = {};
  for (const key of c.keys) {
    const r = await s3.send(new GetObjectCommand({ Bucket: c.bucket, Key: key }));
    const bytes = Buffer.from(await r.Body.transformToByteArray());
    out[key] = crypto.createHash('sha256').update(bytes).digest('hex');
  }
  console.log(JSON.stringify(out));
})().catch(e => { console.log('ERROR ' + e); });
)JS";

// Forwards every request to the peer and notes its method and query; `intercept` may answer a
// request itself instead.
class RecordingProxy {
 public:
  using Intercept = std::function<std::optional<xhttp::Response>(const xhttp::Request&)>;
  // Registers one handler for "/" that notes the request, offers it to the intercept and otherwise
  // passes it on. The server is started last, when the handler is in place.
  explicit RecordingProxy(std::string target, Intercept intercept = {})
      : target_(std::move(target)), intercept_(std::move(intercept)) {
    server_.mux().Handle(
        "/",
        [this](const core::Context& ctx, const xhttp::Request& req) -> core::Task<xhttp::Response> {
          {
            // The lock has a block of its own so that it is released before the co_await below; a
            // coroutine may resume on another thread, and a std::mutex must be unlocked by the
            // thread that locked it.
            std::lock_guard<std::mutex> l(mu_);
            // Keeps the method and the query up to its first "=": "partNumber=2&uploadId=x" sent
            // with PUT becomes "PUT ?partNumber", and a request without a query becomes "PUT ?".
            // This happens before the intercept runs, so requests it answers are counted too.
            seen_.push_back(req.method + " ?" + req.raw_query.substr(0, req.raw_query.find('=')));
          }
          if (intercept_) {
            // An empty optional means the intercept leaves the request to the peer.
            if (std::optional<xhttp::Response> own = intercept_(req)) co_return std::move(*own);
          }
          xhttp::Request fwd;
          fwd.method = req.method;
          fwd.url = target_ + req.target;
          fwd.header = req.header;
          // The Host header names the proxy, whereas the request now goes to the peer.
          fwd.header.Del("Host");
          fwd.body = req.body;
          auto resp = co_await client_->Do(ctx, std::move(fwd));
          // A failure to reach the peer becomes a 502 carrying the client's error text, so it can
          // be told from an answer of the peer.
          if (!resp.ok()) co_return xhttp::TextResponse(502, resp.error().message());
          co_return std::move(*resp);
        });
    server_.Start();
  }
  std::string Endpoint() { return server_.URL(""); }
  // Returns a copy taken under the lock, because handlers may still be adding entries.
  std::vector<std::string> Seen() {
    std::lock_guard<std::mutex> l(mu_);
    return seen_;
  }
  // Compares whole entries, not prefixes: "PUT ?" counts single-request uploads and leaves out
  // "PUT ?partNumber".
  size_t Count(const std::string& what) {
    auto s = Seen();
    return static_cast<size_t>(std::count(s.begin(), s.end(), what));
  }

 private:
  std::string target_;
  Intercept intercept_;
  std::shared_ptr<xhttp::Client> client_ = xhttp::NewDefaultClient();
  std::mutex mu_;
  std::vector<std::string> seen_;
  // Declared last, so it is destroyed first, while the target, intercept, client, lock and list
  // used by its handler still exist.
  xhttp::testing::TestServer server_;
};

// Uploads through the proxy to count requests, reads ranges back through the store, and finally
// lets the SDK fetch the objects, so that an error made alike in this client's writing and reading
// would still show.
TEST_F(S3PeerTest, MultipartPutRangesAndReadBackBySDK) {
  RecordingProxy proxy(peer_->Endpoint());
  url_ = std::string("s3://") + S3TestPeer::kBucket + "?endpoint=" + QueryEscape(proxy.Endpoint()) +
         "&s3ForcePathStyle=true&region=us-east-1";
  // 20 MiB in parts of 8 MiB gives 8 + 8 + 4, hence the three part requests expected below.
  const std::string big = Pattern(20 * 1024 * 1024, 7);
  PutStreamOptions opts;
  opts.PartSizeHint = 8 * 1024 * 1024;
  opts.Concurrency = 3;
  ASSERT_FALSE(store_->PutBytes(TestCtx(), url_, "seg/big.bin", NewUnpooledBytes(big), opts));
  // Sizes are read straight from the peer: the proxy does not keep a HEAD answer's length.
  auto attrs = store_->Attributes(TestCtx(), peer_->BucketURL(), "seg/big.bin");
  ASSERT_TRUE(attrs.ok()) << attrs.error().message();
  EXPECT_EQ(attrs->size, static_cast<int64_t>(big.size()));
  EXPECT_EQ(proxy.Count("POST ?uploads"), 1u);
  EXPECT_EQ(proxy.Count("PUT ?partNumber"), 3u);
  EXPECT_EQ(proxy.Count("POST ?uploadId"), 1u);
  EXPECT_EQ(proxy.Count("PUT ?"), 0u);  // no single-request upload  // three parts

  // A streamed upload of 12 MiB goes out in 8 MiB parts.
  const std::string streamed = Pattern(12 * 1024 * 1024 + 3, 9);
  auto w = store_->PutStream(TestCtx(), url_, "seg/streamed.bin", opts);
  ASSERT_TRUE(w.ok());
  // Pieces of 100000 bytes do not line up with the 8 MiB parts, so the writer has to carry bytes
  // over from one Write to the next part. The last piece is cut to the 82915 bytes that remain.
  for (size_t off = 0; off < streamed.size(); off += 100000) {
    ASSERT_FALSE(
        (*w)->Write(streamed.data() + off, std::min<size_t>(100000, streamed.size() - off)).err);
  }
  // The last part and the completion are sent by Close, so its error decides whether the object
  // was written.
  ASSERT_FALSE((*w)->Close());
  // The counts run on from the first upload: 3 parts there and 2 here, the second holding 4 MiB +
  // 3 bytes.
  EXPECT_EQ(proxy.Count("PUT ?partNumber"), 5u);  // 8 MiB + the rest
  EXPECT_EQ(proxy.Count("POST ?uploadId"), 2u);

  // The range straddles the first part boundary: 10 bytes from the end of part 1 and 90 from the
  // start of part 2.
  auto range = store_->GetBytesRange(TestCtx(), url_, "seg/big.bin", 8 * 1024 * 1024 - 10, 100);
  ASSERT_TRUE(range.ok()) << range.error().message();
  EXPECT_EQ(*range, big.substr(8 * 1024 * 1024 - 10, 100));
  auto s = store_->GetStreamRange(TestCtx(), url_, "seg/streamed.bin", 5, 1 << 20);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(testing::ReadAllOf(**s), streamed.substr(5, 1 << 20));

  std::string nm = NodeModulesWith("@aws-sdk/client-s3");
  ASSERT_FALSE(nm.empty()) << "@aws-sdk/client-s3 (npm) is needed";
  boost::json::object in;
  // The SDK talks to the peer directly, so the proxy has no influence on this check.
  in["endpoint"] = peer_->Endpoint();
  in["bucket"] = S3TestPeer::kBucket;
  in["keys"] = boost::json::array{"seg/big.bin", "seg/streamed.bin"};
  std::string out = RunNode(nm, kReadBackScript, boost::json::serialize(in));
  boost::system::error_code ec;
  auto v = boost::json::parse(out, ec);
  ASSERT_FALSE(ec) << out;
  EXPECT_EQ(std::string(v.at("seg/big.bin").as_string()), s3::HexSHA256(big));
  EXPECT_EQ(std::string(v.at("seg/streamed.bin").as_string()), s3::HexSHA256(streamed));
}

TEST_F(S3PeerTest, AccessCheckListingWithPrefixAndPresignedURL) {
  EXPECT_FALSE(CheckBucketAccess(TestCtx(), *store_, NoopScope(), url_, "vellumtide/vci_1"));

  for (int i = 0; i < 3; ++i) {
    ASSERT_FALSE(
        store_->PutBytes(TestCtx(), url_, "p/" + std::to_string(i), NewUnpooledBytes("x"), {}));
  }
  // A key outside the prefix, which the listing must leave out.
  ASSERT_FALSE(store_->PutBytes(TestCtx(), url_, "q/0", NewUnpooledBytes("x"), {}));
  auto it = store_->List(TestCtx(), url_, "p/");
  ASSERT_TRUE(it.ok());
  std::vector<std::string> keys;
  while (auto e = (*it)->Next(TestCtx())) keys.push_back(e->key);
  // The loop above ends on an error just as it does at the end of the listing; comparing the full
  // list of keys catches a listing that broke off early.
  EXPECT_EQ(keys, (std::vector<std::string>{"p/0", "p/1", "p/2"}));

  SignedURLOptions o;
  o.Method = "GET";
  o.Expiry = std::chrono::minutes(5);
  auto signed_url = store_->SignedURL(TestCtx(), url_, "p/1", o);
  ASSERT_TRUE(signed_url.ok()) << signed_url.error().message();
  // This client has no credentials, so the signature in the URL's query is all that can authorize
  // the read.
  auto client = xhttp::NewDefaultClient();
  auto resp = Await(client->Get(TestCtx(), *signed_url));
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(resp->status, 200) << *signed_url << "\n" << resp->body;
  EXPECT_EQ(resp->body, "x");
}

// Builds a bucket URL that sends the driver to another endpoint. The endpoint is itself a URL and
// must be escaped to fit into a query value. Path style puts the bucket into the path, so no host
// name made from the bucket has to resolve.
std::string ViaEndpoint(const std::string& endpoint) {
  return std::string("s3://") + S3TestPeer::kBucket + "?endpoint=" + QueryEscape(endpoint) +
         "&s3ForcePathStyle=true&region=us-east-1";
}

// A read cut off in mid-body must go on from the first byte not yet delivered. Starting over would
// repeat bytes, and resuming from the wrong offset would lose some; comparing with the pattern
// shows either.
TEST_F(S3PeerTest, ReadsResumeWhereAResetConnectionStopped) {
  const std::string data = Pattern((1 << 20) + 7, 3);
  ASSERT_FALSE(store_->PutBytes(TestCtx(), url_, "seg/reset.bin", NewUnpooledBytes(data), {}));
  struct Case {
    std::string name;
    uint64_t offset, length;  // length 0: the whole object
    int resets;
  };
  // Each case is long enough for all its resets to happen: six of them use up at most 600 KiB of
  // the 1 MiB asked for. The ranges also start away from zero, so the resumed offset must be
  // counted from the range's start and not from the object's.
  for (const Case& tc :
       std::vector<Case>{{"whole object", 0, 0, 3},
                         {"range", 1000, 900 * 1024, 2},
                         {"six resets, the most a read survives", 5, 1 << 20, 6}}) {
    SCOPED_TRACE(tc.name);
    // Each connection is reset 100 KiB into its answer, mid-body.
    testing::ResetProxy proxy(peer_->port(), 100 << 10, tc.resets);
    auto store = NewStore(NoopScope());
    const std::string via = ViaEndpoint(proxy.Endpoint());
    auto s = tc.length == 0
                 ? store->GetStream(TestCtx(), via, "seg/reset.bin")
                 : store->GetStreamRange(TestCtx(), via, "seg/reset.bin", tc.offset, tc.length);
    ASSERT_TRUE(s.ok()) << s.error().message();
    std::string got = testing::ReadAllOf(**s);
    EXPECT_FALSE((*s)->Close());
    // Every byte once and in order, from a new connection after each reset.
    EXPECT_EQ(got, tc.length == 0 ? data : data.substr(tc.offset, tc.length));
    EXPECT_EQ(proxy.Resets(), tc.resets);
    // One connection per reset plus the one that finishes: more would mean needless requests.
    EXPECT_EQ(proxy.Connections(), tc.resets + 1);
  }

  // The seventh reset in a row reaches the caller, with its system error code.
  testing::ResetProxy proxy(peer_->port(), 100 << 10, 7);
  auto store = NewStore(NoopScope());
  auto s = store->GetStream(TestCtx(), ViaEndpoint(proxy.Endpoint()), "seg/reset.bin");
  ASSERT_TRUE(s.ok()) << s.error().message();
  // Seven connections deliver at most 700 KiB of an object of more than 1 MiB, so the read cannot
  // reach the end before the seventh reset. Data arriving between resets does not renew the
  // allowance.
  std::string buf(1 << 20, '\0');
  Error last;
  // The bound of 100 reads makes a stream that never reports an error fail the test instead of
  // hanging it.
  for (int i = 0; i < 100 && !last; ++i) last = (*s)->Read(buf.data(), buf.size()).err;
  ASSERT_TRUE(last);
  // The system error code must survive every layer that adds text to the error, since callers
  // recognize a reset by it.
  EXPECT_TRUE(core::IsConnectionReset(last)) << last.message();
  EXPECT_EQ(proxy.Resets(), 7);
}

// Bytes from the wrong place would look like a good read to the caller, so the client has to check
// the status, the Content-Range and the body length against what it asked for.
TEST_F(S3PeerTest, RangedReadsTakeOnlyTheRangeAskedFor) {
  const std::string data = Pattern(4096, 5);
  ASSERT_FALSE(store_->PutBytes(TestCtx(), url_, "seg/r.bin", NewUnpooledBytes(data), {}));
  // Every read asks for bytes 10-109.
  struct Case {
    std::string name;
    int status;
    std::string content_range;  // empty: none sent
    std::string body;
    std::string error;  // empty: the read succeeds with `body`
  };
  // Content-Range is "bytes first-last/total" with both ends included, so 10-109 is 100 bytes. A
  // shorter range is accepted only if it reaches the object's end: 10-59/60 is all there is, while
  // 10-59/4096 stops early. In the same way 10-9/10 is an empty read at the end, but 10-9/4096 is
  // refused. Without the header only the body's length can be checked.
  for (const Case& tc : std::vector<Case>{
           {"the server ignores the range", 200, "", data,
            "the server answered a ranged read (bytes=10-109) with the whole object"},
           {"more bytes than asked for", 206, "", data.substr(10, 200),
            "answer larger than 100 bytes"},
           {"the range asked for", 206, "", data.substr(10, 100), ""},
           {"the range asked for, named", 206, "bytes 10-109/4096", data.substr(10, 100), ""},
           {"the object ends inside the range", 206, "bytes 10-59/60", data.substr(10, 50), ""},
           {"the object ends where the range starts", 206, "bytes 10-9/10", "", ""},
           {"an empty range inside the object", 206, "bytes 10-9/4096", "",
            "answered bytes 10-9/4096 to a read of bytes=10-109"},
           {"another range", 206, "bytes 0-99/4096", data.substr(0, 100),
            "answered bytes 0-99/4096 to a read of bytes=10-109"},
           {"less than asked for while the object goes on", 206, "bytes 10-59/4096",
            data.substr(10, 50), "answered bytes 10-59/4096 to a read of bytes=10-109"},
           {"a body shorter than its range", 206, "bytes 10-109/4096", data.substr(10, 50),
            "carries 50 bytes"},
           {"a range that does not parse", 206, "bytes 10-x/4096", data.substr(10, 100),
            "answered bytes 10-x/4096 to a read of bytes=10-109"},
       }) {
    SCOPED_TRACE(tc.name);
    RecordingProxy proxy(peer_->Endpoint(), [&](const xhttp::Request& r) {
      std::optional<xhttp::Response> own;
      // Only the ranged read is answered here; other requests go on to the peer.
      if (r.method == "GET" && r.header.Has("Range")) {
        own.emplace();
        own->status = tc.status;
        if (!tc.content_range.empty()) own->header.Set("Content-Range", tc.content_range);
        own->body = tc.body;
      }
      return own;
    });
    auto store = NewStore(NoopScope());
    // Offset 10 and length 100 are sent as "bytes=10-109", the text the expected errors quote.
    auto got = store->GetBytesRange(TestCtx(), ViaEndpoint(proxy.Endpoint()), "seg/r.bin", 10, 100);
    if (tc.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, tc.body);
    } else {
      // The streamed text is evaluated only when the check fails, that is when a value is there to
      // take the size of.
      EXPECT_FALSE(got.ok()) << "read " << got->size() << " bytes";
      // A successful result has no error to look into, so the case ends here and the others still
      // run.
      if (got.ok()) continue;
      EXPECT_NE(got.error().message().find(tc.error), std::string::npos) << got.error().message();
    }
  }
}

// Listings, error answers and other answers above the cap fail with ErrBodyTooLarge, and the
// client never holds more than the cap of them: neither a body without end (through the proxy,
// in front of the peer) nor an announced length far beyond the cap (from a stub) is taken in.
TEST_F(S3PeerTest, AnswersAboveTheCapFailWithoutBeingHeld) {
  using Stub = xhttp::testing::OversizedAnswerServer;
  // The three kinds of call read their answers for different purposes: a page of a listing, an
  // error document, and the upload id that starts a multipart upload.
  enum class Call { kList, kPut, kMultipartPut };
  struct Case {
    const char* name;
    Call call;
    std::string request;  // through the proxy: the request it answers itself
    int status;
  };
  // The request text has the form RecordingProxy records. It also picks the server: empty means
  // the stub, which answers by itself without a peer behind it.
  const Case cases[] = {
      {"listing without end", Call::kList, "GET ?list-type", 200},
      {"error answer without end", Call::kPut, "PUT ?", 500},
      {"multipart start answered without end", Call::kMultipartPut, "POST ?uploads", 200},
      {"listing announcing 32 TiB, from a stub", Call::kList, "", 200},
      {"error answer announcing 32 TiB, from a stub", Call::kPut, "", 503},
  };
  const int64_t cap = xhttp::kDefaultMaxResponseBytes;
  // Made before tracking starts, so that this large buffer is not counted. At 10 MiB + 1 byte it
  // exceeds the part size set below.
  const std::string data = Pattern((10 << 20) + 1, 4);
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const bool via_proxy = !tc.request.empty();
    // Only one of the two is started per case. They are declared before the store, so they outlive
    // it.
    std::optional<Stub> stub;
    std::optional<RecordingProxy> proxy;
    if (via_proxy) {
      proxy.emplace(peer_->Endpoint(), [&](const xhttp::Request& r) {
        std::optional<xhttp::Response> own;
        // Matches with the same rule the proxy uses for its notes, so the request answered here is
        // the one counted at the end.
        if (r.method + " ?" + r.raw_query.substr(0, r.raw_query.find('=')) == tc.request) {
          own.emplace();
          own->status = tc.status;
          own->header.Set("Content-Type", "application/xml");
          own->body_stream = std::make_shared<xhttp::testing::EndlessBody>('<');
        }
        return own;
      });
    } else {
      // 1 << 45 bytes is 32 TiB. A client that reserved memory by the announced length would show
      // up in the allocation check.
      stub.emplace(tc.status, Stub::Body::kAnnounced, uint64_t{1} << 45, "application/xml");
    }
    const std::string via = ViaEndpoint(via_proxy ? proxy->Endpoint() : stub->URL(""));
    auto store = NewStore(NoopScope());
    Error err;
    {
      // The block limits tracking to the call under test, ending it before the assertions do
      // allocations of their own.
      kafkaproto::testing::Armed armed;
      if (tc.call == Call::kList) {
        auto it = store->List(TestCtx(), via, "p/");
        // The failure may come when the listing is opened or when its first page is fetched; both
        // count.
        err = it.ok() ? (*it)->Next(TestCtx()).error() : it.error();
      } else if (tc.call == Call::kPut) {
        err = store->PutBytes(TestCtx(), via, "seg/k", NewUnpooledBytes("v"), {});
      } else {
        auto url = ParseBucketURL(via);
        ASSERT_TRUE(url.ok());
        auto d =
            OpenS3Driver(TestCtx(), *url, std::make_shared<instrumentation::Scope>(NoopScope()));
        ASSERT_TRUE(d.ok()) << d.error().message();
        BucketWriterOptions opts;
        // Parts of 5 MiB split the data, so the upload begins with the multipart start request
        // that the proxy answers without end.
        opts.buffer_size = 5 << 20;
        opts.max_concurrency = 1;
        err = (*d)->Upload(TestCtx(), "seg/parts.bin", data, opts);
      }
    }
    ASSERT_TRUE(err);
    EXPECT_TRUE(core::Is(err, xhttp::ErrBodyTooLarge())) << err.message();
    EXPECT_NE(err.message().find(core::Sprintf("answer larger than %d bytes", cap)),
              std::string::npos)
        << err.message();
    // One byte beyond the cap is allowed: it is what a reader needs to tell an answer of exactly
    // the cap from a longer one.
    EXPECT_LE(kafkaproto::testing::LargestAllocation(), static_cast<size_t>(cap) + 1);
    if (via_proxy) {
      // Exactly one request: an answer that is too large is not asked for again.
      EXPECT_EQ(proxy->Count(tc.request), 1u);
    } else {
      EXPECT_GE(stub->Requests(), 1);
    }
  }
}

// Once a part has failed the object cannot be completed, so the driver must stop sending, abort
// the upload and give the caller the part's error, whether or not the abort works.
TEST_F(S3PeerTest, FailedPartStopsTheUploadAndAbortsIt) {
  for (bool abort_fails : {false, true}) {
    SCOPED_TRACE(abort_fails ? "the abort fails too" : "the abort succeeds");
    RecordingProxy proxy(peer_->Endpoint(), [&](const xhttp::Request& r) {
      std::optional<xhttp::Response> own;
      // The part number leads the query, so a match at position 0 is enough; with only four parts
      // "partNumber=2" cannot be the beginning of a longer number.
      const bool second_part = r.method == "PUT" && r.raw_query.find("partNumber=2") == 0;
      const bool abort = r.method == "DELETE" && r.raw_query.find("uploadId=") == 0;
      if (second_part || (abort && abort_fails)) {
        own = xhttp::TextResponse(500, "<Error><Code>InternalError</Code></Error>");
      } else if (abort) {
        // s3rver has no AbortMultipartUpload (it answers 405): answer as S3 does.
        own.emplace();
        own->status = 204;
      }
      return own;
    });
    // Captures the log lines, the one place where a failed abort can be seen, since the caller's
    // error is already taken by the failed part.
    auto log = std::make_shared<instrumentation::testing::CaptureWriter>();
    auto url = ParseBucketURL(ViaEndpoint(proxy.Endpoint()));
    ASSERT_TRUE(url.ok());
    auto d = OpenS3Driver(TestCtx(), *url,
                          std::make_shared<instrumentation::Scope>(testing::CaptureScope(log)));
    ASSERT_TRUE(d.ok()) << d.error().message();
    BucketWriterOptions opts;
    opts.buffer_size = 5 << 20;
    // With one part in flight at a time, part 3 cannot have been sent when part 2 fails, which
    // makes the exact count of two possible.
    opts.max_concurrency = 1;
    // Four parts of 5 MiB each, leaving two that must never be sent.
    Error err = (*d)->Upload(TestCtx(), "seg/parts.bin", Pattern(4 * (5 << 20), 1), opts);
    ASSERT_TRUE(err);
    EXPECT_NE(err.message().find("status 500"), std::string::npos) << err.message();
    // Parts 1 and 2 were sent, 3 and 4 never were; the upload was aborted, not completed.
    EXPECT_EQ(proxy.Count("PUT ?partNumber"), 2u);
    EXPECT_EQ(proxy.Count("DELETE ?uploadId"), 1u);
    EXPECT_EQ(proxy.Count("POST ?uploadId"), 0u);
    // Asked of the peer directly: no object may appear under the key.
    EXPECT_FALSE(store_->Attributes(TestCtx(), url_, "seg/parts.bin").ok());
    auto warned = log->Matching("could not abort multipart upload");
    if (abort_fails) {
      ASSERT_EQ(warned.size(), 1u);
      EXPECT_NE(warned[0].find("\"level\":\"WARN\""), std::string::npos) << warned[0];
      // The upload id in the warning identifies the upload left behind on the server.
      EXPECT_NE(warned[0].find("\"upload_id\":\""), std::string::npos) << warned[0];
    } else {
      EXPECT_TRUE(warned.empty()) << warned[0];
    }
  }
}

// S3 answers CompleteMultipartUpload with 200 before it joins the parts and tells the outcome in
// the body: only the result document means the object exists.
TEST_F(S3PeerTest, CompleteAnsweredWithoutItsResultFailsAndAborts) {
  struct Case {
    std::string name;
    // An empty string is a body too and differs from no value: the first is an empty 200, the
    // second sends the request on to the peer.
    std::optional<std::string> body;  // none: the peer answers
  };
  const Case cases[] = {
      {"the peer's own result", std::nullopt},
      {"an empty 200", ""},
      {"an error document with its namespace",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error "
       "xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Code>InternalError</Code><Message>"
       "We encountered an internal error.</Message></Error>"},
      {"an error document after keep-alive blanks",
       "\n   \n<Error><Code>SlowDown</Code><Message>Reduce your rate.</Message></Error>"},
      {"blanks only", "\n      \n      "},
  };
  // One byte over the part size gives two parts, the second holding that single byte.
  const std::string data = Pattern((5 << 20) + 1, 2);
  // Both ways of writing are covered, as each must check the completion's body: Upload returns the
  // error itself, the streamed writer returns it from Close.
  for (bool streamed : {false, true}) {
    for (const Case& tc : cases) {
      SCOPED_TRACE(std::string(streamed ? "streamed: " : "one call: ") + tc.name);
      // The index comes from the distance between tc and the array's start, which works only
      // because tc is a reference into the array. Streamed runs get an "s", as in
      // "seg/complete-2s", so an object stored by one run cannot answer the lookup of another.
      const std::string key = "seg/complete-" + std::to_string(&tc - cases) + (streamed ? "s" : "");
      RecordingProxy proxy(peer_->Endpoint(), [&](const xhttp::Request& r) {
        std::optional<xhttp::Response> own;
        // The completion is answered here and never reaches the peer, so the parts are not joined
        // and the object truly does not exist.
        if (tc.body && r.method == "POST" && r.raw_query.find("uploadId=") == 0) {
          own.emplace();
          own->status = 200;
          own->header.Set("Content-Type", "application/xml");
          own->body = *tc.body;
        } else if (r.method == "DELETE" && r.raw_query.find("uploadId=") == 0) {
          // s3rver has no AbortMultipartUpload (it answers 405): answer as S3 does.
          own.emplace();
          own->status = 204;
        }
        return own;
      });
      auto url = ParseBucketURL(ViaEndpoint(proxy.Endpoint()));
      ASSERT_TRUE(url.ok());
      auto d = OpenS3Driver(TestCtx(), *url, std::make_shared<instrumentation::Scope>(NoopScope()));
      ASSERT_TRUE(d.ok()) << d.error().message();
      BucketWriterOptions opts;
      opts.buffer_size = 5 << 20;
      opts.max_concurrency = 1;
      Error err;
      if (streamed) {
        auto w = (*d)->NewWriter(TestCtx(), key, opts);
        ASSERT_TRUE(w.ok()) << w.error().message();
        // Write may succeed although the upload fails later; only Close knows the outcome.
        ASSERT_FALSE((*w)->Write(data.data(), data.size()).err);
        err = (*w)->Close();
      } else {
        err = (*d)->Upload(TestCtx(), key, data, opts);
      }
      EXPECT_EQ(proxy.Count("PUT ?partNumber"), 2u);
      EXPECT_EQ(proxy.Count("POST ?uploadId"), 1u);
      // Read from the peer without the proxy, so it shows what was really stored, whatever the
      // driver reported.
      auto stored = store_->GetBytes(TestCtx(), url_, key);
      if (!tc.body) {
        ASSERT_FALSE(err) << err.message();
        ASSERT_TRUE(stored.ok()) << stored.error().message();
        EXPECT_EQ(*stored, data);
        // A completed upload must not be aborted.
        EXPECT_EQ(proxy.Count("DELETE ?uploadId"), 0u);
        continue;
      }
      EXPECT_TRUE(err) << "reported as written, but the peer has no object: "
                       << (stored.ok() ? "(it has)" : stored.error().message());
      // The checks that follow need an error to look into; the missing one is already reported
      // above.
      if (!err) continue;
      EXPECT_NE(err.message().find("CompleteMultipartUpload"), std::string::npos) << err.message();
      EXPECT_EQ(proxy.Count("DELETE ?uploadId"), 1u);
      EXPECT_FALSE(stored.ok());
    }
  }
}

// A truncated listing whose continuation token comes back unchanged would list the same page
// for ever.
TEST_F(S3PeerTest, ListingFailsWhenItsTokenDoesNotAdvance) {
  RecordingProxy proxy(peer_->Endpoint(), [&](const xhttp::Request& r) {
    std::optional<xhttp::Response> own;
    // Every page is answered with the token t1. The key tells the pages apart: p/0 for the request
    // without a token, p/1 for those that send one.
    if (r.method == "GET" && r.raw_query.find("list-type=2") == 0) {
      const bool first = r.raw_query.find("continuation-token=") == std::string::npos;
      own = xhttp::TextResponse(
          200, core::Sprintf("<ListBucketResult><IsTruncated>true</IsTruncated>"
                             "<NextContinuationToken>t1</NextContinuationToken><Contents><Key>"
                             "p/%d</Key><Size>1</Size></Contents></ListBucketResult>",
                             first ? 0 : 1));
    }
    return own;
  });
  auto store = NewStore(NoopScope());
  auto it = store->List(TestCtx(), ViaEndpoint(proxy.Endpoint()), "p/");
  ASSERT_TRUE(it.ok()) << it.error().message();
  std::vector<std::string> keys;
  Error err;
  // The limit of 10 keys ends the loop if the client does not notice the repetition.
  while (keys.size() < 10) {
    auto e = (*it)->Next(TestCtx());
    if (!e.ok()) {
      err = e.error();
      break;
    }
    keys.push_back(e->key);
  }
  ASSERT_TRUE(err) << "listed " << keys.size() << " keys without end";
  // End of listing would tell the caller that it has seen every key, so this has to be a different
  // error.
  EXPECT_FALSE(core::Is(err, core::ErrEOF())) << err.message();
  EXPECT_NE(err.message().find("continuation token"), std::string::npos) << err.message();
  // The second page is fetched, but its key p/1 is not handed out: the token is checked before the
  // page's entries are.
  EXPECT_EQ(keys, std::vector<std::string>{"p/0"});
  // The first request brings t1, the second sends it and gets it back; there is no third.
  EXPECT_EQ(proxy.Count("GET ?list-type"), 2u);
}

TEST_F(S3PeerTest, UnknownAccessKeyIsRefused) {
  // Set before a new store is made, so that its credentials come from this environment.
  setenv("AWS_ACCESS_KEY_ID", "NOT-A-KEY", 1);
  auto store = NewStore(NoopScope());
  Error err = store->PutBytes(TestCtx(), url_, "k", NewUnpooledBytes("v"), {});
  // Restored before the assertions, since a failing ASSERT leaves the test at once and would pass
  // the wrong key on to later tests.
  setenv("AWS_ACCESS_KEY_ID", S3TestPeer::kAccessKey, 1);
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("InvalidAccessKeyId"), std::string::npos) << err.message();
}

TEST(S3Credentials, ParseAndSharedFiles) {
  // This form of the JSON calls the session token "Token", and the presence of an expiration marks
  // the credentials as able to expire.
  auto c = s3::ParseCredentialsJSON(
      R"({"AccessKeyId":"AK","SecretAccessKey":"SK","Token":"T","Expiration":"2030-01-01T00:00:00Z"})",
      "x");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->session_token, "T");
  EXPECT_TRUE(c->can_expire);
  // Valid JSON is not enough: a failure report without keys and a value that is no object are both
  // errors.
  EXPECT_FALSE(s3::ParseCredentialsJSON(R"({"Code":"Failure"})", "x").ok());
  EXPECT_FALSE(s3::ParseCredentialsJSON("[]", "x").ok());

  testing::TempDir dir;
  // The blanks around "=" vary on purpose, as both spellings must be read. The session token is
  // present in one profile only.
  std::ofstream(dir.path() + "/credentials")
      << "[default]\naws_access_key_id = DEF\naws_secret_access_key=DEFSECRET\n"
         "[other]\naws_access_key_id=OTH\naws_secret_access_key = "
         "OTHSECRET\naws_session_token=tk\n";
  setenv("AWS_SHARED_CREDENTIALS_FILE", (dir.path() + "/credentials").c_str(), 1);
  // Points at a file that does not exist, which keeps the config of the user running the test out
  // of it and shows that a missing config file is no error.
  setenv("AWS_CONFIG_FILE", (dir.path() + "/none").c_str(), 1);
  auto provider = s3::NewSharedFilesProvider();
  auto def = xhttp::testing::Await(provider->Retrieve(TestCtx()));
  ASSERT_TRUE(def.ok());
  EXPECT_EQ(def->access_key_id, "DEF");
  // The same provider gives another answer after this, so the profile name is read at each
  // Retrieve and not when the provider is made.
  setenv("AWS_PROFILE", "other", 1);
  auto other = xhttp::testing::Await(provider->Retrieve(TestCtx()));
  // A profile that is named but not found is an error; falling back to "default" would use the
  // wrong identity unnoticed.
  setenv("AWS_PROFILE", "missing", 1);
  auto missing = xhttp::testing::Await(provider->Retrieve(TestCtx()));
  unsetenv("AWS_PROFILE");
  unsetenv("AWS_SHARED_CREDENTIALS_FILE");
  unsetenv("AWS_CONFIG_FILE");
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(other->secret_access_key, "OTHSECRET");
  EXPECT_EQ(other->session_token, "tk");
  EXPECT_FALSE(missing.ok());
}

TEST(S3Credentials, ContainerEndpoint) {
  xhttp::testing::TestServer server;
  std::atomic<int> calls{0};
  server.mux().Handle(
      "/creds",
      [&calls](const core::Context&, const xhttp::Request& req) -> core::Task<xhttp::Response> {
        ++calls;
        // The token must arrive exactly as configured, with no scheme word before it.
        if (req.header.Get("Authorization") != "secret-token") {
          co_return xhttp::TextResponse(401, "no");
        }
        co_return xhttp::TextResponse(
            200,
            R"({"AccessKeyId":"CAK","SecretAccessKey":"CSK","Token":"CT","Expiration":"2099-01-01T00:00:00Z"})");
      });
  server.Start();
  setenv("AWS_CONTAINER_CREDENTIALS_FULL_URI", server.URL("/creds").c_str(), 1);
  setenv("AWS_CONTAINER_AUTHORIZATION_TOKEN", "secret-token", 1);
  // The caching provider wraps the container provider, so the call counter tells how many
  // Retrieves went through to the endpoint.
  auto provider = s3::NewCachingProvider(s3::NewContainerProvider(xhttp::NewDefaultClient()));
  auto a = Await(provider->Retrieve(TestCtx()));
  auto b = Await(provider->Retrieve(TestCtx()));
  // A plain http URL to a host other than loopback is refused. The provider is made anew without a
  // cache, as cached credentials would hide the refusal.
  setenv("AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://example.com/creds", 1);
  auto refused = Await(s3::NewContainerProvider(xhttp::NewDefaultClient())->Retrieve(TestCtx()));
  unsetenv("AWS_CONTAINER_CREDENTIALS_FULL_URI");
  unsetenv("AWS_CONTAINER_AUTHORIZATION_TOKEN");
  ASSERT_TRUE(a.ok()) << a.error().message();
  EXPECT_EQ(a->access_key_id, "CAK");
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(calls, 1);  // cached until shortly before expiry
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message().find("loopback"), std::string::npos);

  // The token may come from a file instead, its line end trimmed.
  testing::TempDir dir;
  const std::string token_file = dir.path() + "/token";
  // The handler compares the whole header value, so a line end left on the token would get a 401.
  // The variable holding the token itself was unset above, which leaves the file as the only
  // source.
  std::ofstream(token_file) << "secret-token\n";
  setenv("AWS_CONTAINER_CREDENTIALS_FULL_URI", server.URL("/creds").c_str(), 1);
  setenv("AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE", token_file.c_str(), 1);
  auto from_file = Await(s3::NewContainerProvider(xhttp::NewDefaultClient())->Retrieve(TestCtx()));
  unsetenv("AWS_CONTAINER_CREDENTIALS_FULL_URI");
  unsetenv("AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE");
  ASSERT_TRUE(from_file.ok()) << from_file.error().message();
  EXPECT_EQ(from_file->access_key_id, "CAK");
}

// Answers each AssumeRole request with the same role credentials after a delay, or with an error
// once "fail" is set, and records the number and the bodies of the calls for the tests to check.
class FakeSTS {
 public:
  FakeSTS() {
    server_.mux().Handle(
        "/",
        [this](const core::Context&, const xhttp::Request& req) -> core::Task<xhttp::Response> {
          // Counted before the credentials are looked at, so refused calls show up as well.
          ++calls;
          {
            std::lock_guard<std::mutex> l(mu);
            bodies.push_back(req.body);
          }
          // The access key id follows "Credential=" in a SigV4 header, so this tests that the call
          // was signed as BASE, the identity that takes on the role. The signature itself is not
          // verified.
          if (!req.header.Get("Authorization").starts_with("AWS4-HMAC-SHA256 Credential=BASE/")) {
            co_return xhttp::TextResponse(
                403, "<ErrorResponse><Error><Code>Denied</Code></Error></ErrorResponse>");
          }
          // Slow enough that concurrent callers overlap.
          boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
          // Waiting on a timer suspends only this request; a blocking sleep would hold up the
          // executor and the other requests with it.
          timer.expires_after(std::chrono::milliseconds(200));
          co_await timer.async_wait(boost::asio::use_awaitable);
          if (fail)
            co_return xhttp::TextResponse(400,
                                          "<ErrorResponse><Error><Code>AccessDenied</"
                                          "Code><Message>nope</Message></Error></ErrorResponse>");
          co_return xhttp::TextResponse(
              200,
              "<AssumeRoleResponse><AssumeRoleResult><Credentials><AccessKeyId>ROLEAK</AccessKeyId>"
              "<SecretAccessKey>ROLESK</SecretAccessKey><SessionToken>ROLETOKEN</SessionToken>"
              "<Expiration>2099-01-01T00:00:00Z</Expiration></Credentials><AssumedRoleUser><Arn>"
              "arn:aws:sts::123456789012:assumed-role/r/s</Arn></AssumedRoleUser></"
              "AssumeRoleResult>"
              "</AssumeRoleResponse>");
        });
    server_.Start();
  }
  std::string Endpoint() { return server_.URL(""); }

  std::atomic<int> calls{0};
  std::atomic<bool> fail{false};
  // Guards bodies, which grows in the handler. The tests read it directly once their calls have
  // returned.
  std::mutex mu;
  std::vector<std::string> bodies;

 private:
  xhttp::testing::TestServer server_;
};

// The base identity that FakeSTS accepts, with static keys so that nothing from the environment
// takes part.
s3::AWSConfig BaseConfig() {
  s3::AWSConfig cfg;
  cfg.region = "us-east-1";
  s3::Credentials base;
  base.access_key_id = "BASE";
  base.secret_access_key = "BASESECRET";
  cfg.credentials = s3::NewStaticProvider(base);
  cfg.http = xhttp::NewDefaultClient();
  return cfg;
}

TEST(AssumeRole, ConcurrentRetrievesShareOneCall) {
  FakeSTS sts;
  setenv("AWS_ENDPOINT_URL_STS", sts.Endpoint().c_str(), 1);
  auto log = std::make_shared<instrumentation::testing::CaptureWriter>();
  auto scope = std::make_shared<instrumentation::Scope>(testing::CaptureScope(log));
  // The duration is given in minutes and sent in seconds: "60" becomes DurationSeconds=3600,
  // checked below.
  auto cfg = s3::EnrichConfigWithAssumeRole(BaseConfig(), scope, "arn:aws:iam::1:role/r", "60");
  ASSERT_TRUE(cfg.ok());
  std::vector<std::thread> threads;
  // Each slot starts as an error, so a thread that stored nothing would be noticed. Each thread
  // writes only its own slot, which needs no lock.
  std::vector<Result<s3::Credentials>> results(10, Error("unset"));
  for (int i = 0; i < 10; ++i) {
    // The index is captured by value: by reference, the threads would see it change as the loop
    // goes on.
    threads.emplace_back([&, i] { results[i] = Await(cfg->credentials->Retrieve(TestCtx())); });
  }
  for (auto& t : threads) t.join();
  // The fake waits 200 ms, so the ten Retrieves overlap and share the one request in flight.
  EXPECT_EQ(sts.calls, 1);
  for (const auto& r : results) {
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->access_key_id, "ROLEAK");
    EXPECT_EQ(r->session_token, "ROLETOKEN");
    // Taken from the ARN of the assumed role in the answer, whose fifth field is the account. The
    // role ARN that was asked for names account 1, so the two cannot be confused.
    EXPECT_EQ(r->account_id, "123456789012");
  }
  // One request to STS, but each of the ten callers logs its own success.
  EXPECT_EQ(log->Matching("successfully fetched credentials for assume role provider").size(), 10u);
  EXPECT_NE(sts.bodies[0].find("DurationSeconds=3600"), std::string::npos) << sts.bodies[0];
  // The body is form-encoded, which turns ":" into %3A and "/" into %2F.
  EXPECT_NE(sts.bodies[0].find("RoleArn=arn%3Aaws%3Aiam%3A%3A1%3Arole%2Fr"), std::string::npos);

  // Not overlapping: STS is asked again. A failure is logged and returned.
  sts.fail = true;
  // This provider shares a call but does not keep its result: with credentials valid until 2099
  // just fetched, a later Retrieve still reaches STS and meets the failure.
  auto failed = Await(cfg->credentials->Retrieve(TestCtx()));
  unsetenv("AWS_ENDPOINT_URL_STS");
  EXPECT_EQ(sts.calls, 2);
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().message().find("AccessDenied"), std::string::npos);
  EXPECT_EQ(log->Matching("error fetching credentials for assume role provider").size(), 1u);
}

// The duration is checked when the config is built, before any request to STS. Empty text is
// accepted; anything else must be a whole number, so "1.5" fails with an error that quotes it.
TEST(AssumeRole, DurationText) {
  auto scope = std::make_shared<instrumentation::Scope>(NoopScope());
  EXPECT_TRUE(s3::EnrichConfigWithAssumeRole(BaseConfig(), scope, "arn", "").ok());
  auto bad = s3::EnrichConfigWithAssumeRole(BaseConfig(), scope, "arn", "1.5");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(),
            "error parsing assumeRoleDurationMinutes: 1.5, err: strconv.Atoi: parsing \"1.5\": "
            "invalid syntax");
}

TEST(AssumeRole, BucketOpenedWithRoleCredentials) {
  FakeSTS sts;
  // STS is reached through this endpoint, and the default chain finds the base keys in the two
  // variables after it, which FakeSTS requires.
  setenv("AWS_ENDPOINT_URL_STS", sts.Endpoint().c_str(), 1);
  setenv("AWS_ACCESS_KEY_ID", "BASE", 1);
  setenv("AWS_SECRET_ACCESS_KEY", "BASESECRET", 1);
  // The variable's name ends with the bucket's name, so the role applies to "rolebucket" alone.
  setenv("VELLUMTIDE_BUCKET_ASSUME_ROLE_ARN_rolebucket", "arn:aws:iam::1:role/r", 1);
  auto store = NewStore(NoopScope());
  // The bucket is created with role credentials; its first call then goes to a closed loopback
  // port and fails.
  auto p = core::WithTimeout(core::Context::Background(), std::chrono::seconds(5));
  (void)store->Attributes(
      p.first, "s3://rolebucket?region=us-east-1&endpoint=http%3A%2F%2F127.0.0.1%3A9", "k");
  unsetenv("VELLUMTIDE_BUCKET_ASSUME_ROLE_ARN_rolebucket");
  unsetenv("AWS_ENDPOINT_URL_STS");
  // The outcome of the read is ignored on purpose; the one STS call is the proof that the role was
  // used for the bucket.
  EXPECT_EQ(sts.calls, 1);
}

}  // namespace
}  // namespace vt::blob
