// The `http_server` input's stop on the service-wide server, through its registered handlers.

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "gtest/gtest.h"
#include "morva/internal/impl/io/http_server_input.h"
#include "morva/internal/impl/pure/test_util.h"
#include "morva/internal/manager/mock/manager.h"
#include "tests/e2e/process.h"

namespace morva::impl::io {
namespace {

using vt::core::Context;
using vt::core::Error;
using vt::core::Task;
using vt::xhttp::Handler;
using vt::xhttp::Request;
using vt::xhttp::Response;

// Acknowledges every transaction as delivered until the queue closes.
Task<void> AckAll(component::TransactionQueuePtr q) {
  for (;;) {
    vt::xsync::Received<message::Transaction> got = co_await q->Receive(Context());
    if (!got.ok()) co_return;
    (void)co_await got->Ack(Context(), Error());
  }
}

// An input on the service-wide server with its request handler, as the server would call it.
struct LiveInput {
  component::input::StreamedPtr in;
  Handler post;
};
LiveInput StartInput(const std::string& conf) {
  (void)pure::testing::Env();
  manager::mock::ManagerPtr mgr = manager::mock::NewManager();
  auto mu = std::make_shared<std::mutex>();
  auto live = std::make_shared<Handler>();
  mgr->OnRegisterEndpoint = [mu, live](const std::string& path, Handler h) {
    std::lock_guard lock(*mu);
    if (path == "/post" && !*live) *live = std::move(h);
  };
  vt::core::Result<component::input::StreamedPtr> in =
      NewHTTPServerInput(pure::testing::Conf(HTTPServerInputSpec(), conf), mgr);
  EXPECT_TRUE(in.ok()) << in.error().message();
  if (!in.ok()) return {};
  std::lock_guard lock(*mu);
  return LiveInput{*in, *live};
}

// The answer to a request the handler serves in the background, once it has come.
struct Answer {
  std::mutex mu;
  int status = 0;
  std::string body;
};
std::shared_ptr<Answer> AnswerInBackground(Handler h) {
  Request req;
  req.method = "POST";
  req.path = "/post";
  req.body = "x";
  auto answer = std::make_shared<Answer>();
  vt::core::Spawn([](Handler h, Request req, std::shared_ptr<Answer> a) -> Task<void> {
    Response r = co_await h(Context(), req);
    std::lock_guard lock(a->mu);
    a->status = r.status;
    a->body = r.body;
  }(std::move(h), std::move(req), answer));
  return answer;
}

// Waits for the answer; its status and body.
std::pair<int, std::string> AwaitAnswer(const std::shared_ptr<Answer>& a) {
  EXPECT_TRUE(vt::e2e::WaitUntil(
      [&] {
        std::lock_guard lock(a->mu);
        return a->status != 0;
      },
      std::chrono::milliseconds(30000)));
  std::lock_guard lock(a->mu);
  return {a->status, a->body};
}

// Before the stop requests are handed on; from the soft stop they get 503 "Server closing"; once
// stopped, the path answers 503 "Service unavailable" for as long as the server runs.
TEST(HTTPServerInputStopTest, ServiceWideEndpointsAnswer503OnceStopped) {
  (void)pure::testing::Env();
  manager::mock::ManagerPtr mgr = manager::mock::NewManager();
  std::mutex mu;
  std::map<std::string, Handler> routes;
  int registrations = 0;
  mgr->OnRegisterEndpoint = [&](const std::string& path, Handler h) {
    std::lock_guard lock(mu);
    routes[path] = std::move(h);
    ++registrations;
  };
  auto route = [&](const std::string& path) {
    std::lock_guard lock(mu);
    return routes[path];
  };
  vt::core::Result<component::input::StreamedPtr> in = NewHTTPServerInput(
      pure::testing::Conf(HTTPServerInputSpec(), R"({"path": "/post", "ws_path": "/post/ws"})"),
      mgr);
  ASSERT_TRUE(in.ok()) << in.error().message();
  vt::core::Spawn(AckAll((*in)->TransactionChan()));

  Request req;
  req.method = "POST";
  req.path = "/post";
  req.body = "x";
  Handler live = route("/post");
  ASSERT_TRUE(live);
  EXPECT_EQ(vt::core::RunSync(live(Context(), req)).status, 200);

  (*in)->TriggerStopConsuming();
  Response closing = vt::core::RunSync(live(Context(), req));
  EXPECT_EQ(closing.status, 503);
  EXPECT_EQ(closing.body, "Server closing\n");
  auto bounded = vt::core::WithTimeout(Context(), std::chrono::seconds(30));
  EXPECT_FALSE(vt::core::RunSync((*in)->WaitForClose(bounded.first)));
  bounded.second();

  // Both paths are registered again once the input has stopped.
  ASSERT_TRUE(vt::e2e::WaitUntil(
      [&] {
        std::lock_guard lock(mu);
        return registrations == 4;
      },
      std::chrono::milliseconds(30000)));
  for (const char* path : {"/post", "/post/ws"}) {
    Response gone = vt::core::RunSync(route(path)(Context(), req));
    EXPECT_EQ(gone.status, 503) << path;
    EXPECT_EQ(gone.body, "Service unavailable") << path;
  }
}

// A request whose transaction the stream holds without acknowledging it is answered 503 as soon
// as the hard stop comes, long before its timeout.
TEST(HTTPServerInputStopTest, HardStopEndsTheWaitForAnAcknowledgement) {
  LiveInput live = StartInput(R"({"path": "/post", "timeout": "1h"})");
  ASSERT_TRUE(live.in && live.post);
  struct Held {
    std::mutex mu;
    std::optional<message::Transaction> t;
  };
  auto held = std::make_shared<Held>();
  vt::core::Spawn([](component::TransactionQueuePtr q, std::shared_ptr<Held> h) -> Task<void> {
    vt::xsync::Received<message::Transaction> got = co_await q->Receive(Context());
    if (!got.ok()) co_return;
    std::lock_guard lock(h->mu);
    h->t = std::move(*got);
  }(live.in->TransactionChan(), held));
  std::shared_ptr<Answer> answer = AnswerInBackground(live.post);
  ASSERT_TRUE(vt::e2e::WaitUntil(
      [&] {
        std::lock_guard lock(held->mu);
        return held->t.has_value();
      },
      std::chrono::milliseconds(30000)));
  {
    std::lock_guard lock(answer->mu);
    EXPECT_EQ(answer->status, 0) << "answered before the acknowledgement";
  }

  live.in->TriggerStopConsuming();
  live.in->TriggerCloseNow();
  EXPECT_EQ(AwaitAnswer(answer), std::make_pair(503, std::string("Server closing\n")));
  std::optional<message::Transaction> t;
  {
    std::lock_guard lock(held->mu);
    t = std::move(held->t);
  }
  // A late acknowledgement finds nobody waiting for it.
  (void)vt::core::RunSync(t->Ack(Context(), Error()));
  auto bounded = vt::core::WithTimeout(Context(), std::chrono::seconds(30));
  EXPECT_FALSE(vt::core::RunSync(live.in->WaitForClose(bounded.first)));
  bounded.second();
}

// A request whose transaction the stream has not taken yet is answered 503 "Server closing" at
// the soft stop, and its transaction is not handed on afterwards.
TEST(HTTPServerInputStopTest, SoftStopTakesBackWhatTheStreamHasNotTaken) {
  LiveInput live = StartInput(R"({"path": "/post", "timeout": "1h"})");
  ASSERT_TRUE(live.in && live.post);
  component::TransactionQueuePtr q = live.in->TransactionChan();
  std::shared_ptr<Answer> answer = AnswerInBackground(live.post);
  // Nobody reads the queue: the transaction waits in it.
  ASSERT_TRUE(vt::e2e::WaitUntil([&] { return q->Len() == 1; }, std::chrono::milliseconds(30000)));

  live.in->TriggerStopConsuming();
  EXPECT_EQ(AwaitAnswer(answer), std::make_pair(503, std::string("Server closing\n")));
  auto bounded = vt::core::WithTimeout(Context(), std::chrono::seconds(30));
  EXPECT_FALSE(vt::core::RunSync(live.in->WaitForClose(bounded.first)));
  bounded.second();
  EXPECT_FALSE(q->TryReceive().has_value());
  EXPECT_TRUE(q->Closed());
}

}  // namespace
}  // namespace morva::impl::io
