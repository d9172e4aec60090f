/*
 * Runs CORSConfig::WrapHandler around a small counting handler and checks what comes out for each
 * kind of request. A table drives the main test: each row gives the configured origins and the
 * request, then the expected status, whether the handler ran, and the CORS headers. Requests run
 * to completion through RunSync, without a network.
 */
#include "morva/internal/httpserver/cors.h"

#include <atomic>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "pkg/core/executor.h"
#include "pkg/xhttp/http.h"

namespace morva::httpserver {
namespace {

using vt::xhttp::Request;
using vt::xhttp::Response;

// The error comes from WrapHandler itself, before any request, so a bad configuration shows up at
// start.
TEST(CORSTest, EnabledNeedsAnOrigin) {
  CORSConfig none;
  none.Enabled = true;
  auto r =
      none.WrapHandler([](const vt::core::Context&, const Request&) -> vt::core::Task<Response> {
        co_return Response();
      });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "must specify at least one allowed origin");
}

TEST(CORSTest, Requests) {
  // Rows are filled by position, so a new field must be placed to match each initialiser below.
  struct Case {
    const char* name;
    std::vector<std::string> origins;  // empty: CORS disabled
    std::string method, origin, request_method, request_headers;
    // Separate from request_method so that a row can leave the header out altogether, which is the
    // 400 case.
    bool send_request_method;
    int status;
    bool reached;
    std::string allow_origin, allow_methods, vary;
  };
  const std::vector<std::string> two = {"http://a.example", "http://b.example"};
  // "*" stands second on purpose: it must win wherever it is in the list, and the answer is then
  // "*" with no Vary.
  const std::vector<std::string> star = {"http://a.example", "*"};
  const std::vector<std::string> one = {"http://a.example"};
  // In the last row the blanks, the empty entry and the mixed case must all be tolerated, while
  // X-Custom in the row before it gives 403.
  const Case cases[] = {
      {"disabled", {}, "OPTIONS", "http://a.example", "PUT", "", true, 201, true, "", "", ""},
      {"first of two", two, "GET", "http://a.example", "", "", false, 201, true, "http://a.example",
       "", "Origin"},
      {"unlisted", two, "GET", "http://c.example", "", "", false, 201, true, "", "", ""},
      {"case matters", one, "GET", "http://A.example", "", "", false, 201, true, "", "", ""},
      {"no origin", one, "POST", "", "", "", false, 201, true, "", "", ""},
      {"star", star, "GET", "http://z.example", "", "", false, 201, true, "*", "", ""},
      {"unlisted pre-flight", two, "OPTIONS", "http://c.example", "PUT", "", true, 200, false, "",
       "", ""},
      {"pre-flight PUT", one, "OPTIONS", "http://a.example", "PUT", "", true, 200, false,
       "http://a.example", "PUT", ""},
      {"pre-flight GET", one, "OPTIONS", "http://a.example", "GET", "", true, 200, false,
       "http://a.example", "", ""},
      {"pre-flight without method", one, "OPTIONS", "http://a.example", "", "", false, 400, false,
       "", "", ""},
      {"pre-flight TRACE", one, "OPTIONS", "http://a.example", "TRACE", "", true, 405, false, "",
       "", ""},
      {"pre-flight lower-case put", one, "OPTIONS", "http://a.example", "put", "", true, 405, false,
       "", "", ""},
      {"pre-flight X-Custom", one, "OPTIONS", "http://a.example", "PUT", "accept, X-Custom", true,
       403, false, "", "", ""},
      {"pre-flight simple headers", two, "OPTIONS", "http://b.example", "DELETE",
       " accept-language ,, CONTENT-LANGUAGE,origin", true, 200, false, "http://b.example",
       "DELETE", "Origin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh for each row; the handler holds it by reference, which is fine because RunSync returns
    // before it goes out of scope.
    std::atomic<int> calls{0};
    vt::xhttp::Handler inner = [&calls](const vt::core::Context&,
                                        const Request&) -> vt::core::Task<Response> {
      calls.fetch_add(1);
      // The layer itself never answers 201, so this status can only come from the handler.
      Response r = vt::xhttp::TextResponse(201, "made");
      // Gives the layer an existing Vary value that it must keep when adding Origin.
      r.header.Set("Vary", "Accept-Encoding");
      co_return r;
    };
    CORSConfig cfg;
    // An empty origin list means disabled here; enabled with no origins would make WrapHandler
    // fail.
    cfg.Enabled = !c.origins.empty();
    cfg.AllowedOrigins = c.origins;
    auto h = cfg.WrapHandler(inner);
    ASSERT_TRUE(h.ok());
    Request req;
    req.method = c.method;
    if (!c.origin.empty()) req.header.Set("Origin", c.origin);
    if (c.send_request_method) req.header.Set("Access-Control-Request-Method", c.request_method);
    if (!c.request_headers.empty()) {
      req.header.Set("Access-Control-Request-Headers", c.request_headers);
    }
    Response r = vt::core::RunSync((*h)(vt::core::Context(), req), vt::core::Executor::Default());
    EXPECT_EQ(r.status, c.status);
    // The count shows that pre-flights stop at the layer, and that other requests reach the
    // handler exactly once.
    EXPECT_EQ(calls.load(), c.reached ? 1 : 0);
    if (!c.reached) {
      EXPECT_EQ(r.body, "");
    }
    EXPECT_EQ(r.header.Get("Access-Control-Allow-Origin"), c.allow_origin);
    EXPECT_EQ(r.header.Get("Access-Control-Allow-Methods"), c.allow_methods);
    std::vector<std::string> vary = r.header.Values("Vary");
    bool has_origin = std::find(vary.begin(), vary.end(), "Origin") != vary.end();
    // Checks both ways: Origin must be present when expected and absent otherwise, as with a
    // single origin or "*".
    EXPECT_EQ(has_origin, c.vary == "Origin");
    // The handler's own headers stay.
    if (c.reached) {
      // front() on an empty vector is undefined, so this stops the test first. The handler's value
      // comes first because the layer appends its own after it.
      ASSERT_FALSE(vary.empty());
      EXPECT_EQ(vary.front(), "Accept-Encoding");
    }
  }
}

}  // namespace
}  // namespace morva::httpserver
