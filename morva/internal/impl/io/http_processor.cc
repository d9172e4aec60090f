// The `http` processor: requests made from inside a pipeline, whose answers replace the
// messages' contents; a failed request passes its messages on unchanged, marked as failed.

#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "morva/internal/httpclient/client.h"
#include "morva/internal/httpclient/config.h"
#include "morva/internal/httpclient/request_log.h"
#include "morva/internal/impl/io/http_client.h"
#include "pkg/core/executor.h"
#include "pkg/core/sprintf.h"

namespace morva::impl::io {

namespace {

namespace svc = pub::service;
using vt::core::Context;
using vt::core::Error;
using vt::core::Result;
using vt::core::Task;

// Both extra fields default to false, so a batch of several messages is sent one request at a time
// unless the config says otherwise. The extra fields are handed to the shared HTTP client field
// builder, which puts them beside the client's own.
svc::ConfigSpec ProcessorSpec() {
  std::vector<svc::ConfigField> extra = {
      svc::NewBoolField("batch_as_multipart")
          .Description("Send message batches as a single request using RFC1341.")
          .Advanced()
          .Default(false),
      svc::NewBoolField("parallel")
          .Description("When processing batched messages and `batch_as_multipart` is false, "
                       "whether to send messages of the batch in parallel, otherwise they are "
                       "sent serially.")
          .Default(false),
  };
  return svc::NewConfigSpec()
      .Stable()
      .Categories({"Integration"})
      .Summary(
          "Performs an HTTP request using a message batch as the request body, and replaces "
          "the original message parts with the body of the response.")
      .Description(
          "The `rate_limit` field can be used to specify a rate limit resource to cap the rate "
          "of requests across all parallel components service wide.\n\n"
          "The URL and header values of this type can be dynamically set using function "
          "interpolations.\n\n"
          "In order to map or encode the payload to a specific request body, and map the "
          "response back into the original payload instead of replacing it entirely, you can "
          "use the `branch` processor.\n\n"
          "### Response Codes\n\n"
          "HTTP response codes in the 200-299 range indicate a successful response. You can "
          "add more success status codes with the field `successful_on`.\n\n"
          "When a request returns a response code within the `backoff_on` field it will be "
          "retried after increasing intervals.\n\n"
          "When a request returns a response code within the `drop_on` field it will not be "
          "reattempted and is immediately considered a failed request.\n\n"
          "### Adding Metadata\n\n"
          "If the request returns an error response code this processor sets a metadata field "
          "`http_status_code` on the resulting message.\n\n"
          "Use the field `extract_headers` to specify rules for which other headers should be "
          "copied into the resulting message from the response.\n\n"
          "### Error Handling\n\n"
          "When all retry attempts for a message are exhausted the processor cancels the "
          "attempt. These failed messages will continue through the pipeline unchanged, but "
          "can be dropped or placed in a dead letter queue according to your config.")
      .Example("Branched Request",
               "This example uses a `branch` processor to strip the request message into an "
               "empty body, grab an HTTP payload, and place the result back into the original "
               "message at the path `repo.status`:",
               "pipeline:\n"
               "  processors:\n"
               "    - branch:\n"
               "        request_map: 'root = \"\"'\n"
               "        processors:\n"
               "          - http:\n"
               "              url: https://api.example.com/v2/repositories/example/app\n"
               "              verb: GET\n"
               "              headers:\n"
               "                Content-Type: application/json\n"
               "        result_map: 'root.repo.status = this'\n")
      .Field(httpclient::ConfigField("POST", false, extra));
}

// Marks the copy as failed with err, with the status code when the server gave one.
void MarkFailed(svc::Message& m, const Error& err) {
  // The status code is set only when the error is an unexpected HTTP answer with a positive code.
  // Other errors leave `http_status_code` as the message already had it, so its presence alone
  // does not prove that this request was answered.
  if (const auto* st = vt::core::As<httpclient::ErrUnexpectedHTTPRes>(err); st && st->Code > 0) {
    m.MetaSetMut("http_status_code", svc::Value::Int(st->Code));
  }
  m.SetError(err);
}

// What one message of a parallel batch needs; the call that owns it waits for every worker.
struct ParallelRun {
  std::shared_ptr<httpclient::Client> client;
  Context ctx;
  // inputs is read by the workers. results starts as a copy of it, so an entry whose request fails
  // still holds the original content.
  svc::MessageBatch inputs;
  svc::MessageBatch results;
  // Sized before the workers start, so that each one writes its own element without a lock and
  // without the vector growing under it.
  std::vector<Error> errs;
  // Workers still running. The one that takes it from 1 to 0 sets done.
  std::atomic<size_t> left{0};
  vt::core::Event done;
};

// Sends message i as a batch of one and writes its outcome to results[i] and errs[i]. No other
// worker touches those indexes, so no lock is needed. The shared pointer keeps the run alive for
// as long as the worker needs it.
Task<void> ParallelWorker(std::shared_ptr<ParallelRun> run, size_t i) {
  svc::MessageBatch one;
  one.push_back(run->inputs[i]);
  httpclient::BatchResult res = co_await run->client->Send(run->ctx, std::move(one));
  Error err = res.err;
  // One message must bring back exactly one, because the result has a single slot here. An answer
  // of 0 or 2 messages becomes an error, and the input message passes on marked as failed.
  if (!err && res.batch.size() != 1) {
    err = vt::core::Errorf("unexpected response size: %v", res.batch.size());
  }
  if (err) {
    MarkFailed(run->results[i], err);
  } else {
    ApplyHTTPResponse(run->results[i], res.batch[0]);
  }
  // Written before the count goes down: once the last worker has counted out, ProcessBatch reads
  // errs and results.
  run->errs[i] = err;
  // fetch_sub returns the value before the subtraction, so with three workers the calls return 3,
  // 2 and 1, and the one that gets 1 wakes the waiting call.
  if (run->left.fetch_sub(1) == 1) run->done.Set();
}

// Sends a batch in one of three ways: as one request, as parallel requests of one message, or as
// serial requests of one message. Failures are marked on the messages rather than returned, so the
// pipeline goes on with them.
class HTTPProc : public svc::BatchProcessor {
 public:
  HTTPProc(std::shared_ptr<httpclient::Client> client, bool multipart, bool parallel,
           std::string raw_url, svc::Logger log)
      : client_(std::move(client)),
        as_multipart_(multipart),
        parallel_(parallel),
        raw_url_(std::move(raw_url)),
        log_(std::move(log)) {}

  // The pipeline's context ends only at its hard stop: a soft stop lets requests under way end
  // by their time-out and retries, the hard stop ends them.
  Task<Result<std::vector<svc::MessageBatch>>> ProcessBatch(Context req_ctx,
                                                            svc::MessageBatch b) override {
    svc::MessageBatch out;
    // A batch of one takes this route whatever the flags say. An empty batch is kept out, so no
    // request is made for it.
    if (!b.empty() && (as_multipart_ || b.size() == 1)) {
      httpclient::BatchResult res = co_await client_->Send(req_ctx, b);
      if (res.err) {
        log_.Errorf("HTTP request to '%v' failed: %v", raw_url_, res.err);
        // One request carried the whole batch, so its failure marks all of the messages, each on a
        // copy of its own.
        for (const svc::Message& m : b) {
          svc::Message c = m.Copy();
          MarkFailed(c, res.err);
          out.push_back(c);
        }
      } else {
        for (size_t i = 0; i < res.batch.size(); ++i) {
          // The answer may have more or fewer parts than the batch, and the output follows the
          // answer. With 2 messages sent and 3 parts returned, parts 0 and 1 build on b[0] and
          // b[1], and part 2 builds on b[0] again.
          svc::Message c = (i < b.size() ? b[i] : b[0]).Copy();
          ApplyHTTPResponse(c, res.batch[i]);
          out.push_back(c);
        }
      }
    } else if (parallel_ && !b.empty()) {
      auto run = std::make_shared<ParallelRun>();
      run->client = client_;
      run->ctx = req_ctx;
      run->inputs = b;
      // A copy, because the workers change these messages while the inputs are being sent.
      run->results = b.Copy();
      run->errs.resize(b.size());
      // The full count must be in place before the first worker starts. Counting up while spawning
      // could let an early worker reach zero and set done while others are still to come.
      run->left.store(b.size());
      for (size_t i = 0; i < b.size(); ++i) vt::core::Spawn(ParallelWorker(run, i));
      // The wait takes no context: cancellation reaches the workers through run->ctx instead, and
      // this call goes on only when the last of them has reported.
      Error waited = co_await vt::core::WaitEvent(run->done);
      (void)waited;
      // Logged after the wait, so the lines come out in batch order rather than in order of
      // completion.
      for (const Error& err : run->errs) {
        if (err) log_.Errorf("HTTP parallel request to '%v' failed: %v", raw_url_, err);
      }
      out = run->results;
    } else {
      // The serial route, where the next request starts after the previous one has ended. An empty
      // batch also comes here, runs no iteration and falls through to the empty check below.
      for (const svc::Message& m : b) {
        svc::MessageBatch one;
        one.push_back(m);
        httpclient::BatchResult res = co_await client_->Send(req_ctx, std::move(one));
        if (res.err) {
          log_.Errorf("HTTP request to '%v' failed: %v", raw_url_, res.err);
          svc::Message c = m.Copy();
          MarkFailed(c, res.err);
          out.push_back(c);
        }
        // Unlike the parallel route, the number of messages returned is not fixed: two messages in
        // one answer become two outputs, both built on copies of m.
        for (const svc::Message& r : res.batch) {
          svc::Message c = m.Copy();
          ApplyHTTPResponse(c, r);
          out.push_back(c);
        }
      }
    }
    // Reached with nothing when the batch was empty or when successful answers held no messages.
    // The parallel route always has as many results as inputs, so it cannot end here with a
    // non-empty batch.
    if (out.empty()) {
      co_return vt::core::Errorf("HTTP response from '%v' was empty", raw_url_);
    }
    std::vector<svc::MessageBatch> batches;
    batches.push_back(std::move(out));
    co_return batches;
  }

  // An error from closing the client is dropped, so closing the processor always reports success.
  Task<Error> Close(Context ctx) override {
    Error ignored = client_->Close(std::move(ctx));
    (void)ignored;
    co_return Error();
  }

 private:
  // Shared, because a parallel run holds the client as well.
  std::shared_ptr<httpclient::Client> client_;
  bool as_multipart_;
  bool parallel_;
  std::string raw_url_;
  svc::Logger log_;
};

// The client is built last, so a bad field ends the construction before there is a client to
// close.
Result<std::shared_ptr<svc::BatchProcessor>> NewHTTPProcFromParsed(const svc::ParsedConfig& conf,
                                                                   const svc::Resources& res) {
  VT_ASSIGN_OR_RETURN(httpclient::OldConfig oc, httpclient::ConfigFromParsed(conf));
  VT_ASSIGN_OR_RETURN(bool multipart, conf.FieldBool({"batch_as_multipart"}));
  VT_ASSIGN_OR_RETURN(bool parallel, conf.FieldBool({"parallel"}));
  std::string raw_url;
  // Named in log lines and errors, so without a password or query values.
  if (Result<std::string> u = conf.FieldString({"url"}); u.ok())
    raw_url = httpclient::RedactURL(*u);
  VT_ASSIGN_OR_RETURN(std::shared_ptr<httpclient::Client> client,
                      httpclient::NewClientFromOldConfig(std::move(oc), res));
  return std::shared_ptr<svc::BatchProcessor>(std::make_shared<HTTPProc>(
      std::move(client), multipart, parallel, std::move(raw_url), res.GetLogger()));
}

}  // namespace

Error RegisterHTTPProcessor(svc::Environment& env) {
  return env.RegisterBatchProcessor(
      "http", ProcessorSpec(),
      [](const svc::ParsedConfig& conf,
         svc::Resources res) -> Result<std::shared_ptr<svc::BatchProcessor>> {
        return NewHTTPProcFromParsed(conf, res);
      });
}

}  // namespace morva::impl::io
