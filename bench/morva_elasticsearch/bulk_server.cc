// A minimal bulk endpoint for the elasticsearch benchmark: accepts every operation of POST
// /_bulk (201 per item, counted from the action lines), answers HEAD / and GET /_nodes/http, each
// answer with the product header of an Elasticsearch cluster, and prints its port on the first
// line. `bulk_server` runs until it is killed; on SIGTERM it prints how many operations and bytes
// it took in.

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <future>
#include <string>

#include "pkg/core/executor.h"
#include "pkg/xhttp/server.h"

namespace {

std::atomic<int64_t> g_ops{0}, g_bytes{0};

// The operations of a body: every action line but delete carries a source line after it.
int64_t CountOps(const std::string& body) {
  int64_t ops = 0;
  size_t from = 0;
  while (from < body.size()) {
    size_t nl = body.find('\n', from);
    if (nl == std::string::npos) nl = body.size();
    ++ops;
    bool del = body.compare(from, 10, "{\"delete\":") == 0;
    from = nl + 1;
    if (!del) {
      nl = body.find('\n', from);
      from = nl == std::string::npos ? body.size() : nl + 1;
    }
  }
  return ops;
}

std::string Answer(int64_t ops) {
  static const std::string item = R"({"index":{"_id":"x","status":201}},)";
  std::string out = R"({"took":1,"errors":false,"items":[)";
  out.reserve(out.size() + item.size() * static_cast<size_t>(ops) + 2);
  for (int64_t i = 0; i < ops; ++i) out += item;
  if (ops > 0) out.pop_back();
  out += "]}";
  return out;
}

}  // namespace

int main() {
  // Blocked before any thread starts, so that every thread inherits the mask and sigwait gets
  // the signal.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  vt::xhttp::ServerConfig cfg;
  cfg.addr = "127.0.0.1:0";
  vt::xhttp::Server server(cfg);
  server.GetMux().Handle("/", [](const vt::core::Context&, const vt::xhttp::Request& req)
                                  -> vt::core::Task<vt::xhttp::Response> {
    vt::xhttp::Response resp;
    resp.status = 200;
    resp.header.Set("Content-Type", "application/json");
    // The npm Elasticsearch client refuses answers without it.
    resp.header.Set("X-Elastic-Product", "Elasticsearch");
    if (req.path == "/_bulk") {
      int64_t ops = CountOps(req.body);
      g_ops += ops;
      g_bytes += static_cast<int64_t>(req.body.size());
      resp.body = Answer(ops);
    } else if (req.path == "/_nodes/http") {
      resp.body = R"({"nodes":{}})";
    }
    co_return resp;
  });
  if (vt::core::Error e = server.Listen()) {
    std::fprintf(stderr, "%s\n", e.message().c_str());
    return 1;
  }
  std::printf("%d\n", static_cast<int>(server.Port()));
  std::fflush(stdout);
  auto done = boost::asio::co_spawn(vt::core::Executor::Default().executor(),
                                    server.ListenAndServe(), boost::asio::use_future);
  int sig = 0;
  sigwait(&set, &sig);
  std::printf("bulk server: %lld operations, %lld bytes\n", static_cast<long long>(g_ops.load()),
              static_cast<long long>(g_bytes.load()));
  std::fflush(stdout);
  _exit(0);
}
