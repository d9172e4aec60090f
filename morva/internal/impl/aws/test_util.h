#pragma once

// Helpers of the AWS component tests: a plug-in environment with the AWS components, streams
// run to their end through the public builder, and a loopback endpoint that records every
// request and answers as S3, STS (AssumeRole) and the instance metadata service would.

#include <stdlib.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "morva/internal/bundle/environment.h"
#include "morva/internal/component/metrics/local.h"
#include "morva/internal/component/test_util.h"
#include "morva/internal/impl/aws/register.h"
#include "morva/internal/impl/pure/register.h"
#include "morva/internal/impl/pure/test_util.h"
#include "morva/internal/impl/scanner/register.h"
#include "morva/internal/log/test_util.h"
#include "morva/internal/manager/mock/manager.h"
#include "morva/public/service/impl.h"
#include "morva/public/service/interop.h"
#include "morva/public/service/stream.h"
#include "morva/public/service/test_util.h"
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

// A component's parsed configuration and resources as a stream's builder hands them over, for
// tests that build a component with a clock of their own; its log (debug level) and counters
// are read back.
class DirectBuild {
 public:
  DirectBuild() {
    (void)impl::pure::testing::Env();  // the mapping grammar
    static const vt::core::Error scanners =
        impl::scanner::RegisterScanners(*bundle::GlobalEnvironment());
    EXPECT_FALSE(scanners);
    mgr_->L = component::testing::DebugLogger(log_);
    mgr_->M = component::metrics::NewNamespaced(metrics_);
  }

  std::pair<pub::service::ParsedConfig, pub::service::Resources> Parse(
      const pub::service::ConfigSpec& spec, const std::string& json) {
    pub::service::ParsedConfig pc = pub::service::ParsedJSON(spec, json);
    return {pub::service::WrapParsed(pc.impl()->pc, mgr_), pub::service::WrapResources(mgr_)};
  }

  std::string Logs() const { return log_->Text(); }
  int64_t Counter(const std::string& name) { return metrics_->GetCounters()[name]; }

 private:
  std::shared_ptr<log::testing::CaptureOutput> log_ =
      std::make_shared<log::testing::CaptureOutput>();
  std::shared_ptr<component::metrics::Local> metrics_ = component::metrics::NewLocal();
  manager::mock::ManagerPtr mgr_ = manager::mock::NewManager();
};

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

// A message of the fake queue.
struct FakeSQSMessage {
  std::string id;
  std::optional<std::string> body;  // none: the queue sends the message without a body
  std::map<std::string, std::string> attributes;        // String message attributes
  std::map<std::string, std::string> binaryAttributes;  // Binary ones, base64
  int64_t sentMillis = 1'700'000'000'000;
  int receives = 0;
  bool visible = true;
  std::string receipt;  // of the latest receive
  std::vector<int64_t> visibilityChanges;
};

// Every request answered, in order, as one endpoint of several services.
//
// SQS (the JSON 1.0 protocol, one queue whatever the URL): SendMessageBatch queues its entries;
// ReceiveMessage hands out up to MaxNumberOfMessages visible messages in queue order, with a new
// receipt handle each time and the system and message attributes asked for, and makes them
// invisible; DeleteMessage(Batch) and ChangeMessageVisibility(Batch) act on the latest receipt
// handle of an invisible message (time-out 0 makes it visible again), and refuse others as the
// service does. Batches of more than ten entries, or whose entries together hold more than
// 256 KiB, or that carry an attribute with an empty value, are refused. Invisible messages stay so
// until changed (no time-outs run out). A receive with a WaitTimeSeconds that finds nothing is held
// until a message becomes visible or the wait has passed.
//
// SNS Publish calls are answered with a message ID, or refused when an attribute's value is
// empty; S3 calls (PUT /bucket/key) get 200 with an
// ETag; a POST of an AssumeRole form gets the role's credentials ("ROLEKEY", token
// "ROLETOKEN"); the instance metadata paths give the role "box" with "IMDSKEY".
class CaptureEndpoint {
 public:
  CaptureEndpoint() {
    server_.mux().Handle("/",
                         [this](const vt::core::Context&, const vt::xhttp::Request& req)
                             -> vt::core::Task<vt::xhttp::Response> { return Serve(req); });
    server_.Start();
  }
  ~CaptureEndpoint() {
    stop_.second();  // held receives answer now
    server_.Stop();
  }

  std::string URL() const { return server_.URL(""); }

  std::vector<Captured> Requests() {
    std::lock_guard<std::mutex> l(mu_);
    return requests_;
  }

  // The bodies of the SQS calls of one action ("ReceiveMessage", ...), in order.
  std::vector<boost::json::object> SQSCalls(const std::string& action) {
    std::vector<boost::json::object> out;
    for (const Captured& r : Requests()) {
      if (r.header.Get("X-Amz-Target") == "AmazonSQS." + action) {
        out.push_back(boost::json::parse(r.body).as_object());
      }
    }
    return out;
  }

  // Queues a message; its ID is returned.
  std::string Enqueue(FakeSQSMessage m) {
    std::lock_guard<std::mutex> l(mu_);
    if (m.id.empty()) m.id = "msg-" + std::to_string(++nextID_);
    queue_.push_back(m);
    WakeLocked();
    return m.id;
  }
  std::string Enqueue(std::string body) {
    FakeSQSMessage m;
    m.body = std::move(body);
    return Enqueue(std::move(m));
  }

  // The messages not deleted yet, in queue order.
  std::vector<FakeSQSMessage> Queue() {
    std::lock_guard<std::mutex> l(mu_);
    return {queue_.begin(), queue_.end()};
  }

  // Calls of the SQS action get no answer until the endpoint goes away.
  void StallSQS(const std::string& action) {
    std::lock_guard<std::mutex> l(mu_);
    stalled_.insert(action);
  }

  // The next n calls of the SQS action fail with a 500.
  void FailSQS(const std::string& action, int n) {
    std::lock_guard<std::mutex> l(mu_);
    failures_[action] += n;
  }

  // The next n entries of SendMessageBatch calls whose body is `body` are refused in the
  // answer's Failed list (with SenderFault as given) and not queued.
  void RefuseSQSBody(const std::string& body, int n, bool senderFault) {
    std::lock_guard<std::mutex> l(mu_);
    refused_[body] = {n, senderFault};
  }
  // The next n such entries are neither queued nor named in the answer, Successful or Failed.
  void OmitSQSBody(const std::string& body, int n) {
    std::lock_guard<std::mutex> l(mu_);
    omitted_[body] = n;
  }

 private:
  // A held receive waits for this; it is set and replaced whenever a message becomes visible.
  void WakeLocked() {
    changed_.Set();
    changed_ = vt::core::Event();
  }

  vt::core::Task<vt::xhttp::Response> Serve(vt::xhttp::Request req) {
    Hold hold;
    vt::xhttp::Response resp = Answer(req, &hold);
    if (!hold.event) co_return resp;
    std::pair<vt::core::Context, vt::core::CancelFunc> wait =
        vt::core::WithTimeout(stop_.first, hold.wait);
    vt::core::Context waitCtx = wait.first;
    vt::core::Error woke = co_await vt::core::WaitEvent(*hold.event, waitCtx);
    (void)woke;
    wait.second();
    co_return Answer(req, nullptr);
  }

  static boost::json::object SQSError(vt::xhttp::Response& resp, int status,
                                      const std::string& code, const std::string& message) {
    resp.status = status;
    return boost::json::object{{"__type", "com.amazonaws.sqs#" + code}, {"message", message}};
  }

  static bool Asked(const boost::json::object& req, const char* field, const std::string& name) {
    const boost::json::value* v = req.if_contains(field);
    if (!v || !v->is_array()) return false;
    for (const boost::json::value& n : v->as_array()) {
      if (n.is_string() && (n.as_string() == "All" || n.as_string() == name)) return true;
    }
    return false;
  }

  // The invisible message whose latest receipt handle this is; null when none.
  FakeSQSMessage* InFlight(const boost::json::object& o) {
    const boost::json::value* rh = o.if_contains("ReceiptHandle");
    if (!rh || !rh->is_string()) return nullptr;
    for (FakeSQSMessage& m : queue_) {
      if (!m.visible && m.receipt == rh->as_string()) return &m;
    }
    return nullptr;
  }

  // The outcome of one delete or visibility change: empty for success, else the error code.
  std::string Settle(const boost::json::object& o, bool del) {
    FakeSQSMessage* m = InFlight(o);
    if (!m) return del ? "ReceiptHandleIsInvalid" : "MessageNotInflight";
    if (del) {
      const std::string id = m->id;
      queue_.erase(std::find_if(queue_.begin(), queue_.end(),
                                [&](const FakeSQSMessage& q) { return q.id == id; }));
      return "";
    }
    const boost::json::value* t = o.if_contains("VisibilityTimeout");
    const int64_t timeout = t && t->is_int64() ? t->as_int64() : -1;
    m->visibilityChanges.push_back(timeout);
    if (timeout == 0) {
      m->visible = true;
      WakeLocked();
    }
    return "";
  }

  // What SendMessageBatch allows all its entries together: bodies and attributes (name, type and
  // value), as the service counts them.
  static constexpr size_t kMaxSendBatchBytes = 256 << 10;
  static size_t SendPayloadBytes(const boost::json::array& entries) {
    size_t n = 0;
    for (const boost::json::value& e : entries) {
      if (!e.is_object()) continue;
      const boost::json::object& eo = e.as_object();
      if (const boost::json::value* b = eo.if_contains("MessageBody"); b && b->is_string()) {
        n += b->as_string().size();
      }
      const boost::json::value* a = eo.if_contains("MessageAttributes");
      if (!a || !a->is_object()) continue;
      for (const auto& kv : a->as_object()) {
        n += kv.key().size();
        if (!kv.value().is_object()) continue;
        for (const char* f : {"DataType", "StringValue"}) {
          const boost::json::value* v = kv.value().as_object().if_contains(f);
          if (v && v->is_string()) n += v->as_string().size();
        }
      }
    }
    return n;
  }

  static bool HasEmptyAttributeValue(const boost::json::array& entries) {
    for (const boost::json::value& e : entries) {
      const boost::json::value* a =
          e.is_object() ? e.as_object().if_contains("MessageAttributes") : nullptr;
      if (!a || !a->is_object()) continue;
      for (const auto& kv : a->as_object()) {
        const boost::json::value* v =
            kv.value().is_object() ? kv.value().as_object().if_contains("StringValue") : nullptr;
        if (v && v->is_string() && v->as_string().empty()) return true;
      }
    }
    return false;
  }

  // What a receive that found nothing waits for.
  struct Hold {
    std::optional<vt::core::Event> event;
    vt::core::Duration wait{};
  };

  // Guarded by mu_. A receive that may be held (hold set) and finds nothing sets *hold.
  boost::json::object SQSAnswer(const std::string& action, const boost::json::object& req,
                                vt::xhttp::Response& resp, Hold* hold) {
    if (hold && stalled_.count(action)) {
      hold->event = vt::core::Event();  // never set
      hold->wait = std::chrono::hours(1);
      return boost::json::object{};
    }
    if (int& n = failures_[action]; n > 0) {
      --n;
      return SQSError(resp, 500, "InternalError", "injected failure");
    }
    const boost::json::value* entries = req.if_contains("Entries");
    if (entries && entries->is_array() && entries->as_array().size() > 10) {
      return SQSError(resp, 400, "TooManyEntriesInBatchRequest", "at most 10 entries");
    }
    if (action == "SendMessageBatch" && entries && entries->is_array() &&
        HasEmptyAttributeValue(entries->as_array())) {
      return SQSError(resp, 400, "InvalidParameterValue",
                      "a message attribute must contain a non-empty value");
    }
    if (action == "SendMessageBatch" && entries && entries->is_array() &&
        SendPayloadBytes(entries->as_array()) > kMaxSendBatchBytes) {
      return SQSError(resp, 400, "AWS.SimpleQueueService.BatchRequestTooLong",
                      "the entries together are longer than allowed");
    }
    if (action == "ReceiveMessage") {
      const boost::json::value* max = req.if_contains("MaxNumberOfMessages");
      const int64_t limit = max && max->is_int64() ? max->as_int64() : 1;
      if (limit < 1 || limit > 10) {
        return SQSError(resp, 400, "InvalidParameterValue", "MaxNumberOfMessages");
      }
      boost::json::array out;
      for (FakeSQSMessage& m : queue_) {
        if (static_cast<int64_t>(out.size()) == limit) break;
        if (!m.visible) continue;
        m.visible = false;
        m.receives++;
        m.receipt = m.id + "-r" + std::to_string(m.receives);
        boost::json::object o{{"MessageId", m.id}, {"ReceiptHandle", m.receipt}};
        if (m.body) {
          o["Body"] = *m.body;
          o["MD5OfBody"] = vt::blob::s3::HexEncode(vt::blob::MD5Digest(*m.body));
        }
        boost::json::object attrs;
        if (Asked(req, "MessageSystemAttributeNames", "SentTimestamp") ||
            Asked(req, "AttributeNames", "SentTimestamp")) {
          attrs["SentTimestamp"] = std::to_string(m.sentMillis);
        }
        if (Asked(req, "MessageSystemAttributeNames", "ApproximateReceiveCount") ||
            Asked(req, "AttributeNames", "ApproximateReceiveCount")) {
          attrs["ApproximateReceiveCount"] = std::to_string(m.receives);
        }
        if (!attrs.empty()) o["Attributes"] = std::move(attrs);
        boost::json::object mattrs;
        for (const auto& kv : m.attributes) {
          if (!Asked(req, "MessageAttributeNames", kv.first)) continue;
          mattrs[kv.first] =
              boost::json::object{{"DataType", "String"}, {"StringValue", kv.second}};
        }
        for (const auto& kv : m.binaryAttributes) {
          if (!Asked(req, "MessageAttributeNames", kv.first)) continue;
          mattrs[kv.first] =
              boost::json::object{{"DataType", "Binary"}, {"BinaryValue", kv.second}};
        }
        if (!mattrs.empty()) o["MessageAttributes"] = std::move(mattrs);
        out.push_back(std::move(o));
      }
      const boost::json::value* wait = req.if_contains("WaitTimeSeconds");
      if (out.empty() && hold && wait && wait->is_int64() && wait->as_int64() > 0) {
        hold->event = changed_;
        hold->wait = std::chrono::seconds(std::min<int64_t>(wait->as_int64(), 20));
      }
      return boost::json::object{{"Messages", std::move(out)}};
    }
    if (action == "DeleteMessage" || action == "ChangeMessageVisibility") {
      std::string code = Settle(req, action == "DeleteMessage");
      if (!code.empty()) return SQSError(resp, 400, code, "the receipt handle is not in flight");
      return boost::json::object{};
    }
    if (action == "DeleteMessageBatch" || action == "ChangeMessageVisibilityBatch" ||
        action == "SendMessageBatch") {
      boost::json::array ok, failed;
      for (const boost::json::value& e : entries->as_array()) {
        const boost::json::object& eo = e.as_object();
        std::string code;
        boost::json::object done{{"Id", eo.at("Id")}};
        if (action == "SendMessageBatch") {
          FakeSQSMessage m;
          const boost::json::value& body = eo.at("MessageBody");
          m.body = body.is_string() ? std::string(body.as_string()) : "";
          if (auto o = omitted_.find(*m.body); o != omitted_.end() && o->second > 0) {
            --o->second;
            continue;
          }
          if (auto r = refused_.find(*m.body); r != refused_.end() && r->second.first > 0) {
            --r->second.first;
            failed.push_back(boost::json::object{{"Id", eo.at("Id")},
                                                 {"SenderFault", r->second.second},
                                                 {"Code", "Refused"},
                                                 {"Message", "refused by the test"}});
            continue;
          }
          m.id = "msg-" + std::to_string(++nextID_);
          if (const boost::json::value* a = eo.if_contains("MessageAttributes")) {
            for (const auto& kv : a->as_object()) {
              const boost::json::value* s = kv.value().as_object().if_contains("StringValue");
              if (s && s->is_string()) m.attributes[kv.key()] = std::string(s->as_string());
            }
          }
          done["MessageId"] = m.id;
          done["MD5OfMessageBody"] = vt::blob::s3::HexEncode(vt::blob::MD5Digest(*m.body));
          queue_.push_back(std::move(m));
          WakeLocked();
        } else {
          code = Settle(eo, action == "DeleteMessageBatch");
        }
        if (code.empty()) {
          ok.push_back(std::move(done));
        } else {
          failed.push_back(boost::json::object{
              {"Id", eo.at("Id")}, {"SenderFault", true}, {"Code", code}, {"Message", code}});
        }
      }
      return boost::json::object{{"Successful", std::move(ok)}, {"Failed", std::move(failed)}};
    }
    return SQSError(resp, 400, "InvalidAction", action);
  }

  // The answer; a receive that may be held (hold set) is recorded, a held one answered later
  // (hold null) is not recorded again.
  vt::xhttp::Response Answer(const vt::xhttp::Request& req, Hold* hold) {
    std::lock_guard<std::mutex> l(mu_);
    if (hold) requests_.push_back(Captured{req.method, req.target, req.body, req.header});
    vt::xhttp::Response resp;
    resp.status = 200;
    const std::string target = req.header.Get("X-Amz-Target");
    if (target.rfind("AmazonSQS.", 0) == 0) {
      boost::system::error_code ec;
      boost::json::value v = boost::json::parse(req.body, ec);
      boost::json::object answer =
          ec || !v.is_object()
              ? SQSError(resp, 400, "InvalidParameterValue", "the body is not a JSON object")
              : SQSAnswer(target.substr(10), v.as_object(), resp, hold);
      resp.header.Set("Content-Type", "application/x-amz-json-1.0");
      resp.body = boost::json::serialize(answer);
    } else if (req.method == "POST" && req.body.rfind("Action=Publish&", 0) == 0) {
      resp.header.Set("Content-Type", "text/xml");
      const std::string empty = ".Value.StringValue=";
      const std::string& b = req.body;
      bool emptyValue = false;
      for (size_t at = b.find(empty); at != std::string::npos; at = b.find(empty, at + 1)) {
        const size_t end = at + empty.size();
        if (end == b.size() || b[end] == '&') emptyValue = true;
      }
      if (emptyValue) {
        resp.status = 400;
        resp.body =
            "<ErrorResponse><Error><Type>Sender</Type><Code>InvalidParameterValue</Code>"
            "<Message>a message attribute must contain a non-empty value</Message></Error>"
            "</ErrorResponse>";
      } else {
        resp.body =
            "<PublishResponse><PublishResult><MessageId>m</MessageId></PublishResult>"
            "</PublishResponse>";
      }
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
  std::pair<vt::core::Context, vt::core::CancelFunc> stop_ =
      vt::core::WithCancel(vt::core::Context::Background());
  std::mutex mu_;
  vt::core::Event changed_;                              // guarded by mu_
  std::vector<Captured> requests_;                       // guarded by mu_
  std::deque<FakeSQSMessage> queue_;                     // guarded by mu_
  std::map<std::string, int> failures_;                  // guarded by mu_
  std::set<std::string> stalled_;                        // guarded by mu_
  std::map<std::string, std::pair<int, bool>> refused_;  // body -> (count, sender fault); mu_
  std::map<std::string, int> omitted_;                   // body -> count; mu_
  int64_t nextID_ = 0;                                   // guarded by mu_
};

// An S3 endpoint on loopback whose answers a test scripts: path-style, one bucket, any
// credentials. It keeps the objects put into it, with the headers given for HEAD and GET
// answers, and lists them in key order after `start-after`. A kind of call ("list", "HEAD",
// "GET", "PUT", "DELETE") can be stalled: such calls are taken in and never answered; or failed:
// such calls are answered with a 500 and an error document. An
// object's body goes out in its parts; a paced one sends each part after the first only once the
// test released it, and a body may stall after its parts instead of ending. Whatever is held is
// let go, as a broken answer, when the fake goes away.
class ScriptedS3 {
 public:
  struct Object {
    std::vector<std::string> parts;
    vt::xhttp::Header header;
    bool paced = false;
    bool stallAfterParts = false;
  };

  ScriptedS3() {
    server_.mux().Handle("/",
                         [this](const vt::core::Context&, const vt::xhttp::Request& req)
                             -> vt::core::Task<vt::xhttp::Response> { return Serve(req); });
    server_.Start();
  }
  ~ScriptedS3() {
    stop_.second();
    server_.Stop();
  }

  std::string Endpoint() const { return server_.URL(""); }

  void Put(const std::string& key, Object o) {
    std::lock_guard<std::mutex> l(state_->mu);
    objects_[key] = std::move(o);
  }
  void Stall(const std::string& kind) {
    std::lock_guard<std::mutex> l(state_->mu);
    stalled_.insert(kind);
  }
  void Fail(const std::string& kind) {
    std::lock_guard<std::mutex> l(state_->mu);
    failed_.insert(kind);
  }
  // Calls of the kind taken in so far.
  int Seen(const std::string& kind) {
    std::lock_guard<std::mutex> l(state_->mu);
    return seen_[kind];
  }
  // Bodies waiting for a released part, or stalled after their parts.
  int Waiting() {
    std::lock_guard<std::mutex> l(state_->mu);
    return state_->waiting;
  }
  // Lets one more part of the paced bodies go.
  void Release() {
    std::lock_guard<std::mutex> l(state_->mu);
    state_->released++;
    state_->changed.Set();
    state_->changed = vt::core::Event();
  }

 private:
  struct State {
    std::mutex mu;
    int released = 0;         // guarded by mu
    int waiting = 0;          // guarded by mu
    vt::core::Event changed;  // guarded by mu; set and replaced on every release
  };

  class Body final : public vt::xhttp::BodyReader {
   public:
    Body(Object o, std::shared_ptr<State> st, vt::core::Context stop)
        : o_(std::move(o)), st_(std::move(st)), stop_(std::move(stop)) {}
    vt::core::Task<vt::core::Result<size_t>> Read(vt::core::Context, char* p, size_t len) override {
      for (;;) {
        vt::core::Event ev;
        {
          std::lock_guard<std::mutex> l(st_->mu);
          const bool last = next_ == o_.parts.size();
          if (!last && (!o_.paced || next_ == 0 || static_cast<int>(next_) <= st_->released)) {
            std::string& part = o_.parts[next_];
            const size_t n = std::min(len, part.size() - at_);
            std::memcpy(p, part.data() + at_, n);
            at_ += n;
            if (at_ == part.size()) {
              next_++;
              at_ = 0;
            }
            co_return n;
          }
          if (last && !o_.stallAfterParts) co_return vt::core::ErrEOF();
          if (last) ev = vt::core::Event();  // never set
          if (!last) ev = st_->changed;
          st_->waiting++;
        }
        vt::core::Error woke = co_await vt::core::WaitEvent(ev, stop_);
        {
          std::lock_guard<std::mutex> l(st_->mu);
          st_->waiting--;
        }
        if (woke) co_return woke;
      }
    }
    void Close() override {}

   private:
    Object o_;
    std::shared_ptr<State> st_;
    vt::core::Context stop_;
    size_t next_ = 0, at_ = 0;
  };

  vt::core::Task<vt::xhttp::Response> Serve(vt::xhttp::Request req) {
    const std::string prefix = "/vt-test/";
    const std::string key = req.path.size() > prefix.size() ? req.path.substr(prefix.size()) : "";
    const std::string kind =
        req.method == "GET" && req.Query("list-type").has_value() ? "list" : req.method;
    bool stall = false;
    vt::xhttp::Response resp;
    resp.status = 200;
    {
      std::lock_guard<std::mutex> l(state_->mu);
      seen_[kind]++;
      stall = stalled_.count(kind) > 0;
      auto it = objects_.find(key);
      if (failed_.count(kind)) {
        resp.status = 500;
        resp.body =
            "<Error><Code>InternalError</Code><Message>failed by the test</Message></Error>";
      } else if (kind == "list") {
        const std::string after = req.Query("start-after").value_or("");
        resp.body = "<ListBucketResult><Name>vt-test</Name><IsTruncated>false</IsTruncated>";
        for (auto o = objects_.upper_bound(after); o != objects_.end(); ++o) {
          resp.body += "<Contents><Key>" + o->first + "</Key><Size>1</Size></Contents>";
        }
        resp.body += "</ListBucketResult>";
        resp.header.Set("Content-Type", "application/xml");
      } else if (kind == "PUT") {
        Object o;
        o.parts = {req.body};
        objects_[key] = std::move(o);
        resp.header.Set("ETag", "\"etag\"");
      } else if (kind == "DELETE") {
        objects_.erase(key);
        resp.status = 204;
      } else if (it == objects_.end()) {
        resp.status = 404;
        if (kind == "GET") {
          resp.body = "<Error><Code>NoSuchKey</Code><Message>none</Message></Error>";
        }
      } else {
        for (const auto& field : it->second.header.fields()) {
          resp.header.Add(field.first, field.second);
        }
        if (kind == "GET") {
          resp.body_stream = std::make_shared<Body>(it->second, state_, stop_.first);
        }
      }
    }
    if (stall) {
      vt::core::Error woke = co_await vt::core::WaitEvent(vt::core::Event(), stop_.first);
      (void)woke;
      resp = vt::xhttp::Response();
      resp.status = 500;
    }
    co_return resp;
  }

  vt::xhttp::testing::TestServer server_;
  std::pair<vt::core::Context, vt::core::CancelFunc> stop_ =
      vt::core::WithCancel(vt::core::Context::Background());
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::map<std::string, Object> objects_;  // guarded by state_->mu
  std::set<std::string> stalled_;          // guarded by state_->mu
  std::set<std::string> failed_;           // guarded by state_->mu
  std::map<std::string, int> seen_;        // guarded by state_->mu
};

}  // namespace morva::impl::aws::testing
