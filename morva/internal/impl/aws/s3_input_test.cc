#include "morva/internal/impl/aws/s3_input.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "morva/internal/impl/aws/call.h"
#include "morva/internal/impl/aws/test_util.h"
#include "pkg/blob/s3/client.h"
#include "pkg/blob/s3_test_peer.h"
#include "pkg/core/sprintf.h"
#include "pkg/xhttp/test_util.h"
#include "tests/e2e/process.h"

namespace morva::impl::aws {
namespace {

namespace s3 = vt::blob::s3;
using testing::BuildAndRun;
using testing::PeerClient;
using vt::blob::testing::S3TestPeer;

std::string Input(const S3TestPeer& peer, const std::string& fields) {
  return "input:\n"
         "  aws_s3:\n"
         "    bucket: vt-test\n"
         "    force_path_style_urls: true\n"
         "    region: us-east-1\n"
         "    endpoint: '" +
         peer.Endpoint() +
         "'\n"
         "    credentials: {id: S3RVER, secret: S3RVER}\n" +
         fields;
}

void Put(s3::Client& c, const std::string& key, const std::string& body,
         vt::blob::Metadata meta = {}) {
  s3::PutOptions o;
  o.content_type = "text/plain";
  o.metadata = std::move(meta);
  vt::core::Error err = vt::core::RunSync(
      c.PutObject(vt::core::Context::Background(), S3TestPeer::kBucket, key, body, o));
  ASSERT_FALSE(err) << err.message();
}

std::vector<std::string> Written(const std::string& record) {
  auto rec = pub::service::testplugins::RecordFor(record);
  std::lock_guard<std::mutex> l(rec->mu);
  return rec->written;
}

// 250 keys are listed as pages of 100, 100 and 50 and one more empty page, every object is read
// once in key order with its metadata, and then the input ends.
TEST(S3Input, ListsTheBucketInPagesAndEnds) {
  // The peer makes its continuation tokens with DES, which node's OpenSSL keeps in its legacy
  // provider.
  testing::ScopedEnv legacy("NODE_OPTIONS", "--openssl-legacy-provider");
  auto peer = S3TestPeer::Start(/*log_requests=*/true);
  ASSERT_NE(peer, nullptr) << S3TestPeer::MissingReason();
  auto c = PeerClient(*peer);
  std::vector<std::string> want;
  for (int i = 0; i < 250; ++i) {
    std::string key = vt::core::Sprintf("k%03d", i);
    Put(*c, key, "body" + std::to_string(i), {{"n", std::to_string(i)}});
    want.push_back(key + "|vt-test|text/plain|" + std::to_string(i) + "|body" + std::to_string(i));
  }
  vt::core::Error err =
      BuildAndRun(Input(*peer, "") +
                  "pipeline:\n  threads: 1\n  processors:\n    - mapping: 'root = "
                  "[meta(\"s3_key\"), meta(\"s3_bucket\"), "
                  "meta(\"s3_content_type\"), meta(\"n\"), content().string()].join(\"|\")'\n"
                  "output:\n  test_collect: {record: s3i-pages}\n");
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(Written("s3i-pages"), want);
  std::vector<std::string> lists;
  for (const std::string& r : peer->Requests()) {
    if (r.rfind("GET /vt-test/?", 0) == 0 && r.find("list-type=2") != std::string::npos) {
      lists.push_back(r);
    }
  }
  ASSERT_EQ(lists.size(), 4u);
  EXPECT_EQ(lists[0].find("start-after"), std::string::npos) << lists[0];
  EXPECT_NE(lists[1].find("start-after=k099"), std::string::npos) << lists[1];
  EXPECT_NE(lists[2].find("start-after=k199"), std::string::npos) << lists[2];
  EXPECT_NE(lists[3].find("start-after=k249"), std::string::npos) << lists[3];
  for (const std::string& l : lists) EXPECT_NE(l.find("max-keys=100"), std::string::npos) << l;
}

// With delete_objects, an object stays in the bucket while its message is undelivered and is
// deleted once the output acknowledged it.
TEST(S3Input, DeletesObjectsOnlyAfterDelivery) {
  auto peer = S3TestPeer::Start();
  ASSERT_NE(peer, nullptr) << S3TestPeer::MissingReason();
  auto c = PeerClient(*peer);
  Put(*c, "only", "payload");
  auto rec = pub::service::testplugins::RecordFor("s3i-delete");
  std::future<vt::core::Error> run = std::async(std::launch::async, [&] {
    return BuildAndRun(Input(*peer, "    delete_objects: true\n") +
                       "output:\n  test_gated: {record: s3i-delete}\n");
  });
  rec->firstWrite.get_future().wait();
  auto before = vt::core::RunSync(
      c->HeadObject(vt::core::Context::Background(), S3TestPeer::kBucket, "only"));
  EXPECT_TRUE(before.ok()) << "deleted before the write was acknowledged";
  rec->gate.set_value();
  vt::core::Error err = run.get();
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(Written("s3i-delete"), (std::vector<std::string>{"payload"}));
  auto after = vt::core::RunSync(
      c->HeadObject(vt::core::Context::Background(), S3TestPeer::kBucket, "only"));
  ASSERT_FALSE(after.ok());
  EXPECT_TRUE(vt::core::Is(after.error(), vt::blob::ErrNotFound())) << after.error().message();
}

// A scanner that makes nothing of an object (a CSV file with only its header row) moves on to the
// next object within the same read; the others are cut into one message per row.
TEST(S3Input, ScannersCutObjectsAndEmptyResultsAreSkipped) {
  auto peer = S3TestPeer::Start();
  ASSERT_NE(peer, nullptr) << S3TestPeer::MissingReason();
  auto c = PeerClient(*peer);
  Put(*c, "a", "h\none\ntwo\n");
  Put(*c, "b", "h\n");
  Put(*c, "c", "h\nthree");
  vt::core::Error err =
      BuildAndRun(Input(*peer, "    scanner: {csv: {}}\n") +
                  "pipeline:\n  threads: 1\n  processors:\n    - mapping: 'root = this.h'\n" +
                  "output:\n  test_collect: {record: s3i-lines}\n");
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(Written("s3i-lines"), (std::vector<std::string>{"one", "two", "three"}));
}

// The deprecated codec fields still work: `codec: lines` cuts each object into its lines, and a
// token above `max_buffer` fails the read of its object.
TEST(S3Input, DeprecatedCodecCutsObjects) {
  auto peer = S3TestPeer::Start();
  ASSERT_NE(peer, nullptr) << S3TestPeer::MissingReason();
  auto c = PeerClient(*peer);
  Put(*c, "a", "one\ntwo\n");
  Put(*c, "b", "three\nfourfourfour\nfive\n");
  vt::core::Error err = BuildAndRun(Input(*peer, "    codec: lines\n    max_buffer: 8\n") +
                                    "output:\n  test_collect: {record: s3i-codec}\n");
  ASSERT_FALSE(err) << err.message();
  std::vector<std::string> got = Written("s3i-codec");
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + 3),
            (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ(std::find(got.begin(), got.end(), "fourfourfour"), got.end());
}

// A bare S3 endpoint on a socket of its own: it lists the keys "a", "b" and "c" in one page (and
// nothing after that), serves "b", closes the connection without an answer when asked about "a",
// and cuts the body of "c" short. Every answer closes its connection; the request lines are
// recorded.
class DroppingS3 {
 public:
  std::string Endpoint() const { return "http://127.0.0.1:" + std::to_string(acceptor_.port()); }
  std::vector<std::string> Requests() {
    std::lock_guard<std::mutex> l(mu_);
    return requests_;
  }

 private:
  void Serve(int fd) {
    const std::string req = acceptor_.ReadHead(fd);
    const std::string line = req.substr(0, req.find("\r\n"));
    {
      std::lock_guard<std::mutex> l(mu_);
      requests_.push_back(line);
    }
    std::string answer;
    if (line.rfind("GET /vt-test/?", 0) == 0 || line.rfind("GET /vt-test?", 0) == 0) {
      std::string xml = "<ListBucketResult><Name>vt-test</Name>";
      if (line.find("start-after") == std::string::npos) {
        xml +=
            "<Contents><Key>a</Key><Size>4</Size></Contents>"
            "<Contents><Key>b</Key><Size>4</Size></Contents>"
            "<Contents><Key>c</Key><Size>10</Size></Contents>";
      }
      xml += "</ListBucketResult>";
      answer = Answer("application/xml", xml, true);
    } else if (line.rfind("HEAD /vt-test/b ", 0) == 0) {
      answer = Answer("text/plain", "body", false);
    } else if (line.rfind("GET /vt-test/b ", 0) == 0) {
      answer = Answer("text/plain", "body", true);
    } else if (line.rfind("HEAD /vt-test/c ", 0) == 0) {
      answer = Answer("text/plain", "part-of-10", false);
    } else if (line.rfind("GET /vt-test/c ", 0) == 0) {
      answer = Answer("text/plain", "part-of-10", true);
      answer.resize(answer.size() - 6);  // "part" of the ten bytes announced
    }
    if (!answer.empty()) (void)::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
    ::close(fd);
  }

  static std::string Answer(const std::string& type, const std::string& body, bool withBody) {
    return "HTTP/1.1 200 OK\r\nContent-Type: " + type +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
           (withBody ? body : "");
  }

  std::mutex mu_;
  std::vector<std::string> requests_;
  vt::xhttp::testing::LoopbackAcceptor acceptor_{[this](int fd) { Serve(fd); }};
};

// A connection that the server closes before answering, or in the middle of an object's body,
// fails that object alone: it is skipped, never delivered in part, the listing goes on with the
// next key, and the input ends only once the listing is exhausted.
TEST(S3Input, ADroppedConnectionFailsOnlyItsObject) {
  DroppingS3 fake;
  std::string yaml =
      "input:\n"
      "  aws_s3:\n"
      "    bucket: vt-test\n"
      "    force_path_style_urls: true\n"
      "    region: us-east-1\n"
      "    endpoint: '" +
      fake.Endpoint() +
      "'\n"
      "    credentials: {id: S3RVER, secret: S3RVER}\n"
      "output:\n  test_collect: {record: s3i-dropped}\n";
  vt::core::Error err = BuildAndRun(yaml);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(Written("s3i-dropped"), (std::vector<std::string>{"body"}));
  std::vector<std::string> reqs = fake.Requests();
  for (const char* asked : {"HEAD /vt-test/a ", "GET /vt-test/c "}) {
    EXPECT_NE(std::find_if(reqs.begin(), reqs.end(),
                           [&](const std::string& r) { return r.rfind(asked, 0) == 0; }),
              reqs.end())
        << asked;
  }
}

// The input read directly over the scripted endpoint, its times on a clock of the test's.
class S3InputCalls : public ::testing::Test {
 protected:
  void Build(const std::string& more = "") {
    auto p = build_.Parse(
        s3InputSpec(), R"({"bucket":"vt-test","region":"us-east-1","force_path_style_urls":true,)"
                       R"("endpoint":")" +
                           fake_->Endpoint() + R"(","credentials":{"id":"k","secret":"s"})" + more +
                           "}");
    vt::core::Result<std::shared_ptr<pub::service::BatchInput>> in =
        NewS3ReaderFromParsed(p.first, p.second, clock_);
    ASSERT_TRUE(in.ok()) << in.error().message();
    in_ = *in;
  }

  template <class T>
  std::future<T> Spawn(vt::core::Task<T> t) {
    return boost::asio::co_spawn(vt::core::Executor::Default().executor(), std::move(t),
                                 boost::asio::use_future);
  }

  static vt::core::Task<vt::core::Error> Connect(std::shared_ptr<pub::service::BatchInput> in) {
    co_return co_await in->Connect(vt::core::Context::Background());
  }
  static vt::core::Task<vt::core::Result<pub::service::BatchReadResult>> Read(
      std::shared_ptr<pub::service::BatchInput> in) {
    co_return co_await in->ReadBatch(vt::core::Context::Background());
  }

  // Once `held` holds, the call waits on a timer due in kCallTimeout, and it is still waiting;
  // the clock is then moved on to each timer due until the call ends.
  template <class T>
  void PassTheDeadline(std::future<T>& f, const std::function<bool()>& held) {
    ASSERT_TRUE(
        vt::e2e::WaitUntil([&] { return held() && clock_.NextDue(); }, std::chrono::seconds(20)));
    EXPECT_EQ(*clock_.NextDue() - clock_.Now(), kCallTimeout);
    EXPECT_EQ(f.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    ASSERT_TRUE(vt::e2e::WaitUntil(
        [&] {
          if (std::optional<vt::core::TimePoint> due = clock_.NextDue()) {
            clock_.Advance(*due - clock_.Now());
          }
          return f.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready;
        },
        std::chrono::seconds(20)));
  }

  vt::core::FakeClock clock_;
  std::unique_ptr<testing::ScriptedS3> fake_ = std::make_unique<testing::ScriptedS3>();
  testing::DirectBuild build_;
  std::shared_ptr<pub::service::BatchInput> in_;
};

// A server that takes a call in and never answers holds the input no longer than the call
// time-out: the listing while connecting, HeadObject, GetObject, a body that stops arriving, and
// the deletion after delivery all fail then.
TEST_F(S3InputCalls, StalledCallsFailAfterTheCallTimeout) {
  struct Case {
    std::string stall;  // the kind of call held; "body": the object's body stops
    std::string error;  // of the connection ("list") or of the read
  };
  const Case cases[] = {
      {"list", "failed to list objects: Get "},
      {"HEAD", "context deadline exceeded"},
      {"GET", "object \"k\": no answer within 30s: Get "},
      {"body", "object \"k\": no answer within 30s: s3: GetObject \"k\": reading body"},
      {"DELETE", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stall);
    in_.reset();
    fake_ = std::make_unique<testing::ScriptedS3>();
    testing::ScriptedS3::Object o;
    o.parts = {"some", "bytes"};
    o.stallAfterParts = c.stall == "body";
    fake_->Put("k", o);
    if (c.stall != "body") fake_->Stall(c.stall);
    ASSERT_NO_FATAL_FAILURE(Build(c.stall == "DELETE" ? R"(,"delete_objects":true)" : ""));
    std::future<vt::core::Error> connected = Spawn(Connect(in_));
    if (c.stall == "list") {
      ASSERT_NO_FATAL_FAILURE(PassTheDeadline(connected, [&] { return fake_->Seen("list") > 0; }));
      vt::core::Error err = connected.get();
      ASSERT_TRUE(err);
      EXPECT_NE(err.message().find(c.error), std::string::npos) << err.message();
      EXPECT_NE(err.message().find("context deadline exceeded"), std::string::npos)
          << err.message();
      continue;
    }
    ASSERT_EQ(connected.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    ASSERT_FALSE(connected.get());
    std::future<vt::core::Result<pub::service::BatchReadResult>> read = Spawn(Read(in_));
    if (c.stall == "DELETE") {
      ASSERT_EQ(read.wait_for(std::chrono::seconds(20)), std::future_status::ready);
      vt::core::Result<pub::service::BatchReadResult> r = read.get();
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(r->batch.at(0).AsBytes(), "somebytes");
      // The object is settled, and deleted, once the next read found the end of its body.
      EXPECT_FALSE(vt::core::RunSync(r->ack(vt::core::Context::Background(), vt::core::Error())));
      EXPECT_EQ(fake_->Seen("DELETE"), 0);
      std::future<vt::core::Result<pub::service::BatchReadResult>> next = Spawn(Read(in_));
      ASSERT_NO_FATAL_FAILURE(PassTheDeadline(next, [&] { return fake_->Seen("DELETE") > 0; }));
      vt::core::Result<pub::service::BatchReadResult> end = next.get();
      ASSERT_FALSE(end.ok());
      EXPECT_TRUE(vt::core::Is(end.error(), pub::service::ErrEndOfInput()))
          << end.error().message();
      continue;
    }
    ASSERT_NO_FATAL_FAILURE(PassTheDeadline(
        read, [&] { return c.stall == "body" ? fake_->Waiting() > 0 : fake_->Seen(c.stall) > 0; }));
    vt::core::Result<pub::service::BatchReadResult> r = read.get();
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error().message();
  }
}

// The time-out bounds each step of a download, not the whole of it: a body that keeps arriving,
// a part every 20 s, is read to its end however long it takes.
TEST_F(S3InputCalls, ALongBodyIsReadWhileItKeepsArriving) {
  testing::ScriptedS3::Object o;
  o.parts = {"a", "b", "c", "d"};
  o.paced = true;
  fake_->Put("slow", o);
  ASSERT_NO_FATAL_FAILURE(Build());
  std::future<vt::core::Error> connected = Spawn(Connect(in_));
  ASSERT_EQ(connected.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  ASSERT_FALSE(connected.get());
  std::future<vt::core::Result<pub::service::BatchReadResult>> read = Spawn(Read(in_));
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(vt::e2e::WaitUntil(
        [&] {
          return fake_->Waiting() == 1 && clock_.NextDue() &&
                 *clock_.NextDue() - clock_.Now() == kCallTimeout;
        },
        std::chrono::seconds(20)));
    clock_.Advance(std::chrono::seconds(20));
    fake_->Release();
  }
  ASSERT_EQ(read.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  vt::core::Result<pub::service::BatchReadResult> r = read.get();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->batch.at(0).AsBytes(), "abcd");
}

// A deletion that fails after delivery is logged: the scanner settles an object whose messages
// were all acknowledged once it has seen the object's end, on the next read, and nothing else
// would hear of the failure.
TEST_F(S3InputCalls, AFailedDeletionIsLogged) {
  testing::ScriptedS3::Object o;
  o.parts = {"payload"};
  fake_->Put("k", o);
  fake_->Fail("DELETE");
  ASSERT_NO_FATAL_FAILURE(Build(R"(,"delete_objects":true)"));
  std::future<vt::core::Error> connected = Spawn(Connect(in_));
  ASSERT_EQ(connected.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  ASSERT_FALSE(connected.get());
  std::future<vt::core::Result<pub::service::BatchReadResult>> read = Spawn(Read(in_));
  ASSERT_EQ(read.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  vt::core::Result<pub::service::BatchReadResult> r = read.get();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_FALSE(vt::core::RunSync(r->ack(vt::core::Context::Background(), vt::core::Error())));
  std::future<vt::core::Result<pub::service::BatchReadResult>> next = Spawn(Read(in_));
  ASSERT_EQ(next.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  vt::core::Result<pub::service::BatchReadResult> end = next.get();
  ASSERT_FALSE(end.ok());
  EXPECT_TRUE(vt::core::Is(end.error(), pub::service::ErrEndOfInput())) << end.error().message();
  EXPECT_EQ(fake_->Seen("DELETE"), 1);
  // The log writes the quotes of the key and bucket escaped.
  const std::string logs = build_.Logs();
  for (const char* want :
       {"Failed to delete object", "vt-test", "DeleteObject \\\"k\\\": status 500 InternalError"}) {
    EXPECT_NE(logs.find(want), std::string::npos) << want << "\n" << logs;
  }
}

// An object's version reaches its messages as `s3_version_id`; the version "null" (an object
// written before versioning was switched on) sets none.
TEST_F(S3InputCalls, TheObjectsVersionIsMetadata) {
  testing::ScriptedS3::Object versioned;
  versioned.parts = {"one"};
  versioned.header.Set("x-amz-version-id", "3HL4kqtJlcpXroDTDmJ");
  fake_->Put("a", versioned);
  testing::ScriptedS3::Object unversioned;
  unversioned.parts = {"two"};
  unversioned.header.Set("x-amz-version-id", "null");
  fake_->Put("b", unversioned);
  ASSERT_NO_FATAL_FAILURE(Build());
  std::future<vt::core::Error> connected = Spawn(Connect(in_));
  ASSERT_EQ(connected.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  ASSERT_FALSE(connected.get());
  for (const char* want : {"3HL4kqtJlcpXroDTDmJ", ""}) {
    std::future<vt::core::Result<pub::service::BatchReadResult>> read = Spawn(Read(in_));
    ASSERT_EQ(read.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    vt::core::Result<pub::service::BatchReadResult> r = read.get();
    ASSERT_TRUE(r.ok()) << r.error().message();
    std::pair<std::string, bool> got = r->batch.at(0).MetaGet("s3_version_id");
    EXPECT_EQ(got.first, want);
    EXPECT_EQ(got.second, std::string(want) != "");
    EXPECT_FALSE(vt::core::RunSync(r->ack(vt::core::Context::Background(), vt::core::Error())));
  }
}

TEST(S3Input, ConstructionErrors) {
  struct Case {
    std::string fields;
    std::string error;
  };
  const Case cases[] = {
      {"    bucket: ''\n", "either a bucket or an sqs.url must be specified"},
      {"    prefix: p\n    sqs: {url: 'http://127.0.0.1:1/q'}\n",
       "cannot specify both a prefix and sqs.url"},
  };
  auto peer = S3TestPeer::Start();
  ASSERT_NE(peer, nullptr) << S3TestPeer::MissingReason();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    std::string yaml = Input(*peer, c.fields) + "output:\n  test_collect: {record: s3i-bad}\n";
    // A later `bucket` key replaces the one the helper writes.
    if (c.fields.rfind("    bucket:", 0) == 0) {
      yaml.replace(yaml.find("    bucket: vt-test\n"), 20, "");
    }
    vt::core::Error err = BuildAndRun(yaml);
    ASSERT_TRUE(err);
    EXPECT_NE(err.message().find(c.error), std::string::npos) << err.message();
  }
}

}  // namespace
}  // namespace morva::impl::aws
