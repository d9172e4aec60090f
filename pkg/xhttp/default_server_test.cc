#include "pkg/xhttp/default_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <future>

#include "pkg/core/test_command.h"
#include "pkg/instrumentation/scope.h"
#include "pkg/logging/logger.h"
#include "pkg/xhttp/test_util.h"

namespace vt::xhttp {
namespace {

using ::testing::HasSubstr;

std::string Curl(const std::string& url) {
  std::string cmd = "curl -s -m 10 --noproxy '*' " + url;
  return vt::core::testing::CommandOutput(cmd);
}

TEST(DefaultServerTest, Configuration) {
  ServerConfig cfg = DefaultServerConfig(8080);
  EXPECT_EQ(cfg.addr, ":8080");
  EXPECT_EQ(cfg.read_header_timeout, std::chrono::seconds(1));
  EXPECT_EQ(cfg.read_timeout, std::chrono::seconds(2));
  EXPECT_EQ(cfg.write_timeout, std::chrono::seconds(15));
  EXPECT_EQ(cfg.idle_timeout, std::chrono::seconds(300));
  EXPECT_EQ(cfg.max_header_bytes, 1u << 20);
  EXPECT_EQ(cfg.max_conns % 2048, 0);
  EXPECT_GE(cfg.max_conns, 2048);
}

TEST(DefaultServerTest, CurlScrapesMetrics) {
  auto scope = instrumentation::NewScopeFromConfig(logging::DefaultLogger(), true, false, false);
  ASSERT_TRUE(scope.ok()) << scope.error().message();
  auto server = NewDefaultServer(0, *scope, {});
  EXPECT_EQ(server->Addr(), ":0");
  RegisterScopeHandlers(*scope, server->GetMux());
  server->GetMux().Handle("/v1/status",
                          [](const core::Context&, const Request&) -> core::Task<Response> {
                            co_return TextResponse(200, "OK");
                          });
  ASSERT_FALSE(server->Listen());
  auto done = boost::asio::co_spawn(core::Executor::Default().executor(), server->ListenAndServe(),
                                    boost::asio::use_future);
  std::string base = "http://127.0.0.1:" + std::to_string(server->Port());
  EXPECT_EQ(Curl(base + "/v1/status"), "OK");
  std::string metrics = Curl(base + "/metrics");
  // The first scrape's own connection slot has been counted by then.
  EXPECT_THAT(metrics, HasSubstr("vellumtide_net_http_tcp_limit_listener_acquire_count"));
  EXPECT_THAT(metrics, HasSubstr("vellumtide_net_http_tcp_limit_listener_acquire_latency"));

  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), std::chrono::seconds(10));
  EXPECT_FALSE(core::RunSync(server->Close(ctx)));
  cancel();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(core::Is(done.get(), ErrServerClosed()));
}

}  // namespace
}  // namespace vt::xhttp
