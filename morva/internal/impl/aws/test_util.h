#pragma once

// Helpers of the AWS component tests: a plug-in environment with the AWS components, streams
// run to their end through the public builder, and a loopback endpoint that records every
// request and answers as S3, STS (AssumeRole) and the instance metadata service would.

#include <stdlib.h>

#include <boost/json.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "morva/internal/bundle/environment.h"
#include "morva/internal/impl/aws/register.h"
#include "morva/internal/impl/pure/register.h"
#include "morva/internal/impl/pure/test_util.h"
#include "morva/internal/impl/scanner/register.h"
#include "morva/public/service/interop.h"
#include "morva/public/service/stream.h"
#include "morva/public/service/testplugins/plugins.h"
#include "pkg/blob/driver_util.h"
#include "pkg/blob/s3/client.h"
#include "pkg/blob/s3_test_peer.h"
#include "pkg/core/executor.h"
#include "pkg/xhttp/test_util.h"

namespace morva::impl::aws::testing {

inline std::shared_ptr<pub::service::Environment> NewEnv() {
  static bundle::EnvironmentPtr reg = [] {
    bundle::EnvironmentPtr r = bundle::Environment::New();
    EXPECT_FALSE(impl::scanner::RegisterScanners(*r));
    return r;
  }();
  static std::shared_ptr<pub::service::Environment> env = [] {
    (void)impl::pure::testing::Env();  // the mapping grammar
    auto e = std::make_shared<pub::service::Environment>(pub::service::EnvironmentOver(*reg));
    EXPECT_FALSE(impl::pure::RegisterPure(*e));
    EXPECT_FALSE(pub::service::testplugins::RegisterAll(*e));
    EXPECT_FALSE(RegisterAWS(*e));
    return e;
  }();
  return env;
}

// A client of the s3rver peer, for filling and checking its bucket.
inline std::shared_ptr<vt::blob::s3::Client> PeerClient(const vt::blob::testing::S3TestPeer& peer) {
  vt::blob::s3::ClientOptions o;
  o.endpoint = peer.Endpoint();
  o.path_style = true;
  vt::blob::s3::Credentials c;
  c.access_key_id = vt::blob::testing::S3TestPeer::kAccessKey;
  c.secret_access_key = vt::blob::testing::S3TestPeer::kSecretKey;
  o.credentials = vt::blob::s3::NewStaticProvider(c);
  return std::make_shared<vt::blob::s3::Client>(std::move(o));
}

// Builds the stream; the build's error, or the error its run ended with.
inline vt::core::Error BuildAndRun(const std::string& yaml, bool* built = nullptr) {
  pub::service::StreamBuilder b(NewEnv());
  if (vt::core::Error err = b.SetYAML(yaml)) return err;
  auto s = vt::core::RunSync(b.Build());
  if (built) *built = s.ok();
  if (!s.ok()) return s.error();
  return vt::core::RunSync((*s)->Run(vt::core::Context::Background()));
}

// An environment variable set for one scope, restored after.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
    if (const char* old = getenv(name_.c_str())) old_ = old;
    if (value) {
      setenv(name_.c_str(), value, 1);
    } else {
      unsetenv(name_.c_str());
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

struct Captured {
  std::string method, target, body;
  vt::xhttp::Header header;
  // The access key ID of the Authorization header's Credential.
  std::string KeyID() const {
    std::string auth = header.Get("Authorization");
    size_t at = auth.find("Credential=");
    if (at == std::string::npos) return "";
    at += 11;
    return auth.substr(at, auth.find('/', at) - at);
  }
};

// Every request answered, in order. SQS SendMessageBatch calls accept every entry, SNS Publish
// calls are answered with a message ID; S3 calls (PUT
// /bucket/key) get 200 with an ETag; a POST of an AssumeRole form gets the role's credentials
// ("ROLEKEY", token "ROLETOKEN"); the instance metadata paths give the role "box" with "IMDSKEY".
class CaptureEndpoint {
 public:
  CaptureEndpoint() {
    server_.mux().Handle("/",
                         [this](const vt::core::Context&, const vt::xhttp::Request& req)
                             -> vt::core::Task<vt::xhttp::Response> { co_return Answer(req); });
    server_.Start();
  }

  std::string URL() const { return server_.URL(""); }

  std::vector<Captured> Requests() {
    std::lock_guard<std::mutex> l(mu_);
    return requests_;
  }

 private:
  static vt::core::Task<vt::xhttp::Response> Ready(vt::xhttp::Response r) { co_return r; }

  vt::xhttp::Response Answer(const vt::xhttp::Request& req) {
    {
      std::lock_guard<std::mutex> l(mu_);
      requests_.push_back(Captured{req.method, req.target, req.body, req.header});
    }
    vt::xhttp::Response resp;
    resp.status = 200;
    if (req.header.Get("X-Amz-Target") == "AmazonSQS.SendMessageBatch") {
      // Every entry is accepted.
      boost::json::array ok;
      boost::system::error_code ec;
      boost::json::value v = boost::json::parse(req.body, ec);
      if (!ec && v.is_object() && v.as_object().contains("Entries")) {
        for (const boost::json::value& e : v.as_object().at("Entries").as_array()) {
          const boost::json::value& body = e.as_object().at("MessageBody");
          ok.push_back(boost::json::object{
              {"Id", e.as_object().at("Id")},
              {"MessageId", "m"},
              {"MD5OfMessageBody", vt::blob::s3::HexEncode(vt::blob::MD5Digest(
                                       body.is_string() ? body.as_string().c_str() : ""))}});
        }
      }
      resp.header.Set("Content-Type", "application/x-amz-json-1.0");
      resp.body = boost::json::serialize(
          boost::json::object{{"Successful", ok}, {"Failed", boost::json::array()}});
    } else if (req.method == "POST" && req.body.rfind("Action=Publish&", 0) == 0) {
      resp.header.Set("Content-Type", "text/xml");
      resp.body =
          "<PublishResponse><PublishResult><MessageId>m</MessageId></PublishResult>"
          "</PublishResponse>";
    } else if (req.method == "POST" && req.body.find("Action=AssumeRole") != std::string::npos) {
      resp.header.Set("Content-Type", "text/xml");
      resp.body =
          "<AssumeRoleResponse><AssumeRoleResult><Credentials><AccessKeyId>ROLEKEY</AccessKeyId>"
          "<SecretAccessKey>rolesecret</SecretAccessKey><SessionToken>ROLETOKEN</SessionToken>"
          "<Expiration>2099-01-01T00:00:00Z</Expiration></Credentials></AssumeRoleResult>"
          "</AssumeRoleResponse>";
    } else if (req.path == "/latest/api/token") {
      resp.body = "imds-token";
    } else if (req.path == "/latest/meta-data/iam/security-credentials/") {
      resp.body = "box\n";
    } else if (req.path == "/latest/meta-data/iam/security-credentials/box") {
      resp.body =
          "{\"Code\":\"Success\",\"AccessKeyId\":\"IMDSKEY\",\"SecretAccessKey\":\"imdssecret\","
          "\"Token\":\"IMDSTOKEN\",\"Expiration\":\"2099-01-01T00:00:00Z\"}";
    } else {
      resp.header.Set("ETag", "\"etag\"");
    }
    return resp;
  }

  vt::xhttp::testing::TestServer server_;
  std::mutex mu_;
  std::vector<Captured> requests_;  // guarded by mu_
};

}  // namespace morva::impl::aws::testing
