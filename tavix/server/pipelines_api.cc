/*
 * Answers the managed-pipeline calls by reading a virtual cluster's whole pipeline state from one
 * key-value item, changing it in memory and writing it back. Handle loads a fresh copy for each
 * call, picks the operation by path and saves through Save, which passes on the generation seen by
 * Load so that a change made elsewhere meanwhile is refused. One mutex covers the span from load
 * to save within a PipelinesAPI. Creating and deleting also touch the SASL store, in an order that
 * keeps a failed save from leaving the two out of step.
 */
#include "tavix/server/pipelines_api.h"

#include <boost/json.hpp>
#include <cctype>
#include <optional>

#include "pkg/core/sprintf.h"
#include "pkg/stream/pb/pipelines_state.h"
#include "pkg/stream/pb/stream.pb.h"
#include "tavix/sasl/sasl_service.h"
#include "tavix/server/account_api.h"
#include "tavix/server/control_plane.h"

namespace tavix::server {
namespace {

namespace json = boost::json;
using vt::core::Error;
using vt::core::Sprintf;
using vt::pipelines::Pipeline;
using vt::pipelines::State;

constexpr std::string_view kCreate = "/api/v1/create_pipeline";
constexpr std::string_view kList = "/api/v1/list_pipelines";
constexpr std::string_view kAddConfig = "/api/v1/create_pipeline_configuration";
constexpr std::string_view kChangeState = "/api/v1/change_pipeline_state";
constexpr std::string_view kDescribe = "/api/v1/describe_pipeline";
constexpr std::string_view kDelete = "/api/v1/delete_pipeline";

AccountAnswer Reply(const json::value& v) { return AccountAnswer{200, json::serialize(v)}; }

AccountAnswer Fail(int status, std::string_view code, std::string_view message) {
  return AccountFailure(status, code, message);
}

// A text member: absent or null gives none; another kind sets *bad.
std::optional<std::string> Text(const json::object& o, std::string_view key, std::string* bad) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (!v->is_string()) {
    // Only the first problem is kept, so several members can be read in a row and bad checked once
    // afterwards.
    if (bad->empty()) *bad = Sprintf("%s must be a string", std::string(key));
    return std::nullopt;
  }
  return std::string(v->as_string());
}

std::string Lower(std::string s) {
  // The cast to unsigned char is required: std::tolower is undefined for negative values, which a
  // plain char can hold.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The shape shared by the list and describe answers. Enum names are lowered for the API, so
// RUNNING is shown as "running".
json::object Overview(const Pipeline& p) {
  json::object o;
  o["id"] = p.id();
  o["name"] = p.name();
  o["state"] = Lower(Pipeline::DesiredState_Name(p.desired_state()));
  o["type"] = Lower(Pipeline::PipelineType_Name(p.pipeline_type()));
  o["deployed_configuration_id"] = p.deployed_configuration_id();
  return o;
}

// A decoded state with the generation it was read at. The two must stay together, as Save uses the
// generation to detect other writers.
struct Loaded {
  State state;
  uint64_t generation = 1;
};

// With no stored item the result is an empty state that still carries the namespace's generation,
// so the first pipeline is saved the same way as later ones.
vt::core::Result<Loaded> Load(store::Store& st, const std::string& vci) {
  auto stored = ReadPipelinesState(st, vci);
  if (!stored.ok()) return stored.error();
  Loaded out;
  out.generation = stored->generation;
  if (stored->bytes) {
    if (Error e = out.state.Unmarshal(*stored->bytes)) return e;
  }
  return out;
}

// Writes the state unless another writer changed the namespace since it was read.
Error Save(store::Store& st, const std::string& vci, const Loaded& l) {
  auto bytes = l.state.Marshal();
  if (!bytes.ok()) return bytes.error();
  store::KVOp put;
  put.type = store::KVOpType::kPut;
  put.items.push_back(store::KVItem{std::string(vt::stream::pb::kPipelinesStateKey), *bytes});
  // The generation makes the write conditional. If the namespace has moved on, the answer is
  // marked stale and the caller has to start again from a new read.
  auto ans = st.KVOperations(vci, streampb::PIPELINES_NAMESPACE, l.generation, {put});
  if (!ans.ok()) return ans.error();
  if (ans->stale) return Error("the pipelines state changed meanwhile, try again");
  return Error();
}

}  // namespace

vt::core::Result<StoredPipelinesState> ReadPipelinesState(store::Store& st,
                                                          const std::string& vci) {
  store::KVOp get;
  get.type = store::KVOpType::kGet;
  get.filter_type = store::KVFilterType::kByKey;
  get.filter = std::string(vt::stream::pb::kPipelinesStateKey);
  // A plain read passes no generation, so it sets no condition on the namespace.
  auto ans = st.KVOperations(vci, streampb::PIPELINES_NAMESPACE, std::nullopt, {get});
  if (!ans.ok()) return ans.error();
  StoredPipelinesState out;
  out.generation = ans->generation;
  // One operation was sent, so its items are in results[0]. An empty list there means the key is
  // absent, and bytes stays unset.
  if (!ans->results.empty() && !ans->results[0].empty()) {
    out.bytes = std::move(ans->results[0][0].value);
  }
  return out;
}

bool PipelinesAPI::IsPipelinePath(std::string_view path) {
  for (std::string_view p : {kCreate, kList, kAddConfig, kChangeState, kDescribe, kDelete}) {
    if (p == path) return true;
  }
  return false;
}

AccountAnswer PipelinesAPI::Handle(std::string_view path, const json::object& body,
                                   const std::string& vci) {
  std::string bad;
  const std::string id = Text(body, "pipeline_id", &bad).value_or("");
  // Taken before the load and held until return, so two calls on this object cannot both edit the
  // same old copy. Writers elsewhere are caught by the generation in Save.
  std::lock_guard lock(mu_);
  auto loaded = Load(cp_.store(), vci);
  if (!loaded.ok()) return Fail(500, "internal_error", loaded.error().message());
  State& state = loaded->state;
  auto missing = [&]() {
    return Fail(404, "pipeline_not_found", Sprintf("pipeline with ID: %s does not exist", id));
  };
  auto refused = [](const Error& e) { return Fail(400, "invalid_pipeline_request", e.message()); };
  // Returns nothing on success and the finished 409 answer otherwise, so each caller can return it
  // directly.
  auto saved = [&]() -> std::optional<AccountAnswer> {
    if (Error e = Save(cp_.store(), vci, *loaded)) return Fail(409, "conflict", e.message());
    return std::nullopt;
  };

  // Comes before the check of bad, so a pipeline_id of the wrong kind does not matter to a
  // listing, which does not use it.
  if (path == kList) {
    json::array list;
    for (const Pipeline& p : state.Pipelines()) list.push_back(Overview(p));
    json::object out;
    out["pipelines"] = std::move(list);
    return Reply(out);
  }

  if (path == kCreate) {
    const std::string name = Text(body, "pipeline_name", &bad).value_or("");
    const std::string type_text = Text(body, "pipeline_type", &bad).value_or("");
    if (!bad.empty()) return Fail(400, "invalid_request", bad);
    if (name.empty()) return Fail(400, "empty_pipeline_name", "pipeline name cannot be empty");
    Pipeline::PipelineType type = Pipeline::MORVA;
    // The type is optional and its case is ignored: "morva" is raised to "MORVA" before parsing,
    // and an empty text keeps the default.
    if (!type_text.empty() && !Pipeline::PipelineType_Parse(Upper(type_text), &type)) {
      return Fail(400, "invalid_pipeline_type", "pipeline type is invalid");
    }
    // Checked before anything changes, because a new pipeline needs its password set there.
    if (cp_.sasl() == nullptr) return Fail(503, "unavailable", "the SASL store is not open");
    auto made = state.CreatePipeline(name, type);
    if (!made.ok()) return refused(made.error());
    const Pipeline& p = *state.FindPipeline(*made);
    // The password is set before the state is saved, so an agent that reads the new pipeline finds
    // its credentials already working.
    if (Error e = cp_.sasl()->SetPassword(vci, p.credentials_username(), p.credentials_secret(),
                                          sasl::kMinIterations, true)) {
      return Fail(500, "internal_error", e.message());
    }
    // The pipeline was not stored, so the user just made for it is removed again.
    if (auto failed = saved()) {
      (void)cp_.sasl()->DeleteUser(vci, p.credentials_username());
      return *failed;
    }
    json::object out;
    out["pipeline_id"] = p.id();
    out["pipeline_name"] = p.name();
    out["pipeline_state"] = Lower(Pipeline::DesiredState_Name(p.desired_state()));
    out["pipeline_type"] = Lower(Pipeline::PipelineType_Name(p.pipeline_type()));
    out["pipeline_deployed_configuration_id"] = p.deployed_configuration_id();
    return Reply(out);
  }

  if (!bad.empty()) return Fail(400, "invalid_request", bad);
  if (path == kDescribe && id.empty()) {
    return Fail(400, "empty_pipeline_id", "pipeline ID cannot be empty");
  }

  if (path == kAddConfig) {
    const std::string yaml = Text(body, "configuration_yaml", &bad).value_or("");
    if (!bad.empty()) return Fail(400, "invalid_request", bad);
    if (yaml.empty()) {
      return Fail(400, "empty_configuration_yaml", "configuration value cannot be empty");
    }
    // Checked first so that an unknown ID gives 404; whatever AddConfig refuses after that is a
    // 400.
    if (!state.ContainsPipeline(id)) return missing();
    auto added = state.AddConfig(id, yaml, lint_);
    if (!added.ok()) return refused(added.error());
    if (auto failed = saved()) return *failed;
    json::object out;
    out["configuration_id"] = *added;
    return Reply(out);
  }

  if (path == kChangeState) {
    // Both members are optional. With neither, the state is written back unchanged and the answer
    // is an empty object.
    const std::optional<std::string> desired = Text(body, "desired_state", &bad);
    const std::optional<std::string> deploy = Text(body, "deployed_configuration_id", &bad);
    if (!bad.empty()) return Fail(400, "invalid_request", bad);
    if (desired && *desired != "paused" && *desired != "running") {
      return Fail(400, "invalid_desired_state", Sprintf("unknown desired state: %s", *desired));
    }
    if (!state.ContainsPipeline(id)) return missing();
    if (desired) {
      if (Error e = state.SetDesiredState(
              id, *desired == "running" ? Pipeline::RUNNING : Pipeline::PAUSED)) {
        return refused(e);
      }
    }
    // Both edits are made to the copy in memory and saved together. If the deployment is refused,
    // the new desired state is dropped with it.
    if (deploy) {
      if (Error e = state.Deploy(id, *deploy)) return refused(e);
    }
    if (auto failed = saved()) return *failed;
    return Reply(json::object());
  }

  if (path == kDescribe) {
    const Pipeline* p = state.FindPipeline(id);
    if (p == nullptr) return missing();
    json::array configs;
    int64_t version = 0;
    for (const auto& c : p->configuration()) {
      json::object o;
      o["id"] = c.id();
      // Versions are not read from the state but counted by position: three configurations are
      // shown as 1, 2 and 3.
      o["version"] = ++version;
      o["configuration_yaml"] = c.value();
      configs.push_back(std::move(o));
    }
    json::object out;
    out["pipeline_overview"] = Overview(*p);
    out["pipeline_configurations"] = std::move(configs);
    return Reply(out);
  }

  if (path == kDelete) {
    const Pipeline* p = state.FindPipeline(id);
    if (p == nullptr) return missing();
    // Copied because p points into the state, and the pipeline is gone after the next line.
    const std::string user = p->credentials_username();
    state.DeletePipeline(id);
    // Saved before the user is deleted, so that a failed save leaves the pipeline with credentials
    // that still work.
    if (auto failed = saved()) return *failed;
    if (cp_.sasl() != nullptr) {
      if (Error e = cp_.sasl()->DeleteUser(vci, user)) {
        return Fail(500, "internal_error", e.message());
      }
    }
    return Reply(json::object());
  }
  return Fail(404, "not_found", "no such operation");
}

}  // namespace tavix::server
