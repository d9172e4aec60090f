/*
 * Edits one in-memory record of pipelines and converts it to and from its stored bytes. Each edit
 * checks its input first, then changes the record and raises the version, which is what the runner
 * compares to decide whether to apply a state again. New configurations pass through AddConfig to
 * a handler for the pipeline's type, and both handlers end in addConfig, which enforces the limits
 * and stores the text. FetchPipelineState is the read path: it gets the stored item from the
 * control plane and decodes it into a fresh State.
 */
#include "pkg/pipelines/state.h"

#include <re2/re2.h>

#include "morva/internal/value/value.h"
#include "morva/internal/yaml/value.h"
#include "morva/internal/yaml/yaml.h"
#include "pkg/core/sprintf.h"
#include "pkg/ids/uuid.h"
#include "pkg/pipelines/config_rewrite.h"
#include "pkg/pipelines/fetch_state.h"
#include "pkg/stream/pb/pipelines_state.h"
#include "pkg/xerrors/invariant.h"

namespace vt::pipelines {

using core::Error;
using core::Errorf;
using core::Result;
namespace pb = stream::pb;

// Decodes into a temporary first, so a value that cannot be decoded leaves the current record as
// it was. On success the whole record is replaced, version included; nothing is merged.
Error State::Unmarshal(std::string_view stored) {
  Result<pipelinespb::ProcessersState> s = pb::DecodePipelinesState(stored);
  if (!s.ok()) return s.error();
  s_ = std::move(*s);
  return Error();
}

Result<std::string> State::Marshal() const { return pb::EncodePipelinesState(s_); }

const Pipeline* State::FindPipeline(std::string_view id) const {
  for (const Pipeline& p : s_.pipelines()) {
    if (p.id() == id) return &p;
  }
  return nullptr;
}

// The pointer reaches into the record itself, so a write through it changes the state without
// raising the version. The caller must call bumpVersion after its change.
Pipeline* State::MutablePipeline(std::string_view id) {
  for (Pipeline& p : *s_.mutable_pipelines()) {
    if (p.id() == id) return &p;
  }
  return nullptr;
}

// Measures the whole encoded record plus the new part before that part is added. The limit itself
// is allowed: with 8 MiB (8388608 bytes), a record of 8388600 bytes can take 8 more but not 9.
Error State::CheckGrowth(size_t added_bytes) const {
  if (s_.ByteSizeLong() + added_bytes > pb::kMaxPipelinesStateBytes) {
    return Error(
        "pipeline configuration has exceede size limit, contact the Vellumtide team to request a "
        "quota increase");
  }
  return Error();
}

Result<std::string> State::CreatePipeline(std::string_view name, Pipeline::PipelineType type) {
  if (name.empty()) return Error("pipeline name cannot be empty");
  if (name.size() > kMaxPipelineNameBytes) return Error("pipeline name is too long");
  // The name goes into the pipeline's Kafka client ID, where these separate features.
  if (PipelineNameHasFeatureSeparators(name)) {
    return Error("pipeline name cannot contain \",\" or \"=\"");
  }
  if (type != Pipeline::MORVA && type != Pipeline::KYREL) {
    return Errorf("unhandled pipeline type: %v", Pipeline::PipelineType_Name(type));
  }
  // One pass checks name clashes across both types and counts only pipelines of the requested
  // type. With 100 MORVA pipelines another MORVA is refused, while a first KYREL is still
  // accepted.
  int same_type = 0;
  for (const Pipeline& p : s_.pipelines()) {
    if (p.name() == name) return Errorf("pipeline with name: %s already exists", std::string(name));
    if (p.pipeline_type() == type) ++same_type;
    if (p.pipeline_type() == Pipeline::KYREL && type == Pipeline::KYREL) {
      return Errorf("cannot create more than one pipeline of type %s",
                    Pipeline::PipelineType_Name(Pipeline::KYREL));
    }
  }
  if (same_type >= kMaxPipelinesPerType) return Error("cannot create more than 100 pipelines");
  // Built apart from the record, so a refusal by CheckGrowth leaves nothing behind. It starts
  // paused and with no deployed configuration; the first one added becomes the deployed one.
  Pipeline p;
  p.set_id(ids::NewRandomUUIDString());
  p.set_name(std::string(name));
  p.set_pipeline_type(type);
  p.set_desired_state(Pipeline::PAUSED);
  p.set_credentials_username("pcun_" + ids::NewRandomUUIDString());
  p.set_credentials_secret("pcp_" + ids::NewRandomUUIDString());
  if (Error e = CheckGrowth(p.ByteSizeLong())) return e;
  // Copied before the move below, which may leave p without its ID.
  std::string id = p.id();
  *s_.add_pipelines() = std::move(p);
  bumpVersion();
  return id;
}

void State::DeletePipeline(std::string_view id) {
  auto* list = s_.mutable_pipelines();
  // Runs from the end, because removing an element shifts those after it, and these have been
  // visited already. An unknown ID removes nothing, yet the version still rises.
  for (int i = list->size() - 1; i >= 0; --i) {
    if (list->Get(i).id() == id) list->DeleteSubrange(i, 1);
  }
  bumpVersion();
}

Error State::SetDesiredState(std::string_view id, Pipeline::DesiredState desired) {
  if (desired != Pipeline::RUNNING && desired != Pipeline::PAUSED) {
    return Errorf("unknown desired pipelien state: %v", Pipeline::DesiredState_Name(desired));
  }
  Pipeline* p = MutablePipeline(id);
  if (p == nullptr) return Errorf("pipeline with ID: %s does not exist", std::string(id));
  p->set_desired_state(desired);
  bumpVersion();
  return Error();
}

Error State::Deploy(std::string_view id, std::string_view configuration_id) {
  Pipeline* p = MutablePipeline(id);
  if (p == nullptr) return Errorf("pipeline with ID: %s does not exist", std::string(id));
  // Only a configuration stored under this same pipeline can be deployed; an ID that belongs to
  // another pipeline is refused like an unknown one.
  for (const pipelinespb::Configuration& c : p->configuration()) {
    if (c.id() == configuration_id) {
      p->set_deployed_configuration_id(std::string(configuration_id));
      bumpVersion();
      return Error();
    }
  }
  return Errorf("can't deploy unknown configuration ID: %s", std::string(configuration_id));
}

Result<std::string> State::AddConfig(std::string_view id, std::string_view text,
                                     const ConfigLinter& lint) {
  Pipeline* p = MutablePipeline(id);
  if (p == nullptr) {
    return Errorf("cant add config for pipeline: %s that does not exist", std::string(id));
  }
  switch (p->pipeline_type()) {
    case Pipeline::MORVA:
      return AddDravlinConfig(*p, text, lint);
    case Pipeline::KYREL:
      return AddKyrelConfig(*p, text);
    default:
      return xerrors::NewInvariantViolation(
          Errorf("unknown pipeline type %d", static_cast<int>(p->pipeline_type())));
  }
}

namespace {

// The rewritten text stripped of the process-wide sections once more, as the linter sees it.
Result<std::string> Sanitised(std::string_view rewritten) {
  Result<morva::yaml::NodePtr> node = morva::yaml::Parse(rewritten);
  if (!node.ok()) return Errorf("error parsing rewritten YAML: %w", node.error());
  Result<morva::value::Value> v = morva::yaml::DecodeValue(**node);
  if (!v.ok()) return Errorf("error parsing rewritten YAML: %w", v.error());
  RemoveProcessWideSections(*v);
  // The YAML encoder and emitter report trouble by throwing, while callers here expect a Result,
  // so exceptions are turned into errors at this point.
  try {
    morva::yaml::NodePtr out = morva::yaml::EncodeValue(*v);
    return morva::yaml::Emit(*out);
  } catch (const std::exception& e) {
    return Errorf("error regenerating YAML after rewriting and sanitizing: %v",
                  std::string(e.what()));
  }
}

}  // namespace

// Rewrites the text twice. The run form, made from the configuration without its vellumtide
// fields, is only sanitised and linted, then dropped; the save form, made from the full original
// text, is what gets stored. The pipeline is untouched until addConfig, so an error on the way
// changes nothing.
Result<std::string> State::AddDravlinConfig(Pipeline& p, std::string_view text,
                                            const ConfigLinter& lint) {
  Result<morva::yaml::NodePtr> parsed = morva::yaml::Parse(text);
  if (!parsed.ok()) return Errorf("error parsing YAML: %w", parsed.error());
  Result<VellumtideFields> fields = ExtractAndRemoveVellumtideFieldsFromMorvaConfig(text, false);
  if (!fields.ok()) {
    return Errorf("error extracting vellumtide fields from configuration file: %w", fields.error());
  }
  Result<std::string> run_form =
      rewriteMorvaConfigForVellumtide(fields->config, "", p, false, false, 9092);
  if (!run_form.ok()) return Errorf("error rewriting configuration file: %w", run_form.error());
  Result<std::string> linted = Sanitised(*run_form);
  if (!linted.ok()) return linted.error();
  // An empty linter skips this check; the parse and rewrite steps still apply.
  if (lint) {
    if (Error e = lint(*linted)) return Errorf("error setting morva config: %w", e);
  }
  Result<std::string> save_form = rewriteMorvaConfigForVellumtide(text, "", p, false, true, 9092);
  if (!save_form.ok()) return Errorf("error rewriting configuration file: %w", save_form.error());
  return addConfig(p, std::move(*save_form));
}

Result<std::string> State::AddKyrelConfig(Pipeline& p, std::string_view text) {
  Result<morva::yaml::NodePtr> node = morva::yaml::Parse(text);
  // Carries a parse error over into v, so the one check below reports both syntax and decoding
  // failures.
  Result<morva::value::Value> v =
      node.ok() ? morva::yaml::DecodeValue(**node) : Result<morva::value::Value>(node.error());
  if (!v.ok()) return Errorf("unable to unmarkshal kyrel config yaml %w", v.error());
  if (v->is(morva::value::Kind::kObject)) {
    // A missing topicRegexes, or one that is not an array, is accepted without a check. In an
    // array each entry must be a string that RE2 can compile, and the first bad one rejects the
    // configuration.
    auto it = v->object().find(std::string_view("topicRegexes"));
    if (it != v->object().end() && it->second.is(morva::value::Kind::kArray)) {
      for (const morva::value::Value& re : it->second.array()) {
        if (!re.is(morva::value::Kind::kString)) {
          return Error("unable to unmarkshal kyrel config yaml topicRegexes must be strings");
        }
        // Quiet keeps RE2 from logging a bad pattern itself; the reason reaches the caller through
        // the returned error.
        re2::RE2 compiled(std::string(re.str().view()), re2::RE2::Quiet);
        if (!compiled.ok()) {
          return Errorf("unable to validate kyrel config %w",
                        Errorf("invalid regex in kyrel config: %s", compiled.error()));
        }
      }
    }
  }
  return addConfig(p, std::string(text));
}

// p must be an element of this state's own record, since both the size check and the version
// concern that record. The size is checked before an old configuration is dropped, so the room
// that would free does not count.
Result<std::string> State::addConfig(Pipeline& p, std::string text) {
  pipelinespb::Configuration c;
  c.set_id(ids::NewRandomUUIDString());
  c.set_value(std::move(text));
  if (Error e = CheckGrowth(c.ByteSizeLong())) return e;
  std::string id = c.id();
  *p.add_configuration() = std::move(c);
  if (p.configuration_size() > kMaxConfigurationsPerPipeline) {
    // The oldest configuration that is not the deployed one goes, so that adding configurations
    // never stops a running pipeline by itself.
    auto* list = p.mutable_configuration();
    // One addition exceeds the limit by at most one, so one removal is enough. With 101 entries
    // and the deployed one at index 0, index 1 goes; otherwise index 0 does. The new entry is last
    // and is not reached.
    for (int i = 0; i < list->size(); ++i) {
      if (list->Get(i).id() != p.deployed_configuration_id()) {
        list->DeleteSubrange(i, 1);
        break;
      }
    }
  }
  // Only the first configuration deploys itself; later ones wait for Deploy.
  if (p.deployed_configuration_id().empty()) p.set_deployed_configuration_id(id);
  bumpVersion();
  return id;
}

core::Task<Result<FetchedState>> FetchPipelineState(core::Context ctx,
                                                    streamclient::StreamClient& client) {
  streampb::KVOperationsRequest req;
  req.set_namespace_(streampb::PIPELINES_NAMESPACE);
  streampb::KVOperationRequest* op = req.add_operations();
  op->set_operation_type(streampb::KV_OPERATION_GET);
  op->mutable_get()->mutable_filter()->set_filter_type(streampb::KVFilter::FILTER_BY_KEY);
  op->mutable_get()->mutable_filter()->set_filter(std::string(pb::kPipelinesStateKey));
  Result<streampb::KVOperationsResponse> resp = co_await client.KVOperations(ctx, req);
  if (!resp.ok()) {
    co_return Errorf("error reading pipelines state from control plane: %w", resp.error());
  }
  if (resp->operations_size() == 0 || !resp->operations(0).has_get()) {
    co_return Error(
        "error reading pipelines state from control plane: the answer has no get result");
  }
  const auto& items = resp->operations(0).get().items();
  FetchedState out;
  // No stored item is not an error: the result has found unset and an empty state, so callers must
  // look at found before using the state.
  if (items.empty()) co_return out;
  // The filter names a single key, so more than one item breaks an assumption and is reported as
  // such instead of picking one.
  if (items.size() > 1) {
    co_return xerrors::NewInvariantViolation(
        Errorf("operation type Get has >1 items: %d", items.size()));
  }
  if (Error e = out.state.Unmarshal(items[0].value())) {
    co_return Errorf("error unmarshaling pipelines state: %w", e);
  }
  out.found = true;
  co_return out;
}

}  // namespace vt::pipelines
