#pragma once

// MIME helpers of the HTTP layer: media types with parameters, multipart bodies kept in memory
// (read whole and written with a random boundary) and content-type sniffing after the WHATWG
// MIME Sniffing algorithm. Free of Asio.

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/core/error.h"

namespace vt::xhttp {

struct MediaType {
  std::string type;                           // lower case, "type/subtype"
  std::map<std::string, std::string> params;  // names lower case
};

// type/subtype; name=value; name="quoted value". The media type is kept even when a parameter
// does not parse.
core::Error ParseMediaType(std::string_view text, MediaType& out);

// The contents of the parts of a multipart body, in order; the parts read before a failure are
// kept beside it.
std::pair<std::vector<std::string>, core::Error> SplitMultipart(std::string_view body,
                                                                const std::string& boundary);

// 60 random hexadecimal digits.
std::string RandomBoundary();

// A multipart body kept in memory: parts opened one after the other, then Close.
class MultipartWriter {
 public:
  MultipartWriter() : boundary_(RandomBoundary()) {}
  void Part(const std::vector<std::pair<std::string, std::string>>& header, std::string_view body);
  std::string Close();
  std::string ContentType() const { return "multipart/form-data; boundary=" + boundary_; }

 private:
  std::string boundary_;
  std::string out_;
  bool first_ = true;
};

// The content type of data judged from at most its first 512 bytes: "text/plain;
// charset=utf-8" for text, "application/octet-stream" when nothing matches.
std::string DetectContentType(std::string_view data);

}  // namespace vt::xhttp
