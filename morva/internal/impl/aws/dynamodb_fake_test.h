#pragma once

// A recording fake of the DynamoDB JSON API on loopback, for what dynalite cannot show: how
// often a call is made, items left unprocessed, and BatchExecuteStatement (which dynalite does
// not serve). Each test sets the answer per operation; DescribeTable answers ACTIVE unless told
// otherwise.

#include <boost/json.hpp>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/core/executor.h"
#include "pkg/xhttp/test_util.h"

namespace morva::impl::aws::testing {

class DynamoDBFake {
 public:
  struct Call {
    std::string op;
    boost::json::object body;
  };
  struct Answer {
    int status = 200;
    boost::json::object body;
  };
  using Handler = std::function<Answer(const std::string& op, const boost::json::object& body)>;

  explicit DynamoDBFake(Handler h) : handler_(std::move(h)) {
    server_.mux().Handle("/",
                         [this](const vt::core::Context&, const vt::xhttp::Request& req)
                             -> vt::core::Task<vt::xhttp::Response> { co_return Serve(req); });
    server_.Start();
  }

  std::string URL() const { return server_.URL(""); }

  std::vector<Call> Calls(const std::string& op) {
    std::lock_guard<std::mutex> l(mu_);
    std::vector<Call> out;
    for (const Call& c : calls_) {
      if (c.op == op) out.push_back(c);
    }
    return out;
  }

  // An error answer as the service gives it.
  static Answer Refusal(int status, const std::string& code, const std::string& message) {
    return Answer{status,
                  boost::json::object{{"__type", "com.amazonaws.dynamodb.v20120810#" + code},
                                      {"message", message}}};
  }

 private:
  vt::xhttp::Response Serve(const vt::xhttp::Request& req) {
    std::string target = req.header.Get("X-Amz-Target");
    std::string op = target.substr(target.find('.') + 1);
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(req.body, ec);
    boost::json::object body = !ec && v.is_object() ? v.as_object() : boost::json::object();
    {
      std::lock_guard<std::mutex> l(mu_);
      calls_.push_back(Call{op, body});
    }
    Answer a;
    if (op == "DescribeTable") {
      a.body = {{"Table", {{"TableName", body["TableName"]}, {"TableStatus", "ACTIVE"}}}};
    }
    Answer mine = handler_(op, body);
    if (mine.status != 200 || !mine.body.empty()) a = std::move(mine);
    vt::xhttp::Response resp;
    resp.status = a.status;
    resp.header.Set("Content-Type", "application/x-amz-json-1.0");
    resp.body = boost::json::serialize(a.body);
    return resp;
  }

  Handler handler_;
  vt::xhttp::testing::TestServer server_;
  std::mutex mu_;
  std::vector<Call> calls_;  // guarded by mu_
};

}  // namespace morva::impl::aws::testing
