#include "pkg/xhttp/http.h"

#include <algorithm>
#include <boost/url/parse_query.hpp>
#include <cctype>

#include "pkg/core/sprintf.h"
#include "pkg/xhttp/url.h"

namespace vt::xhttp {
namespace {

bool IsTokenChar(unsigned char c) {
  if (std::isalnum(c)) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

core::Error CheckHeaderFields(const Header& h) {
  for (const auto& [name, value] : h.fields()) {
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) {
          return IsTokenChar(static_cast<unsigned char>(c));
        })) {
      return core::Errorf("invalid header field name %s", core::Quote(name));
    }
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return core::Errorf("invalid header field value for %s", core::Quote(name));
    }
  }
  return core::Error();
}

std::string CanonicalHeaderKey(std::string_view name) {
  for (unsigned char c : name) {
    if (!IsTokenChar(c)) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    unsigned char u = static_cast<unsigned char>(c);
    c = static_cast<char>(upper ? std::toupper(u) : std::tolower(u));
    upper = c == '-';
  }
  return out;
}

void Header::Set(std::string_view name, std::string_view value) {
  std::string key = CanonicalHeaderKey(name);
  auto it = std::find_if(fields_.begin(), fields_.end(),
                         [&](const Field& f) { return EqualFold(f.first, key); });
  if (it == fields_.end()) {
    fields_.emplace_back(std::move(key), std::string(value));
    return;
  }
  it->second = std::string(value);
  ++it;
  fields_.erase(
      std::remove_if(it, fields_.end(), [&](const Field& f) { return EqualFold(f.first, key); }),
      fields_.end());
}

void Header::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(CanonicalHeaderKey(name), std::string(value));
}

void Header::Del(std::string_view name) {
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(),
                               [&](const Field& f) { return EqualFold(f.first, name); }),
                fields_.end());
}

std::optional<std::string> Header::Find(std::string_view name) const {
  for (const Field& f : fields_) {
    if (EqualFold(f.first, name)) return f.second;
  }
  return std::nullopt;
}

std::string Header::Get(std::string_view name) const { return Find(name).value_or(""); }

bool Header::Has(std::string_view name) const { return Find(name).has_value(); }

std::vector<std::string> Header::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const Field& f : fields_) {
    if (EqualFold(f.first, name)) out.push_back(f.second);
  }
  return out;
}

std::optional<std::string> Request::Query(std::string_view name) const {
  auto params = boost::urls::parse_query(raw_query);
  if (!params) return std::nullopt;
  for (auto p : *params) {
    if (PercentDecode(p.key, true) == name) {
      return p.has_value ? PercentDecode(p.value, true) : std::string();
    }
  }
  return std::nullopt;
}

std::string_view StatusText(int code) {
  switch (code) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 416:
      return "Requested Range Not Satisfiable";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

int64_t ResponseLimit(const Request& req) {
  if (req.max_response_bytes) return std::max<int64_t>(0, *req.max_response_bytes);
  return req.stream_response ? 0 : kDefaultMaxResponseBytes;
}

bool AppendWithinCap(std::string& body, std::string_view more, int64_t cap) {
  const size_t need = body.size() + more.size();
  if (cap > 0 && need > static_cast<uint64_t>(cap)) return false;
  if (need > body.capacity()) {
    size_t next = std::max(need, body.capacity() * 2);
    if (cap > 0) next = std::min(next, static_cast<size_t>(cap));
    // Into a fresh string: reserving on the old one may round up to twice its capacity.
    std::string grown;
    grown.reserve(next);
    grown.append(body);
    body.swap(grown);
  }
  body.append(more);
  return true;
}

const core::Error& ErrBodyTooLarge() {
  static const core::Error* e =
      new core::Error("http: body exceeds the size limit", core::Kind::kResourceExhausted);
  return *e;
}

const core::Error& ErrAnswerNotWritten() {
  static const core::Error* e = new core::Error("http: answer not written to the connection");
  return *e;
}

const core::Error& ErrServerClosed() {
  static const core::Error* e = new core::Error("http: Server closed");
  return *e;
}

Response TextResponse(int status, std::string body) {
  Response r;
  r.status = status;
  r.header.Set("Content-Type", "text/plain; charset=utf-8");
  r.body = std::move(body);
  return r;
}

Response ErrorResponse(int status, std::string_view message) {
  Response r = TextResponse(status, std::string(message) + "\n");
  r.header.Set("X-Content-Type-Options", "nosniff");
  return r;
}

}  // namespace vt::xhttp
