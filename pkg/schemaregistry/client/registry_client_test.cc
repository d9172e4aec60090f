#include "pkg/schemaregistry/client/registry_client.h"

#include <mutex>

#include "gtest/gtest.h"
#include "pkg/xhttp/client.h"
#include "pkg/xhttp/test_util.h"

namespace vt::schemaregistry::client {
namespace {

class RegistryClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.mux().Handle(
        "/",
        [this](const core::Context&, const xhttp::Request& req) -> core::Task<xhttp::Response> {
          {
            std::lock_guard lock(mu_);
            targets_.push_back(req.target);
            auth_ = req.header.Get("Authorization");
          }
          xhttp::Response r;
          r.status = 200;
          if (req.target == "/schemas/ids/7/subjects") {
            r.body = R"(["orders-value","other"])";
          } else if (req.target == "/schemas/ids/8/subjects") {
            r.body = R"({"not":"a list"})";
          } else if (req.target == "/schemas/ids/7") {
            r.body = R"({"schema":"{\"type\":\"string\"}","schemaType":"JSON",)"
                     R"("references":[{"name":"a.json","subject":"a","version":2}]})";
          } else if (req.target == "/schemas/ids/9") {
            r.body = R"({"schema":"\"int\""})";
          } else if (req.target == "/schemas/ids/10/subjects") {
            r.body = "[\"" + std::string(kMaxAnswerBytes, 'x') + "\"]";
          } else if (req.target == "/subjects/a%2Fb%20c/versions/3") {
            r.body = R"({"subject":"a/b c","version":3,"id":4,"schema":"\"long\""})";
          } else {
            r.status = 404;
            r.body = R"({"error_code":40403,"message":"Schema not found"})";
          }
          co_return r;
        });
    server_.Start();
  }
  std::shared_ptr<RegistryClient> Client(RESTClientOptions o = {}) {
    if (o.URL.empty()) o.URL = server_.URL("/");
    auto c = NewRESTClient(o, xhttp::NewDefaultClient());
    EXPECT_TRUE(c.ok()) << c.error().message();
    return *c;
  }
  template <class T>
  T Run(core::Task<T> t) {
    return core::RunSync(std::move(t));
  }

  xhttp::testing::TestServer server_;
  std::mutex mu_;
  std::vector<std::string> targets_;
  std::string auth_;
};

TEST_F(RegistryClientTest, ReadsTheThreeAnswers) {
  auto c = Client();
  auto subjects = Run(c->SubjectsByID(core::Context::Background(), 7));
  ASSERT_TRUE(subjects.ok()) << subjects.error().message();
  EXPECT_EQ(**subjects, (std::vector<std::string>{"orders-value", "other"}));
  auto no_list = Run(c->SubjectsByID(core::Context::Background(), 8));
  ASSERT_TRUE(no_list.ok());
  EXPECT_FALSE(no_list->has_value());

  auto json = Run(c->SchemaByID(core::Context::Background(), 7));
  ASSERT_TRUE(json.ok()) << json.error().message();
  EXPECT_EQ(json->Schema, R"({"type":"string"})");
  EXPECT_EQ(json->Type, SchemaType::TypeJSON);
  EXPECT_EQ(json->References, (std::vector<SchemaRef>{{"a.json", "a", 2}}));
  auto avro = Run(c->SchemaByID(core::Context::Background(), 9));
  ASSERT_TRUE(avro.ok());
  EXPECT_EQ(avro->Type, SchemaType::TypeAvro);

  auto version = Run(c->SchemaByVersion(core::Context::Background(), "a/b c", 3));
  ASSERT_TRUE(version.ok()) << version.error().message();
  EXPECT_EQ(version->Schema, "\"long\"");
  EXPECT_EQ(auth_, "");
}

TEST_F(RegistryClientTest, ErrorAnswersCarryTheirCodeAndAnswersAreCapped) {
  auto c = Client();
  auto missing = Run(c->SchemaByID(core::Context::Background(), 404));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(RegistryErrorCode(missing.error()), SchemaNotFound);
  EXPECT_NE(missing.error().message().find("Schema not found"), std::string::npos);

  auto big = Run(c->SubjectsByID(core::Context::Background(), 10));
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(RegistryErrorCode(big.error()), 0);
  EXPECT_TRUE(core::Is(big.error(), xhttp::ErrBodyTooLarge())) << big.error().message();

  // A closed port: a plain failure without a registry code.
  auto closed = NewRESTClient({"http://127.0.0.1:1", {}}, xhttp::NewDefaultClient());
  ASSERT_TRUE(closed.ok());
  auto down = Run((*closed)->SchemaByID(core::Context::Background(), 1));
  ASSERT_FALSE(down.ok());
  EXPECT_EQ(RegistryErrorCode(down.error()), 0);
}

// Answers and error answers above the cap fail with ErrBodyTooLarge as they arrive: a length
// announced far beyond the cap is not allocated, and a body without end is cut off at the cap.
TEST(RegistryClientCaps, AnswersAboveTheCapFail) {
  using Stub = xhttp::testing::OversizedAnswerServer;
  struct Case {
    const char* name;
    int status;
    Stub::Body body;
  };
  const Case cases[] = {
      {"schema announcing 32 TiB", 200, Stub::Body::kAnnounced},
      {"schema without end", 200, Stub::Body::kEndlessChunks},
      {"error answer without end", 404, Stub::Body::kEndlessChunks},
      {"error answer up to the connection's end", 500, Stub::Body::kUntilClose},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Stub stub(tc.status, tc.body, uint64_t{1} << 45);
    auto c = NewRESTClient({stub.URL("/"), {}}, xhttp::NewDefaultClient());
    ASSERT_TRUE(c.ok());
    auto got = core::RunSync((*c)->SchemaByID(core::Context::Background(), 1));
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(core::Is(got.error(), xhttp::ErrBodyTooLarge())) << got.error().message();
    EXPECT_NE(got.error().message().find("answer larger than " + std::to_string(kMaxAnswerBytes) +
                                         " bytes"),
              std::string::npos)
        << got.error().message();
    EXPECT_EQ(RegistryErrorCode(got.error()), 0);
  }
}

TEST_F(RegistryClientTest, BasicAuthAndUrls) {
  auto c = Client({server_.URL("/"), std::pair<std::string, std::string>{"user", "pass"}});
  ASSERT_TRUE(Run(c->SchemaByID(core::Context::Background(), 9)).ok());
  EXPECT_EQ(auth_, "Basic dXNlcjpwYXNz");
  EXPECT_FALSE(NewRESTClient({"ftp://h/", {}}, xhttp::NewDefaultClient()).ok());
  EXPECT_EQ(EscapePathSegment("orders-value_1.~"), "orders-value_1.~");
  EXPECT_EQ(EscapePathSegment("a/b?c#d%"), "a%2Fb%3Fc%23d%25");
}

// Credentials written into the registry URL authenticate the calls (explicit basic
// authentication wins over them) and never appear in an error.
TEST_F(RegistryClientTest, CredentialsInTheUrl) {
  const std::string url = server_.URL("/");
  ASSERT_EQ(url.rfind("http://", 0), 0u) << url;
  const std::string with_user = "http://user:s%40cret@" + url.substr(7);
  struct Case {
    const char* name;
    std::optional<std::pair<std::string, std::string>> basic;
    std::string want_auth;
  };
  const Case cases[] = {
      {"URL credentials alone", std::nullopt, "Basic dXNlcjpzQGNyZXQ="},
      {"explicit basic authentication", std::pair<std::string, std::string>{"user", "pass"},
       "Basic dXNlcjpwYXNz"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = Client({with_user, tc.basic});
    auto got = Run(c->SchemaByID(core::Context::Background(), 9));
    ASSERT_TRUE(got.ok()) << got.error().message();
    std::lock_guard lock(mu_);
    EXPECT_EQ(auth_, tc.want_auth);
    EXPECT_EQ(targets_.back(), "/schemas/ids/9");
  }

  auto bad = NewRESTClient({"http://user:s%40cret@h:99999/", {}}, xhttp::NewDefaultClient());
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message().find("cret"), std::string::npos) << bad.error().message();

  auto closed =
      NewRESTClient({"http://user:s%40cret@127.0.0.1:1/prefix", {}}, xhttp::NewDefaultClient());
  ASSERT_TRUE(closed.ok());
  auto down = Run((*closed)->SchemaByID(core::Context::Background(), 1));
  ASSERT_FALSE(down.ok());
  EXPECT_EQ(down.error().message().find("cret"), std::string::npos) << down.error().message();
  EXPECT_NE(down.error().message().find("127.0.0.1:1/prefix/schemas/ids/1"), std::string::npos)
      << down.error().message();
}

}  // namespace
}  // namespace vt::schemaregistry::client
