/*
 * Turns a session into a DynamoDB client, and lets code that is still building a component wait
 * for one DescribeTable answer by running that call as a coroutine on a separate runner.
 */
#include "morva/internal/impl/aws/dynamodb.h"

#include <chrono>
#include <utility>

#include "pkg/core/context.h"
#include "pkg/core/executor.h"
#include "pkg/core/isolated_runner.h"
#include "pkg/xhttp/guarded_client.h"

namespace morva::impl::aws {

namespace dynamodb = vt::blob::dynamodb;
using vt::core::Result;

std::shared_ptr<dynamodb::Client> NewDynamoDBClient(const Session& s, vt::core::Clock& clock) {
  dynamodb::ClientOptions o;
  o.region = s.region;
  o.endpoint = s.endpoint;
  o.credentials = s.credentials;
  o.http = s.http;
  // Held as a pointer, so the clock must outlive the client.
  o.clock = &clock;
  o.attempt_timeout = kDynamoDBAttemptTimeout;
  return std::make_shared<dynamodb::Client>(std::move(o));
}

namespace {

// Both parameters are taken by value: the coroutine frame owns them, and replacing `s.http` leaves
// the caller's session as it was.
vt::core::Task<Result<std::string>> DescribeOnce(Session s, std::string table) {
  // A client of this executor's own, so nothing of the call is left on the caller's.
  s.http = vt::xhttp::NewGuardedDefaultClient(s.address_guard);
  std::shared_ptr<dynamodb::Client> c = NewDynamoDBClient(s, vt::core::SystemClock());
  auto timed = vt::core::WithTimeout(vt::core::Context(), std::chrono::seconds(30));
  auto& ctx = timed.first;
  auto& cancel = timed.second;
  Result<std::string> status = co_await c->DescribeTable(ctx, table);
  cancel();
  co_return status;
}

}  // namespace

Result<std::string> TableStatusWhileBuilding(const Session& s, const std::string& table) {
  static vt::core::IsolatedRunner runner;
  return runner.Run(DescribeOnce(s, table));
}

}  // namespace morva::impl::aws
