/*
 * Checks which route answers a path and which variables reach its handler, by mounting handlers
 * that reply with their own name and the variables they see. One test runs a table of paths over a
 * fixed set of routes; the other adds malformed templates and checks that they are refused and not
 * served.
 */
#include "morva/internal/api/router.h"

#include <string>

#include "gtest/gtest.h"
#include "pkg/core/executor.h"
#include "pkg/xhttp/http.h"

namespace morva::api {
namespace {

using vt::xhttp::Request;
using vt::xhttp::Response;

// Takes its arguments by value because a coroutine's frame keeps copies of those, while a
// reference could outlive what it names. Variables come in map order, so "/p/q/c" gives "two a=p
// b=q".
vt::core::Task<Response> Answer(std::string name, vt::core::Context ctx) {
  std::string body = name;
  for (const auto& [k, v] : Vars(ctx)) body += " " + k + "=" + v;
  co_return vt::xhttp::TextResponse(200, body);
}

vt::xhttp::Handler Named(std::string name) {
  return [name](const vt::core::Context& ctx, const Request&) { return Answer(name, ctx); };
}

TEST(RouterTest, TemplatesPrefixesAndOrder) {
  Router r;
  ASSERT_FALSE(r.Handle("/ping", Named("ping")));
  ASSERT_FALSE(r.Handle("/inputs/{id}/uptime", Named("uptime")));
  ASSERT_FALSE(r.Handle("/inputs/{id}", Named("crud")));
  ASSERT_FALSE(r.Handle("/inputs", Named("list")));
  ASSERT_FALSE(r.Handle("/files/", Named("files")));
  ASSERT_FALSE(r.Handle("/files/special", Named("never")));  // the prefix came first
  ASSERT_FALSE(r.Handle("/x//ping", Named("doubled")));
  // This has four segments with the leading empty one, so "/files/a/b/c", which has five, would
  // not fit it even without the prefix route.
  ASSERT_FALSE(r.Handle("/{a}/{b}/c", Named("two")));
  const struct {
    const char* path;
    int status;
    const char* body;
  } cases[] = {
      {"/ping", 200, "ping"},
      {"/ping/", 404, "404 page not found\n"},
      {"/inputs", 200, "list"},
      {"/inputs/foo", 200, "crud id=foo"},
      {"/inputs/foo/uptime", 200, "uptime id=foo"},
      {"/inputs/foo/bar", 404, "404 page not found\n"},
      {"/inputs/", 404, "404 page not found\n"},  // an empty segment is no id
      {"/files/", 200, "files"},
      {"/files/special", 200, "files"},
      {"/files/a/b/c", 200, "files"},
      {"/files", 404, "404 page not found\n"},
      {"/x//ping", 200, "doubled"},
      {"/x/ping", 404, "404 page not found\n"},
      {"/p/q/c", 200, "two a=p b=q"},
      {"/nowhere", 404, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    Request req;
    req.path = c.path;
    Response res =
        vt::core::RunSync(r.Serve(vt::core::Context(), req), vt::core::Executor::Default());
    EXPECT_EQ(res.status, c.status) << c.path;
    EXPECT_EQ(res.body, c.body) << c.path;
  }
}

TEST(RouterTest, MalformedTemplatesAddNothing) {
  Router r;
  for (const char* bad : {"", "ping", "/a/{", "/a/{}", "/a/{b", "/a/b}", "/a/x{id}", "/{a{b}}"}) {
    EXPECT_TRUE(r.Handle(bad, Named("bad"))) << bad;
  }
  Request req;
  // This path would be served if "/a/{" had been stored as literal text.
  req.path = "/a/{";
  EXPECT_EQ(
      vt::core::RunSync(r.Serve(vt::core::Context(), req), vt::core::Executor::Default()).status,
      404);
}

}  // namespace
}  // namespace morva::api
