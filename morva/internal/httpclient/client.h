#pragma once

// The HTTP client one connector instance shares between its tasks: it builds each request from a
// batch, waits for the rate limit, sends with retries on the client-wide throttle (a linear wait
// after a failure, a doubling one after a back-off status, nothing more after a drop status) and
// turns responses into messages.

#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <utility>

#include "morva/internal/component/metrics/interface.h"
#include "morva/internal/httpclient/config.h"
#include "morva/internal/httpclient/request.h"
#include "morva/internal/old/util/throttle/throttle.h"
#include "morva/public/service/message.h"
#include "morva/public/service/resources.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/xhttp/client.h"

namespace morva::httpclient {

// A response whose status is not a success; recovered from the errors of Send with
// vt::core::As<ErrUnexpectedHTTPRes>.
class ErrUnexpectedHTTPRes : public vt::core::ErrorPayload {
 public:
  int64_t Code = 0;
  std::string S;     // "404 Not Found"
  std::string Body;  // at most kErrorBodyBytes of the body
};
inline constexpr size_t kErrorBodyBytes = 64 * 1024;

// "timed out waiting for next request"
const vt::core::Error& ErrTimedOut();

// Messages made from a response, and the error that ended reading it (messages read before a
// broken multipart body are kept).
struct BatchResult {
  svc::MessageBatch batch;
  vt::core::Error err;
};

class Client {
 public:
  // Send, then ResponseToBatch on the response.
  vt::core::Task<BatchResult> Send(vt::core::Context ctx, svc::MessageBatch batch);
  vt::core::Task<vt::core::Result<vt::xhttp::Response>> SendToResponse(vt::core::Context ctx,
                                                                       svc::MessageBatch batch);
  BatchResult ResponseToBatch(const vt::xhttp::Response& res) const;
  // Ends the client's own context (token fetches); sends under way go on.
  vt::core::Error Close(vt::core::Context ctx);

  // The transport the attempts go through (tests).
  const std::shared_ptr<vt::xhttp::RoundTripper>& transport() const { return transport_; }

  enum class Strategy { kNoRetry, kLinear, kBackoff };
  // Whether the status is a success and, when it is not, how to go on.
  std::pair<bool, Strategy> CheckStatus(int64_t code) const;

 private:
  friend vt::core::Result<std::shared_ptr<Client>> NewClientFromOldConfig(
      OldConfig conf, svc::Resources res, std::vector<RequestOpt> opts);
  Client(RequestCreator rc, const OldConfig& conf, svc::Resources res);

  struct Attempt {
    std::optional<vt::xhttp::Response> res;
    vt::core::Error err;
    Strategy strategy = Strategy::kLinear;
  };
  vt::core::Task<Attempt> DoAttempt(vt::core::Context ctx, vt::xhttp::Request req);
  vt::core::Task<bool> WaitForAccess(vt::core::Context ctx);
  void IncrCode(int64_t code);
  vt::core::Error UnexpectedErr(const vt::xhttp::Response& res) const;

  RequestCreator req_creator_;
  std::shared_ptr<vt::xhttp::RoundTripper> transport_;
  vt::core::Duration timeout_{};
  // Whether every layer of the transport waits only inside the shared transport, which then
  // keeps each attempt's time limit itself (Request::timeout); otherwise a context of that
  // timeout bounds the attempt.
  bool transport_keeps_timeout_ = false;
  vt::core::Context client_ctx_;
  vt::core::CancelFunc client_cancel_;
  std::string rate_limit_;
  int64_t num_retries_ = 0;
  std::unique_ptr<throttle::Type> retry_throttle_;
  std::set<int64_t> backoff_on_, drop_on_, success_on_;
  svc::MetadataFilter meta_extract_filter_;
  svc::Logger log_;
  svc::Resources mgr_;
  vt::core::Clock* clock_;
  // The client's metrics, resolved once: a lookup of the series by its labels and a new handle
  // for every request would take the registry's lock each time.
  component::metrics::StatTimerPtr m_latency_;
  bool timed_ = false;
  // The counter of each status class (http_request_code_Nxx), made on its first answer.
  std::array<std::atomic<component::metrics::StatCounter*>, 6> m_codes_{};
  std::array<component::metrics::StatCounterPtr, 6> m_codes_owned_;
  std::mutex codes_mut_;
};

vt::core::Result<std::shared_ptr<Client>> NewClientFromOldConfig(OldConfig conf, svc::Resources res,
                                                                 std::vector<RequestOpt> opts = {});

using vt::xhttp::CheckDialAddress;

}  // namespace morva::httpclient
