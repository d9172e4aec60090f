#pragma once

// Builds the request of one send from a batch (possibly empty): URL, method, headers and host
// from interpolations against the first message, a body of one message, several (multipart form
// data) or explicit expressions, and the configured signature. Immutable; Create runs on any
// number of tasks at once.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "morva/internal/httpclient/config.h"
#include "morva/public/service/message.h"
#include "morva/public/service/resources.h"
#include "pkg/core/result.h"
#include "pkg/xhttp/http.h"

namespace morva::httpclient {

struct MultipartExpressions {
  svc::InterpolatedString ContentDisposition;
  svc::InterpolatedString ContentType;
  svc::InterpolatedString Body;
};

class RequestCreator;
using RequestOpt = std::function<void(RequestCreator&)>;

// The body always comes from the expression (none: an empty body).
RequestOpt WithExplicitBody(std::optional<svc::InterpolatedString> body);
RequestOpt WithExplicitMultipart(std::vector<MultipartExpressions> parts);
// Answers are handed over with their body still to be read (Response::body_stream).
RequestOpt WithStreamedResponse();

// Refuses what would change the meaning of a request line or header when written: CR, LF and
// NUL.
vt::core::Error CheckHeaderText(std::string_view what, std::string_view text);

class RequestCreator {
 public:
  // The request, or the first failure. A failed signature returns the built request beside its
  // error (second); callers treat the pair as a failure.
  struct Built {
    vt::xhttp::Request req;
    vt::core::Error err;
    bool has_request = false;
  };
  Built Create(const svc::MessageBatch& batch) const;
  // The URL of every request when it takes no interpolation, else null.
  const std::string* StaticURL() const {
    return checked_static_url_ ? &*checked_static_url_ : nullptr;
  }

 private:
  friend vt::core::Result<RequestCreator> RequestCreatorFromOldConfig(
      const OldConfig&, const svc::Resources&, const std::vector<RequestOpt>&);
  friend RequestOpt WithExplicitBody(std::optional<svc::InterpolatedString>);
  friend RequestOpt WithExplicitMultipart(std::vector<MultipartExpressions>);
  friend RequestOpt WithStreamedResponse();

  struct Body {
    std::string bytes;
    std::optional<std::string> content_type;
    bool present = false;
  };
  vt::core::Result<Body> MakeBody(const svc::MessageBatch& batch) const;
  bool HasExactContentType() const;

  std::optional<svc::InterpolatedString> explicit_body_;
  std::vector<MultipartExpressions> explicit_multiparts_;
  svc::HTTPRequestSigner signer_;
  std::optional<svc::InterpolatedString> url_;
  // The URL when it has no query and passes the checks of Create, which then skips them.
  std::optional<std::string> checked_static_url_;
  std::optional<svc::InterpolatedString> host_;
  std::string verb_;
  std::map<std::string, svc::InterpolatedString> headers_;
  svc::MetadataFilter meta_insert_filter_;
  int64_t max_response_bytes_ = vt::xhttp::kDefaultMaxResponseBytes;
  bool stream_response_ = false;
};

vt::core::Result<RequestCreator> RequestCreatorFromOldConfig(const OldConfig& conf,
                                                             const svc::Resources& res,
                                                             const std::vector<RequestOpt>& opts);

}  // namespace morva::httpclient
