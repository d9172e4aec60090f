/*
 * Sends each message of a batch to a Lambda function over signed HTTP and puts the answer back in
 * that message. The registration reads and checks the settings once, and the processor holds them
 * as const, so parallel tasks share them without a lock. For each message ProcessBatch calls
 * Invoke, which loops over WaitForAccess, Once and a back-off sleep. Errors travel up to
 * ProcessBatch, which logs them and flags the message, so the batch itself goes on with its order
 * and size unchanged.
 */
#include "morva/internal/impl/aws/lambda_processor.h"

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "morva/internal/impl/aws/call.h"
#include "morva/internal/impl/aws/config/session_fields.h"
#include "morva/internal/impl/aws/session.h"
#include "morva/public/service/errors.h"
#include "morva/public/service/message.h"
#include "morva/public/service/ratelimit.h"
#include "pkg/blob/s3/sigv4.h"
#include "pkg/core/event.h"
#include "pkg/core/executor.h"
#include "pkg/core/sprintf.h"
#include "pkg/xretry/exponential.h"
#include "pkg/xsync/wait.h"

namespace morva::impl::aws {

namespace {

namespace svc = pub::service;
namespace json = boost::json;
using vt::core::Context;
using vt::core::Duration;
using vt::core::Error;
using vt::core::Errorf;
using vt::core::Result;
using vt::core::Task;

// A synchronous answer carries at most 6 MB of payload.
constexpr int64_t kMaxAnswerBytes = int64_t{6} << 20;

// The waits between attempts: from 100 ms, growing by half up to 5 s, each ±50 %.
vt::xretry::ExponentialSettings RetryWaits() {
  // For the default three retries the waits centre on 100, 150 and 225 ms. Invoke ends by its
  // count of attempts, and takes a missing wait as no sleep rather than as a stop.
  vt::xretry::ExponentialSettings s;
  s.initial_interval = std::chrono::milliseconds(100);
  s.max_interval = std::chrono::seconds(5);
  s.max_elapsed_time = Duration::zero();
  return s;
}

// An empty rateLimit means no limit. retries counts the calls after the first.
struct LambdaConfig {
  bool parallel = false;
  std::string function, rateLimit;
  Duration timeout{};
  int64_t retries = 0;
  Session session;
};

// Must be owned by a shared_ptr, since the parallel path calls shared_from_this to keep the
// processor alive while its tasks run.
class LambdaProcessor final : public svc::BatchProcessor,
                              public std::enable_shared_from_this<LambdaProcessor> {
 public:
  LambdaProcessor(LambdaConfig c, svc::Resources res, vt::core::Clock& clock)
      : c_(std::move(c)), res_(std::move(res)), log_(res_.GetLogger()), clock_(clock) {}

  Task<Result<std::vector<svc::MessageBatch>>> ProcessBatch(Context ctx,
                                                            svc::MessageBatch b) override {
    // A lone message gains nothing from a spawned task, so it runs inline even with parallel set.
    // A failure here does not stop the messages after it.
    if (!c_.parallel || b.size() == 1) {
      for (svc::Message& m : b) {
        if (Error err = co_await Invoke(ctx, m)) {
          log_.Errorf("Lambda function '%v' failed: %v\n", c_.function, err);
          m.SetError(err);
        }
      }
      co_return std::vector<svc::MessageBatch>{std::move(b)};
    }
    // Shared by the waiter and the tasks, because the last task may still be inside Set when the
    // waiter wakes and drops its own reference.
    struct Join {
      std::atomic<size_t> left;
      vt::core::Event done;
    };
    auto join = std::make_shared<Join>();
    join->left = b.size();
    for (svc::Message& m : b) {
      // The lambda captures nothing: parameters are copied into the coroutine's frame, while
      // captures would die with the temporary lambda at the end of this statement.
      vt::core::Spawn([](std::shared_ptr<LambdaProcessor> self, Context ctx, svc::Message m,
                         std::shared_ptr<Join> join) -> Task<void> {
        if (Error err = co_await self->Invoke(ctx, m)) {
          self->log_.Errorf("Lambda parallel request to '%v' failed: %v\n", self->c_.function, err);
          m.SetError(err);
        }
        // fetch_sub returns the count before the decrement: with three messages the tasks see 3, 2
        // and 1, and the one that sees 1 sets the event. This must follow SetError, or the batch
        // could go on before its last message is flagged.
        if (join->left.fetch_sub(1) == 1) join->done.Set();
      }(shared_from_this(), ctx, m, join));
    }
    // Every task changes only its own message, and each must be done before the batch goes on.
    (void)co_await vt::xsync::AwaitEvent(join->done, Context::Background());
    co_return std::vector<svc::MessageBatch>{std::move(b)};
  }

  Task<Error> Close(Context) override { co_return Error(); }

 private:
  // The attempts for one message; the last attempt's error.
  Task<Error> Invoke(Context ctx, svc::Message& m) {
    vt::xretry::ExponentialBackOff waits(RetryWaits(), clock_);
    // The default of 3 retries gives four calls; zero or a negative value still gives one.
    const int64_t attempts = c_.retries > 0 ? c_.retries + 1 : 1;
    Error last;
    for (int64_t n = 1;; ++n) {
      // Asked before each attempt, so retries use up the rate limit's allowance too.
      co_await WaitForAccess();
      // Sends a copy of the content, so a message that runs out of attempts still has its own.
      Result<Answer> a = co_await Once(std::string(m.AsBytes()));
      if (a.ok()) {
        // A function that ran but failed counts as an answer, so it is not retried.
        if (!a->functionError.empty()) m.MetaSet("lambda_function_error", a->functionError);
        m.SetBytes(std::move(a->payload));
        co_return Error();
      }
      last = a.error();
      // Every error is retried alike, whatever its status, and none is followed by a wait once the
      // attempts are used up.
      if (n >= attempts) co_return last;
      // A failed call waits before the next, so a throttled function is not hammered.
      std::optional<Duration> wait = waits.NextBackOff();
      if (wait) {
        Error slept = co_await vt::core::Sleep(ctx, *wait, clock_);
        // If ctx ends during the sleep, the caller gets the failure of the last call rather than
        // the cancellation.
        if (slept) co_return last;
      }
    }
  }

  struct Answer {
    std::string payload, functionError;
  };

  // One Invoke under its own time-out, apart from the caller's context.
  Task<Result<Answer>> Once(std::string payload) {
    // The time-out starts afresh for each attempt, so four attempts at the default 5s can take 20
    // s plus the waits between them. Ending the caller's context can stop the retries, but not a
    // call under way.
    auto timed = vt::core::WithTimeout(Context::Background(), c_.timeout);
    auto& ctx = timed.first;
    auto& cancel = timed.second;
    vt::xhttp::Header h;
    h.Set("Content-Type", "application/json");
    std::string path =
        "/2015-03-31/functions/" + vt::blob::s3::URIEncode(c_.function, false) + "/invocations";
    Result<vt::xhttp::Response> resp =
        co_await SignedPostTo(c_.session, ctx, "lambda", std::move(path), std::move(h),
                              std::move(payload), kMaxAnswerBytes);
    cancel();
    if (!resp.ok()) co_return resp.error();
    if (resp->body_error) co_return Errorf("lambda: Invoke: reading answer: %w", resp->body_error);
    // A function's own failure comes with a 2xx status and the X-Amz-Function-Error header, so it
    // passes this check. What stops here is an invocation that the service refused or could not
    // carry out.
    if (resp->status < 200 || resp->status > 299) {
      std::string type = resp->header.Get("X-Amzn-ErrorType");
      std::string message;
      // With an error_code the parser does not throw on a body that is not JSON; the message then
      // stays empty and the status still tells of the failure.
      boost::system::error_code ec;
      json::value v = json::parse(resp->body, ec);
      if (!ec && v.is_object()) {
        for (const char* k : {"message", "Message"}) {
          if (const json::value* x = v.as_object().if_contains(k); x && x->is_string()) {
            message = std::string(x->as_string());
          }
        }
        if (const json::value* x = v.as_object().if_contains("__type");
            type.empty() && x && x->is_string()) {
          type = std::string(x->as_string());
        }
      }
      // Cuts the type at its first colon, so "SomeException:detail" becomes "SomeException";
      // without a colon the whole type stays.
      type = type.substr(0, type.find(':'));
      co_return Errorf("lambda: Invoke: status %d %s: %s", resp->status, type, message);
    }
    co_return Answer{std::move(resp->body), resp->header.Get("X-Amz-Function-Error")};
  }

  // Until the rate limit grants access; its errors wait a second and ask again.
  Task<void> WaitForAccess() {
    if (c_.rateLimit.empty()) co_return;
    for (;;) {
      // Starts at zero so that it holds a usable value even if the callback never runs; err then
      // decides the wait.
      Result<Duration> wait = Duration::zero();
      Error err = co_await res_.AccessRateLimit(Context::Background(), c_.rateLimit,
                                                [&wait](svc::RateLimit& rl) -> Task<Error> {
                                                  wait = co_await rl.Access(Context::Background());
                                                  co_return wait.ok() ? Error() : wait.error();
                                                });
      Duration d = wait.ok() ? *wait : Duration::zero();
      if (err) {
        log_.Errorf("Rate limit error: %v\n", err);
        d = std::chrono::seconds(1);
      }
      // Only an answer of zero or less grants access. Having slept does not, since another message
      // may have taken the slot: told to wait 200 ms, the loop sleeps that long and asks again.
      if (d <= Duration::zero()) co_return;
      (void)co_await vt::core::Sleep(Context::Background(), d, clock_);
    }
  }

  const LambdaConfig c_;
  const svc::Resources res_;
  const svc::Logger log_;
  // Back-off and rate-limit sleeps run on this clock; the time-out in Once is not given it.
  vt::core::Clock& clock_;
};

}  // namespace

// The field names and types must match what the factory in RegisterLambdaProcessor reads.
svc::ConfigSpec lambdaProcessorSpec() {
  return svc::NewConfigSpec()
      .Stable()
      .Version("1.0.0")
      .Categories({"Integration"})
      .Summary(
          "Invokes an AWS lambda for each message. The contents of the message is the payload of "
          "the request, and the result of the invocation will become the new contents of the "
          "message.")
      .Description(
          "The invocation is synchronous. A function that ran but failed leaves the error "
          "payload it returned as the message's content and its error type in the metadata "
          "`lambda_function_error`; the message is not flagged. An invocation that fails "
          "(unreachable, refused, or longer than `timeout`) is tried again up to `retries` "
          "times, each after a growing wait (from 100ms, up to 5s), and then flags the message.")
      .Field(svc::NewBoolField("parallel")
                 .Description("Whether messages of a batch should be dispatched in parallel.")
                 .Default(false))
      .Field(svc::NewStringField("function").Description("The function to invoke."))
      .Field(svc::NewStringField("rate_limit")
                 .Description("An optional rate_limit to throttle invocations by.")
                 .Default("")
                 .Advanced())
      .Fields(config::SessionFields())
      .Field(svc::NewDurationField("timeout")
                 .Description("The maximum period of time to wait before abandoning an "
                              "invocation.")
                 .Default("5s")
                 .Advanced())
      .Field(svc::NewIntField("retries")
                 .Description("The maximum number of retry attempts for each message.")
                 .Default(int64_t{3})
                 .Advanced())
      .Example("Branched Invoke",
               "This example uses a branch processor to map a new payload for triggering a "
               "lambda function with an ID and username from the original message, and the "
               "result of the lambda is discarded, meaning the original message is unchanged.",
               "pipeline:\n"
               "  processors:\n"
               "    - branch:\n"
               "        request_map: '{\"id\":this.doc.id,\"username\":this.user.name}'\n"
               "        processors:\n"
               "          - aws_lambda:\n"
               "              function: trigger_user_update\n");
}

Error RegisterLambdaProcessor(svc::Environment& env, vt::core::Clock& clock) {
  return env.RegisterBatchProcessor(
      "aws_lambda", lambdaProcessorSpec(),
      [&clock](const svc::ParsedConfig& conf,
               svc::Resources res) -> Result<std::shared_ptr<svc::BatchProcessor>> {
        LambdaConfig c;
        VT_ASSIGN_OR_RETURN(c.session, GetSession(conf));
        VT_ASSIGN_OR_RETURN(c.parallel, conf.FieldBool({"parallel"}));
        VT_ASSIGN_OR_RETURN(c.function, conf.FieldString({"function"}));
        VT_ASSIGN_OR_RETURN(c.retries, conf.FieldInt({"retries"}));
        VT_ASSIGN_OR_RETURN(c.rateLimit, conf.FieldString({"rate_limit"}));
        VT_ASSIGN_OR_RETURN(c.timeout, conf.FieldDuration({"timeout"}));
        if (c.function.empty()) return Error("lambda function must not be empty");
        // Catches a mistyped name at construction; in WaitForAccess an error only leads to another
        // try a second later, without end.
        if (!c.rateLimit.empty() && !res.HasRateLimit(c.rateLimit)) {
          return Errorf("rate limit resource '%v' was not found", c.rateLimit);
        }
        return std::shared_ptr<svc::BatchProcessor>(
            std::make_shared<LambdaProcessor>(std::move(c), std::move(res), clock));
      });
}

}  // namespace morva::impl::aws
