/*
 * Copies the configuration into a RequestCreator once, then resolves its expressions anew for each
 * send. The options run on that copy before the host header is split off and the URL is examined.
 * Create makes the body first, then the URL, method, headers, metadata, host and content type, and
 * signs last; the first failure ends it. Text bound for the URL or a header is checked for line
 * breaks and NUL after interpolation, because only then is its content known.
 */
#include "morva/internal/httpclient/request.h"

#include <random>
#include <utility>

#include "morva/internal/httpclient/text.h"
#include "pkg/core/sprintf.h"
#include "pkg/xhttp/mime.h"
#include "pkg/xhttp/url.h"

namespace morva::httpclient {

using vt::core::Error;
using vt::core::Errorf;
using vt::core::Result;
using vt::xhttp::MultipartWriter;

// A value such as "a\r\nX: 1" would otherwise start a second header. The error carries only
// `what`, not the refused text, so a credential in a header value does not end up in the message.
Error CheckHeaderText(std::string_view what, std::string_view text) {
  for (char ch : text) {
    if (ch == '\r' || ch == '\n' || ch == '\0') {
      return Errorf("%s holds a line break or NUL, which a request may not carry", what);
    }
  }
  return Error();
}

namespace {

// A URL a request may go to: one line, and only http or https, which the parser alone accepts.
Error CheckURL(const std::string& url) {
  VT_RETURN_IF_ERROR(CheckHeaderText("url", url));
  if (Result<vt::xhttp::URLParts> parts = vt::xhttp::ParseURL(url); !parts.ok()) {
    return Errorf("parse %q: %w", vt::xhttp::WithoutUserinfo(url), parts.error());
  }
  return Error();
}

}  // namespace

RequestOpt WithStreamedResponse() {
  return [](RequestCreator& rc) { rc.stream_response_ = true; };
}

RequestOpt WithExplicitBody(std::optional<svc::InterpolatedString> body) {
  return [body = std::move(body)](RequestCreator& rc) {
    if (body) {
      rc.explicit_body_ = *body;
    } else {
      // No expression still sets explicit_body_, to an empty string: left unset, MakeBody would
      // take the body from the batch.
      Result<svc::InterpolatedString> empty = svc::NewInterpolatedString("");
      if (empty.ok()) rc.explicit_body_ = *empty;
    }
  };
}

// An empty list has no effect, as MakeBody then goes on to the batch. When an explicit body is set
// too, that body wins.
RequestOpt WithExplicitMultipart(std::vector<MultipartExpressions> parts) {
  return [parts = std::move(parts)](RequestCreator& rc) { rc.explicit_multiparts_ = parts; };
}

Result<RequestCreator> RequestCreatorFromOldConfig(const OldConfig& conf, const svc::Resources&,
                                                   const std::vector<RequestOpt>& opts) {
  RequestCreator rc;
  rc.signer_ = conf.signer;
  rc.url_ = conf.url;
  rc.verb_ = conf.verb;
  rc.headers_ = conf.headers;
  rc.meta_insert_filter_ = conf.metadata;
  rc.max_response_bytes_ = conf.max_response_bytes;
  for (const RequestOpt& o : opts) o(rc);
  // The host leaves the header map so that Create can set it after the metadata and replace any
  // `Host` found there. The erase invalidates the iterator, hence the break right after it.
  for (auto it = rc.headers_.begin(); it != rc.headers_.end(); ++it) {
    if (LowerASCII(it->first) == "host") {
      rc.host_ = it->second;
      rc.headers_.erase(it);
      break;
    }
  }
  if (!rc.url_) return Error("url is required");
  // A fixed URL is checked once here. One that fails is not refused yet: checked_static_url_ stays
  // empty, and Create repeats the check and returns the error on each send.
  if (auto [text, is_static] = rc.url_->Static(); is_static) {
    if (!CheckURL(text)) rc.checked_static_url_ = std::move(text);
  }
  return rc;
}

bool RequestCreator::HasExactContentType() const { return headers_.count("Content-Type") > 0; }

// The first source that applies wins: the explicit body, the explicit parts, a single message as
// it is, or several messages as one part each. An empty batch with no explicit source gives
// neither body nor content type. An unset content_type tells Create to leave the configured header
// alone.
Result<RequestCreator::Body> RequestCreator::MakeBody(const svc::MessageBatch& batch) const {
  Body b;
  auto single_type = [&]() -> std::optional<std::string> {
    // The look-up is case-sensitive, so only the spelling `Content-Type` holds back the default
    // type.
    if (HasExactContentType()) return std::nullopt;
    return std::string("application/octet-stream");
  };
  if (explicit_body_) {
    VT_ASSIGN_OR_RETURN(b.bytes, batch.TryInterpolatedBytes(0, *explicit_body_));
    b.content_type = single_type();
    b.present = true;
    return b;
  }
  if (!explicit_multiparts_.empty()) {
    MultipartWriter w;
    for (const MultipartExpressions& p : explicit_multiparts_) {
      Result<std::string> ct = batch.TryInterpolatedString(0, p.ContentType);
      if (!ct.ok()) return Errorf("content-type interpolation error: %w", ct.error());
      Result<std::string> cd = batch.TryInterpolatedString(0, p.ContentDisposition);
      if (!cd.ok()) return Errorf("content-disposition interpolation error: %w", cd.error());
      // Type and disposition become header lines of the part and are checked; the part's body may
      // hold any bytes.
      VT_RETURN_IF_ERROR(CheckHeaderText("part header Content-Type", *ct));
      VT_RETURN_IF_ERROR(CheckHeaderText("part header Content-Disposition", *cd));
      Result<std::string> body = batch.TryInterpolatedBytes(0, p.Body);
      if (!body.ok()) return Errorf("part body interpolation error: %w", body.error());
      w.Part({{"Content-Type", *ct}, {"Content-Disposition", *cd}}, *body);
    }
    b.bytes = w.Close();
    // This type names the boundary that separates the parts, so Create must put it in place of any
    // configured type.
    b.content_type = w.ContentType();
    b.present = true;
    return b;
  }
  if (batch.empty()) return b;
  if (batch.size() == 1) {
    b.bytes = std::string(batch[0].AsBytes());
    b.content_type = single_type();
    b.present = true;
    return b;
  }
  MultipartWriter w;
  auto ct_it = headers_.find("Content-Type");
  for (size_t i = 0; i < batch.size(); ++i) {
    std::string ct = "application/octet-stream";
    if (ct_it != headers_.end()) {
      // Evaluated against message i, so each part gets its own type, while the request as a whole
      // takes the writer's multipart type.
      Result<std::string> got = batch.TryInterpolatedString(static_cast<int64_t>(i), ct_it->second);
      if (!got.ok()) return Errorf("content-type interpolation error: %w", got.error());
      ct = *got;
    }
    VT_RETURN_IF_ERROR(CheckHeaderText("part header Content-Type", ct));
    std::vector<std::pair<std::string, std::string>> header{{"Content-Type", ct}};
    Error bad;
    Error walked =
        meta_insert_filter_.Walk(batch[i], [&](std::string_view k, const std::string& v) {
          if (Error e = CheckHeaderText(vt::core::Sprintf("metadata %q", k), k); e) return e;
          if (Error e = CheckHeaderText(vt::core::Sprintf("metadata %q", k), v); e) return e;
          header.emplace_back(std::string(k), v);
          return Error();
        });
    VT_RETURN_IF_ERROR(walked);
    w.Part(header, batch[i].AsBytes());
  }
  b.bytes = w.Close();
  b.content_type = w.ContentType();
  b.present = true;
  return b;
}

RequestCreator::Built RequestCreator::Create(const svc::MessageBatch& batch) const {
  Built out;
  Result<Body> body = MakeBody(batch);
  if (!body.ok()) {
    out.err = body.error();
    return out;
  }
  Result<std::string> url = std::string();
  if (checked_static_url_) {
    url = *checked_static_url_;
  } else {
    url = batch.TryInterpolatedString(0, *url_);
    if (!url.ok()) {
      out.err = Errorf("url interpolation error: %w", url.error());
      return out;
    }
    if (Error e = CheckURL(*url); e) {
      out.err = e;
      return out;
    }
  }
  vt::xhttp::Request& req = out.req;
  req.method = verb_;
  // Refuses blanks, control characters and separators, so "GET /x" fails at its blank instead of
  // spilling into the rest of the request line. An empty verb passes the loop and becomes GET.
  for (char ch : verb_) {
    if (ch <= ' ' || ch == 0x7f || ch == '(' || ch == ')' || ch == ',' || ch == '/' || ch == ':' ||
        ch == ';' || ch == '<' || ch == '=' || ch == '>' || ch == '?' || ch == '@' || ch == '[' ||
        ch == '\\' || ch == ']' || ch == '{' || ch == '}' || ch == '"') {
      out.err = Errorf("net/http: invalid method %q", verb_);
      return out;
    }
  }
  if (verb_.empty()) req.method = "GET";
  req.url = std::move(*url);
  req.body = std::move(body->bytes);
  req.max_response_bytes = max_response_bytes_;
  req.stream_response = stream_response_;
  for (const auto& [key, expr] : headers_) {
    Result<std::string> v = batch.TryInterpolatedString(0, expr);
    if (!v.ok()) {
      out.err = Errorf("header '%v' interpolation error: %w", key, v.error());
      return out;
    }
    Error bad = CheckHeaderText(vt::core::Sprintf("header '%v'", key), key);
    if (!bad) bad = CheckHeaderText(vt::core::Sprintf("header '%v'", key), *v);
    if (bad) {
      out.err = bad;
      return out;
    }
    // Add rather than Set: the map keeps `X-A` and `x-a` as separate keys, and both values are
    // sent under one canonical name.
    req.header.Add(vt::xhttp::CanonicalHeaderKey(key), *v);
  }
  // Only the first message supplies request headers; in a multipart batch its metadata also
  // appears on its own part.
  if (!batch.empty()) {
    Error walked =
        meta_insert_filter_.Walk(batch[0], [&](std::string_view k, const std::string& v) {
          if (Error e = CheckHeaderText(vt::core::Sprintf("metadata %q", k), k); e) return e;
          if (Error e = CheckHeaderText(vt::core::Sprintf("metadata %q", k), v); e) return e;
          req.header.Add(vt::xhttp::CanonicalHeaderKey(k), v);
          return Error();
        });
    if (walked) {
      out.err = walked;
      return out;
    }
  }
  if (host_) {
    Result<std::string> h = batch.TryInterpolatedString(0, *host_);
    if (!h.ok()) {
      out.err = Errorf("host interpolation error: %w", h.error());
      return out;
    }
    if (Error e = CheckHeaderText("host", *h); e) {
      out.err = e;
      return out;
    }
    req.header.Set("Host", *h);
  }
  // Set after the configured headers and metadata, so the type that belongs to the body replaces
  // theirs.
  if (body->content_type) req.header.Set("Content-Type", *body->content_type);
  // Set before signing, so an error together with has_request means that only the signature
  // failed.
  out.has_request = true;
  // Signing comes last because the signature may cover the URL, headers and body; a change after
  // this line could make it invalid.
  if (signer_) out.err = signer_(req);
  return out;
}

}  // namespace morva::httpclient
