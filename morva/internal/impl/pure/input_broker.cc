#include "morva/internal/impl/pure/input_broker.h"

#include <utility>

#include "morva/internal/batch/policy/policy.h"
#include "morva/internal/component/input/batcher/batcher.h"
#include "morva/internal/component/input/config.h"
#include "morva/internal/impl/pure/compose.h"
#include "morva/internal/impl/pure/output_broker.h"

namespace morva::impl::pure {

using component::TransactionQueuePtr;
using component::input::StreamedPtr;
using vt::core::Context;
using vt::core::Error;
using vt::core::Result;
using vt::core::Task;

docs::ComponentSpec BrokerInputSpec() {
  using value::Value;
  return UtilitySpec(
      docs::TypeInput, "broker",
      "Allows you to combine multiple inputs into a single stream of data, where each input "
      "will be read in parallel.",
      "A broker type is configured with its own list of input configurations and a field to "
      "specify how many copies of the list of inputs should be created.\n\nAdding more input "
      "types allows you to combine streams from multiple sources into one. For example, reading "
      "from both RabbitMQ and Kafka:\n\n```yaml\ninput:\n  broker:\n    copies: 1\n    inputs:\n"
      "      - amqp_0_9:\n          urls:\n            - amqp://guest:guest@localhost:5672/\n"
      "          consumer_tag: morva-consumer\n          queue: morva-queue\n\n"
      "        # Optional list of input specific processing steps\n        processors:\n"
      "          - mapping: |\n              root.message = this\n              "
      "root.meta.link_count "
      "= this.links.length()\n              root.user.age = this.user.age.number()\n\n"
      "      - kafka:\n          addresses:\n            - localhost:9092\n          client_id: "
      "morva_kafka_input\n          consumer_group: morva_consumer_group\n          topics: [ "
      "morva_stream:0 ]\n```\n\nIf the number of copies is greater than zero the list will be "
      "copied that number of times. For example, if your inputs were of type foo and bar, with "
      "'copies' set to '2', you would end up with two 'foo' inputs and two 'bar' inputs.\n\n"
      "### Batching\n\nIt's possible to configure a batch policy with a broker using the "
      "`batching` fields. When doing this the feeds from all child inputs are combined. Some "
      "inputs do not support broker based batching and specify this in their documentation."
      "\n\n### Processors\n\nIt is possible to configure processors at the broker level, where "
      "they will be applied to _all_ child inputs, as well as on the individual child inputs. "
      "If you have processors at both the broker level _and_ on child inputs then the broker "
      "processors will be applied _after_ the child nodes processors.",
      docs::FieldComponent().WithChildren({
          docs::FieldInt("copies",
                         "Whatever is specified within `inputs` will be created this many times.")
              .Advanced()
              .HasDefault(Value::Int(1)),
          docs::FieldInput("inputs", "A list of inputs to create.").Array(),
          batch::policy::FieldSpec(),
      }));
}

docs::ComponentSpec BatchedInputSpec() {
  docs::FieldSpec policy = batch::policy::FieldSpec();
  policy.Name = "policy";
  docs::ComponentSpec s = UtilitySpec(
      docs::TypeInput, "batched",
      "Consumes data from a child input and applies a batching policy to the stream.",
      "Batching at the input level is sometimes useful for processing across micro-batches, and "
      "can also sometimes be a useful performance trick. However, most inputs are fine without "
      "it so unless you have a specific plan for batching this component is not worth using.",
      docs::FieldComponent().WithChildren({
          docs::FieldInput("child", "The child input."),
          policy,
      }));
  s.Version = "1.0.0";
  return s;
}

namespace {

// The input batching layer of `policy` over `in`.
Result<StreamedPtr> Batched(const batch::policy::Config& policy, StreamedPtr in,
                            const bundle::NewManagementPtr& mgr, vt::core::Clock& clock) {
  VT_ASSIGN_OR_RETURN(batch::policy::Deps deps, PolicyDeps(policy, mgr, clock));
  VT_ASSIGN_OR_RETURN(std::unique_ptr<batch::policy::Batcher> batcher,
                      batch::policy::Batcher::New(policy, std::move(deps)));
  return StreamedPtr(component::input::batcher::Impl::New(std::move(batcher), std::move(in),
                                                          mgr->Logger(), clock));
}

}  // namespace

Result<StreamedPtr> newBatchedInputFromParsed(const docs::ParsedConfig& conf,
                                              const bundle::NewManagementPtr& mgr,
                                              vt::core::Clock& clock) {
  VT_ASSIGN_OR_RETURN(value::Value childConf, conf.FieldAny({"child"}));
  VT_ASSIGN_OR_RETURN(component::input::Config ic,
                      component::input::FromAny(*mgr->Environment(), childConf));
  VT_ASSIGN_OR_RETURN(batch::policy::Config policy,
                      batch::policy::FromParsed(conf.Namespace({"policy"})));
  if (!policy.IsLimited()) return Error("batch policy must have at least one active trigger");
  VT_ASSIGN_OR_RETURN(StreamedPtr child, mgr->IntoPath({"batched", "child"})->NewInput(ic));
  return Batched(policy, std::move(child), mgr, clock);
}

Result<std::shared_ptr<fanInInputBroker>> fanInInputBroker::New(std::vector<StreamedPtr> inputs) {
  if (inputs.empty()) return Error("fan in broker requires at least one input");
  std::shared_ptr<fanInInputBroker> b(new fanInInputBroker());
  b->closables_ = std::move(inputs);
  auto hard = b->shutSig_.HardStopCtx(Context());
  b->hardCtx_ = hard.first;
  b->releaseHardCtx_ = hard.second;
  b->notEnded_ = std::make_shared<std::atomic<size_t>>(b->closables_.size());
  for (size_t i = 0; i < b->closables_.size(); ++i) b->remainingMap_.insert(i);
  // The merged input has ended once every child's has.
  for (const auto& c : b->closables_) {
    TransactionQueuePtr out = b->transactions_;
    std::shared_ptr<std::atomic<size_t>> left = b->notEnded_;
    c->TransactionChan()
        ->InputEnded()
        .OnSet([out, left] {
          if (left->fetch_sub(1) == 1) out->AnnounceEnd();
        })
        .Release();
  }
  for (size_t i = 0; i < b->closables_.size(); ++i) vt::core::Spawn(Forward(b, i));
  return b;
}

component::ConnectionStatuses fanInInputBroker::ConnectionStatus() const {
  component::ConnectionStatuses all;
  std::lock_guard lock(remainingMapMut_);
  for (size_t i : remainingMap_) {
    component::ConnectionStatuses s = closables_[i]->ConnectionStatus();
    all.insert(all.end(), s.begin(), s.end());
  }
  return all;
}

void fanInInputBroker::TriggerStopConsuming() {
  for (const auto& c : closables_) c->TriggerStopConsuming();
}

void fanInInputBroker::TriggerCloseNow() {
  for (const auto& c : closables_) c->TriggerCloseNow();
  shutSig_.TriggerHardStop();
}

void fanInInputBroker::Ended(size_t i) {
  {
    std::lock_guard lock(remainingMapMut_);
    remainingMap_.erase(i);
    if (!remainingMap_.empty()) return;
  }
  transactions_->Close();
  releaseHardCtx_();
  shutSig_.TriggerHasStopped();
}

Task<void> fanInInputBroker::Forward(std::shared_ptr<fanInInputBroker> self, size_t i) {
  TransactionQueuePtr from = self->closables_[i]->TransactionChan();
  for (;;) {
    vt::xsync::Received<message::Transaction> got = co_await from->Receive(self->hardCtx_);
    if (!got.ok()) break;
    message::Transaction held = *got;
    if (!co_await self->transactions_->Send(self->hardCtx_, std::move(*got))) continue;
    // Not taken downstream before the hard stop: answered, so that the child delivers it again.
    (void)co_await held.Ack(Context(), component::ErrTypeClosed());
    break;
  }
  self->Ended(i);
}

Result<std::vector<StreamedPtr>> BuildInputList(const docs::ParsedConfig& conf,
                                                const docs::Path& path,
                                                const bundle::NewManagementPtr& mgr,
                                                std::vector<std::string> prefix) {
  VT_ASSIGN_OR_RETURN(std::vector<docs::ParsedConfig> elems, conf.FieldAnyList(path));
  std::vector<StreamedPtr> ins;
  for (size_t i = 0; i < elems.size(); ++i) {
    VT_ASSIGN_OR_RETURN(component::input::Config ic,
                        component::input::FromAny(*mgr->Environment(), elems[i].Raw()));
    std::vector<std::string> at = prefix;
    at.push_back(std::to_string(i));
    VT_ASSIGN_OR_RETURN(StreamedPtr in, mgr->IntoPath(at)->NewInput(ic));
    ins.push_back(std::move(in));
  }
  return ins;
}

Result<StreamedPtr> newBrokerInputFromParsed(const docs::ParsedConfig& conf,
                                             const bundle::NewManagementPtr& mgr,
                                             vt::core::Clock& clock) {
  VT_ASSIGN_OR_RETURN(int64_t copies, conf.FieldInt({"copies"}));
  VT_ASSIGN_OR_RETURN(std::vector<StreamedPtr> ins,
                      BuildInputList(conf, {"inputs"}, mgr, {"inputs"}));
  if (ins.empty()) return Error("attempting to create broker input type with no inputs");
  StreamedPtr merged;
  if (ins.size() == 1 && copies == 1) {
    merged = ins.front();
  } else {
    for (int64_t left = copies; left > 1; --left) {
      VT_ASSIGN_OR_RETURN(std::vector<StreamedPtr> more,
                          BuildInputList(conf, {"inputs"}, mgr, {"inputs"}));
      ins.insert(ins.end(), more.begin(), more.end());
    }
    VT_ASSIGN_OR_RETURN(std::shared_ptr<fanInInputBroker> b, fanInInputBroker::New(ins));
    merged = b;
  }
  if (!conf.Contains({"batching"})) return merged;
  VT_ASSIGN_OR_RETURN(batch::policy::Config policy,
                      batch::policy::FromParsed(conf.Namespace({"batching"})));
  if (policy.IsNoop()) return merged;
  return Batched(policy, std::move(merged), mgr, clock);
}

}  // namespace morva::impl::pure
