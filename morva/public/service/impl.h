#pragma once

// The runtime's side of the plug-in handles: what each opaque handle holds, and the conversions
// the adapters and the builder use. Not for plug-ins.

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "morva/internal/batch/error.h"
#include "morva/internal/batch/policy/policy.h"
#include "morva/internal/bundle/management.h"
#include "morva/internal/component/component.h"
#include "morva/internal/component/metrics/interface.h"
#include "morva/internal/component/processor/config.h"
#include "morva/internal/component/processor/interface.h"
#include "morva/internal/docs/component.h"
#include "morva/internal/docs/field_spec.h"
#include "morva/internal/docs/parsed_config.h"
#include "morva/internal/log/modular.h"
#include "morva/internal/message/batch.h"
#include "morva/internal/message/part.h"
#include "morva/public/service/component.h"
#include "morva/public/service/config.h"
#include "morva/public/service/environment.h"
#include "morva/public/service/errors.h"
#include "morva/public/service/message.h"
#include "morva/public/service/resources.h"

namespace morva::pub::service {

// The batch-processor call the messages it handed out report SetError's errors into, one for
// the whole call; the adapter clears it when the call ends, so a message a plug-in keeps never
// reports into a finished call.
struct ErrorHook {
  std::atomic<component::processor::BatchProcContext*> ctx{nullptr};
};

struct Message::Impl {
  message::Part part;
  // The bytes AsBytes last handed out a view of.
  value::Bytes shown;
  // Set only on messages the batch-processor adapter hands out, with their index in its batch.
  std::shared_ptr<ErrorHook> hook;
  int64_t hookIndex = 0;
};

struct BatchError::Impl {
  batch::Error err;
};

struct ConfigField::Impl {
  docs::FieldSpec f;
};

struct ConfigSpec::Impl {
  docs::ComponentSpec spec;
};

struct ParsedConfig::Impl {
  docs::ParsedConfig pc;
  bundle::NewManagementPtr mgr;  // may be absent
};

struct Logger::Impl {
  log::ModularPtr m;
};

struct Metrics::Impl {
  component::metrics::TypePtr t;
};

struct Resources::Impl {
  bundle::NewManagementPtr mgr;
};

struct BatchPolicy::Processors {
  std::vector<value::Value> confs;
  // The same, parsed as processor configurations.
  std::vector<component::processor::Config> parsed;
};

struct Environment::Impl {
  bundle::EnvironmentPtr env;
};

inline Message WrapPart(message::Part p) {
  return Message(std::make_shared<Message::Impl>(Message::Impl{std::move(p), {}, nullptr, 0}));
}
inline const message::Part& PartOf(const Message& m) { return m.impl()->part; }

// New messages over the batch's parts (empty slots become empty parts); nothing is copied.
MessageBatch FromBatch(message::Batch& b);
// A batch of the messages' parts, in order.
message::Batch ToBatch(const MessageBatch& b);
// The same from messages handed over: a part whose message no other handle shares is moved out
// rather than copied.
message::Batch TakeBatch(MessageBatch&& b);

// An error crossing from a plug-in into the runtime: a back-off request becomes the runtime's
// back-off error, a batch error the runtime's, the end of input or buffer "type was closed" and
// ErrNotConnected the runtime's own; anything else unchanged.
vt::core::Error publicToInternalErr(const vt::core::Error& err);
// An error crossing from the runtime to a plug-in: a runtime batch error (also wrapped) becomes
// a batch error plug-ins read with AsBatchError; anything else unchanged.
vt::core::Error toPublicBatchError(const vt::core::Error& err);

// A field of the type and kind, nothing else set.
ConfigField MakeField(std::string name, docs::FieldType type, docs::FieldKind kind);

ParsedConfig WrapParsed(docs::ParsedConfig pc, bundle::NewManagementPtr mgr);
// The path's keys joined with ".", without the configuration's namespace, as messages name it.
std::string DotPath(const ParsedConfig::Path& path);
Resources WrapResources(bundle::NewManagementPtr mgr);
Logger WrapLogger(log::ModularPtr m);

}  // namespace morva::pub::service

namespace morva::pub::service {

// What Unwrap of a batch input, batch output or batch processor returns when it wraps a
// runtime component: a shared pointer to one of these.
struct UnwrappedInput {
  component::input::StreamedPtr in;
};
struct UnwrappedOutput {
  component::output::StreamedPtr out;
};
struct UnwrappedProcessor {
  component::processor::V1Ptr proc;
};

// What Unwrap of Resources::XUnwrapper yields: the management handle (a bundle::NewManagement).
bundle::NewManagementPtr UnwrapManagement(const Unwrapper& u);

// A plug-in batch policy in the runtime's form, with what it runs with: processors built below
// batching_mgr at "processors.N", logging and counting through observed_mgr.
struct RuntimePolicy {
  batch::policy::Config conf;
  batch::policy::Deps deps;
};
vt::core::Result<RuntimePolicy> ToRuntimePolicy(const BatchPolicy& p,
                                                const bundle::NewManagementPtr& batching_mgr,
                                                const bundle::NewManagementPtr& observed_mgr);
// Closes, on a task of its own, the policy processors of a batcher that could not be completed:
// nothing else would release them.
void AbandonProcessors(std::vector<component::processor::V1Ptr> procs);

// The forward adapters: plug-in components in the runtime's shapes.
component::input::AsyncPtr NewReaderAdapter(std::shared_ptr<Input> in);
component::input::AsyncPtr NewBatchReaderAdapter(std::shared_ptr<BatchInput> in);
component::output::AsyncSinkPtr NewWriterAdapter(std::shared_ptr<Output> out);
component::output::AsyncSinkPtr NewBatchWriterAdapter(std::shared_ptr<BatchOutput> out);
std::shared_ptr<component::processor::AutoObserved> NewProcessorAdapter(
    std::shared_ptr<Processor> p);
// A plug-in batch processor as the runtime's, observed (the standard processor metrics, spans and
// failure marking) under the type's name.
component::processor::V1Ptr NewBatchProcessorAdapter(std::string type,
                                                     std::shared_ptr<BatchProcessor> p,
                                                     component::ObservabilityPtr mgr);

}  // namespace morva::pub::service
