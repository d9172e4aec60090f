#include "morva/internal/impl/aws/s3_output.h"

#include <algorithm>
#include <future>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "morva/internal/impl/aws/test_util.h"
#include "pkg/blob/s3/client.h"
#include "pkg/blob/s3_test_peer.h"
#include "pkg/xhttp/test_util.h"

namespace morva::impl::aws {
namespace {

namespace s3 = vt::blob::s3;
using testing::BuildAndRun;
using testing::Captured;
using testing::CaptureEndpoint;
using testing::PeerClient;
using vt::blob::testing::S3TestPeer;

std::string Output(const std::string& endpoint, const std::string& fields) {
  return "output:\n"
         "  aws_s3:\n"
         "    bucket: vt-test\n"
         "    force_path_style_urls: true\n"
         "    region: us-east-1\n"
         "    endpoint: '" +
         endpoint +
         "'\n"
         "    credentials: {id: S3RVER, secret: S3RVER}\n" +
         fields;
}

std::string Lines(const std::string& record, const std::string& lines) {
  return "input:\n  test_lines:\n    record: " + record + "\n    lines: " + lines + "\n";
}

std::vector<std::string> Acks(const std::string& record) {
  auto rec = pub::service::testplugins::RecordFor(record);
  std::lock_guard<std::mutex> l(rec->mu);
  return rec->acks;
}

std::string ReadAll(s3::Client& c, const std::string& key) {
  auto stream = vt::core::RunSync(
      c.GetObject(vt::core::Context::Background(), S3TestPeer::kBucket, key, 0, -1));
  EXPECT_TRUE(stream.ok()) << stream.error().message();
  if (!stream.ok()) return "";
  return vt::blob::testing::ReadAllOf(**stream);
}

// Content headers, metadata and the key reach s3rver; HeadObject reads them back. Both messages
// go in one batch, each with its own interpolated key and headers.
TEST(S3Output, ObjectsCarryTheirContentHeadersAndMetadata) {
  auto peer = S3TestPeer::Start();
  ASSERT_NE(peer, nullptr) << S3TestPeer::MissingReason();
  vt::core::Error err = BuildAndRun(
      Lines("s3o-headers", "[first, second]") +
      "pipeline:\n  threads: 1\n  processors:\n    - mapping: 'meta origin = \"unit\"'\n"
      "    - mapping: 'meta skip_me = \"x\"'\n" +
      Output(peer->Endpoint(),
             "    path: 'docs/${!content()}.txt'\n"
             "    content_type: 'text/${!content()}'\n"
             "    content_encoding: identity\n"
             "    cache_control: max-age=60\n"
             "    content_disposition: 'attachment; filename=\"${!content()}\"'\n"
             "    content_language: en\n"
             "    metadata: {exclude_prefixes: [skip_]}\n"
             "    batching: {count: 2}\n"));
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(Acks("s3o-headers"), (std::vector<std::string>{"", ""}));
  std::shared_ptr<s3::Client> c = PeerClient(*peer);
  for (std::string name : {"first", "second"}) {
    SCOPED_TRACE(name);
    auto attrs = vt::core::RunSync(c->HeadObject(vt::core::Context::Background(),
                                                 S3TestPeer::kBucket, "docs/" + name + ".txt"));
    ASSERT_TRUE(attrs.ok()) << attrs.error().message();
    EXPECT_EQ(attrs->content_type, "text/" + name);
    EXPECT_EQ(attrs->content_encoding, "identity");
    EXPECT_EQ(attrs->cache_control, "max-age=60");
    EXPECT_EQ(attrs->content_disposition, "attachment; filename=\"" + name + "\"");
    EXPECT_EQ(attrs->content_language, "en");
    EXPECT_EQ(attrs->metadata, (vt::blob::Metadata{{"origin", "unit"}}));
    EXPECT_EQ(ReadAll(*c, "docs/" + name + ".txt"), name);
  }
}

// A 20 MiB message goes up as a multipart upload of four 5 MiB parts and reads back whole.
TEST(S3Output, LargeMessagesGoUpInFiveMiBParts) {
  auto peer = S3TestPeer::Start(/*log_requests=*/true);
  ASSERT_NE(peer, nullptr) << S3TestPeer::MissingReason();
  // Ten bytes doubled 21 times: 20 MiB.
  std::string doubling = "pipeline:\n  threads: 1\n  processors:\n";
  for (int i = 0; i < 21; ++i)
    doubling += "    - mapping: 'root = content().string() + content().string()'\n";
  vt::core::Error err = BuildAndRun(Lines("s3o-large", "['0123456789']") + doubling +
                                    Output(peer->Endpoint(), "    path: big\n    timeout: 60s\n"));
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(Acks("s3o-large"), (std::vector<std::string>{""}));
  std::vector<std::string> reqs = peer->Requests();
  int parts = 0;
  for (const std::string& r : reqs) {
    if (r.rfind("PUT /vt-test/big?", 0) == 0 && r.find("partNumber=") != std::string::npos) ++parts;
  }
  EXPECT_EQ(parts, 4);
  std::shared_ptr<s3::Client> c = PeerClient(*peer);
  std::string body = ReadAll(*c, "big");
  ASSERT_EQ(body.size(), size_t{20} << 20);
  EXPECT_EQ(body.substr(0, 16), "0123456789012345");
  EXPECT_EQ(body.substr(body.size() - 8), "23456789");
}

// In a batch, a message whose key does not interpolate fails alone; the others are uploaded.
TEST(S3Output, AFailedKeyFailsOnlyItsMessage) {
  auto peer = S3TestPeer::Start();
  ASSERT_NE(peer, nullptr) << S3TestPeer::MissingReason();
  vt::core::Error err =
      BuildAndRun(Lines("s3o-key", "[a, b, c]") +
                  Output(peer->Endpoint(),
                         "    path: '${! if content() == \"b\" { throw(\"no key for b\") } else { "
                         "content().string() } }'\n"
                         "    batching: {count: 3}\n"));
  ASSERT_FALSE(err) << err.message();
  std::vector<std::string> acks = Acks("s3o-key");
  ASSERT_EQ(acks.size(), 3u);
  EXPECT_EQ(acks[0], "");
  EXPECT_NE(acks[1].find("key interpolation: "), std::string::npos) << acks[1];
  EXPECT_NE(acks[1].find("no key for b"), std::string::npos) << acks[1];
  EXPECT_EQ(acks[2], "");
  std::shared_ptr<s3::Client> c = PeerClient(*peer);
  EXPECT_EQ(ReadAll(*c, "a"), "a");
  EXPECT_EQ(ReadAll(*c, "c"), "c");
}

// s3rver ignores tagging, storage class and encryption: a capturing endpoint shows what is sent.
TEST(S3Output, TagsStorageClassAndEncryptionAsSent) {
  struct Case {
    const char* name;
    std::string fields;
    std::map<std::string, std::string> headers;  // "" for a header that must be absent
  };
  const Case cases[] = {
      {"tags sorted, spaces as plus, only a kms key",
       "    tags: {zeta: 'last one', alpha: '${!content()}', 'm&n': 'a=b'}\n"
       "    kms_key_id: key-1\n"
       "    storage_class: STANDARD_IA\n",
       {{"X-Amz-Tagging", "alpha=msg&m%26n=a%3Db&zeta=last+one"},
        {"X-Amz-Server-Side-Encryption", "aws:kms"},
        {"X-Amz-Server-Side-Encryption-Aws-Kms-Key-Id", "key-1"},
        {"X-Amz-Storage-Class", "STANDARD_IA"},
        {"Content-Encoding", ""}}},
      {"both encryption fields",
       "    kms_key_id: key-1\n    server_side_encryption: aws:kms:dsse\n"
       "    website_redirect_location: /other\n",
       {{"X-Amz-Server-Side-Encryption", "aws:kms:dsse"},
        {"X-Amz-Server-Side-Encryption-Aws-Kms-Key-Id", "key-1"},
        {"X-Amz-Website-Redirect-Location", "/other"},
        {"X-Amz-Storage-Class", "STANDARD"},
        {"X-Amz-Tagging", ""}}},
      {"only the algorithm, an empty storage class",
       "    server_side_encryption: AES256\n    storage_class: ''\n",
       {{"X-Amz-Server-Side-Encryption", "AES256"},
        {"X-Amz-Server-Side-Encryption-Aws-Kms-Key-Id", ""},
        {"X-Amz-Storage-Class", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureEndpoint ep;
    vt::core::Error err =
        BuildAndRun(Lines("s3o-capture", "[msg]") + Output(ep.URL(), "    path: k\n" + c.fields));
    ASSERT_FALSE(err) << err.message();
    std::vector<Captured> reqs = ep.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].target, "/vt-test/k");
    for (const auto& [name, value] : c.headers) {
      EXPECT_EQ(reqs[0].header.Get(name), value) << name;
    }
    // Every header sent is covered by the signature.
    std::string auth = reqs[0].header.Get("Authorization");
    for (const auto& [name, value] : c.headers) {
      if (value.empty()) continue;
      std::string lower = name;
      std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
      EXPECT_NE(auth.find(lower), std::string::npos) << name;
    }
  }
}

// Header values and metadata computed from a message never smuggle a line break or non-ASCII
// text into the request, and an empty key, which would address the bucket itself (a PUT there
// creates the bucket, which S3 answers with success for one the caller owns), is no object: the
// message fails and nothing is sent.
TEST(S3Output, LineBreaksAndNonASCIIMetadataFailTheMessage) {
  pub::service::testplugins::ResetRecords();
  struct Case {
    const char* name;
    std::string line;
    std::string pipeline;
    std::string fields;
    std::string error;
    std::string path = "k";
  };
  const Case cases[] = {
      {"header from content", "\"en\\r\\nX-Evil: 1\"", "",
       "    content_language: '${!content()}'\n", "content language holds a line break"},
      {"metadata value", "x", "    - mapping: 'meta note = \"caf\\u00e9\"'\n", "",
       "metadata \"note\" cannot be sent"},
      {"metadata line break", "x", "    - mapping: 'meta note = \"a\\nb\"'\n", "",
       "metadata \"note\" cannot be sent"},
      {"storage class", "\"A\\nB\"", "", "    storage_class: '${!content()}'\n",
       "storage class holds a line break"},
      {"empty key", "x", "", "", "an object key cannot be empty",
       "'${!content().string().slice(0, 0)}'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureEndpoint ep;
    std::string pipeline =
        c.pipeline.empty() ? "" : "pipeline:\n  threads: 1\n  processors:\n" + c.pipeline;
    vt::core::Error err =
        BuildAndRun(Lines(std::string("s3o-bad-") + c.name, "[" + c.line + "]") + pipeline +
                    Output(ep.URL(), "    path: " + c.path + "\n" + c.fields));
    ASSERT_FALSE(err) << err.message();
    std::vector<std::string> acks = Acks(std::string("s3o-bad-") + c.name);
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_NE(acks[0].find(c.error), std::string::npos) << acks[0];
    EXPECT_TRUE(ep.Requests().empty());
  }
}

// An S3 endpoint on a socket of its own that starts multipart uploads and then answers nothing
// more: part uploads and aborts are held, unanswered, until it goes away. The request lines are
// recorded.
class StallingMultipartS3 {
 public:
  std::string Endpoint() const { return "http://127.0.0.1:" + std::to_string(acceptor_.port()); }
  std::vector<std::string> Requests() {
    std::lock_guard<std::mutex> l(mu_);
    return requests_;
  }

 private:
  void Serve(int fd) {
    const std::string req = acceptor_.ReadHead(fd);
    char buf[16 << 10];
    const std::string line = req.substr(0, req.find("\r\n"));
    {
      std::lock_guard<std::mutex> l(mu_);
      requests_.push_back(line);
    }
    if (line.rfind("POST ", 0) == 0 && line.find("uploads") != std::string::npos) {
      const std::string xml =
          "<InitiateMultipartUploadResult><UploadId>up-1</UploadId>"
          "</InitiateMultipartUploadResult>";
      const std::string answer =
          "HTTP/1.1 200 OK\r\nContent-Type: application/xml\r\n"
          "Content-Length: " +
          std::to_string(xml.size()) + "\r\nConnection: close\r\n\r\n" + xml;
      (void)::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
    } else {
      // Held: the request body is drained so that only the answer is missing.
      while (!acceptor_.stopping()) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        if (::recv(fd, buf, sizeof buf, 0) <= 0) break;
      }
    }
    ::close(fd);
  }

  std::mutex mu_;
  std::vector<std::string> requests_;
  vt::xhttp::testing::LoopbackAcceptor acceptor_{[this](int fd) { Serve(fd); }};
};

// A multipart upload whose parts outlast `timeout` fails its message and is aborted; the abort
// has a deadline of its own, so a server that never answers it does not hold the write.
TEST(S3Output, AnUnansweredAbortDoesNotHoldTheWrite) {
  std::future<vt::core::Error> run;  // destroyed last: the endpoint going away releases it
  StallingMultipartS3 fake;
  // Ten bytes doubled 20 times: 10 MiB, two parts.
  std::string doubling = "pipeline:\n  threads: 1\n  processors:\n";
  for (int i = 0; i < 20; ++i)
    doubling += "    - mapping: 'root = content().string() + content().string()'\n";
  const std::string yaml = Lines("s3o-abort", "['0123456789']") + doubling +
                           Output(fake.Endpoint(), "    path: big\n    timeout: 300ms\n");
  run = std::async(std::launch::async, [yaml] { return BuildAndRun(yaml); });
  ASSERT_EQ(run.wait_for(std::chrono::seconds(30)), std::future_status::ready)
      << "the write is still waiting for the abort";
  vt::core::Error err = run.get();
  ASSERT_FALSE(err) << err.message();
  std::vector<std::string> acks = Acks("s3o-abort");
  ASSERT_EQ(acks.size(), 1u);
  // The part uploads ran out of the batch's time.
  EXPECT_NE(acks[0].find("context deadline exceeded"), std::string::npos) << acks[0];
  std::vector<std::string> reqs = fake.Requests();
  EXPECT_NE(std::find_if(reqs.begin(), reqs.end(),
                         [](const std::string& r) {
                           return r.rfind("DELETE /vt-test/big?uploadId=up-1", 0) == 0;
                         }),
            reqs.end());
}

}  // namespace
}  // namespace morva::impl::aws
