/*
 * Drives the handlers of a Dynamic through a real Router, with callbacks that only record their
 * arguments, so the tests see both the HTTP answer and whether the owner was asked. Setting fail_
 * makes both callbacks return an error after recording. The callbacks never call Started or
 * Stopped; a test that needs a known child reports it itself, and a fake clock makes its uptime
 * exact.
 */
#include "morva/internal/api/dynamic.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "morva/internal/api/router.h"
#include "pkg/core/executor.h"
#include "pkg/xhttp/http.h"

namespace morva::api {
namespace {

using vt::core::Error;
using vt::xhttp::Request;
using vt::xhttp::Response;

class DynamicTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dyn_.OnUpdate(
        [this](vt::core::Context, std::string id, std::string conf) -> vt::core::Task<Error> {
          updates_.push_back(id + ":" + conf);
          co_return fail_ ? Error("no room") : Error();
        });
    dyn_.OnDelete([this](vt::core::Context, std::string id) -> vt::core::Task<Error> {
      deletes_.push_back(id);
      co_return fail_ ? Error("still busy") : Error();
    });
    // Handle returns an Error, which is false when the route was added.
    ASSERT_FALSE(router_.Handle("/inputs/{id}/uptime", dyn_.HandleUptime()));
    ASSERT_FALSE(router_.Handle("/inputs/{id}", dyn_.HandleCRUD()));
    ASSERT_FALSE(router_.Handle("/inputs", dyn_.HandleList()));
    // This template has no {id}, so the CRUD handler finds no variable and answers 400.
    ASSERT_FALSE(router_.Handle("/bare", dyn_.HandleCRUD()));
  }

  Response Call(std::string method, std::string path, std::string body = "") {
    Request req;
    req.method = std::move(method);
    req.path = std::move(path);
    req.body = std::move(body);
    return vt::core::RunSync(router_.Serve(vt::core::Context(), req),
                             vt::core::Executor::Default());
  }

  vt::core::FakeClock clock_;
  // Declared after clock_, since it takes a reference to it when it is built.
  Dynamic dyn_{clock_};
  Router router_;
  std::vector<std::string> updates_, deletes_;
  bool fail_ = false;
};

TEST_F(DynamicTest, PostIsANoOpForTheSameBytesAndFailuresChangeNothing) {
  EXPECT_EQ(Call("POST", "/inputs/a", "generate: {}").status, 200);
  EXPECT_EQ(Call("POST", "/inputs/a", "generate: {}").status, 200);
  EXPECT_EQ(updates_, (std::vector<std::string>{"a:generate: {}"}));
  // One byte more (white space) is a new configuration.
  EXPECT_EQ(Call("POST", "/inputs/a", "generate: {} ").status, 200);
  EXPECT_EQ(updates_.size(), 2U);

  fail_ = true;
  Response failed = Call("POST", "/inputs/a", "other: 1");
  EXPECT_EQ(failed.status, 502);
  EXPECT_EQ(failed.body, "Error: no room\n");
  EXPECT_EQ(failed.header.Get("X-Content-Type-Options"), "nosniff");
  fail_ = false;
  EXPECT_EQ(Call("POST", "/inputs/a", "other: 1").status, 200);  // runs again after the failure
  // Four calls: the first body, the one with the extra space, the failed "other: 1" and its
  // repeat. The callback records before it fails.
  EXPECT_EQ(updates_.size(), 4U);

  // DELETE forgets the hash: the same bytes run the callback again.
  EXPECT_EQ(Call("DELETE", "/inputs/a").status, 200);
  EXPECT_EQ(Call("POST", "/inputs/a", "other: 1").status, 200);
  EXPECT_EQ(updates_.size(), 5U);
  // fail_ stays set from here on; the PUT below reaches no callback, so its error is the handler's
  // own.
  fail_ = true;
  EXPECT_EQ(Call("DELETE", "/inputs/a").body, "Error: still busy\n");

  Response put = Call("PUT", "/inputs/a");
  EXPECT_EQ(put.status, 502);
  EXPECT_EQ(put.body, "Error: verb not supported: PUT\n");
  Response bare = Call("GET", "/bare");
  EXPECT_EQ(bare.status, 400);
  EXPECT_EQ(bare.body, "Var `id` must be set\n");
}

// A failed update may already have stopped what ran under the id (the old copy was told to stop
// and did not finish in time): posting the configuration accepted before it builds that again
// rather than answering that nothing changed.
TEST_F(DynamicTest, PostAfterAFailedUpdateRunsAgain) {
  EXPECT_EQ(Call("POST", "/inputs/a", "generate: {}").status, 200);
  fail_ = true;
  EXPECT_EQ(Call("POST", "/inputs/a", "other: 1").status, 502);
  fail_ = false;
  EXPECT_EQ(Call("POST", "/inputs/a", "generate: {}").status, 200);
  EXPECT_EQ(updates_, (std::vector<std::string>{"a:generate: {}", "a:other: 1", "a:generate: {}"}));
}

TEST_F(DynamicTest, ListUptimeAndGet) {
  EXPECT_EQ(Call("GET", "/inputs/a").body, "Dynamic component 'a' is not active\n");
  EXPECT_EQ(Call("GET", "/inputs/a/uptime").status, 404);
  EXPECT_EQ(Call("GET", "/inputs/a/uptime").body, "Dynamic component 'a' is unknown\n");

  dyn_.Started("a", "b: 2\na: [1, x]\n");
  dyn_.Started("z", "");
  // 90500 ms is 1 min 30.5 s, shown as 1m30.5s for both children because they started at the same
  // fake time.
  clock_.Advance(std::chrono::milliseconds(90500));
  EXPECT_EQ(Call("GET", "/inputs/a").body, "b: 2\na: [1, x]\n");
  EXPECT_EQ(Call("GET", "/inputs/a/uptime").body, "1m30.5s");
  // The converted config has its keys sorted while config_raw keeps the order given; z, started
  // with an empty configuration, shows null and an empty string.
  EXPECT_EQ(Call("GET", "/inputs").body,
            "{\"a\":{\"uptime\":\"1m30.5s\",\"config\":{\"a\":[1,\"x\"],\"b\":2},"
            "\"config_raw\":\"b: 2\\na: [1, x]\\n\"},"
            "\"z\":{\"uptime\":\"1m30.5s\",\"config\":null,\"config_raw\":\"\"}}");

  dyn_.Stopped("a");
  EXPECT_EQ(Call("GET", "/inputs/a/uptime").body, "stopped");
  EXPECT_NE(Call("GET", "/inputs").body.find("\"a\":{\"uptime\":\"stopped\""), std::string::npos);
  EXPECT_EQ(Call("DELETE", "/inputs/a").status, 200);
  // Stopped removed the uptime and DELETE the configuration, so neither map knows the id any more.
  EXPECT_EQ(Call("GET", "/inputs/a/uptime").status, 404);

  // Started does not parse what it stores, so the unclosed bracket only fails when the list
  // converts it to JSON.
  dyn_.Started("bad", "a: [");
  Response broken = Call("GET", "/inputs");
  EXPECT_EQ(broken.status, 502);
  EXPECT_EQ(broken.body, "Internal server error\n");
}

}  // namespace
}  // namespace morva::api
