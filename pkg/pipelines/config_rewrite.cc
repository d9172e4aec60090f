/*
 * Reads a pipeline's YAML text into a value tree, then edits or inspects that tree. Extraction and
 * rewriting turn the tree back into text, while the check for local components only reads it. Each
 * of these three parses its own copy, so they share no state. The rewrite walks the tree with
 * iterateMaps, which keeps the path of map keys and lets a visitor complete a block or have it
 * renamed by its parent. The block handlers fill in absent keys and leave written values alone,
 * except for a sasl key without entries.
 */
#include "pkg/pipelines/config_rewrite.h"

#include <exception>

#include "morva/internal/impl/awk/functions.h"
#include "morva/internal/impl/awk/interpreter.h"
#include "morva/internal/value/type.h"
#include "morva/internal/yaml/value.h"
#include "morva/internal/yaml/yaml.h"
#include "pkg/core/sprintf.h"

namespace vt::pipelines {
namespace {

using core::Error;
using core::Errorf;
using core::Result;
using core::Sprintf;
using morva::value::Bytes;
using morva::value::Kind;
using morva::value::Object;
using morva::value::Value;

// The document as a map; an empty document is an empty map.
Result<Value> ParseMap(std::string_view text) {
  Result<morva::yaml::NodePtr> node = morva::yaml::Parse(text);
  if (!node.ok()) return node.error();
  Result<Value> v = morva::yaml::DecodeValue(**node);
  if (!v.ok()) return v.error();
  if (v->is_null()) return Value::MakeObject();
  if (!v->is(Kind::kObject)) {
    return Errorf("yaml: the document is of type %s, not a map",
                  std::string(morva::value::ValueTypeName(*v)));
  }
  return v;
}

// Writes out the decoded tree, not the text it came from, so the layout of the input is not
// carried over.
std::string Serialise(const Value& v) {
  morva::yaml::NodePtr node = morva::yaml::EncodeValue(v);
  return morva::yaml::Emit(*node);
}

// `map` must be an object. Null means that the key is absent; a key written without a value gives
// a pointer to a null Value, a difference the sasl check relies on. The pointer refers into the
// map's own storage.
const Value* Find(const Value& map, std::string_view key) {
  const Object& o = map.object();
  auto it = o.find(key);
  return it == o.end() ? nullptr : &it->second;
}

// The key alone counts: one that the user wrote with null or an empty list stays as it is.
void SetIfAbsent(Value& map, std::string_view key, Value v) {
  Object& o = map.mutable_object();
  if (o.find(key) == o.end()) o.insert_or_assign(Bytes(key), std::move(v));
}

// Matches part of a key, so `input` and the `inputs` list of a broker both count, while no key in
// output.broker.outputs.kafka_zolva does.
bool IsInputPath(const std::vector<std::string>& path) {
  for (const std::string& p : path) {
    if (p.find("input") != std::string::npos) return true;
  }
  return false;
}

std::string Sanitised(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c == ',' || c == '=') c = '_';
  }
  return out;
}

// True when every seed broker of the block is this agent's own listener: the pipeline's
// credentials are its identity there and go to no other broker.
bool SeedsAreAgentsListener(const Value& block, int64_t kafka_port) {
  const Value* seeds = Find(block, "seed_brokers");
  // An absent, empty or non-list value gives false, so the default seed must be in place before
  // this is asked.
  if (seeds == nullptr || !seeds->is(Kind::kArray) || seeds->array().empty()) return false;
  const std::string port = Sprintf(":%d", kafka_port);
  for (const Value& item : seeds->array()) {
    if (!item.is(Kind::kString)) return false;
    std::string_view list = item.str().view();
    // An entry may list several brokers, separated by commas.
    for (size_t at = 0;;) {
      // With port 19092, the entry "localhost:19092,other:9092" has its comma at 15. The first
      // piece matches, `at` becomes 16, and "other:9092" matches no host, so the whole block is
      // turned down.
      const size_t comma = list.find(',', at);
      // npos as the count takes the rest of the string. After a trailing comma the piece is empty
      // and matches no host.
      std::string_view one = list.substr(at, comma == std::string_view::npos ? comma : comma - at);
      while (!one.empty() && one.front() == ' ') one.remove_prefix(1);
      while (!one.empty() && one.back() == ' ') one.remove_suffix(1);
      bool own = false;
      for (std::string_view host : {"localhost", "127.0.0.1", "[::1]"}) {
        own = own || one == std::string(host) + port;
      }
      if (!own) return false;
      if (comma == std::string_view::npos) break;
      at = comma + 1;
    }
  }
  return true;
}

Value CredentialsSASL(const pipelinespb::Pipeline& p) {
  Object mech;
  mech.insert_or_assign(Bytes("mechanism"), Value::String("PLAIN"));
  mech.insert_or_assign(Bytes("username"), Value::String(p.credentials_username()));
  mech.insert_or_assign(Bytes("password"), Value::String(p.credentials_secret()));
  morva::value::Array list;
  list.push_back(Value::MakeObject(std::move(mech)));
  return Value::MakeArray(std::move(list));
}

}  // namespace

// Erases direct keys of the root only; a `metrics` or `http` key deeper in the tree stays.
void RemoveProcessWideSections(Value& root) {
  if (!root.is(Kind::kObject)) return;
  for (std::string_view key :
       {"metrics", "http", "logger", "tracer", "shutdown_timeout", "shutdown_delay"}) {
    root.mutable_object().erase(key);
  }
}

Result<VellumtideFields> ExtractAndRemoveVellumtideFieldsFromMorvaConfig(std::string_view config,
                                                                         bool ignore_unrecognised) {
  Result<Value> root = ParseMap(config);
  if (!root.ok()) return Errorf("error unmarshaling config: %w", root.error());
  VellumtideFields out;
  const Value* block = Find(*root, "vellumtide");
  // With no block to take out, the original text goes back byte for byte instead of through
  // Serialise.
  if (block == nullptr || !block->is(Kind::kObject)) {
    out.config = std::string(config);
    return out;
  }
  for (const auto& [key, v] : block->object()) {
    const std::string name(key.view());
    int64_t* target = nullptr;
    int64_t limit = 0;
    if (name == "agent_concurrency_target") {
      target = &out.agent_target;
      limit = kMaxAgentConcurrencyTarget;
    } else if (name == "cluster_concurrency_target") {
      target = &out.cluster_target;
      limit = kMaxClusterConcurrencyTarget;
    } else {
      if (ignore_unrecognised) continue;
      return Errorf("unrecognized field in vellumtide block: %s", name);
    }
    if (!v.is(Kind::kInt)) {
      return Errorf("%s should be integer, but was: %s", name,
                    std::string(morva::value::ValueTypeName(v)));
    }
    // The limit itself is allowed: 128 passes for the agent target and 129 does not. Only the
    // upper end is compared.
    if (v.int_value() > limit) {
      return Errorf("%s should be <= %d, but was: %d", name, limit, v.int_value());
    }
    *target = v.int_value();
  }
  // Zero counts as not set, so both fields written as 0 pass, while 2 and 3 together do not.
  if (out.agent_target != 0 && out.cluster_target != 0) {
    return Error(
        "one of cluster_concurrency_target and agent_concurrency_target can be set, but not both");
  }
  // Erased only after the loop, because `block` points into this map.
  root->mutable_object().erase(std::string_view("vellumtide"));
  out.config = Serialise(*root);
  return out;
}

// Walks depth first. The return value is the key under which the parent should file `v`, or empty
// to leave it, because only the parent map can carry out a rename. `path` is pushed and popped
// around each child, so it is the same again when the call returns.
std::string iterateMaps(std::vector<std::string>& path, Value& v, const MapVisitor& visitor) {
  if (v.is(Kind::kArray)) {
    // A list item has no key to change, so the answer is dropped; items share the path of their
    // list.
    for (Value& item : v.mutable_array()) iterateMaps(path, item, visitor);
    return "";
  }
  if (!v.is(Kind::kObject)) return "";
  auto [descend, new_key] = visitor(path, v);
  if (!descend) return new_key;
  // Renames are collected here and applied after the loop, since erasing and inserting keys would
  // disturb the iteration.
  std::vector<std::pair<std::string, std::string>> moves;
  for (auto& [key, child] : v.mutable_object()) {
    path.emplace_back(key.view());
    std::string moved = iterateMaps(path, child, visitor);
    path.pop_back();
    if (!moved.empty()) moves.emplace_back(std::string(key.view()), std::move(moved));
  }
  Object& o = v.mutable_object();
  for (auto& [from, to] : moves) {
    auto it = o.find(std::string_view(from));
    Value moved = std::move(it->second);
    o.erase(it);
    o.insert_or_assign(Bytes(to), std::move(moved));
  }
  return "";
}

// Name "orders", ID "abc" and zone "z1" give "vellumtide_session_id=orders::abc,vellumtide_az=z1".
// The zone has its separators replaced too.
std::string PipelineClientID(const pipelinespb::Pipeline& pipeline, std::string_view zone) {
  std::string id =
      Sprintf("vellumtide_session_id=%s::%s", Sanitised(pipeline.name()), Sanitised(pipeline.id()));
  if (!zone.empty()) id += Sprintf(",vellumtide_az=%s", Sanitised(zone));
  return id;
}

bool PipelineNameHasFeatureSeparators(std::string_view name) {
  return name.find_first_of(",=") != std::string_view::npos;
}

void handleZolvaVellumtideBlock(Value& block, const pipelinespb::Pipeline& pipeline,
                                std::string_view availability_zone, bool sasl_required, bool input,
                                bool save, int64_t kafka_port) {
  if (!save) {
    morva::value::Array seeds;
    seeds.push_back(Value::String(Sprintf("localhost:%d", kafka_port)));
    // Must come before the call of SeedsAreAgentsListener: a block without seed brokers then names
    // localhost with this port and qualifies for the credentials.
    SetIfAbsent(block, "seed_brokers", Value::MakeArray(std::move(seeds)));
    SetIfAbsent(block, "client_id", Value::String(PipelineClientID(pipeline, availability_zone)));
    const Value* sasl = Find(block, "sasl");
    const bool has_entries = sasl != nullptr && sasl->is(Kind::kArray) && !sasl->array().empty();
    // Entries written under sasl stay. A sasl key without entries, such as `sasl: []`, asks for
    // the credentials whatever sasl_required says; an absent key does so only when sasl_required
    // is set.
    const bool wanted = (sasl != nullptr && !has_entries) || (sasl == nullptr && sasl_required);
    if (wanted && SeedsAreAgentsListener(block, kafka_port)) {
      // Not SetIfAbsent, because a sasl key without entries may be there and has to be
      // overwritten.
      block.mutable_object().insert_or_assign(Bytes("sasl"), CredentialsSASL(pipeline));
    }
  }
  handleZolvaBlock(block, pipeline, input, save);
}

void handleZolvaBlock(Value& block, const pipelinespb::Pipeline& pipeline, bool input, bool save) {
  if (!input) return;
  if (save) {
    // Name "orders" and ID "0123456789abcdef" give "pipeline::orders::01234567". An ID shorter
    // than eight characters is used whole.
    SetIfAbsent(
        block, "consumer_group",
        Value::String(Sprintf("pipeline::%s::%s", pipeline.name(), pipeline.id().substr(0, 8))));
    return;
  }
  Object batching;
  batching.insert_or_assign(Bytes("byte_size"), Value::Int(5000000));
  batching.insert_or_assign(Bytes("count"), Value::Int(0));
  batching.insert_or_assign(Bytes("period"), Value::String("1s"));
  // Added as a whole or not at all: a `batching` map that holds only `count` does not get the
  // other two keys.
  SetIfAbsent(block, "batching", Value::MakeObject(std::move(batching)));
  SetIfAbsent(block, "checkpoint_limit", Value::Int(102400));
}

namespace {

Result<std::string> RewriteTree(std::string_view config, std::string_view zone,
                                const pipelinespb::Pipeline& pipeline, bool sasl_required,
                                bool save, int64_t kafka_port) {
  Result<Value> root = ParseMap(config);
  if (!root.ok()) return Errorf("error unmarshaling Morva config: %w", root.error());
  RemoveProcessWideSections(*root);
  std::vector<std::string> path;
  // Runs first, so it meets only blocks written as `kafka_zolva`; at run time the second walk
  // moves more blocks to that key.
  iterateMaps(path, *root,
              [&](const std::vector<std::string>& p, Value& map) -> std::pair<bool, std::string> {
                // The root's path is empty, so that is tested before back() is called.
                if (p.empty() || p.back() != "kafka_zolva") return {true, ""};
                handleZolvaBlock(map, pipeline, IsInputPath(p), save);
                return {false, ""};
              });
  iterateMaps(path, *root,
              [&](const std::vector<std::string>& p, Value& map) -> std::pair<bool, std::string> {
                if (p.empty() || p.back() != "kafka_zolva_vellumtide") return {true, ""};
                handleZolvaVellumtideBlock(map, pipeline, zone, sasl_required, IsInputPath(p), save,
                                           kafka_port);
                // At run time the parent files the block under `kafka_zolva`. When saving, the
                // empty answer keeps the key, so the stored form can still be completed later.
                return {false, save ? "" : "kafka_zolva"};
              });
  return Serialise(*root);
}

}  // namespace

Result<std::string> rewriteMorvaConfigForVellumtide(std::string_view config,
                                                    std::string_view availability_zone,
                                                    const pipelinespb::Pipeline& pipeline,
                                                    bool sasl_required, bool save,
                                                    int64_t kafka_port) {
  try {
    // Parse errors arrive as a Result and pass through unchanged; only thrown standard exceptions
    // get the message below.
    return RewriteTree(config, availability_zone, pipeline, sasl_required, save, kafka_port);
  } catch (const std::exception& e) {
    return Errorf("panic while trying to rewrite Morva config for Vellumtide before running: %v",
                  std::string(e.what()));
  }
}

namespace {

// `sqlite` is the buffer kept in a local database file; `socket` and `websocket` connect where
// the configuration says, unix sockets and this host's own listeners included, outside the
// address guard of the HTTP clients.
constexpr std::string_view kLocalComponents[] = {
    "stdin",  "stdout",        "file",        "csv",     "subprocess", "command",
    "socket", "socket_server", "http_server", "dynamic", "sqlite",     "websocket"};
// Fields that name files or directories of the host: SQL scripts run at connection, a WASM
// module, the directories of protobuf imports.
constexpr std::string_view kLocalFields[] = {"file_output_path", "pattern_paths", "init_files",
                                             "module_path", "import_paths"};

std::string PathText(const std::vector<std::string>& path) {
  std::string out;
  for (const std::string& p : path) out += (out.empty() ? "" : ".") + p;
  return out.empty() ? "the top level" : out;
}

Error Refused(std::string_view what, const std::vector<std::string>& path) {
  return Errorf(
      "managed pipelines cannot use %s (at %s): it reaches the agent's host; the agent allows it "
      "with -managedPipelinesAllowLocalComponents",
      std::string(what), PathText(path));
}

// An awk program that starts commands or redirects print or getline. A program that does not
// compile is left to the build, which reports it.
bool AwkReachesHost(const Value& awk) {
  for (const auto& [k, field] : awk.object()) {
    // Other fields, such as `codec`, are passed over; without a `program` text the answer is
    // false.
    if (k.view() != "program" || !field.is(Kind::kString)) continue;
    Result<morva::impl::awk::ProgramPtr> program =
        morva::impl::awk::Compile(field.str().view(), morva::impl::awk::awkFunctionsMap());
    return program.ok() && morva::impl::awk::UsesLocalIO(**program);
  }
  return false;
}

// One entry of a map: a component is a key whose value is a map (or empty); a field of another
// kind under the same name (the `command` text of a Redis processor, say) is not one.
Error RefuseEntry(std::string_view key, const Value& child, const std::vector<std::string>& path) {
  for (std::string_view name : kLocalComponents) {
    if (key == name && (child.is(Kind::kObject) || child.is_null())) {
      return Refused(Sprintf("the %s component", std::string(name)), path);
    }
  }
  for (std::string_view name : kLocalFields) {
    if (key == name) return Refused(Sprintf("the %s field", std::string(name)), path);
  }
  // The key must have something before the suffix: `root_cas_file` has 13 characters, and its last
  // five, from position 8, match.
  if (key.size() > 5 && key.substr(key.size() - 5) == "_file") {
    return Refused(Sprintf("the %s field", std::string(key)), path);
  }
  // A SQLite data source is a file of the host, opened (or made) where the DSN says.
  if (key == "driver" && child.is(Kind::kString) && child.str().view() == "sqlite") {
    return Refused("the sqlite driver", path);
  }
  // The `parquet` input reads files of the host; the processor of that name reads messages.
  if (key == "parquet" && child.is(Kind::kObject) && Find(child, "paths") != nullptr) {
    return Refused("the parquet input", path);
  }
  if (key == "unsafe_dynamic_query" && child.is(Kind::kBool) && child.bool_value()) {
    return Refused("an unsafe_dynamic_query", path);
  }
  if (key == "awk" && child.is(Kind::kObject) && AwkReachesHost(child)) {
    return Refused("an awk program that runs commands or opens files", path);
  }
  if (key == "schema_path" && child.is(Kind::kString) &&
      child.str().view().substr(0, 7) == "file://") {
    return Refused("a schema_path of file://", path);
  }
  return Error();
}

// Searches depth first and stops at the first refusal. An entry is judged before its own key is
// pushed, so `file` under `output` is reported at output.
Error RefuseIn(std::vector<std::string>& path, const Value& v) {
  if (v.is(Kind::kArray)) {
    for (const Value& item : v.array()) {
      if (Error e = RefuseIn(path, item)) return e;
    }
    return Error();
  }
  if (!v.is(Kind::kObject)) return Error();
  // A component named by `type` takes its fields from the key of that name or, without one,
  // from `plugin`: checked as if written under its name.
  if (const Value* type = Find(v, "type"); type != nullptr && type->is(Kind::kString)) {
    const Value* fields = Find(v, type->str().view());
    if (fields == nullptr) fields = Find(v, "plugin");
    // Stands for missing fields, so that the name in `type` is checked even when none come with
    // it.
    static const Value kEmpty;
    if (Error e = RefuseEntry(type->str().view(), fields != nullptr ? *fields : kEmpty, path)) {
      return e;
    }
  }
  for (const auto& [k, child] : v.object()) {
    if (Error e = RefuseEntry(k.view(), child, path)) return e;
    path.emplace_back(k.view());
    // Held in a variable so that the key is popped on a refusal too; the message already contains
    // its path as text.
    Error e = RefuseIn(path, child);
    path.pop_back();
    if (e) return e;
  }
  return Error();
}

}  // namespace

// An empty Error means that nothing was refused. Text that does not parse also gives an error, so
// it cannot pass as accepted.
Error RefuseLocalComponents(std::string_view config) {
  Result<Value> root = ParseMap(config);
  if (!root.ok()) return Errorf("error unmarshaling Morva config: %w", root.error());
  std::vector<std::string> path;
  return RefuseIn(path, *root);
}

}  // namespace vt::pipelines
