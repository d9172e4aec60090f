#pragma once

// Test peers of the `snowflake_put` output: a driver that records every PUT statement with the
// bytes uploaded by it, a loopback fake of Snowpipe's insertFiles REST call that records every
// request, and a transport that sends the service's https URLs to that fake.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "morva/internal/impl/snowflake/driver.h"
#include "pkg/core/event.h"
#include "pkg/xhttp/client.h"
#include "pkg/xhttp/test_util.h"
#include "pkg/xhttp/wait.h"

namespace morva::impl::snowflake::testing {

struct recordedPut {
  std::string statement;
  std::string file;
};

// The pool of recordingDriver: keeps each statement and its file, failing with `fail` when set.
class recordingDB final : public DB {
 public:
  vt::core::Task<vt::core::Error> ExecContext(vt::core::Context, std::string statement,
                                              std::string_view file) override {
    recordedPut put;
    put.statement = std::move(statement);
    put.file = std::string(file);
    std::lock_guard l(mu_);
    puts_.push_back(std::move(put));
    co_return fail_;
  }
  vt::core::Error Close() override {
    std::lock_guard l(mu_);
    ++closes_;
    return vt::core::Error();
  }

  std::vector<recordedPut> Puts() const {
    std::lock_guard l(mu_);
    return puts_;
  }
  int Closes() const {
    std::lock_guard l(mu_);
    return closes_;
  }
  void FailWith(vt::core::Error err) {
    std::lock_guard l(mu_);
    fail_ = std::move(err);
  }

 private:
  mutable std::mutex mu_;
  std::vector<recordedPut> puts_;
  vt::core::Error fail_;
  int closes_ = 0;
};

class recordingDriver final : public Driver {
 public:
  vt::core::Result<std::shared_ptr<DB>> Open(const DriverConfig& config) const override {
    std::lock_guard l(mu_);
    configs_.push_back(config);
    return std::shared_ptr<DB>(db_);
  }
  const std::shared_ptr<recordingDB>& db() const { return db_; }
  std::vector<DriverConfig> Configs() const {
    std::lock_guard l(mu_);
    return configs_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::vector<DriverConfig> configs_;
  std::shared_ptr<recordingDB> db_ = std::make_shared<recordingDB>();
};

struct recordedCall {
  std::string method, path, rawQuery, body;
  vt::xhttp::Header header;
};

// Snowpipe's insertFiles call, as documented: POST /v1/data/pipes/<db>.<schema>.<pipe>/insertFiles
// with a JSON body of files. Answers 200 {"responseCode":"SUCCESS"} unless told otherwise per
// pipe name; a pipe marked to hang gets no answer until the fake is destroyed.
class snowpipeFake {
 public:
  snowpipeFake() {
    server_.mux().Handle(
        "/",
        [this](const vt::core::Context& ctx,
               const vt::xhttp::Request& req) -> vt::core::Task<vt::xhttp::Response> {
          std::pair<int, std::string> answer(200, R"({"responseCode":"SUCCESS"})");
          bool hang = false;
          recordedCall call;
          call.method = req.method;
          call.path = req.path;
          call.rawQuery = req.raw_query;
          call.body = req.body;
          call.header = req.header;
          {
            std::lock_guard l(mu_);
            calls_.push_back(std::move(call));
            for (const auto& e : answers_) {
              if (req.path.find("." + e.first + "/") != std::string::npos) answer = e.second;
            }
            for (const std::string& pipe : hanging_) {
              if (req.path.find("." + pipe + "/") != std::string::npos) hang = true;
            }
          }
          if (hang) co_await vt::xhttp::WaitEventSafe(release_, ctx);
          vt::xhttp::Response resp;
          resp.status = answer.first;
          resp.header.Set("Content-Type", "application/json");
          resp.body = answer.second;
          co_return resp;
        });
    server_.Start();
  }
  ~snowpipeFake() {
    release_.Set();
    server_.Stop();
  }

  // Calls for the pipe are answered with the status and body.
  void Answer(const std::string& pipe, int status, std::string body) {
    std::lock_guard l(mu_);
    answers_[pipe] = {status, std::move(body)};
  }
  void Hang(const std::string& pipe) {
    std::lock_guard l(mu_);
    hanging_.push_back(pipe);
  }
  std::vector<recordedCall> Calls() const {
    std::lock_guard l(mu_);
    return calls_;
  }
  std::string Base() const { return server_.URL(""); }

 private:
  mutable std::mutex mu_;
  std::vector<recordedCall> calls_;
  std::map<std::string, std::pair<int, std::string>> answers_;
  std::vector<std::string> hanging_;
  vt::core::Event release_;
  vt::xhttp::testing::TestServer server_;
};

// Sends every request to `base` (scheme, host and port) in place of its own, keeping the path
// and query, and records the URLs it was asked for.
class redirectTransport final : public vt::xhttp::RoundTripper {
 public:
  explicit redirectTransport(std::string base) : base_(std::move(base)) {}

  vt::core::Task<vt::core::Result<vt::xhttp::Response>> RoundTrip(const vt::core::Context& ctx,
                                                                  vt::xhttp::Request req) override {
    {
      std::lock_guard l(mu_);
      urls_.push_back(req.url);
    }
    size_t scheme = req.url.find("://");
    size_t path = scheme == std::string::npos ? 0 : req.url.find('/', scheme + 3);
    req.url = base_ + (path == std::string::npos ? "/" : req.url.substr(path));
    vt::core::Task<vt::core::Result<vt::xhttp::Response>> sending =
        inner_->RoundTrip(ctx, std::move(req));
    co_return co_await std::move(sending);
  }

  std::vector<std::string> URLs() const {
    std::lock_guard l(mu_);
    return urls_;
  }

 private:
  std::string base_;
  std::shared_ptr<vt::xhttp::Transport> inner_ = vt::xhttp::NewDefaultTransport();
  mutable std::mutex mu_;
  std::vector<std::string> urls_;
};

}  // namespace morva::impl::snowflake::testing
