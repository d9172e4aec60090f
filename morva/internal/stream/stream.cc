#include "morva/internal/stream/stream.h"

#include <chrono>
#include <string>
#include <utility>

#include "morva/internal/api/task_registry.h"
#include "morva/internal/pipeline/config.h"
#include "pkg/core/executor.h"

namespace morva::stream {

using vt::core::Context;
using vt::core::Error;
using vt::core::Task;

namespace {

constexpr size_t kStackDumpBytes = 102400;

bool IsContextEnd(const Error& err) {
  return vt::core::Is(err, vt::core::ErrCanceled()) ||
         vt::core::Is(err, vt::core::ErrDeadlineExceeded());
}

}  // namespace

Option OptOnClose(std::function<void()> fn) {
  return [fn = std::move(fn)](Type& t) { t.onClose_ = fn; };
}

Option OptClock(vt::core::Clock& clock) {
  return [&clock](Type& t) { t.clock_ = &clock; };
}

vt::core::Result<std::shared_ptr<Type>> Type::New(Config conf, bundle::NewManagementPtr mgr,
                                                  std::vector<Option> opts) {
  std::shared_ptr<Type> t(new Type());
  t->conf_ = std::move(conf);
  t->manager_ = std::move(mgr);
  for (auto& o : opts) o(*t);
  if (Error err = t->start()) {
    // A layer that failed to build or chain leaves the ones before it running: stop them.
    if (t->inputLayer_) t->inputLayer_->TriggerCloseNow();
    if (t->bufferLayer_) t->bufferLayer_->TriggerCloseNow();
    if (t->pipelineLayer_) t->pipelineLayer_->TriggerCloseNow();
    if (t->outputLayer_) t->outputLayer_->TriggerCloseNow();
    return err;
  }
  std::weak_ptr<Type> weak = t;
  t->manager_->RegisterEndpoint(
      "/ready",
      "Returns 200 OK if all inputs and outputs are connected, otherwise a 503 is returned.",
      [weak](const Context&, const vt::xhttp::Request&) -> Task<vt::xhttp::Response> {
        auto self = weak.lock();
        if (!self) co_return vt::xhttp::ErrorResponse(404, "Stream terminated");
        co_return self->Readiness();
      });
  return t;
}

Error Type::start() {
  auto in = manager_->IntoPath({"input"})->NewInput(conf_.Input);
  if (!in.ok()) return in.error();
  inputLayer_ = std::move(*in);

  if (conf_.Buffer.Type != "none") {
    auto buf = manager_->IntoPath({"buffer"})->NewBuffer(conf_.Buffer);
    if (!buf.ok()) return buf.error();
    bufferLayer_ = std::move(*buf);
  }

  if (!conf_.Pipeline.Processors.empty()) {
    auto pipe = pipeline::New(conf_.Pipeline, manager_->IntoPath({"pipeline"}));
    if (!pipe.ok()) return pipe.error();
    pipelineLayer_ = std::move(*pipe);
  }

  auto out = manager_->IntoPath({"output"})->NewOutput(conf_.Output, {});
  if (!out.ok()) return out.error();
  outputLayer_ = std::move(*out);

  component::TransactionQueuePtr queue = inputLayer_->TransactionChan();
  if (bufferLayer_) {
    VT_RETURN_IF_ERROR(bufferLayer_->Consume(queue));
    queue = bufferLayer_->TransactionChan();
  }
  if (pipelineLayer_) {
    VT_RETURN_IF_ERROR(pipelineLayer_->Consume(queue));
    queue = pipelineLayer_->TransactionChan();
  }
  VT_RETURN_IF_ERROR(outputLayer_->Consume(queue));

  // What runs, for the debug stack listing, until the output has closed.
  api::TaskRegistry& tasks = api::TaskRegistry::Global();
  running_.push_back(tasks.Track("stream input " + conf_.Input.Type));
  if (bufferLayer_) running_.push_back(tasks.Track("stream buffer " + conf_.Buffer.Type));
  if (pipelineLayer_) running_.push_back(tasks.Track("stream pipeline"));
  running_.push_back(tasks.Track("stream output " + conf_.Output.Type));
  vt::core::Spawn(watchClose(shared_from_this()));
  return {};
}

Task<void> Type::watchClose(std::shared_ptr<Type> self) {
  const Context forever;
  for (;;) {
    Error err = co_await self->outputLayer_->WaitForClose(forever);
    if (!err) break;
  }
  self->running_.clear();
  self->onClose_();
  self->closed_.store(1, std::memory_order_release);
}

vt::xhttp::Response Type::Readiness() const {
  if (Closed()) return vt::xhttp::ErrorResponse(404, "Stream terminated");
  const bool input_ok = inputLayer_->ConnectionStatus().AllActive();
  const bool output_ok = outputLayer_->ConnectionStatus().AllActive();
  if (input_ok && output_ok) return vt::xhttp::TextResponse(200, "OK");
  std::string body;
  if (!input_ok) body += "input not connected\n";
  if (!output_ok) body += "output not connected\n";
  return vt::xhttp::TextResponse(503, std::move(body));
}

Task<Error> Type::StopGracefully(Context ctx) {
  inputLayer_->TriggerStopConsuming();
  if (Error err = co_await inputLayer_->WaitForClose(ctx)) co_return err;
  if (bufferLayer_) {
    bufferLayer_->TriggerStopConsuming();
    if (Error err = co_await bufferLayer_->WaitForClose(ctx)) co_return err;
  }
  if (pipelineLayer_) {
    if (Error err = co_await pipelineLayer_->WaitForClose(ctx)) co_return err;
  }
  co_return co_await outputLayer_->WaitForClose(ctx);
}

Task<Error> Type::StopUnordered(Context ctx) {
  inputLayer_->TriggerCloseNow();
  if (bufferLayer_) bufferLayer_->TriggerCloseNow();
  if (pipelineLayer_) pipelineLayer_->TriggerCloseNow();
  outputLayer_->TriggerCloseNow();

  if (Error err = co_await inputLayer_->WaitForClose(ctx)) co_return err;
  if (bufferLayer_) {
    if (Error err = co_await bufferLayer_->WaitForClose(ctx)) co_return err;
  }
  if (pipelineLayer_) {
    if (Error err = co_await pipelineLayer_->WaitForClose(ctx)) co_return err;
  }
  co_return co_await outputLayer_->WaitForClose(ctx);
}

Task<Error> Type::Stop(Context ctx) {
  Context graceful = ctx;
  vt::core::CancelFunc release;
  if (std::optional<vt::core::TimePoint> deadline = ctx.Deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(*deadline - clock_->Now());
    left -= left / 4;
    if (left > std::chrono::seconds(1)) {
      auto derived = vt::core::WithTimeout(ctx, left, *clock_);
      graceful = derived.first;
      release = derived.second;
    }
  }
  Error err = co_await StopGracefully(graceful);
  if (release) release();
  if (!err) co_return Error();

  log::ModularPtr logger = manager_->Logger();
  if (!IsContextEnd(err)) {
    logger->Error("Encountered error whilst attempting to shut down gracefully: %v\n", err);
  }
  err = co_await StopUnordered(ctx);
  if (!err) co_return Error();
  if (IsContextEnd(err)) {
    logger->Info(
        "Some components prevented forced termination as they were either blocked from "
        "delivering data or from acknowledging delivered data within the shutdown timeout. This "
        "could potentially cause duplicate messages to be delivered on the next run.");
    logger->Debug("%v", api::TaskRegistry::Global().Snapshot(kStackDumpBytes));
  } else {
    logger->Error("Encountered error whilst forcefully shutting down: %v\n", err);
  }
  co_return err;
}

}  // namespace morva::stream
