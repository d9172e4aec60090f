/*
 * Passes between the public handles and the runtime objects behind them. Runtime inputs, outputs
 * and processors go into public wrappers that only carry them: their working methods all fail with
 * ErrNotUnwrapped, and the component is reached through Unwrap. The remaining functions fill a
 * handle's impl or read from it, and those that return references leave ownership where it was.
 */
#include "morva/public/service/interop.h"

#include <utility>

#include "morva/internal/component/component.h"
#include "morva/public/service/impl.h"

namespace morva::pub::service {

namespace {

using vt::core::Context;
using vt::core::Error;
using vt::core::Result;
using vt::core::Task;

class unwrapInput final : public BatchInput {
 public:
  explicit unwrapInput(component::input::StreamedPtr in)
      : u_(std::make_shared<UnwrappedInput>(UnwrappedInput{std::move(in)})) {}
  Task<Error> Connect(Context) override { co_return component::ErrNotUnwrapped(); }
  Task<Result<BatchReadResult>> ReadBatch(Context) override {
    co_return component::ErrNotUnwrapped();
  }
  // Close fails like the rest and leaves the component open; closing it falls to whoever unwraps
  // it.
  Task<Error> Close(Context) override { co_return component::ErrNotUnwrapped(); }
  // The type is erased, so the receiver must cast back to exactly UnwrappedInput. Calls share one
  // object, which outlives this wrapper while a result is held.
  std::shared_ptr<void> Unwrap() const override { return u_; }

 private:
  std::shared_ptr<UnwrappedInput> u_;
};

class unwrapOutput final : public BatchOutput {
 public:
  explicit unwrapOutput(component::output::StreamedPtr out)
      : u_(std::make_shared<UnwrappedOutput>(UnwrappedOutput{std::move(out)})) {}
  Task<Error> Connect(Context) override { co_return component::ErrNotUnwrapped(); }
  Task<Error> WriteBatch(Context, MessageBatch) override { co_return component::ErrNotUnwrapped(); }
  Task<Error> Close(Context) override { co_return component::ErrNotUnwrapped(); }
  // To be cast back to UnwrappedOutput.
  std::shared_ptr<void> Unwrap() const override { return u_; }

 private:
  std::shared_ptr<UnwrappedOutput> u_;
};

class unwrapProcessor final : public BatchProcessor {
 public:
  explicit unwrapProcessor(component::processor::V1Ptr p)
      : u_(std::make_shared<UnwrappedProcessor>(UnwrappedProcessor{std::move(p)})) {}
  Task<Result<std::vector<MessageBatch>>> ProcessBatch(Context, MessageBatch) override {
    co_return component::ErrNotUnwrapped();
  }
  Task<Error> Close(Context) override { co_return component::ErrNotUnwrapped(); }
  // To be cast back to UnwrappedProcessor.
  std::shared_ptr<void> Unwrap() const override { return u_; }

 private:
  std::shared_ptr<UnwrappedProcessor> u_;
};

}  // namespace

std::shared_ptr<BatchInput> UnwrapInternalInput(component::input::StreamedPtr in) {
  return std::make_shared<unwrapInput>(std::move(in));
}

std::shared_ptr<BatchOutput> UnwrapInternalOutput(component::output::StreamedPtr out) {
  return std::make_shared<unwrapOutput>(std::move(out));
}

std::shared_ptr<BatchProcessor> UnwrapInternalBatchProcessor(component::processor::V1Ptr p) {
  return std::make_shared<unwrapProcessor>(std::move(p));
}

// Replaces the new handle's spec as a whole, so nothing set by its constructor remains.
ConfigSpec SpecOf(docs::ComponentSpec spec) {
  ConfigSpec s;
  s.impl()->spec = std::move(spec);
  return s;
}

// The reference points into the handle's impl and is valid only while some handle keeps that
// alive.
const docs::ParsedConfig& InternalConfig(const ParsedConfig& conf) { return conf.impl()->pc; }

// Copy the pointer to hold the manager longer than the handle.
const bundle::NewManagementPtr& InternalManagement(const Resources& res) { return res.impl()->mgr; }

Environment EnvironmentOver(bundle::Environment& reg) {
  // The registry's pointer shares ownership with an empty one, so it is not null but has no owner:
  // dropping the last Environment does not delete `reg`.
  auto impl = std::make_shared<Environment::Impl>();
  // Not owned: the caller keeps the registry alive while it registers through the result.
  impl->env = bundle::EnvironmentPtr(bundle::EnvironmentPtr(), &reg);
  return Environment(std::move(impl));
}

// For a handle from EnvironmentOver this is the very registry passed in, not a copy.
bundle::Environment& InternalRegistry(const Environment& env) { return *env.impl()->env; }

}  // namespace morva::pub::service
