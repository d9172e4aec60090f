#pragma once

// What the AWS components share: the time bound of their calls, one SigV4-signed POST to a
// service endpoint, the rule for message attribute names, and optional interpolated fields.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "morva/internal/impl/aws/session.h"
#include "morva/public/service/interpolated.h"
#include "pkg/core/clock.h"
#include "pkg/core/context.h"
#include "pkg/core/executor.h"
#include "pkg/xhttp/http.h"

namespace morva::impl::aws {

// No call to a service waits longer than this for its answer (a long poll adds its own wait).
inline constexpr vt::core::Duration kCallTimeout = std::chrono::seconds(30);

// The context of one call: the parent's, ended `limit` after it was made; cancelled when it goes
// out of scope, so that a finished call leaves no timer behind.
struct CallContext {
  explicit CallContext(const vt::core::Context& parent, vt::core::Duration limit = kCallTimeout,
                       vt::core::Clock& clock = vt::core::SystemClock());
  ~CallContext();
  CallContext(const CallContext&) = delete;
  CallContext& operator=(const CallContext&) = delete;
  vt::core::Context ctx;
  vt::core::CancelFunc cancel;
};

// The context of a call whose answer is read as it arrives (an object's body): it ends, with
// ErrDeadlineExceeded, when one step (the wait for the answer's header, or one read of the body)
// takes longer than `limit`. No time runs between steps, so a long body that keeps arriving, or
// one its consumer reads slowly, is not cut. Cancelled when destroyed.
class StepDeadline {
 public:
  explicit StepDeadline(const vt::core::Context& parent, vt::core::Duration limit = kCallTimeout,
                        vt::core::Clock& clock = vt::core::SystemClock());
  ~StepDeadline();
  StepDeadline(const StepDeadline&) = delete;
  StepDeadline& operator=(const StepDeadline&) = delete;

  const vt::core::Context& ctx() const { return ctx_; }
  // A step begins: the context ends unless End follows within the limit. Either may be called
  // from any thread, one step at a time.
  void Begin();
  void End();
  // Whether a step overran, which ended the context.
  bool Expired() const;

 private:
  struct State;
  vt::core::Context ctx_;
  std::shared_ptr<State> state_;
  const vt::core::Duration limit_;
  vt::core::Clock& clock_;
};

// POSTs the payload to the session's endpoint, else https://<service>.<region>.amazonaws.com,
// signed for the service with the session's credentials; `header` carries the content type
// and whatever else the protocol needs. The answer is bounded to 1 MiB.
vt::core::Task<vt::core::Result<vt::xhttp::Response>> SignedPost(const Session& s,
                                                                 vt::core::Context ctx,
                                                                 std::string service,
                                                                 vt::xhttp::Header header,
                                                                 std::string payload);

// As SignedPost, to `escaped_path` below the endpoint ("/2015-03-31/functions/f/invocations",
// each segment already escaped once), signed as the services other than S3 sign paths: escaped
// a second time; the answer is bounded to max_response_bytes.
vt::core::Task<vt::core::Result<vt::xhttp::Response>> SignedPostTo(
    const Session& s, vt::core::Context ctx, std::string service, std::string escaped_path,
    vt::xhttp::Header header, std::string payload, int64_t max_response_bytes);

// Appends "&k=v", both escaped, to a form of the Query protocol.
void AddFormPair(std::string& form, const std::string& k, const std::string& v);

// SQS and SNS refuse attribute names that start or end with ".", hold "..", start with "aws."
// or "amazon." (any case), or hold anything but letters, digits, "_", "-" and ".".
bool IsValidAttributeName(std::string_view key);

// An S3 object key names an object only when it is not empty: a request with an empty key goes
// to the bucket itself (a GET lists it, a PUT creates it, a DELETE removes it).
vt::core::Error CheckObjectKey(std::string_view key);

// The interpolated field, or none when the configuration leaves it out.
vt::core::Result<std::optional<pub::service::InterpolatedString>> OptionalInterpolated(
    const pub::service::ParsedConfig& conf, const std::string& name);

}  // namespace morva::impl::aws
