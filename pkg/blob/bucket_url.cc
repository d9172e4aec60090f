/*
 * Parses bucket URL texts and applies the rules for S3 URLs. ParseBucketURL cuts a text into
 * scheme, host, path and query, decoding the escapes, and keeps the raw query beside the parsed
 * one. CompleteS3URL may then add an SDK choice, in which case it rewrites both forms of the query
 * so that String and the lookups agree. The role functions read the environment at each call, so
 * their answer can change between calls for the same URL. A multi-bucket text is split into its
 * three parts here, but the parts are not parsed.
 */
#include "pkg/blob/bucket_url.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "pkg/core/hex.h"
#include "pkg/core/sprintf.h"
#include "pkg/xcrypto/digest.h"

namespace vt::blob {

using core::Error;
using core::Errorf;
using core::Sprintf;

// Blanks are trimmed at the ends of the whole text, not around each piece, and empty pieces are
// kept: "a<><>c" after the prefix yields "a", "" and "c". Callers must therefore expect pieces
// that are not valid URLs.
core::Result<std::vector<std::string>> ParseMultiBucketURL(std::string_view url) {
  // The cast matters because isspace is undefined for negative char values, which bytes above 0x7f
  // can be.
  auto is_space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!url.empty() && is_space(url.front())) url.remove_prefix(1);
  while (!url.empty() && is_space(url.back())) url.remove_suffix(1);
  if (url.substr(0, kMultiBucketPrefix.size()) != kMultiBucketPrefix) {
    return Error("url does not have vellumtide_multi:// prefix");
  }
  std::string_view rest = url.substr(kMultiBucketPrefix.size());
  std::vector<std::string> pieces;
  while (true) {
    size_t sep = rest.find("<>");
    if (sep == std::string_view::npos) {
      pieces.emplace_back(rest);
      break;
    }
    pieces.emplace_back(rest.substr(0, sep));
    rest.remove_prefix(sep + 2);
  }
  if (pieces.size() != 3) {
    return Error(
        Sprintf("multi bucket URL must contain exactly 3 sub URLs, but found: %d", pieces.size()));
  }
  // The leading prefix was cut off above, so a match here means a multi-bucket URL nested inside
  // another.
  for (const auto& p : pieces) {
    if (p.find(kMultiBucketPrefix) != std::string::npos) {
      return Error(
          Sprintf("sub URL: %s contained %s prefix which is not allowed", p, kMultiBucketPrefix));
    }
  }
  return pieces;
}

namespace {

// Decodes %XX escapes; a malformed escape fails.
core::Result<std::string> Unescape(std::string_view s, bool plus_as_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must lie inside the text. In "a%2" the index is 1 and 1 + 2 is not below the
      // size 3, so both digits stay -1 and the escape is refused.
      int hi = i + 2 < s.size() ? core::HexDigitValue(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? core::HexDigitValue(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        return Error(Sprintf("invalid URL escape %s", core::Quote(s.substr(i, 3))));
      }
      // For "%2F" this is 2 * 16 + 15 = 47, a slash. The index then moves by two and the loop's
      // own step passes the last digit.
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_as_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Lenient where the host and path are strict: a pair that is empty, holds a ";" or has a malformed
// escape is dropped without an error. "x=1&y=%zz&z" gives x the value "1" and z the value "", with
// no entry for y.
Query ParseQuery(std::string_view raw) {
  Query q;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    // Advances before any of the skips below, so that a dropped pair cannot stall the loop.
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    auto k = Unescape(pair.substr(0, eq), true);
    auto v =
        Unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    if (!k.ok() || !v.ok()) continue;
    q[*k].push_back(*v);
  }
  return q;
}

bool ValidScheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
}

// An unset variable and an empty one both read as "", which is why the callers treat them alike.
std::string Env(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? std::string(v) : std::string();
}

}  // namespace

std::string BucketURL::First(const std::string& key) const {
  auto it = query.find(key);
  return it == query.end() || it->second.empty() ? std::string() : it->second.front();
}

// Brackets mark an IPv6 literal, whose own colons must not be taken for the port separator:
// "[::1]:9000" gives "::1". With no closing bracket the host is returned whole.
std::string BucketURL::Hostname() const {
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    return close == std::string::npos ? host : host.substr(1, close - 1);
  }
  size_t colon = host.rfind(':');
  return colon == std::string::npos ? host : host.substr(0, colon);
}

// The path is written in its decoded form and a fragment was dropped at parsing, so the result can
// differ from the text that was parsed.
std::string BucketURL::String() const {
  std::string out = scheme + "://" + host + path;
  if (!raw_query.empty()) out += "?" + raw_query;
  return out;
}

core::Result<BucketURL> ParseBucketURL(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return Error("net/url: invalid control character in URL");
    }
  }
  // The fragment goes first, so that a "?" or "/" behind the "#" does not count as a separator.
  size_t hash = text.find('#');
  if (hash != std::string_view::npos) text = text.substr(0, hash);
  size_t sep = text.find("://");
  if (sep == std::string_view::npos || !ValidScheme(text.substr(0, sep))) {
    return Error(Sprintf("parse %s: missing or invalid scheme", core::Quote(text)));
  }
  BucketURL u;
  u.scheme = std::string(text.substr(0, sep));
  // Later checks compare the scheme exactly, for example with "s3", and rely on this lower-casing.
  std::transform(u.scheme.begin(), u.scheme.end(), u.scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::string_view rest = text.substr(sep + 3);
  size_t q = rest.find('?');
  if (q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  size_t slash = rest.find('/');
  std::string_view host = rest.substr(0, slash);
  // Looks at the raw host, before its escapes are decoded.
  if (host.find_first_of(" \"<>\\^`{|}") != std::string_view::npos) {
    return Error(Sprintf("parse %s: invalid character in host name", core::Quote(text)));
  }
  VT_ASSIGN_OR_RETURN(u.host, Unescape(host, false));
  if (slash != std::string_view::npos) {
    VT_ASSIGN_OR_RETURN(u.path, Unescape(rest.substr(slash), false));
  }
  u.query = ParseQuery(u.raw_query);
  return u;
}

std::string QueryEscape(std::string_view s) { return xcrypto::QueryEscape(s); }

std::string EncodeQueryEndpointLast(const std::optional<Query>& query) {
  if (!query) return "";
  std::string out;
  // Writes one pair per value, so a repeated key keeps all its values in order, and a key with an
  // empty value list writes nothing.
  auto append = [&](const std::string& k, const std::vector<std::string>& vs) {
    for (const auto& v : vs) {
      if (!out.empty()) out += "&";
      out += QueryEscape(k) + "=" + QueryEscape(v);
    }
  };
  for (const auto& [k, vs] : *query) {
    if (k != "endpoint") append(k, vs);
  }
  auto it = query->find("endpoint");
  if (it != query->end()) append(it->first, it->second);
  return out;
}

// The argument's presence is enough, even with an empty value, whereas an empty variable does not
// count. The host in the variable name includes any port.
bool ShouldCreateBucketWithAssumeAWSRole(const BucketURL& u) {
  if (u.scheme != "s3") return false;
  return u.Has("assumeRoleARN") || !Env("VELLUMTIDE_BUCKET_ASSUME_ROLE_ARN_DEFAULT").empty() ||
         !Env("VELLUMTIDE_BUCKET_ASSUME_ROLE_ARN_" + u.host).empty();
}

// The environment outranks the URL. With neither variable set the source is "query_argument" even
// if the argument is absent, and the ARN is then "".
RoleChoice FindAssumeRoleARN(const BucketURL& u) {
  if (auto v = Env("VELLUMTIDE_BUCKET_ASSUME_ROLE_ARN_" + u.host); !v.empty()) {
    return {v, "bucket_specific_env_var"};
  }
  if (auto v = Env("VELLUMTIDE_BUCKET_ASSUME_ROLE_ARN_DEFAULT"); !v.empty()) {
    return {v, "default_env_var"};
  }
  return {u.First("assumeRoleARN"), "query_argument"};
}

core::Result<BucketURL> CompleteS3URL(std::string_view text, BucketURL u) {
  std::string lowered(text);
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // Compares the text as written with the parsed keys, which catches wrong encoding as well as
  // wrong case: "?s3ForcePathStyle%3Dtrue" parses to a single key named "s3ForcePathStyle=true",
  // so the lookup fails and the URL is refused.
  if (!u.Has("s3ForcePathStyle") && lowered.find("s3forcepathstyle") != std::string::npos) {
    return Error(Sprintf(
        "bucketURL: %s contains the string s3ForcePathStyle, but s3ForcePathStyle was not found "
        "in the parsed query arguments, is the casing and URL encoding correct?",
        text));
  }
  // The raw query is rebuilt only when awssdk is added, which sorts the keys and moves "endpoint"
  // to the end. A URL that already names either argument keeps its query text as written.
  if (!u.Has("awssdk") && !u.Has("s3ForcePathStyle")) {
    u.query["awssdk"] = {"v2"};
    u.raw_query = EncodeQueryEndpointLast(u.query);
  }
  return u;
}

std::string NonEmptyPathMessage(std::string_view url, std::string_view path) {
  return Sprintf(
      "parsed bucket URL: %s has a non-empty path: %s, this usually occurs when trying to "
      "configure the Vellumtide Agents to write data in a specific prefix in an object storage "
      "bucket. The supported way to achieve this is to provide the prefix as a query argument to "
      "the bucket URL like this: s3://my-bucket?region=us-east-1&prefix=my_prefix/ (trailing "
      "slash is required)",
      url, path);
}

}  // namespace vt::blob
