/*
 * Finds the keys that requests are signed with, and the region. The sources (fixed keys,
 * environment, shared files, container endpoint, instance metadata) share one interface; a chain
 * asks its sources in turn until one succeeds, and a cache around it holds the answer until
 * shortly before it expires. Both HTTP sources pass their answers to ParseCredentialsJSON, which
 * checks them and reads the expiry. LoadDefaultConfig ties region, HTTP client and the default
 * chain together.
 */
#include "pkg/blob/s3/credentials.h"

#include <algorithm>
#include <boost/json.hpp>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>

#include "pkg/core/executor.h"
#include "pkg/core/sprintf.h"
#include "pkg/xhttp/url.h"

namespace vt::blob::s3 {

namespace {

using core::Error;
using core::Result;
using core::Task;

// Unset and empty variables look the same to callers, which take both as "not set". The null check
// is needed because a std::string must not be built from a null pointer.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// `rel` is appended to HOME as it is and so has to start with '/': "/home/u" and "/.aws/config"
// give "/home/u/.aws/config". Without HOME the path is empty, and callers skip the file.
std::string HomeFile(const char* env, const char* rel) {
  if (std::string v = Env(env); !v.empty()) return v;
  std::string home = Env("HOME");
  return home.empty() ? "" : home + rel;
}

// '\r' is in the set so that files with Windows line ends read the same. Blank text finds no first
// character and gives an empty string.
std::string Trim(std::string s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  size_t e = s.find_last_not_of(" \t\r\n");
  return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

// Credential and configuration files are small: what lies beyond this is not read.
constexpr std::streamsize kMaxCredentialFileBytes = 1 << 20;

// At most kMaxCredentialFileBytes of the file; empty when it cannot be read.
std::string ReadCredentialFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::string text(static_cast<size_t>(kMaxCredentialFileBytes), '\0');
  f.read(text.data(), kMaxCredentialFileBytes);
  // Cuts the buffer to what was read, which may be less than its size. A file that did not open
  // counts 0 bytes, hence the empty text.
  text.resize(static_cast<size_t>(std::max<std::streamsize>(f.gcount(), 0)));
  return text;
}

// section -> key -> value of an INI file; empty when it cannot be read.
std::map<std::string, std::map<std::string, std::string>> ReadIni(const std::string& path) {
  std::map<std::string, std::map<std::string, std::string>> out;
  std::istringstream f(ReadCredentialFile(path));
  std::string line, section;
  while (std::getline(f, line)) {
    line = Trim(line);
    // Comments are recognised only at the start of a line; a '#' or ';' further on stays part of
    // the value.
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line.front() == '[' && line.back() == ']') {
      section = Trim(line.substr(1, line.size() - 2));
      continue;
    }
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    // Only the first '=' splits, so a value that contains the sign stays whole: "k = ab==" gives
    // "ab==". A repeated key keeps its last value, sections of the same name merge, and entries
    // before the first header land in the section "".
    out[section][Trim(line.substr(0, eq))] = Trim(line.substr(eq + 1));
  }
  return out;
}

std::string Profile() {
  std::string p = Env("AWS_PROFILE");
  return p.empty() ? "default" : p;
}

class StaticProvider final : public CredentialsProvider {
 public:
  explicit StaticProvider(Credentials c) : c_(std::move(c)) {}
  Task<Result<Credentials>> Retrieve(core::Context) override {
    // Checked on each call, not in the constructor, so empty keys surface as an error of Retrieve.
    if (!c_.Valid()) co_return Error("static credentials are empty");
    co_return c_;
  }

 private:
  Credentials c_;
};

class EnvProvider final : public CredentialsProvider {
 public:
  // The environment is read anew on each call. Key id and secret fall back to their second names
  // independently, so a pair may be made up of both spellings.
  Task<Result<Credentials>> Retrieve(core::Context) override {
    Credentials c;
    c.access_key_id = Env("AWS_ACCESS_KEY_ID");
    if (c.access_key_id.empty()) c.access_key_id = Env("AWS_ACCESS_KEY");
    c.secret_access_key = Env("AWS_SECRET_ACCESS_KEY");
    if (c.secret_access_key.empty()) c.secret_access_key = Env("AWS_SECRET_KEY");
    c.session_token = Env("AWS_SESSION_TOKEN");
    c.source = "EnvConfigCredentials";
    if (!c.Valid()) co_return Error("environment credentials not set");
    co_return c;
  }
};

// Tries the credentials file, then the configuration file, and takes the first one whose section
// holds a valid set. Keys are not mixed between the two: a section with only half a pair is passed
// over.
class SharedFilesProvider final : public CredentialsProvider {
 public:
  explicit SharedFilesProvider(std::string profile) : profile_(std::move(profile)) {}
  Task<Result<Credentials>> Retrieve(core::Context) override {
    // With an empty profile the name is settled at call time, from AWS_PROFILE or else "default".
    const std::string profile = profile_.empty() ? Profile() : profile_;
    for (int i = 0; i < 2; ++i) {
      std::string path = i == 0 ? HomeFile("AWS_SHARED_CREDENTIALS_FILE", "/.aws/credentials")
                                : HomeFile("AWS_CONFIG_FILE", "/.aws/config");
      if (path.empty()) continue;
      // A file read stays off the event loop.
      Task<std::map<std::string, std::map<std::string, std::string>>> reading =
          core::RunBlocking([path] { return ReadIni(path); });
      auto ini = co_await std::move(reading);
      // The files name their sections differently: profile dev is [dev] in the credentials file
      // but [profile dev] in the configuration file, while default is [default] in both.
      auto it = ini.find(i == 0 || profile == "default" ? profile : "profile " + profile);
      if (it == ini.end()) continue;
      Credentials c;
      // operator[] adds an absent key as an empty string, which Valid() then judges; the map is
      // local, so the additions go no further.
      c.access_key_id = it->second["aws_access_key_id"];
      c.secret_access_key = it->second["aws_secret_access_key"];
      c.session_token = it->second["aws_session_token"];
      c.source = "SharedConfigCredentials: " + path;
      if (c.Valid()) co_return c;
    }
    co_return Error(core::Sprintf("no credentials for profile %s in the shared files", profile));
  }

 private:
  const std::string profile_;
};

core::Context Bounded(const core::Context& ctx, std::chrono::seconds d) {
  // The bounded child ends with its own timer; the cancel function is dropped deliberately,
  // the context ends by itself.
  return core::WithTimeout(ctx, d).first;
}

// Asks the HTTP endpoint named by the environment for credentials. The relative variable wins over
// the full one, and with neither set the provider fails without a request, which lets a chain move
// on quickly.
class ContainerProvider final : public CredentialsProvider {
 public:
  explicit ContainerProvider(std::shared_ptr<xhttp::Client> http) : http_(std::move(http)) {}
  Task<Result<Credentials>> Retrieve(core::Context ctx) override {
    std::string url;
    if (std::string rel = Env("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI"); !rel.empty()) {
      url = "http://169.254.170.2" + rel;
    } else if (std::string full = Env("AWS_CONTAINER_CREDENTIALS_FULL_URI"); !full.empty()) {
      auto parts = xhttp::ParseURL(full);
      if (!parts.ok()) co_return Error("invalid AWS_CONTAINER_CREDENTIALS_FULL_URI");
      const std::string& h = parts->host;
      // Over plain http the token and the returned keys would travel unencrypted, so that scheme
      // passes only for the hosts matched here; https passes for any host.
      bool allowed = parts->scheme == "https" || h == "localhost" || h == "::1" ||
                     h.rfind("127.", 0) == 0 || h == "169.254.170.2" || h == "169.254.170.23" ||
                     h == "fd00:ec2::23";
      if (!allowed) {
        co_return Error("AWS_CONTAINER_CREDENTIALS_FULL_URI must use https or a loopback host");
      }
      url = full;
    } else {
      co_return Error("container credentials endpoint not set");
    }
    xhttp::Request req;
    req.method = "GET";
    req.url = url;
    req.max_response_bytes = 1 << 20;
    std::string token = Env("AWS_CONTAINER_AUTHORIZATION_TOKEN");
    // The file takes precedence over the variable and is read on each call, so a replaced token is
    // picked up. Trimming drops the usual final newline, which has no place in a header value.
    if (std::string file = Env("AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE"); !file.empty()) {
      Task<std::string> reading = core::RunBlocking([file] { return ReadCredentialFile(file); });
      token = Trim(co_await std::move(reading));
    }
    if (!token.empty()) req.header.Set("Authorization", token);
    // The limit keeps an endpoint that does not answer from holding up the caller for more than 5
    // seconds.
    auto resp = co_await http_->Do(Bounded(ctx, std::chrono::seconds(5)), std::move(req));
    if (!resp.ok()) co_return core::Errorf("container credentials: %w", resp.error());
    if (resp->status != 200) {
      co_return Error(core::Sprintf("container credentials: status %d", resp->status));
    }
    if (resp->body_error) co_return core::Errorf("container credentials: %w", resp->body_error);
    co_return ParseCredentialsJSON(resp->body, "ContainerCredentials");
  }

 private:
  std::shared_ptr<xhttp::Client> http_;
};

// Makes three requests that build on each other: a PUT for a session token, a GET for the role
// name, and a GET for that role's keys. Both GETs must carry the token.
class InstanceMetadataProvider final : public CredentialsProvider {
 public:
  explicit InstanceMetadataProvider(std::shared_ptr<xhttp::Client> http) : http_(std::move(http)) {}
  Task<Result<Credentials>> Retrieve(core::Context ctx) override {
    if (Env("AWS_EC2_METADATA_DISABLED") == "true") co_return Error("instance metadata disabled");
    std::string base = Env("AWS_EC2_METADATA_SERVICE_ENDPOINT");
    if (base.empty()) base = "http://169.254.169.254";
    while (!base.empty() && base.back() == '/') base.pop_back();
    // One limit of 2 seconds spans all three requests. Outside EC2 the address often does not
    // answer, and the lookup would otherwise stall there.
    core::Context c = Bounded(ctx, std::chrono::seconds(2));
    xhttp::Request tok;
    tok.method = "PUT";
    tok.url = base + "/latest/api/token";
    // 21600 seconds are 6 hours, though the token is used for this lookup only and not kept.
    tok.header.Set("X-Aws-Ec2-Metadata-Token-Ttl-Seconds", "21600");
    tok.max_response_bytes = 1 << 16;
    auto t = co_await http_->Do(c, std::move(tok));
    if (!t.ok()) co_return core::Errorf("instance metadata: %w", t.error());
    if (t->status != 200)
      co_return Error(core::Sprintf("instance metadata token: status %d", t->status));
    if (t->body_error) co_return core::Errorf("instance metadata token: %w", t->body_error);
    const std::string token = t->body;
    // Captures nothing and takes its arguments by value: captures of a coroutine lambda live in
    // the lambda object, not in the coroutine frame, and could dangle after a suspension.
    auto get = [](std::shared_ptr<xhttp::Client> http, core::Context c, std::string url,
                  std::string token) -> Task<Result<std::string>> {
      xhttp::Request r;
      r.method = "GET";
      r.url = std::move(url);
      r.header.Set("X-Aws-Ec2-Metadata-Token", token);
      r.max_response_bytes = 1 << 20;
      auto resp = co_await http->Do(c, std::move(r));
      if (!resp.ok()) co_return resp.error();
      if (resp->status != 200)
        co_return Error(core::Sprintf("instance metadata: status %d", resp->status));
      if (resp->body_error) co_return core::Errorf("instance metadata: %w", resp->body_error);
      co_return std::move(resp->body);
    };
    const std::string prefix = base + "/latest/meta-data/iam/security-credentials/";
    auto role = co_await get(http_, c, prefix, token);
    if (!role.ok()) co_return role.error();
    // Only the first line counts as the role name. Without a newline, find returns npos and substr
    // takes the whole text.
    std::string name = Trim(role->substr(0, role->find('\n')));
    if (name.empty()) co_return Error("instance metadata: no role attached");
    auto body = co_await get(http_, c, prefix + name, token);
    if (!body.ok()) co_return body.error();
    co_return ParseCredentialsJSON(*body, "EC2RoleProvider");
  }

 private:
  std::shared_ptr<xhttp::Client> http_;
};

// The order of the vector is the priority. Each call starts again at the first provider; the one
// that succeeded last is not remembered. If all fail, the joined error tells why each of them did.
class ChainProvider final : public CredentialsProvider {
 public:
  explicit ChainProvider(std::vector<CredentialsProviderPtr> p) : p_(std::move(p)) {}
  Task<Result<Credentials>> Retrieve(core::Context ctx) override {
    std::vector<Error> errs;
    for (const auto& p : p_) {
      auto r = co_await p->Retrieve(ctx);
      if (r.ok()) co_return r;
      errs.push_back(r.error());
    }
    co_return core::Errorf("no valid credentials found in the chain: %w", Error::Join(errs));
  }

 private:
  std::vector<CredentialsProviderPtr> p_;
};

// Keeps the last good answer of the inner provider. Errors are not stored, so the call after a
// failure asks again.
class CachingProvider final : public CredentialsProvider {
 public:
  CachingProvider(CredentialsProviderPtr inner, core::Clock& clock)
      : inner_(std::move(inner)), clock_(clock) {}
  Task<Result<Credentials>> Retrieve(core::Context ctx) override {
    {
      // The lock covers only the look at the cache and is released before the co_await below: a
      // mutex held over a suspension could block other callers or be unlocked on another thread.
      // In return, callers that find the cache stale together each ask the inner provider, and the
      // last good answer stays.
      std::lock_guard<std::mutex> lock1(mu_);
      // Renewal starts five minutes early, so that a request does not arrive with keys that have
      // just run out: keys that expire at 12:00 are served before 11:55 and fetched anew from then
      // on. Keys that cannot expire are kept as long as the provider lives.
      if (cached_ &&
          (!cached_->can_expire || clock_.WallNow() + std::chrono::minutes(5) < cached_->expires)) {
        co_return *cached_;
      }
    }
    auto r = co_await inner_->Retrieve(ctx);
    if (r.ok()) {
      std::lock_guard<std::mutex> lock2(mu_);
      cached_ = *r;
    }
    co_return r;
  }

 private:
  CredentialsProviderPtr inner_;
  // Held by reference, so the clock has to outlive the provider.
  core::Clock& clock_;
  std::mutex mu_;
  std::optional<Credentials> cached_;
};

}  // namespace

Result<Credentials> ParseCredentialsJSON(std::string_view body, std::string source) {
  boost::system::error_code ec;
  // With the error code overload, malformed JSON is reported through ec and not thrown.
  boost::json::value v = boost::json::parse(body, ec);
  if (ec || !v.is_object()) return Error("credentials answer is not a JSON object");
  const auto& o = v.as_object();
  // A missing member and one that is not a string both read as empty, so the checks below need to
  // handle one case only.
  auto str = [&](const char* k) -> std::string {
    auto* p = o.if_contains(k);
    return p && p->is_string() ? std::string(p->as_string()) : "";
  };
  // An answer without a Code is accepted and judged by its keys alone.
  if (std::string code = str("Code"); !code.empty() && code != "Success") {
    return Error(core::Sprintf("credentials answer code %s", code));
  }
  Credentials c;
  c.access_key_id = str("AccessKeyId");
  c.secret_access_key = str("SecretAccessKey");
  c.session_token = str("Token");
  c.account_id = str("AccountId");
  c.source = std::move(source);
  if (std::string exp = str("Expiration"); !exp.empty()) {
    auto t = core::ParseRFC3339(exp);
    if (t.ok()) {
      c.can_expire = true;
      c.expires = *t;
    }
  }
  if (!c.Valid()) return Error("credentials answer without keys");
  return c;
}

CredentialsProviderPtr NewStaticProvider(Credentials c) {
  return std::make_shared<StaticProvider>(std::move(c));
}
CredentialsProviderPtr NewEnvProvider() { return std::make_shared<EnvProvider>(); }
CredentialsProviderPtr NewSharedFilesProvider(std::string profile) {
  return std::make_shared<SharedFilesProvider>(std::move(profile));
}
CredentialsProviderPtr NewContainerProvider(std::shared_ptr<xhttp::Client> http) {
  return std::make_shared<ContainerProvider>(std::move(http));
}
CredentialsProviderPtr NewInstanceMetadataProvider(std::shared_ptr<xhttp::Client> http) {
  return std::make_shared<InstanceMetadataProvider>(std::move(http));
}
CredentialsProviderPtr NewChainProvider(std::vector<CredentialsProviderPtr> providers) {
  return std::make_shared<ChainProvider>(std::move(providers));
}
CredentialsProviderPtr NewCachingProvider(CredentialsProviderPtr inner, core::Clock& clock) {
  return std::make_shared<CachingProvider>(std::move(inner), clock);
}

// Local sources come first because they are cheap; instance metadata comes last, as it can use up
// its whole time limit. The cache sits outside the chain, so a hit asks none of the sources.
CredentialsProviderPtr NewDefaultCredentialsChain(std::shared_ptr<xhttp::Client> http) {
  std::vector<CredentialsProviderPtr> p;
  p.push_back(NewEnvProvider());
  p.push_back(NewSharedFilesProvider());
  p.push_back(NewContainerProvider(http));
  p.push_back(NewInstanceMetadataProvider(http));
  return NewCachingProvider(NewChainProvider(std::move(p)));
}

// The first non-empty region wins: the argument, AWS_REGION, AWS_DEFAULT_REGION, the profile's
// entry in the configuration file, then "us-east-1". Credentials are not looked up here, so
// missing keys show only at the first Retrieve.
Result<AWSConfig> LoadDefaultConfig(const std::string& region_override,
                                    std::shared_ptr<xhttp::Client> http) {
  AWSConfig cfg;
  cfg.region = region_override;
  if (cfg.region.empty()) cfg.region = Env("AWS_REGION");
  if (cfg.region.empty()) cfg.region = Env("AWS_DEFAULT_REGION");
  if (cfg.region.empty()) {
    std::string path = HomeFile("AWS_CONFIG_FILE", "/.aws/config");
    if (!path.empty()) {
      // This read runs on the calling thread and blocks it, but happens only if neither the
      // argument nor the environment names a region.
      auto ini = ReadIni(path);
      std::string p = Profile();
      auto it = ini.find(p == "default" ? p : "profile " + p);
      // A section without a region gives an empty string, which the default below then replaces.
      if (it != ini.end()) cfg.region = it->second["region"];
    }
  }
  if (cfg.region.empty()) cfg.region = "us-east-1";
  if (!http) http = xhttp::NewDefaultClient();
  // Copied before the pointer is moved on the next line, so the configuration and the providers
  // share one client.
  cfg.http = http;
  cfg.credentials = NewDefaultCredentialsChain(std::move(http));
  return cfg;
}

}  // namespace vt::blob::s3
