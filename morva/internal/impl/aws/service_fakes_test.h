#pragma once

// A recording fake of an HTTP API on loopback (Firehose's JSON 1.1, Lambda's REST-JSON,
// CloudWatch's Query form): every request is kept, and the test's handler answers it.

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/core/executor.h"
#include "pkg/xhttp/test_util.h"

namespace morva::impl::aws::testing {

class RecordingFake {
 public:
  struct Request {
    std::string method, path, target, body;  // path decoded, target as sent
    vt::xhttp::Header header;
    std::string Target() const { return header.Get("X-Amz-Target"); }
  };
  using Handler = std::function<vt::xhttp::Response(const Request&, size_t nth)>;

  // Each answer goes out `delay` after its request arrived (on the process clock).
  explicit RecordingFake(Handler h, vt::core::Duration delay = {}) : handler_(std::move(h)) {
    server_.mux().Handle(
        "/",
        [this, delay](const vt::core::Context& ctx,
                      const vt::xhttp::Request& req) -> vt::core::Task<vt::xhttp::Response> {
          vt::xhttp::Response resp = Serve(req);
          if (delay > vt::core::Duration::zero()) {
            (void)co_await vt::core::Sleep(ctx, delay);
          }
          co_return resp;
        });
    server_.Start();
  }

  std::string URL() const { return server_.URL(""); }

  std::vector<Request> Requests() {
    std::lock_guard<std::mutex> l(mu_);
    return requests_;
  }
  size_t Count() {
    std::lock_guard<std::mutex> l(mu_);
    return requests_.size();
  }

  static vt::xhttp::Response Reply(int status, std::string body,
                                   const std::string& type = "application/x-amz-json-1.1") {
    vt::xhttp::Response r;
    r.status = status;
    r.header.Set("Content-Type", type);
    r.body = std::move(body);
    return r;
  }

 private:
  vt::xhttp::Response Serve(const vt::xhttp::Request& req) {
    Request r{req.method, req.path, req.target, req.body, req.header};
    size_t nth;
    {
      std::lock_guard<std::mutex> l(mu_);
      nth = requests_.size();
      requests_.push_back(r);
    }
    return handler_(r, nth);
  }

  Handler handler_;
  vt::xhttp::testing::TestServer server_;
  std::mutex mu_;
  std::vector<Request> requests_;  // guarded by mu_
};

}  // namespace morva::impl::aws::testing
