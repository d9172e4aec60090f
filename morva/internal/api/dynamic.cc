/*
 * Serves the HTTP side of a set of children kept by id: listing them, reading one's configuration
 * or uptime, posting one and deleting one. The handlers, the callbacks and the Started and Stopped
 * reports meet in one shared State. A POST only runs the owner's callback and records the body's
 * hash; the configuration that GET and the list show arrives through Started, so the owner has to
 * report a child for it to appear. Handlers hold the State by shared pointer and so stay usable
 * after the Dynamic itself is gone.
 */
#include "morva/internal/api/dynamic.h"

#include <optional>
#include <utility>

#include "morva/internal/api/router.h"
#include "morva/internal/value/json.h"
#include "morva/internal/yaml/yaml.h"
#include "pkg/core/sprintf.h"
#include "pkg/core/timefmt.h"
#include "pkg/logging/attr.h"
#include "pkg/xcrypto/digest.h"
#include "pkg/xhttp/http.h"

namespace morva::api {

using vt::core::Context;
using vt::core::Error;
using vt::core::Task;
using vt::xhttp::Request;
using vt::xhttp::Response;

// Three mutexes guard three groups of fields, and no function here holds two of them at once, so
// there is no lock order to keep. In return, uptimes and configurations read together may come
// from slightly different moments.
struct Dynamic::State {
  explicit State(vt::core::Clock& c) : clock(c) {}
  vt::core::Clock& clock;

  std::mutex callbacks_mu;
  UpdateFunc on_update;
  DeleteFunc on_delete;

  std::mutex configs_mu;
  std::map<std::string, std::string> configs;
  std::map<std::string, std::string> hashes;  // hex SHA-256 of the last accepted configuration

  std::mutex ids_mu;
  std::map<std::string, vt::core::TimePoint> ids;

  // Nothing means not running; whether the id is known at all is for the caller to look up in
  // configs.
  std::optional<std::string> Uptime(const std::string& id) {
    std::lock_guard lock(ids_mu);
    auto it = ids.find(id);
    if (it == ids.end()) return std::nullopt;
    return vt::core::FormatDuration(clock.Now() - it->second);
  }
};

namespace {

Response Ok(std::string body = "") {
  Response r;
  r.status = 200;
  r.body = std::move(body);
  return r;
}

Task<Response> Ready(Response r) { co_return r; }

// The request is held by reference across the awaited callbacks, so the caller keeps it alive
// until the task ends. A failed callback and an unsupported method share one exit, a 502 whose
// text starts with "Error: "; a missing id gives 400, and a GET without a stored configuration
// 404.
Task<Response> CRUD(std::shared_ptr<Dynamic::State> s, Context ctx, const Request& req) {
  const RouteVars& vars = Vars(ctx);
  auto it = vars.find("id");
  std::string id = it == vars.end() ? "" : it->second;
  if (id.empty()) co_return vt::xhttp::ErrorResponse(400, "Var `id` must be set");

  if (req.method == "GET") {
    std::optional<std::string> conf;
    {
      std::lock_guard lock(s->configs_mu);
      auto c = s->configs.find(id);
      if (c != s->configs.end()) conf = c->second;
    }
    // A stopped child still has its configuration and is answered; one only ever started with an
    // empty configuration has none stored and gets the 404.
    if (!conf) {
      co_return vt::xhttp::ErrorResponse(
          404, vt::core::Sprintf("Dynamic component '%v' is not active", id));
    }
    co_return Ok(std::move(*conf));
  }

  Error err;
  if (req.method == "POST") {
    const std::string hash = vt::xcrypto::HexSHA256(req.body);
    bool same;
    {
      std::lock_guard lock(s->configs_mu);
      auto h = s->hashes.find(id);
      same = h != s->hashes.end() && h->second == hash;
    }
    if (same) co_return Ok();
    Dynamic::UpdateFunc update;
    {
      std::lock_guard lock(s->callbacks_mu);
      // Copied out so that the lock is released before the co_await. Held across it, the lock
      // would block OnUpdate and other requests for the whole update, and might be unlocked on
      // another thread.
      update = s->on_update;
    }
    if (update) err = co_await update(ctx, id, req.body);
    {
      // A failed update may still have changed what runs (the old copy stopped, or the change
      // applied after the caller stopped waiting): the next post of any body runs the update.
      std::lock_guard lock(s->configs_mu);
      if (err) {
        s->hashes.erase(id);
      } else {
        s->hashes[id] = hash;
      }
    }
  } else if (req.method == "DELETE") {
    Dynamic::DeleteFunc del;
    {
      std::lock_guard lock(s->callbacks_mu);
      del = s->on_delete;
    }
    if (del) err = co_await del(ctx, id);
    // After a failed delete both entries stay: the child is still listed, and posting its accepted
    // bytes again is still a no-op.
    if (!err) {
      std::lock_guard lock(s->configs_mu);
      s->hashes.erase(id);
      s->configs.erase(id);
    }
  } else {
    err = vt::core::Errorf("verb not supported: %v", req.method);
  }
  if (err) co_return vt::xhttp::ErrorResponse(502, "Error: " + err.message());
  co_return Ok();
}

// The configuration as JSON with keys in ascending order.
vt::core::Result<std::string> ConfigJSON(const std::string& raw) {
  auto node = yaml::Parse(raw);
  if (!node.ok()) return node.error();
  auto json = yaml::ToJSON(**node);
  if (!json.ok()) return json.error();
  // Going through a decoded value is what sorts the keys: "b: 2" followed by "a: 1" comes out as
  // {"a":1,"b":2}.
  auto v = value::DecodeJSON(*json);
  if (!v.ok()) return v.error();
  return value::EncodeJSON(*v);
}

Response List(const std::shared_ptr<Dynamic::State>& s) {
  struct Entry {
    std::string uptime = "stopped";
    std::string config = "null";
    std::string raw;
  };
  // Merges both maps by id: a child found only in ids keeps a null config, one found only in
  // configs keeps "stopped".
  std::map<std::string, Entry> entries;
  {
    std::lock_guard lock(s->ids_mu);
    for (const auto& [id, since] : s->ids) {
      entries[id].uptime = vt::core::FormatDuration(s->clock.Now() - since);
    }
  }
  {
    std::lock_guard lock(s->configs_mu);
    for (const auto& [id, raw] : s->configs) {
      auto json = ConfigJSON(raw);
      // One configuration that does not convert fails the whole list, so a caller never gets a
      // list that silently lacks an entry.
      if (!json.ok()) return vt::xhttp::ErrorResponse(502, "Internal server error");
      Entry& e = entries[id];
      e.config = std::move(*json);
      e.raw = raw;
    }
  }
  std::string out = "{";
  for (const auto& [id, e] : entries) {
    if (out.size() > 1) out += ",";
    vt::logging::AppendJSONString(&out, id);
    out += ":{\"uptime\":";
    vt::logging::AppendJSONString(&out, e.uptime);
    // The config is already JSON text and goes in unquoted, while the raw form is escaped as a
    // string.
    out += ",\"config\":" + e.config + ",\"config_raw\":";
    vt::logging::AppendJSONString(&out, e.raw);
    out += "}";
  }
  out += "}";
  return Ok(std::move(out));
}

Response Uptime(const std::shared_ptr<Dynamic::State>& s, const Context& ctx) {
  const RouteVars& vars = Vars(ctx);
  auto it = vars.find("id");
  std::string id = it == vars.end() ? "" : it->second;
  // Running children are looked up first; an id found only in configs has stopped, and one in
  // neither map is unknown.
  std::optional<std::string> up = s->Uptime(id);
  if (!up) {
    std::lock_guard lock(s->configs_mu);
    if (s->configs.count(id) != 0) up = "stopped";
  }
  if (!up) {
    return vt::xhttp::ErrorResponse(404,
                                    vt::core::Sprintf("Dynamic component '%v' is unknown", id));
  }
  return Ok(std::move(*up));
}

}  // namespace

Dynamic::Dynamic(vt::core::Clock& clock) : state_(std::make_shared<State>(clock)) {}

void Dynamic::OnUpdate(UpdateFunc f) {
  std::lock_guard lock(state_->callbacks_mu);
  state_->on_update = std::move(f);
}

void Dynamic::OnDelete(DeleteFunc f) {
  std::lock_guard lock(state_->callbacks_mu);
  state_->on_delete = std::move(f);
}

void Dynamic::Started(const std::string& id, std::string config) {
  {
    std::lock_guard lock(state_->ids_mu);
    state_->ids[id] = state_->clock.Now();
  }
  // A restart without a configuration leaves the one stored earlier in place.
  if (config.empty()) return;
  std::lock_guard lock(state_->configs_mu);
  state_->configs[id] = std::move(config);
}

void Dynamic::Stopped(const std::string& id) {
  std::lock_guard lock(state_->ids_mu);
  state_->ids.erase(id);
}

vt::xhttp::Handler Dynamic::HandleCRUD() const {
  auto s = state_;
  return [s](const Context& ctx, const Request& req) { return CRUD(s, ctx, req); };
}

vt::xhttp::Handler Dynamic::HandleList() const {
  auto s = state_;
  return [s](const Context&, const Request&) { return Ready(List(s)); };
}

vt::xhttp::Handler Dynamic::HandleUptime() const {
  auto s = state_;
  return [s](const Context& ctx, const Request&) { return Ready(Uptime(s, ctx)); };
}

namespace {

// One "/" between the parts; repeated and trailing ones dropped.
std::string JoinPath(const std::string& a, const std::string& b) {
  std::string out;
  for (const std::string* part : {&a, &b}) {
    size_t i = 0;
    // Each pass copies one run without slashes: "/morva//" and "/inputs/" give "/morva" and then
    // "/morva/inputs".
    while (i < part->size()) {
      size_t j = part->find('/', i);
      if (j == std::string::npos) j = part->size();
      if (j > i) out += "/" + part->substr(i, j - i);
      i = j + 1;
    }
  }
  return out.empty() ? "/" : out;
}

}  // namespace

void MountDynamic(const Dynamic& d, const std::string& prefix, DynamicKind kind,
                  const EndpointRegistrar& reg) {
  const bool inputs = kind == DynamicKind::kInputs;
  const std::string base = JoinPath(prefix, inputs ? "/inputs" : "/outputs");
  // For the prefix "/x" and inputs the paths are /x/inputs/{id}/uptime, /x/inputs/{id} and
  // /x/inputs. They differ in their number of segments, so where matching goes segment by segment
  // no request fits two of them.
  reg(JoinPath(base, "/{id}/uptime"),
      inputs ? "Returns the uptime of a specific input as a duration string, or \"stopped\" for "
               "inputs that are no longer running and have gracefully terminated."
             : "Returns the uptime of a specific output as a duration string.",
      d.HandleUptime());
  reg(JoinPath(base, "/{id}"),
      inputs ? "Perform CRUD operations on the configuration of dynamic inputs. For more "
               "information read the `dynamic` input type documentation."
             : "Perform CRUD operations on the configuration of dynamic outputs. For more "
               "information read the `dynamic` output type documentation.",
      d.HandleCRUD());
  reg(base,
      inputs ? "Get a map of running input identifiers with their current uptimes."
             : "Get a map of running output identifiers with their current uptimes.",
      d.HandleList());
}

}  // namespace morva::api
