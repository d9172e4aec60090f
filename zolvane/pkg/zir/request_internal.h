#pragma once

// The routing pieces shared by the client's request paths: request kinds, the retry loop, and
// the controller and coordinator routes.

#include <functional>
#include <memory>
#include <string>

#include "zolvane/pkg/zir/records.h"

namespace zolvane::zir {

// Kinds by API key: requests for the controller, the group coordinator, the transaction one.
bool isAdminKey(int16_t key);
bool isGroupCoordinatorKey(int16_t key);
bool isTxnCoordinatorKey(int16_t key);

// Chooses the broker of one try.
using brokerChoice = std::function<Task<vt::core::Result<std::shared_ptr<broker>>>()>;
brokerChoice anyBrokerChoiceFn(Client* cl);

// Dial failures of one controller or coordinator request: every third one counts as repeated.
struct failDial {
  int8_t fails = 0;
  bool isRepeatedDialFail(const vt::core::Error& err);
};

// One issued request: re-chooses the broker between tries, backs off, bounds the tries and the
// total time, and lets the route turn a response into a routing error that is retried.
struct retryable {
  retryable(Client* c, brokerChoice b) : cl(c), br(std::move(b)) {}
  Client* cl;
  brokerChoice br;
  std::shared_ptr<broker> last;  // of the latest try
  int64_t limitRetries = 0;      // above 0: at most this many tries
  std::function<vt::core::Error(const std::shared_ptr<kafkaproto::Response>&,
                                const vt::core::Error&)>
      parseRetryErr;
  // The response and error of the last try; a routing error is never returned for the response.
  Task<RequestResult> Request(Context ctx, std::shared_ptr<kafkaproto::Request> req);
};

// A coordinator lookup under way or done.
struct coordinatorLoad {
  vt::core::Event loadWait;  // fires when the load has finished
  int32_t node = -1;
  vt::core::Error err;
};

Task<ResponseShard> handleAdminReq(Client* cl, Context ctx,
                                   std::shared_ptr<kafkaproto::Request> req);
Task<ResponseShard> handleCoordinatorReq(Client* cl, Context ctx,
                                         std::shared_ptr<kafkaproto::Request> req);
Task<ResponseShard> handleCoordinatorReqSimple(Client* cl, Context ctx, int8_t typ,
                                               std::string name,
                                               std::shared_ptr<kafkaproto::Request> req);
Task<void> handleReqWithCoordinator(Client* cl, Context ctx, brokerChoice choose, int8_t typ,
                                    std::string name, std::shared_ptr<kafkaproto::Request> req,
                                    std::shared_ptr<broker>* last, RequestResult* out);

}  // namespace zolvane::zir
