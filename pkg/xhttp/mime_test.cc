#include "pkg/xhttp/mime.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace vt::xhttp {
namespace {

TEST(MimeTest, DetectContentTypeBySignature) {
  struct Case {
    std::string data, want;
  };
  const std::vector<Case> cases = {
      {"", "text/plain; charset=utf-8"},
      {"plain words\n", "text/plain; charset=utf-8"},
      {"{\"json\": true}", "text/plain; charset=utf-8"},
      {" \n<!DOCTYPE html><html>", "text/html; charset=utf-8"},
      {"<p>hi</p>", "text/html; charset=utf-8"},
      {"<pre>", "text/plain; charset=utf-8"},  // <p must be followed by a space or '>'
      {"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"%PDF-1.7", "application/pdf"},
      {"\x89PNG\r\n\x1a\n....", "image/png"},
      {"GIF89a...", "image/gif"},
      {"\xff\xd8\xff\xe0", "image/jpeg"},
      {std::string("\x1f\x8b\x08\x00", 4), "application/x-gzip"},
      {"PK\x03\x04", "application/zip"},
      {std::string("\x00\x61\x73\x6d", 4), "application/wasm"},
      {std::string("ab\0"
                   "cd",
                   5),
       "application/octet-stream"},
      // Only the first 512 bytes count.
      {std::string(512, 'a') + std::string(1, '\0'), "text/plain; charset=utf-8"},
  };
  for (const Case& c : cases) EXPECT_EQ(DetectContentType(c.data), c.want) << c.data;
}

TEST(MimeTest, MultipartRoundTripAndTruncation) {
  MultipartWriter w;
  w.Part({{"Content-Type", "text/plain"}}, "one");
  w.Part({}, "two\r\nlines");
  std::string body = w.Close();
  MediaType mt;
  ASSERT_FALSE(ParseMediaType(w.ContentType(), mt));
  EXPECT_EQ(mt.type, "multipart/form-data");
  auto split = SplitMultipart(body, mt.params["boundary"]);
  EXPECT_FALSE(split.second);
  EXPECT_EQ(split.first, (std::vector<std::string>{"one", "two\r\nlines"}));

  // Cut in the middle of the second part: an error beside the part read before it.
  auto cut = SplitMultipart(body.substr(0, body.find("lines")), mt.params["boundary"]);
  EXPECT_TRUE(cut.second);
  EXPECT_EQ(cut.first, (std::vector<std::string>{"one"}));

  EXPECT_TRUE(ParseMediaType("noslash", mt));
  EXPECT_TRUE(ParseMediaType("text/plain; =x", mt));
}

}  // namespace
}  // namespace vt::xhttp
