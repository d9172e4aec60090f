#include "zolvane/pkg/sasl/aws/aws.h"

#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <utility>
#include <vector>

#include "pkg/core/sprintf.h"
#include "pkg/xcrypto/digest.h"
#include "pkg/xnet/hostport.h"

namespace zolvane::sasl::aws {

using vt::core::Result;

namespace {

// The domains of the AWS partitions, tested in this order: global, China, and two isolated
// government partitions.
const char* const kSuffixes[] = {".amazonaws.com", ".amazonaws.com.cn", ".c2s.ic.gov",
                                 ".sc2s.sgov.gov"};

constexpr std::string_view kService = "kafka-cluster";
constexpr std::string_view aws4requestBytes = "aws4_request";

const std::string& hostname() {
  static const std::string* h = [] {
    char buf[256] = {};
    if (gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return new std::string("unknown");
    return new std::string(buf);
  }();
  return *h;
}

std::string CompilerVersion() {
#if defined(__clang__)
  return std::string("clang") + __clang_version__;
#else
  return std::string("gcc") + __VERSION__;
#endif
}

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The canonical request of a presigned GET of "/" whose only signed header is host.
std::string task1(std::string_view qps, std::string_view host) {
  std::string out = "GET\n/\n";
  out += qps;
  out += "\nhost:";
  out += host;
  out += "\n\nhost\n";
  out += vt::xcrypto::HexSHA256("");
  return out;
}

}  // namespace

const std::string& DefaultUserAgent() {
  static const std::string* ua = new std::string("zolvane/" + CompilerVersion() + "/" + hostname());
  return *ua;
}

Result<std::string> identifyRegion(std::string_view host) {
  for (std::string_view suffix : kSuffixes) {
    if (host.size() < suffix.size() || host.substr(host.size() - suffix.size()) != suffix) {
      continue;
    }
    std::string_view rest = host.substr(0, host.size() - suffix.size());
    size_t dot = rest.rfind('.');
    if (dot == std::string_view::npos) break;
    return std::string(rest.substr(dot + 1));
  }
  return vt::core::Errorf("cannot determine the region in %+q", host);
}

std::string task2(std::string_view timestamp, std::string_view scope,
                  std::string_view canonicalRequest) {
  std::string out = "AWS4-HMAC-SHA256\n";
  out += timestamp;
  out += '\n';
  out += scope;
  out += '\n';
  out += vt::xcrypto::HexSHA256(canonicalRequest);
  return out;
}

std::string task3(std::string_view secretKey, std::string_view region, std::string_view date,
                  std::string_view stringToSign) {
  std::string key = vt::xcrypto::HMACSHA256("AWS4" + std::string(secretKey), date);
  key = vt::xcrypto::HMACSHA256(key, region);
  key = vt::xcrypto::HMACSHA256(key, kService);
  key = vt::xcrypto::HMACSHA256(key, aws4requestBytes);
  return vt::xcrypto::HexEncode(vt::xcrypto::HMACSHA256(key, stringToSign));
}

Result<std::string> challenge(const Auth& auth, std::string_view host, vt::core::WallTime now) {
  VT_ASSIGN_OR_RETURN(auto host_port, vt::xnet::SplitHostPort(host));
  const std::string& name = host_port.first;
  VT_ASSIGN_OR_RETURN(std::string region, identifyRegion(name));
  const std::string timestamp = vt::xcrypto::BasicISO8601(now);
  const std::string date = timestamp.substr(0, 8);
  const std::string scope =
      date + "/" + region + "/" + std::string(kService) + "/" + std::string(aws4requestBytes);

  std::vector<std::pair<std::string, std::string>> params = {
      {"Action", "kafka-cluster:Connect"},
      {"X-Amz-Algorithm", "AWS4-HMAC-SHA256"},
      {"X-Amz-Credential", auth.AccessKey + "/" + scope},
      {"X-Amz-Date", timestamp},
      {"X-Amz-Expires", "300"},
      {"X-Amz-SignedHeaders", "host"},
  };
  if (!auth.SessionToken.empty()) params.emplace_back("X-Amz-Security-Token", auth.SessionToken);
  std::sort(params.begin(), params.end());
  std::string qps;
  for (const auto& kv : params) {
    if (!qps.empty()) qps += '&';
    qps += vt::xcrypto::URIEncode(kv.first, false) + "=" + vt::xcrypto::URIEncode(kv.second, false);
  }
  const std::string sts = task2(timestamp, scope, task1(qps, name));
  params.emplace_back("X-Amz-Signature", task3(auth.SecretKey, region, date, sts));

  std::vector<std::pair<std::string, std::string>> keyvals;
  for (const auto& kv : params) keyvals.emplace_back(Lower(kv.first), kv.second);
  keyvals.emplace_back("host", name);
  keyvals.emplace_back("version", "2020_10_22");
  keyvals.emplace_back("user-agent", auth.UserAgent.empty() ? DefaultUserAgent() : auth.UserAgent);
  std::sort(keyvals.begin(), keyvals.end());
  boost::json::object doc;
  for (const auto& kv : keyvals) doc.emplace(kv.first, kv.second);
  return boost::json::serialize(doc);
}

namespace {

// Any non-empty answer ends the exchange; its content is not examined.
class session final : public Session {
 public:
  vt::core::Task<vt::core::Result<Step>> Challenge(std::string server_msg) override {
    if (server_msg.empty()) co_return vt::core::Error("empty challenge response: failed");
    co_return Done();
  }
};

class mskiam final : public Mechanism {
 public:
  explicit mskiam(Credentials<Auth> creds) : creds_(std::move(creds)) {}
  std::string Name() const override { return "AWS_MSK_IAM"; }

  vt::core::Task<vt::core::Result<Start>> Authenticate(vt::core::Context ctx,
                                                       std::string host) const override {
    vt::core::Result<Auth> auth = co_await creds_.Get(std::move(ctx));
    if (!auth.ok()) co_return auth.error();
    vt::core::Result<std::string> doc = challenge(*auth, host, vt::core::SystemClock().WallNow());
    if (!doc.ok()) co_return doc.error();
    co_return Begin(std::make_shared<session>(), std::move(*doc));
  }

 private:
  Credentials<Auth> creds_;
};

}  // namespace

std::shared_ptr<const Mechanism> Auth::AsManagedStreamingIAMMechanism() const {
  return std::make_shared<mskiam>(Credentials<Auth>::Fixed(*this));
}

std::shared_ptr<const Mechanism> ManagedStreamingIAM(AuthFn fn) {
  return std::make_shared<mskiam>(Credentials<Auth>::Callback(std::move(fn)));
}

std::shared_ptr<const Mechanism> ManagedStreamingIAM(Credentials<Auth> creds) {
  return std::make_shared<mskiam>(std::move(creds));
}

}  // namespace zolvane::sasl::aws
